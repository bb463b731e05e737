#pragma once
// Group controllers made by a prepared process. Exec'ing the controller
// program costs a start (exec, loading, initialisation) of a millisecond or
// two for every process the manager starts; instead the manager keeps one
// instance of the controller program running in its serving mode and sends
// it, over a sequenced-packet socket, what an exec'd controller would get:
// its command line, environment, working directory, process attributes and
// descriptors. The server makes each controller with clone(CLONE_PARENT), so
// the controller is the manager's own child, exactly as an exec'd one would
// be, and answers its pid.
//
// The wire format, one packet each way per controller:
//  request: header, then the CPU mask words, then the argument vector, the
//           environment and the working directory as NUL-terminated
//           strings; the descriptors (0, 1, 2, 3, ... of the controller) ride
//           along as SCM_RIGHTS.
//  reply:   the controller's pid and the outcome (ControllerReply).
//
// So that a start does not wait for the server to wake and make a process,
// the server keeps one controller made in advance, a spare: a copy of itself
// that has done what does not depend on a request and waits for one on a
// socket of its own. The server sends the manager the manager's end of that
// socket (a SpareOffer with the descriptor as SCM_RIGHTS) before it makes
// the spare; the spare's first packet on it is its pid (a 32-bit number),
// and a request sent there is carried out by the spare as the server's
// controllers carry it out, without a reply packet: the pid and a failed
// set-up come on the request's report pipe. The server makes a spare when it
// starts and then each time the manager sends a SpareWanted packet. Ahead of
// the request the manager may send the spare SpareWake packets: each keeps
// the spare looking for its request without sleeping for a while
// (kSpareWakeSpin), so that the request does not have to wake it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "tessan-agent/process/oscommand.h"

struct msghdr;

namespace lumetra::process {

// The hidden command of the controller program that serves controllers:
// `<program> serve-group-controllers --socket-fd=N --agent-pid=P`.
inline constexpr const char* kServeControllersCommand = "serve-group-controllers";

// Limits of one request: larger ones start the controller by exec instead.
inline constexpr size_t kMaxControllerRequestBytes = size_t{128} << 10;
inline constexpr size_t kMaxControllerRequestFiles = 16;

// What one controller gets.
struct ControllerRequest {
  // The controller's command line without argument 0.
  std::vector<std::string> args;
  std::vector<std::string> env;
  // When not empty, sent in place of `env`: entries that stay valid until
  // the request is encoded (the inherited environment as it is).
  std::vector<char*> envInPlace;
  std::string dir;  // empty: the server's
  bool setsid = false;
  bool setpgid = false;
  int pdeathsig = 0;
  std::optional<CpuMask> cpu_mask;
  // The descriptors that become 0, 1, 2, 3, ... of the controller.
  std::vector<int> files;
  // The last of `files` is not placed: it is the writer of a pipe on which
  // the made controller reports a failed set-up step (a StartStep and an
  // errno, two 32-bit numbers) and which it closes once set up.
  bool report = false;
};

// The outcome of a request. The server answers as soon as the controller
// exists; a failure of its set-up comes on the request's report pipe.
inline constexpr int32_t kControllerStarted = 0;
inline constexpr int32_t kControllerForkFailed = -1;  // no controller made; `err` holds the errno
inline constexpr int32_t kControllerBadRequest = -2;  // the server could not read the request

struct ControllerReply {
  int32_t pid = 0;
  int32_t outcome = kControllerStarted;
  int32_t err = 0;
};

inline constexpr uint32_t kSpareWantedMagic = 0x4c515357;  // "WSQL"
inline constexpr uint32_t kSpareOfferMagic = 0x4c51534f;   // "OSQL"
inline constexpr uint32_t kSpareWakeMagic = 0x4c515341;    // "ASQL"

// The manager asks for the next spare.
struct SpareWanted {
  uint32_t magic = kSpareWantedMagic;
};

// The manager tells a spare that its request is near: sent on the spare's
// socket ahead of the request, it keeps the spare awake for it.
struct SpareWake {
  uint32_t magic = kSpareWakeMagic;
};

// The server's answer to SpareWanted (and its first packet): with the
// manager's end of the spare's socket as SCM_RIGHTS, or, when no spare could
// be made, without a descriptor and with the errno in `err`.
struct SpareOffer {
  uint32_t magic = kSpareOfferMagic;
  int32_t err = 0;
};

// The command name (comm) a spare shows while it waits for its request; it
// takes back the server's once it has one.
inline constexpr const char* kSpareControllerName = "gc-spare";

// The bytes of `req` (its descriptors travel separately); an error when they
// exceed kMaxControllerRequestBytes.
Result<std::string> EncodeControllerRequest(const ControllerRequest& req);
// Reads a request from `data`; `files` stays empty.
Result<ControllerRequest> DecodeControllerRequest(const char* data, size_t size);

// Sends the `n` bytes at `data` as one packet on `sock`, with `files` as
// SCM_RIGHTS when there are any (again after an interruption, never
// raising SIGPIPE); 0 or the errno.
int SendPacket(int sock, const void* data, size_t n, const std::vector<int>& files);
// The descriptors that came as SCM_RIGHTS with the received packet `msg`,
// in the order they came.
std::vector<int> ReceivedFiles(const msghdr& msg);

// How long a start's waits for a served controller (its pid, its set-up,
// the workload's pid) keep their processor busy before they sleep: each
// answer comes within a few hundred microseconds, and a thread that sleeps
// meanwhile pays the processor's wake-up and cold caches on every start.
inline constexpr std::chrono::microseconds kStartAnswerSpin{1000};

// Whether `fd` became readable (data, end of file or an error) within
// `budget`, looked at without sleeping, so that the read that follows does
// not wait. False at once where fewer than four processors may run this
// process: the processor a wait keeps busy would be taken from the
// controller and the workload it waits for. Between looks the processor is
// offered to any thread queued on it, such as the controller or workload
// this thread just woke, which would otherwise wait for the spin to end.
bool SpinUntilReadable(int fd, std::chrono::microseconds budget);

// How long a woken spare looks for its request without sleeping: a start
// reaches its request within a few hundred microseconds of its wake.
inline constexpr std::chrono::microseconds kSpareWakeSpin{2000};

// The manager's side: starts the server and hands it controller commands,
// one request at a time. The server, and with it every controller it makes,
// is the child of the thread that started it (the owner thread): the server
// is started, restarted and the exec fallback run on that thread only, while
// requests to a running server may come from any thread.
class controllerServer {
 public:
  // `program`: the controller program, run in its serving mode.
  explicit controllerServer(std::string program);
  ~controllerServer();
  controllerServer(const controllerServer&) = delete;
  controllerServer& operator=(const controllerServer&) = delete;

