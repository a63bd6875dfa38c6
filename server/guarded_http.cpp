#include "server/guarded_http.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace inktex::server {

namespace {

using Clock = std::chrono::steady_clock;

// Set by close_after_response on the connection thread, read by its loop after the response.
thread_local bool close_requested = false;

// Poll slices, so that a stopping server ends waits on idle or slow connections soon.
constexpr std::chrono::milliseconds kSlice{100};
// After refusing an unread body: how long and how much to read and drop of what the client
// still sends, so that closing does not reset the connection before the client has read the
// refusal.
constexpr std::chrono::milliseconds kLinger{250};
constexpr std::size_t kLingerBytes = 1 << 20;

std::string address_text(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text));
        port = ntohs(in6.sin6_port);
    }
    return text;
}

std::string peer_of(socket_t sock, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    port = 0;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return address_text(address, port);
}

// Waits up to `wait` for `events`, in slices, giving up early once `stopping` says so.
// >0 ready, 0 timed out or stopping, <0 error.
int wait_for(socket_t sock, short events, std::chrono::milliseconds wait,
             const std::function<bool()>& stopping) {
    const auto until = Clock::now() + wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || stopping()) return 0;
        pollfd p{sock, events, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) return ready;
    }
}

// httplib's Stream over the accepted socket, with a read buffer (httplib reads header lines a
// byte at a time) and a deadline that bounds all reads of one request together.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout, std::function<bool()> stopping)
        : sock_(sock),
          read_timeout_(read_timeout),
          write_timeout_(write_timeout),
          stopping_(std::move(stopping)) {}

    void start_request(Clock::time_point deadline) { deadline_ = deadline; }

    // Whether a request starts within `idle` (the keep-alive wait).
    bool wait_for_request(std::chrono::milliseconds idle) {
        return begin_ < end_ || wait_for(sock_, POLLIN, idle, stopping_) > 0;
    }

    bool is_readable() const override { return begin_ < end_ || ready_to_read() > 0; }

    bool is_writable() const override {
        return wait_for(sock_, POLLOUT, write_timeout_, [] { return false; }) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (ready_to_read() <= 0) return -1;
            const ssize_t n = recv(sock_, buffer_, sizeof(buffer_), 0);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        return send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_of(sock_, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        port = 0;
        ip.clear();
        if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            ip = address_text(address, port);
        }
    }

    socket_t socket() const override { return sock_; }

private:
    // The per-read timeout, cut short by the request's deadline.
    int ready_to_read() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return wait_for(sock_, POLLIN, std::min(left, read_timeout_), stopping_);
    }

    socket_t sock_;
    std::chrono::milliseconds read_timeout_;
    std::chrono::milliseconds write_timeout_;
    std::function<bool()> stopping_;
    Clock::time_point deadline_ = Clock::now();
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

void refuse_busy_client(socket_t sock) {
    static const std::string body =
        R"({"error": "too many connections from this address at once, try again shortly"})";
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\n"
                               "Content-Type: application/json\r\n"
                               "Retry-After: 1\r\n"
                               "Connection: close\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    // Best effort and never blocking: the refusal must cost this thread nothing.
    send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads and drops what the client still sends for a short while, then closes.
void linger_and_close(socket_t sock) {
    shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + kLinger;
    char sink[16384];
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = recv(sock, sink, sizeof(sink), 0);
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    close(sock);
}

}  // namespace

void close_after_response(httplib::Response& response) {
    response.set_header("Connection", "close");
    close_requested = true;
}

void GuardedHttpServer::widen_backlog() {
    // Listening again on a listening socket only changes its backlog.
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

bool GuardedHttpServer::take_slot(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t& open = open_[address];
    if (open >= limits_.per_client) return false;
    ++open;
    return true;
}

void GuardedHttpServer::give_back_slot(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = open_.find(address);
    if (found != open_.end() && --found->second == 0) open_.erase(found);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
    int port = 0;
    const std::string peer = peer_of(sock, port);
    if (!take_slot(peer)) {
        refuse_busy_client(sock);
        // Drop what has already arrived, without waiting: an unread byte would make the close
        // a reset that can overtake the refusal.
        shutdown(sock, SHUT_WR);
        char sink[4096];
        while (recv(sock, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
        close(sock);
        return false;
    }

    using std::chrono::milliseconds;
    using std::chrono::seconds;
    using std::chrono::microseconds;
    const auto read_timeout = std::chrono::duration_cast<milliseconds>(
        seconds(read_timeout_sec_) + microseconds(read_timeout_usec_));
    const auto write_timeout = std::chrono::duration_cast<milliseconds>(
        seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    // httplib's stop closes the listening socket: idle and slow connections end then.
    DeadlineStream stream(sock, read_timeout, write_timeout,
                          [this] { return svr_sock_ == INVALID_SOCKET; });

    bool ok = false;
    bool refused_unread = false;
    // The first request's time runs from the connection, so that silence before its first
    // byte counts too; a later one's from its first byte.
    const auto opened = Clock::now();
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET;
         --left) {
        const bool first = left == keep_alive_max_count_;
        const milliseconds idle = first ? limits_.request_deadline
                                        : std::chrono::duration_cast<milliseconds>(
                                              seconds(keep_alive_timeout_sec_));
        if (!stream.wait_for_request(idle)) break;
        stream.start_request((first ? opened : Clock::now()) + limits_.request_deadline);
        close_requested = false;
        bool connection_closed = false;
        ok = process_request(stream, left == 1, connection_closed, nullptr);
        refused_unread = close_requested;
        close_requested = false;
        if (!ok || connection_closed || refused_unread) break;
    }

    if (refused_unread) {
        linger_and_close(sock);
    } else {
        shutdown(sock, SHUT_RDWR);
        close(sock);
    }
    give_back_slot(peer);
    return ok;
}

}  // namespace inktex::server
