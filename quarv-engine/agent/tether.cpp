/*
 * Keeps one streaming call open to the agent and reports, at most once per start, that the link
 * has failed. Start opens the stream, sends the first pulse and hands a shared Run to three
 * detached threads: one sends pulses on the ticker, one receives acknowledgements and one counts
 * missed deadlines. They signal each other through flags in Run, guarded by its mutex and one
 * condition variable. Cancelling the context, from Close or from a report, is what ends them. The
 * failure callback is copied during Start, so setting it later has no effect on a running tether.
 */
#include "quarv-engine/agent/tether.h"

#include <condition_variable>
#include <thread>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"

namespace lumetra::agent {

// One instance serves the whole process, so a reported cause can be matched against it with
// errors::Is.
const Error& ErrTetherAckTimeout() {
  static const Error& e = errors::Immortal(errors::New("tether ACK timeout"));
  return e;
}

const Error& ErrTetherStreamFailure() {
  static const Error& e = errors::Immortal(errors::New("tether stream failure"));
  return e;
}

namespace {

// "<sentinel><sep><cause>" wrapping both.
Error WrapBoth(const Error& sentinel, const std::string& sep, const Error& cause) {
  return errors::WithCauses(sentinel->Text() + sep + errors::TextOf(cause), {sentinel, cause});
}

// The state of one started tether, shared by its three tasks.
struct Run {
  std::mutex mu;
  std::condition_variable cv;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  std::shared_ptr<tetherproto::Tether_HoldClient> stream;
  std::function<void(Error)> on_disconnect;
  std::once_flag report_once;

  // Pulse sender.
  bool tick = false;
  // ACK receiver to watcher: the one-slot ACK queue and error queue.
  bool ack = false;
  // Stays null when Recv fails after the context has ended, so a receive cut short by Close is not
  // taken for a failure.
  Error recv_err;
  // ACK watcher's timer; a fire of an older timer generation is ignored.
  int timer_gen = 0;
  bool timer_fired = false;

  // Call this without holding mu: cancel sets off the AfterDone callback, which locks mu. The
  // pulse sender and the ACK watcher can both get here for one broken stream, and call_once lets
  // the first through.
  void report(const Error& err) {
    std::call_once(report_once, [&] {
      // A closed tether reports nothing: its own end is no failure.
      if (ctx.Done()) return;
      if (on_disconnect) on_disconnect(err);
      cancel();
    });
  }
};

class agentTether final : public AgentTether {
 public:
  agentTether(std::shared_ptr<const tetherproto::TetherClient> client, ClockDuration pulse_every,
              std::shared_ptr<Clock> clock)
      : client_(std::move(client)), clk_(clock ? std::move(clock) : RealClock()), pulse_every_(pulse_every) {}

  ~agentTether() override { Close(); }

  void OnTransportFailure(std::function<void(Error)> callback) override {
    std::lock_guard<std::mutex> lk(mu_);
    on_disconnect_ = std::move(callback);
  }

  void Close() override {
    Context::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Copied under the lock but called outside it, so nothing that cancelling sets off runs with
      // mu_ held. Before the first Start it is empty.
      cancel = cancel_;
    }
    if (cancel) cancel();
  }

  Error Start() override {
    if (!client_) return nullptr;
    auto log = logging::ProcessLogger();
    auto run = std::make_shared<Run>();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    run->ctx = ctx;
    run->cancel = cancel;
    auto stream = client_->Hold(ctx);
    if (!stream.ok()) {
      cancel();
      log->Errorf("could not start tether to new agent connection: {}", stream.error()->Text());
      return message::Wrap("common.UNKNOWN_ERROR",
                           errors::Wrap("could not start tether to new agent connection", stream.error()));
    }
    run->stream = *stream;
    {
      std::lock_guard<std::mutex> lk(mu_);
      cancel_ = cancel;
      run->on_disconnect = on_disconnect_;
    }
    // The first pulse does not wait for the ticker, so with a 20 s period the agent gets pulses at
    // 0 s, 20 s, 40 s and so on.
    if (Error err = run->stream->Send(::tether::PulseRequest())) {
      cancel();
      log->Errorf("could not send initial tether pulse: {}", err->Text());
      return message::Wrap("common.UNKNOWN_ERROR", errors::Wrap("could not send initial tether pulse", err));
    }
    // Every wait below also wakes when the call's context ends.
    run->ctx.AfterDone([run] {
      // Taking mu closes the gap between a waiter's test of its condition and its sleep; without
      // it this wake could be lost.
      std::lock_guard<std::mutex> lk(run->mu);
      run->cv.notify_all();
    });

    const ClockDuration period = pulse_every_ > ClockDuration::zero() ? pulse_every_ : kDefaultPulsePeriod;
    std::shared_ptr<ClockTimer> ticker = clk_->TickFunc(period, [run] {
      std::lock_guard<std::mutex> lk(run->mu);
      // A flag and not a count: ticks that arrive while a send is blocked merge into one pulse.
      run->tick = true;
      run->cv.notify_all();
    });
    std::thread([run, ticker] { sendPulses(run, ticker); }).detach();

    // Armed before Start returns, so the first deadline runs from here and not from whenever the
    // watcher thread gets going.
    std::shared_ptr<ClockTimer> timer = startTimer(run, kAckTimeout);
    std::thread([run, timer, clk = clk_]() mutable { watchAcks(run, std::move(timer), clk); }).detach();
    return nullptr;
  }

