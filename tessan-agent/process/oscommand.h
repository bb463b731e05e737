#pragma once
// An operating-system command: one program to start with its argument
// vector, environment, working directory, standard streams, extra inherited
// descriptors and process attributes, then to wait for. Optionally bound to a
// context: when the context ends while the process runs, a cancellation hook
// runs (by default SIGKILL to the process), and a process still running a
// grace period later is killed.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::process {

// A CPU set of 65,536 bits: CPU n is bit n mod 64 of word n div 64.
using CpuMask = std::vector<uint64_t>;
inline constexpr size_t kCpuMaskWords = 1024;

// How a process ended.
struct ProcessState {
  bool exited = false;  // ended through exit; `exit_code` holds its code
  int exit_code = -1;
  bool signaled = false;  // ended by a signal; `signal` holds it
  int signal = 0;
  bool Success() const { return exited && exit_code == 0; }
  // The exit code, or -1 when the process ended by a signal.
  int ExitCode() const { return exited ? exit_code : -1; }
};

// The error of a process that did not exit with code 0: "exit status 3",
// "signal: killed".
class ExitError final : public ErrorValue {
 public:
  explicit ExitError(ProcessState state) : state_(state) {}
  std::string Text() const override;
  const ProcessState& State() const { return state_; }

 private:
  ProcessState state_;
};

// "executable file not found in $PATH"
const Error& ErrNotFound();
// "cannot run executable found relative to current directory"
const Error& ErrDot();
// What a cancellation hook returns when the process had already finished.
const Error& ErrProcessDone();

// The failed lookup of an executable: `exec: "<name>": <cause>`.
class LookupError final : public ErrorValue {
 public:
  LookupError(std::string name, Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  Error cause_;
};

// `s` quoted as messages quote texts (util::QuoteText).
inline std::string Quote(const std::string& s) { return util::QuoteText(s); }

// The process's own environment, as "NAME=value" entries.
std::vector<std::string> ProcessEnviron();

// The core file and open file limits a program started with, recorded by
// RecordStartLimits (known is false before, or when they could not be read).
// Every program started through Cmd gets them back, whatever this process
// changed in its own since.
struct StartResourceLimits {
  bool known = false;
  rlimit core{};
  rlimit nofile{};
};
const StartResourceLimits& StartLimits();

// Records this process's limits as its start limits, once: the first call
// decides. Called at the start of a program, before it changes them.
void RecordStartLimits();

// Records the start limits, then turns core files off (the soft limit 0,
// the hard one kept) for this process: its memory holds secrets.
void DisableOwnCoreDumps();

// DisableOwnCoreDumps, and the soft limit of open files raised to the hard
// one. Called at the start of a program that serves peers, before it makes
// threads. The programs it starts get the limits it started with.
void LimitOwnResources();

// The step of a new process's set-up, between its creation and its program,
// that failed.
enum class StartStep : int { kSetsid = 1, kSetpgid, kPdeathsig, kAffinity, kFiles, kChdir, kExec };

// The start error of a process whose set-up failed at `step` with `err`, for
// program `path` and working directory `dir`: what Cmd::Start returns.
Error StartStepError(StartStep step, int err, const std::string& path, const std::string& dir);

class Cmd {
 public:
  Cmd() = default;
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  // What to run. `path` is the program; `args` the whole argument vector,
  // argument 0 included.
  std::string path;
  std::vector<std::string> args;
  // The environment; absent: the process's own, with PWD set to the absolute
  // working directory when `dir` is given.
  std::optional<std::vector<std::string>> env;
  std::string dir;
  // Descriptors for the standard streams; -1: the null device. They stay the
  // caller's: the command never closes them.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Further descriptors the process inherits as 3, 4, ...
  std::vector<int> extra_files;
  // Process attributes.
  bool setpgid = false;    // a new process group whose id is the pid
  bool setsid = false;     // a new session
  int pdeathsig = 0;       // signal the process gets when its parent thread ends
  // Every signal at its default in the process, ignored ones included (by
  // default a signal this process ignores, other than SIGPIPE, stays ignored).
  bool default_signals = false;
  std::optional<CpuMask> cpu_mask;  // set in the new process before it runs its program
  // An open cgroup v2 directory: the new process enters that cgroup before it
  // runs its program, so everything it starts is inside from the first
  // instruction. A failure to enter leaves it where it was.
  int cgroup_fd = -1;
  // Found while preparing (a failed executable lookup): the start fails with
  // it and creates no process.
  Error start_err;

