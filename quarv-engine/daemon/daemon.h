#pragma once
// Starting the daemon as a separate process of this same program, watching
// it, and killing it.
//
// Two start modes exist. Detached: the child leads a new process group of
// its own and writes nothing to the terminal, so Ctrl-C at the terminal does
// not reach it and it outlives the command line (`daemon start` and the
// autostart of every command). Attached: the child stays in the caller's
// process group, shares its standard error, and its end is logged (the MCP
// server's own engine).
//
// The daemon is always started from the running program itself: pass
// SelfExecutable() as the executable. It names the program image this
// process runs, not whatever a name in the search path or a relative first
// argument resolves to later.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::daemon {

// "/proc/self/exe": the image of the running program. Executing it starts
// this very program even when its file was moved or replaced meanwhile.
const std::string& SelfExecutable();

// The path the running program was started from, for display (the child's
// first argument); "/proc/self/exe" when it cannot be read.
std::string SelfExecutableDisplayPath();

// How a child ended, as a wait result: "exit status <n>" for a non-zero
// status, "signal: <name>" when a signal ended it.
class ExitError final : public ErrorValue {
 public:
  explicit ExitError(int wait_status) : status_(wait_status) {}
  std::string Text() const override;
  // The exit status, or -1 when a signal ended the child.
  int ExitCode() const;
  // The signal that ended the child, or 0.
  int Signal() const;
  int WaitStatus() const { return status_; }

 private:
  int status_;
};

// A started child, shared by the starter and one watcher task that reaps it.
// A default-constructed handle stands for no process: its PID is 0 and Wait
// and KillAndWait succeed at once.
class StartedProcess {
 public:
  StartedProcess() = default;

  explicit operator bool() const { return state_ != nullptr; }
  int64_t PID() const;
  // Blocks until the child has ended and been reaped; its wait result (null
  // for exit status 0, an ExitError otherwise). Any number of callers, any
  // number of times.
  Error Wait() const;
  // Waits at most `timeout`; nullopt when the child still runs.
  std::optional<Error> WaitFor(std::chrono::milliseconds timeout) const;
  // Whether the watcher has recorded the child's end.
  bool Exited() const;
  // An ended child: its stored wait result, nothing is signalled. A running
  // child: SIGKILL, then Wait; success once it is gone (its wait result,
  // death by the signal, is dropped). A failed signal gives the joined
  // error of the failure and the wait result.
  Error KillAndWait() const;
  // The exit code: the status, -1 after a signal; nullopt while running or
  // for no process.
  std::optional<int> ExitCode() const;
  // What a detached child has written to its standard output and error so
  // far (at most 64 KiB), without waiting; "" for an attached child.
  std::string Output() const;

  struct State;

