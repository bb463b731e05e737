#pragma once
// CrossProcessLock makes the target lock exclusive among the calls of one
// agent process and among all agent processes on the machine, whoever started
// them, through an advisory lock on one shared file.
//
// The lock directory is shared by all users, so it is created sticky (01777:
// nobody can remove or replace another user's lock file) and is examined
// without following a symbolic link; the lock file is never opened through a
// symbolic link and must be a regular file.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::filelock {

// The name of the lock file inside the lock root directory.
inline constexpr const char* kLockFileName = "lockfile_v2";

// A failure to prepare the lock directory or file.
class LockPathError final : public ErrorValue {
 public:
  LockPathError(std::string path, Error err) : path_(std::move(path)), err_(std::move(err)) {}
  // failed to prepare lock path "<path>": <cause>
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {err_}; }
  const std::string& Path() const { return path_; }
  const Error& Err() const { return err_; }

 private:
  std::string path_;
  Error err_;
};

// Makes sure the lock file's directory and the lock file exist and are what
// they should be. Errors are LockPathError values.
Error EnsureLockPath(const std::string& lock_file);
Error EnsureLockFile(const std::string& lock_file);

// The process that holds the lock while a caller waits, as the kernel
// tells it; pid 0 when it cannot be told (a holder outside this process's
// view of processes, or no lock table to read).
struct LockHolder {
  pid_t pid = 0;
  uid_t uid = 0;
  bool Known() const { return pid > 0; }
};

// The holder of the exclusive flock() on the file with device `dev` and
// inode `ino`, from the text of /proc/locks. Queued requests ("->") and
// other kinds of lock are not holders.
LockHolder HolderFromLockTable(std::string_view table, dev_t dev, ino_t ino);
// The holder of the lock on the file open as `fd`: its pid from
// /proc/locks, its user from the owner of /proc/<pid>.
LockHolder HolderOfFile(int fd);

class CrossProcessLock {
 public:
  // Takes the lock: calls `granted` once, holds the lock until `ctx` ends,
  // then releases it and returns success. Returns the context's error when
  // it ends before the lock is taken (`granted` is then never called), or
  // the error that kept the lock from being taken.
  Error HoldLock(const Context& ctx, const std::function<void()>& granted);

  // A caller's place in the lock's queue.
  struct Waiter;
  // Queues a caller for the lock without a thread of its own: one thread of
  // the lock tries the file every retry delay for the first caller in the
  // queue, so any number of callers cost one thread. `granted` runs on that
  // thread once the lock is the caller's; `failed` with the error that kept
  // the lock from being taken (the caller has then left the queue). At most
  // one of them runs, once; either may still run while another thread
  // releases the place. `busy`, when given, runs at most once, before
  // either of them, when the caller has to wait because the lock is held:
  // by another call of this process, or by the process the kernel names.
  std::shared_ptr<Waiter> Acquire(std::function<void()> granted, std::function<void(Error)> failed,
                                  std::function<void(const LockHolder&)> busy = nullptr);
  // Gives up the place: the lock when it is held, the wait otherwise.
  void Release(const std::shared_ptr<Waiter>& waiter);

  ~CrossProcessLock();
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::shared_ptr<CrossProcessLock>> NewCrossProcessLock(const std::string&,
                                                                      std::chrono::steady_clock::duration);
  CrossProcessLock(std::string path, std::chrono::steady_clock::duration delay)
      : path_(std::move(path)), delay_(delay) {}

  // Tries the file for the first caller until the queue is empty.
  void Serve();
  // Marks the queued callers not yet told that they wait for `holder` and
  // returns their notices (called under `mu_`).
  std::vector<std::pair<std::function<void(const LockHolder&)>, LockHolder>> TellWaiting(const LockHolder& holder);

  std::mutex mu_;
  std::condition_variable cv_;
  // Callers in the order they came; the first is the one the file is tried
  // for.
  std::deque<std::shared_ptr<Waiter>> queue_;
  std::shared_ptr<Waiter> holder_;
  int holder_fd_ = -1;
  bool stop_ = false;
  std::thread worker_;
  std::string path_;
  std::chrono::steady_clock::duration delay_;
};

// Prepares the lock path and returns the lock, not held.
Result<std::shared_ptr<CrossProcessLock>> NewCrossProcessLock(const std::string& lock_file,
                                                             std::chrono::steady_clock::duration retry_delay);

}  // namespace lumetra::filelock
