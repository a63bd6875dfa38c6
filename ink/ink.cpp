#include "ink/ink.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace inktex::ink {

namespace {

[[noreturn]] void fail(const std::string& name, const std::string& problem) {
    throw InkError(name + ": " + problem);
}

// Element name without a namespace prefix: CROHME files use the default InkML namespace, other
// writers may spell it "inkml:trace".
bool has_local_name(const pugi::xml_node& node, const char* local) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return std::strcmp(colon != nullptr ? colon + 1 : name, local) == 0;
}

std::string describe_trace(std::size_t index, const pugi::xml_node& trace) {
    std::string text = "trace " + std::to_string(index + 1);
    const pugi::xml_attribute id = trace.attribute("xml:id") ? trace.attribute("xml:id")
                                                             : trace.attribute("id");
    if (id) text += " (id \"" + std::string(id.value()) + "\")";
    return text;
}

// All character data of the element, also when comments or CDATA split it.
std::string element_text(const pugi::xml_node& node) {
    std::string text;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return text;
}

// Visits the elements below `root` in document order, an element before its children, and
// descends into those for which `visit` returns true. Without recursion: how deep elements nest
// is the file's choice, and a recursive walk runs out of stack.
template <typename Visit>
void walk_elements(const pugi::xml_node& root, Visit visit) {
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && visit(node) && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != root && !node.next_sibling()) node = node.parent();
        if (node == root) return;
        node = node.next_sibling();
    }
}

std::vector<pugi::xml_node> collect_traces(const pugi::xml_node& root) {
    std::vector<pugi::xml_node> traces;
    walk_elements(root, [&](const pugi::xml_node& element) {
        if (!has_local_name(element, "trace")) return true;
        traces.push_back(element);
        return false;
    });
    return traces;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A record holds single-precision coordinates.
bool fits_a_record(double v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }

// One coordinate in the decimal form InkML writes ("12", "-1", "3.27", "1e3"). Anything else,
// including InkML's difference prefixes (' and "), is text in a number.
double parse_number(const std::string& token, const std::string& where) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(token.c_str(), &end);
    if (end == token.c_str() || *end != '\0') {
        throw InkError(where + ": \"" + token + "\" is not a number");
    }
    // strtod also reads "nan" and "inf", and overflows to infinity with ERANGE.
    if (!std::isfinite(value)) throw InkError(where + ": \"" + token + "\" is not finite");
    if (!fits_a_record(value)) throw InkError(where + ": \"" + token + "\" is beyond a record's range");
    return value;
}

InkStroke parse_trace_text(const std::string& text, const std::string& where) {
    InkStroke stroke;
    stroke.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    if (std::all_of(text.begin(), text.end(), is_space)) throw InkError(where + ": no points");

    std::size_t start = 0;
    std::size_t point_index = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string where_point = where + ", point " + std::to_string(point_index + 1);

        std::istringstream fields(text.substr(start, comma - start));
        std::string token;
        std::array<double, 2> xy{};
        int n_values = 0;
        while (fields >> token) {
            // x and y; further channels (time, force) are checked to be numbers but not kept.
            const double value = parse_number(token, where_point);
            if (n_values < 2) xy[static_cast<std::size_t>(n_values)] = value;
            ++n_values;
        }
        if (n_values == 0) throw InkError(where_point + ": empty point");
        if (n_values == 1) throw InkError(where_point + ": only one coordinate");
        stroke.push_back(xy);

        ++point_index;
        start = comma + 1;
    }
    return stroke;
}

std::string trimmed(const std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), is_space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
    return first < last ? std::string(first, last) : std::string();
}

// Visits every <traceGroup> in document order, outer groups before the groups inside them,
// so that an inner group's label overwrites its parent's.
void label_strokes(const pugi::xml_node& root,
                   const std::unordered_map<std::string, std::size_t>& index_of_id,
                   std::vector<std::string>& symbols, std::vector<int>& groups) {
    int next_group = 0;
    walk_elements(root, [&](const pugi::xml_node& group) {
        if (!has_local_name(group, "traceGroup")) return true;
        std::optional<std::string> label;
        for (const pugi::xml_node& child : group.children()) {
            if (child.type() == pugi::node_element && has_local_name(child, "annotation") &&
                std::strcmp(child.attribute("type").value(), "truth") == 0) {
                label = trimmed(element_text(child));
                break;
            }
        }
        if (!label) return true;
        const int number = next_group++;
        for (const pugi::xml_node& view : group.children()) {
            if (view.type() != pugi::node_element || !has_local_name(view, "traceView")) continue;
            std::string ref = view.attribute("traceDataRef").value();
            if (!ref.empty() && ref[0] == '#') ref.erase(0, 1);
            const auto found = index_of_id.find(ref);
            if (found != index_of_id.end()) {
                symbols[found->second] = *label;
                groups[found->second] = number;
            }
        }
        return true;
    });
}

