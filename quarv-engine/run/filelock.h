#pragma once
// Advisory operating-system file locks (flock) on lock files of the run
// store. Every acquisition opens its own handle on the file, so two
// acquisitions exclude each other alike whether they come from two threads
// of one process or from two processes. The lock goes away with its holder:
// on release, when the handle is closed, or when the process ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::run {

// Releases a lock and closes its handle; returns the release's error. Later
// calls do nothing and return no error. Dropping the last copy without
// calling it releases the lock too.
using ReleaseFunc = std::function<Error()>;

// A shared lock on an existing lock file taken with the fewest system calls,
// for callers that lock many files in a row (a listing): one attempt
// without waiting and without creating anything. The file is named relative
// to the directory `dir_fd`. Gives the descriptor that holds the lock, to be
// closed (which releases the lock), or -1 when the lock was not taken here:
// the file is missing, another holder conflicts, or the file was removed
// while it was being locked. The caller then takes the lock the ordinary
// way (FileLock), which creates, waits and reports errors.
//
// A lock file that is no longer linked excludes nobody who opens the path
// afresh; the run store only ever creates and removes its lock files (it
// never renames one over another), so a file still linked after the lock
// was taken is the one the path names.
int TryLockSharedAt(int dir_fd, const char* relative_path);

class FileLock {
 public:
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  struct Attempt {
    ReleaseFunc release;    // set when the lock was obtained
    bool acquired = false;  // false with no error: another holder conflicts
    Error err;              // the lock file could not be opened or locked
  };

  // One attempt without waiting. The lock file is created empty with mode
  // 0600 when missing and opened read-only.
  Attempt TryLock(bool shared) const;

  // Attempts at once, then again every `interval` until the lock is
  // obtained, `deadline` passes or the context ends, whichever comes first.
  // Fails with the context's error (no attempt is made when it has already
  // ended), with errors::DeadlineExceeded() once the deadline passed, or
  // with the failure to open or lock the file.
  Result<ReleaseFunc> LockUntil(const Context& ctx, Context::Clock::time_point deadline, bool shared,
                                std::chrono::milliseconds interval) const;

 private:
  std::string path_;
};

}  // namespace lumetra::run
