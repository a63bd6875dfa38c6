#include "server/server.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "server/recognition_server.h"

namespace inktex::server {

namespace {

std::atomic<RecognitionServer*> running_server{nullptr};

// The server's stop is an atomic compare-exchange and an eventfd write, both of
// which may be done from a signal handler.
extern "C" void stop_on_signal(int) {
    if (RecognitionServer* server = running_server.load()) server->stop();
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int run_server(const ServerOptions& options) {
    try {
        RecognitionServer server(options);
        // The port first: a port in use is reported at once, not after the network has loaded.
        const int port = server.bind();
        server.load_model();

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
        if (!server.library_idle_within_grace()) {
            // A recognition cannot be interrupted, and destroying the server would wait for
            // it: every client has had its answer, so end here.
            std::cerr << "inktex serve: stopped while a recognition was still running\n";
            std::cout.flush();
            std::_Exit(0);
        }
        return 0;
    } catch (const StartError& e) {
        std::cerr << "inktex serve: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace inktex::server
