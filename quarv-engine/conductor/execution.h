#pragma once
// Running things on a target or on the host: the command runner interface,
// exit codes of finished commands, validation of process launches for a
// target's operating system, the local runner, and the execution error with
// its failure-reason word.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "tessan-agent/process/direct.h"
#include "tessan-agent/process/launch.h"

namespace lumetra::conductor {

struct CommandOutput {
  std::string Stdout;
  std::string Stderr;
  Error Err;
};

// Runs one shell command line; a non-zero exit is an error from which
// ExtractRCFromError reads the status. Output is returned whenever it ran.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutput RunCommand(const std::string& command_line) = 0;
};

// What a remote command's exit error offers.
class ExitCoder {
 public:
  virtual ~ExitCoder() = default;
  virtual int ExitStatus() const = 0;
};

// (exit code, error): none gives (0, none); an exit status gives it; a local
// process ended by a signal gives -1; anything else (-1, the error).
std::pair<int, Error> ExtractRCFromError(const Error& err);

enum class ExecutionErrorKind { INVALID_REQUEST, UNSUPPORTED, LAUNCH_FAILED, TRANSPORT_FAILED };
std::string KindName(ExecutionErrorKind kind);

// The reason word when it is one of the fifteen, else "unknown".
std::string FilterFailureReason(const std::string& reason);

// A catalogue message of one of the four kinds, carrying `failureReason`.
// Its text, key and metadata are those of the message it wraps.
class ExecutionError final : public ErrorValue {
 public:
  ExecutionError(ExecutionErrorKind kind, std::string reason, message::Message msg)
      : Kind(kind), FailureReason(std::move(reason)), Message(std::move(msg)) {}
  std::string Text() const override { return Message->Text(); }
  std::vector<Error> Causes() const override { return {Message}; }
  bool Matches(const ErrorValue& target) const override { return Message->Matches(target); }
  std::string Code() const { return Message->Code(); }

  ExecutionErrorKind Kind;
  std::string FailureReason;
  message::Message Message;
};

Error NewExecutionErrorReason(ExecutionErrorKind kind, const std::string& reason);
// The reason comes from the cause, which is not attached.
Error NewExecutionFailure(ExecutionErrorKind kind, const Error& cause);
// The reason of a launch failure reported in the quarv.execution form.
std::pair<std::string, bool> ExecutionLaunchFailureReason(const Error& err);

Error ValidateProcessRequest(const process::LaunchCommand& command, const std::string& os);

// The operating-system word of the host ("Linux", "Darwin", "Windows").
std::string HostOS();

// The "NAME=value" entries of `env` (a null-ended list such as `environ`)
// that a command the engine runs on this host keeps: the search path, the
// user's identity, home, shell, locale, time zone, temporary and base
// directories, the display, and the sanitizer options of a test build.
// Nothing else of the engine's environment (its keys, the SSH agent's
// socket, ...) is passed on, so neither the local agent nor what it starts
// inherits it.
std::vector<std::string> HostCommandEnvironment(char* const* env);

struct ScriptRequest;

// How RunProcessCombined runs a long-lived host program.
struct CombinedOutputOptions {
  // How many bytes of the end of the combined output the result keeps.
  size_t TailBytes = 64 * 1024;
  // When the context ends, the process group gets SIGTERM, and SIGKILL this
  // much later if the program is still running.
  std::chrono::milliseconds TerminateGrace{5000};
  // Sees every piece of the combined output as it arrives (optional; called
  // on the reading task).
  std::function<void(std::string_view)> OnOutput;
};

// The end of a program run by RunProcessCombined.
struct CombinedOutputResult {
  int Rc = -1;  // the exit code; -1 when a signal ended it
  // The last TailBytes of standard output and standard error together, in
  // the order written.
  std::string Tail;
  // More was written than Tail holds.
  bool Truncated = false;
};

// Runs commands and launches on the host. Stateless.
class LocalCommandRunner final : public CommandRunner {
 public:
  // Runs `command_line` with /bin/sh in the environment HostCommandEnvironment
  // keeps of this process's own: how the local agent is started and tools
  // are unpacked.
  CommandOutput RunCommand(const std::string& command_line) override;
  std::pair<std::optional<process::CommandResult>, Error> RunProcess(const Context& ctx,
                                                                     const process::LaunchCommand& command) const;
  std::pair<std::optional<process::CommandResult>, Error> RunScript(const Context& ctx,
                                                                    const ScriptRequest* request) const;
  // Runs the argument vector (no shell) in a process group of its own with
  // standard output and standard error merged into one stream, which is
  // read as it comes and never held whole. The program gets SIGKILL when
  // the calling thread ends (so it dies with the engine), and its group is
  // ended as the options say when `ctx` ends; no process of the group
  // outlives the call. A non-zero exit is a result with an exit error; after
  // the context ended the error is the context's.
  std::pair<std::optional<CombinedOutputResult>, Error> RunProcessCombined(
      const Context& ctx, const process::LaunchCommand& command, const CombinedOutputOptions& options) const;
};

}  // namespace lumetra::conductor
