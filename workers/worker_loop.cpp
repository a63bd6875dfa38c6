/*
 * Serves recognition requests in a child process over one socket. run_worker loads the network,
 * sends a Hello, then repeats: read a count and its records, call the library, pack the symbols,
 * check the sizes, reply. One request is finished before the next is read, so replies come in
 * request order. The exit code is 2 without a socket, 1 for a failed load, an undelivered hello or
 * an oversized request, and 0 once the channel ends.
 */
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

// Writes header, text, alternatives and symbols in the order the header's lengths announce them.
// The stream has no other markers, so a changed order or a wrong length would make the reader
// misparse all that follows. False means the channel failed, perhaps partway through.
bool reply(ReplyKind kind, const std::string& text, double milliseconds,
           const std::vector<Alternative>& alternatives = {}, const std::string& symbols = {}) {
    ReplyHeader header;
    header.kind = kind;
    header.length = static_cast<std::uint32_t>(text.size());
    header.milliseconds = milliseconds;
    header.alternatives = static_cast<std::uint32_t>(alternatives.size());
    header.symbol_bytes = static_cast<std::uint32_t>(symbols.size());
    if (!write_all(kChannelFd, &header, sizeof(header)) ||
        !write_all(kChannelFd, text.data(), text.size())) {
        return false;
    }
    for (const Alternative& alternative : alternatives) {
        AlternativeHeader item;
        item.length = static_cast<std::uint32_t>(alternative.latex.size());
        item.probability = alternative.probability;
        if (!write_all(kChannelFd, &item, sizeof(item)) ||
            !write_all(kChannelFd, alternative.latex.data(), alternative.latex.size())) {
            return false;
        }
    }
    return write_all(kChannelFd, symbols.data(), symbols.size());
}

// Why the answer cannot be sent, or nothing when it can.
std::string unsendable(const LibraryAnswer& answer, const std::string& symbols) {
    auto beyond = [](const char* what, std::size_t bytes) {
        return std::string(what) + " of " + std::to_string(bytes) + " bytes, beyond the " +
               std::to_string(kMaxAnswerBytes) + " a worker sends";
    };
    // These limits also keep the sizes within the 32-bit fields that reply casts them to.
    if (answer.text.size() > kMaxAnswerBytes) return beyond("an answer", answer.text.size());
    if (answer.alternatives.size() > kMaxReplyAlternatives) {
        return std::to_string(answer.alternatives.size()) + " alternatives, beyond the " +
               std::to_string(kMaxReplyAlternatives) + " a worker sends";
    }
    for (const Alternative& alternative : answer.alternatives) {
        if (alternative.latex.size() > kMaxAnswerBytes) {
            return beyond("an alternative", alternative.latex.size());
        }
    }
    if (symbols.size() > kMaxAnswerBytes) return beyond("symbols", symbols.size());
    return "";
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
    // The hello goes out after a failed load too, so the other end hears of it before this process
    // exits with 1.
    hello.kind = load() ? HelloKind::kLoaded : HelloKind::kNotLoaded;
    if (!write_all(kChannelFd, &hello, sizeof(hello)) || hello.kind != HelloKind::kLoaded) {
        return 1;
    }

    // Lives outside the loop so that its memory is reused between requests.
    std::vector<InkPoint> records;
    for (;;) {
        RequestHeader request;
        if (!read_all(kChannelFd, &request, sizeof(request))) return 0;  // the parent is done
        // Tested before the resize, so an excessive count allocates nothing.
        if (request.count > kMaxRecords) {
            std::fprintf(stderr, "inktex worker: a request of %u records, beyond %u\n",
                         request.count, kMaxRecords);
            return 1;
        }
        records.resize(request.count);
        if (!read_all(kChannelFd, records.data(), records.size() * sizeof(InkPoint))) return 0;

        const LibraryAnswer answer = call_library(records);
        const std::string symbols = pack_symbols(answer.symbols);
        // An answer too large to send becomes a failure reply with the reason, and the loop goes
        // on; one such request does not cost the loaded network.
        const std::string why_not = unsendable(answer, symbols);
        const bool sent =
            why_not.empty()
                ? reply(ReplyKind::kAnswer, answer.text, answer.milliseconds, answer.alternatives, symbols)
                : reply(ReplyKind::kFailure, why_not, answer.milliseconds);
        if (!sent) return 0;
    }
}

}  // namespace inktex::workers
