#include "quarv-engine/run/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::run {
namespace {

// One held lock. The descriptor is closed exactly once: by the release
// function or, failing that, when the last copy of it goes away.
class HeldLock {
 public:
  HeldLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  Error Release() {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) return nullptr;
    Error err;
    if (::flock(fd_, LOCK_UN) != 0) err = util::NewSysError("unlock", path_, errno);
    if (::close(fd_) != 0 && !err) err = util::NewSysError("close", path_, errno);
    fd_ = -1;
    return err;
  }

 private:
  std::mutex mu_;
  int fd_;
  std::string path_;
};

ReleaseFunc MakeRelease(int fd, const std::string& path) {
  auto held = std::make_shared<HeldLock>(fd, path);
  return [held]() { return held->Release(); };
}

// Opens the lock file, making it when missing, never through a link at its
// name nor one another user controls on the way; one root makes in a
// folder of another user is that user's.
Result<int> OpenLockFile(const std::string& path) {
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return file.error();
  auto fd = file->OpenBeside("", 0600);
  if (!fd.ok()) return fd.error();
  return fd->release();
}

// 1: obtained, 0: held elsewhere, -1: failed (errno set).
int TryFlock(int fd, bool shared) {
  if (util::RetryOnEINTR([&] { return ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB); }) == 0) return 1;
  return errno == EWOULDBLOCK ? 0 : -1;
}

// After a lock was obtained: true when the path still names the locked
// file. A holder may have removed the file (or its directory) while we
// waited; a lock on the unlinked file would exclude nobody who opens the
// path afresh.
bool StillCurrent(int fd, const std::string& path) {
  struct stat held {};
  struct stat now {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// One attempt on `*fd`; when the file was replaced meanwhile, the handle is
// reopened on the current file and the attempt repeated.
// Gives up (as "held elsewhere") when the file keeps being replaced.
int TryFlockCurrent(int* fd, const std::string& path, bool shared) {
  for (int reopen = 0;; ++reopen) {
    int rc = TryFlock(*fd, shared);
    if (rc != 1 || StillCurrent(*fd, path)) return rc;
    ::close(*fd);
    auto again = OpenLockFile(path);
    if (!again.ok()) {
      *fd = -1;
      errno = util::ErrnoOf(again.error());
      return -1;
    }
    *fd = *again;
    if (reopen >= 8) return 0;
  }
}

}  // namespace

int TryLockSharedAt(int dir_fd, const char* relative_path) {
  // Never through a link at the name, nor waiting on a FIFO: such a name
  // is left to the ordinary way, which refuses it.
  const int fd = util::RetryOnEINTR(
      [&] { return ::openat(dir_fd, relative_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || TryFlock(fd, /*shared=*/true) != 1 ||
      ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FileLock::Attempt FileLock::TryLock(bool shared) const {
  Attempt out;
  auto fd = OpenLockFile(path_);
  if (!fd.ok()) {
    out.err = fd.error();
    return out;
  }
  int handle = *fd;
  int rc = TryFlockCurrent(&handle, path_, shared);
  if (rc == 1) {
    out.release = MakeRelease(handle, path_);
    out.acquired = true;
    return out;
  }
  if (rc < 0) out.err = util::NewSysError("lock", path_, errno);
  if (handle >= 0) ::close(handle);
  return out;
}

Result<ReleaseFunc> FileLock::LockUntil(const Context& ctx, Context::Clock::time_point deadline, bool shared,
                                        std::chrono::milliseconds interval) const {
  if (auto err = ctx.Err()) return err;
  auto fd = OpenLockFile(path_);
  if (!fd.ok()) return fd.error();
  int handle = *fd;
  for (;;) {
    int rc = TryFlockCurrent(&handle, path_, shared);
    if (rc == 1) return MakeRelease(handle, path_);
    if (rc < 0) {
      Error err = util::NewSysError("lock", path_, errno);
      if (handle >= 0) ::close(handle);
      return err;
    }
    auto left = deadline - Context::Clock::now();
    if (left <= Context::Clock::duration::zero()) {
      ::close(handle);
      return errors::DeadlineExceeded();
    }
    if (ctx.WaitFor(std::min<Context::Clock::duration>(interval, left))) {
      ::close(handle);
      return ctx.Err();
    }
  }
}

}  // namespace lumetra::run
