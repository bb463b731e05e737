#include "quarv-engine/cmdsync/signal.h"

namespace lumetra::cmdsync {

Signal::Signal() : s_(std::make_shared<State>()) {}

bool Signal::Close() const {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    cbs.swap(s_->callbacks);
  }
  s_->cv.notify_all();
  for (auto& [id, cb] : cbs) cb();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->closed;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->closed; });
}

bool Signal::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->closed; });
}

std::function<void()> Signal::AfterClose(std::function<void()> fn) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (s_->closed) {
    lk.unlock();
    fn();
    return [] {};
  }
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, std::move(fn));
  std::weak_ptr<State> w = s_;
  return [w, id] {
    if (auto st = w.lock()) {
      std::lock_guard<std::mutex> l(st->mu);
      st->callbacks.erase(id);
    }
  };
}

}  // namespace lumetra::cmdsync
