/*
 * Runs an HTTP/1.1 server on one asio event loop: bind() opens the listening socket, serve() runs
 * the loop on the calling thread, and stop() wakes it through an eventfd. Each socket let in
 * becomes a Connection that reads, frames, asks the HttpHandler and writes the answer, one request
 * at a time. A handler answers at once or defers; a deferred answer comes through Reply, which
 * posts it to the loop, or from a fallback at the deadline. Connections are touched on the loop
 * alone. After a stop, serve() returns once the remaining connections have ended.
 */
#include "server/http_server.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace inktex::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        // Statuses not listed get a phrase for their range: 204 gives "OK", 429 "Bad Request" and
        // 502 "Server Error".
        default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Server Error";
    }
}

bool is_loopback(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    const auto v6 = address.to_v6();
    return v6.is_loopback() || (v6.is_v4_mapped() && v6.to_bytes()[12] == 127);
}

std::string busy_refusal(const Headers& default_headers) {
    HttpResponse busy = error_response(
        503, "too many connections from this address at once, try again shortly");
    busy.headers.emplace_back("Retry-After", "1");
    return serialize_response(busy, default_headers, false, true);
}

}  // namespace

HttpResponse error_response(int status, const std::string& message) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    // Messages may quote bytes that are not UTF-8: those become U+FFFD.
    response.body = nlohmann::json{{"error", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return response;
}

std::string serialize_response(const HttpResponse& response, const Headers& default_headers,
                               bool head_only, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
    for (const Headers* headers : {&default_headers, &response.headers}) {
        for (const auto& [name, value] : *headers) out += name + ": " + value + "\r\n";
    }
    // Counted from the body even when head_only drops it: the answer to a HEAD states the length
    // that a GET would have brought.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head_only) out += response.body;
    return out;
}

// Shared by the handler's Reply and the waiting connection. Whoever turns answered from false to
// true owns the answer, so a reply and the deadline's fallback cannot both be sent.
struct Reply::State {
    std::atomic<bool> answered{false};
    std::function<void(HttpResponse)> deliver;  // posts to the event loop
};

bool Reply::send(HttpResponse response) const {
    // exchange() gives the old value, so of several calls at once a single one sees false and goes
    // on. A result of true means that the answer was posted, not that a client got it: the
    // connection may be gone by then.
    if (state_->answered.exchange(true)) return false;
    state_->deliver(std::move(response));
    return true;
}

bool Reply::pending() const { return !state_->answered.load(); }

class Connection;

struct HttpServer::Impl {
    Impl(HttpServerOptions o, HttpHandler& h)
        : options(std::move(o)), handler(h), acceptor(io), stop_event(io) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) throw std::runtime_error("eventfd failed");
        stop_fd = fd;
        // The descriptor owns fd from here on and closes it; stop_fd is a bare copy for stop().
        stop_event.assign(fd);
    }

    void accept();
    void on_stop();

    Clock::time_point grace_end() const {
        // Without a stop, the far-off maximum lets std::min pick the handler's deadline. A stop at
        // second 10 with a grace of 5 gives 15: a deadline at 30 shrinks to 15, one at 12 stays.
        return stopping ? stopped_at + options.shutdown_grace : Clock::time_point::max();
    }

    HttpServerOptions options;
    HttpHandler& handler;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::posix::stream_descriptor stop_event;
    int stop_fd = -1;
    // Must be 8 bytes wide: an eventfd read fails on a smaller buffer.
    std::uint64_t stop_value = 0;
    bool stopping = false;  // the event loop's own view
    Clock::time_point stopped_at;
    // Shared with the connections, which leave it as they end: also when the loop's last
    // handlers are destroyed with it, after the members declared below it.
    struct Registry {
        std::unordered_set<Connection*> open;  // the event loop's only
        std::map<std::string, std::size_t> per_address;
        // Atomic because connections() may read it from another thread while the loop changes it.
        std::atomic<std::size_t> count{0};

        void closed(Connection* connection, const std::string& peer, bool counted) {
            open.erase(connection);
            --count;
            // Takes back just what accept() added. An address that falls to zero leaves the map,
            // so entries do not pile up for clients long gone.
            if (!counted) return;
            const auto found = per_address.find(peer);
            if (found != per_address.end() && --found->second == 0) per_address.erase(found);
        }
    };
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    std::unique_ptr<asio::steady_timer> accept_retry;
};

