/*
 * Queues callbacks under a mutex and runs them outside it, so an action may itself add another
 * without deadlocking.
 */
#include "quarv-engine/notifiers/deferred.h"

namespace lumetra::notifiers {

void DeferredActions::AddAction(Action action) {
  std::lock_guard lock(mu_);
  actions_.push_back(std::move(action));
}

void DeferredActions::InvokeAll() {
  std::vector<Action> actions;
  {
    std::lock_guard lock(mu_);
    actions.swap(actions_);
  }
  for (auto& a : actions) {
    if (a) a();
  }
}

}  // namespace lumetra::notifiers