 private:
  friend Result<StartedProcess> Start(const std::string&, const std::vector<std::string>&, bool, bool);
  explicit StartedProcess(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A failed start of a child that said why: the wait result (or other
// failure) and what the child wrote. Prints as "<failure>: <output>".
class StartFailure final : public ErrorValue {
 public:
  StartFailure(Error cause, std::string output) : cause_(std::move(cause)), output_(std::move(output)) {}
  std::string Text() const override { return cause_->Text() + ": " + output_; }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& Output() const { return output_; }

 private:
  Error cause_;
  std::string output_;
};

// `err` with what the child wrote, as a StartFailure: its last 20 lines,
// each repeated line once and empty lines dropped; `err` itself when the
// child wrote nothing.
Error WithStartOutput(const Error& err, const std::string& output);

// The child's output carried by a StartFailure in the error's tree; "" for
// none.
std::string StartOutputOf(const Error& err);

// Starts `executable` with `arguments` (not including the first argument,
// which is the executable's display path). Standard input goes to the null
// device, the environment and working directory are the caller's, signal
// dispositions and mask are reset and no descriptor beyond standard error
// is inherited. With `detach` the child leads a new process group and its
// standard output and error go to a pipe of this process, whose content
// StartedProcess::Output gives (a daemon stops writing there once it
// serves); otherwise it shares the caller's group and standard error, and
// its standard output goes to the null device.
//
// The child is then watched for 100 ms: when it ends in that time with a
// failure, Start fails with its wait result, with what it wrote
// (WithStartOutput), and the handle is dropped;
// when it ends with status 0, Start succeeds with the handle of an ended
// process. With `attach` a task logs the child's end.
Result<StartedProcess> Start(const std::string& executable, const std::vector<std::string>& arguments, bool detach,
                             bool attach);

// Waits until `process` has ended or `timeout` has passed: its wait result
// when it ended, success when it still runs (and, with `attach`, a task
// starts that logs its end).
Error CheckIsRunning(const StartedProcess& process, std::chrono::milliseconds timeout, bool attach);

// Waits for the process and logs its end with "PID" and "exit-code": error
// level "Attached daemon process exited with an error" (with "error") for a
// failure, info level "Attached daemon process exited" otherwise.
void LogAttachedProcessExit(const StartedProcess& process);

// Whether the process `pid` is a daemon of `executable` (this program unless
// said otherwise) run by this user: the same program file (its image in
// /proc/<pid>/exe), "daemon start" on its command line and the caller's
// real user id. Success, or an error saying why not. Process 1 and the
// calling process are never daemons to kill.
Error CheckIsOwnDaemon(int64_t pid, const std::string& executable = SelfExecutable());

// Whether the process `pid` runs, belongs to this user and was started as a
// daemon ("daemon start" on its command line), by whichever copy of the
// program.
bool IsRunningDaemonOfThisUser(int64_t pid);

// Whether the program file process `pid` runs is gone (removed or replaced
// by another file since it started): no copy of the program can then be
// the one that started it.
bool ProgramFileGone(int64_t pid);

// Sets this process's soft core-file limit to 0 (the hard limit stays, so a
// child may raise its own again): the daemon's memory holds the HTTP token,
// agent tokens, private keys and parameter values, which a core file would
// write out readable by whoever reads the system's cores. Not done through
// PR_SET_DUMPABLE, which would also hide /proc/<pid>/exe from this user's
// own `daemon stop` (CheckIsOwnDaemon).
Error DisableCoreDumps();

// Removes the PID files in `dir` (the state directory) of daemons that no
// longer run: a file whose process is gone, or is no daemon of `executable`
// run by this user (CheckIsOwnDaemon), or whose content names no process.
// Only regular files of this user with a PID file's name are looked at; a
// file naming the calling process, and the file named `keep` (the caller's
// own, which it replaces itself), stay. Each removal is logged at info
// level. Gives the names of the removed files.
std::vector<std::string> RemovePidFilesOfEndedDaemons(const std::string& dir,
                                                      const std::string& executable = SelfExecutable(),
                                                      const std::string& keep = "");

// Groups the operations on daemon processes.
class Daemon {
 public:
  // The daemons handled are those of `executable` (see CheckIsOwnDaemon).
  explicit Daemon(std::string executable = SelfExecutable()) : executable_(std::move(executable)) {}

  // Start as above; logs "Daemon process started" with "PID" at debug level.
  Result<StartedProcess> Start(const std::string& executable, const std::vector<std::string>& arguments, bool detach,
                               bool attach) const;
  // Kills the process named by the PID file at `pid_file`, then deletes the
  // file (missing is fine). The first failing step ends the sequence and is
  // logged ("Could not remove PID file"); success is logged ("Killed
  // process").
  //
  // A PID file outlives a daemon that crashed, and its process id may since
  // belong to another program. So the process is signalled only when it is
  // one of our daemons (CheckIsOwnDaemon); otherwise nothing is signalled,
  // the stale file is removed and the error names the process id and why.
  // The check and the signal address the same process even when the id is
  // reused meanwhile (the process is pinned through a pidfd).
  Error Kill(const std::string& pid_file) const;
  // Sends SIGKILL to the process with this id. Ids that would address a
  // process group or every process (0, negative) are refused.
  Error KillPid(int64_t pid) const;

 private:
  // SIGKILL to `pid` when CheckIsOwnDaemon accepts it, or when it is a
  // running daemon of this user whose program file is gone; otherwise
  // nothing is signalled and `pid_file` is removed as stale.
  Error KillOwnDaemon(int64_t pid, const std::string& pid_file) const;

  std::string executable_;
};

}  // namespace lumetra::daemon
