#pragma once
// The parts of the recipe-command dispatcher: sources of commands
// (receivers) and the manager that hands commands to callbacks. The
// process-wide dispatcher of interrupt.h is one manager over standard input
// and the interrupt signal; tests build their own over other sources.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "quarv-cli/service/interrupt/channel.h"
#include "quarv-cli/service/interrupt/interrupt.h"
#include "quarv-cli/service/interrupt/signals.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::service {

using CommandChannel = Channel<RecipeCommand>;

// "s" stops; "c" and "q" cancel. Letter case counts.
const std::map<uint8_t, RecipeCommand>& RecipeCommandKeys();
// What the first and the second interrupt ask for.
const std::vector<RecipeCommand>& InterruptCommandSequence();

struct ReadResult {
  size_t n = 0;
  Error err;      // a failed read
  bool eof = false;
};

class byteReader {
 public:
  virtual ~byteReader() = default;
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
};

// Reads the process's standard input.
class stdinReader final : public byteReader {
 public:
  ReadResult Read(std::span<uint8_t> buf) override;
};

class receiver {
 public:
  virtual ~receiver() = default;
  // Begins putting commands on `commands`, on a task of its own.
  virtual void start(std::shared_ptr<CommandChannel> commands) = 0;
};

// Turns key bytes into commands; other bytes are dropped. Ends silently at
// end of input or on a read error.
class stdinReceiver final : public receiver {
 public:
  stdinReceiver(std::shared_ptr<byteReader> reader, std::map<uint8_t, RecipeCommand> byteMap)
      : reader_(std::move(reader)), byteMap_(std::move(byteMap)) {}
  void start(std::shared_ptr<CommandChannel> commands) override;

 private:
  std::shared_ptr<byteReader> reader_;
  std::map<uint8_t, RecipeCommand> byteMap_;
};

// Turns the n-th interrupt into the n-th command of `cmds`; once they are
// used up the interrupt gets its default action back, and an interrupt that
// is already waiting is sent to the process again so that it takes effect.
class interruptReceiver final : public receiver {
 public:
  interruptReceiver(std::shared_ptr<signalNotifier> notifier, std::vector<RecipeCommand> cmds)
      : notifier_(std::move(notifier)), cmds_(std::move(cmds)) {}
  void start(std::shared_ptr<CommandChannel> commands) override;

 private:
  std::shared_ptr<signalNotifier> notifier_;
  std::vector<RecipeCommand> cmds_;
};

class RecipeCommandManager {
 public:
  RecipeCommandManager(std::vector<std::shared_ptr<receiver>> receivers, size_t capacity);
  // Closes the command channel and waits for the dispatch task.
  ~RecipeCommandManager();
  RecipeCommandManager(const RecipeCommandManager&) = delete;
  RecipeCommandManager& operator=(const RecipeCommandManager&) = delete;

  // Starts the receivers in order, then the dispatch task.
  void Start();
  // Adds a callback and gives it the commands that were waiting for one.
  void Register(RecipeCommandCallback fn);
  // How many commands wait for a callback.
  size_t BufferedCount() const;

 private:
  void dispatch(RecipeCommand cmd);

  std::vector<RecipeCommandCallback> callbacks_;
  std::vector<std::shared_ptr<receiver>> receivers_;
  std::shared_ptr<CommandChannel> commandCh_;
  std::vector<RecipeCommand> bufferedCommands_;
  mutable std::mutex mu_;
  std::thread dispatcher_;
};

std::unique_ptr<RecipeCommandManager> newRecipeCommandManager(std::vector<std::shared_ptr<receiver>> receivers,
                                                              size_t capacity);
// Standard input with the key table, then the interrupt signal with the
// interrupt sequence; command channel of capacity 1.
std::unique_ptr<RecipeCommandManager> newDefaultRecipeCommandManager();

// The process-wide manager, or null before InitRecipeCommandManager.
RecipeCommandManager* ProcessRecipeCommandManager();

}  // namespace lumetra::service
