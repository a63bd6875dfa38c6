// The server's HTTP request framing on arbitrary byte streams, as a client would send them
// over one connection: the same stream cut into pieces anywhere must frame into the same
// requests as when it comes whole, every request must keep the bounds, and a refusal ends the
// stream (nothing after it is framed as a request). Where the stream is refused, whole or in
// pieces, the other may refuse it for another reason or still wait for more: Beast finds a bad
// field at once in a whole header but only once the header has ended when it comes in pieces,
// and a stream that never ends its header is cut off by the server's deadline.
//
// Input: byte 0 seeds the piece sizes (0: the stream in pieces of one byte); the rest is the
// stream. The limits are small, so that short inputs reach each of them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http_request.h"
#include "server/http_server.h"

namespace {

using inktex::server::HttpLimits;
using inktex::server::HttpRequest;
using inktex::server::RequestFramer;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "http request fuzzer: %s\n", what.c_str());
    std::abort();
}

HttpLimits limits() {
    HttpLimits l;
    l.max_header_bytes = 512;
    l.max_header_fields = 12;
    l.max_body_bytes = 300;
    return l;
}

// What the framer made of a stream, in order, as text to compare.
struct Outcome {
    std::vector<std::string> events;
    int refused = 0;
};

void check_request(const HttpRequest& request) {
    const HttpLimits l = limits();
    if (request.body.size() > l.max_body_bytes) fail("a body over the limit");
    if (request.fields.size() > l.max_header_fields) fail("more fields than the limit");
    std::size_t header = request.method.size() + request.target.size();
    for (const auto& [name, value] : request.fields) header += name.size() + value.size();
    if (header > l.max_header_bytes) fail("a header over the limit");
    if (request.version != 10 && request.version != 11) fail("a version other than 1.0 or 1.1");
    if (request.target.empty() || request.target.front() != '/') fail("a target that is no path");
    const std::string length = request.header("Content-Length");
    if (!length.empty() && request.header("Transfer-Encoding").empty()) {
        // Beast takes "5, 5" as 5: the body's size is the first number.
        if (std::strtoull(length.c_str(), nullptr, 10) != request.body.size()) {
            fail("a body of " + std::to_string(request.body.size()) + " bytes for length " +
                 length);
        }
    }
    if ((request.method == "POST" || request.method == "PUT" || request.method == "PATCH") &&
        length.empty() && !request.has_header("Transfer-Encoding")) {
        fail("a body framed by neither a length nor chunked");
    }
}

std::string describe(const HttpRequest& request) {
    std::string text = request.method + " " + request.target + " " +
                       std::to_string(request.version) + (request.keep_alive ? " keep" : " close");
    for (const auto& [name, value] : request.fields) text += "|" + name + ":" + value;
    return text + "|body " + request.body;
}

Outcome frame(const std::string& stream, const std::vector<std::size_t>& pieces) {
    RequestFramer framer(limits());
    Outcome outcome;
    std::string pending;
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        pending.append(stream, at, piece);
        at += piece;
        for (std::size_t steps = 0;; ++steps) {
            if (steps > stream.size() * 2 + 8) fail("no progress");
            std::size_t used = 0;
            const RequestFramer::Step step = framer.feed(pending, used);
            if (used > pending.size()) fail("took more bytes than given");
            pending.erase(0, used);
            if (step == RequestFramer::Step::kMore) break;
            if (step == RequestFramer::Step::kHeader) {
                outcome.events.push_back("header " + framer.header().method + " " +
                                         framer.header().target);
                continue;
            }
            if (step == RequestFramer::Step::kRequest) {
                const HttpRequest request = framer.take();
                check_request(request);
                outcome.events.push_back(describe(request));
                continue;
            }
            const auto& refusal = framer.refusal();
            switch (refusal.status) {
                case 400: case 411: case 413: case 417: case 431: case 505: break;
                default: fail("refused with " + std::to_string(refusal.status));
            }
            std::size_t again = 1;
            if (framer.feed("GET / HTTP/1.1\r\nHost: a\r\n\r\n", again) !=
                    RequestFramer::Step::kRefused ||
                again != 0) {
                fail("framed more after a refusal");
            }
            // The answer the server writes for it: JSON, and its length right.
            const auto answer = inktex::server::error_response(refusal.status, refusal.message);
            if (!nlohmann::json::accept(answer.body)) fail("a refusal that is not JSON");
            const std::string bytes =
                inktex::server::serialize_response(answer, {}, false, true);
            if (bytes.rfind("HTTP/1.1 " + std::to_string(refusal.status) + " ", 0) != 0 ||
                bytes.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n") ==
                    std::string::npos) {
                fail("a malformed refusal");
            }
            outcome.refused = refusal.status;
            return outcome;
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192) return 0;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = frame(stream, {stream.size()});

    std::vector<std::size_t> pieces;
    std::uint32_t state = data[0];
    for (std::size_t left = stream.size(); left > 0;) {
        state = state * 1103515245u + 12345u;
        const std::size_t piece = data[0] == 0 ? 1 : std::min<std::size_t>(left, 1 + (state >> 16) % 64);
        pieces.push_back(piece);
        left -= piece;
    }
    const Outcome cut = frame(stream, pieces);
    if (whole.events != cut.events) {
        std::string text = "whole and in pieces frame other requests:";
        for (const auto& e : whole.events) text += "\n  whole: " + e.substr(0, 200);
        for (const auto& e : cut.events) text += "\n  cut:   " + e.substr(0, 200);
        fail(text);
    }
    return 0;
}
