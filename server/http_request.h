#pragma once
// Request framing of the server's HTTP layer, apart from its sockets so that the fuzzer and the
// tests drive the same code: bytes go in as they arrive, in pieces of any size, and out come
// whole requests or one refusal, after which the connection must end (the bytes that follow a
// refused request are never read as another request).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inktex::server {

struct HttpLimits {
    // The request line and every header line with their line ends, and the fields counted
    // alone: whichever is passed first is refused with 431.
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_header_fields = 100;
    // A declared length beyond it is refused before any of the body is read, a chunked body
    // as soon as it passes it: 413.
    std::size_t max_body_bytes = 1 << 20;
};

struct HttpRequest {
    std::string method;  // as sent: GET, POST, ...
    std::string target;  // as sent
    std::string path;    // the target's path, percent-decoded
    int version = 11;    // 10 or 11
    std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
    std::string body;
    bool keep_alive = true;  // what the client asked for (HTTP/1.0 defaults to close)
    bool expects_continue = false;  // "Expect: 100-continue" before a body still to come

    // The first field of that name (case aside), or "".
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// A refusal of the HTTP layer: the status and a message for the client.
struct HttpRefusal {
    int status = 400;
    std::string message;
};

class RequestFramer {
public:
    explicit RequestFramer(HttpLimits limits);
    ~RequestFramer();
    RequestFramer(RequestFramer&&) noexcept;
    RequestFramer& operator=(RequestFramer&&) noexcept;

    enum class Step {
        kMore,     // more bytes are needed: those not taken come again, with what follows
        kHeader,   // the header is complete (once a request): header() holds it, body to come
        kRequest,  // a whole request: take() it
        kRefused,  // refusal() says why; nothing more is read on this connection
    };

    // Parses from `data`, setting `used` to the bytes it took; what it did not take (bytes of
    // the next request) must be given again after take(). Call again after kHeader.
    Step feed(std::string_view data, std::size_t& used);

    // The request's line and fields, once kHeader or kRequest was returned; its body is empty
    // until kRequest.
    const HttpRequest& header() const { return request_; }
    // The whole request after kRequest; the framer then starts on the next one.
    HttpRequest take();
    const HttpRefusal& refusal() const { return refusal_; }
    // Whether any byte of the current request has arrived.
    bool started() const { return started_; }

private:
    Step refuse(int status, std::string message);
    std::optional<HttpRefusal> check_header();
    void begin();

    struct Parser;
    HttpLimits limits_;
    std::unique_ptr<Parser> parser_;
    HttpRequest request_;
    HttpRefusal refusal_;
    bool header_reported_ = false;
    bool refused_ = false;
    bool started_ = false;
    std::size_t header_bytes_ = 0;   // taken while the header was incomplete
    std::size_t framing_bytes_ = 0;  // taken after it, body included
};

// "%41" and the like decoded; false on a malformed escape.
bool percent_decode(std::string_view text, std::string& decoded);

}  // namespace inktex::server
