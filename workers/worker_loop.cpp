#include "workers/worker_loop.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/stat.h>

#include "inktex.h"
#include "workers/channel.h"
#include "workers/library_call.h"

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

        const LibraryAnswer answer = call_library(records);
        const bool sent =
            answer.text.size() <= kMaxAnswerBytes
                ? reply(ReplyKind::kAnswer, answer.text, answer.milliseconds)
                : reply(ReplyKind::kFailure,
                        "an answer of " + std::to_string(answer.text.size()) +
                            " bytes, beyond the " + std::to_string(kMaxAnswerBytes) +
                            " a worker sends",
                        answer.milliseconds);
        if (!sent) return 0;
    }
}

}  // namespace inktex::workers
