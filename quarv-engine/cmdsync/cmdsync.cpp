#include "quarv-engine/cmdsync/cmdsync.h"

#include <condition_variable>
#include <shared_mutex>
#include <unordered_map>

namespace lumetra::cmdsync {

std::string FormatRunID(const RunID& id) { return "{" + id.Value + "}"; }

// --- CommandState ---------------------------------------------------------

CommandStateType CommandState::Read() const { return RecipeCommand.load(); }

void CommandState::Set(CommandStateType cmd) { RecipeCommand.store(cmd); }

void CommandState::Reset() {
  RecipeCommand.store(kCommandNone);
  SetCancelError(nullptr);
}

void CommandState::SetCancelError(Error err) {
  if (!err) {
    cancelErr_.store(nullptr);
    return;
  }
  cancelErr_.store(std::make_shared<const cancelErrorInfo>(cancelErrorInfo{std::move(err)}));
}

Error CommandState::CancelError() const {
  auto info = cancelErr_.load();
  return info ? info->err : nullptr;
}

// --- CommandStateChannel --------------------------------------------------

CommandStateChannel::CommandStateChannel(std::shared_ptr<CommandState> state,
                                         std::chrono::milliseconds interval)
    : cmdState_(std::move(state)), pollT_(interval) {}

CommandStateChannel::~CommandStateChannel() {
  Close();
  if (poller_.joinable()) poller_.join();
}

void CommandStateChannel::Close() {
  std::call_once(closeOnce_, [this] { closeRunner_.Close(); });
}

namespace {

// Wakes the poller when its channel is closed or its context ends. Shared
// with the callbacks so that a late callback never touches a dead poller.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool ctx_done = false;
};

}  // namespace

void CommandStateChannel::pollCommandState(Context ctx) {
  auto wake = std::make_shared<Wakeup>();
  auto forget_close = closeRunner_.AfterClose([wake] {
    {
      std::lock_guard<std::mutex> lk(wake->mu);
      wake->closed = true;
    }
    wake->cv.notify_all();
  });
  auto forget_ctx = ctx.AfterDone([wake] {
    {
      std::lock_guard<std::mutex> lk(wake->mu);
      wake->ctx_done = true;
    }
    wake->cv.notify_all();
  });

  CommandStateType last = kCommandNone;
  auto next_tick = std::chrono::steady_clock::now() + pollT_;
  for (;;) {
    bool closed = false;
    bool ctx_done = false;
    {
      std::unique_lock<std::mutex> lk(wake->mu);
      wake->cv.wait_until(lk, next_tick, [&] { return wake->closed || wake->ctx_done; });
      closed = wake->closed;
      ctx_done = wake->ctx_done;
    }
    if (closed) break;
    if (ctx_done) {
      CancelChan.Close();
      break;
    }
    // A tick. A poller that fell behind skips the ticks it missed.
    auto now = std::chrono::steady_clock::now();
    next_tick += pollT_;
    if (next_tick <= now) next_tick = now + pollT_;

    CommandStateType cmd = cmdState_->Read();
    if (cmd == last) continue;
    if (cmd == kCommandStop) {
      StopChan.Close();  // closes at most once
    } else if (cmd == kCommandCancel) {
      CancelChan.Close();
      break;
    }
    last = cmd;
  }
  forget_close();
  forget_ctx();
}

std::unique_ptr<CommandStateChannel> NewCommandStateChannel(std::shared_ptr<CommandState> state,
                                                            std::chrono::milliseconds interval,
                                                            const Context& ctx) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(1);
  std::unique_ptr<CommandStateChannel> ch(new CommandStateChannel(std::move(state), interval));
  ch->poller_ = std::thread(&CommandStateChannel::pollCommandState, ch.get(), ctx);
  return ch;
}

std::unique_ptr<CommandStateChannel> NewDeadCommandStateChannel(const Context& ctx) {
  std::unique_ptr<CommandStateChannel> ch(new CommandStateChannel(nullptr, std::chrono::milliseconds::zero()));
  // The signal handle shares its state, so the callback stays valid after
  // the channel is gone.
  Signal stop = ch->StopChan;
  ctx.AfterDone([stop] { stop.Close(); });
  return ch;
}

// --- CommandStateMap ------------------------------------------------------

namespace {

class commandStateMap final : public CommandStateMap {
 public:
  std::shared_ptr<CommandState> CreateCommandState(const RunID& id) override {
    auto st = std::make_shared<CommandState>();
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (cancelled_) cancel(*st, cancelled_);
    Bus[id] = st;
    return st;
  }

  void CancelAll(const Error& reason) override {
    std::unique_lock<std::shared_mutex> lk(mu_);
    cancelled_ = reason ? reason : errors::Canceled();
    for (auto& [id, st] : Bus) cancel(*st, cancelled_);
  }

  Error Write(const RunID& id, CommandStateType cmd) override {
    std::shared_lock<std::shared_mutex> lk(mu_);
    return writeLocked(id, cmd);
  }

  Error Remove(const RunID& id) override {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (Error err = writeLocked(id, kCommandNone)) return err;
    Bus.erase(id);
    return nullptr;
  }

 private:
  Error writeLocked(const RunID& id, CommandStateType cmd) {
    auto it = Bus.find(id);
    if (it == Bus.end()) {
      return errors::New("recipe command state for run " + FormatRunID(id) + " does not exist");
    }
    it->second->Set(cmd);
    return nullptr;
  }

  // The reason first, so that a reader that sees the cancel finds it.
  static void cancel(CommandState& st, const Error& reason) {
    st.SetCancelError(reason);
    st.Set(kCommandCancel);
  }

  std::shared_mutex mu_;
  std::unordered_map<RunID, std::shared_ptr<CommandState>, RunIDHash> Bus;
  // Set by CancelAll: the reason every run is cancelled with.
  Error cancelled_;
};

}  // namespace

std::shared_ptr<CommandStateMap> NewCommandStateMap() { return std::make_shared<commandStateMap>(); }

}  // namespace lumetra::cmdsync
