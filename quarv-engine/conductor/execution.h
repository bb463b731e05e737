#pragma once
// Running things on a target or on the host: the command runner interface,
// exit codes of finished commands, validation of process launches for a
// target's operating system, the local runner, and the execution error with
// its failure-reason word.

#include <map>
#include <optional>
#include <string>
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

struct ScriptRequest;

// Runs commands and launches on the host. Stateless.
class LocalCommandRunner final : public CommandRunner {
 public:
  CommandOutput RunCommand(const std::string& command_line) override;
  std::pair<std::optional<process::CommandResult>, Error> RunProcess(const Context& ctx,
                                                                     const process::LaunchCommand& command) const;
  std::pair<std::optional<process::CommandResult>, Error> RunScript(const Context& ctx,
                                                                    const ScriptRequest* request) const;
};

}  // namespace lumetra::conductor
