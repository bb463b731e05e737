#include "tessan-agent/process/supervision/controllerserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/scopecleaner.h"
#include "quarv-engine/util/spin.h"
#include "tessan-agent/process/pipestock.h"

namespace lumetra::process {
namespace {

// Ends and reaps `pid`, a child of this process.
void KillAndReap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  int status = 0;
  util::RetryOnEINTR([&] { return ::waitpid(pid, &status, 0); });
}

// Reads exactly `n` bytes, waiting at most `timeout_ms` for each part (-1:
// without limit), after spinning for up to `spin` before the first;
// false at an end of file, an error or a time-out first.
bool ReadFull(int fd, void* out, size_t n, int timeout_ms,
              std::chrono::microseconds spin = std::chrono::microseconds::zero()) {
  auto* p = static_cast<char*>(out);
  size_t done = 0;
  (void)SpinUntilReadable(fd, spin);
  while (done < n) {
    if (timeout_ms >= 0) {
      pollfd w{fd, POLLIN, 0};
      const int r = util::RetryOnEINTR([&] { return ::poll(&w, 1, timeout_ms); });
      if (r <= 0) return false;
    }
    ssize_t got = ::read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

bool SpinUntilReadable(int fd, std::chrono::microseconds budget) {
  if (!util::SpinningCanPay() || budget <= std::chrono::microseconds::zero()) return false;
  const auto end = std::chrono::steady_clock::now() + budget;
  do {
    pollfd w{fd, POLLIN, 0};
    int r = ::poll(&w, 1, 0);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    // A thread woken by this one is mostly queued on this processor, where
    // it would wait for the whole spin: it runs now if it is there, and the
    // look goes on at once when nothing else waits for the processor.
    (void)::sched_yield();
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

int SendPacket(int sock, const void* data, size_t n, const std::vector<int>& files) {
  iovec iov{const_cast<void*>(data), n};
  std::vector<char> control(files.empty() ? 0 : CMSG_SPACE(sizeof(int) * files.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!files.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
    std::memcpy(CMSG_DATA(c), files.data(), sizeof(int) * files.size());
  }
  const ssize_t sent = util::RetryOnEINTR([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL); });
  return sent < 0 ? errno : 0;
}

std::vector<int> ReceivedFiles(const msghdr& msg) {
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = reinterpret_cast<const int*>(CMSG_DATA(c));
    fds.insert(fds.end(), data, data + count);
  }
  return fds;
}

namespace {

// One packet from the server: an answer or a spare offer, with its
// descriptors (a few at most).
struct ServerPacket {
  char data[sizeof(ControllerReply) + sizeof(SpareOffer)];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{data, sizeof data};
  msghdr msg{};

  // recvmsg on `sock` with `flags`, again after an interruption.
  ssize_t Receive(int sock, int flags) {
    return util::RetryOnEINTR([&] {
      msg = msghdr{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      return ::recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
    });
  }
};

constexpr uint32_t kRequestMagic = 0x4c514743;  // "CGQL"
constexpr uint32_t kFlagSetsid = 1, kFlagSetpgid = 2, kFlagCpuMask = 4, kFlagDir = 8, kFlagReport = 16;

struct RequestHeader {
  uint32_t magic;
  uint32_t flags;
  int32_t pdeathsig;
  uint32_t nfiles;
  uint32_t cpuWords;
  uint32_t nargs;
  uint32_t nenv;
  uint32_t reserved;
};

// How long an answer may take before the server counts as hung.
constexpr int kReplyTimeoutMs = 10000;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::string> EncodeControllerRequest(const ControllerRequest& req) {
  RequestHeader h{};
  h.magic = kRequestMagic;
  h.flags = (req.setsid ? kFlagSetsid : 0) | (req.setpgid ? kFlagSetpgid : 0) | (req.cpu_mask ? kFlagCpuMask : 0) |
            (req.dir.empty() ? 0 : kFlagDir) | (req.report ? kFlagReport : 0);
  h.pdeathsig = req.pdeathsig;
  h.nfiles = static_cast<uint32_t>(req.files.size());
  h.cpuWords = req.cpu_mask ? static_cast<uint32_t>(req.cpu_mask->size()) : 0;
  h.nargs = static_cast<uint32_t>(req.args.size());
  const bool inPlace = !req.envInPlace.empty();
  h.nenv = static_cast<uint32_t>(inPlace ? req.envInPlace.size() : req.env.size());
  size_t size = sizeof h + h.cpuWords * sizeof(uint64_t) + req.dir.size() + 1;
  for (const auto& a : req.args) size += a.size() + 1;
  if (inPlace) {
    for (const char* e : req.envInPlace) size += std::strlen(e) + 1;
  } else {
    for (const auto& e : req.env) size += e.size() + 1;
  }
  if (size > kMaxControllerRequestBytes) return errors::New("controller request too large");
  if (req.files.size() > kMaxControllerRequestFiles) return errors::New("controller request has too many descriptors");
  if (req.report && req.files.empty()) return errors::New("controller request has no report descriptor");
  std::string out;
  out.reserve(size);
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  if (req.cpu_mask) out.append(reinterpret_cast<const char*>(req.cpu_mask->data()), h.cpuWords * sizeof(uint64_t));
  auto put = [&out](std::string_view s) {
    out += s;
    out += '\0';
  };
  for (const auto& a : req.args) put(a);
  if (inPlace) {
    for (const char* e : req.envInPlace) put(e);
  } else {
    for (const auto& e : req.env) put(e);
  }
  if (!req.dir.empty()) put(req.dir);
  return out;
}

Result<ControllerRequest> DecodeControllerRequest(const char* data, size_t size) {
  auto bad = [](const char* what) { return Error(errors::New(std::string("malformed controller request: ") + what)); };
  RequestHeader h{};
  if (size < sizeof h) return bad("short header");
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kRequestMagic) return bad("wrong magic");
  if (h.nfiles > kMaxControllerRequestFiles) return bad("too many descriptors");
  ControllerRequest req;
  req.setsid = h.flags & kFlagSetsid;
  req.setpgid = h.flags & kFlagSetpgid;
  req.pdeathsig = h.pdeathsig;
  req.report = h.flags & kFlagReport;
  if (req.report && h.nfiles == 0) return bad("no report descriptor");
  req.files.assign(h.nfiles, -1);
  size_t at = sizeof h;
  if (h.flags & kFlagCpuMask) {
    if (h.cpuWords > kCpuMaskWords || (size - at) / sizeof(uint64_t) < h.cpuWords) return bad("short CPU mask");
    CpuMask mask(h.cpuWords);
    std::memcpy(mask.data(), data + at, h.cpuWords * sizeof(uint64_t));
    at += h.cpuWords * sizeof(uint64_t);
    req.cpu_mask = std::move(mask);
  }
  auto take = [&](std::string* s) {
    const void* nul = std::memchr(data + at, '\0', size - at);
    if (!nul) return false;
    size_t len = static_cast<size_t>(static_cast<const char*>(nul) - (data + at));
    s->assign(data + at, len);
    at += len + 1;
    return true;
  };
  // Every string takes at least its terminator: counts beyond the bytes left
  // cannot be real.
  if (h.nargs > size - at || h.nenv > size - at) return bad("counts beyond the packet");
  req.args.resize(h.nargs);
  for (auto& a : req.args) {
    if (!take(&a)) return bad("unterminated argument");
  }
  req.env.resize(h.nenv);
  for (auto& e : req.env) {
    if (!take(&e)) return bad("unterminated environment entry");
  }
  if ((h.flags & kFlagDir) && !take(&req.dir)) return bad("unterminated working directory");
  if (at != size) return bad("trailing bytes");
  return req;
}

controllerServer::controllerServer(std::string program) : program_(std::move(program)) {}

controllerServer::~controllerServer() { stop(); }

pid_t controllerServer::serverPid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_ ? server_->Pid() : -1;
}

bool controllerServer::ensureRunning() {
  std::lock_guard<std::mutex> lock(mu_);
  return ensureRunningLocked();
}

bool controllerServer::ensureRunningLocked() {
  if (disabled_ || stopped_) return false;
  if (server_) return true;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // Room for the largest request in the socket's buffer.
  int bufSize = static_cast<int>(2 * kMaxControllerRequestBytes);
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  auto cmd = std::make_unique<Cmd>();
  cmd->path = program_;
  cmd->args = {program_, kServeControllersCommand, "--socket-fd=3", "--agent-pid=" + std::to_string(::getpid())};
  cmd->stderr_fd = 2;
  cmd->extra_files = {sv[1]};
  // The server ends with the thread that starts it, which is the parent
  // thread of every controller as well.
  cmd->pdeathsig = SIGKILL;
  Error err = cmd->Start();
  ::close(sv[1]);
  if (err) {
    ::close(sv[0]);
    return false;
  }
  server_ = std::move(cmd);
  sock_ = sv[0];
  // A started server makes its first spare unasked.
  spareWanted_ = true;
  return true;
}

void controllerServer::discard(bool kill) {
  if (!server_) return;
  if (kill) (void)::kill(server_->Pid(), SIGKILL);
  // The server ends on end of input; a killed or crashed one is reaped.
  (void)server_->Wait();
  server_.reset();
  // Whatever it offered before it ended is in the socket now: every spare
  // goes with it.
  (void)takeOffers();
  if (spare_) endSpare(*spare_, kReplyTimeoutMs);
  spare_.reset();
  spareWanted_ = false;
  serverBroke_ = false;
  closeFd(sock_);
}

void controllerServer::endSpare(spare& s, int timeout_ms) {
  if (s.pid <= 0) {
    int32_t pid = 0;
    pollfd p{s.fd, POLLIN, 0};
    util::RetryOnEINTR([&] { return ::poll(&p, 1, timeout_ms); });
    if (::recv(s.fd, &pid, sizeof pid, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof pid)) s.pid = pid;
  }
  // A spare that was never made, or ended before it said its pid, leaves
  // only the end of file.
  if (s.pid > 0) KillAndReap(s.pid);
  closeFd(s.fd);
  s.pid = 0;
}

bool controllerServer::takeOffer(ssize_t got, const msghdr& msg) {
  const std::vector<int> fds = ReceivedFiles(msg);
  const int fd = fds.empty() ? -1 : fds[0];
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
  SpareOffer offer{};
  if (got != static_cast<ssize_t>(sizeof offer)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::memcpy(&offer, msg.msg_iov[0].iov_base, sizeof offer);
  if (offer.magic != kSpareOfferMagic) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  spareWanted_ = false;
  if (fd < 0) return true;
  if (spare_) {
    // Never asked for: the server is not to be trusted.
    spare extra{fd, 0};
    endSpare(extra, kReplyTimeoutMs);
    return false;
  }
  spare_ = spare{fd, 0, {}};
  return true;
}

bool controllerServer::takeOffers() {
  if (sock_ < 0) return false;
  for (;;) {
    ServerPacket in;
    ssize_t got = in.Receive(sock_, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    if (!takeOffer(got, in.msg)) return false;
    // One spare on offer at a time: nothing else comes unasked.
    if (spare_) return true;
  }
}

void controllerServer::replenish() {
  // Never waits for the lock: a request holds it until its controller is
  // set up, and concurrent starts would each wait here for every start
  // queued behind them before their own pid reached their caller. Whoever
  // holds the lock instead is a start, which asks once it is over, or a
  // step after which no spare is due (prime precedes a start; stop ends the
  // server).
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !server_ || spare_ || spareWanted_) return;
  SpareWanted want;
  if (::send(sock_, &want, sizeof want, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof want)) {
    spareWanted_ = true;
  }
}

void controllerServer::prime() {
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !server_) return;
  if (!spare_ && !takeOffers()) {
    // The request that follows drops the server.
    serverBroke_ = true;
    return;
  }
  if (!spare_) return;
  const auto now = std::chrono::steady_clock::now();
  if (spare_->woken != std::chrono::steady_clock::time_point{} && now - spare_->woken < kSpareWakeSpin) return;
  SpareWake wake;
  if (::send(spare_->fd, &wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof wake)) {
    spare_->woken = now;
  }
}

void controllerServer::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // No request is in flight while the lock is held, so nothing is lost by
  // killing the server; a stopped or stuck one cannot hold the stop up.
  stopped_ = true;
  discard(true);
  closeFd(devNull_);
}

bool controllerServer::serve(Cmd& cmd, Error* err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!server_) return false;
  switch (request(cmd, err)) {
    case Outcome::kStarted:
      ++served_;
      return true;
    case Outcome::kLaunchFailed:
      return true;
    case Outcome::kServerFailed:
      discard(true);
      return false;
    case Outcome::kUnsuitable:
    case Outcome::kSpareGone:  // not from request(), which goes on to the server
      return false;
  }
  return false;
}

Error controllerServer::start(Cmd& cmd) {
  std::unique_lock<std::mutex> lock(mu_);
  for (int attempt = 0; attempt < 2 && ensureRunningLocked(); ++attempt) {
    Error err;
    switch (request(cmd, &err)) {
      case Outcome::kStarted:
        ++served_;
        return nullptr;
      case Outcome::kLaunchFailed:
        return err;
      case Outcome::kUnsuitable:
      case Outcome::kSpareGone:  // not from request(), which goes on to the server
        ++fallbacks_;
        lock.unlock();
        return cmd.Start();
      case Outcome::kServerFailed:
        discard(true);
        if (attempt == 1) disabled_ = true;
        break;
    }
  }
  ++fallbacks_;
  lock.unlock();
  return cmd.Start();
}

namespace {

// The rest of a start once controller `pid` announced itself on the report
// pipe: a failed set-up step, or the end of file of a finished set-up.
bool FinishStart(Cmd& cmd, pid_t pid, int report, Error* err) {
  int32_t failure[2] = {0, 0};
  if (ReadFull(report, failure, sizeof failure, -1, kStartAnswerSpin)) {
    // The controller ended in its set-up: it is this process's child to reap.
    int status = 0;
    util::RetryOnEINTR([&] { return ::waitpid(pid, &status, 0); });
    *err = StartStepError(static_cast<StartStep>(failure[0]), failure[1], cmd.path, cmd.dir);
    return false;
  }
  if (Error adoptErr = cmd.Adopt(pid)) {
    // The context ended meanwhile: the controller goes, as a start that
    // found the context ended would not have made one.
    KillAndReap(pid);
    *err = adoptErr;
    return false;
  }
  return true;
}

}  // namespace

controllerServer::Outcome controllerServer::request(Cmd& cmd, Error* err) {
  if (cmd.start_err || cmd.cgroup_fd >= 0 || cmd.args.empty() || cmd.pdeathsig < 0 || cmd.pdeathsig > 64) {
    return Outcome::kUnsuitable;
  }
  ControllerRequest req;
  req.args.assign(cmd.args.begin() + 1, cmd.args.end());
  // An inherited environment goes as it is, without a copy, when no name
  // repeats in it.
  if (!cmd.env && cmd.dir.empty()) req.envInPlace = InheritedEnvironmentInPlace();
  if (req.envInPlace.empty()) req.env = DedupEnv(cmd.Environ());
  req.dir = cmd.dir;
  if (req.dir.empty() || req.dir[0] != '/') {
    // An exec'd controller would start in (or relative to) this process's
    // directory of now, not the one the server started in.
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return Outcome::kUnsuitable;
    req.dir = req.dir.empty() ? std::string(cwd) : std::string(cwd) + "/" + req.dir;
  }
  req.setsid = cmd.setsid;
  req.setpgid = cmd.setpgid;
  req.pdeathsig = cmd.pdeathsig;
  req.cpu_mask = cmd.cpu_mask;
  if ((cmd.stdin_fd < 0 || cmd.stdout_fd < 0 || cmd.stderr_fd < 0) && devNull_ < 0) {
    devNull_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull_ < 0) {
      *err = util::NewSysError("open", "/dev/null", errno);
      return Outcome::kLaunchFailed;
    }
  }
  const int nullFd = devNull_;
  req.files = {cmd.stdin_fd < 0 ? nullFd : cmd.stdin_fd, cmd.stdout_fd < 0 ? nullFd : cmd.stdout_fd,
               cmd.stderr_fd < 0 ? nullFd : cmd.stderr_fd};
  req.files.insert(req.files.end(), cmd.extra_files.begin(), cmd.extra_files.end());
  if (req.files.size() >= kMaxControllerRequestFiles) return Outcome::kUnsuitable;
  // The last descriptor is the writer of the attempt's report pipe.
  req.files.push_back(-1);
  req.report = true;
  auto bytes = EncodeControllerRequest(req);
  if (!bytes.ok()) return Outcome::kUnsuitable;
  int report[2] = {-1, -1};
  util::ScopeCleaner closeReport([&report] {
    closeFd(report[0]);
    closeFd(report[1]);
  });
  auto newReport = [&]() {
    closeFd(report[0]);
    closeFd(report[1]);
    if (int e = TakePipe(report); e != 0) {
      *err = util::NewSysError("pipe", "", e);
      return false;
    }
    req.files.back() = report[1];
    return true;
  };

  if (serverBroke_ || !takeOffers()) {
    serverBroke_ = false;
    return Outcome::kServerFailed;
  }
  while (spare_) {
    spare s = *spare_;
    spare_.reset();
    if (!newReport()) {
      endSpare(s, kReplyTimeoutMs);
      return Outcome::kLaunchFailed;
    }
    Outcome o = requestSpare(cmd, *bytes, req.files, s, report, err);
    if (o != Outcome::kSpareGone) return o;
    // Ended unused: the server makes the controller instead.
  }
  if (!newReport()) return Outcome::kLaunchFailed;
  if (int e = SendPacket(sock_, bytes->data(), bytes->size(), req.files); e != 0) {
    return e == EMSGSIZE || e == ENOBUFS ? Outcome::kUnsuitable : Outcome::kServerFailed;
  }
  // The server and the controller hold the writer now: its end of file
  // comes when the controller is set up, or when neither was made.
  closeFd(report[1]);

  // From here on a controller may exist whatever the server answers. A
  // server that fails now is killed, and a controller it made meanwhile is
  // found by the pid it wrote on the report pipe, and killed and reaped, so
  // that a second attempt cannot leave two workloads behind.
  auto serverFailed = [&]() {
    discard(true);
    int32_t made = 0;
    if (ReadFull(report[0], &made, sizeof made, kReplyTimeoutMs) && made > 0) KillAndReap(made);
    return Outcome::kServerFailed;
  };
  ControllerReply reply{};
  for (;;) {
    pollfd p{sock_, POLLIN, 0};
    const int n = util::RetryOnEINTR([&] { return ::poll(&p, 1, kReplyTimeoutMs); });
    if (n <= 0) return serverFailed();
    // A spare offered meanwhile comes before the answer.
    ServerPacket in;
    ssize_t got = in.Receive(sock_, 0);
    if (got == static_cast<ssize_t>(sizeof reply) && in.msg.msg_controllen == 0) {
      std::memcpy(&reply, in.data, sizeof reply);
      break;
    }
    if (got <= 0 || !takeOffer(got, in.msg)) return serverFailed();
  }
  if (reply.outcome == kControllerBadRequest) return serverFailed();
  if (reply.outcome == kControllerForkFailed) {
    *err = util::NewSysError("fork/exec", cmd.path, reply.err);
    return Outcome::kLaunchFailed;
  }
  if (reply.pid <= 0 || reply.outcome != kControllerStarted) return serverFailed();
  int32_t announced = 0;
  if (!ReadFull(report[0], &announced, sizeof announced, -1, kStartAnswerSpin) || announced != reply.pid) {
    // Ended before it could say so: a child of this process to reap.
    KillAndReap(reply.pid);
    *err = errors::New(fmt::format("group controller {} ended before its set-up", reply.pid));
    return Outcome::kLaunchFailed;
  }
  return FinishStart(cmd, reply.pid, report[0], err) ? Outcome::kStarted : Outcome::kLaunchFailed;
}

controllerServer::Outcome controllerServer::requestSpare(Cmd& cmd, const std::string& bytes, std::vector<int>& files,
                                                         spare s, int report[2], Error* err) {
  util::ScopeCleaner closeSpare([&s] { closeFd(s.fd); });
  if (s.pid <= 0) {
    // Said as soon as it was made; the end of file: it never was, or ended.
    int32_t pid = 0;
    if (!ReadFull(s.fd, &pid, sizeof pid, kReplyTimeoutMs) || pid <= 0) return Outcome::kSpareGone;
    s.pid = pid;
  }
  if (int e = SendPacket(s.fd, bytes.data(), bytes.size(), files); e != 0) {
    KillAndReap(s.pid);
    return e == EMSGSIZE || e == ENOBUFS ? Outcome::kUnsuitable : Outcome::kSpareGone;
  }
  // The request waits in the spare's socket: this end is not needed any
  // more, and the report's writer is the spare's alone.
  closeFd(s.fd);
  closeFd(report[1]);
  int32_t announced = 0;
  if (!ReadFull(report[0], &announced, sizeof announced, -1, kStartAnswerSpin) || announced != s.pid) {
    // It ended before it took the request, which it announces first: nothing
    // of the request was carried out.
    KillAndReap(s.pid);
    return Outcome::kSpareGone;
  }
  return FinishStart(cmd, s.pid, report[0], err) ? Outcome::kStarted : Outcome::kLaunchFailed;
}

}  // namespace lumetra::process