 private:
  std::shared_ptr<ClockTimer> startTimer(const std::shared_ptr<Run>& run, ClockDuration d) {
    return startTimerOn(clk_, run, d);
  }

  static std::shared_ptr<ClockTimer> startTimerOn(const std::shared_ptr<Clock>& clk, const std::shared_ptr<Run>& run,
                                                  ClockDuration d) {
    int gen;
    {
      std::lock_guard<std::mutex> lk(run->mu);
      // Raising the generation and clearing the flag under one lock retires the old timer even if
      // its callback is already waiting for mu. When generation 2 replaces 1, the late callback
      // sees 2 != 1 and leaves.
      gen = ++run->timer_gen;
      run->timer_fired = false;
    }
    return clk->AfterFunc(d, [run, gen] {
      std::lock_guard<std::mutex> lk(run->mu);
      if (run->timer_gen != gen) return;
      run->timer_fired = true;
      run->cv.notify_all();
    });
  }

  static void sendPulses(std::shared_ptr<Run> run, std::shared_ptr<ClockTimer> ticker) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(run->mu);
        run->cv.wait(lk, [&] { return run->tick || run->ctx.Done(); });
        if (run->ctx.Done()) break;
        run->tick = false;
      }
      if (Error err = run->stream->Send(::tether::PulseRequest())) {
        // A broken stream reports why through its receiving side.
        ticker->Stop();
        run->report(WrapBoth(ErrTetherStreamFailure(), " while sending pulse: ", err));
        return;
      }
    }
    // Reached when the context has ended; a failed send returns from inside the loop.
    run->stream->CloseSend();
    ticker->Stop();
  }

  static void receiveAcks(std::shared_ptr<Run> run) {
    for (;;) {
      // Recv blocks, so it is called before the lock is taken; otherwise the other two threads
      // would stall with it.
      auto ack = run->stream->Recv();
      std::lock_guard<std::mutex> lk(run->mu);
      if (!ack.ok()) {
        if (!run->ctx.Done()) run->recv_err = ack.error();
        run->cv.notify_all();
        return;
      }
      run->ack = true;
      run->cv.notify_all();
    }
  }

  // Gives up after five deadlines in a row, which is 5 x 30 s = 150 s without an ACK. The order of
  // the tests in the loop matters: a fired timer is looked at first, and a queued ACK is used up
  // before a receive error is acted on.
  static void watchAcks(std::shared_ptr<Run> run, std::shared_ptr<ClockTimer> timer, std::shared_ptr<Clock> clk) {
    std::thread([run] { receiveAcks(run); }).detach();
    auto log = logging::ProcessLogger();
    int missed = 0;
    for (;;) {
      std::unique_lock<std::mutex> lk(run->mu);
      run->cv.wait(lk, [&] { return run->timer_fired || run->ack || run->recv_err || run->ctx.Done(); });
      if (run->ctx.Done()) break;
      if (run->timer_fired) {
        run->timer_fired = false;
        if (run->ack) {
          // An acknowledgement that came just as the deadline passed counts.
          run->ack = false;
          missed = 0;
          // startTimerOn locks mu itself, so the lock has to be released first.
          lk.unlock();
          timer = startTimerOn(clk, run, kAckTimeout);
          continue;
        }
        ++missed;
        lk.unlock();
        auto entry = log->WithFields({{"missed_acks", missed}, {"max_missed_acks", kMaxMissedAcks}});
        if (missed >= kMaxMissedAcks) {
          entry.Error("Agent tether ACK deadline missed");
          run->report(errors::WithCauses(
              ErrTetherAckTimeout()->Text() + ": missed " + std::to_string(missed) + " ACK deadlines",
              {ErrTetherAckTimeout()}));
          break;
        }
        // The next deadline is set before the line is written, so whoever
        // reads the line sees the new deadline in place.
        timer = startTimerOn(clk, run, kAckTimeout);
        entry.Info("Agent tether ACK deadline missed");
        continue;
      }
      if (run->ack) {
        run->ack = false;
        missed = 0;
        lk.unlock();
        timer->Stop();
        timer = startTimerOn(clk, run, kAckTimeout);
        continue;
      }
      if (run->recv_err) {
        Error err = run->recv_err;
        // The error is copied and the lock released before report, whose cancel needs mu to be
        // free.
        lk.unlock();
        run->report(WrapBoth(ErrTetherStreamFailure(), " while receiving ACK: ", err));
        break;
      }
    }
    timer->Stop();
  }

  std::shared_ptr<const tetherproto::TetherClient> client_;
  std::shared_ptr<Clock> clk_;
  ClockDuration pulse_every_;
  std::mutex mu_;
  Context::CancelFunc cancel_;
  std::function<void(Error)> on_disconnect_;
};

}  // namespace

std::shared_ptr<AgentTether> NewAgentTether(std::shared_ptr<const tetherproto::TetherClient> client,
                                            ClockDuration pulse_every, std::shared_ptr<Clock> clock) {
  return std::make_shared<agentTether>(std::move(client), pulse_every, std::move(clock));
}

}  // namespace lumetra::agent
