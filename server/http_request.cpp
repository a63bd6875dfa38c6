/*
 * Turns raw bytes into whole HTTP/1.x requests on top of Beast's parser, with stricter rules and
 * bounds of its own. The caller passes its unread bytes to feed(), drops as many as were used, and
 * calls again until more bytes are needed. A request that passes check_header() yields kHeader
 * once and later kRequest, upon which take() hands it over and begin() sets up a new parser. A
 * refusal is final for the framer: begin() does not clear it.
 */
#include "server/http_request.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace inktex::server {

namespace http = boost::beast::http;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The sizes must match first: this form of std::equal reads as many characters of b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, and a plain char
               // above 0x7F can be negative; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed_lower(std::string_view value) {
    std::size_t first = value.find_first_not_of(" \t");
    // A value of blanks alone has no first character to start from. Otherwise " Chunked\t" has
    // first 1 and last 7, so 7 characters are kept and the result is "chunked".
    if (first == std::string_view::npos) return "";
    std::size_t last = value.find_last_not_of(" \t");
    std::string text(value.substr(first, last - first + 1));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool percent_decode(std::string_view text, std::string& decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must be there: "%4" has size 2, so i + 2 is already past the end. On failure
        // decoded keeps what was decoded before the bad escape.
        if (i + 2 >= text.size()) return false;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // "%2F" gives 2 * 16 + 15 = 47, a '/'. Both digits are then skipped, so a decoded '%' is
        // not decoded again: "%2541" becomes "%41".
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// A missing field and one with an empty value both give ""; has_header() tells them apart.
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [field, value] : fields) {
        if (same_name(field, name)) return value;
    }
    return "";
}

bool HttpRequest::has_header(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& field) { return same_name(field.first, name); });
}

// Defined here so that the header needs no Beast. The destructor and the moves are defaulted below
// it because unique_ptr needs the complete type to delete it.
struct RequestFramer::Parser {
    http::request_parser<http::string_body> parser;
};

RequestFramer::RequestFramer(HttpLimits limits) : limits_(limits) { begin(); }
RequestFramer::~RequestFramer() = default;
RequestFramer::RequestFramer(RequestFramer&&) noexcept = default;
RequestFramer& RequestFramer::operator=(RequestFramer&&) noexcept = default;

void RequestFramer::begin() {
    // A Beast parser reads a single message, so each request gets a new one and the limits are set
    // on it again.
    parser_ = std::make_unique<Parser>();
    parser_->parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX)));
    parser_->parser.body_limit(limits_.max_body_bytes);
    // Not eager: a call stops after the header, so that its fields are read before any
    // trailer (which Beast adds to the same fields) can join them.
    parser_->parser.eager(false);
    request_ = HttpRequest{};
    header_reported_ = false;
    started_ = false;
    header_bytes_ = 0;
    framing_bytes_ = 0;
}

RequestFramer::Step RequestFramer::refuse(int status, std::string message) {
    refused_ = true;
    refusal_ = HttpRefusal{status, std::move(message)};
    return Step::kRefused;
}

std::optional<HttpRefusal> RequestFramer::check_header() {
    const auto& message = parser_->parser.get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    request_.version = static_cast<int>(message.version());
    request_.keep_alive = message.keep_alive();
    std::size_t count = 0;
    std::size_t hosts = 0;
    for (const auto& field : message) {
        // With a limit of 100, the 101st field is refused before it is copied.
        if (++count > limits_.max_header_fields) {
            return HttpRefusal{431, "request: more than " +
                                        std::to_string(limits_.max_header_fields) +
                                        " header fields"};
        }
        const auto name = field.name_string();
        request_.fields.emplace_back(std::string(name.data(), name.size()),
                                     std::string(field.value().data(), field.value().size()));
        if (same_name(request_.fields.back().first, "Host")) ++hosts;
    }
    if (request_.version != 10 && request_.version != 11) {
        return HttpRefusal{505, "request: HTTP/1.0 and HTTP/1.1 only"};
    }
    if (hosts > 1) return HttpRefusal{400, "request: more than one Host"};
    const bool has_length = request_.has_header("Content-Length");
    if (request_.has_header("Transfer-Encoding")) {
        // Beast takes "gzip, chunked" as chunked and anything else as no body at all: only the
        // one coding that frames a body is accepted, and only where it exists.
        if (request_.version == 10 ||
            trimmed_lower(request_.header("Transfer-Encoding")) != "chunked") {
            return HttpRefusal{400, "request: a Transfer-Encoding other than chunked"};
        }
    } else if (!has_length && (request_.method == "POST" || request_.method == "PUT" ||
                               request_.method == "PATCH")) {
        // Its body would be empty: say so now rather than wait for one.
        return HttpRefusal{411, "request: a body needs a Content-Length or chunked encoding"};
    }
    if (request_.target.empty() || request_.target.front() != '/') {
        return HttpRefusal{400, "request: the target must be a path"};
    }
    const std::string_view target = request_.target;
    // Only what precedes the '?' is decoded: "/a%20b?x=%zz" gives "/a b", and the bad escape in
    // the query is not looked at. Without a '?', find() returns npos and substr() takes the whole
    // target.
    if (!percent_decode(target.substr(0, target.find('?')), request_.path)) {
        return HttpRefusal{400, "request: a malformed %-escape in the path"};
    }
    if (request_.has_header("Expect")) {
        if (request_.version != 11 ||
            trimmed_lower(request_.header("Expect")) != "100-continue") {
            return HttpRefusal{417, "request: the only expectation met is 100-continue"};
        }
        // A request that is done with its header has no body (a Content-Length of 0, say), so
        // there is nothing to continue with.
        request_.expects_continue = !parser_->parser.is_done();
    }
    return std::nullopt;
}

