#pragma once
// httplib's server with bounds on what one client can hold: httplib applies its socket timeout
// to each read, so a client sending a byte a second keeps a connection thread forever, and a
// few of them keep every thread. This server takes over httplib's per-connection loop (the
// virtual process_and_close_socket) to give each request a total deadline for its request
// line, headers and body, and to cap the connections one client address holds at once.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

namespace inktex::server {

struct ConnectionLimits {
    // From the first byte of a request to the last byte of its body (a ContentReader handler
    // reads it within the same deadline); the handler's own time is not counted.
    std::chrono::milliseconds request_deadline{10000};
    // Connections of one client address handled at once; more are answered 503 and closed.
    std::size_t per_client = 8;
};

class GuardedHttpServer : public httplib::Server {
public:
    explicit GuardedHttpServer(ConnectionLimits limits) : limits_(limits) {}

    // httplib listens with a backlog of 5: a burst of connections (slow clients being
    // refused, a load test) would then drop new ones for a second of SYN retries. Call after
    // binding.
    void widen_backlog();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool take_slot(const std::string& address);
    void give_back_slot(const std::string& address);

    const ConnectionLimits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> open_;
};

// Ends the connection once this response is written: for a handler that refuses a request
// before reading its body, whose bytes would otherwise be taken for the next request. Only on
// the connection thread that runs the handler.
void close_after_response(httplib::Response& response);

}  // namespace inktex::server
