#include "injector/src/main/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ostream>
#include <limits>
#include <mutex>
#include <set>

#include "injector/src/main/text.h"
#include "jni/src/jvmti/utf8.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::injector {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_utf8(const std::string& text) { return !jvmti::check_utf8(text).has_value(); }

// Waits until `fd` is ready for `events` or the deadline has passed; a
// passed deadline is the receive time-out's own error (EAGAIN), so that a
// peer that keeps sending a byte now and then still ends the exchange.
Status wait_ready(int fd, short events, const std::optional<AttachDeadline>& deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return InjectorError::system(EAGAIN);
      // Rounded up, so that the wait never ends before the deadline.
      wait_ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), std::numeric_limits<int>::max()));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return InjectorError::system(errno);
    }
    if (n > 0) return Ok();
  }
}

// One receive of at most `size` bytes once the socket is readable.
Result<std::size_t> receive(int fd, char* data, std::size_t size, const std::optional<AttachDeadline>& deadline) {
  for (;;) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return ready.error();
    const ssize_t n = util::RetryOnEINTR([&] { return ::recv(fd, data, size, MSG_DONTWAIT); });
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return InjectorError::system(errno);
  }
}

Status write_all(int fd, const char* data, std::size_t size, const std::optional<AttachDeadline>& deadline) {
  while (size > 0) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    const ssize_t n = util::RetryOnEINTR([&] { return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return InjectorError::system(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Ok();
}

// An answer over its bound: invalid data that carries EMSGSIZE, so that
// lenient reading can tell it from an unreadable answer.
InjectorError too_long(const char* what, std::size_t limit) {
  return {ErrorKind::InvalidData,
          std::string("the JVM's ") + what + " is longer than " + std::to_string(limit) + " bytes", EMSGSIZE};
}

Status set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return InjectorError::system(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return InjectorError::system(errno);
  return Ok();
}

// Whether the kernel names `peer` as the listener of the connected socket
// `fd`: the process that called listen() and the user it did so as. A
// socket whose listener is somebody else (a root socket mounted at the
// JVM's name, another process of the JVM's user) is refused.
Status check_peer(int fd, const JvmPeer& peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return InjectorError::system(errno);
  if (size != sizeof cred || cred.pid != peer.pid || cred.uid != peer.uid) {
    return InjectorError{ErrorKind::ConnectionRefused,
                         "the attach socket is not the JVM's: it is served by process " + std::to_string(cred.pid) +
                             " of user " + std::to_string(cred.uid) + ", not by process " +
                             std::to_string(peer.pid) + " of user " + std::to_string(peer.uid),
                         ECONNREFUSED};
  }
  // Read after the connect: the listener is alive, so its pid is still its.
  if (peer.start_time != 0 && process_start_time(peer.pid) != peer.start_time) {
    return InjectorError{ErrorKind::ConnectionRefused,
                         "process " + std::to_string(peer.pid) + " is no longer the JVM that was attached",
                         ECONNREFUSED};
  }
  return Ok();
}

// The socket's time-outs are set before connecting: a listener whose
// backlog is full would otherwise hold the connect for good. Nothing is
// written before the listener is known to be `peer`.
Result<int> connect_socket(const std::string& path, const JvmPeer& peer, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    return InjectorError::make(ErrorKind::InvalidInput, "path must be shorter than SUN_LEN");
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return InjectorError::system(errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (auto set = set_timeouts(fd, timeout); !set) {
    ::close(fd);
    return set.error();
  }
  if (util::RetryOnEINTR([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0) {
    const int err = errno;
    ::close(fd);
    return InjectorError::system(err);
  }
  if (auto checked = check_peer(fd, peer); !checked) {
    ::close(fd);
    return checked.error();
  }
  return fd;
}

// Lenient: what came before a failure is the reply. StatusOnly: read as
// leniently, but the output is not read at all (an answer nobody uses,
// which the JVM writes after what the command did).
enum class Reading { Lenient, Strict, StatusOnly };

// Connects, sets both time-outs and writes the request; the open socket.
// The whole exchange, from the connect to the end of the output, must be
// over by `deadline`.
Result<int> send_request(const std::string& socket_path, const JvmPeer& peer, const std::string& command,
                         const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                         AttachDeadline deadline) {
  auto connected = connect_socket(socket_path, peer, timeout);
  if (!connected) return connected.error();
  const int fd = *connected;
  Status sent = write_attach_request(fd, command, arguments, deadline);
  if (!sent) {
    ::close(fd);
    return sent.error();
  }
  return fd;
}

bool is_too_long(const InjectorError& e) { return e.kind == ErrorKind::InvalidData && e.os_error == EMSGSIZE; }

// Reads the status line and the output, then closes the socket. Strict
// reading returns their failures; lenient reading takes them as status 0 and
// an empty output. An answer longer than its bound fails both: the JVM has
// failed the command, whatever the reading.
Result<AttachReply> read_reply(int socket, Reading reading, AttachDeadline deadline) {
  Fd fd(socket);
  AttachReply reply;
  auto status = read_attach_status(fd.get(), deadline);
  if (status) {
    reply.status = *status;
  } else if (reading == Reading::Strict || is_too_long(status.error())) {
    return status.error();
  }
  if (reading == Reading::StatusOnly) {
    ::shutdown(fd.get(), SHUT_RDWR);
    return reply;
  }
  auto output = read_attach_output(fd.get(), deadline);
  if (output) {
    reply.output = std::move(*output);
  } else if (reading == Reading::Strict || is_too_long(output.error())) {
    return output.error();
  }
  ::shutdown(fd.get(), SHUT_RDWR);
  return reply;
}

// One exchange on a connection of its own.
Result<AttachReply> exchange(const std::string& socket_path, const JvmPeer& peer, const std::string& command,
                             const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                             Reading reading) {
  const AttachDeadline deadline = std::chrono::steady_clock::now() + timeout;
  auto fd = send_request(socket_path, peer, command, arguments, timeout, deadline);
  if (!fd) return fd.error();
  return read_reply(*fd, reading, deadline);
}

void append_line(std::string& text, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!text.empty()) text.push_back('\n');
  text += line;
}

}  // namespace

// ---------------------------------------------------------------- keep-alive

namespace {

// The request bytes of one command, as `write_attach_request` writes them.
std::string request_bytes(const std::string& command, const std::vector<std::string>& arguments) {
  std::string bytes = std::string("1") + '\0' + command + '\0';
  for (std::size_t i = 0; i < 3; ++i) {
    if (i < arguments.size()) bytes += arguments[i];
    bytes += '\0';
  }
  return bytes;
}

struct KeepAliveEntry {
  std::string socket_path;
  JvmPeer peer;
  std::string request;
  std::shared_ptr<std::atomic<bool>> running;
  std::chrono::steady_clock::time_point due;
};

// One "ACK" in flight.
struct AckExchange {
  KeepAliveEntry* entry;
  int fd = -1;
  std::size_t sent = 0;
  std::size_t status_length = 0;
  bool status_read = false;
  std::size_t output_length = 0;
  bool over = false;
  bool failed = false;
};

// Opens and connects the exchange's socket without waiting: a listener
// whose backlog is full fails it at once, as a connect time-out would.
void open_exchange(AckExchange& x) {
  const auto fail = [&] {
    if (x.fd >= 0) ::close(x.fd);
    x.fd = -1;
    x.over = x.failed = true;
  };
  sockaddr_un addr{};
  const std::string& path = x.entry->socket_path;
  if (path.size() >= sizeof(addr.sun_path)) return fail();
  x.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (x.fd < 0) return fail();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (util::RetryOnEINTR([&] { return ::connect(x.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0) {
    return fail();
  }
  if (!check_peer(x.fd, x.entry->peer)) return fail();
}

// Takes what the socket has; the answer is counted against its bounds and
// dropped. A failed read ends the exchange as lenient reading does.
void read_exchange(AckExchange& x, char* buffer, std::size_t size) {
  const ssize_t n = util::RetryOnEINTR([&] { return ::recv(x.fd, buffer, size, MSG_DONTWAIT); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    x.over = true;
    return;
  }
  std::size_t used = 0;
  while (!x.status_read && used < static_cast<std::size_t>(n)) {
    if (buffer[used++] == '\n') {
      x.status_read = true;
    } else if (++x.status_length > kMaxAttachStatusLine) {
      x.over = x.failed = true;
      return;
    }
  }
  x.output_length += static_cast<std::size_t>(n) - used;
  if (x.output_length > kMaxAttachOutput) x.over = x.failed = true;
}

// One "ACK" to each entry, all at once, over by `deadline`; the entries
// whose exchange failed are stopped.
void ack_round(const std::vector<KeepAliveEntry*>& entries, AttachDeadline deadline) {
  std::vector<AckExchange> exchanges;
  exchanges.reserve(entries.size());
  for (KeepAliveEntry* entry : entries) {
    exchanges.push_back(AckExchange{entry});
    open_exchange(exchanges.back());
  }
  char buffer[8192];
  std::vector<pollfd> fds;
  std::vector<AckExchange*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    for (AckExchange& x : exchanges) {
      if (x.over) continue;
      const bool writing = x.sent < x.entry->request.size();
      fds.push_back({x.fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
      polled.push_back(&x);
    }
    if (fds.empty()) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      AckExchange& x = *polled[i];
      if (x.sent < x.entry->request.size()) {
        const std::string& request = x.entry->request;
        const ssize_t n = util::RetryOnEINTR(
            [&] { return ::send(x.fd, request.data() + x.sent, request.size() - x.sent, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (n > 0) {
          x.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          x.over = x.failed = true;
        }
      } else {
        read_exchange(x, buffer, sizeof buffer);
      }
    }
  }
  for (AckExchange& x : exchanges) {
    // A request not written whole by the deadline failed, as a write
    // time-out does; an answer still coming is cut short, as lenient
    // reading takes it.
    if (!x.failed && x.sent < x.entry->request.size()) x.failed = true;
    if (x.fd >= 0) {
      ::shutdown(x.fd, SHUT_RDWR);
      ::close(x.fd);
    }
    if (x.failed) x.entry->running->store(false);
  }
}

class KeepAliveService {
 public:
  // Never destroyed: its thread may run until the process ends.
  static KeepAliveService& get() {
    static KeepAliveService* service = new KeepAliveService;
    return *service;
  }

  Status add(std::unique_ptr<KeepAliveEntry> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      // Made with every signal blocked, which it keeps: it outlives the
      // thread that made it, and signals are for the threads that wait for
      // them (the interrupt's).
      sigset_t all, old;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &old);
      try {
        std::thread([this] { run(); }).detach();
      } catch (const std::system_error& e) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return InjectorError::system(e.code().value());
      }
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      started_ = true;
    }
    entry->due = std::chrono::steady_clock::now();
    entries_.push_back(std::move(entry));
    changed_.notify_all();
    return Ok();
  }
  // Stops the entry's "ACK"s; returns once none of them is in flight.
  void stop(const std::shared_ptr<std::atomic<bool>>& running) {
    std::unique_lock<std::mutex> lock(mutex_);
    running->store(false);
    changed_.wait(lock, [&] { return in_round_.count(running.get()) == 0; });
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::erase_if(entries_, [](const auto& e) { return !e->running->load(); });
      if (entries_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      std::vector<KeepAliveEntry*> due;
      auto next = std::chrono::steady_clock::time_point::max();
      for (const auto& e : entries_) {
        if (e->due <= now) {
          due.push_back(e.get());
          in_round_.insert(e->running.get());
        } else {
          next = std::min(next, e->due);
        }
      }
      if (due.empty()) {
        changed_.wait_until(lock, next);
        continue;
      }
      lock.unlock();
      ack_round(due, now + kAttachTimeout);
      lock.lock();
      // The pause follows the exchange, as it would on a thread of its own.
      const auto ended = std::chrono::steady_clock::now();
      for (KeepAliveEntry* e : due) e->due = ended + kKeepAlivePeriod;
      in_round_.clear();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<KeepAliveEntry>> entries_;
  std::set<const std::atomic<bool>*> in_round_;
  bool started_ = false;
};

Status start_keep_alive(const std::string& socket_path, const JvmPeer& peer, const std::string& agent_path,
                        const std::shared_ptr<std::atomic<bool>>& running) {
  running->store(true);
  return KeepAliveService::get().add(std::make_unique<KeepAliveEntry>(
      KeepAliveEntry{socket_path, peer, request_bytes("load", {agent_path, "true", "ACK"}), running, {}}));
}

void stop_keep_alive(const std::shared_ptr<std::atomic<bool>>& running) { KeepAliveService::get().stop(running); }

}  // namespace

std::size_t keep_alive_connections() { return KeepAliveService::get().size(); }

// ---------------------------------------------------------------- connection

std::optional<std::uint64_t> process_start_time(std::int32_t pid) {
  const auto stat = lumetra::util::ReadProcStat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

JvmPeer JvmPeer::self() {
  const auto pid = static_cast<std::int32_t>(::getpid());
  return {pid, static_cast<std::uint32_t>(::geteuid()), process_start_time(pid).value_or(0)};
}

JvmConnection::JvmConnection(std::string socket_path, std::ostream* out)
    : JvmConnection(std::move(socket_path), JvmPeer::self(), out) {}

JvmConnection::JvmConnection(std::string socket_path, JvmPeer peer, std::ostream* out)
    : socket_path_(std::move(socket_path)),
      peer_(peer),
      keep_alive_running_(std::make_shared<std::atomic<bool>>(true)),
      out_(out ? out : &std::cout) {}

JvmConnection::~JvmConnection() { release(); }

JvmConnection::JvmConnection(JvmConnection&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      peer_(other.peer_),
      agent_path_(std::move(other.agent_path_)),
      keep_alive_running_(std::move(other.keep_alive_running_)),
      keep_alive_(other.keep_alive_),
      out_(other.out_),
      live_(other.live_) {
  other.keep_alive_ = false;
  other.live_ = false;
}

JvmConnection& JvmConnection::operator=(JvmConnection&& other) noexcept {
  if (this != &other) {
    release();
    socket_path_ = std::move(other.socket_path_);
    peer_ = other.peer_;
    agent_path_ = std::move(other.agent_path_);
    keep_alive_running_ = std::move(other.keep_alive_running_);
    keep_alive_ = other.keep_alive_;
    other.keep_alive_ = false;
    out_ = other.out_;
    live_ = other.live_;
    other.live_ = false;
  }
  return *this;
}

void JvmConnection::release() {
  if (!live_) return;
  live_ = false;
  *out_ << "Detaching from JVM and stopping keep-alive thread\n" << std::flush;
  stop_keep_alive(keep_alive_running_);
  keep_alive_ = false;
}

// ---------------------------------------------------------------- protocol

Status write_attach_request(int fd, const std::string& command, const std::vector<std::string>& arguments,
                            const std::optional<AttachDeadline>& deadline) {
  if (arguments.size() > 3) return InjectorError::make(ErrorKind::InvalidInput, "Too many arguments");
  const auto write_piece = [fd, &deadline](const char* data, std::size_t size) {
    return write_all(fd, data, size, deadline);
  };
  static const char kZero = '\0';
  if (auto s = write_piece("1", 1); !s) return s;
  if (auto s = write_piece(&kZero, 1); !s) return s;
  if (auto s = write_piece(command.data(), command.size()); !s) return s;
  if (auto s = write_piece(&kZero, 1); !s) return s;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i < arguments.size() && !arguments[i].empty()) {
      if (auto s = write_piece(arguments[i].data(), arguments[i].size()); !s) return s;
    }
    if (auto s = write_piece(&kZero, 1); !s) return s;
  }
  return Ok();
}

Result<std::int32_t> read_attach_status(int fd, const std::optional<AttachDeadline>& deadline) {
  std::string line;
  for (;;) {
    char c = 0;
    auto n = receive(fd, &c, 1, deadline);
    if (!n) return n.error();
    if (*n == 0 || c == '\n') break;
    if (line.size() == kMaxAttachStatusLine) return too_long("status line", kMaxAttachStatusLine);
    line.push_back(c);
  }
  return parse_i32(line);
}

Result<std::string> read_attach_output(int fd, const std::optional<AttachDeadline>& deadline) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return InjectorError::system(errno);
  Fd reader(dup);
  std::string text;
  std::string pending;
  char buffer[8192];
  const auto take_line = [&text](std::string line) -> Status {
    if (!is_utf8(line)) return InjectorError::make(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    append_line(text, std::move(line));
    return Ok();
  };
  std::size_t total = 0;
  for (;;) {
    auto n = receive(reader.get(), buffer, sizeof buffer, deadline);
    if (!n) return n.error();
    if (*n == 0) break;
    total += *n;
    if (total > kMaxAttachOutput) return too_long("output", kMaxAttachOutput);
    pending.append(buffer, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto s = take_line(pending.substr(start, nl + 1 - start)); !s) return s.error();
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    if (auto s = take_line(std::move(pending)); !s) return s.error();
  }
  return text;
}

Result<AttachReply> execute_attach_command(const JvmConnection& connection, const std::string& command,
                                           const std::vector<std::string>& arguments) {
  return exchange(connection.socket_path(), connection.peer(), command, arguments, kAttachTimeout, Reading::Lenient);
}

Result<AttachReply> execute_jcmd(const JvmConnection& connection, const std::string& command_line,
                                 std::chrono::milliseconds timeout) {
  return exchange(connection.socket_path(), connection.peer(), "jcmd", {command_line}, timeout, Reading::Strict);
}

Result<std::string> run_jcmd(const JvmConnection& connection, const std::string& command_line,
                             std::uint32_t timeout_seconds) {
  auto reply = execute_jcmd(connection, command_line, std::chrono::seconds(timeout_seconds));
  if (!reply) return reply.error();
  // The JVM's explanation ends up on a terminal.
  if (reply->status != 0) return InjectorError::make(ErrorKind::Other, printable_text(reply->output));
  return std::move(reply->output);
}

// ---------------------------------------------------------------- agent

Result<std::pair<std::optional<std::string>, std::optional<std::string>>> load_agent(JvmConnection& connection,
                                                                                  const std::string& agent_path,
                                                                                  const std::string& options) {
  connection.agent_path_ = agent_path;
  if (!is_utf8(agent_path)) return InjectorError::make(ErrorKind::InvalidInput, "Invalid agent path");

  // The load itself is read strictly: a JVM that does not say it loaded the
  // agent has not loaded it.
  const AttachDeadline deadline = std::chrono::steady_clock::now() + kAgentLoadTimeout;
  auto fd = send_request(connection.socket_path(), connection.peer(), "load", {agent_path, "true", options}, kAgentLoadTimeout,
                         deadline);
  if (!fd) return fd.error();
  auto loaded = read_reply(*fd, Reading::Strict, deadline);
  if (!loaded) {
    const auto& e = loaded.error();
    return InjectorError{e.kind, "agent load: " + e.message, e.os_error};
  }
  if (loaded->status != 0) return InjectorError::make(ErrorKind::ConnectionRefused, printable_text(loaded->output));

  std::ostream& out = connection.out();
  const auto query = [&](const std::string& command) -> std::optional<std::string> {
    auto reply = execute_attach_command(connection, command, {});
    if (!reply) {
      out << "Error occurred while fetching " << command << ": " << reply.error().message << "\n" << std::flush;
      return std::nullopt;
    }
    if (reply->status != 0) {
      out << "Failed to get " << command << ": " << printable_text(reply->output) << "\n" << std::flush;
      return std::nullopt;
    }
    return std::move(reply->output);
  };
  auto properties = query("properties");
  auto agent_properties = query("agentProperties");
  // The library loads whatever its set-up does: the agent tells how that
  // went in its properties. An agent that says nothing (properties that
  // could not be read were reported above) is taken as loaded.
  if (agent_properties) {
    if (auto status = property_value(*agent_properties, kAgentStatusProperty); status && *status != "ok") {
      std::string_view why = *status;
      if (why.substr(0, 8) == "failed: ") why.remove_prefix(8);
      return InjectorError::make(ErrorKind::Other, "the agent did not start: " + printable_text(why));
    }
  }

  if (!connection.keep_alive_) {
    if (auto entered = start_keep_alive(connection.socket_path(), connection.peer(), agent_path,
                                        connection.keep_alive_running_);
        !entered) {
      return entered.error();
    }
    connection.keep_alive_ = true;
  }
  return std::make_pair(std::move(properties), std::move(agent_properties));
}

Status shutdown_agent(JvmConnection& connection) {
  stop_keep_alive(connection.keep_alive_running_);
  connection.keep_alive_ = false;
  if (!connection.agent_path_ || !is_utf8(*connection.agent_path_)) return Ok();
  // The agent has stopped once the status comes; its output is not kept, so
  // that the shutdown of many JVMs at once holds none of their answers.
  auto reply = exchange(connection.socket_path(), connection.peer(), "load",
                        {*connection.agent_path_, "true", "SHUTDOWN"}, kAttachTimeout, Reading::StatusOnly);
  if (!reply) return reply.error();
  return Ok();
}

}  // namespace lumetra::injector
