#pragma once
// The agent's side of the tether: one Hold stream in the agent's life, a
// PulseAck for every pulse, and the expiry action once the stream ends or
// stays silent for longer than the deadline. An agent that is never tethered
// expires once the first-tether deadline has passed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "api/tetherproto/tether_service.h"

namespace lumetra::grpcserver {

inline constexpr std::chrono::seconds kTetherDeadline{180};
inline constexpr const char* kReasonClosed = "tether closed by controller";
inline constexpr const char* kReasonMissed = "tether missed heartbeats";
inline constexpr const char* kReasonNoTether = "no tether within deadline";

class TetherServer final : public tetherproto::UnimplementedTetherServer {
 public:
  ~TetherServer() override;

  Error Hold(tetherproto::Tether_HoldServer& stream) override;

  // Expires the agent with kReasonNoTether unless a Hold has begun within
  // `deadline` of this call. Once per server.
  void StartFirstTetherDeadline(std::chrono::steady_clock::duration deadline);
  // Ends an open Hold without calling OnExpire (the server is stopping), and
  // the first-tether watch.
  void Stop();
  bool Tethered() const;

  // Longest silence between pulses; zero or less means 180 s.
  std::chrono::steady_clock::duration Deadline = kTetherDeadline;
  std::function<void(const std::string& reason)> OnExpire;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool tethered_ = false;
  bool stopped_ = false;
  std::thread firstWatch_;
};

}  // namespace lumetra::grpcserver
