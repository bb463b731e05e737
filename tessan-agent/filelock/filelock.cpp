/*
 * Shares one flock() on a file among the callers of a process and with other processes. Callers
 * wait in a queue, and one worker thread, started by the first Acquire, opens the file and tries
 * the lock for the caller in front, retrying while another process holds it. The queue, the holder
 * and its descriptor change only under `mu_`, but a try and the callbacks run with it released, so
 * the worker looks at the queue again afterwards. HoldLock is the blocking form of Acquire, wait
 * and Release.
 */
#include "tessan-agent/filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"

namespace lumetra::filelock {
namespace {

constexpr mode_t kDirMode = 01777;
// Set with fchmod() because the umask cuts the mode given to open(): 0660 under a umask of 077
// comes out as 0600.
constexpr mode_t kFileMode = 0666;

Error PathError(const std::string& path, Error err) { return std::make_shared<LockPathError>(path, std::move(err)); }

Error NotRegular(const std::string& file) {
  return PathError(file, errors::New("validate lock file: path is not a regular file"));
}

// Opens the existing lock file for reading without following a link and
// checks that it is a regular file. Returns -1 with errno ENOENT when it is
// missing; other failures are reported in `err`.
int OpenExisting(const std::string& file, Error* err) {
  // Reading is enough, as flock() does not depend on the open mode. O_NONBLOCK keeps a FIFO under
  // this name from blocking the open until a writer comes.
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

LockHolder Self() { return LockHolder{::getpid(), ::geteuid()}; }

// One busy notice to give once the lock's mutex is no longer held.
using Notice = std::pair<std::function<void(const LockHolder&)>, LockHolder>;

// Must run without `mu_`: a callback may call Acquire or Release, which lock it.
void Give(const std::vector<Notice>& notices) {
  for (const auto& [busy, holder] : notices) busy(holder);
}

}  // namespace

LockHolder HolderFromLockTable(std::string_view table, dev_t dev, ino_t ino) {
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    std::istringstream words(line);
    std::string id, kind, mode, access, pid_text, file;
    if (!(words >> id >> kind) || kind == "->") continue;
    if (!(words >> mode >> access >> pid_text >> file)) continue;
    if (kind != "FLOCK" || access != "WRITE") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    char rest = 0;
    // The device numbers are hexadecimal and the inode decimal: "fd:1a:42" is device 253:26, inode
    // 42. %c takes any text left over, so "08:02:42x" converts four fields, not three, and is
    // skipped.
    if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &major_no, &minor_no, &inode, &rest) != 3) continue;
    if (major_no != major(dev) || minor_no != minor(dev) || inode != static_cast<unsigned long long>(ino)) continue;
    long pid = 0;
    // Only digits reach std::stol, which would read "12x" as 12 and throw on text without a
    // number; ten digits fit a 64-bit long.
    if (pid_text.empty() || pid_text.size() > 10 ||
        pid_text.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid = std::stol(pid_text);
    if (pid <= 0) continue;
    return LockHolder{static_cast<pid_t>(pid), 0};
  }
  return {};
}

LockHolder HolderOfFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::ifstream in("/proc/locks");
  if (!in) return {};
  std::ostringstream table;
  table << in.rdbuf();
  LockHolder holder = HolderFromLockTable(table.str(), st.st_dev, st.st_ino);
  if (!holder.Known()) return {};
  struct stat proc {};
  // A process that ended after the table was read has no /proc entry. The result is then the
  // unknown holder, not a pid paired with uid 0, which would name root.
  if (::stat(("/proc/" + std::to_string(holder.pid)).c_str(), &proc) != 0) return {};
  holder.uid = proc.st_uid;
  return holder;
}

std::string LockPathError::Text() const {
  return "failed to prepare lock path " + util::QuoteText(path_) + ": " + errors::TextOf(err_);
}

Error EnsureLockFile(const std::string& lock_file) {
  // With O_EXCL one creator wins and only it sets the mode; the others get EEXIST. A symbolic link
  // here, even one to nothing, gives EEXIST too and is refused below.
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
    // Needed because the umask also cuts mkdir modes. Only a directory missing at the check above
    // gets this mode; one already there keeps its own.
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

struct CrossProcessLock::Waiter {
  std::function<void()> granted;
  std::function<void(Error)> failed;
  std::function<void(const LockHolder&)> busy;
  // `busy` has been given (under the lock's mutex).
  bool told = false;
  // The lock path has been checked for this caller (on the lock's thread).
  bool prepared = false;
};

CrossProcessLock::~CrossProcessLock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under `mu_` so the worker cannot miss it between testing its condition and going to
    // sleep. Callers still queued then get neither `granted` nor `failed`.
    stop_ = true;
    if (holder_fd_ >= 0) {
      ::flock(holder_fd_, LOCK_UN);
      ::close(holder_fd_);
      holder_fd_ = -1;
    }
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// The place returned is also the key Release looks for. `granted` may run before this returns, as
// the worker can take the caller up once `mu_` is free.
std::shared_ptr<CrossProcessLock::Waiter> CrossProcessLock::Acquire(std::function<void()> granted,
                                                                   std::function<void(Error)> failed,
                                                                   std::function<void(const LockHolder&)> busy) {
  auto waiter = std::make_shared<Waiter>();
  waiter->granted = std::move(granted);
  waiter->failed = std::move(failed);
  waiter->busy = std::move(busy);
  std::vector<Notice> notices;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Behind a holder of this process the caller knows at once whom it
    // waits for; behind another process, from the next try of the file.
    if (waiter->busy && holder_) {
      waiter->told = true;
      notices.emplace_back(waiter->busy, Self());
    }
    queue_.push_back(waiter);
    if (!worker_.joinable()) worker_ = std::thread([this] { Serve(); });
  }
  cv_.notify_all();
  Give(notices);
  return waiter;
}

