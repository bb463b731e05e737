#include "tessan-agent/grpcserver/tether.h"

#include <atomic>
#include <memory>

namespace lumetra::grpcserver {

TetherServer::~TetherServer() {
  Stop();
  if (firstWatch_.joinable()) firstWatch_.join();
}

bool TetherServer::Tethered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tethered_;
}

void TetherServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void TetherServer::StartFirstTetherDeadline(std::chrono::steady_clock::duration deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  if (firstWatch_.joinable()) return;
  firstWatch_ = std::thread([this, deadline] {
    std::unique_lock<std::mutex> lock(mu_);
    bool ended = cv_.wait_for(lock, deadline, [this] { return tethered_ || stopped_; });
    if (ended) return;
    auto expire = OnExpire;
    lock.unlock();
    if (expire) expire(kReasonNoTether);
  });
}

Error TetherServer::Hold(tetherproto::Tether_HoldServer& stream) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tethered_) return errors::New("controller already tethered");
    tethered_ = true;
    cv_.notify_all();
  }
  auto deadline = Deadline > std::chrono::steady_clock::duration::zero()
                      ? Deadline
                      : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTetherDeadline);

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool pulse = false;
    bool ended = false;
    Error endErr;
  };
  auto st = std::make_shared<State>();
  std::thread receiver([&stream, st] {
    for (;;) {
      auto got = stream.Recv();
      Error err = got.ok() ? stream.Send(::tether::PulseAck()) : got.error();
      std::lock_guard<std::mutex> lock(st->mu);
      if (err) {
        st->ended = true;
        st->endErr = err;
        st->cv.notify_all();
        return;
      }
      st->pulse = true;
      st->cv.notify_all();
    }
  });
  std::string reason;
  Error result;
  bool stopping = false;
  {
    std::unique_lock<std::mutex> lock(st->mu);
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      // The server's stop is looked at first: a stream that it cancelled
      // ends the Hold without an expiry.
      {
        std::lock_guard<std::mutex> g(mu_);
        if (stopped_) {
          stopping = true;
          break;
        }
      }
      if (st->ended) {
        if (rpc::IsEndOfStream(st->endErr)) {
          reason = kReasonClosed;
        } else {
          reason = "tether receive error: " + errors::TextOf(st->endErr);
          result = errors::New(reason);
        }
        break;
      }
      if (st->pulse) {
        st->pulse = false;
        until = std::chrono::steady_clock::now() + deadline;
      }
      if (std::chrono::steady_clock::now() >= until) {
        reason = kReasonMissed;
        result = errors::New(reason);
        break;
      }
      // Wakes for pulses and the end of the stream; the server's stop is
      // looked at at least every 100 ms.
      st->cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    }
  }
  // The receiver may still wait for a pulse: end the call under it.
  bool receiverEnded;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    receiverEnded = st->ended;
  }
  if (!receiverEnded) {
    if (grpc::ServerContext* sc = rpc::ServerContextOf(stream.context())) sc->TryCancel();
  }
  receiver.join();
  if (!stopping && OnExpire) OnExpire(reason);
  return result;
}

}  // namespace lumetra::grpcserver
