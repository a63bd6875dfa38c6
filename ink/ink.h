#pragma once
// Ink files in, the library's record array out: InkML and a plain JSON stroke form, with one
// resolution rule for every place ink enters (the command-line tool, training, the web page).

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inktex.h"

namespace inktex::ink {

using InkStroke = std::vector<std::array<double, 2>>;

struct Ink {
    std::vector<InkStroke> strokes;  // in the source's own units, writing order
    std::optional<std::string> truth;  // the LaTeX truth annotation, when the file has one
    // The symbol each stroke belongs to, from InkML's segmentation: both empty, or one entry a
    // stroke: its label ("" where no trace group names it) and its group's number among the
    // labelled groups in document order (-1 there), so that the strokes of one symbol are known.
    // Training uses it; recognition never does.
    std::vector<std::string> stroke_symbols;
    std::vector<int> stroke_groups;
};

// A malformed file or text; the message names the input and what is wrong.
class InkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `name` is used in error messages only. Every <trace> below <ink> is one stroke, in document
// order; a point is "x y" followed by any further channel values, points are separated by
// commas. The truth is the <annotation type="truth"> child of <ink>, raw ($ signs kept).
// A <traceGroup> with a truth annotation names the symbol of the traces its <traceView
// traceDataRef="id"> children point at (the innermost group wins); references to no trace are
// ignored, since the segmentation is optional and never decides whether a file is readable.
Ink parse_inkml(const std::string& text, const std::string& name);
// {"strokes": [[[x, y], ...], ...]}, optionally with "truth": "..."; values after x and y in a
// point are checked to be numbers and ignored, as in InkML. Other members are ignored.
Ink parse_json(const std::string& text, const std::string& name);
// The same for a document already parsed, so that a caller that reads members of its own (the
// server's "nbest") parses the text once.
Ink ink_from_json(const nlohmann::json& document, const std::string& name);
// Ink files above this are refused: over 250 times the largest CROHME 2014 file (61 KB), and
// more points than a request holds.
inline constexpr std::size_t kMaxInkFileBytes = std::size_t{16} << 20;

// By file ending: .inkml or .json. Only regular files of at most kMaxInkFileBytes are read.
Ink read_ink_file(const std::string& path);

// Ink units differ by orders of magnitude between sources while the library truncates to
// integers and sizes its writing band in absolute units. to_records therefore applies the
// header's inktex_fit_units, the rule a C host uses too: every expression is scaled uniformly
// so that the median over its strokes of the larger bounding-box side is kSymbolExtent units,
// and moved so that its smallest x and y are 0 (computed in double, rounded to float once).
//
// 64 units a symbol keeps a sixty-fourth of a symbol through truncation and puts the writing
// band of a typical expression (about 100 units at the CROHME 2014 median) below the 180 units
// above which the library compresses a band; only tall expressions (fractions) exceed it.
// Degenerate cases: when the median extent is 0 (only dots) the larger side of the whole
// expression's bounding box is made kSymbolExtent instead; when that is 0 too (one point, or
// all points equal) the scale is 1. The scale is always capped so that no coordinate exceeds
// kMaxCoordinate, which keeps every pen point clear of the marker value 65535.
inline constexpr double kSymbolExtent = INKTEX_SYMBOL_UNITS;
inline constexpr double kMaxCoordinate = INKTEX_MAX_UNITS;

// The strokes as records, a stroke-end marker (65535, 0) after every stroke, reserved bytes
// zero, at the resolution above. Throws InkError beyond 2^31 - 1 records.
std::vector<InkPoint> to_records(const Ink& ink);

// The same values as strokes (each record's float widened back); strokes keep their order and
// point count, the truth and the segmentation are carried over.
Ink normalize_resolution(const Ink& ink);

}  // namespace inktex::ink
