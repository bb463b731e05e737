#pragma once
// Why a launch failed, as a short stable word that both sides of the agent
// protocol recognise, and the error records that travel with launches.

#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::process {

// One of the reason words below, or "unknown".
using FailureReason = std::string;

inline constexpr const char* kReasonTimeout = "timeout";
inline constexpr const char* kReasonCancelled = "cancelled";
inline constexpr const char* kReasonNotFound = "not_found";
inline constexpr const char* kReasonUnsupported = "unsupported";
inline constexpr const char* kReasonConnectionLost = "connection_lost";
inline constexpr const char* kReasonInvalidRequest = "invalid_request";
inline constexpr const char* kReasonNotADirectory = "not_a_directory";
inline constexpr const char* kReasonInvalidProtocol = "invalid_protocol";
inline constexpr const char* kReasonPermissionDenied = "permission_denied";
inline constexpr const char* kReasonConnectionRefused = "connection_refused";
inline constexpr const char* kReasonHelperExitFailure = "helper_exit_failure";
inline constexpr const char* kReasonInvalidExecutableFormat = "invalid_executable_format";
inline constexpr const char* kReasonWorkingDirectoryNotFound = "working_directory_not_found";
inline constexpr const char* kReasonWorkingDirectoryPermissionDenied = "working_directory_permission_denied";
inline constexpr const char* kReasonUnknown = "unknown";

// Whether `reason` is one of the fixed words ("unknown" is not).
bool IsKnownFailureReason(const std::string& reason);

// "unsupported launch request": a request the runner cannot carry out.
const Error& ErrUnsupportedLaunchRequest();

// A launch that failed while it was being set up, for the reason it carries.
class LaunchSetupError final : public ErrorValue {
 public:
  explicit LaunchSetupError(FailureReason reason, Error detail = nullptr)
      : Reason(std::move(reason)), Detail(std::move(detail)) {}
  // The reason when it is one of the fixed words, else "unknown".
  std::string Text() const override;
  FailureReason Reason;
  // What the system said, naming the path it was about (may be absent).
  Error Detail;
};
Error NewLaunchSetupError(FailureReason reason, Error detail = nullptr);

// A clean-up after a process (such as the removal of its temporary
// directory) that failed. Kind tests see through it to `Err`.
class CleanupError final : public ErrorValue {
 public:
  explicit CleanupError(Error err) : Err(std::move(err)) {}
  // "process cleanup failed: <text of Err>"
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {Err}; }
  Error Err;
};
Error NewCleanupError(Error err);

// What a group controller reports when the workload it waited for did not
// end with exit code 0: the workload's pid and its exit code, or 128 plus the
// signal number when a signal ended it.
class ChildProcessExitError final : public ErrorValue {
 public:
  ChildProcessExitError(int pid, int exit_code) : Pid(pid), ExitCode(exit_code) {}
  // "child process <pid> exited with code <code>"
  std::string Text() const override;
  int Pid;
  int ExitCode;
};

// The reason word of any error; the tests walk the whole tree of causes and
// joined members. Never fails: what it does not recognise is "unknown".
FailureReason FailureReasonForError(const Error& err);

// None for an empty path or an existing directory (symbolic links followed);
// otherwise a LaunchSetupError with "working_directory_not_found",
// "working_directory_permission_denied", "not_a_directory" or the reason of
// the failure to examine the path.
Error CheckWorkingDirectory(const std::string& path);

}  // namespace lumetra::process
