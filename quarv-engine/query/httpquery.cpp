#include "quarv-engine/query/httpquery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/fd/accept.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::query {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/query";
constexpr const char* kArrowStreamType = "application/vnd.apache.arrow.stream";
// Reading a request (its header and its body) may pause at most this long.
constexpr time_t kReadTimeoutSeconds = 30;
// The connections served at once, each on a task of its own; one more is
// reset before anything is read from it.
constexpr size_t kMaxConnections = 256;
// httplib needs a bound on waiting for a client to take response bytes; it is
// set far above any real pause so that slow readers of large results are not
// cut off.
constexpr time_t kWriteTimeoutSeconds = 3600;
// An idle kept-alive connection is closed after this long, which also bounds
// how long idle connections hold up a shutdown.
constexpr time_t kKeepAliveSeconds = 2;
// The largest request body (the SQL text of a POST) taken; a larger one is
// refused with 413, never held whole.
constexpr size_t kMaxBodyBytes = 1 << 20;
// A refused body is still read, up to this many bytes, and dropped: a client
// is still sending it when the refusal is ready, and closing the connection
// under it would reset it before it reads the 413. A body announced larger
// than this is refused before any of it is read.
constexpr size_t kDrainBytes = size_t{64} << 20;
// How long Wait gives the serving task once the grace period is over.
constexpr auto kAbandonAfter = std::chrono::seconds(2);

// Process-wide numbering of the query requests that pass validation.
std::atomic<uint64_t> g_request_counter{0};

logging::Logger& Log() { return *logging::ProcessLogger(); }

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void ApplyCORSHeaders(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
  res.set_header("Access-Control-Expose-Headers", "Content-Type, Content-Length");
  res.set_header("Access-Control-Max-Age", "600");
}

// Answers `status` with {"error": <error tree>}.
void WriteHTTPQueryError(httplib::Response& res, int status, const Error& err) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (auto tree = message::BuildErrorPayload(err)) body["error"] = message::ToJSON(*tree);
  auto text = util::SerializeJSON(body);
  if (!text.ok()) {
    res.status = 500;
    res.set_content("failed to marshal error response", "text/plain; charset=utf-8");
    return;
  }
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(*text, "application/json");
}

// Whether `text` is one of DuckDB's errors, which begin with their kind
// ("Binder Error: ..."), and not an internal one.
bool DuckDBStatementError(const std::string& text, std::string* kind) {
  const size_t end = text.find(" Error: ");
  if (end == std::string::npos || end == 0 || end > 40) return false;
  *kind = text.substr(0, end);
  if (!std::all_of(kind->begin(), kind->end(),
                   [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == ' '; })) {
    return false;
  }
  return *kind != "INTERNAL" && *kind != "FATAL";
}

// Whether the request line of `req` was read whole: a method the endpoint
// routes, a target and an HTTP/1 version.
bool RequestLineRead(const httplib::Request& req) {
  static const std::vector<std::string> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return std::find(kMethods.begin(), kMethods.end(), req.method) != kMethods.end() && !req.target.empty() &&
         (req.version == "HTTP/1.1" || req.version == "HTTP/1.0");
}

// Whether the request announces a body (a length or a chunked transfer).
// Without either an HTTP/1.1 request has none.
bool HasBodyFraming(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// The announced body length; nullopt when absent or not a number.
std::optional<uint64_t> ContentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string v = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

Error BodyTooLarge() {
  return message::WithCause(
      message::WithMetadata(message::New("engine.render.session_query.REQUEST_TOO_LARGE"),
                            {{"limitBytes", std::to_string(kMaxBodyBytes)}}),
      errors::New("request body too large: the SQL text may be at most " + std::to_string(kMaxBodyBytes) + " bytes"));
}

Error HeaderTooLarge() {
  return message::WithCause(message::New("engine.render.session_query.REQUEST_HEADER_TOO_LARGE"),
                            errors::New("request header fields too large"));
}

// Whether a request is addressed to the endpoint, also when the HTTP layer
// refused it before taking its path apart.
bool ForQueryPath(const httplib::Request& req) {
  if (req.path == kPath) return true;
  if (!req.path.empty()) return false;
  const std::string_view target = req.target;
  const std::string_view path(kPath);
  return target.substr(0, path.size()) == path && (target.size() == path.size() || target[path.size()] == '?');
}

// Splits "host:port", "[v6]:port" or "v6:port" at the last colon.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h;
  *port = address.substr(colon + 1);
  return true;
}

