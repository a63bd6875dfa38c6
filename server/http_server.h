#pragma once
// The server's HTTP layer on Boost.Asio and Beast's request parser: one event loop thread for
// every connection, so that a slow or idle client costs a socket and a few kilobytes, never a
// thread. Requests are framed by RequestFramer; a handler answers them at once or later from
// any thread (a recognition), with an answer given in its place when a deadline passes first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/http_request.h"

namespace inktex::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 200;
    Headers headers;  // Content-Length and Connection are the server's own
    std::string body;
    bool close = false;  // end the connection after this answer
};

// The JSON refusal {"error": message} with that status.
HttpResponse error_response(int status, const std::string& message);

// The answer to one request that comes later; copies share it. The first answer given wins:
// the handler's, or the fallback when the deadline passes first.
class Reply {
public:
    // From any thread; false when the request was answered already.
    bool send(HttpResponse response) const;
    // Whether an answer is still wanted.
    bool pending() const;

    // The server's side of it; opaque elsewhere.
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// An answer that comes later through the Reply; `fallback` is sent if it has not come by
// `deadline` (or by the end of the shutdown grace).
struct Deferred {
    std::chrono::steady_clock::time_point deadline;
    HttpResponse fallback;
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // After the header, before any of the body is read: an answer here refuses the request,
    // and the connection ends after it, its body unread.
    virtual std::optional<HttpResponse> on_header(const HttpRequest& header) = 0;
    virtual std::variant<HttpResponse, Deferred> on_request(HttpRequest request, Reply reply) = 0;
};

struct HttpServerOptions {
    HttpLimits limits;
    // A request's line, headers and body must all arrive within this: from the connection
    // for its first request, from the first byte for a later one.
    std::chrono::milliseconds request_deadline{10000};
    // Writing one answer.
    std::chrono::milliseconds write_timeout{10000};
    // Between requests on one connection.
    std::chrono::milliseconds keep_alive_idle{5000};
    // Connections open at once (within the process's file limit); more are answered 503.
    std::size_t max_connections = 2048;
    // Connections of one non-loopback address at once (0: no cap); loopback addresses share
    // only max_connections.
    std::size_t max_connections_per_client = 256;
    // After a refusal: how long, and how much, of what the client still sends is read and
    // dropped before closing, so that closing does not reset the connection before the client
    // has read the refusal.
    std::chrono::milliseconds linger{2000};
    std::size_t linger_bytes = 64u << 20;
    std::chrono::milliseconds shutdown_grace{3000};
    Headers default_headers;  // on every answer
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, HttpHandler& handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; returns the port. Throws std::runtime_error saying why not.
    int bind(const std::string& host, int port);
    // Runs the event loop on this thread until stop() and every connection has ended.
    void serve();
    // Safe from any thread and from a signal handler, also before serve(): stops accepting,
    // closes idle and half-read connections, and gives deferred answers the shutdown grace.
    void stop();
    // Connections open now; from any thread.
    std::size_t connections() const;

    struct Impl;  // opaque: the event loop and its connections

private:
    std::unique_ptr<Impl> impl_;
};

// The bytes of an answer: the status line, the default and own headers, Content-Length,
// Connection: close when `close`, and the body unless `head_only`.
std::string serialize_response(const HttpResponse& response, const Headers& default_headers,
                               bool head_only, bool close);

}  // namespace inktex::server
