#include "tessan-agent/process/failure.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#include "api/rpc/rpc.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/oscommand.h"

// The reason words of errors. Kept apart from the error types: the
// classification knows the RPC library's end of stream, and the controller
// program, which uses the types, links no RPC library.

namespace lumetra::process {

namespace {

// Whether some system error of the tree carries one of `codes`.
bool HasErrno(const Error& err, std::initializer_list<int> codes) {
  return errors::Walk(err, [&](const Error& e) {
    auto sys = std::dynamic_pointer_cast<const util::SysError>(e);
    if (!sys) return false;
    for (int c : codes) {
      if (sys->Errno() == c) return true;
    }
    return false;
  });
}

}  // namespace

FailureReason FailureReasonForError(const Error& err) {
  if (!err) return kReasonUnknown;
  if (errors::Is(err, ErrUnsupportedLaunchRequest())) return kReasonUnsupported;
  if (auto setup = errors::As<LaunchSetupError>(err)) {
    return IsKnownFailureReason(setup->Reason) ? setup->Reason : kReasonUnknown;
  }
  if (errors::Is(err, errors::Canceled())) return kReasonCancelled;
  if (errors::Is(err, errors::DeadlineExceeded())) return kReasonTimeout;
  if (HasErrno(err, {EACCES, EPERM})) return kReasonPermissionDenied;
  if (HasErrno(err, {ENOENT}) || errors::Is(err, ErrNotFound())) return kReasonNotFound;
  if (HasErrno(err, {ENOEXEC})) return kReasonInvalidExecutableFormat;
  if (HasErrno(err, {ENOTDIR})) return kReasonNotADirectory;
  if (HasErrno(err, {ECONNREFUSED})) return kReasonConnectionRefused;
  if (HasErrno(err, {ECONNRESET, EPIPE}) || errors::Is(err, rpc::EndOfStream())) return kReasonConnectionLost;
  if (HasErrno(err, {ETIMEDOUT})) return kReasonTimeout;
  if (errors::As<ExitError>(err)) return kReasonHelperExitFailure;
  return kReasonUnknown;
}

Error CheckWorkingDirectory(const std::string& path) {
  if (path.empty()) return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    FailureReason reason = FailureReasonForError(util::NewSysError("stat", path, e));
    if (reason == kReasonNotFound) reason = kReasonWorkingDirectoryNotFound;
    if (reason == kReasonPermissionDenied) reason = kReasonWorkingDirectoryPermissionDenied;
    return NewLaunchSetupError(reason, util::NewSysError("chdir", path, e));
  }
  if (!S_ISDIR(st.st_mode)) return NewLaunchSetupError(kReasonNotADirectory, util::NewSysError("chdir", path, ENOTDIR));
  return nullptr;
}

}  // namespace lumetra::process