std::string FormatAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

// The connection whose request the current task reads, and whether the
// request's header has been read whole (told by the routing).
class ConnectionStream;
thread_local ConnectionStream* t_stream = nullptr;
// Set while a connection over the bound is handed to be closed unread.
thread_local bool t_refuse = false;

// A connection's byte stream. Every read waits at most the read time-out;
// while a request's header is being read, it also waits no longer than
// what is left of the header's time-out.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, time_t read_timeout, time_t write_timeout, std::chrono::milliseconds header_timeout)
      : sock_(sock),
        read_timeout_(std::chrono::seconds(read_timeout)),
        write_timeout_(std::chrono::seconds(write_timeout)),
        header_timeout_(header_timeout) {}

  // A request begins: its header must be whole within the header's
  // time-out from now.
  void HeaderBegins() {
    header_deadline_ = Clock::now() + header_timeout_;
    in_header_ = true;
  }
  void HeaderRead() { in_header_ = false; }

  bool is_readable() const override { return off_ < len_ || WaitFor(POLLIN, ReadWait()); }
  bool is_writable() const override { return WaitFor(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ >= len_) {
      if (!WaitFor(POLLIN, ReadWait())) return -1;
      const ssize_t n = util::RetryOnEINTR([&] { return ::recv(sock_, buf_, sizeof buf_, 0); });
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return util::RetryOnEINTR([&] { return ::send(sock_, ptr, size, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Name(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Name(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  std::chrono::milliseconds ReadWait() const {
    auto wait = read_timeout_;
    if (in_header_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline_ - Clock::now());
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    return wait;
  }

  // Whether `events` come within `wait`.
  bool WaitFor(short events, std::chrono::milliseconds wait) const {
    const auto end = Clock::now() + wait;
    for (;;) {
      pollfd p{sock_, events, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (n == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  void Name(bool peer, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int rc = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len)
                        : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    } else if (ss.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    }
    ip = text;
  }

  int sock_;
  std::chrono::milliseconds read_timeout_, write_timeout_, header_timeout_;
  Clock::time_point header_deadline_{};
  bool in_header_ = false;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

// Serves each accepted connection on a task of its own, at most
// kMaxConnections at once; a connection over the bound is closed by the
// accepting task without being read. Shutdown waits for the tasks.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(state_->mu);
      if (state_->running < state_->limit) {
        ++state_->running;
        std::thread([state = state_, fn = std::move(fn)] {
          fn();
          std::lock_guard<std::mutex> done(state->mu);
          --state->running;
          state->cv.notify_all();
        }).detach();
        return;
      }
    }
    t_refuse = true;
    fn();
    t_refuse = false;
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t limit = 0;
    size_t running = 0;
  };
  std::shared_ptr<State> state_;
};

// The HTTP server with a listening socket made elsewhere.
class Server final : public httplib::Server {
 public:
  // Serves connections accepted on `fd` from the next ServeAdopted().
  void Adopt(int fd) { svr_sock_ = fd; }
  // Accepts on the adopted socket, each connection served on a task of the
  // task queue, until the socket fails or is shut down; then waits for the
  // tasks and closes the socket. Returns the errno that ended accepting.
  // Unlike the library's own loop, this one neither stops for good nor
  // spins when no descriptor is free.
  int ServeAdopted() {
    const int fd = svr_sock_;
    std::unique_ptr<httplib::TaskQueue> tasks(new_task_queue());
    util::ConnectionAccept accept(fd);
    int ended = 0;
    for (;;) {
      const auto next = accept.Wait();
      if (next.outcome != util::ConnectionAccept::Outcome::kAccepted) {
        ended = next.error;
        break;
      }
      tasks->enqueue([this, c = next.fd] { process_and_close_socket(c); });
    }
    tasks->shutdown();
    ::close(fd);
    return ended;
  }
  // Makes running responses and idle keep-alive loops end at their next step.
  void MarkShuttingDown() { svr_sock_.exchange(INVALID_SOCKET); }
  void SetReadHeaderTimeout(std::chrono::milliseconds timeout) { header_timeout_ = timeout; }
  // The routing has the request's header: its time-out is over.
  static void HeaderRead() {
    if (t_stream) t_stream->HeaderRead();
  }

 private:
  // One connection: its requests in turn, while it keeps the connection
  // alive, each request's header read within its time-out.
  bool process_and_close_socket(socket_t sock) override {
    bool ret = false;
    if (!t_refuse) {
      ConnectionStream strm(sock, read_timeout_sec_, write_timeout_sec_, header_timeout_);
      t_stream = &strm;
      for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
        // The next request has to begin within the keep-alive time.
        pollfd p{sock, POLLIN, 0};
        const int n = util::RetryOnEINTR([&] { return ::poll(&p, 1, static_cast<int>(keep_alive_timeout_sec_ * 1000)); });
        if (n <= 0) break;
        strm.HeaderBegins();
        bool connection_closed = false;
        ret = process_request(strm, count == 1, connection_closed, nullptr);
        if (!ret || connection_closed) break;
      }
      t_stream = nullptr;
    } else {
      linger off{1, 0};
      (void)::setsockopt(sock, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  std::chrono::milliseconds header_timeout_{30000};
};

// One query answer being copied to the client.
struct QueryStream {
  std::unique_ptr<ByteStream> stream;
  std::vector<char> buffer;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::string request_id;
  Clock::time_point start;
  uint64_t bytes = 0;
  bool complete = false;
  Error err;

  // Copies one buffer's worth; false ends the response.
  bool Pump(httplib::DataSink& sink) {
    if (Error ended = ctx.Err()) {
      err = errors::Wrap("query stopped", ended);
      return false;
    }
    auto n = stream->Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      err = n.error();
      return false;
    }
    if (*n == 0) {
      complete = true;
      sink.done();
      return true;
    }
    if (!sink.write(buffer.data(), *n)) {
      err = errors::New("writing the response failed: the connection was closed");
      cancel();
      return false;
    }
    bytes += *n;
    return true;
  }

  // Runs once the response is over, whatever its outcome.
  void Finish(bool sent) {
    if (complete && sent && !err) {
      Log()
          .WithFields({{"bytes", bytes}, {"duration_ms", MillisSince(start)}, {"request_id", request_id}})
          .Info("HTTP query completed");
    } else {
      Error why = err ? err : errors::New("the response ended before the result was complete");
      Log()
          .WithFields({{"duration_ms", MillisSince(start)},
                       {"request_id", request_id},
                       {"error", QueryFailureLogText(why)}})
          .Error("HTTP query response stream failed");
    }
    cancel();
    if (Error close_err = stream->Close()) {
      Log().WithField("request_id", request_id).WithError(close_err).Warn("Failed to close HTTP query result stream");
    }
  }
};

}  // namespace

// The answer to a client query that failed with `err`: 403 for one the
// render session refuses to run, 400 for one that DuckDB or the session's
// bounds stop, each with a catalogue code and the reason; 500 with `err`
// for the rest (an unknown session, a failure of the engine). The reason is
// the first error of the tree that is a catalogue message, a refusal or
// one of DuckDB's; the layers that wrap it only repeat it.
std::pair<int, Error> ClientQueryFailure(const Error& err) {
  constexpr std::string_view kRefusedPrefix = "session query refused: ";
  std::pair<int, Error> answer{500, err};
  auto refused = [&](const Error& node, const std::string& reason) {
    return std::pair<int, Error>{
        403, message::WithCause(message::WithMetadata(message::New("engine.render.session_query.QUERY_REFUSED"),
                                                      {{"reason", reason}}),
                                node)};
  };
  errors::Walk(err, [&](const Error& node) {
    if (auto m = message::IsMessage(node); m && static_cast<const void*>(m.get()) == static_cast<const void*>(node.get())) {
      if (m->Code().rfind("engine.render.session_query.", 0) == 0) answer = {400, node};
      return true;
    }
    const std::string text = errors::TextOf(node);
    if (text.rfind(kRefusedPrefix, 0) == 0) {
      answer = refused(node, text.substr(kRefusedPrefix.size()));
      return true;
    }
    std::string kind;
    if (!DuckDBStatementError(text, &kind)) return false;
    // The session file system's refusals.
    if (kind == "Permission") {
      answer = refused(node, text);
    } else {
      answer = {400, message::WithCause(message::WithMetadata(message::New("engine.render.session_query.QUERY_FAILED"),
                                                              {{"reason", text}}),
                                        node)};
    }
    return true;
  });
  return answer;
}


// ------------------------------------------------------------------ helpers

bool ValidBearerToken(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || header.size() < kScheme.size() || header.substr(0, kScheme.size()) != kScheme) return false;
  const std::string_view given = header.substr(kScheme.size());
  if (given.size() != token.size()) return false;
  // Constant time: the comparison does not stop at the first difference.
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

Result<int> ListenTCP(const std::string& network, const std::string& address) {
  const std::string op = "listen " + network + " " + address;
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return errors::New(op + ": unknown network " + network);
  }
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) return errors::New(op + ": missing port in address");
  int port_number = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port_number < 0 ||
      port_number > 65535) {
    return errors::New(op + ": invalid port \"" + port + "\"");
  }

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return errors::New(op + ": lookup " + host + ": " + gai_strerror(rc));

  // Without a host, an IPv6 socket comes first since it also takes IPv4
  // clients; for a name, its IPv4 address comes first.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) candidates.push_back(ai);
  const int preferred = host.empty() ? AF_INET6 : AF_INET;
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const addrinfo* ai) { return ai->ai_family == preferred; });
  Error last = errors::New(op + ": no usable address");
  for (addrinfo* ai : candidates) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errors::Wrap(op, util::NewSysError("socket", "", errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errors::Wrap(op, util::NewSysError("bind", "", errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = errors::Wrap(op, util::NewSysError("listen", "", errno));
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return last;
}

// ------------------------------------------------------------------ server

struct HTTPQueryServer::Impl {
  HTTPQueryServerOptions opts;
  size_t chunk_bytes = 0;
  Server server;
  int listen_fd = -1;  // our own handle on the listening socket
  std::string address;
  int port = 0;
  bool started = false;

  Context::CancelFunc cancel_run;
  Context life = Context::Background();  // ends with the run context or with the server object
  Context::CancelFunc end_life;
  Context requests = Context::Background();  // parent of every request; ended when the grace runs out
  Context::CancelFunc force_stop;

  std::mutex mu;
  std::condition_variable cv;
  bool life_ended = false;
  bool serve_done = false;
  bool stopping = false;
  Error serve_err;
  std::thread serve_thread, watcher_thread, shutdown_thread;

  // Answers one request. `reader` streams the body of a request that may
  // carry one (nothing has been read before); `body_read` is set once it has
  // been read.
  void Handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader,
              bool* body_read);
  void Serve();
  void Watch();
  void Shutdown();
};

void HTTPQueryServer::Impl::Handle(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader* reader, bool* body_read) {
  ApplyCORSHeaders(res);
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (!ValidBearerToken(req.get_header_value("Authorization"), opts.BearerToken)) {
    res.set_header("WWW-Authenticate", "Bearer");
    WriteHTTPQueryError(res, 401, errors::New("unauthorized"));
    return;
  }
  if (req.method != "GET" && req.method != "POST") {
    WriteHTTPQueryError(res, 405, errors::New("method not allowed"));
    return;
  }
  const std::string session_id = req.get_param_value("session_id");
  if (session_id.empty()) {
    WriteHTTPQueryError(res, 400, errors::New("missing session_id"));
    return;
  }
  std::string sql;
  if (req.method == "POST") {
    std::string body;
    if (reader && HasBodyFraming(req)) {
      const auto length = ContentLength(req);
      if (length && *length > kDrainBytes) {
        WriteHTTPQueryError(res, 413, BodyTooLarge());
        return;
      }
      bool too_large = length && *length > kMaxBodyBytes;
      size_t seen = 0;
      auto append = [&](const char* data, size_t n) {
        seen += n;
        if (!too_large && n <= kMaxBodyBytes - body.size()) {
          body.append(data, n);
          return true;
        }
        if (!too_large) {
          too_large = true;
          std::string().swap(body);
        }
        return seen <= kDrainBytes;
      };
      bool ok;
      if (req.is_multipart_form_data()) {
        ok = (*reader)([](const httplib::MultipartFormData&) { return true; }, append);
      } else {
        ok = (*reader)(append);
      }
      // Read to its end, the body leaves the connection fit for the next
      // request; cut off, it ends the connection.
      *body_read = ok;
      if (too_large) {
        WriteHTTPQueryError(res, 413, BodyTooLarge());
        return;
      }
      if (!ok) {
        WriteHTTPQueryError(res, 400,
                            errors::Wrap("failed to read sql body",
                                         errors::New("the request body was cut short or could not be read")));
        return;
      }
    }
    sql = std::string(util::TrimASCII(body));
  } else {
    sql = req.get_param_value("sql");
  }
  if (sql.empty()) {
    WriteHTTPQueryError(res, 400, errors::New("missing sql"));
    return;
  }

  const auto start = Clock::now();
  const std::string request_id = "httpq-" + std::to_string(++g_request_counter);
  Log()
      .WithFields({{"method", req.method},
                   {"request_id", request_id},
                   {"session_id", session_id},
                   {"sql_len", sql.size()}})
      .Info("HTTP query request");

  auto [ctx, cancel] = Context::WithCancel(requests);
  auto stream = opts.Executor ? opts.Executor->QueryIPCStream(ctx, session_id, sql)
                              : Result<std::unique_ptr<ByteStream>>(errors::New("no query executor"));
  if (!stream.ok()) {
    cancel();
    const auto [status, answer] = ClientQueryFailure(stream.error());
    Log()
        .WithFields({{"duration_ms", MillisSince(start)},
                     {"request_id", request_id},
                     {"error", QueryFailureLogText(answer)}})
        .Error("HTTP query failed");
    WriteHTTPQueryError(res, status, answer);
    return;
  }

  auto state = std::make_shared<QueryStream>();
  state->stream = std::move(stream).value();
  state->buffer.resize(chunk_bytes);
  state->ctx = ctx;
  state->cancel = cancel;
  state->request_id = request_id;
  state->start = start;
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_chunked_content_provider(
      kArrowStreamType, [state](size_t, httplib::DataSink& sink) { return state->Pump(sink); },
      [state](bool sent) { state->Finish(sent); });
}

void HTTPQueryServer::Impl::Serve() {
  const int ended = server.ServeAdopted();
  {
    std::lock_guard<std::mutex> lk(mu);
    serve_done = true;
    if (!stopping) serve_err = util::NewSysError("accept", address, ended);
  }
  cv.notify_all();
}

void HTTPQueryServer::Impl::Watch() {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return serve_err != nullptr || life_ended; });
  if (!serve_err) return;
  Error err = serve_err;
  lk.unlock();
  Log().WithError(err).Error("HTTP server failed to serve");
  if (cancel_run) cancel_run();
}

void HTTPQueryServer::Impl::Shutdown() {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return life_ended; });
  stopping = true;
  // Stops accepting; the accept loop then closes its own descriptor and
  // waits for the requests it started.
  ::shutdown(listen_fd, SHUT_RDWR);
  if (cv.wait_for(lk, opts.ShutdownGrace, [&] { return serve_done; })) return;
  lk.unlock();
  // Out of time: running answers stop at their next chunk and queries are
  // cancelled.
  server.MarkShuttingDown();
  force_stop();
}

