#include "tessan-agent/filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"

namespace lumetra::filelock {
namespace {

constexpr mode_t kDirMode = 01777;
constexpr mode_t kFileMode = 0666;

Error PathError(const std::string& path, Error err) { return std::make_shared<LockPathError>(path, std::move(err)); }

Error NotRegular(const std::string& file) {
  return PathError(file, errors::New("validate lock file: path is not a regular file"));
}

// Opens the existing lock file for reading without following a link and
// checks that it is a regular file. Returns -1 with errno ENOENT when it is
// missing; other failures are reported in `err`.
int OpenExisting(const std::string& file, Error* err) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return -1;
    *err = (e == ELOOP) ? NotRegular(file) : PathError(file, errors::Wrap("open lock file", util::NewSysError("open", file, e)));
    errno = e;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = NotRegular(file);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

std::string LockPathError::Text() const {
  return "failed to prepare lock path " + util::QuoteText(path_) + ": " + errors::TextOf(err_);
}

Error EnsureLockFile(const std::string& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0660);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) {
      // Present already (possibly another user's): leave it as it is, but
      // only if it is a regular file and not a link.
      struct stat st {};
      if (::lstat(lock_file.c_str(), &st) != 0)
        return PathError(lock_file, errors::Wrap("create lock file", util::NewSysError("lstat", lock_file, errno)));
      if (!S_ISREG(st.st_mode)) return NotRegular(lock_file);
      return nullptr;
    }
    return PathError(lock_file, errors::Wrap("create lock file", util::NewSysError("open", lock_file, e)));
  }
  std::vector<Error> errs;
  if (::fchmod(fd, kFileMode) != 0)
    errs.push_back(errors::Wrap("set lock file permissions", util::NewSysError("chmod", lock_file, errno)));
  if (::close(fd) != 0) errs.push_back(errors::Wrap("close lock file", util::NewSysError("close", lock_file, errno)));
  if (!errs.empty()) return PathError(lock_file, errors::Join(std::move(errs)));
  return nullptr;
}

Error EnsureLockPath(const std::string& lock_file) {
  const std::string dir = util::DirPath(lock_file);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return PathError(dir, errors::Wrap("stat lock directory", util::NewSysError("lstat", dir, e)));
    if (Error err = util::MkdirAll(dir, 0777)) return PathError(dir, errors::Wrap("create lock directory", err));
    if (::chmod(dir.c_str(), kDirMode) != 0)
      return PathError(dir, errors::Wrap("set lock directory permissions", util::NewSysError("chmod", dir, errno)));
    return EnsureLockFile(lock_file);
  }
  if (!S_ISDIR(st.st_mode)) return PathError(dir, errors::New("validate lock directory: path is not a directory"));
  return EnsureLockFile(lock_file);
}

Result<std::shared_ptr<CrossProcessLock>> NewCrossProcessLock(const std::string& lock_file,
                                                             std::chrono::steady_clock::duration retry_delay) {
  if (Error err = EnsureLockPath(lock_file)) return err;
  return std::shared_ptr<CrossProcessLock>(new CrossProcessLock(lock_file, retry_delay));
}

Error CrossProcessLock::HoldLock(const Context& ctx, const std::function<void()>& granted) {
  // The calls of this process wait for one another without waking: a
  // waiting call sleeps until the holder lets go or its own call ends. Only
  // the call that holds the process's turn tries the file every retry delay,
  // however many wait behind it.
  {
    auto wake = ctx.AfterDone([this] {
      std::lock_guard<std::mutex> lock(turn_mu_);
      turn_cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(turn_mu_);
    turn_cv_.wait(lock, [&] { return !turn_taken_ || ctx.Done(); });
    const bool mine = !turn_taken_;
    if (mine) turn_taken_ = true;
    lock.unlock();
    wake();
    if (!mine) return ctx.Err();
  }
  struct Turn {
    CrossProcessLock* lock;
    ~Turn() {
      {
        std::lock_guard<std::mutex> g(lock->turn_mu_);
        lock->turn_taken_ = false;
      }
      // Every waiter looks: one whose call has ended meanwhile must not be
      // the only one told.
      lock->turn_cv_.notify_all();
    }
  } turn{this};

  if (Error err = EnsureLockPath(path_)) return err;

  int fd = -1;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    Error open_err;
    fd = OpenExisting(path_, &open_err);
    if (fd < 0) {
      if (open_err) return open_err;
      // Removed since it was prepared: create it again as at start-up.
      if (Error err = EnsureLockFile(path_)) return err;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int e = errno;
    ::close(fd);
    fd = -1;
    if (e != EWOULDBLOCK && e != EINTR) return util::NewSysError("flock", path_, e);
    if (ctx.WaitFor(delay_)) return ctx.Err();
  }

  if (granted) granted();
  ctx.Wait();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return nullptr;
}

}  // namespace lumetra::filelock
