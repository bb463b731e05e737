// The controller program's serving mode: one single-threaded process that
// makes group controllers, each a copy of itself made by clone(CLONE_PARENT)
// that runs the controller command in place of an exec'd controller program.
// It keeps one of them made in advance, a spare that waits for its request
// on a socket of its own, and makes another on request.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/fd/fd.h"
#include "tessan-agent/controller/controller.h"
#include "tessan-agent/process/pipestock.h"
#include "tessan-agent/process/supervision/controllerserver.h"

extern char** environ;

namespace lumetra::agentcmd {
namespace {

using process::ControllerReply;
using process::ControllerRequest;
using process::StartStep;

struct SetupFailure {
  int32_t step;
  int32_t err;
};

[[noreturn]] void failSetup(int report, StartStep step) {
  SetupFailure f{static_cast<int32_t>(step), errno};
  (void)!::write(report, &f, sizeof f);
  ::_exit(127);
}

void closeFrom(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  unsigned limit = last < 65536 ? last : 65535;
  for (unsigned fd = first; fd <= limit; ++fd) ::close(static_cast<int>(fd));
}

// The made controller: applies what the exec path's child applies (session
// or process group, parent-death signal, CPU mask, descriptors, working
// directory), with the environment of the request, then runs the controller
// command and ends with its exit code. Its pid is written to `report`
// (-1: none) before anything else, so that the requester learns of it even
// when the server fails before answering; set-up failures follow it there,
// and the report's end of file tells the requester that the set-up is done.
// `self` is the process's pid when the caller knows it, else -1.
[[noreturn]] void runController(ControllerRequest& req, int report, pid_t agent, pid_t self) {
  if (report >= 0) {
    const auto pid = static_cast<int32_t>(self > 0 ? self : ::syscall(SYS_getpid));
    (void)!::write(report, &pid, sizeof pid);
  }
  auto fail = [&report](StartStep step) {
    if (report >= 0) failSetup(report, step);
    ::_exit(127);
  };
  if (req.setsid && ::setsid() < 0) fail(StartStep::kSetsid);
  if (!req.setsid && req.setpgid && ::setpgid(0, 0) != 0) fail(StartStep::kSetpgid);
  // The controller's own parent-death signal, set as early as possible; a
  // requested one is set instead, as the exec path would set it before the
  // controller replaces it with its own.
  if (::prctl(PR_SET_PDEATHSIG, req.pdeathsig != 0 ? req.pdeathsig : SIGHUP, 0, 0, 0) != 0) {
    fail(StartStep::kPdeathsig);
  }
  // The agent may have died before the signal was set: nothing would tell.
  if (::getppid() != agent) ::_exit(1);
  if (req.cpu_mask) {
    const size_t bits = process::kCpuMaskWords * 64;
    cpu_set_t* cpus = CPU_ALLOC(bits);
    const size_t size = CPU_ALLOC_SIZE(bits);
    CPU_ZERO_S(size, cpus);
    for (size_t w = 0; w < req.cpu_mask->size(); ++w) {
      for (int b = 0; b < 64; ++b) {
        if ((*req.cpu_mask)[w] >> b & 1u) CPU_SET_S(w * 64 + static_cast<size_t>(b), size, cpus);
      }
    }
    if (::sched_setaffinity(0, size, cpus) != 0) fail(StartStep::kAffinity);
    CPU_FREE(cpus);
  }
  // Sources and the report pipe go above the targets first, so that placing
  // one descriptor never overwrites another still needed.
  const int n = static_cast<int>(req.files.size());
  if (report >= 0 && report < n) {
    int moved = ::fcntl(report, F_DUPFD_CLOEXEC, n);
    if (moved < 0) fail(StartStep::kFiles);
    report = moved;
  }
  for (int& fd : req.files) {
    if (fd < n) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, n);
      if (moved < 0) fail(StartStep::kFiles);
      fd = moved;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (::dup3(req.files[i], i, 0) < 0) fail(StartStep::kFiles);
  }
  // Nothing of the server stays open in the controller (its socket, the
  // received copies), so no workload inherits it; what stays is the report
  // pipe and the pipes a spare made ahead for its controller (all above the
  // placed descriptors).
  std::vector<int> keep = process::StockedFiles();
  if (report >= 0) keep.push_back(report);
  std::sort(keep.begin(), keep.end());
  unsigned from = static_cast<unsigned>(n);
  for (int fd : keep) {
    if (fd < n) continue;
    if (static_cast<unsigned>(fd) > from) closeFrom(from, static_cast<unsigned>(fd) - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  closeFrom(from, ~0U);
  if (!req.dir.empty() && ::chdir(req.dir.c_str()) != 0) fail(StartStep::kChdir);
  static std::vector<char*> envp;
  for (auto& e : req.env) envp.push_back(e.data());
  envp.push_back(nullptr);
  environ = envp.data();
  if (report >= 0) ::close(report);

  Error err = ExecuteGroupControllerCmd(req.args, std::cout, std::cerr);
  int code = ControllerExitCode(err);
  std::cout.flush();
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  ::_exit(code);
}

void reply(int sock, const ControllerReply& r) { (void)::send(sock, &r, sizeof r, MSG_NOSIGNAL); }

// One packet of the manager's.
struct Received {
  bool end = false;          // end of input
  bool spareWanted = false;  // a SpareWanted
  bool wake = false;         // a SpareWake
  // A request, its descriptors placed in `files` but for the report pipe's
  // writer (`report`, -1: none); empty for a malformed one, whose received
  // descriptors are closed.
  std::optional<ControllerRequest> req;
  std::vector<int> fds;  // every received descriptor
  int report = -1;
};

// Buffers of a full-size request, made once: every controller inherits
// them, and a spare has them in its own memory before its request comes.
std::vector<char>& requestBuffer() {
  static std::vector<char> buf(process::kMaxControllerRequestBytes);
  return buf;
}

std::vector<char>& controlBuffer() {
  static std::vector<char> control(CMSG_SPACE(sizeof(int) * process::kMaxControllerRequestFiles));
  return control;
}

// Receives one packet on `sock`; false on a receive error.
bool receive(int sock, Received* in) {
  std::vector<char>& buf = requestBuffer();
  std::vector<char>& control = controlBuffer();
  msghdr msg{};
  iovec iov{buf.data(), buf.size()};
  const ssize_t got = util::RetryOnEINTR([&] {
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    return ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  });
  if (got < 0) return false;
  if (got == 0) {
    in->end = true;
    return true;
  }
  in->fds = process::ReceivedFiles(msg);
  static_assert(sizeof(process::SpareWanted) == sizeof(process::SpareWake));
  if (got == static_cast<ssize_t>(sizeof(process::SpareWanted)) && in->fds.empty()) {
    uint32_t magic = 0;
    std::memcpy(&magic, buf.data(), sizeof magic);
    if (magic == process::kSpareWantedMagic) {
      in->spareWanted = true;
      return true;
    }
    if (magic == process::kSpareWakeMagic) {
      in->wake = true;
      return true;
    }
  }
  auto req = process::DecodeControllerRequest(buf.data(), static_cast<size_t>(got));
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !req.ok() || req->files.size() != in->fds.size()) {
    for (int fd : in->fds) ::close(fd);
    in->fds.clear();
    return true;
  }
  in->req = std::move(*req);
  in->req->files = in->fds;
  if (in->req->report) {
    in->report = in->req->files.back();
    in->req->files.pop_back();
  }
  return true;
}

// The spare: made before it is asked for, it waits on `sock` for one
// request and then becomes the controller for it. Until then it ends with
// the agent (SIGKILL as its parent-death signal) and at the end of input.
[[noreturn]] void runSpare(int sock, pid_t agent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ::_exit(1);
  const auto self = static_cast<int32_t>(::syscall(SYS_getpid));
  if (::send(sock, &self, sizeof self, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof self)) ::_exit(1);
  // The agent may have died before the signal was set.
  if (::getppid() != agent) ::_exit(1);
  char name[17] = {};
  (void)::prctl(PR_GET_NAME, name, 0, 0, 0);
  (void)::prctl(PR_SET_NAME, process::kSpareControllerName, 0, 0, 0);
  PrepareControllerRun();
  // The pipes its controller makes (the signal thread's wake-up, the
  // workload's exec report), above every descriptor a request places.
  process::RefillStartStock({2, 0, static_cast<int>(process::kMaxControllerRequestFiles)});
  // The kernel writes the request into these.
  for (std::vector<char>* b : {&requestBuffer(), &controlBuffer()}) {
    for (size_t i = 0; i < b->size(); i += 4096) (*b)[i] = 0;
  }
  Received in;
  for (;;) {
    if (!receive(sock, &in) || in.end) ::_exit(0);
    if (!in.wake) break;
    // The request is near: it is looked for without sleeping for a while,
    // so that it finds this process running.
    (void)process::SpinUntilReadable(sock, process::kSpareWakeSpin);
    in = Received{};
  }
  if (!in.req) ::_exit(0);
  (void)::prctl(PR_SET_NAME, name, 0, 0, 0);
  // The socket goes with every other descriptor the controller does not
  // keep (runController closes them all).
  runController(*in.req, in.report, agent, self);
}

// Makes the next spare and offers it to the manager: its socket goes first,
// so that the manager holds it whatever happens to this server after the
// spare exists.
void makeSpare(int sock, pid_t agent) {
  process::SpareOffer offer;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    offer.err = errno;
    (void)::send(sock, &offer, sizeof offer, MSG_NOSIGNAL);
    return;
  }
  // Room for the largest request.
  int bufSize = static_cast<int>(2 * process::kMaxControllerRequestBytes);
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  const int sent = process::SendPacket(sock, &offer, sizeof offer, {sv[0]});
  ::close(sv[0]);
  if (sent != 0) {
    ::close(sv[1]);
    return;
  }
  long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (pid == 0) {
    ::close(sock);
    runSpare(sv[1], agent);
  }
  // A spare that could not be made shows as the end of its socket.
  ::close(sv[1]);
}

}  // namespace

