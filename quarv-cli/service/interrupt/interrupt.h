#pragma once
// Stop and cancel of a recipe run from the terminal. While the command line
// waits for a run it started, "s" on standard input asks the run to stop,
// "c" or "q" to cancel (only when standard input is a terminal: redirected
// input is never read as keys); the first Ctrl-C asks to stop, the second to cancel
// and a third ends the command line by the interrupt's default action.
//
// One dispatcher per process turns keys and interrupts into recipe commands
// and hands each to every registered callback. Commands that arrive before
// the first callback is registered are kept and given to it at registration.

#include <cstdint>
#include <functional>
#include <utility>

#include "quarv-engine/context/context.h"

namespace lumetra::service {

// What the user asks of the run.
using RecipeCommand = int32_t;
inline constexpr RecipeCommand RecipeCommandStop = 0;
inline constexpr RecipeCommand RecipeCommandCancel = 1;

using RecipeCommandCallback = std::function<void(RecipeCommand)>;

// Creates and starts the process-wide dispatcher on the first call (also
// under concurrent calls); later calls do nothing. On a terminal, standard
// input is switched to key-at-a-time input until the process ends.
void InitRecipeCommandManager();

// Starts the dispatcher if needed and registers `fn`. Callbacks run one after
// the other on the dispatcher's task (the first one registered also on the
// registering task, for commands that were waiting); a callback must not
// register another callback nor wait for a later command.
void RegisterCallback(RecipeCommandCallback fn);

// Registers `fn`, to be called with `client` and each command: fn(client, cmd).
template <typename Client, typename Fn>
void RegisterCallback(Fn fn, Client client) {
  RegisterCallback(RecipeCommandCallback(
      [fn = std::move(fn), client = std::move(client)](RecipeCommand cmd) mutable { fn(client, cmd); }));
}

// A context that ends at the first interrupt signal, and a function that ends
// the watching (and the context) and gives the interrupt back the handling it
// had before. While the watching lasts an interrupt does not end the process.
std::pair<Context, std::function<void()>> ContextWithInterrupt(const Context& parent);

}  // namespace lumetra::service
