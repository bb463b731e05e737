#pragma once
// Delivery of process signals to channels instead of their usual action.

#include <memory>
#include <vector>

#include "quarv-cli/service/interrupt/channel.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::service {

using SignalChannel = Channel<int>;

class signalNotifier {
 public:
  virtual ~signalNotifier() = default;
  // From now on the signals are put on `ch` (dropped when it is full) instead
  // of acting on the process.
  virtual void Notify(std::shared_ptr<SignalChannel> ch, const std::vector<int>& signals) = 0;
  // Restores the default action of the signals; no channel gets them any more.
  virtual void Reset(const std::vector<int>& signals) = 0;
  // Sends `signal` to this process.
  virtual Error Signal(int signal) = 0;
  // Stops delivery to `ch`. A signal that no channel wants any more gets back
  // the handling it had before it was first asked for.
  virtual void Stop(const std::shared_ptr<SignalChannel>& ch) = 0;
};

// The operating system's signal handling. All instances share one
// process-wide table of channels.
class osSignalNotifier final : public signalNotifier {
 public:
  void Notify(std::shared_ptr<SignalChannel> ch, const std::vector<int>& signals) override;
  // Also puts a terminal whose mode this process changed back as it was,
  // since the default action may end the process at once.
  void Reset(const std::vector<int>& signals) override;
  Error Signal(int signal) override;
  void Stop(const std::shared_ptr<SignalChannel>& ch) override;
};

// For tests: runs this process's handler of `signal` on the calling task, as
// a task does that entered the handler just before the signal's handling was
// put back and passes the signal on only afterwards.
void RunSignalHandlerForTest(int signal);

}  // namespace lumetra::service
