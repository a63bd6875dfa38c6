#pragma once
// The body of /api/recognize and /api/features: the ink reader's JSON stroke form in page
// pixels, checked against the request limits and turned into library records.

#include <stdexcept>
#include <string>
#include <vector>

#include "ink/ink.h"
#include "inktex.h"
#include "server/server.h"

namespace inktex::server {

// A request the server refuses, with the HTTP status to answer and a message for the client.
class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The alternatives a recognition request may ask for, and how many it gets without asking.
inline constexpr int kMaxRequestAlternatives = 10;

struct StrokeRequest {
    ink::Ink ink;                   // as sent
    std::vector<InkPoint> records;  // after the resolution rule, with stroke-end markers
    int nbest = 1;                  // the request's "nbest": alternatives to answer with
};

// Whether the "nbest" member is read: a recognition reads it, the feature view ignores it.
enum class ReadsNbest { kNo, kYes };

// Throws RequestError: 413 for a body over the limit, 400 for anything else wrong (not JSON,
// not the stroke form, a coordinate out of range, too many points, an "nbest" that is not an
// integer from 1 to kMaxRequestAlternatives).
StrokeRequest parse_stroke_request(const std::string& body, const RequestLimits& limits,
                                   ReadsNbest nbest = ReadsNbest::kNo);

}  // namespace inktex::server
