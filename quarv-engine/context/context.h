#pragma once
// Cancellation scopes shared by engine calls. A Context is a cheap handle to a
// shared state that ends once: cancelled by its owner, past its deadline, or
// because its parent ended. Children end with their parents, never the other
// way round. Contexts can also carry values (call ids, client context).

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: never ends, carries no values.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithValue(const Context& parent, std::string key, std::any value);
  // A copy of `parent` that keeps its values but neither its cancellation nor
  // its deadline: it never ends by itself, and children made from it end
  // only by their own cancellation or deadline.
  static Context WithoutCancel(const Context& parent);

  // True for the root context itself (not for contexts derived from it).
  bool IsBackground() const;

  // Null while live; errors::Canceled() or errors::DeadlineExceeded() after.
  Error Err() const;
  bool Done() const { return Err() != nullptr; }
  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;
  std::optional<Clock::time_point> Deadline() const;
  // The nearest value stored under `key` on the way to the root.
  const std::any* Value(const std::string& key) const;

  // Runs `fn` once when the context ends (at once if it already has). The
  // returned function removes the callback if it has not run yet.
  std::function<void()> AfterDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace lumetra
