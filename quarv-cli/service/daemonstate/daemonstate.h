#pragma once
// Whether a daemon is running, and where it listens, as the command line, its
// daemon child and the daemon itself agree on it. Three files in the state
// directory carry that agreement:
//
//   daemon.json          {"host":"127.0.0.1","server_port":50051}, written by
//                        the process that holds the lifetime lock
//   daemon.state.lock    held while a process inspects or changes daemon.json
//                        or starts a daemon
//   daemon.running.lock  held by the daemon for its whole life
//
// Both locks are exclusive advisory whole-file locks taken without blocking;
// the operating system drops them when the holder ends, which is what makes
// the record of a crashed daemon stale. The lock files are never deleted.
// Lock order: the state lock before the lifetime lock; only the daemon child
// takes the lifetime lock alone, while its parent holds the state lock for it.
//
// The record only names the address of the process that holds the lifetime
// lock; it does not prove that the daemon answers.

#include <cstdint>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::daemonstate {

inline constexpr const char* kDaemonFileName = "daemon.json";
inline constexpr const char* kStateLockFileName = "daemon.state.lock";
inline constexpr const char* kLifetimeLockFileName = "daemon.running.lock";

// "invalid daemon metadata": daemon.json does not parse or holds an empty
// host or a port outside 1..65535.
const Error& ErrInvalidDaemonMetadata();
// "no running daemon"
const Error& ErrNoRunningDaemon();
// "daemon is already running": another process holds the lifetime lock.
const Error& ErrDaemonAlreadyRunning();

// The content of daemon.json.
struct Daemon {
  std::string Host;
  int64_t ServerPort = 0;

  // "host must not be empty", then "server port must be between 1 and
  // 65535"; null when the record is usable.
  Error validate() const;

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const Daemon&) const = default;
};

// daemon.json at a fixed path.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The record. A failure to read the file (missing, no permission) comes
  // back unchanged; a file that does not decode or does not validate gives
  // ErrInvalidDaemonMetadata with the reason. An empty file reads as an
  // empty record and so fails validation.
  Result<Daemon> Read() const;
  // Validates, creates the directory (0700) and replaces the file
  // atomically with the compact record, mode 0600. An invalid record writes
  // nothing.
  Error Write(const std::string& host, int64_t port) const;
  // Deletes the file; a missing file is success.
  Error Remove() const;

 private:
  std::string path_;
};

// The Store of daemon.json in the state directory.
Result<Store> NewStore();

// A held lock on one of the two lock files. Release unlocks it (the file
// stays); a lock that is destroyed unreleased is unlocked then too. The
// descriptor is close-on-exec, so started children never inherit a lock.
class Lock {
 public:
  Lock() = default;
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // The unlock's error; releasing a lock that is not held does nothing.
  Error Release();
  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Takes the state lock, retrying every 100 ms while another process holds
// it, until `ctx` ends (then the context's error). A failing lock attempt
// ends the wait with its error.
Result<Lock> AcquireStateLock(const Context& ctx);

// One attempt at the lifetime lock: ErrDaemonAlreadyRunning when another
// holder has it.
Result<Lock> AcquireLifetimeLock();

// Whether another holder has the lifetime lock. The test takes the lock for
// a moment, so it is made only while the state lock is held.
Result<bool> LifetimeLockHeld();

// The record of the running daemon, decided under the state lock:
//
//   record valid,   lifetime lock held  -> the record (kept)
//   record valid,   lifetime lock free  -> ErrNoRunningDaemon (record removed)
//   record missing or invalid, free     -> ErrNoRunningDaemon (record removed)
//   record missing or invalid, held     -> "daemon is running but its
//                                          metadata is unavailable: ..."
//   record unreadable otherwise         -> the read failure
Result<Daemon> FindRunningDaemon(const Context& ctx);

// After the daemon at host:port was asked to stop or has stopped: removes
// daemon.json once that daemon has released its lifetime lock, checking
// every 100 ms (and releasing the state lock in between) until `ctx` ends.
// A missing record, or a record of another daemon, is left alone and is
// success.
Error RemoveIfStopped(const Context& ctx, const std::string& host, int64_t port);

}  // namespace lumetra::daemonstate