// A value for an error message: a scalar as written, shortened; an array or object by its kind
// alone, since it may nest as deep as the text allows.
std::string describe_value(const nlohmann::json& value) {
    if (value.is_structured()) return std::string("an ") + value.type_name();
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    constexpr std::size_t kShown = 40;
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    return text;
}

std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

Ink parse_inkml(const std::string& text, const std::string& name) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed) {
        fail(name, std::string("not well-formed XML (") + parsed.description() + " at byte " +
                       std::to_string(parsed.offset) + ")");
    }
    const pugi::xml_node root = doc.document_element();
    if (!has_local_name(root, "ink")) {
        fail(name, "the root element is <" + std::string(root.name()) + ">, not <ink>");
    }

    Ink ink;
    // Traces are taken in document order wherever they stand (InkML allows them inside
    // <traceGroup>); CROHME puts them all directly under <ink>.
    const std::vector<pugi::xml_node> traces = collect_traces(root);
    if (traces.empty()) fail(name, "no <trace> elements");

    ink.strokes.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) {
        ink.strokes.push_back(
            parse_trace_text(element_text(traces[i]), name + ": " + describe_trace(i, traces[i])));
    }

    for (const pugi::xml_node& child : root.children()) {
        if (child.type() == pugi::node_element && has_local_name(child, "annotation") &&
            std::strcmp(child.attribute("type").value(), "truth") == 0) {
            std::string truth = element_text(child);
            if (!std::all_of(truth.begin(), truth.end(), is_space)) ink.truth = std::move(truth);
            break;
        }
    }

    std::unordered_map<std::string, std::size_t> index_of_id;
    for (std::size_t i = 0; i < traces.size(); ++i) {
        const pugi::xml_attribute id = traces[i].attribute("xml:id") ? traces[i].attribute("xml:id")
                                                                     : traces[i].attribute("id");
        if (id) index_of_id.emplace(id.value(), i);
    }
    std::vector<std::string> symbols(traces.size());
    std::vector<int> groups(traces.size(), -1);
    label_strokes(root, index_of_id, symbols, groups);
    if (std::any_of(groups.begin(), groups.end(), [](int g) { return g >= 0; })) {
        ink.stroke_symbols = std::move(symbols);
        ink.stroke_groups = std::move(groups);
    }
    return ink;
}

Ink parse_json(const std::string& text, const std::string& name) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // parse_error for bad syntax, out_of_range for a number beyond double (1e400).
        fail(name, std::string("not valid JSON (") + e.what() + ")");
    }
    return ink_from_json(doc, name);
}

Ink ink_from_json(const nlohmann::json& doc, const std::string& name) {
    if (!doc.is_object() || !doc.contains("strokes")) {
        fail(name, "expected an object with a \"strokes\" member");
    }
    const nlohmann::json& strokes = doc["strokes"];
    if (!strokes.is_array()) fail(name, "\"strokes\" is not an array");
    if (strokes.empty()) fail(name, "no strokes");

    Ink ink;
    ink.strokes.reserve(strokes.size());
    for (std::size_t s = 0; s < strokes.size(); ++s) {
        const std::string where = name + ": stroke " + std::to_string(s + 1);
        const nlohmann::json& points = strokes[s];
        if (!points.is_array()) throw InkError(where + ": not an array of points");
        if (points.empty()) throw InkError(where + ": no points");
        InkStroke stroke;
        stroke.reserve(points.size());
        for (std::size_t p = 0; p < points.size(); ++p) {
            const std::string where_point = where + ", point " + std::to_string(p + 1);
            const nlohmann::json& point = points[p];
            if (!point.is_array()) throw InkError(where_point + ": not an array [x, y]");
            if (point.size() < 2) throw InkError(where_point + ": only one coordinate");
            std::array<double, 2> xy{};
            for (std::size_t k = 0; k < point.size(); ++k) {
                if (!point[k].is_number()) {
                    throw InkError(where_point + ": " + describe_value(point[k]) + " is not a number");
                }
                const double value = point[k].get<double>();
                if (!std::isfinite(value)) throw InkError(where_point + ": not finite");
                if (!fits_a_record(value)) throw InkError(where_point + ": beyond a record's range");
                if (k < 2) xy[k] = value;
            }
            stroke.push_back(xy);
        }
        ink.strokes.push_back(std::move(stroke));
    }
    if (doc.contains("truth") && doc["truth"].is_string()) {
        ink.truth = doc["truth"].get<std::string>();
    }
    return ink;
}

