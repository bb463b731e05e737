#pragma once
// Stop and cancel requests for running recipes. The service handler that
// receives a request writes the command into the run's CommandState through
// the daemon-wide CommandStateMap; the recipe job polls that state through a
// CommandStateChannel, which turns it into two one-shot signals that the
// job's stages wait on beside their other work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quarv-engine/cmdsync/signal.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::cmdsync {

// The command of a run: 0 none (running normally), 1 stop, 2 cancel.
using CommandStateType = uint32_t;
inline constexpr CommandStateType kCommandNone = 0;
inline constexpr CommandStateType kCommandStop = 1;
inline constexpr CommandStateType kCommandCancel = 2;

// Command states are kept per stored run.
using RunID = run::RunID;

// A run identifier in its default printed form, "{<value>}".
std::string FormatRunID(const RunID& id);

struct RunIDHash {
  size_t operator()(const RunID& id) const noexcept { return std::hash<std::string>()(id.Value); }
};

// One run's command plus the error that explains a cancellation. Any task may
// read or change it without a lock.
class CommandState {
 public:
  CommandStateType Read() const;
  void Set(CommandStateType cmd);
  // Back to "no command", with the cancel error cleared.
  void Reset();
  // Stores the reason of a cancellation; a null error clears it. A task that
  // cancels a run for a reason of its own stores the reason first and then
  // sets kCommandCancel, so that a reader that sees the cancel finds it.
  void SetCancelError(Error err);
  Error CancelError() const;

  std::atomic<CommandStateType> RecipeCommand{kCommandNone};

 private:
  struct cancelErrorInfo {
    Error err;
  };
  std::atomic<std::shared_ptr<const cancelErrorInfo>> cancelErr_;
};

// Turns a command state into the one-shot signals StopChan and CancelChan.
// StopChan closes (once) when the state turns to stop; CancelChan closes when
// it turns to cancel or when the polling context ends, which also ends the
// poller. Destroying the channel closes it and waits for its poller.
class CommandStateChannel {
 public:
  ~CommandStateChannel();
  CommandStateChannel(const CommandStateChannel&) = delete;
  CommandStateChannel& operator=(const CommandStateChannel&) = delete;

  // Ends the poller without closing either signal; later calls do nothing.
  void Close();

  // The polled state; null for a dead channel.
  const std::shared_ptr<CommandState>& State() const { return cmdState_; }

  const Signal StopChan;
  const Signal CancelChan;

 private:
  friend std::unique_ptr<CommandStateChannel> NewCommandStateChannel(std::shared_ptr<CommandState>,
                                                                     std::chrono::milliseconds,
                                                                     const Context&);
  friend std::unique_ptr<CommandStateChannel> NewDeadCommandStateChannel(const Context&);
  CommandStateChannel(std::shared_ptr<CommandState> state, std::chrono::milliseconds interval);
  void pollCommandState(Context ctx);

  std::shared_ptr<CommandState> cmdState_;
  std::chrono::milliseconds pollT_;
  std::once_flag closeOnce_;
  const Signal closeRunner_;
  std::thread poller_;
};

// Starts polling `state` every `interval` until Close, a cancel or the end of
// `ctx`. Recipe jobs poll every 50 ms.
std::unique_ptr<CommandStateChannel> NewCommandStateChannel(std::shared_ptr<CommandState> state,
                                                            std::chrono::milliseconds interval,
                                                            const Context& ctx);

// A channel for code that runs without a command state: StopChan closes when
// `ctx` ends, CancelChan never closes.
std::unique_ptr<CommandStateChannel> NewDeadCommandStateChannel(const Context& ctx);

// The daemon-wide table of command states by run.
class CommandStateMap {
 public:
  virtual ~CommandStateMap() = default;
  // A new state with no command for the run, replacing any earlier one.
  virtual std::shared_ptr<CommandState> CreateCommandState(const RunID& id) = 0;
  // Stores `cmd` into the run's state; fails when the run has none.
  virtual Error Write(const RunID& id, CommandStateType cmd) = 0;
  // Resets the run's command to none and forgets the state; fails when the
  // run has none.
  virtual Error Remove(const RunID& id) = 0;
  // Cancels every run for a reason of the daemon's own: each state gets
  // `reason` as its cancel error and then the cancel command, and so does
  // every state created from now on.
  virtual void CancelAll(const Error& reason) = 0;
};

std::shared_ptr<CommandStateMap> NewCommandStateMap();

}  // namespace lumetra::cmdsync
