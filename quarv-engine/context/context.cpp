#include "quarv-engine/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumetra {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
  bool cancellable = false;
  // Set on a copy that does not inherit cancellation: searches for the
  // nearest cancellable ancestor stop here.
  bool barrier = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::function<void()> unregister_parent;

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::function<void()> unreg;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      unreg = std::move(unregister_parent);
    }
    cv.notify_all();
    for (auto& [id, cb] : cbs) cb();
    if (unreg) unreg();
  }
};

namespace {

// One background thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = next_++;
    q_.emplace(std::make_pair(when, id), std::move(s));
    cv_.notify_one();
    return id;
  }
  void Remove(Context::Clock::time_point when, uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    q_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      // Copy the time: Remove() may erase the entry while we wait.
      const auto when = it->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      lk.unlock();
      if (s) s->Cancel(errors::DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 1;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<Context::State>> q_;
};

std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  return s;
}

// Links a cancellable child to its nearest cancellable ancestor.
void Link(const std::shared_ptr<Context::State>& child) {
  std::weak_ptr<Context::State> weak = child;
  for (auto p = child->parent; p; p = p->parent) {
    if (p->barrier) return;
    if (!p->cancellable) continue;
    std::unique_lock<std::mutex> lk(p->mu);
    if (p->err) {
      Error why = p->err;
      lk.unlock();
      child->Cancel(why);
      return;
    }
    uint64_t id = p->next_id++;
    std::weak_ptr<Context::State> wp = p;
    p->callbacks.emplace(id, [weak, wp] {
      auto c = weak.lock();
      if (!c) return;
      Error why;
      if (auto pp = wp.lock()) {
        std::lock_guard<std::mutex> plk(pp->mu);
        why = pp->err;
      }
      c->Cancel(why ? why : errors::Canceled());
    });
    child->unregister_parent = [wp, id] {
      if (auto pp = wp.lock()) {
        std::lock_guard<std::mutex> plk(pp->mu);
        pp->callbacks.erase(id);
      }
    };
    return;
  }
}

}  // namespace

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = Child(parent.s_);
  s->cancellable = true;
  Link(s);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(errors::Canceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = Child(parent.s_);
  s->cancellable = true;
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  Link(s);
  if (Clock::now() >= *s->deadline) {
    s->Cancel(errors::DeadlineExceeded());
  } else {
    auto when = *s->deadline;
    uint64_t id = DeadlineTimer::Get().Add(when, s);
    std::lock_guard<std::mutex> lk(s->mu);
    if (!s->err) s->callbacks.emplace(0, [when, id] { DeadlineTimer::Get().Remove(when, id); });
  }
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(errors::Canceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto s = Child(parent.s_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

Context Context::WithoutCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->barrier = true;
  return Context(s);
}

bool Context::IsBackground() const { return s_ == Background().s_; }

Error Context::Err() const {
  for (auto p = s_; p; p = p->parent) {
    if (p->barrier) return nullptr;
    if (!p->cancellable) continue;
    std::lock_guard<std::mutex> lk(p->mu);
    return p->err;  // the nearest cancellable ancestor holds the answer
  }
  return nullptr;
}

namespace {
std::shared_ptr<Context::State> NearestCancellable(const std::shared_ptr<Context::State>& s) {
  for (auto p = s; p; p = p->parent) {
    if (p->barrier) return nullptr;
    if (p->cancellable) return p;
  }
  return nullptr;
}
}  // namespace

bool Context::WaitFor(Clock::duration timeout) const {
  auto c = NearestCancellable(s_);
  if (!c) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lk(c->mu);
  return c->cv.wait_for(lk, timeout, [&] { return c->err != nullptr; });
}

void Context::Wait() const {
  auto c = NearestCancellable(s_);
  if (!c) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lk(c->mu);
  c->cv.wait(lk, [&] { return c->err != nullptr; });
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

const std::any* Context::Value(const std::string& key) const {
  for (auto p = s_; p; p = p->parent)
    if (p->has_value && p->key == key) return &p->value;
  return nullptr;
}

std::function<void()> Context::AfterDone(std::function<void()> fn) const {
  auto c = NearestCancellable(s_);
  if (!c) return [] {};
  std::unique_lock<std::mutex> lk(c->mu);
  if (c->err) {
    lk.unlock();
    fn();
    return [] {};
  }
  uint64_t id = c->next_id++;
  c->callbacks.emplace(id, std::move(fn));
  std::weak_ptr<State> w = c;
  return [w, id] {
    if (auto st = w.lock()) {
      std::lock_guard<std::mutex> l(st->mu);
      st->callbacks.erase(id);
    }
  };
}

}  // namespace lumetra
