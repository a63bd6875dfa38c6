#pragma once
// The JSON of one recognition, shared by POST /api/recognize and `inktex recognize --json`, so
// that one ink gives one shape of answer from both (server/README.md, API).

#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/alternative.h"

namespace inktex::server {

// Milliseconds to a tenth: finer digits are noise from one run to the next.
inline double rounded_ms(double milliseconds) { return std::round(milliseconds * 10.0) / 10.0; }

// Probabilities to four decimals: the calibration is not finer than that.
inline double rounded_probability(double probability) {
    return std::round(probability * 10000.0) / 10000.0;
}

// One entry of the answer's alternatives; the answer's own probability is unknown when the
// network's best hypothesis is not the answer (or it returns none).
struct RankedAlternative {
    std::string latex;
    std::optional<double> probability;
};

// The answer's probability (inktex::answer_probability), none unless the status is "ok".
inline std::optional<double> answer_probability(const std::string& status,
                                                const std::string& latex,
                                                const std::vector<Alternative>& alternatives) {
    if (status != "ok") return std::nullopt;
    return inktex::answer_probability(latex, alternatives);
}

// What an answer lists: nothing unless the status is "ok"; else the answer first, with
// answer_probability, then the library's other alternatives best first, at most `nbest` in all.
inline std::vector<RankedAlternative> ranked_alternatives(
    const std::string& status, const std::string& latex,
    const std::vector<Alternative>& alternatives, std::size_t nbest) {
    std::vector<RankedAlternative> ranked;
    if (status != "ok" || nbest == 0) return ranked;
    ranked.push_back({latex, answer_probability(status, latex, alternatives)});
    for (const Alternative& alternative : alternatives) {
        if (ranked.size() >= nbest) break;
        if (alternative.latex != latex) ranked.push_back({alternative.latex, alternative.probability});
    }
    return ranked;
}

// How the texts are written out: the library's tokens as they are, or another spelling of them
// (the tool's --format compact).
using Spelling = std::function<std::string(const std::string&)>;

inline nlohmann::ordered_json probability_json(const std::optional<double>& probability) {
    return probability ? nlohmann::ordered_json(rounded_probability(*probability))
                       : nlohmann::ordered_json(nullptr);
}

// {"status": ..., "latex": ..., "ms": ..., "probability": ..., "alternatives": [...],
// "symbols": [...]} in that order: `latex` is empty, `probability` null and `alternatives` and
// `symbols` empty unless the status is "ok"; `alternatives` holds ranked_alternatives' entries
// as {"latex": ..., "probability": ...}, `symbols` the answer's as {"index", "latex",
// "probability", "strokes", "candidates"}, its indices counting the tokens of the unspelled
// answer. The tool puts its "path" before these and a "message" after them.
inline nlohmann::ordered_json answer_json(const std::string& status, const std::string& latex,
                                          double milliseconds,
                                          const std::vector<Alternative>& alternatives = {},
                                          std::size_t nbest = 1,
                                          const Spelling& spelling = Spelling(),
                                          const std::vector<SymbolReading>& symbols = {}) {
    auto spelled = [&](const std::string& text) { return spelling ? spelling(text) : text; };
    const std::vector<RankedAlternative> ranked =
        ranked_alternatives(status, latex, alternatives, nbest);
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (const RankedAlternative& alternative : ranked) {
        listed.push_back({{"latex", spelled(alternative.latex)},
                          {"probability", probability_json(alternative.probability)}});
    }
    const bool ok = status == "ok";
    nlohmann::ordered_json read = nlohmann::ordered_json::array();
    for (const SymbolReading& symbol : ok ? symbols : std::vector<SymbolReading>()) {
        nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
        for (const Alternative& candidate : symbol.candidates) {
            candidates.push_back({{"latex", candidate.latex},
                                  {"probability", rounded_probability(candidate.probability)}});
        }
        read.push_back({{"index", symbol.index},
                        {"latex", symbol.latex},
                        {"probability", rounded_probability(symbol.probability)},
                        {"strokes", symbol.strokes},
                        {"candidates", std::move(candidates)}});
    }
    return {{"status", status},
            {"latex", ok ? spelled(latex) : std::string()},
            {"ms", rounded_ms(milliseconds)},
            {"probability", probability_json(answer_probability(status, latex, alternatives))},
            {"alternatives", std::move(listed)},
            {"symbols", std::move(read)}};
}

}  // namespace inktex::server
