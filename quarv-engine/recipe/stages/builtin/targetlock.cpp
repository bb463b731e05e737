/*
 * Takes the target lock by opening a HoldLock stream and blocking until its first message, the
 * grant. One thread watches that wait and cancels the stream's context on timeout, cancel or stop;
 * after the grant a second thread reads the stream and cancels the run if it ends unreleased.
 * Execute, both threads and Release share one Hold, kept alive by shared pointers, and Release
 * cancels the context and joins the threads.
 */
#include "quarv-engine/recipe/stages/builtin/targetlock.h"

#include <optional>

#include "api/rpc/rpc.h"
#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"

namespace lumetra::recipe::stages {

std::string shortDurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Fractions are cut, not rounded: 1.9 seconds reads "1s". Anything below a second is given in
  // milliseconds.
  if (d < seconds(1)) return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  const auto total = duration_cast<seconds>(d).count();
  // 3725 seconds split into 1, 2 and 5, giving "1h2m5s". Once a larger unit appears the smaller
  // ones are written even when 0.
  const auto h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

namespace {

// The agent's header keys for the holder of the lock.
constexpr const char* kHolderPid = "lock-holder-pid";
constexpr const char* kHolderUid = "lock-holder-uid";
constexpr const char* kHolderUser = "lock-holder-user";

std::string HeaderValue(const std::multimap<std::string, std::string>& header, const char* key) {
  auto it = header.find(key);
  // A missing key and an empty value look the same to callers, and both are refused by the checks
  // below.
  return it == header.end() ? std::string() : it->second;
}

bool Digits(const std::string& v) {
  // Ten digits are enough for any 32-bit id (at most 4294967295). The value stays text, so a
  // larger ten-digit number cannot overflow anything.
  return !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string::npos;
}

bool PlainName(const std::string& v) {
  // These names end up in a message to the user, so length and characters are limited; spaces,
  // control characters and non-ASCII bytes are refused.
  return !v.empty() && v.size() <= 64 &&
         v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-$") ==
             std::string::npos;
}

}  // namespace

TargetLockHolder LockHolderFromHeader(const std::multimap<std::string, std::string>& header) {
  TargetLockHolder h;
  const std::string pid = HeaderValue(header, kHolderPid);
  // The pid decides: if it is missing, malformed or all zeros, uid and user are dropped too, since
  // TargetBusyError takes an empty pid for an unknown holder.
  if (!Digits(pid) || pid.find_first_not_of('0') == std::string::npos) return h;
  h.pid = pid;
  // Unlike the pid, a uid of 0 is accepted: it is root's. A bad uid or user only leaves its own
  // field empty.
  if (const std::string uid = HeaderValue(header, kHolderUid); Digits(uid)) h.uid = uid;
  if (const std::string user = HeaderValue(header, kHolderUser); PlainName(user)) h.user = user;
  return h;
}

Error TargetBusyError(std::chrono::nanoseconds waited, const TargetLockHolder& holder) {
  const std::string timeout = shortDurationText(waited);
  auto cause = message::WithMetadata(message::New("engine.recipe.TARGET_LOCK_TIMEOUT"), {{"timeout", timeout}});
  if (holder.pid.empty()) {
    return message::WithMetadata(message::Wrap("engine.recipe.TARGET_BUSY_HOLDER_UNKNOWN", cause),
                                 {{"timeout", timeout}});
  }
  std::string user = holder.user;
  // User ana with uid 1000 reads "ana (uid 1000)", a uid alone "with uid 1000", a name alone stays
  // as it is, and neither gives "unknown".
  if (user.empty()) user = holder.uid.empty() ? "unknown" : "with uid " + holder.uid;
  else if (!holder.uid.empty()) user += " (uid " + holder.uid + ")";
  return message::WithMetadata(message::Wrap("engine.recipe.TARGET_BUSY", cause),
                               {{"timeout", timeout}, {"holderPid", holder.pid}, {"holderUser", user}});
}

// What one Execute leaves behind: the lock stream's own context, and the
// tasks that watch the wait and the held lock.
struct TargetLockStage::Hold {
  Context lockCtx = Context::Background();
  Context::CancelFunc cancel;
  std::once_flag releaseOnce;
  // Set by Execute on the grant. From then on the watcher no longer cancels the stream for a
  // timeout, cancel or stop.
  std::atomic<bool> acquired{false};
  std::atomic<bool> released{false};
  std::mutex mu;
  std::optional<Error> watcherErr;  // the error queue of capacity 1
  std::atomic<bool> timedOut{false};
  // Owned here because the watcher reads the channel through a raw pointer, and its captured Hold
  // keeps this one alive.
  std::unique_ptr<cmdsync::CommandStateChannel> deadChannel;
  std::thread watcher;
  std::thread holder;