  // Owner thread: starts the server unless it runs; false when it cannot be
  // started.
  bool ensureRunning();
  // Any thread: starts the controller command `cmd` (argument 0: the
  // controller program) through the running server and makes `cmd` adopt its
  // pid. False, with nothing started, when no server runs, when it failed
  // (it is dropped) or when it cannot carry `cmd`: the caller then calls
  // start on the owner thread. True: `*err` holds the start's result.
  bool serve(Cmd& cmd, Error* err);
  // Owner thread: as serve, but a server that is not running or fails is
  // restarted once for this start; a second failure, or a command the server
  // cannot carry, starts `cmd` by exec.
  Error start(Cmd& cmd);
  // Ends the server for good: kills and reaps it and its unused spare;
  // later starts go by exec.
  void stop();
  // Any thread: asks the server for the next spare when it has none and none
  // is on its way; it waits neither for the spare nor for another thread
  // that holds the server (that thread's start asks after itself). Called
  // after a start, off its path.
  void replenish();
  // Any thread: a start is on its way. The spare on offer, if any, is woken
  // now, so that it is up and looking when the start's request comes
  // instead of being woken by it. Never waits: while another thread holds
  // the manager it does nothing, and a spare woken within kSpareWakeSpin is
  // not woken again.
  void prime();

  // The pid of the running server, -1 when none.
  pid_t serverPid() const;

  // Starts served so far, and starts that went to exec instead.
  int served() const {
    std::lock_guard<std::mutex> lock(mu_);
    return served_;
  }
  int fallbacks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fallbacks_;
  }

 private:
  enum class Outcome { kStarted, kLaunchFailed, kServerFailed, kUnsuitable, kSpareGone };
  // A spare on offer: the manager's end of its socket and, once it said so,
  // its pid.
  struct spare {
    int fd = -1;
    pid_t pid = 0;
    // When it was last woken (prime); the epoch when never.
    std::chrono::steady_clock::time_point woken{};
  };
  Outcome request(Cmd& cmd, Error* err);
  // Hands `cmd` to a spare; kSpareGone: the spare had ended before it took
  // the request (it is reaped), nothing was started.
  Outcome requestSpare(Cmd& cmd, const std::string& bytes, std::vector<int>& files, spare s, int report[2],
                       Error* err);
  // Takes the packets the server sent without being asked (spare offers)
  // without waiting; false when the server ended or broke the protocol.
  bool takeOffers();
  // Handles one unasked packet received on the server's socket.
  bool takeOffer(ssize_t got, const msghdr& msg);
  // Ends `s`: its pid is awaited for at most `timeout_ms`, then the spare is
  // killed and reaped.
  static void endSpare(spare& s, int timeout_ms);
  bool ensureRunningLocked();
  void discard(bool kill);

  mutable std::mutex mu_;
  std::string program_;
  std::unique_ptr<Cmd> server_;
  int sock_ = -1;
  bool disabled_ = false;
  bool stopped_ = false;  // stop() was called: no server is started again
  std::optional<spare> spare_;
  bool spareWanted_ = false;  // a spare is on its way
  bool serverBroke_ = false;  // prime found the server ended or broken
  int served_ = 0;
  int fallbacks_ = 0;
  // /dev/null, opened by the first request that needs it, for standard
  // streams that a start leaves unset; closed by stop().
  int devNull_ = -1;
};

}  // namespace lumetra::process
