// The ink reader on arbitrary text: every input is either read or refused with an InkError,
// and what is read holds what the tool and training rely on.
//
// Input: byte 0 even reads the rest as InkML, odd as the JSON stroke form.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ink/ink.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "ink fuzzer: %s\n", what.c_str());
    std::abort();
}

bool is_stroke_end(const InkPoint& r) { return r.x == 65535.0f && r.y == 0.0f; }

void check(const inktex::ink::Ink& ink) {
    if (ink.strokes.empty()) fail("read ink without strokes");
    std::size_t points = 0;
    for (const inktex::ink::InkStroke& stroke : ink.strokes) {
        if (stroke.empty()) fail("read an empty stroke");
        for (const auto& p : stroke) {
            if (!std::isfinite(p[0]) || !std::isfinite(p[1])) fail("read a non-finite point");
        }
        points += stroke.size();
    }
    if (ink.stroke_symbols.size() != ink.stroke_groups.size() ||
        (!ink.stroke_groups.empty() && ink.stroke_groups.size() != ink.strokes.size())) {
        fail("segmentation does not fit the strokes");
    }
    if (ink.truth && ink.truth->empty()) fail("an empty truth is no truth");

    const std::vector<InkPoint> records = inktex::ink::to_records(ink);
    if (records.size() != points + ink.strokes.size()) fail("records do not match the strokes");
    std::size_t ends = 0;
    std::size_t at = 0;
    for (const inktex::ink::InkStroke& stroke : ink.strokes) {
        for (std::size_t k = 0; k < stroke.size(); ++k, ++at) {
            const InkPoint& r = records[at];
            // Pen positions are numbers from 0 up, clear of the marker value 65535.
            if (!(r.x >= 0.0f && r.x < 65535.0f && r.y >= 0.0f && r.y < 65535.0f)) {
                fail("a pen position at " + std::to_string(r.x) + ", " + std::to_string(r.y));
            }
        }
        if (!is_stroke_end(records[at++])) fail("a stroke without its end marker");
        ++ends;
    }
    if (ends != ink.strokes.size()) fail("stroke count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool json = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    inktex::ink::Ink ink;
    try {
        ink = json ? inktex::ink::parse_json(text, "fuzz.json")
                   : inktex::ink::parse_inkml(text, "fuzz.inkml");
    } catch (const inktex::ink::InkError& e) {
        const std::string message = e.what();
        const std::string name = json ? "fuzz.json: " : "fuzz.inkml: ";
        if (message.compare(0, name.size(), name) != 0) fail("a message that does not name the input");
        return 0;
    }
    check(ink);
    return 0;
}
