/*
 * Answers HTTP requests for handwriting recognition, feature pictures and the static web page. A
 * request passes on_header, which refuses on its header alone, then on_request, which answers a
 * GET or HEAD at once and queues a POST. Recognitions wait on pool_threads_ for a worker process;
 * feature pictures run on library_thread_. A queued job answers through its Reply, racing the busy
 * fallback that on_queue hands to the HTTP layer. stop() records its time in stopped_at_, from
 * which grace_end derives the limit that queued jobs and library_idle_within_grace respect.
 */
#include "server/recognition_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "api/answer_status.h"
#include "server/answer_json.h"
#include "server/stroke_request.h"
#include "workers/library_call.h"

namespace inktex::server {

namespace {

constexpr const char* kJson = "application/json";
// Seconds a client is asked to wait when the server is busy; one recognition takes a
// fraction of that.
constexpr const char* kRetryAfterSeconds = "1";

// The page is served by us alone: nothing from another origin, and the browser never guesses
// a type. KaTeX sets inline styles, and the feature view shows a blob: image.
const Headers kDefaultHeaders = {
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
    // The -1 asks for one line without indentation, and false leaves valid non-ASCII text as UTF-8
    // instead of escaping it.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The 503 for conditions that pass by themselves: a full queue, a missed deadline, a recognition
// that timed out or no ready worker. Retry-After tells clients when to try again.
HttpResponse busy(const std::string& message = "the recogniser is busy, try again shortly") {
    HttpResponse response = error_response(503, message);
    response.headers.emplace_back("Retry-After", kRetryAfterSeconds);
    return response;
}

HttpResponse content(std::string body, const char* type) {
    HttpResponse response;
    response.headers.emplace_back("Content-Type", type);
    response.body = std::move(body);
    return response;
}

// Requiring the JSON type makes a browser on another site ask first (a CORS preflight, which
// we never allow) instead of posting ink to a local server behind the user's back. The media
// type must be exactly that (case aside); parameters such as charset may follow.
bool is_json(const HttpRequest& request) {
    const std::string type = request.header("Content-Type");
    // Without a semicolon find gives npos, the largest value, so min falls back to the whole
    // string. A missing header, if it reads as empty, then fails the length test below.
    const std::size_t end = std::min(type.find(';'), type.size());
    std::size_t first = 0;
    std::size_t last = end;
    while (first < last && (type[first] == ' ' || type[first] == '\t')) ++first;
    while (last > first && (type[last - 1] == ' ' || type[last - 1] == '\t')) --last;
    const std::size_t length = std::strlen(kJson);
    // Equal length is what makes the match exact: "application/jsonp" has 17 characters against 16
    // and is refused, while " Application/JSON ; charset=utf-8" trims to 16 and passes.
    if (last - first != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        // The cast matters because tolower is undefined for negative values, which a char above
        // 127 can be.
        if (std::tolower(static_cast<unsigned char>(type[first + i])) != kJson[i]) return false;
    }
    return true;
}

// Whether `file` is `root` or lies below it; both canonical.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& file) {
    // Compares whole path components, not characters: with root /srv/web, /srv/web/a.js is inside
    // but /srv/web2/a.js is not, although its text starts the same. Without canonical paths a ".."
    // component would pass unnoticed.
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f) {
        if (f == file.end() || *r != *f) return false;
    }
    return true;
}

const char* content_type(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".map", "application/json"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".woff2", "font/woff2"},              {".woff", "font/woff"},
        {".ttf", "font/ttf"},                  {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
    };
    // Only the last extension counts, in lower case: "app.js.map" gives ".map" and "A.PNG" gives
    // ".png". An unknown one falls through to a plain byte stream, which the nosniff header keeps
    // the browser from reinterpreting.
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

bool is_loopback_name(const std::string& host) {
    // Both IPv6 spellings are needed: the configured host may be a bare ::1, while a Host header
    // carries the brackets, which host_name keeps.
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted address, not a name that merely starts like one.
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The Host header without its port.
std::string host_name(const std::string& header) {
    // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
    // "[::1]". If the bracket never closes, npos + 1 wraps to 0 and the name is empty, which is no
    // loopback name.
    if (!header.empty() && header.front() == '[') return header.substr(0, header.find(']') + 1);
    return header.substr(0, header.find(':'));
}

const char* kPageMissing =
    "<!doctype html><meta charset=utf-8><title>inktex</title>"
    "<p>The web page is not built. Build it with <code>npm --prefix web ci &amp;&amp; "
    "npm --prefix web run build</code> and start the server with <code>--web web/dist</code>."
    "<p>The API answers at <code>POST /api/recognize</code>.";

// An idle connection costs a descriptor: the soft limit (often 1024) is raised to the hard
// one, and the connection cap kept below what is left beside the workers' channels.
std::size_t connection_cap(std::size_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        // Read again because setrlimit may have failed; the cap must follow the limit really in
        // force.
        getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur == RLIM_INFINITY) return wanted;
    const std::size_t spare = 64;
    // With a limit of 1024 this leaves 960 connections. The comparison comes first because the
    // subtraction is unsigned and would wrap for limits below 64; at least one connection is
    // always allowed.
    const std::size_t available = files.rlim_cur > spare ? files.rlim_cur - spare : 1;
    return std::min(wanted, available);
}

}  // namespace