// Kept alive by its pending handlers, each of which holds a shared_ptr; when the last is gone, the
// destructor gives the place back. A closed connection therefore still counts until its cancelled
// handlers have run.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket, std::string peer, bool counted)
        : server_(server),
          socket_(std::move(socket)),
          timer_(server.io),
          framer_(server.options.limits),
          peer_(std::move(peer)),
          counted_(counted),
          registry_(server.registry) {}

    ~Connection() { registry_->closed(this, peer_, counted_); }

    void start() {
        // Done here and not in the constructor: arm() and read() use shared_from_this(), which
        // works only once a shared_ptr owns the object.
        registry_->open.insert(this);
        // The first request's time runs from the connection: silence counts too.
        arm(Clock::now() + server_.options.request_deadline);
        awaiting_first_byte_ = false;
        read();
    }

    void on_stop() {
        switch (state_) {
            case State::kReading: close(); break;
            // The handler may still answer within the grace; after that on_deadline() sends the
            // fallback. The minimum makes sure that a stop never lengthens the wait.
            case State::kWaiting: arm(std::min(deadline_, server_.grace_end())); break;
            default: break;  // writing ends with a close; draining ends by itself
        }
    }

private:
    enum class State { kReading, kWaiting, kWriting, kDraining, kClosed };

    // One deadline at a time; a stale timer's wake-up is told apart by its generation.
    void arm(Clock::time_point when) {
        deadline_ = when;
        // expires_at() cancels the old wait, but one that has already expired may be queued
        // without an error. It carries, say, generation 7 while the member is now 8, and is
        // ignored.
        const std::uint64_t generation = ++timer_generation_;
        timer_.expires_at(when);
        timer_.async_wait([self = shared_from_this(), generation](const error_code& error) {
            if (!error && generation == self->timer_generation_) self->on_deadline();
        });
    }

    void on_deadline() {
        switch (state_) {
            case State::kReading:
                // Part of a request has come, so the client is told why; a connection that sent
                // nothing is closed without a word.
                if (framer_.started()) {
                    write(error_response(408, "request: not complete within its deadline"), true);
                } else {
                    close();
                }
                break;
            case State::kWaiting:
                // If a Reply won the exchange, its answer is already on its way to on_reply(), and
                // there is nothing to do here.
                if (reply_state_ && !reply_state_->answered.exchange(true)) {
                    write(std::move(fallback_), false);
                }
                break;
            default: close();
        }
    }

    void read() {
        state_ = State::kReading;
        socket_.async_read_some(
            asio::buffer(chunk_), [self = shared_from_this()](const error_code& error, std::size_t n) {
                self->on_read(error, n);
            });
    }

    void on_read(const error_code& error, std::size_t n) {
        // A 408 written at the deadline leaves this read pending; whatever it then brings is
        // dropped.
        if (state_ != State::kReading) return;
        if (error) return close();
        // On a kept connection the idle time ends with the first byte and the request's deadline
        // starts. Later bytes do not extend it, so a trickle cannot hold the connection open.
        if (awaiting_first_byte_ && n > 0) {
            awaiting_first_byte_ = false;
            arm(Clock::now() + server_.options.request_deadline);
        }
        input_.append(chunk_.data(), n);
        process();
    }

    void process() {
        for (;;) {
            std::size_t used = 0;
            const RequestFramer::Step step = framer_.feed(input_, used);
            input_.erase(0, used);
            switch (step) {
                case RequestFramer::Step::kMore: return read();
                case RequestFramer::Step::kRefused: {
                    const HttpRefusal& refusal = framer_.refusal();
                    return write(error_response(refusal.status, refusal.message), true);
                }
                case RequestFramer::Step::kHeader: {
                    // Set before the handler sees the header, so that its refusal of a HEAD goes
                    // out without a body too.
                    head_only_ = framer_.header().method == "HEAD";
                    if (std::optional<HttpResponse> refusal =
                            server_.handler.on_header(framer_.header())) {
                        return write(std::move(*refusal), true);
                    }
                    // Comes after the handler's chance to refuse: a client that waits for the 100
                    // has not sent its body yet, and a refusal spares it the upload.
                    if (framer_.header().expects_continue) return write_continue();
                    continue;
                }
                case RequestFramer::Step::kRequest: return dispatch(framer_.take());
            }
        }
    }

    void write_continue() {
        // Static because the buffer must outlive the asynchronous write. The timer is not armed
        // again: the request's deadline runs on, and if it passes in kWriting the connection is
        // closed.
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        state_ = State::kWriting;
        asio::async_write(socket_, asio::buffer(kContinue),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              if (error) return self->close();
                              self->state_ = State::kReading;
                              // Goes to process() and not to read(): a client may send its body
                              // without waiting, and it would then already lie in input_.
                              self->process();
                          });
    }

    void dispatch(HttpRequest request) {
        keep_alive_ = request.keep_alive;
        auto state = std::make_shared<Reply::State>();
        asio::io_context& io = server_.io;
        // Weak, so that a Reply kept by the handler does not hold the connection open. The lambda
        // below holds io by reference, so a Reply must not be sent once the server is gone.
        std::weak_ptr<Connection> weak = shared_from_this();
        state->deliver = [&io, weak](HttpResponse response) {
            asio::post(io, [weak, response = std::move(response)]() mutable {
                if (auto self = weak.lock()) self->on_reply(std::move(response));
            });
        };
        auto answer = server_.handler.on_request(std::move(request), Reply(state));
        if (auto* now = std::get_if<HttpResponse>(&answer)) {
            // Should the handler have kept the Reply as well, its send() now returns false.
            state->answered = true;
            return write(std::move(*now), false);
        }
        auto& deferred = std::get<Deferred>(answer);
        // Another thread may have replied before on_request() returned. Its answer is merely
        // queued, so on_reply() runs after this function, when kWaiting is in place.
        state_ = State::kWaiting;
        reply_state_ = std::move(state);
        fallback_ = std::move(deferred.fallback);
        arm(std::min(deferred.deadline, server_.grace_end()));
    }

    void on_reply(HttpResponse response) {
        if (state_ == State::kWaiting) write(std::move(response), false);
    }

    void write(HttpResponse response, bool refused) {
        reply_state_.reset();
        const bool close_after = refused || response.close || !keep_alive_ || server_.stopping;
        // Held in a member because async_write reads from the buffer until it completes; one write
        // runs at a time, so one buffer is enough.
        output_ = serialize_response(response, server_.options.default_headers, head_only_,
                                     close_after);
        state_ = State::kWriting;
        arm(Clock::now() + server_.options.write_timeout);
        asio::async_write(socket_, asio::buffer(output_),
                          [self = shared_from_this(), close_after, refused](const error_code& error,
                                                                           std::size_t) {
                              if (error || self->state_ != State::kWriting) return self->close();
                              // stopping is looked at again because the stop may have come during
                              // the write, after the answer went out without "Connection: close".
                              if (refused || close_after || self->server_.stopping) {
                                  return self->linger();
                              }
                              self->next_request();
                          });
    }

    void next_request() {
        // The framer needs no reset here, since take() has already readied it; these are the
        // connection's own leftovers of the last request.
        head_only_ = false;
        keep_alive_ = true;
        output_.clear();
        if (input_.empty()) {
            awaiting_first_byte_ = true;
            arm(Clock::now() + server_.options.keep_alive_idle);
            return read();
        }
        // A pipelined request has started already.
        awaiting_first_byte_ = false;
        arm(Clock::now() + server_.options.request_deadline);
        state_ = State::kReading;
        process();
    }

    // Reads and drops what the client still sends, within bounds, then closes.
    void linger() {
        // Closing a socket with unread input makes TCP send a reset, which can destroy the answer
        // before the client has read it.
        state_ = State::kDraining;
        error_code ignored;
        // A read still pending from before (a deadline that came mid-request) would take
        // the client's end of file from the drain.
        socket_.cancel(ignored);
        // Shows the client that the answer is complete, so that it can close its side; its end of
        // file then ends the drain.
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        arm(Clock::now() + server_.options.linger);
        drain();
    }

    void drain() {
        socket_.async_read_some(
            asio::buffer(chunk_), [self = shared_from_this()](const error_code& error, std::size_t n) {
                if (self->state_ != State::kDraining) return;
                self->drained_ += n;
                // linger_bytes bounds the amount over all reads. The timer armed in linger()
                // bounds the time, as on_deadline() closes a draining connection.
                if (error || self->drained_ >= self->server_.options.linger_bytes) {
                    return self->close();
                }
                self->drain();
            });
    }

    void close() {
        // Can be reached more than once, since operations cancelled below complete with errors
        // that may lead back here.
        if (state_ == State::kClosed) return;
        state_ = State::kClosed;
        reply_state_.reset();
        // Makes a wake-up that is already queued stale, which cancel() alone cannot do.
        ++timer_generation_;
        error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    HttpServer::Impl& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    // Remembered so that on_stop() can compare it with the end of the grace.
    Clock::time_point deadline_;
    RequestFramer framer_;
    std::string peer_;
    bool counted_;
    std::shared_ptr<HttpServer::Impl::Registry> registry_;
    State state_ = State::kReading;
    std::array<char, 16384> chunk_{};
    std::string input_;   // received and not yet taken by the framer
    std::string output_;  // the answer being written
    bool awaiting_first_byte_ = false;
    bool head_only_ = false;
    bool keep_alive_ = true;
    std::shared_ptr<Reply::State> reply_state_;
    // Set in dispatch(), and sent by on_deadline() if no reply came first.
    HttpResponse fallback_;
    std::size_t drained_ = 0;
};

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
        // Closing the acceptor in on_stop() completes this wait with an error, which must not
        // start the retry below.
        if (stopping || !acceptor.is_open()) return;
        if (error) {
            // Out of descriptors, most likely: try again shortly rather than spin.
            accept_retry = std::make_unique<asio::steady_timer>(io, std::chrono::milliseconds(50));
            accept_retry->async_wait([this](const error_code& e) {
                if (!e) accept();
            });
            return;
        }
        error_code ignored;
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        const std::string peer = remote.address().to_string();
        // A limit of 0 switches the count by address off. Loopback clients are exempt from it but
        // still count towards max_connections.
        const bool counted =
            options.max_connections_per_client > 0 && !is_loopback(remote.address());
        auto& per_address = registry->per_address;
        const bool over_total = registry->count.load() >= options.max_connections;
        // operator[] makes an entry of 0 for a new address. With a limit of 8 and 8 open, the
        // ninth is refused.
        const bool over_address =
            counted && per_address[peer] >= options.max_connections_per_client;
        if (over_total || over_address) {
            // Removes the entry of 0 that the lookup above may have made, so that refused clients
            // do not fill the map.
            if (counted && per_address[peer] == 0) per_address.erase(peer);
            // Best effort and never blocking: the refusal costs the loop nothing.
            static const std::string refusal = busy_refusal({});
            ::send(socket.native_handle(), refusal.data(), refusal.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            char sink[4096];
            // Takes what has already arrived: unread input would turn the close into a reset that
            // can cost the client the refusal. MSG_DONTWAIT ends the loop when nothing is waiting.
            while (::recv(socket.native_handle(), sink, sizeof(sink), MSG_DONTWAIT) > 0) {
            }
            socket.close(ignored);
        } else {
            // Both counts are raised before the Connection exists, because its destructor lowers
            // them.
            ++registry->count;
            if (counted) ++per_address[peer];
            std::make_shared<Connection>(*this, std::move(socket), peer, counted)->start();
        }
        // Each accept takes one socket, so the next is asked for here, after a refusal too. The
        // error path above leaves this to its timer.
        accept();
    });
}

