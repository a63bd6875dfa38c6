/*
 * Turns the body of a stroke request into library records, or throws a RequestError with the HTTP
 * status and a message for the client. The size check runs before the JSON parser sees the body.
 * The ink reader then builds the strokes, "nbest" is read where the caller wants it, and the point
 * count and coordinates are held to the limits. Records are made last, from ink that has passed
 * all of these.
 */
#include "server/stroke_request.h"

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

namespace inktex::server {

namespace {

// Error messages from the ink reader start with the input's name.
constexpr const char* kName = "request";

// Takes indices from 0 and shows them from 1: (0, 2) reads "request: stroke 1, point 3".
std::string describe_point(std::size_t stroke, std::size_t point) {
    return std::string(kName) + ": stroke " + std::to_string(stroke + 1) + ", point " +
           std::to_string(point + 1);
}

// Ten significant digits instead of the stream's default six: 1000000.5 would otherwise print as
// 1e+06 and look equal to the limit it exceeds.
std::string format_number(double value) {
    std::ostringstream out;
    out.precision(10);
    out << value;
    return out.str();
}

// The request's "nbest", 1 when it has none.
int read_nbest(const nlohmann::json& document) {
    const auto member = document.find("nbest");
    if (member == document.end()) return 1;
    // The type is tested as well as the range, so 3.0 is refused although it equals 3.
    if (member->is_number_integer() && *member >= 1 && *member <= kMaxRequestAlternatives) {
        return member->get<int>();
    }
    // An array or object is named by its type alone; a scalar is quoted as JSON text.
    std::string sent = member->is_structured()
                           ? std::string("an ") + member->type_name()
                           : member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    constexpr std::size_t kShown = 40;
    if (sent.size() > kShown) sent = sent.substr(0, kShown) + "...";
    throw RequestError(400, std::string(kName) + ": \"nbest\" must be an integer from 1 to " +
                                std::to_string(kMaxRequestAlternatives) + ", not " + sent);
}

}  // namespace

StrokeRequest parse_stroke_request(const std::string& body, const RequestLimits& limits,
                                   ReadsNbest nbest) {
    // The HTTP layer enforces the same limit while reading; this keeps the function safe on
    // its own.
    if (body.size() > limits.max_body_bytes) {
        throw RequestError(413, std::string(kName) + ": body of " + std::to_string(body.size()) +
                                    " bytes, at most " + std::to_string(limits.max_body_bytes) +
                                    " allowed");
    }
    StrokeRequest request;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(body);
        request.ink = ink::ink_from_json(document, kName);
    } catch (const ink::InkError& e) {
        throw RequestError(400, e.what());
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, and a number too large for a double (1e400, out_of_range).
        throw RequestError(400, std::string(kName) + ": not valid JSON (" + e.what() + ")");
    }
    // Read after the ink, so a body with both wrong gets the ink's message.
    if (nbest == ReadsNbest::kYes) request.nbest = read_nbest(document);

    std::size_t points = 0;
    for (const ink::InkStroke& stroke : request.ink.strokes) points += stroke.size();
    if (points > limits.max_points) {
        throw RequestError(400, std::string(kName) + ": " + std::to_string(points) +
                                    " points, at most " + std::to_string(limits.max_points) +
                                    " allowed");
    }
    for (std::size_t s = 0; s < request.ink.strokes.size(); ++s) {
        const ink::InkStroke& stroke = request.ink.strokes[s];
        for (std::size_t p = 0; p < stroke.size(); ++p) {
            for (const double value : stroke[p]) {
                // Negated so that a NaN, which fails every ordered comparison, is refused too; a
                // value equal to the limit passes.
                if (!(std::fabs(value) <= limits.max_abs_coordinate)) {
                    throw RequestError(400, describe_point(s, p) + ": coordinate " +
                                                format_number(value) + " outside ±" +
                                                format_number(limits.max_abs_coordinate));
                }
            }
        }
    }
    request.records = ink::to_records(request.ink);
    return request;
}

}  // namespace inktex::server