RecognitionResult result_of(std::string answer, double milliseconds,
                            std::vector<Alternative> alternatives,
                            std::vector<SymbolReading> symbols) {
    RecognitionResult result;
    result.ms = rounded_ms(milliseconds);
    // The status must be taken before the text is moved into latex. For a status other than "ok"
    // the text, alternatives and symbols are dropped, so a result never carries a reading beside a
    // refusal.
    result.status = answer_status(answer);
    if (result.status == "ok") {
        result.latex = std::move(answer);
        result.alternatives = std::move(alternatives);
        result.symbols = std::move(symbols);
    }
    return result;
}

// The in-process route to a result. The recognition endpoint does not use it: it gets its answer
// from a worker process and joins this path at result_of.
RecognitionResult recognize_records(const std::vector<InkPoint>& records) {
    workers::LibraryAnswer answer = workers::call_library(records);
    return result_of(std::move(answer.text), answer.milliseconds, std::move(answer.alternatives),
                     std::move(answer.symbols));
}

std::string result_json(const RecognitionResult& result, std::size_t nbest) {
    return dump_json(answer_json(result.status, result.latex, result.ms, result.alternatives, nbest, {},
                                 result.symbols));
}

RecognitionServer::RecognitionServer(ServerOptions options)
    : options_(std::move(options)), library_thread_(options_.queue_capacity) {
    HttpServerOptions http;
    http.limits.max_header_bytes = options_.max_header_bytes;
    http.limits.max_header_fields = options_.max_header_fields;
    http.limits.max_body_bytes = options_.limits.max_body_bytes;
    http.request_deadline = options_.request_deadline;
    // One option bounds both directions: receiving a request and writing its answer.
    http.write_timeout = options_.request_deadline;
    http.max_connections = connection_cap(options_.max_connections);
    http.max_connections_per_client = options_.max_connections_per_client;
    http.shutdown_grace = options_.shutdown_grace;
    http.default_headers = kDefaultHeaders;
    // HttpHandler is a private base, so the conversion to it is only allowed inside this class;
    // make_unique could not do it from a RecognitionServer.
    HttpHandler& handler = *this;
    http_ = std::make_unique<HttpServer>(std::move(http), handler);

    // Zero would leave the queue without a thread, and accepted jobs would never run. The pool and
    // its waiting threads get the same count, so no more recognitions run at once than there are
    // processes.
    const std::size_t jobs = std::max<std::size_t>(options_.jobs, 1);
    pool_ = std::make_unique<workers::WorkerPool>(options_.worker, jobs);
    pool_threads_ = std::make_unique<SerialWorker>(options_.queue_capacity, jobs);

    std::error_code ignored;
    const std::string& web = options_.web_dir;
    if (!web.empty() &&
        std::filesystem::is_regular_file(std::filesystem::path(web) / "index.html", ignored)) {
        // If resolving fails, canonical returns an empty path, which answer_get treats as having
        // no page. The error_code forms keep a missing folder from ending the start with an
        // exception.
        page_root_ = std::filesystem::canonical(web, ignored);
    }
    // On loopback, a page from another site can still reach us by pointing its own host name
    // at 127.0.0.1 (DNS rebinding); such requests carry that name in Host.
    loopback_only_ = is_loopback_name(options_.host);
}

// The stop has to come before the members are destroyed: pool_threads_ goes first and joins its
// threads, which may be waiting inside pool_->recognize.
RecognitionServer::~RecognitionServer() { pool_->stop(); }

void RecognitionServer::load_model() {
    if (options_.worker.executable.empty()) {
        throw StartError("no worker command to recognise with");
    }
    // start() reports by text: an empty string means success, anything else is the reason passed
    // on.
    const std::string failure = pool_->start();
    if (!failure.empty()) {
        throw StartError("cannot load the dictionary " + options_.dictionary_path +
                         " and the network " + options_.model_path + ": " + failure);
    }
}