HTTPQueryServer::HTTPQueryServer(HTTPQueryServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  impl_->chunk_bytes =
      static_cast<size_t>(impl_->opts.ChunkBytes > 0 ? impl_->opts.ChunkBytes : kDefaultChunkBytes);
}

HTTPQueryServer::~HTTPQueryServer() {
  if (impl_->started) {
    impl_->end_life();
    Wait();
  }
}

Error HTTPQueryServer::Start(const Context& run_ctx, Context::CancelFunc cancel) {
  Impl& d = *impl_;
  if (d.started) return errors::New("http server already started");
  ListenFunc listen = d.opts.Listen ? d.opts.Listen : ListenTCP;
  auto fd = listen("tcp", d.opts.Addr);
  if (!fd.ok()) return errors::Wrap("http server failed to listen", fd.error());
  d.listen_fd = *fd;
  const int served_fd = ::fcntl(d.listen_fd, F_DUPFD_CLOEXEC, 0);
  if (served_fd < 0) {
    Error err = util::NewSysError("dup", "", errno);
    ::close(d.listen_fd);
    d.listen_fd = -1;
    return errors::Wrap("http server failed to listen", err);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(d.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    d.address = FormatAddress(ss);
    d.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  } else {
    d.address = d.opts.Addr;
  }

  Impl* self = &d;
  auto plain = [self](const httplib::Request& req, httplib::Response& res) {
    bool body_read = false;
    self->Handle(req, res, nullptr, &body_read);
  };
  // Methods that may carry a body reach the handler before any of it is
  // read, so the token and the method are checked first and the body is
  // read (bounded) only for a query. A body left unread ends the connection.
  auto with_body = [self](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    bool body_read = false;
    self->Handle(req, res, &reader, &body_read);
    if (!body_read && HasBodyFraming(req)) res.set_header("Connection", "close");
  };
  d.server.Options(kPath, plain);
  d.server.Get(kPath, plain);  // also HEAD
  d.server.Post(kPath, with_body);
  d.server.Put(kPath, with_body);
  d.server.Patch(kPath, with_body);
  d.server.Delete(kPath, with_body);
  // Methods the router has no table for still get the endpoint's answers.
  d.server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    Server::HeaderRead();
    static const std::vector<std::string> kRouted = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    if (req.path != kPath || std::find(kRouted.begin(), kRouted.end(), req.method) != kRouted.end()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    bool body_read = false;
    self->Handle(req, res, nullptr, &body_read);
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Requests the HTTP layer refuses by itself (a method it does not know, a
  // malformed request line or header) still answer like the endpoint when
  // they were meant for it: CORS headers and a JSON error. Their headers may
  // not have been read, so the token cannot be checked and they are
  // unauthorized. Other paths keep the plain answer.
  d.server.set_error_handler(httplib::Server::HandlerWithResponse([self](const httplib::Request& req,
                                                                        httplib::Response& res) {
    if (!ForQueryPath(req) || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    ApplyCORSHeaders(res);
    if (res.status == 400 && RequestLineRead(req)) {
      // The request line was read but not the header: one of its lines is
      // longer than the server takes. Whatever token came with it, the
      // header is what is refused.
      WriteHTTPQueryError(res, 431, HeaderTooLarge());
    } else if (!ValidBearerToken(req.get_header_value("Authorization"), self->opts.BearerToken)) {
      res.set_header("WWW-Authenticate", "Bearer");
      WriteHTTPQueryError(res, 401, errors::New("unauthorized"));
    } else if (req.method != "GET" && req.method != "POST" && req.method != "OPTIONS") {
      WriteHTTPQueryError(res, 405, errors::New("method not allowed"));
    } else if (res.status == 413) {
      WriteHTTPQueryError(res, 413, BodyTooLarge());
    } else {
      WriteHTTPQueryError(res, res.status, errors::New("bad request (HTTP status " + std::to_string(res.status) + ")"));
    }
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }));
  d.server.set_read_timeout(kReadTimeoutSeconds, 0);
  d.server.set_keep_alive_timeout(kKeepAliveSeconds);
  d.server.set_write_timeout(kWriteTimeoutSeconds, 0);
  d.server.new_task_queue = [] { return new ConnectionTasks(kMaxConnections); };
  d.server.SetReadHeaderTimeout(d.opts.ReadHeaderTimeout);
  d.server.Adopt(served_fd);

  d.cancel_run = std::move(cancel);
  std::tie(d.life, d.end_life) = Context::WithCancel(run_ctx);
  std::tie(d.requests, d.force_stop) = Context::WithCancel(Context::Background());
  d.life.AfterDone([self] {
    {
      std::lock_guard<std::mutex> lk(self->mu);
      self->life_ended = true;
    }
    self->cv.notify_all();
  });
  d.started = true;
  // The tasks keep the state alive should one of them outlive this object.
  auto keep = impl_;
  d.serve_thread = std::thread([keep] { keep->Serve(); });
  d.watcher_thread = std::thread([keep] { keep->Watch(); });
  d.shutdown_thread = std::thread([keep] { keep->Shutdown(); });
  Log().WithField("http_address", d.address).Info("HTTP server is listening");
  return nullptr;
}

std::string HTTPQueryServer::Address() const { return impl_->address; }
int HTTPQueryServer::Port() const { return impl_->port; }

void HTTPQueryServer::Wait() {
  Impl& d = *impl_;
  if (!d.started) return;
  if (d.shutdown_thread.joinable()) d.shutdown_thread.join();
  if (d.watcher_thread.joinable()) d.watcher_thread.join();
  if (d.serve_thread.joinable()) {
    // After the grace period running requests were told to stop; one stuck
    // writing to a client that reads nothing is left behind rather than
    // holding up the daemon's exit (the task keeps its state alive).
    bool done;
    {
      std::unique_lock<std::mutex> lk(d.mu);
      done = d.cv.wait_for(lk, kAbandonAfter, [&] { return d.serve_done; });
    }
    if (done) {
      d.serve_thread.join();
    } else {
      d.serve_thread.detach();
    }
  }
  if (d.listen_fd >= 0) {
    ::close(d.listen_fd);
    d.listen_fd = -1;
  }
}

}  // namespace lumetra::query
