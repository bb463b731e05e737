#pragma once

// The operating-system services the helper needs to drive child programs on a
// Windows target: child processes in consoles of their own, the console
// interrupt, the image path of a process, the class registry and the system
// directory. The Windows implementation uses the console and process API; the
// Linux implementation maps every service onto POSIX so the whole helper
// builds and runs there too (see platform_linux.cpp for the mapping).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zindle::platform {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by itself with `code`
  int code = 0;
  int signal = 0;       // Linux: the signal that ended it

  bool Success() const { return exited && code == 0; }
  // The exit code a caller sees: the code, or -1 when it did not exit by itself.
  int ExitCode() const { return exited ? code : -1; }
  // "exit status N", or "signal: <name>" for a child ended by a signal.
  std::string Text() const;
};

struct StartOptions {
  // A console and process group of its own, so an interrupt at the helper's
  // console does not reach the child.
  bool newConsole = false;
  // Standard output and error into memory; otherwise the helper's own.
  bool captureOutput = true;
  // "NAME=value" entries; when absent the helper's environment is inherited.
  std::optional<std::vector<std::string>> environment;
};

// A started child process. Standard input is the null device.
class Child {
public:
  virtual ~Child() = default;
  virtual int Pid() const = 0;
  // Blocks until the child has ended and its captured output is complete.
  // Called by one task only.
  virtual ExitStatus Wait() = 0;
  virtual std::string TakeStdout() = 0;
  virtual std::string TakeStderr() = 0;
  // Forced termination; an error when the child has already been reaped.
  virtual std::error_code Terminate() = 0;
};

// Starts args[0] (a path, not searched) with the remaining arguments. Throws
// std::system_error when the program cannot be started.
std::unique_ptr<Child> StartChild(const std::vector<std::string>& args, const StartOptions& options);

// Joins arguments into one Windows command line so that the usual C run-time
// parsing yields them back unchanged.
std::string JoinWindowsCommandLine(const std::vector<std::string>& args);
std::string EscapeWindowsArg(const std::string& arg);

// The console procedures the interrupt of a child goes through. Each returns
// an empty error code on success.
inline constexpr int kAttachParentProcess = -1;

class Console {
public:
  virtual ~Console() = default;
  virtual std::error_code Free() = 0;
  // Attaches to the console of pid, or of the parent with kAttachParentProcess.
  virtual std::error_code Attach(int pid) = 0;
  // With true the helper ignores CTRL+C events; false restores its handling.
  virtual std::error_code SetIgnoreCtrlC(bool ignore) = 0;
  // Raises CTRL+C for every process attached to the current console.
  virtual std::error_code GenerateCtrlC() = 0;
};

Console& SystemConsole();

// True when err is the access-denied failure of re-attaching to a console.
bool IsAccessDenied(const std::error_code& err);

// Routes the console interrupt (CTRL+C, CTRL+BREAK) of the helper to a
// callback run once on a task of its own, while the object lives; after it is
// destroyed the platform's default handling applies again. Only one routing
// exists at a time.
class InterruptRouting {
public:
  explicit InterruptRouting(std::function<void()> onInterrupt);
  ~InterruptRouting();
  InterruptRouting(const InterruptRouting&) = delete;
  InterruptRouting& operator=(const InterruptRouting&) = delete;

  struct State;

private:
  std::unique_ptr<State> state_;
};

// Full path of the image of a running process. Throws std::runtime_error with
// "invalid pid: N" for a pid of 0 or less, or the system's failure text.
std::string ExecutablePathFromPID(int pid);

// Path of the running helper executable; throws std::runtime_error.
std::string SelfExecutablePath();

// The default (unnamed) value of a key below HKEY_CLASSES_ROOT, opened with
// query access only; nullopt when the key cannot be opened. Throws
// std::runtime_error when the value cannot be read.
std::optional<std::string> ReadClassesRootDefault(const std::string& subKey);

enum class SystemTool { PowerShell, Regsvr32 };
// Absolute path of a system program in the system directory, never searched
// in PATH.
std::string SystemToolPath(SystemTool tool);

// The helper's environment as "NAME=value" entries.
std::vector<std::string> Environment();

}  // namespace zindle::platform
