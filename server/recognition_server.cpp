#include "server/recognition_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "api/answer_status.h"
#include "server/answer_json.h"
#include "server/stroke_request.h"
#include "workers/library_call.h"

namespace inktex::server {

namespace {

constexpr const char* kJson = "application/json";
// Seconds a client is asked to wait when the library queue is full; one recognition takes a
// fraction of that.
constexpr const char* kRetryAfterSeconds = "1";
// Slow or stuck clients must not hold a connection thread for long.
constexpr time_t kSocketTimeoutSeconds = 10;

// The page is served by us alone: nothing from another origin, and the browser never guesses
// a type. KaTeX sets inline styles, and the feature view shows a blob: image.
const httplib::Headers kDefaultHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; "
     "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
     "frame-ancestors 'none'"},
};

// Messages may quote the bytes a client sent, which need not be UTF-8: a plain dump would
// throw on them, so bad bytes become U+FFFD.
template <class Json>
std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer_error(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(dump_json(nlohmann::json{{"error", message}}), kJson);
}

void answer_busy(httplib::Response& response) {
    answer_error(response, 503, "the recogniser is busy, try again shortly");
    response.set_header("Retry-After", kRetryAfterSeconds);
}

// Requiring the JSON type makes a browser on another site ask first (a CORS preflight, which
// we never allow) instead of posting ink to a local server behind the user's back. The media
// type must be exactly that (case aside); parameters such as charset may follow.
bool is_json(const httplib::Request& request) {
    const std::string type = request.get_header_value("Content-Type");
    const std::size_t end = std::min(type.find(';'), type.size());
    std::size_t first = 0;
    std::size_t last = end;
    while (first < last && (type[first] == ' ' || type[first] == '\t')) ++first;
    while (last > first && (type[last - 1] == ' ' || type[last - 1] == '\t')) --last;
    const std::size_t length = std::strlen(kJson);
    if (last - first != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(type[first + i])) != kJson[i]) return false;
    }
    return true;
}

// Whether `file` is `root` or lies below it; both canonical.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& file) {
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f) {
        if (f == file.end() || *r != *f) return false;
    }
    return true;
}

// Whether the page file a GET names may be served: httplib looks files up by a C string and
// picks the type from the whole name (so "/index.html%00.js" would serve the page as a
// script), and it follows links out of the folder.
int page_file_refusal(const std::filesystem::path& root, const std::string& request_path) {
    if (request_path.find('\0') != std::string::npos) return 400;
    if (root.empty() || request_path.empty() || request_path.front() != '/') return 0;
    std::string relative = request_path.substr(1);
    if (relative.empty() || relative.back() == '/') relative += "index.html";
    std::error_code error;
    const std::filesystem::path file = std::filesystem::canonical(root / relative, error);
    if (error) return 0;  // missing: httplib answers 404 itself
    return is_inside(root, file) ? 0 : 404;
}

