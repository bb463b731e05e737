/*
 * Resolves what to sample, builds the sampling command and runs it as a child that can be stopped
 * with CTRL+C. Each ProcessRunner has a waiter thread that blocks on the child, stores output and
 * exit code under a mutex and then wakes the callers of Wait. An interrupt moves this program from
 * its own console to the child's, raises CTRL+C there and moves back, with scope guards undoing
 * the steps on failure. As the console belongs to the whole process, a global mutex lets one
 * interrupt run at a time.
 */
#include "zindle-helper/runner/runner.h"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "zindle-helper/cmd_helpers/cmd_helpers.h"
#include "zindle-helper/utils/utils.h"

namespace zindle::runner {
namespace {

using common::Error;
using common::ExitError;
using Clock = std::chrono::steady_clock;

// Serialises every console procedure of the program.
std::mutex globalInterruptMtx;

std::string withCause(const std::string& what, const std::error_code& ec) { return what + ": " + ec.message(); }

// Access denied is only logged, so the caller goes on without a parent console; other failures
// throw.
void reattachToParentConsole(platform::Console& console) {
  std::error_code ec = console.Attach(platform::kAttachParentProcess);
  if (!ec) return;
  if (platform::IsAccessDenied(ec)) {
    spdlog::warn("Failed to attach to parent console due to access denied - avoid using sudo under Windows");
    return;
  }
  throw Error("AttachConsole: " + ec.message(), ec);
}

// Probes by attaching to the child's console every 5 ms until that works, then lets go of it
// again. The guard returns to the parent console on each way out, so the caller has to free that
// one before attaching for real.
void waitForProcessConsole(ProcessRunner& runner, int pid, std::chrono::milliseconds timeout,
                           platform::Console& console) {
  if (timeout.count() <= 0) return;
  if (auto ec = console.Free())
    throw Error(withCause("failed to release current console for process " + std::to_string(pid), ec));
  struct Reattach {
    platform::Console& console;
    // Runs during unwinding as well, so an exception must not leave the destructor.
    ~Reattach() {
      try {
        reattachToParentConsole(console);
      } catch (const std::exception& e) {
        spdlog::error("Failed to re-attach to parent console in waitForProcessConsole (error: {})", e.what());
      }
    }
  } reattach{console};
  auto deadline = Clock::now() + timeout;
  while (runner.IsRunning()) {
    // Tried before the deadline is checked, so even a very short timeout gets one attempt.
    if (!console.Attach(pid)) {
      (void)console.Free();
      return;
    }
    if (Clock::now() > deadline) throw Error("timeout waiting for process " + std::to_string(pid) + " to receive a console");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw Error("process " + std::to_string(pid) + " is not running");
}

// Throws in each case, even after a successful kill, so the caller learns that the child did not
// stop by itself. The logged grace is cut to whole seconds: 1500 ms shows as 1.
void handleInterruptTimeout(ProcessRunner& runner, int pid, std::chrono::milliseconds grace, bool killOnTimeout) {
  if (killOnTimeout) {
    spdlog::warn("Process {} did not exit within the {} seconds grace period ... forcefully terminating it.", pid,
                 std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    try {
      runner.Kill();
    } catch (const std::exception& e) {
      throw Error("failed to kill process " + std::to_string(pid) + " after timeout: " + e.what());
    }
  }
  throw Error("process " + std::to_string(pid) + " did not exit within the grace period");
}

void waitForInterruptExit(ProcessRunner& runner, int pid, std::chrono::milliseconds grace, bool killOnTimeout) {
  auto deadline = Clock::now() + grace;
  while (runner.IsRunning()) {
    if (Clock::now() > deadline) handleInterruptTimeout(runner, pid, grace, killOnTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The running flag drops shortly before done_ is set; this wait makes sure that output and exit
  // code are stored.
  runner.Wait();
}

}  // namespace

void WorkloadConfig::ResolveCommand(const std::string& commandLine) {
  std::vector<std::string> command;
  try {
    command = utils::ParseCommandLine(commandLine);
  } catch (const Error& e) {
    if (e.IsNotExist()) throw ExitError(5, std::string("workload binary not found: ") + e.what(), e.Cause());
    throw ExitError(2, std::string("failed to resolve workload command: ") + e.what());
  }
  auto [pe, pdb] = cmd_helpers::ResolveTargetPathsFromCommand(command);
  // Assigned after both steps have succeeded, so a command that cannot be parsed or resolved
  // leaves the config as it was.
  PE = pe;
  PDB = pdb;
  Command = std::move(command);
}

void WorkloadConfig::ResolvePID(std::int64_t pid) {
  auto [pe, pdb] = cmd_helpers::ResolveTargetPathsFromPID(static_cast<int>(pid));
  PID = pid;
  PE = pe;
  PDB = pdb;
}

ZindleCommandBuilder NewZindleCmd(const common::ZindleCollectionType& type, std::shared_ptr<WorkloadConfig> workload) {
  ZindleCommandBuilder b;
  b.CollectionType = type;
  b.Workload = std::move(workload);
  b.Args = {"--annotate", "--json", "--sample-display-row", "2147483647"};
  return b;
}

void ZindleCommandBuilder::ResolveDependencies() { ZindlePath = cmd_helpers::ResolveZindlePath(); }

void ZindleCommandBuilder::SetOutputPath(const std::string& path) {
  // Each call appends another pair, so call it once per command.
  Args.push_back("-o");
  Args.push_back(path);
}

std::vector<std::string> ZindleCommandBuilder::Get() const {
  std::vector<std::string> out{ZindlePath, "sample", "-e",
                               Events.empty() ? "inst_retired:" + std::to_string(SampleFrequency) : Events};
  // Optional, so core 0 can be told from no core chosen.
  if (Core) {
    out.push_back("-c");
    out.push_back(std::to_string(*Core));
  }
  if (Duration >= 1) {
    out.push_back("--timeout");
    out.push_back(std::to_string(Duration));
  }
  if (CallStacks) out.push_back("--call-graph");
  out.insert(out.end(), Args.begin(), Args.end());
  if (!Workload || Workload->PE.empty() || Workload->PDB.empty())
    throw ExitError(2, "missing PE or PDB path for target process");
  out.insert(out.end(), {"--pid", std::to_string(Workload->PID), "--pe_file", Workload->PE, "--pdb_file",
                         Workload->PDB});
  return out;
}

ProcessRunner::ProcessRunner(std::vector<std::string> cmdArgs) : cmdArgs_(std::move(cmdArgs)) {}

// Destroying the stop callback first waits for a Kill in progress and rules out a later one. A
// child still running is then ended, as the join would otherwise last as long as the child does.
// The result is ignored because the child may have ended in between.
ProcessRunner::~ProcessRunner() {
  cancel_.reset();
  if (waiter_.joinable()) {
    if (IsRunning()) (void)child_->Terminate();
    waiter_.join();
  }
}

// Call once per runner: assigning to a thread that is still joinable ends the program.
void ProcessRunner::Start(std::optional<std::stop_token> cancel) {
  platform::StartOptions options;
  options.newConsole = true;
  child_ = platform::StartChild(cmdArgs_, options);
  // Set before the waiter starts, since a short-lived child could otherwise have its cleared flag
  // set again.
  processRunning_ = true;
  waiter_ = std::thread([this] { waitForProcessCompletion(); });
  // Comes last because a token that is already stopped runs Kill right here, which needs child_.
  if (cancel) cancel_ = std::make_unique<std::stop_callback<std::function<void()>>>(*cancel, [this] { Kill(); });
}

void ProcessRunner::waitForProcessCompletion() {
  platform::ExitStatus status = child_->Wait();
  {
    std::lock_guard<std::mutex> lock(doneMtx_);
    Stdout = child_->TakeStdout();
    Stderr = child_->TakeStderr();
    // A child that exits with 3 gives ExitCode 3 and the wait error "exit status 3"; success gives
    // 0 and an empty text.
    ExitCode = status.Success() ? 0 : status.ExitCode();
    processRunning_ = false;
    waitErr_ = status.Success() ? "" : status.Text();
    done_ = true;
  }
  doneCv_.notify_all();
}

int ProcessRunner::GetPID() const { return child_ ? child_->Pid() : -1; }
bool ProcessRunner::Started() const { return child_ != nullptr; }

int ProcessRunner::GetExitCode() const {
  std::lock_guard<std::mutex> lock(doneMtx_);
  return ExitCode;
}

void ProcessRunner::Wait() {
  if (!child_) return;
  std::unique_lock<std::mutex> lock(doneMtx_);
  // The predicate covers a child that ended before this call as well as spurious wakeups.
  doneCv_.wait(lock, [this] { return done_; });
}

bool ProcessRunner::WaitFor(std::chrono::milliseconds timeout) {
  // A runner that was never started counts as ended.
  if (!child_) return true;
  std::unique_lock<std::mutex> lock(doneMtx_);
  return doneCv_.wait_for(lock, timeout, [this] { return done_; });
}

std::string ProcessRunner::WaitError() const {
  std::lock_guard<std::mutex> lock(doneMtx_);
  return waitErr_;
}

// The first caller claims the interrupt and the lock is released before the long wait, so a second
// caller returns at once, perhaps while the child still runs. A failed attempt is not repeated.
void ProcessRunner::InterruptOrKill(std::chrono::milliseconds grace, bool killOnTimeout) {
  {
    std::lock_guard<std::mutex> lock(interruptMtx_);
    if (!child_ || interruptRequested_) return;
    interruptRequested_ = true;
  }
  InterruptProcess(*this, grace, killOnTimeout);
}

// Does not wait for the end, and throws when the child has already ended, since Terminate then
// reports an error.
void ProcessRunner::Kill() {
  if (!child_) return;
  if (auto ec = child_->Terminate()) throw Error("TerminateProcess: " + ec.message(), ec);
}

void ProcessRunner::WriteOutput(const std::string& dir, const std::string& stdoutName,
                                const std::string& stderrName) const {
  namespace fs = std::filesystem;
  // Read without the lock, so call this only after Wait.
  utils::WriteToFile((fs::path(dir) / stdoutName).string(), Stdout);
  utils::WriteToFile((fs::path(dir) / stderrName).string(), Stderr);
}

void InterruptProcess(ProcessRunner& runner, std::chrono::milliseconds grace, bool killOnTimeout,
                      platform::Console& console) {
  std::lock_guard<std::mutex> global(globalInterruptMtx);
  int pid = runner.GetPID();
  spdlog::info("Attempting to interrupt process with PID {}", pid);
  bool attachedToTargetConsole = false;
  // Undoes the console changes on return or throw. It holds a reference to the flag, so it sees
  // whether the attach below succeeded. Failures are logged, which lets the remaining steps run.
  struct ResetConsoleState {
    platform::Console& console;
    bool& attached;
    ~ResetConsoleState() {
      if (attached) {
        if (auto ec = console.Free())
          spdlog::error("Failed to free console after sending CTRL+C (error: {})", ec.message());
      }
      try {
        reattachToParentConsole(console);
      } catch (const std::exception& e) {
        spdlog::error("Failed to re-attach to original console after sending CTRL+C (error: {})", e.what());
      }
      // Last, once the child's console has been left, so that the CTRL+C raised there cannot end
      // this program.
      if (auto ec = console.SetIgnoreCtrlC(false))
        spdlog::error("Failed to re-enable CTRL+C handling for current process (error: {})", ec.message());
    }
  } reset{console, attachedToTargetConsole};

  spdlog::debug("Waiting for process {} to receive a console", pid);
  try {
    waitForProcessConsole(runner, pid, kConsoleWait, console);
  } catch (const Error& e) {
    throw Error("failed waiting for process " + std::to_string(pid) + " to receive a console: " + e.what());
  }
  // The probe above ended on the parent console, and a second attach would be refused while that
  // is held.
  if (auto ec = console.Free()) spdlog::error("Failed to release current console (error: {})", ec.message());
  spdlog::debug("Attaching to console of process {}", pid);
  if (auto ec = console.Attach(pid))
    throw Error(withCause("failed to attach to console of process " + std::to_string(pid), ec), ec);
  attachedToTargetConsole = true;
  // Must come before the event is raised, because this program now shares the child's console and
  // would receive it too.
  if (auto ec = console.SetIgnoreCtrlC(true))
    throw Error(withCause("failed to disable CTRL+C handling for current process", ec), ec);
  if (auto ec = console.GenerateCtrlC())
    throw Error(withCause("failed to send CTRL+C to console of process " + std::to_string(pid), ec), ec);
  // Waits while still attached and ignoring CTRL+C; the guard restores both only after the child
  // has ended or the grace period has run out.
  waitForInterruptExit(runner, pid, grace, killOnTimeout);
}

}  // namespace zindle::runner