  void put(Error err) {
    std::lock_guard<std::mutex> l(mu);
    // The first error wins; later ones are dropped.
    if (!watcherErr) watcherErr = std::move(err);
  }
  std::optional<Error> take() {
    std::lock_guard<std::mutex> l(mu);
    // Returns a copy and leaves the error in place.
    return watcherErr;
  }
  void release() {
    std::call_once(releaseOnce, [this] {
      // Set before the cancel, so that the holder thread, woken by the cancelled stream, sees a
      // deliberate release and not a lost lock.
      released = true;
      if (cancel) cancel();
    });
  }
};

TargetLockStage::TargetLockStage(stages::AgentConnSupplier agent, std::chrono::nanoseconds lock_duration)
    : agentSupplier_(std::move(agent)), lockDuration_(lock_duration) {}

// Destroying a std::thread that is still joinable ends the program, so both threads are joined
// here if no clean-up did it before.
TargetLockStage::~TargetLockStage() { Release(); }

std::shared_ptr<TargetLockStage> NewTargetLockStage(AgentConnSupplier agent, std::chrono::nanoseconds lock_duration) {
  return std::make_shared<TargetLockStage>(std::move(agent), lock_duration);
}

std::shared_ptr<ReleaseTargetLockStage> NewReleaseTargetLockStage(std::function<void()> release) {
  return std::make_shared<ReleaseTargetLockStage>(std::move(release));
}

void TargetLockStage::Release() {
  std::shared_ptr<Hold> hold;
  {
    // The mutex covers only the copy of the pointer; joining below may take a while and is done
    // without it.
    std::lock_guard<std::mutex> l(mu_);
    hold = hold_;
  }
  if (!hold) return;
  hold->release();
  // Both tasks end once the lock context is cancelled.
  for (auto* t : {&hold->watcher, &hold->holder}) {
    // A thread cannot join itself, so a call from one of the two tasks skips its own. After a
    // completed Release nothing is joinable and a further call does nothing.
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

StageResult TargetLockStage::Execute(StageContext& ctx) {
  // The action captures the stage by raw pointer, so the stage has to outlive the clean-up.
  CleanupAction cleanup = [this] { Release(); };
  auto hold = std::make_shared<Hold>();
  // Made from the background context, not the run's: the end of the run's context does not by
  // itself drop the lock, which is held until Release.
  auto [lock_ctx, cancel] = Context::WithCancel(Context::Background());
  hold->lockCtx = lock_ctx;
  hold->cancel = cancel;
  cmdsync::CommandStateChannel* channel = ctx.CommandStateChannel;
  if (!channel) {
    hold->deadChannel = cmdsync::NewDeadCommandStateChannel(ctx.Context);
    channel = hold->deadChannel.get();
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Made visible before the blocking wait, so a Release from another thread can find the context
    // and cancel it.
    hold_ = hold;
  }

  const auto duration = lockDuration_;
  hold->watcher = std::thread([hold, channel, duration] {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // A duration of 0 or less disables the deadline; only the channel or the end of the lock
    // context stops the watcher then.
    const bool timed = duration >= std::chrono::nanoseconds(1);
    // Until the first event; the lock context's end is the normal one.
    while (!hold->lockCtx.WaitFor(std::chrono::milliseconds(20))) {
      Error err;
      bool expired = false;
      // Looked at about every 20 ms, the deadline first: when it has passed and the user has
      // cancelled within the same interval, the timeout is reported.
      if (timed && std::chrono::steady_clock::now() >= deadline) {
        expired = true;
        err = message::WithMetadata(message::New("engine.recipe.TARGET_LOCK_TIMEOUT"),
                                    {{"timeout", shortDurationText(duration)}});
      } else if (channel->CancelChan.IsClosed()) {
        err = message::New("engine.common.USER_CANCELED");
      } else if (channel->StopChan.IsClosed()) {
        err = message::New("engine.common.USER_STOPPED");
      } else {
        continue;
      }
      // Once the lock is granted an event only ends this thread; the lock stays held until
      // Release.
      if (!hold->acquired) {
        if (expired) hold->timedOut = true;
        // Queued before the cancel, so that Execute reports it instead of
        // the cancellation it causes.
        hold->put(err);
        hold->release();
      }
      return;
    }
  });

  auto agent = agentSupplier_ ? agentSupplier_() : nullptr;
  Error err;
  TargetLockHolder holder;
  std::shared_ptr<targetagentproto::TargetAgent_HoldLockClient> stream;
  if (!agent) {
    err = errors::New("no agent connection to take the target lock through");
  } else {
    auto opened = agent->Client()->HoldLock(hold->lockCtx, ::google::protobuf::Empty{});
    if (!opened.ok()) {
      err = opened.error();
    } else {
      stream = *opened;
      // A waiting agent names the holder in its header; an older one sends
      // its header with the grant, or never when the wait is given up.
      if (auto header = stream->stream().Header(); header.ok()) holder = LockHolderFromHeader(*header);
      // Blocks until the agent grants the lock. Cancelling the lock context, by the watcher or by
      // Release, is what ends the wait early.
      auto first = stream->Recv();
      if (first.ok()) {
        hold->acquired = true;
      } else if (rpc::IsEndOfStream(first.error())) {
        return {cleanup, message::Wrap("engine.agent.connection.TRANSPORT_ERROR", first.error())};
      } else {
        err = first.error();
      }
    }
  }
  // The watcher's reason replaces the stream error, which would only say that the call was
  // cancelled.
  if (auto queued = hold->take()) err = *queued;
  // Swaps the watcher's plain timeout for the busy error, as only this thread has read the holder
  // from the header.
  if (hold->timedOut && !hold->acquired) err = TargetBusyError(duration, holder);
  if (err) return {cleanup, err};

  // Held: keep reading the stream, whose end before the release means the
  // agent no longer holds the lock for us.
  auto state = ctx.CommandState;
  // State and logger are taken out here and captured by value, so the thread does not touch ctx
  // after Execute has returned.
  auto log = logx::FromContext(ctx.Context);
  hold->holder = std::thread([hold, stream, state, log] {
    Error end;
    // Messages after the grant are read and ignored; only the error that ends the stream matters.
    while (true) {
      auto next = stream->Recv();
      if (!next.ok()) {
        end = next.error();
        break;
      }
    }
    // An end that follows a release or a cancelled context is the expected one and is not
    // reported.
    if (hold->released || hold->lockCtx.Done()) return;
    log.WithError(end).Error("target lock lost");
    // A run already cancelled keeps the reason it was cancelled with.
    if (state && state->Read() != cmdsync::kCommandCancel) {
      // The error is stored before the state changes, so whoever sees the cancel also finds its
      // cause.
      state->SetCancelError(message::Wrap("engine.agent.connection.TRANSPORT_ERROR", end));
      state->Set(cmdsync::kCommandCancel);
    }
  });
  return {cleanup, nullptr};
}

}  // namespace lumetra::recipe::stages
