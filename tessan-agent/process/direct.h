#pragma once
// Direct commands: a launch command run to completion on the engine's own
// host, without an agent. The run is bound to a context (its end kills the
// whole process group), both outputs are collected in memory (at most
// kMaxCommandOutputBytes each), and the wait for output after the process has
// ended is bounded by a grace period.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "tessan-agent/process/launch.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::process {

// The result of a command run to completion.
struct CommandResult {
  int Rc = -1;  // the exit code; -1 when a signal ended it or it did not run
  std::string Stdout;
  std::string Stderr;
};

// How long output may take to reach its end after the process has ended, and
// how long a process may outlive the end of its context.
inline constexpr std::chrono::milliseconds kDirectCommandGracePeriod{2000};

// Binds `cmd`, which leads a process group of its own, to `ctx`: when the
// context ends while it runs, the whole group is killed, and the process
// again should it outlive the end by kDirectCommandGracePeriod.
void BindKillingGroup(Cmd& cmd, const Context& ctx);

// The prepared operating-system command of `lc`: validated, refused with
// ErrUnsupportedLaunchRequest() when privileged or with an affinity, its
// working directory checked, bound to `ctx` and started in a new process
// group that the end of the context kills.
Result<std::unique_ptr<Cmd>> NewDirectCommand(const Context& ctx, const LaunchCommand& lc);

// Runs `lc` to completion. The result is present whenever the run got as far
// as starting or trying to start; the error may come with it (an exit code
// other than 0 is a result with `Rc` set and an exit error).
std::pair<std::optional<CommandResult>, Error> RunDirectCommand(const Context& ctx, const LaunchCommand& lc);

// One collected output stream: a pipe whose read end a task reads to its end
// into memory.
class commandOutput {
 public:
  ~commandOutput();
  commandOutput(const commandOutput&) = delete;
  commandOutput& operator=(const commandOutput&) = delete;

  // The write end, for the command.
  int writer() const { return writer_; }
  // Closes the run's own copy of the write end, then waits for the output's
  // end or for `grace`, whichever comes first. On time-out the read is
  // stopped and the bytes read so far come back with the grace-period error.
  std::pair<std::string, Error> wait(std::chrono::milliseconds grace);
  void close();

 private:
  friend Result<std::unique_ptr<commandOutput>> newCommandOutput(std::string name);
  explicit commandOutput(std::string name) : name_(std::move(name)) {}
  void Collect();

  std::string name_;
  int reader_ = -1;
  int writer_ = -1;
  int stop_ = -1;  // eventfd that tells the collecting task to stop
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string data_;
  size_t dropped_ = 0;
  Error err_;
};

// A pipe and its collecting task; `name` names the stream in errors.
Result<std::unique_ptr<commandOutput>> newCommandOutput(std::string name);

}  // namespace lumetra::process
