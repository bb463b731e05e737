#include "quarv-engine/target/access.h"

#include <algorithm>

namespace lumetra::target {

// One request waiting for a lock.
struct TargetLock::Waiter {
  std::condition_variable cv;
  bool cancelled = false;
};

struct TargetLock::Entry {
  TargetPtr target;
  std::string activeCommand;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;  // in the order they began waiting
};

struct TargetLock::Shared {
  std::mutex mu;
  std::list<std::shared_ptr<Entry>> targets;  // locks in use, in creation order

  std::shared_ptr<Entry> Find(const TargetPtr& target) const {
    for (const auto& e : targets) {
      if (SameLockTarget(e->target, target)) return e;
    }
    return nullptr;
  }

  std::shared_ptr<Entry> findOrCreateTargetLock(const TargetPtr& target) {
    if (auto e = Find(target)) return e;
    auto e = std::make_shared<Entry>();
    e->target = target;
    targets.push_back(e);
    return e;
  }

  // Drops a lock nobody holds or waits for.
  void DropIfIdle(const std::shared_ptr<Entry>& e) {
    if (!e->held && e->waiters.empty()) targets.remove(e);
  }

  // Wakes the first waiter when the lock is free.
  static void WakeNext(const Entry& e) {
    if (!e.held && !e.waiters.empty()) e.waiters.front()->cv.notify_one();
  }
};

bool SameLockTarget(const TargetPtr& a, const TargetPtr& b) {
  const auto* aa = dynamic_cast<const AndroidTarget*>(a.get());
  const auto* ab = dynamic_cast<const AndroidTarget*>(b.get());
  if (aa && ab) return aa->SerialNumber == ab->SerialNumber && aa->DeviceIPAddress == ab->DeviceIPAddress;
  return SameTarget(a, b);
}

TargetLock::~TargetLock() { Unlock(); }

void TargetLock::Unlock() {
  if (released_) return;
  released_ = true;
  std::lock_guard<std::mutex> lk(shared_->mu);
  entry_->activeCommand.clear();
  entry_->held = false;
  Shared::WakeNext(*entry_);
  shared_->DropIfIdle(entry_);
}

TargetAccess::TargetAccess() : shared_(std::make_shared<TargetLock::Shared>()) {}

std::unique_ptr<TargetLock> TargetAccess::LockWithCancellation(const TargetPtr& target, const std::string& command,
                                                               const Context& cancel) {
  auto waiter = std::make_shared<TargetLock::Waiter>();
  // Registered before the mutex is taken: an ended context runs the
  // callback at once, and the callback takes the mutex itself.
  auto shared = shared_;
  auto remove_callback = cancel.AfterDone([shared, waiter] {
    std::lock_guard<std::mutex> lk(shared->mu);
    waiter->cancelled = true;
    waiter->cv.notify_all();
  });

  std::unique_ptr<TargetLock> out;
  {
    std::unique_lock<std::mutex> lk(shared_->mu);
    auto entry = shared_->findOrCreateTargetLock(target);
    entry->waiters.push_back(waiter);
    for (;;) {
      if (!entry->held && entry->waiters.front() == waiter) {
        entry->waiters.pop_front();
        entry->held = true;
        entry->activeCommand = command;
        out.reset(new TargetLock(shared_, entry));
        break;
      }
      if (waiter->cancelled) {
        entry->waiters.erase(std::find(entry->waiters.begin(), entry->waiters.end(), waiter));
        TargetLock::Shared::WakeNext(*entry);
        shared_->DropIfIdle(entry);
        break;
      }
      waiter->cv.wait(lk);
    }
  }
  remove_callback();
  return out;
}

std::unique_ptr<TargetLock> TargetAccess::LockTarget(const TargetPtr& target, const std::string& command) {
  return LockWithCancellation(target, command, Context::Background());
}

std::string TargetAccess::GetTargetActiveCommand(const TargetPtr& target) const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  auto e = shared_->Find(target);
  return e ? e->activeCommand : std::string();
}

size_t TargetAccess::WaitingCount(const TargetPtr& target) const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  auto e = shared_->Find(target);
  return e ? e->waiters.size() : 0;
}

size_t TargetAccess::LockCount() const {
  std::lock_guard<std::mutex> lk(shared_->mu);
  return shared_->targets.size();
}

}  // namespace lumetra::target
