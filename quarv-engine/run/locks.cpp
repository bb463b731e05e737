// Run locks and run leases of the run collection.

#include <cerrno>

#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::run {
namespace {

constexpr mode_t kLockDirMode = fsops::kPrivateDirMode;

Error Busy(const RunID& id) { return message::WithMetadata(message::New("engine.run.BUSY"), {{"runID", id.Value}}); }

// The caller's deadline, or `limit` from now when that is earlier. (The wait
// itself observes the caller's cancellation.)
Context::Clock::time_point Deadline(const Context& ctx, std::chrono::milliseconds limit) {
  auto deadline = Context::Clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return deadline;
}

}  // namespace

std::string RunCollection::getLockDir(const RunID& id) const {
  if (IsRunIDForm(id.Value)) return fsops::Child(fsops::Child(util::DirPath(primary_path_), "locks"), id.Value);
  return util::JoinPath({util::DirPath(primary_path_), "locks", id.Value});
}

Result<FileLock> RunCollection::newFileLock(const RunID& id) const {
  const std::string dir = getLockDir(id);
  if (util::MakeUserFolders(dir, kLockDirMode)) {
    return message::WithMetadata(message::New("engine.run.CREATE_LOCK"), {{"runID", id.Value}, {"lockDir", dir}});
  }
  return FileLock(util::JoinPath({dir, kLockFileName}));
}

Result<FileLock> RunCollection::newLease(const RunID& id) const {
  const std::string dir = getLockDir(id);
  if (util::MakeUserFolders(dir, kLockDirMode)) {
    return message::WithMetadata(message::New("engine.run.CREATE_LOCK"), {{"runID", id.Value}, {"lockDir", dir}});
  }
  return FileLock(util::JoinPath({dir, kLeaseFileName}));
}

Result<ReleaseFunc> RunCollection::lockRun(const Context& ctx, const RunID& id, bool shared) const {
  awaitRecovery(ctx, id);
  if (!runExists(id)) {
    return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id.Value}});
  }
  const auto deadline = Deadline(ctx, kRunLockTimeout);
  // The lock directory normally exists: the lock file is opened at once,
  // and the directory made only when it is missing (or something else
  // stands in its place, which the creation then reports).
  const FileLock lock(fsops::Child(getLockDir(id), kLockFileName));
  auto release = lock.LockUntil(ctx, deadline, shared, kRunLockRetryInterval);
  if (!release.ok() && (util::ErrnoOf(release.error()) == ENOENT || util::ErrnoOf(release.error()) == ENOTDIR)) {
    auto made = newFileLock(id);
    if (!made.ok()) return made.error();
    release = made->LockUntil(ctx, deadline, shared, kRunLockRetryInterval);
  }
  if (!release.ok()) return Busy(id);
  return release;
}

Result<ReleaseFunc> RunCollection::LeaseRun(const Context& ctx, const RunID& id) const {
  if (!IsRunIDForm(id.Value)) {
    return message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", id.Value}});
  }
  awaitRecovery(ctx, id);
  auto lease = newLease(id);
  if (!lease.ok()) return lease.error();
  auto release = lease->LockUntil(ctx, Deadline(ctx, kRunLeaseTimeout), /*shared=*/false, kRunLeaseRetryInterval);
  if (!release.ok()) return Busy(id);
  return release;
}

}  // namespace lumetra::run