void HttpServer::Impl::on_stop() {
    // Set, with stopped_at, before the connections are told: their on_stop() calls grace_end(),
    // which reads both.
    stopping = true;
    stopped_at = Clock::now();
    error_code ignored;
    acceptor.close(ignored);
    if (accept_retry) accept_retry->cancel();
    // The eventfd stays open until the end: a late signal may still write to it.
    stop_event.cancel(ignored);
    // on_stop may close a connection, which leaves the set.
    auto& open = registry->open;
    const std::vector<Connection*> now(open.begin(), open.end());
    for (Connection* connection : now) {
        // A copied pointer may be stale by now, so it is looked up in the set before it is used.
        if (open.count(connection) != 0) connection->on_stop();
    }
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

HttpServer::~HttpServer() = default;

int HttpServer::bind(const std::string& host, int port) {
    // Port 0 is allowed: the system then picks a free port, which the return value reports.
    if (port < 0 || port > 65535) {
        throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(port) +
                                 ": not a port number");
    }
    error_code error;
    // make_address() parses numeric addresses and looks up no names; "localhost" is the one name
    // taken.
    const asio::ip::address address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, error);
    // Always throws, so the code after each call of it runs on success alone.
    auto fail = [&](const error_code& why) {
        throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(port) +
                                 ": " + why.message());
    };
    if (error) fail(error);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (error) fail(error);
    // Lets a restarted server bind while connections of the last run are still in TIME_WAIT. A
    // failure here is not reported, since bind() overwrites error.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(endpoint, error);
    if (error) {
        // Leaves the acceptor closed, so that bind() can be tried again with another address or
        // port.
        acceptor.close();
        fail(error);
    }
    // A burst of connections (a load test) must not wait for SYN retries.
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) fail(error);
    return acceptor.local_endpoint().port();
}

void HttpServer::serve() {
    Impl& impl = *impl_;
    // A stop() made before this call is not lost: the eventfd keeps its count, and the read
    // completes as soon as the loop runs.
    impl.stop_event.async_read_some(asio::buffer(&impl.stop_value, sizeof(impl.stop_value)),
                                    [&impl](const error_code& error, std::size_t) {
                                        if (!error) impl.on_stop();
                                    });
    // Without an open acceptor the loop simply waits for the stop.
    if (impl.acceptor.is_open()) impl.accept();
    // Blocks until no handler is pending, which takes a stop: until then the eventfd read alone
    // keeps the loop going.
    impl.io.run();
}

void HttpServer::stop() {
    // An eventfd write is async-signal-safe; the loop does the rest.
    const std::uint64_t one = 1;
    // Uses the plain descriptor, as asio objects are not to be touched from a signal handler.
    // Several stops add up in the eventfd's counter, and the loop acts on the first read.
    const int fd = impl_->stop_fd;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, &one, sizeof(one));
        (void)ignored;
    }
}

// Connections refused as too many are not included; a closed one is until it is destroyed.
std::size_t HttpServer::connections() const { return impl_->registry->count.load(); }

}  // namespace inktex::server