bool is_loopback_name(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted address, not a name that merely starts like one.
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The Host header without its port.
std::string host_name(const std::string& header) {
    if (!header.empty() && header.front() == '[') return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

const char* status_phrase(int status) {
    switch (status) {
        case 400: return "bad request";
        case 403: return "this server answers only to its loopback address";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request body too large";
        case 415: return "the body must be application/json";
        case 503: return "busy";
        default: return "request failed";
    }
}

enum class Declared { kLength, kBeyond64Bits, kNotANumber };

// The Content-Length: decimal digits alone, within 64 bits.
Declared declared_length(const httplib::Request& request, unsigned long long& length) {
    const std::string declared = request.get_header_value("Content-Length");
    if (declared.empty() || declared.find_first_not_of("0123456789") != std::string::npos) {
        return Declared::kNotANumber;
    }
    errno = 0;
    length = std::strtoull(declared.c_str(), nullptr, 10);
    return errno == ERANGE ? Declared::kBeyond64Bits : Declared::kLength;
}

void answer_too_large(httplib::Response& response, std::size_t max_body) {
    answer_error(response, 413,
                 std::string(status_phrase(413)) + ": at most " + std::to_string(max_body) +
                     " bytes");
}

// Reads the body as it arrives, at most `max_body` bytes of it: httplib applies its own limit
// neither to a chunked body (it would keep it all) nor before reading (it reads an over-long
// body whole to skip it). False once the refusal has been answered; the rest of an unread body
// then ends the connection.
bool read_body(const httplib::Request& request, httplib::Response& response,
               const httplib::ContentReader& reader, std::size_t max_body, std::string& body) {
    if (request.has_header("Content-Length")) {
        unsigned long long length = 0;
        if (declared_length(request, length) != Declared::kLength) {
            answer_error(response, 400, "request: a Content-Length that is not a number");
            close_after_response(response);
            return false;
        }
        if (length > max_body) {
            answer_too_large(response, max_body);
            close_after_response(response);
            return false;
        }
        body.reserve(static_cast<std::size_t>(length));
    }
    bool too_large = false;
    const bool read = reader([&](const char* data, std::size_t size) {
        if (size > max_body - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    if (too_large) {
        answer_too_large(response, max_body);
        close_after_response(response);
        return false;
    }
    if (!read) {
        answer_error(response, 400, "request: the body ended before it was complete");
        close_after_response(response);
        return false;
    }
    return true;
}

// The stroke body of a JSON request, or nothing once the refusal has been answered.
std::optional<StrokeRequest> accept_strokes(const httplib::Request& request,
                                            httplib::Response& response,
                                            const httplib::ContentReader& reader,
                                            const RequestLimits& limits, ReadsNbest nbest) {
    if (!is_json(request)) {
        answer_error(response, 415, status_phrase(415));
        close_after_response(response);  // its body is left unread
        return std::nullopt;
    }
    std::string body;
    if (!read_body(request, response, reader, limits.max_body_bytes, body)) return std::nullopt;
    try {
        return parse_stroke_request(body, limits, nbest);
    } catch (const RequestError& e) {
        answer_error(response, e.status(), e.what());
        return std::nullopt;
    }
}

const char* kPageMissing =
    "<!doctype html><meta charset=utf-8><title>inktex</title>"
    "<p>The web page is not built. Build it with <code>npm --prefix web ci &amp;&amp; "
    "npm --prefix web run build</code> and start the server with <code>--web web/dist</code>."
    "<p>The API answers at <code>POST /api/recognize</code>.";

}  // namespace

RecognitionResult result_of(std::string answer, double milliseconds,
                            std::vector<Alternative> alternatives) {
    RecognitionResult result;
    result.ms = rounded_ms(milliseconds);
    result.status = answer_status(answer);
    if (result.status == "ok") {
        result.latex = std::move(answer);
        result.alternatives = std::move(alternatives);
    }
    return result;
}

RecognitionResult recognize_records(const std::vector<InkPoint>& records) {
    workers::LibraryAnswer answer = workers::call_library(records);
    return result_of(std::move(answer.text), answer.milliseconds, std::move(answer.alternatives));
}

std::string result_json(const RecognitionResult& result, std::size_t nbest) {
    return dump_json(answer_json(result.status, result.latex, result.ms, result.alternatives, nbest));
}

RecognitionServer::RecognitionServer(ServerOptions options)
    : options_(std::move(options)),
      library_thread_(options_.queue_capacity),
      http_(ConnectionLimits{options_.request_deadline, options_.max_connections_per_client}) {
    const std::size_t threads = options_.http_threads;
    // httplib takes ownership of the queue it is handed and deletes it when listening ends.
    http_.new_task_queue = [threads] {
        return std::make_unique<httplib::ThreadPool>(threads).release();
    };
    http_.set_payload_max_length(options_.limits.max_body_bytes);
    http_.set_read_timeout(kSocketTimeoutSeconds);
    http_.set_write_timeout(kSocketTimeoutSeconds);
    http_.set_default_headers(kDefaultHeaders);
    // httplib's default adds SO_REUSEPORT, which would let a second server share the port and
    // take half of the requests; a port in use must be an error.
    http_.set_socket_options([](socket_t socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    if (options_.jobs > 1) {
        pool_ = std::make_unique<workers::WorkerPool>(options_.worker, options_.jobs);
        pool_threads_ = std::make_unique<SerialWorker>(options_.queue_capacity, options_.jobs);
    }
    add_routes();
}

RecognitionServer::~RecognitionServer() {
    if (pool_) pool_->stop();
}

void RecognitionServer::load_model() {
    if (pool_) {
        const std::string failure = pool_->start();
        if (!failure.empty()) {
            throw StartError("cannot load the dictionary " + options_.dictionary_path +
                             " and the network " + options_.model_path + ": " + failure);
        }
        return;
    }
    std::string why;
    auto loaded = library_thread_.try_submit(
        [this, &why] { return workers::load_library(options_.dictionary_path, options_.model_path, &why); });
    if (!loaded || !loaded->get()) {
        throw StartError("cannot load the dictionary " + options_.dictionary_path +
                         " and the network " + options_.model_path + (why.empty() ? "" : ": " + why));
    }
}

int RecognitionServer::bind() {
    int port = options_.port;
    errno = 0;
    if (port == 0) {
        port = http_.bind_to_any_port(options_.host);
    } else if (port < 0 || port > 65535 || !http_.bind_to_port(options_.host, port)) {
        port = -1;
    }
    if (port < 0) {
        // httplib keeps the reason only in errno ("Address already in use", most often).
        const int reason = errno;
        throw StartError("cannot listen on " + options_.host + " port " +
                         std::to_string(options_.port) +
                         (reason != 0 ? std::string(": ") + std::strerror(reason) : ""));
    }
    http_.widen_backlog();
    return port;
}

void RecognitionServer::serve() {
    http_.listen_after_bind();
}

void RecognitionServer::stop() {
    std::int64_t running = 0;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    stopped_at_.compare_exchange_strong(running, now);
    http_.stop();
}

std::chrono::steady_clock::time_point RecognitionServer::grace_end() const {
    const std::int64_t stopped = stopped_at_.load();
    if (stopped == 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stopped)) +
           options_.shutdown_grace;
}

bool RecognitionServer::library_idle_within_grace() {
    const auto until =
        std::min(grace_end(), std::chrono::steady_clock::now() + options_.shutdown_grace);
    const bool library_idle = library_thread_.idle_by(until);
    return (!pool_threads_ || pool_threads_->idle_by(until)) && library_idle;
}

std::size_t RecognitionServer::waiting_requests() const {
    return library_thread_.waiting() + (pool_threads_ ? pool_threads_->waiting() : 0);
}

template <class Job>
std::optional<std::invoke_result_t<Job&>> RecognitionServer::on_queue(SerialWorker& queue,
                                                                       Job job) {
    using Result = std::invoke_result_t<Job&>;
    const auto queued_at = std::chrono::steady_clock::now();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto answer = queue.try_submit(
        [this, queued_at, abandoned, job = std::move(job)]() mutable -> std::optional<Result> {
            if (*abandoned || waited_too_long(queued_at)) return std::nullopt;
            return job();
        });
    if (!answer) return std::nullopt;
    // Short slices, so that a stop that comes while waiting shortens the wait to its grace.
    constexpr std::chrono::milliseconds kSlice{20};
    const auto deadline = queued_at + options_.max_queue_wait;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto until = std::min(deadline, grace_end());
        if (now >= until) break;
        const auto slice = std::min<std::chrono::steady_clock::duration>(until - now, kSlice);
        if (answer->wait_for(slice) == std::future_status::ready) return answer->get();
    }
    *abandoned = true;
    // It may have finished just now; its answer is still good.
    if (answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready) return answer->get();
    return std::nullopt;
}

void RecognitionServer::add_routes() {
    const std::string& web = options_.web_dir;
    std::error_code ignored;
    std::filesystem::path page_root;
    if (!web.empty() &&
        std::filesystem::is_regular_file(std::filesystem::path(web) / "index.html", ignored)) {
        page_root = std::filesystem::canonical(web, ignored);
    }

    // On loopback, a page from another site can still reach us by pointing its own host name
    // at 127.0.0.1 (DNS rebinding); such requests carry that name in Host.
    const bool loopback_only = is_loopback_name(options_.host);
    http_.set_pre_routing_handler([loopback_only, page_root](const httplib::Request& request,
                                                             httplib::Response& response) {
        if (loopback_only && !is_loopback_name(host_name(request.get_header_value("Host")))) {
            answer_error(response, 403, status_phrase(403));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "GET" || request.method == "HEAD") {
            if (const int refusal = page_file_refusal(page_root, request.path)) {
                answer_error(response, refusal, status_phrase(refusal));
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // With a ContentReader, httplib leaves the body to the handler, which stops at the limit.
    http_.Post("/api/recognize",
               [this](const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& body) {
                   answer_recognize(request, response, body);
               });
    http_.Post("/api/features",
               [this](const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& body) {
                   answer_features(request, response, body);
               });
    // A client that waits for 100 Continue before sending an over-long body is refused then.
    http_.set_expect_100_continue_handler(
        [max_body = options_.limits.max_body_bytes](const httplib::Request& request,
                                                    httplib::Response& response) {
            // One that is not a number goes on, to be refused by the handler.
            unsigned long long length = 0;
            const Declared declared = declared_length(request, length);
            if (declared == Declared::kBeyond64Bits ||
                (declared == Declared::kLength && length > max_body)) {
                close_after_response(response);
                return 413;
            }
            return 100;
        });
    if (!options_.version_json.empty()) {
        http_.Get("/api/version", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(options_.version_json, kJson);
        });
    }

    if (page_root.empty() || !http_.set_mount_point("/", page_root.string())) {
        http_.Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(kPageMissing, "text/html; charset=utf-8");
        });
    }

    // Statuses that httplib sets itself (404, 413, ...) get a message too.
    const httplib::Server::HandlerWithResponse explain =
        [max_body = options_.limits.max_body_bytes](const httplib::Request&,
                                                    httplib::Response& response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string message = status_phrase(response.status);
            if (response.status == 413) {
                message += ": at most " + std::to_string(max_body) + " bytes";
            }
            answer_error(response, response.status, message);
            return httplib::Server::HandlerResponse::Handled;
        };
    http_.set_error_handler(explain);
    http_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string message = "internal error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                message += std::string(": ") + e.what();
            } catch (...) {
            }
            answer_error(response, 500, message);
        });
}

void RecognitionServer::answer_recognize(const httplib::Request& request,
                                         httplib::Response& response,
                                         const httplib::ContentReader& body) {
    std::optional<StrokeRequest> accepted =
        accept_strokes(request, response, body, options_.limits, ReadsNbest::kYes);
    if (!accepted) return;
    std::optional<RecognitionResult> result;
    if (pool_) {
        result = on_queue(*pool_threads_, [this, records = std::move(accepted->records)] {
            workers::WorkerAnswer answer = pool_->recognize(records);
            if (!answer.answered) {
                RecognitionResult failed;
                failed.failure = std::move(answer.text);
                return failed;
            }
            return result_of(std::move(answer.text), answer.milliseconds,
                             std::move(answer.alternatives));
        });
    } else {
        result = on_queue(library_thread_, [records = std::move(accepted->records)] {
            return recognize_records(records);
        });
    }
    if (!result) return answer_busy(response);
    if (!result->failure.empty()) {
        return answer_error(response, 500, "recognition failed: " + result->failure);
    }
    response.set_content(result_json(*result, accepted->nbest), kJson);
}

void RecognitionServer::answer_features(const httplib::Request& request,
                                        httplib::Response& response,
                                        const httplib::ContentReader& body) {
    if (!options_.render_features) {
        answer_error(response, 501, "this server draws no feature channels");
        close_after_response(response);  // its body is left unread
        return;
    }
    std::optional<StrokeRequest> accepted =
        accept_strokes(request, response, body, options_.limits, ReadsNbest::kNo);
    if (!accepted) return;
    // The renderer runs the feature stages: keep it on the library thread too, so the CPU
    // it spends stays bounded by one request at a time.
    std::optional<std::string> picture = on_queue(library_thread_,
        [this, sent = std::move(accepted->ink)] { return options_.render_features(sent); });
    if (!picture) return answer_busy(response);
    response.set_content(std::move(*picture), "image/png");
}

bool RecognitionServer::waited_too_long(std::chrono::steady_clock::time_point queued_at) const {
    return std::chrono::steady_clock::now() - queued_at > options_.max_queue_wait;
}

}  // namespace inktex::server
