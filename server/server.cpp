#include "server/server.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <unistd.h>

#include "server/recognition_server.h"

namespace inktex::server {

namespace {

std::atomic<RecognitionServer*> running_server{nullptr};

// httplib's stop is an atomic exchange and a shutdown and close of the listening socket, all of
// which may be done from a signal handler.
extern "C" void stop_on_signal(int) {
    if (RecognitionServer* server = running_server.load()) server->stop();
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Removes the file when the request is done with it, also when rendering throws.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() { std::remove(path.c_str()); }
};

}  // namespace

FeatureRenderer render_through_file(FileRenderer write_png) {
    return [write_png = std::move(write_png)](const ink::Ink& ink) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "inktex-features-XXXXXX.png").string();
        const int fd = mkstemps(pattern.data(), 4);
        if (fd < 0) throw std::runtime_error("cannot make a temporary file for the picture");
        close(fd);
        const TemporaryFile file{pattern};
        write_png(ink, file.path);
        std::ifstream in(file.path, std::ios::binary);
        std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) throw std::runtime_error("cannot read the picture back");
        return png;
    };
}

std::string default_web_dir() {
    return INKTEX_WEB_DIST_DIR;
}

int run_server(const ServerOptions& options) {
    try {
        RecognitionServer server(options);
        server.load_model();
        const int port = server.bind();

        // A client that goes away mid-answer must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        running_server.store(&server);
        std::signal(SIGINT, stop_on_signal);
        std::signal(SIGTERM, stop_on_signal);
        if (options.host != "127.0.0.1" && options.host != "localhost" && options.host != "::1") {
            std::cerr << "inktex serve: listening on " << options.host
                      << ", beyond this machine's loopback: whoever reaches it can use the "
                         "recogniser\n";
        }
        std::cout << "inktex serve: listening on http://" << url_host(options.host) << ":" << port
                  << "/" << std::endl;
        server.serve();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        running_server.store(nullptr);
        return 0;
    } catch (const StartError& e) {
        std::cerr << "inktex serve: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace inktex::server
