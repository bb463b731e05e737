#pragma once
// In-process locks that keep daemon requests (target login, preparation,
// information collection, Android package listing) from working on the same
// target at the same time. Each target has one lock that records the command
// holding it; waiters are served in the order they began waiting and may
// give up when their caller cancels.
//
// A lock belongs to a target by field equality, except that an Android
// target's last known bridge address is left out: the store rewrites it as
// the bridge sees the device, and one device is one lock whatever address
// was last recorded. A lock that is free and has no waiters is dropped.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/target/target.h"

namespace lumetra::target {

class TargetAccess;

// A held lock. Unlock releases it; a lock dropped without Unlock is
// released then.
class TargetLock {
 public:
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

  // Releases the lock; later calls do nothing.
  void Unlock();

 private:
  friend class TargetAccess;
  struct Entry;
  struct Shared;
  struct Waiter;
  TargetLock(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
      : shared_(std::move(shared)), entry_(std::move(entry)) {}

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Entry> entry_;
  bool released_ = false;
};

class TargetAccess {
 public:
  TargetAccess();

  // Waits for the target's lock and records `command` as its holder; none
  // when `cancel` ends first (an already ended one on a held lock gives none
  // at once).
  std::unique_ptr<TargetLock> LockWithCancellation(const TargetPtr& target, const std::string& command,
                                                   const Context& cancel);
  // The same without cancellation.
  std::unique_ptr<TargetLock> LockTarget(const TargetPtr& target, const std::string& command);
  // The command holding the target's lock; "" when it is free or unknown.
  std::string GetTargetActiveCommand(const TargetPtr& target) const;
  // The number of locks in use (held or waited for).
  size_t LockCount() const;
  // The number of requests waiting for the target's lock.
  size_t WaitingCount(const TargetPtr& target) const;

 private:
  std::shared_ptr<TargetLock::Shared> shared_;
};

// Whether two targets share one lock: the same target, Android targets
// compared without their last known bridge address.
bool SameLockTarget(const TargetPtr& a, const TargetPtr& b);

}  // namespace lumetra::target
