#pragma once
// The JSON of one recognition, shared by POST /api/recognize and `inktex recognize --json`, so
// that one ink gives one shape of answer from both (server/README.md, API).

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace inktex::server {

// Milliseconds to a tenth: finer digits are noise from one run to the next.
inline double rounded_ms(double milliseconds) { return std::round(milliseconds * 10.0) / 10.0; }

// {"status": ..., "latex": ..., "ms": ...} in that order; `latex` is empty unless the status
// is "ok". The tool puts its "path" before these and a "message" after them.
inline nlohmann::ordered_json answer_json(const std::string& status, const std::string& latex,
                                          double milliseconds) {
    return {{"status", status},
            {"latex", status == "ok" ? latex : std::string()},
            {"ms", rounded_ms(milliseconds)}};
}

}  // namespace inktex::server