RequestFramer::Step RequestFramer::feed(std::string_view data, std::size_t& used) {
    used = 0;
    if (refused_) return Step::kRefused;
    auto& parser = parser_->parser;
    if (!data.empty()) started_ = true;
    for (;;) {
        // Tested before is_done(): a request without a body is done together with its header, yet
        // must report kHeader first. The next call then gives kRequest, even with empty data.
        if (parser.is_header_done() && !header_reported_) {
            header_reported_ = true;
            if (auto refusal = check_header()) return refuse(refusal->status, refusal->message);
            return Step::kHeader;
        }
        if (parser.is_done()) {
            // Beast adds trailer fields to the header's; nothing here reads them, and taking
            // a long one whole or in pieces would differ.
            if (static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())) !=
                request_.fields.size()) {
                return refuse(400, "request: a chunked body with trailer fields");
            }
            return Step::kRequest;
        }
        if (used == data.size()) return Step::kMore;
        boost::beast::error_code error;
        const bool in_header = !parser.is_header_done();
        const std::size_t n =
            parser.put(boost::asio::buffer(data.data() + used, data.size() - used), error);
        used += n;
        // Beast applies its header limit to each call's bytes, taking whole fields as they
        // come: the bound on the header as a whole is counted here.
        if (in_header) {
            header_bytes_ += n;
            // Bytes left over from an incomplete header come again with the next call, so they are
            // weighed but not added to the count. With a limit of 16384, 16000 taken and 400
            // waiting make 16400: refused. Once the header is done, the rest belongs to the body
            // or the next request.
            const std::size_t waiting = parser.is_header_done() ? 0 : data.size() - used;
            if (header_bytes_ + waiting > limits_.max_header_bytes) {
                return refuse(431, "request: a header over " +
                                       std::to_string(limits_.max_header_bytes) + " bytes");
            }
        } else {
            // Chunk lines and trailer fields around the body: a trailer too is kept, and
            // would otherwise grow without the body growing.
            framing_bytes_ += n;
            const std::size_t body = parser.get().body().size();
            // The factor leaves room for tiny chunks: a single byte sent as "1", CRLF, the byte
            // and CRLF takes 6 bytes, under the 8 allowed. Bytes that add nothing to the body use
            // up the fixed part.
            if (framing_bytes_ > limits_.max_header_bytes + 8 * body) {
                return refuse(400, "request: more chunk framing or trailer than body");
            }
        }
        if (error == http::error::need_more) {
            // A chunk line waits whole in the buffer: it gets the header's bound.
            if (parser.is_header_done() && data.size() - used > limits_.max_header_bytes) {
                return refuse(400, "request: a chunk line over " +
                                       std::to_string(limits_.max_header_bytes) + " bytes");
            }
            return Step::kMore;
        }
        if (error == http::error::header_limit) {
            return refuse(431, "request: a header over " +
                                   std::to_string(limits_.max_header_bytes) + " bytes");
        }
        if (error == http::error::body_limit) {
            return refuse(413, "request body too large: at most " +
                                   std::to_string(limits_.max_body_bytes) + " bytes");
        }
        if (error) return refuse(400, "request: " + error.message());
        // With nothing taken and no error, another round would see the same bytes and loop
        // forever.
        if (n == 0 && !parser.is_header_done()) return Step::kMore;
    }
}

HttpRequest RequestFramer::take() {
    // To be called after kRequest. release() moves the message out of the parser, so begin() must
    // follow; as begin() also resets request_, that is moved out first.
    HttpRequest whole = std::move(request_);
    whole.body = parser_->parser.release().body();
    // The body has arrived, so no client is waiting for a 100 any more.
    whole.expects_continue = false;
    begin();
    return whole;
}

}  // namespace inktex::server
