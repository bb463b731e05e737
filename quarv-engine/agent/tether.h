#pragma once
// The engine's end of the tether: one Hold call on the control connection,
// a pulse every 20 s, and an abort of the link when acknowledgements stop
// (five 30 s deadlines missed in a row) or the call fails.

#include <functional>
#include <memory>
#include <mutex>

#include "api/tetherproto/tether_service.h"
#include "quarv-engine/agent/clock.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::agent {

// "tether ACK timeout"
const Error& ErrTetherAckTimeout();
// "tether stream failure"
const Error& ErrTetherStreamFailure();

class AgentTether {
 public:
  virtual ~AgentTether() = default;
  // Ends the call; no failure is reported after it. Harmless when never
  // started or already closed.
  virtual void Close() = 0;
  // Told once why the tether failed; set before Start.
  virtual void OnTransportFailure(std::function<void(Error)> callback) = 0;
  // Opens the call and sends the first pulse; returns at once.
  virtual Error Start() = 0;
};

inline constexpr ClockDuration kDefaultPulsePeriod = std::chrono::seconds(20);
inline constexpr ClockDuration kAckTimeout = std::chrono::seconds(30);
inline constexpr int kMaxMissedAcks = 5;

// A tether on `client` (none: Start does nothing) pulsing every `pulse_every`
// (20 s when 0 or less), timed by `clock` (the real clock when null).
std::shared_ptr<AgentTether> NewAgentTether(std::shared_ptr<const tetherproto::TetherClient> client,
                                            ClockDuration pulse_every, std::shared_ptr<Clock> clock = nullptr);

}  // namespace lumetra::agent
