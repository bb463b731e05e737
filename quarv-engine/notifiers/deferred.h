#pragma once
// Clean-up actions that a stage gathers while it runs (tool runs register
// theirs from their own tasks) and runs once at the end.

#include <functional>
#include <mutex>
#include <vector>

namespace lumetra::notifiers {

class DeferredActions {
 public:
  using Action = std::function<void()>;
  void AddAction(Action action);
  // Takes every action under the lock, leaving none, and runs them in the
  // order in which they were added.
  void InvokeAll();

 private:
  std::mutex mu_;
  std::vector<Action> actions_;
};

}  // namespace lumetra::notifiers
