#include "workers/worker_loop.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>

#include "inktex.h"
#include "workers/channel.h"

namespace inktex::workers {

namespace {

bool reply(ReplyKind kind, const std::string& text, double milliseconds) {
    ReplyHeader header;
    header.kind = kind;
    header.length = static_cast<std::uint32_t>(text.size());
    header.milliseconds = milliseconds;
    return write_all(kChannelFd, &header, sizeof(header)) &&
           write_all(kChannelFd, text.data(), text.size());
}

}  // namespace

int run_worker(const std::function<bool()>& load) {
    struct stat channel {};
    if (fstat(kChannelFd, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        std::fprintf(stderr, "inktex worker: started by inktex itself for --jobs, not by hand\n");
        return 2;
    }
    // Started through /proc/self/exe, it would be listed as "exe".
    prctl(PR_SET_NAME, "inktex worker");
    Hello hello;
    hello.kind = load() ? HelloKind::kLoaded : HelloKind::kNotLoaded;
    if (!write_all(kChannelFd, &hello, sizeof(hello)) || hello.kind != HelloKind::kLoaded) {
        return 1;
    }

    std::vector<InkPoint> records;
    for (;;) {
        RequestHeader request;
        if (!read_all(kChannelFd, &request, sizeof(request))) return 0;  // the parent is done
        if (request.count > kMaxRecords) {
            std::fprintf(stderr, "inktex worker: a request of %u records, beyond %u\n",
                         request.count, kMaxRecords);
            return 1;
        }
        records.resize(request.count);
        if (!read_all(kChannelFd, records.data(), records.size() * sizeof(InkPoint))) return 0;

        const auto start = std::chrono::steady_clock::now();
        const char* text = m_inference(records.data(), static_cast<int32_t>(records.size()));
        // Copied before anything can call the library again.
        const std::string answer = text != nullptr ? text : "data error";
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();

        const bool sent =
            answer.size() <= kMaxAnswerBytes
                ? reply(ReplyKind::kAnswer, answer, milliseconds)
                : reply(ReplyKind::kFailure,
                        "an answer of " + std::to_string(answer.size()) + " bytes, beyond the " +
                            std::to_string(kMaxAnswerBytes) + " a worker sends",
                        milliseconds);
        if (!sent) return 0;
    }
}

}  // namespace inktex::workers