Ink read_ink_file(const std::string& path) {
    const std::string ext = lower_extension(path);
    if (ext != ".inkml" && ext != ".json") fail(path, "not an .inkml or .json file");
    // A FIFO would block the open and a device never end: only regular files are read.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) fail(path, "cannot open");
    if (!std::filesystem::is_regular_file(status)) fail(path, "not a regular file");
    const std::string too_large = "larger than " + std::to_string(kMaxInkFileBytes >> 20) + " MiB";
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) fail(path, "cannot open");
    if (size > kMaxInkFileBytes) fail(path, too_large);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot open");
    // One byte past what the file held, so that a file that grew meanwhile is seen to.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) fail(path, "read error");
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > size) fail(path, "changed while it was read");
    if (text.empty()) fail(path, "empty file");
    return ext == ".inkml" ? parse_inkml(text, path) : parse_json(text, path);
}

namespace {

// A source point for the header's rule, with its kind known from the stroke structure, so that
// no pen position is mistaken for a marker.
struct SourcePoint {
    double x;
    double y;
    int kind;
};

int read_source(const void* points, int32_t i, double* x, double* y) {
    const SourcePoint& p = static_cast<const SourcePoint*>(points)[i];
    *x = p.x;
    *y = p.y;
    return p.kind;
}

}  // namespace

std::vector<InkPoint> to_records(const Ink& ink) {
    std::vector<SourcePoint> source;
    for (const InkStroke& stroke : ink.strokes) {
        for (const auto& p : stroke) source.push_back({p[0], p[1], INKTEX_UNITS_INK_});
        source.push_back({INKTEX_STROKE_END_X, INKTEX_STROKE_END_Y, INKTEX_UNITS_STROKE_END_});
    }
    if (source.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw InkError("ink of " + std::to_string(source.size()) + " records exceeds a request");
    }
    // The rule of inktex_fit_units, read from the doubles: a C host applying the helper to float
    // records of the same ink gets the same scale up to its own rounding of the source.
    const int32_t count = static_cast<int32_t>(source.size());
    double min_x = 0.0, min_y = 0.0, scale = 1.0;
    const bool moves = inktex_units_transform_(source.data(), count, read_source, &min_x, &min_y,
                                               &scale) != 0;
    std::vector<InkPoint> records(source.size());  // value-initialised: reserved bytes zero
    for (std::size_t i = 0; i < source.size(); ++i) {
        const SourcePoint& p = source[i];
        const bool ink_point = p.kind == INKTEX_UNITS_INK_ && moves;
        records[i].x = static_cast<float>(ink_point ? (p.x - min_x) * scale : p.x);
        records[i].y = static_cast<float>(ink_point ? (p.y - min_y) * scale : p.y);
    }
    return records;
}

Ink normalize_resolution(const Ink& ink) {
    const std::vector<InkPoint> records = to_records(ink);
    Ink out;
    out.truth = ink.truth;
    out.stroke_symbols = ink.stroke_symbols;
    out.stroke_groups = ink.stroke_groups;
    out.strokes.reserve(ink.strokes.size());
    std::size_t next = 0;
    for (const InkStroke& stroke : ink.strokes) {
        InkStroke moved;
        moved.reserve(stroke.size());
        for (std::size_t k = 0; k < stroke.size(); ++k, ++next) {
            moved.push_back({records[next].x, records[next].y});
        }
        ++next;  // the stroke-end marker
        out.strokes.push_back(std::move(moved));
    }
    return out;
}

}  // namespace inktex::ink