// Marking and copying in one step under `mu_` gives each caller one notice at most. An unknown
// holder counts too: a caller told pid 0 is not told again when a later try finds the pid.
std::vector<Notice> CrossProcessLock::TellWaiting(const LockHolder& holder) {
  std::vector<Notice> notices;
  for (const auto& w : queue_) {
    if (w->busy && !w->told) {
      w->told = true;
      notices.emplace_back(w->busy, holder);
    }
  }
  return notices;
}

void CrossProcessLock::Release(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Covers a place in any state: the holder gives up the file, a queued caller its turn, and one
    // that failed or was released before changes nothing.
    if (holder_ == waiter) {
      holder_ = nullptr;
      ::flock(holder_fd_, LOCK_UN);
      ::close(holder_fd_);
      holder_fd_ = -1;
    } else {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == waiter) {
          queue_.erase(it);
          break;
        }
      }
    }
  }
  // The next caller is tried at once, not after the retry delay.
  cv_.notify_all();
}

void CrossProcessLock::Serve() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // No try is made while this process holds the lock: flock() treats a second open of the same
    // file as a rival, even within one process.
    cv_.wait(lock, [this] { return stop_ || (!holder_ && !queue_.empty()); });
    if (stop_) return;
    std::shared_ptr<Waiter> first = queue_.front();
    // The lock table is read only for callers that have not been told yet.
    bool someone_untold = false;
    for (const auto& w : queue_) someone_untold = someone_untold || (w->busy && !w->told);
    lock.unlock();
    Error err;
    int fd = -1;
    if (!first->prepared) {
      // The directory is checked once per caller; its retries only open the file again. Only this
      // thread uses the flag, so no mutex is needed.
      first->prepared = true;
      err = EnsureLockPath(path_);
    }
    while (!err) {
      fd = OpenExisting(path_, &err);
      if (fd >= 0 || err) break;
      // Removed since it was prepared: create it again as at start-up.
      err = EnsureLockFile(path_);
    }
    bool held_elsewhere = false;
    LockHolder found;
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if (e == EWOULDBLOCK) {
        held_elsewhere = true;
        if (someone_untold) found = HolderOfFile(fd);
      }
      ::close(fd);
      fd = -1;
      // An interrupted try is no error: it leaves `err` null and is repeated after the retry
      // delay.
      if (e != EWOULDBLOCK && e != EINTR) err = util::NewSysError("flock", path_, e);
    }
    lock.lock();
    // A lock just won for a caller that has left must be dropped: the next turn opens the file
    // anew and would be refused by it.
    if (stop_ || queue_.empty() || queue_.front() != first) {
      // Released while the file was tried.
      if (fd >= 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
      }
      continue;
    }
    if (fd >= 0) {
      // Removed first, so TellWaiting does not tell the new holder that it waits for itself.
      queue_.pop_front();
      holder_ = first;
      holder_fd_ = fd;
      // Those behind the new holder now wait for this process.
      std::vector<Notice> notices = TellWaiting(Self());
      lock.unlock();
      if (first->granted) first->granted();
      Give(notices);
      lock.lock();
      continue;
    }
    if (err) {
      queue_.pop_front();
      lock.unlock();
      if (first->failed) first->failed(err);
      lock.lock();
      continue;
    }
    // Another process holds the file: the first caller tries again after the
    // retry delay, or at once when it leaves the queue.
    if (held_elsewhere && someone_untold) {
      std::vector<Notice> notices = TellWaiting(found);
      if (!notices.empty()) {
        lock.unlock();
        Give(notices);
        lock.lock();
        if (stop_ || queue_.empty() || queue_.front() != first) continue;
      }
    }
    // Callers joining behind wake this too, but the condition stays false, so they do not bring
    // the next try forward.
    cv_.wait_for(lock, delay_, [&] { return stop_ || queue_.empty() || queue_.front() != first; });
  }
}

Error CrossProcessLock::HoldLock(const Context& ctx, const std::function<void()>& granted) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
    bool failed = false;
    Error err;
  };
  // Shared with the callbacks because Release does not wait for one already running, which may
  // outlast this call.
  auto state = std::make_shared<State>();
  auto waiter = Acquire(
      [state] {
        std::lock_guard<std::mutex> lock(state->mu);
        state->granted = true;
        state->cv.notify_all();
      },
      [state](Error err) {
        std::lock_guard<std::mutex> lock(state->mu);
        state->failed = true;
        state->err = std::move(err);
        state->cv.notify_all();
      });
  auto wake = ctx.AfterDone([state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  bool held;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->granted || state->failed || ctx.Done(); });
    if (state->failed) {
      lock.unlock();
      wake();
      return state->err;
    }
    held = state->granted;
  }
  if (!held) {
    wake();
    // The worker may have granted the lock since the check; Release then frees the file instead of
    // leaving the queue.
    Release(waiter);
    return ctx.Err();
  }
  if (granted) granted();
  ctx.Wait();
  wake();
  Release(waiter);
  return nullptr;
}

}  // namespace lumetra::filelock
