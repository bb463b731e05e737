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

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "tessan-agent/process/oscommand.h"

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
  std::string dir;  // empty: the server's
  bool setsid = false;
  bool setpgid = false;
  int pdeathsig = 0;
  std::optional<CpuMask> cpu_mask;
  // The descriptors that become 0, 1, 2, 3, ... of the controller.
  std::vector<int> files;
};

// Outcomes beside the StartStep numbers (a failed set-up step of a made
// controller, which the requester has to reap).
inline constexpr int32_t kControllerStarted = 0;
inline constexpr int32_t kControllerForkFailed = -1;  // no controller made; `err` holds the errno
inline constexpr int32_t kControllerBadRequest = -2;  // the server could not read the request

struct ControllerReply {
  int32_t pid = 0;
  int32_t outcome = kControllerStarted;
  int32_t err = 0;
};

// The bytes of `req` (its descriptors travel separately); an error when they
// exceed kMaxControllerRequestBytes.
Result<std::string> EncodeControllerRequest(const ControllerRequest& req);
// Reads a request from `data`; `files` stays empty.
Result<ControllerRequest> DecodeControllerRequest(const char* data, size_t size);

// The manager's side: starts the server and hands it controller commands.
// Not thread-safe by itself: one caller at a time (the manager's spawner
// thread), which also stays the parent thread of every controller.
class controllerServer {
 public:
  // `program`: the controller program, run in its serving mode.
  explicit controllerServer(std::string program);
  ~controllerServer();
  controllerServer(const controllerServer&) = delete;
  controllerServer& operator=(const controllerServer&) = delete;

  // Starts the server unless it runs; false when it cannot be started.
  bool ensureRunning();
  // Starts the controller command `cmd` (argument 0: the controller
  // program) through the server and makes `cmd` adopt its pid. When the
  // server has died or fails, it is restarted once for this start; a second
  // failure, or a command the server cannot carry, starts `cmd` by exec.
  Error start(Cmd& cmd);
  // Ends the server: closes its socket and reaps it.
  void stop();

  // The pid of the running server, -1 when none.
  pid_t serverPid() const;
  // Starts served so far, and starts that went to exec instead.
  int served() const { return served_; }
  int fallbacks() const { return fallbacks_; }

 private:
  enum class Outcome { kStarted, kLaunchFailed, kServerFailed, kUnsuitable };
  Outcome request(Cmd& cmd, Error* err);
  void discard(bool kill);

  std::string program_;
  std::unique_ptr<Cmd> server_;
  int sock_ = -1;
  bool disabled_ = false;
  int served_ = 0;
  int fallbacks_ = 0;
};

}  // namespace lumetra::process
