// The server's request parser on arbitrary bodies: every body is either accepted with records
// the library can take, or refused with a RequestError of a 4xx status; nothing else escapes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "server/stroke_request.h"

namespace {

// Feeds raw fuzzer bytes to parse_stroke_request as a body and, when it returns, has check compare
// the parsed strokes, nbest and records with the limits and with each other. Any mismatch or
// unexpected exception ends in fail, which prints the reason and aborts, because libFuzzer takes a
// normal return as a pass.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "stroke request fuzzer: %s\n", what.c_str());
    std::abort();
}

void check(const inktex::server::StrokeRequest& request,
           const inktex::server::RequestLimits& limits) {
    if (request.ink.strokes.empty()) fail("accepted a body without strokes");
    std::size_t points = 0;
    for (const auto& stroke : request.ink.strokes) {
        if (stroke.empty()) fail("accepted an empty stroke");
        for (const auto& p : stroke) {
            for (const double v : p) {
                // Negated so that NaN, which fails every comparison, is caught too.
                if (!(std::fabs(v) <= limits.max_abs_coordinate)) fail("accepted a far coordinate");
            }
        }
        points += stroke.size();
    }
    if (points > limits.max_points) fail("accepted too many points");
    if (request.nbest < 1 || request.nbest > inktex::server::kMaxRequestAlternatives) {
        fail("accepted nbest " + std::to_string(request.nbest));
    }
    // One record per point plus an end marker per stroke: strokes of 3 and 2 points need 7.
    // Settling this first keeps every index below in range.
    if (request.records.size() != points + request.ink.strokes.size()) {
        fail("records do not match the strokes");
    }
    std::size_t at = 0;
    for (const auto& stroke : request.ink.strokes) {
        for (std::size_t k = 0; k < stroke.size(); ++k, ++at) {
            const InkPoint& r = request.records[at];
            // 65535 itself is excluded because the stroke-end and skip markers use it.
            if (!(r.x >= 0.0f && r.x < 65535.0f && r.y >= 0.0f && r.y < 65535.0f)) {
                fail("a pen position at " + std::to_string(r.x) + ", " + std::to_string(r.y));
            }
        }
        // Steps past the marker to the next stroke's first point; with strokes of 3 and 2 points
        // the markers sit at 3 and 6.
        const InkPoint& end = request.records[at++];
        if (end.x != INKTEX_STROKE_END_X || end.y != INKTEX_STROKE_END_Y) {
            fail("a stroke without its end marker");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Small limits, so that inputs of a fuzzer's size reach the refusals too.
    inktex::server::RequestLimits limits;
    limits.max_body_bytes = 4096;
    limits.max_points = 200;
    limits.max_abs_coordinate = 1e6;
    // Built with an explicit length, so zero bytes inside the input stay in the body.
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        // A failure in check aborts rather than throws, so the handlers below cannot swallow it.
        check(inktex::server::parse_stroke_request(body, limits, inktex::server::ReadsNbest::kYes),
              limits);
    } catch (const inktex::server::RequestError& e) {
        if (e.status() < 400 || e.status() > 499) fail("refused with " + std::to_string(e.status()));
        // 413 is reserved for body size: exactly 4096 bytes must not get it, and too many points
        // needs another 4xx.
        if (e.status() == 413 && size <= limits.max_body_bytes) fail("413 for a body within the limit");
    } catch (const std::exception& e) {
        fail(std::string("escaped: ") + e.what());
    } catch (...) {
        fail("escaped: a non-standard exception");
    }
    return 0;
}
