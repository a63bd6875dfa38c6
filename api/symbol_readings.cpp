#include "api/symbol_readings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>
#include <utility>

namespace inktex {

namespace {

// Beyond this many tokens the alignment's table would cost more than the answer is worth.
constexpr std::size_t kMaxAlignedTokens = 1000;
// Sharpens a step's attention before its centroid is taken: on validation writers, with the
// answer right, this gave the most symbols exactly their own strokes (66 % against 60 % at 2).
constexpr double kSharpening = 4.0;

std::vector<std::string> split_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find(' ', at);
        tokens.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return tokens;
        at = end + 1;
    }
}

// For each token of `after`, the index of the token of `before` it is (the repairs drop,
// insert and join tokens, and keep the order of the others), or -1: a longest common
// subsequence.
std::vector<int64_t> align(const std::vector<std::string>& before,
                           const std::vector<std::string>& after) {
    std::vector<int64_t> source(after.size(), -1);
    if (before == after) {
        for (std::size_t j = 0; j < after.size(); ++j) source[j] = static_cast<int64_t>(j);
        return source;
    }
    if (before.size() > kMaxAlignedTokens || after.size() > kMaxAlignedTokens) return source;
    const std::size_t n = before.size();
    const std::size_t m = after.size();
    // longest[i][j]: of before[i..] and after[j..].
    std::vector<std::vector<uint16_t>> longest(n + 1, std::vector<uint16_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            longest[i][j] = before[i] == after[j]
                                ? static_cast<uint16_t>(longest[i + 1][j + 1] + 1)
                                : std::max(longest[i + 1][j], longest[i][j + 1]);
        }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n && j < m) {
        if (before[i] == after[j]) {
            source[j] = static_cast<int64_t>(i);
            ++i;
            ++j;
        } else if (longest[i + 1][j] >= longest[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return source;
}

// The structure tokens of `tokens`: is_structure_token's, and the brackets of a root's index
// (\sqrt [ 3 ] { x }), which are no symbols there.
std::vector<bool> structure_of(const std::vector<std::string>& tokens) {
    std::vector<bool> structure(tokens.size(), false);
    bool in_index = false;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
        structure[j] = is_structure_token(tokens[j]);
        if (tokens[j] == "[" && j > 0 && tokens[j - 1] == "\\sqrt") {
            structure[j] = true;
            in_index = true;
        } else if (tokens[j] == "]" && in_index) {
            structure[j] = true;
            in_index = false;
        }
    }
    return structure;
}

// Where a step looked along the map, in map columns: the centroid of its attention's columns,
// the attention raised to kSharpening first so that the few cells it favours decide.
double attended_column(const StepReading& step, int32_t image_columns) {
    const int64_t rows = step.grid_rows;
    const int64_t columns = step.grid_columns;
    if (rows < 1 || columns < 1 || step.attention.size() != static_cast<std::size_t>(rows * columns)) {
        return std::nan("");
    }
    double total = 0.0;
    double moment = 0.0;
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < columns; ++c) {
            const double w = std::pow(static_cast<double>(step.attention[static_cast<std::size_t>(r * columns + c)]),
                                      kSharpening);
            total += w;
            moment += w * (static_cast<double>(c) + 0.5);
        }
    }
    if (!(total > 0.0)) return std::nan("");
    return moment / total * static_cast<double>(image_columns) / static_cast<double>(columns);
}

// The middle of a stroke's columns (the mean of its points' x, in the seen columns); NaN for a
// stroke the network did not see (all of it beyond a cut image).
double stroke_column(const PlacedStroke& stroke, int32_t image_columns) {
    const float last = static_cast<float>(image_columns - 1);
    double sum = 0.0;
    bool seen = false;
    for (const Point& p : stroke.points) {
        seen = seen || p.x < static_cast<float>(image_columns);
        sum += p.x >= 0.0f ? std::min(p.x, last) : 0.0f;  // not a number counts as 0, as drawn
    }
    if (!seen || stroke.points.empty()) return std::nan("");
    return sum / static_cast<double>(stroke.points.size());
}

}  // namespace

bool is_structure_token(const std::string& token) {
    static const std::set<std::string> kStructure = {"{", "}", "^", "_", "\\frac", "\\sqrt",
                                                     "\\\\", "&", "\\limits"};
    return kStructure.count(token) > 0 || token.rfind("\\begin", 0) == 0 ||
           token.rfind("\\end", 0) == 0;
}

std::vector<SymbolReading> read_symbols(const std::vector<StepReading>& steps,
                                        const std::string& answer,
                                        const std::vector<PlacedStroke>& strokes,
                                        int32_t image_columns) {
    std::vector<SymbolReading> symbols;
    if (steps.empty() || answer.empty()) return symbols;
    std::vector<std::string> before;
    before.reserve(steps.size());
    for (const StepReading& step : steps) before.push_back(step.token);
    const std::vector<std::string> after = split_tokens(answer);
    const std::vector<int64_t> source = align(before, after);
    const std::vector<bool> structure = structure_of(after);
    // Every stroke goes to the inked token whose step looked nearest to it along the map
    // (the attention tells columns far better than rows): symbols, fraction bars and roots.
    std::vector<std::size_t> owners;
    std::vector<double> looked;
    for (std::size_t j = 0; j < after.size(); ++j) {
        const bool inked = !structure[j] || after[j] == "\\frac" || after[j] == "\\sqrt";
        if (source[j] < 0 || after[j].empty() || !inked) continue;
        const double column = attended_column(steps[static_cast<std::size_t>(source[j])], image_columns);
        if (std::isnan(column)) continue;
        owners.push_back(j);
        looked.push_back(column);
    }
    std::vector<std::vector<int32_t>> owned(after.size());
    for (const PlacedStroke& stroke : strokes) {
        const double column = stroke_column(stroke, image_columns);
        if (std::isnan(column) || owners.empty()) continue;
        std::size_t nearest = 0;
        for (std::size_t k = 1; k < owners.size(); ++k) {
            if (std::abs(looked[k] - column) < std::abs(looked[nearest] - column)) nearest = k;
        }
        owned[owners[nearest]].push_back(stroke.ordinal);
    }
    for (std::size_t j = 0; j < after.size(); ++j) {
        if (source[j] < 0 || structure[j] || after[j].empty()) continue;
        const StepReading& step = steps[static_cast<std::size_t>(source[j])];
        SymbolReading symbol;
        symbol.index = static_cast<int32_t>(j);
        symbol.latex = after[j];
        symbol.probability = step.probability;
        for (const Alternative& offered : step.offered) {
            if (symbol.candidates.size() >= kMaxSymbolCandidates) break;
            if (offered.latex == step.token || offered.latex.empty() ||
                is_structure_token(offered.latex) ||
                !(offered.probability >= kMinCandidateProbability)) {
                continue;
            }
            const bool seen = std::any_of(symbol.candidates.begin(), symbol.candidates.end(),
                                          [&](const Alternative& c) { return c.latex == offered.latex; });
            if (!seen) symbol.candidates.push_back(offered);
        }
        symbol.strokes = std::move(owned[j]);
        std::sort(symbol.strokes.begin(), symbol.strokes.end());
        symbols.push_back(std::move(symbol));
    }
    return symbols;
}

}  // namespace inktex