int ServeGroupControllers(int sock, pid_t agent) {
  // The server ends with the agent: its socket's end of input tells of an
  // orderly end, the parent-death signal of any other.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return 1;
  if (::getppid() != agent) return 1;
  // What every controller does first, done once here: the controllers
  // inherit it.
  (void)terminology::GetProductFullName();
  (void)terminology::GetAgentBinaryName();
  ::tzset();
  (void)logging::ProcessLogger();
  PrepareControllerRun();
  makeSpare(sock, agent);
  for (;;) {
    Received in;
    if (!receive(sock, &in)) return 1;
    if (in.end) return 0;
    if (in.spareWanted) {
      makeSpare(sock, agent);
      continue;
    }
    if (in.wake) continue;  // for spares only
    if (!in.req) {
      reply(sock, {0, process::kControllerBadRequest, EPROTO});
      continue;
    }
    auto closeReceived = [&in] {
      for (int fd : in.fds) ::close(fd);
    };
    // A bare clone: no fork handlers run, and the controller becomes the
    // agent's child instead of this server's.
    long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (pid == 0) {
      ::close(sock);
      runController(*in.req, in.report, agent, -1);
    }
    int cloneErr = errno;
    closeReceived();
    if (pid < 0) {
      reply(sock, {0, process::kControllerForkFailed, cloneErr});
      continue;
    }
    reply(sock, {static_cast<int32_t>(pid), process::kControllerStarted, 0});
  }
}

bool RunServeCommand(const std::vector<std::string>& args, std::ostream& err, int* code) {
  if (args.empty() || args[0] != process::kServeControllersCommand) return false;
  int sock = -1;
  long agent = -1;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    char* end = nullptr;
    if (a.rfind("--socket-fd=", 0) == 0) {
      sock = static_cast<int>(std::strtol(a.c_str() + 12, &end, 10));
    } else if (a.rfind("--agent-pid=", 0) == 0) {
      agent = std::strtol(a.c_str() + 12, &end, 10);
    }
    if (!end || *end != '\0') {
      err << "Error: unexpected argument " << a << "\n";
      *code = 2;
      return true;
    }
  }
  if (sock < 0 || agent <= 0) {
    err << "Error: " << process::kServeControllersCommand << " needs --socket-fd and --agent-pid\n";
    *code = 2;
    return true;
  }
  (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
  *code = ServeGroupControllers(sock, static_cast<pid_t>(agent));
  return true;
}

}  // namespace lumetra::agentcmd
