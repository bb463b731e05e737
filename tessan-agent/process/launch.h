#pragma once
// Launch commands: the description of one process to start (argument vector,
// environment overrides, working directory, CPU affinity, an optional
// temporary directory made for this one launch), its validation, and the
// prepared command that starts and reaps it.
//
// Order for one launch: ValidateLaunchCommand, newLaunchCommand, wire the
// standard streams and extra descriptors into `command`, start, then exactly
// one wait.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/fd/fd.h"
#include "tessan-agent/process/failure.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::process {

// The most output of one stream that a command run to completion keeps in
// memory (direct commands and the agent's ExecCommand).
inline constexpr size_t kMaxCommandOutputBytes = size_t{16} << 20;

// The name of the system whose environment rules apply ("linux", "darwin",
// "windows").
const char* HostOSName();

struct TemporaryDirectory {
  // The variable through which the process learns the directory's path.
  std::string EnvironmentVariable;
  // Where the directory is made; empty: TMPDIR, else /tmp.
  std::string ParentDirectory;
};

struct LaunchCommand {
  std::vector<std::string> Command;
  bool AsPrivileged = false;
  std::vector<std::string> Affinity;
  std::map<std::string, std::string> Environment;
  std::string WorkingDirectory;
  std::optional<process::TemporaryDirectory> TemporaryDirectory;
};

// "invalid <field>: <reason>"
class launchCommandValidationError final : public ErrorValue {
 public:
  launchCommandValidationError(std::string field, std::string reason)
      : field_(std::move(field)), reason_(std::move(reason)) {}
  std::string Text() const override { return "invalid " + field_ + ": " + reason_; }
  const std::string& Field() const { return field_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string field_;
  std::string reason_;
};

// Fixed errors compared by identity.
const Error& ErrMissingLaunchCommand();  // "missing launch command"
const Error& ErrMissingExecutable();     // "missing executable"

// None, or the first violation found; null `cmd` is "missing launch command".
Error ValidateLaunchCommand(const LaunchCommand* cmd);
inline Error ValidateLaunchCommand(const LaunchCommand& cmd) { return ValidateLaunchCommand(&cmd); }

// The absolute path of executable `name` on the PATH of `env` (the first
// "PATH=" entry; none or empty: nothing is searched). A hit in a relative or
// empty PATH piece is refused with ErrDot(); with no hit the error carries the
// first permission failure met, else ErrNotFound(). Errors are LookupErrors.
Result<std::string> lookPathInEnvironment(const std::string& name, const std::vector<std::string>& env);

// The environment list made from `base` and `overrides` under the rules of
// system `os`: base entries keep their order, an overridden name is replaced
// in the place of its first entry (later entries of it are dropped), and new
// names are appended in sorted order, each as "<name>=<value>". On "windows"
// names compare without regard to case.
std::vector<std::string> mergeEnvForOS(const std::vector<std::string>& base,
                                       const std::map<std::string, std::string>& overrides, const std::string& os);
// mergeEnvForOS over the process's own environment and the host system.
std::vector<std::string> mergeEnv(const std::map<std::string, std::string>& overrides);

// The CPU mask of an affinity list: each element is a comma-separated list of
// CPU numbers and ranges ("0-3,8"), 0 to 65535.
Result<CpuMask> parseAffinity(const std::vector<std::string>& affinity);
const Error& ErrInvalidAffinity();     // "invalid CPU affinity specification"
const Error& ErrAffinityOutOfRange();  // "CPU affinity index is out of range"
const Error& ErrEmptyAffinity();       // "empty CPU affinity specification"

// Starts `cmd` with the CPU mask of `affinity` set in the new process before
// it runs its program; the caller's threads keep theirs. A parse error starts
// nothing. `starter`, when given, starts it in place of Cmd::Start.
Error startWithAffinity(Cmd& cmd, const std::vector<std::string>& affinity,
                        const std::function<Error(Cmd&)>& starter = nullptr);

// A prepared launch.
class launchCommand {
 public:
  launchCommand(std::unique_ptr<Cmd> cmd, std::vector<std::string> affinity,
                std::optional<TemporaryDirectory> temporary_directory);

  // Makes the temporary directory, then starts; a failed start removes the
  // directory again.
  Error start();
  // Reaps the process, then removes the temporary directory; a failed removal
  // is kept in `cleanupErr` and does not change the result.
  Error wait();

  Error prepareTemporaryDirectory();
  Error removeTemporaryDirectory();

  std::unique_ptr<Cmd> command;
  std::vector<std::string> affinity;
  // Starts `command` in place of Cmd::Start when set (the CPU mask of
  // `affinity` already in it), e.g. through a prepared controller server.
  std::function<Error(Cmd&)> starter;
  // Set when the context's cancellation hook has run successfully.
  std::atomic<bool> cancelled{false};
  std::optional<TemporaryDirectory> temporaryDirectory;
  std::string temporaryPath;
  // The directory the temporary directory was made in, held from its making
  // to its removal, and the temporary directory's name there: the removal
  // happens where it was made, whatever is renamed along its path meanwhile.
  util::UniqueFd temporaryParent;
  std::string temporaryName;
  Error cleanupErr;
};

// The prepared command of a validated request: program path (looked up on an
// overriding PATH or the process's own), argument vector with argument 0 as
// the request has it, merged environment and working directory. Never fails:
// a lookup failure is kept as the command's start error.
std::unique_ptr<launchCommand> newLaunchCommand(const LaunchCommand& lc);

}  // namespace lumetra::process