int RecognitionServer::bind() {
    try {
        return http_->bind(options_.host, options_.port);
    } catch (const std::exception& e) {
        throw StartError(e.what());
    }
}

void RecognitionServer::serve() { http_->serve(); }

void RecognitionServer::stop() {
    std::int64_t running = 0;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    // Succeeds only while the value is still 0, so a second stop() does not extend the grace. The
    // time is stored before the HTTP layer is told to stop, so grace_end is already set when the
    // shutdown begins.
    stopped_at_.compare_exchange_strong(running, now);
    http_->stop();
}

std::chrono::steady_clock::time_point RecognitionServer::grace_end() const {
    const std::int64_t stopped = stopped_at_.load();
    // The latest time lets callers compare without a special case: while serving, no clock reading
    // exceeds it.
    if (stopped == 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stopped)) +
           options_.shutdown_grace;
}

bool RecognitionServer::library_idle_within_grace() {
    // The minimum covers both states. Stopped 2 s ago with a grace of 3 s, 1 s remains; if stop()
    // was never called, grace_end is the latest time and the wait is bounded by a full grace from
    // now.
    const auto until =
        std::min(grace_end(), std::chrono::steady_clock::now() + options_.shutdown_grace);
    // Both waits share one end time, so together they take no longer than one grace.
    const bool library_idle = library_thread_.idle_by(until);
    return pool_threads_->idle_by(until) && library_idle;
}

std::size_t RecognitionServer::waiting_requests() const {
    // The two queues are locked one after the other, so under load the sum is an estimate, not a
    // snapshot.
    return library_thread_.waiting() + pool_threads_->waiting();
}

std::vector<pid_t> RecognitionServer::worker_pids() const { return pool_->pids(); }

std::optional<HttpResponse> RecognitionServer::on_header(const HttpRequest& header) {
    // Checked first, so it covers page requests as well as the API. The port is cut off before
    // comparing, and a request without a usable Host is refused too.
    if (loopback_only_ && !is_loopback_name(host_name(header.header("Host")))) {
        return error_response(403, "this server answers only to its loopback address");
    }
    const std::string& method = header.method;
    if (method == "GET" || method == "HEAD") return std::nullopt;
    if (method != "POST") {
        HttpResponse refused = error_response(405, "method not allowed");
        refused.headers.emplace_back("Allow", "GET, HEAD, POST");
        return refused;
    }
    // on_request relies on this check: it sends any POST that is not for recognition to the
    // feature view. A new POST path needs a branch in both places.
    if (header.path != "/api/recognize" && header.path != "/api/features") {
        return error_response(404, "not found");
    }
    // Keeps answer_features from calling an empty render_features.
    if (header.path == "/api/features" && !options_.render_features) {
        return error_response(501, "this server draws no feature channels");
    }
    if (!is_json(header)) return error_response(415, "the body must be application/json");
    return std::nullopt;
}

std::variant<HttpResponse, Deferred> RecognitionServer::on_request(HttpRequest request,
                                                                   Reply reply) {
    // These handlers cover what is thrown before a job is queued, such as by parsing. A job runs
    // later on another thread and is guarded in on_queue.
    try {
        if (request.method == "POST") {
            if (request.path == "/api/recognize") return answer_recognize(request, std::move(reply));
            return answer_features(request, std::move(reply));
        }
        return answer_get(request);
    } catch (const RequestError& e) {
        return error_response(e.status(), e.what());
    } catch (const std::exception& e) {
        return error_response(500, std::string("internal error: ") + e.what());
    }
}

