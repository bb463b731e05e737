/*
 * Turns launch failures into error values with fixed texts. The set of known words decides which
 * reasons may appear as a text; "unknown" stands for the rest and is not in the set itself.
 */
#include "tessan-agent/process/failure.h"

#include <set>

namespace lumetra::process {

namespace {

const std::set<std::string>& KnownReasons() {
  static const std::set<std::string> reasons = {
      kReasonTimeout,         kReasonCancelled,          kReasonNotFound,
      kReasonUnsupported,     kReasonConnectionLost,     kReasonInvalidRequest,
      kReasonNotADirectory,   kReasonInvalidProtocol,    kReasonPermissionDenied,
      kReasonConnectionRefused, kReasonHelperExitFailure, kReasonInvalidExecutableFormat,
      kReasonWorkingDirectoryNotFound, kReasonWorkingDirectoryPermissionDenied};
  return reasons;
}

}  // namespace

bool IsKnownFailureReason(const std::string& reason) { return KnownReasons().count(reason) > 0; }

// Callers share one error object, so a refusal can be recognised by comparing with it.
const Error& ErrUnsupportedLaunchRequest() {
  static const Error err = errors::New("unsupported launch request");
  return err;
}

// The field keeps the word it was given even when the text says "unknown".
std::string LaunchSetupError::Text() const { return IsKnownFailureReason(Reason) ? Reason : kReasonUnknown; }

Error NewLaunchSetupError(FailureReason reason, Error detail) {
  return std::make_shared<LaunchSetupError>(std::move(reason), std::move(detail));
}

std::string CleanupError::Text() const { return "process cleanup failed: " + errors::TextOf(Err); }

Error NewCleanupError(Error err) { return std::make_shared<CleanupError>(std::move(err)); }

// Pid 42 killed by signal 9 is recorded as 128 + 9 and reads "child process 42 exited with code
// 137".
std::string ChildProcessExitError::Text() const {
  return "child process " + std::to_string(Pid) + " exited with code " + std::to_string(ExitCode);
}

}  // namespace lumetra::process
