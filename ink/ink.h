#pragma once
// Ink files in, the library's record array out: InkML and a plain JSON stroke form, with one
// resolution rule for every place ink enters (the command-line tool, training, the web page).

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inktex.h"

namespace inktex::ink {

using InkStroke = std::vector<std::array<double, 2>>;

struct Ink {
    std::vector<InkStroke> strokes;  // in the source's own units, writing order
    std::optional<std::string> truth;  // the LaTeX truth annotation, when the file has one
};

// A malformed file or text; the message names the input and what is wrong.
class InkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `name` is used in error messages only.
Ink parse_inkml(const std::string& text, const std::string& name);
// {"strokes": [[[x, y], ...], ...]}
Ink parse_json(const std::string& text, const std::string& name);
// By file ending: .inkml or .json.
Ink read_ink_file(const std::string& path);

// Ink units differ by orders of magnitude between sources while the library truncates to
// integers and sizes its writing band in absolute units. Every expression is therefore scaled
// uniformly so that the median over its strokes of the larger bounding-box side is
// kSymbolExtent units, and moved so that its smallest x and y are 0.
inline constexpr double kSymbolExtent = 64.0;
Ink normalize_resolution(const Ink& ink);

// The normalised strokes as records, a stroke-end marker (65535, 0) after every stroke.
std::vector<InkPoint> to_records(const Ink& ink);

}  // namespace inktex::ink