HttpResponse RecognitionServer::answer_get(const HttpRequest& request) {
    const std::string& path = request.path;
    if (path == "/api/version") {
        if (options_.version_json.empty()) return error_response(404, "not found");
        return content(options_.version_json, kJson);
    }
    if (path == "/api/health") {
        const workers::PoolHealth health = pool_->health(options_.recognition_deadline);
        const std::string body = dump_json(nlohmann::ordered_json{
            {"workers", health.workers}, {"ready", health.ready}});
        if (health.ready == 0) {
            // Takes the status and Retry-After from busy() but replaces its message, so a client
            // reads the same counts whether or not a worker is ready.
            HttpResponse response = busy("no worker process can answer now");
            response.body = body;
            return response;
        }
        return content(body, kJson);
    }
    // A name with a NUL would be cut short where the file is opened.
    if (path.find('\0') != std::string::npos) return error_response(400, "bad request");
    if (page_root_.empty()) {
        if (path == "/") return content(kPageMissing, "text/html; charset=utf-8");
        return error_response(404, "not found");
    }
    // The leading slash must go, because joining an absolute path to page_root_ would replace it.
    // "/" becomes "index.html" and "/docs/" becomes "docs/index.html"; "//etc/hosts" still leaves
    // an absolute path, which is_inside then refuses.
    std::string relative = path.substr(1);
    if (relative.empty() || relative.back() == '/') relative += "index.html";
    std::error_code error;
    // Canonical, so that neither ".." nor a link leads out of the page's folder.
    const std::filesystem::path file = std::filesystem::canonical(page_root_ / relative, error);
    // canonical fails for a path that does not exist. A folder asked for without its final slash
    // exists but is no regular file, so it gets 404 as well, not a listing or a redirect.
    if (error || !is_inside(page_root_, file) ||
        !std::filesystem::is_regular_file(file, error)) {
        return error_response(404, "not found");
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Tests the opening of the file. Copying an empty file marks only `bytes` as failed, not `in`,
    // so it is served with an empty body.
    if (!in) return error_response(404, "not found");
    // Range is not served: the whole file, always (one range or a thousand).
    HttpResponse response = content(bytes.str(), content_type(file));
    response.headers.emplace_back("Accept-Ranges", "none");
    return response;
}

// The job and the HTTP layer's deadline share one Reply, and the first answer wins. The deadline
// counts from queueing and includes the run itself: with a wait of 10 s, a job that starts at 9 s
// and needs 2 s finishes, but its answer is discarded because the 503 went out at 10 s.
template <class Job>
std::variant<HttpResponse, Deferred> RecognitionServer::on_queue(SerialWorker& queue, Reply reply,
                                                                 Job job) {
    const auto queued_at = std::chrono::steady_clock::now();
    const bool queued = queue.try_submit(
        [this, queued_at, reply, job = std::move(job)]() mutable {
            // Abandoned (answered 503 at its deadline) before its turn: its client has likely
            // given up, so it is not run.
            if (!reply.pending() || waited_too_long(queued_at)) return;
            // The future from try_submit is dropped, so an exception leaving this lambda would
            // vanish in it and the client would learn nothing until the fallback.
            try {
                reply.send(job());
            } catch (const std::exception& e) {
                reply.send(error_response(500, std::string("internal error: ") + e.what()));
            }
        }).has_value();
    if (!queued) return busy();
    // The job may already have answered on its own thread by the time this is returned; the
    // fallback then has no effect.
    return Deferred{queued_at + options_.max_queue_wait, busy()};
}

std::variant<HttpResponse, Deferred> RecognitionServer::answer_recognize(
    const HttpRequest& request, Reply reply) {
    // Parsed before queueing, so a malformed request is refused through on_request's handlers and
    // takes no place in the queue. The job owns the records by move, since `request` is gone when
    // it runs.
    StrokeRequest accepted = parse_stroke_request(request.body, options_.limits, ReadsNbest::kYes);
    return on_queue(*pool_threads_, std::move(reply),
                    [this, records = std::move(accepted.records), nbest = accepted.nbest] {
                        workers::WorkerAnswer answer =
                            pool_->recognize(records, options_.recognition_deadline);
                        // A timeout is worth retrying and gets 503 with Retry-After; any other
                        // lack of an answer is a 500. In both cases answer.text holds the reason,
                        // not LaTeX, so it must not reach result_of.
                        if (answer.timed_out) {
                            return busy("recognition failed: " + answer.text +
                                        "; a fresh one takes its place");
                        }
                        if (!answer.answered) {
                            return error_response(500, "recognition failed: " + answer.text);
                        }
                        const RecognitionResult result =
                            result_of(std::move(answer.text), answer.milliseconds,
                                      std::move(answer.alternatives), std::move(answer.symbols));
                        return content(result_json(result, static_cast<std::size_t>(nbest)),
                                       kJson);
                    });
}

std::variant<HttpResponse, Deferred> RecognitionServer::answer_features(
    const HttpRequest& request, Reply reply) {
    StrokeRequest accepted = parse_stroke_request(request.body, options_.limits, ReadsNbest::kNo);
    // The renderer runs the feature stages: on the library thread, so that the CPU it spends
    // stays bounded by one request at a time.
    return on_queue(library_thread_, std::move(reply), [this, sent = std::move(accepted.ink)] {
        return content(options_.render_features(sent), "image/png");
    });
}

// Either limit is enough to drop a job. The second matters only after stop(), when the grace may
// end before the job's own queue wait does.
bool RecognitionServer::waited_too_long(std::chrono::steady_clock::time_point queued_at) const {
    return std::chrono::steady_clock::now() - queued_at > options_.max_queue_wait ||
           std::chrono::steady_clock::now() > grace_end();
}

}  // namespace inktex::server