  // Binds the command to `ctx`. When the context ends while the process runs,
  // `cancel` runs (SIGKILL to the process when empty): an ErrProcessDone()
  // answer counts as nothing to do, success makes Wait report the context's
  // error unless the process failed on its own, any other error is reported
  // by Wait. A process still running `grace` after the context ended is
  // killed.
  void BindContext(Context ctx, std::function<Error()> cancel, std::chrono::milliseconds grace);

  // Starts the process. The context's error when it has already ended.
  Error Start();
  // Takes on `pid`, a child of this process started elsewhere from this
  // command's description, as if Start had started it: Wait, the context
  // binding and Pid work on it. The context's error when it has already
  // ended (the process is then left to the caller).
  Error Adopt(pid_t pid);
  // Waits for the process to end, once, after a successful Start. None for an
  // exit with code 0, an ExitError for any other end, or what the context
  // binding reports.
  Error Wait();

  // The cancellation hook given to BindContext (empty when none); may be
  // replaced before Start.
  std::function<Error()>& CancelHook() { return cancel_; }

  // Sends `sig` to `target` (kill()'s reading: a negative number is a
  // group) while this command's process has not been reaped: until then its
  // pid, and the group it leads, cannot name anyone else. 0, ESRCH once the
  // process has been reaped (or never started), or kill()'s errno.
  int SignalUnlessReaped(pid_t target, int sig);
  // Runs `send` while this command's process has not been reaped (no reap
  // begins meanwhile); ESRCH once it has been (or never started).
  int UnlessReaped(const std::function<int()>& send);

  pid_t Pid() const { return pid_; }
  const std::optional<ProcessState>& State() const { return state_; }
  // The environment the process gets (or got): `env`, or the process's own
  // with PWD as described above; before duplicates are removed.
  std::vector<std::string> Environ() const;

 private:
  void Watch();
  void Started(pid_t pid);

  pid_t pid_ = -1;
  std::optional<ProcessState> state_;
  std::optional<Context> ctx_;
  std::function<Error()> cancel_;
  std::chrono::milliseconds grace_{0};
  std::function<void()> remove_after_done_;
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ctx_done_ = false;
  bool exited_ = false;
  bool reaped_ = false;  // set under mu_ before the pid is given back
  Error watch_err_;
};

// `env` with one entry per name, the later entry of a name winning, in the
// order of the entries kept.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);
// The same; an environment whose names are all different (the usual case)
// is returned as it is, without a copy.
std::vector<std::string> DedupEnv(std::vector<std::string>&& env);

// This process's environment (environ) as it is, when no name repeats in
// it: its own entries, which stay valid meanwhile (setenv and unsetenv never
// free them). Empty when a name repeats, or when there is none.
std::vector<char*> InheritedEnvironmentInPlace();

// Whether starts may have the kernel reset the child's caught signals as it
// makes the child (clone3 with CLONE_CLEAR_SIGHAND, tried at the next start
// and used from then on where the kernel has it), rather than the child
// resetting each one itself. On by default; off for tests of the other way.
void UseKernelHandlerReset(bool use);

// Makes the stack that the calling thread's starts run their children on
// and writes the part they use, so that a start made later by this thread,
// or by this thread's copy in a process made from this one by fork or
// clone, finds it in place and in this process's own memory.
void PrepareChildStack();

}  // namespace lumetra::process
