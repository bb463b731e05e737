/*
 * Takes a batch of tool invocations through preparation, which checks every request and builds its
 * integration, and then through the run, where each integration gets a thread with a watcher and a
 * canceller beside it. These three share a run-done signal and an error queue, which is read after
 * both helpers are joined. Errors are kept by index: a failed run leaves the other entries going,
 * while one failed preparation keeps the whole batch from running. The counter outcome set is
 * shared by pointer between a context and the integration's copy of it, and is settled after the
 * run and again around the reformat.
 */
#include "quarv-engine/tool/runner.h"

#include <mutex>
#include <thread>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/tool/checks.h"
#include "quarv-engine/tool/counters.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::tool {
namespace {

constexpr const char* kUnknownErrorCode = "common.UNKNOWN_ERROR";

// Whether the invocation's request names a capability: only then does it get
// a counter outcome set.
bool NamesCapabilities(const IntegrationContext& ctx) {
  // A request with two empty lists counts as naming none and gets no outcome set. The manifest
  // step below tests the pointer alone, so there such a request still counts as present.
  const auto& req = ctx.CapabilityRequest;
  return req && req->Required.size() + req->Optional.size() > 0;
}

logging::FieldLogger ToolLogger(const Context& ctx, const IntegrationProperties& props) {
  return logx::FromContext(ctx).WithFields({{"name", props.Name}, {"version", props.Version}});
}

// The error queue of one run: room for the watcher's and the canceller's
// result.
class ErrQueue {
 public:
  void Put(Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    errs_.push_back(std::move(err));
  }
  // Moves the list out under the lock. RunToolIntegration calls it after joining both helpers, so
  // no result can arrive too late to be reported.
  std::vector<Error> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::move(errs_);
  }

 private:
  std::mutex mu_;
  std::vector<Error> errs_;
};

// Closes `wake` when any of the signals closes; forgets its callbacks when
// destroyed.
class AnyOf {
 public:
  AnyOf() = default;
  AnyOf(const AnyOf&) = delete;
  AnyOf& operator=(const AnyOf&) = delete;
  ~AnyOf() {
    // Without this, the long-lived stop and cancel signals would gather one more callback for each
    // wait.
    for (auto& f : forget_) f();
  }
  void Watch(const cmdsync::Signal& s) {
    // The lambda holds a copy of wake_ and relies on copies sharing one state. Wait also relies on
    // the callback running for a signal that closed before it was watched, or that wake-up would
    // be lost.
    forget_.push_back(s.AfterClose([wake = wake_] { wake.Close(); }));
  }
  void Wait() const { wake_.Wait(); }

 private:
  cmdsync::Signal wake_;
  std::vector<std::function<void()>> forget_;
};

// Asks the integration to stop and, when its run has not ended `wait`
// after the request, ends the run: a script that spins or waits for ever
// never finishes on its own, and its stop may never even be served.
void StopAndEnd(const Context& ctx, ToolIntegration& integration, const IntegrationProperties& props,
                const cmdsync::Signal& run_done, const Clock& clock, std::chrono::steady_clock::duration wait,
                ErrQueue& queue) {
  // The timer is made before Stop is called, so the time a slow Stop takes counts against the same
  // wait.
  std::unique_ptr<Timer> timer = clock.NewTimer(wait);
  // Stop gets a thread of its own because it may block as long as the run does; this thread must
  // stay free to call EndRun.
  std::thread stopper([&] { queue.Put(integration.Stop()); });
  {
    AnyOf any;
    any.Watch(run_done);
    any.Watch(timer->Fired());
    any.Wait();
  }
  timer->Stop();
  // The run may end while the timer fires, so the signal is asked again before the run is ended by
  // force.
  if (!run_done.IsClosed()) {
    ToolLogger(ctx, props).Warn("Tool still running after its stop; ending it");
    integration.EndRun();
  }
  // The thread refers to the arguments of this call and must end before it returns. Joining also
  // puts Stop's result in the queue before the watcher finishes.
  stopper.join();
}

// Decides when a run has to be stopped. Without a collection-finished signal the timer starts at
// once with the timeout plus the grace: 5 s gives 15 s. With the signal, no timer runs until it
// closes, and then 10 s count from that moment whatever the timeout is. Stop is requested at most
// once, because both stopping branches leave the loop.
void Watcher(const Context& ctx, const cmdsync::Signal& stop, const cmdsync::Signal& cancel,
             std::chrono::steady_clock::duration timeout, ToolIntegration& integration,
             const IntegrationProperties& props, const cmdsync::Signal& run_done, const Clock& clock,
             ErrQueue& queue) {
  std::optional<cmdsync::Signal> finished = integration.CollectionFinished();
  std::unique_ptr<Timer> timer;
  // A timeout of zero or less arms no timer, so such a run goes on until it ends by itself or is
  // stopped or cancelled.
  if (!finished && timeout > std::chrono::steady_clock::duration::zero()) {
    timer = clock.NewTimer(timeout + kToolStopGrace);
  }
  auto stop_timer = [&] {
    if (timer) timer->Stop();
  };
  for (;;) {
    {
      // Built anew in each round because the watched signals change: after the collection report
      // the timer is new and finished is gone.
      AnyOf any;
      any.Watch(run_done);
      any.Watch(cancel);
      any.Watch(stop);
      if (timer) any.Watch(timer->Fired());
      if (finished) any.Watch(*finished);
      any.Wait();
    }
    // The order of the checks decides when several signals are closed at once: a finished run or a
    // cancel comes before stop, and stop before the timer.
    if (run_done.IsClosed() || cancel.IsClosed()) break;  // the canceller handles cancel
    if (stop.IsClosed()) {
      ToolLogger(ctx, props).Info("Stopping tool");
      stop_timer();
      // The canceller keeps waiting meanwhile, so one integration can get both Stop and Cancel.
      StopAndEnd(ctx, integration, props, run_done, clock, kToolStopGrace, queue);
      break;
    }
    if (timer && timer->Fired().IsClosed()) {
      ToolLogger(ctx, props).Warn("Tool termination timeout elapsed with tool still running; engine fallback stop requested");
      stop_timer();
      StopAndEnd(ctx, integration, props, run_done, clock, kToolFallbackStopWait, queue);
      break;
    }
    if (finished && finished->IsClosed()) {
      stop_timer();
      timer = clock.NewTimer(kToolStopGrace);
      // Dropped because a closed signal stays closed: watching it again would wake the loop at
      // once and restart the grace time in every round.
      finished.reset();
    }
  }
  stop_timer();
}

void Canceller(const Context& ctx, const cmdsync::Signal& cancel, ToolIntegration& integration,
               const IntegrationProperties& props, const cmdsync::Signal& run_done, ErrQueue& queue) {
  {
    AnyOf any;
    any.Watch(cancel);
    any.Watch(run_done);
    any.Wait();
  }
  // When both signals are closed, cancel wins, so a run that ends just as the cancel arrives can
  // still be reported as cancelled.
  if (!cancel.IsClosed()) return;
  ToolLogger(ctx, props).Info("Cancelling tool");
  Error cancel_err = integration.Cancel();
  // The marker is queued even when Cancel returns no error, so that the run's result can be
  // recognised as a cancellation.
  queue.Put(errors::Join({errToolRunCancelled(), cancel_err}));
}

}  // namespace

const Error& errToolRunCancelled() {
  // Callers test for this value with errors::Is, so every call has to return the same one.
  static const Error& err = errors::Immortal(errors::New("tool run cancelled"));
  return err;
}

Error drainErrChan(Error first, const std::vector<Error>& queue) {
  std::vector<Error> present;
  if (first) present.push_back(std::move(first));
  for (const auto& e : queue) {
    if (e) present.push_back(e);
  }
  if (present.empty()) return nullptr;
  // A single error is returned as it is, so its identity and text survive: a null first error with
  // the queue {null, a} gives a itself.
  if (present.size() == 1) return present.front();
  return errors::Join(std::move(present));
}

Error RunToolIntegration(const Context& ctx, const cmdsync::Signal& stop, const cmdsync::Signal& cancel,
                         std::chrono::steady_clock::duration timeout, const std::shared_ptr<ToolIntegration>& integration,
                         const Clock& clock) {
  // Checked before StartRuntime, so an invocation cancelled beforehand starts no runtime and no
  // helper threads.
  if (cancel.IsClosed()) {
    ToolLogger(ctx, integration->Properties()).Info("Cancelling tool");
    return errToolRunCancelled();
  }
  ErrQueue queue;
  cmdsync::Signal run_done;
  auto stop_runtime = integration->StartRuntime();
  if (!stop_runtime.ok()) return errors::Wrap("failed to start tool runtime", stop_runtime.error());
  // Read once before the helpers start, so they log from this copy and need not call the
  // integration for it during Run.
  const IntegrationProperties props = integration->Properties();

  std::thread watcher([&] { Watcher(ctx, stop, cancel, timeout, *integration, props, run_done, clock, queue); });
  std::thread canceller([&] { Canceller(ctx, cancel, *integration, props, run_done, queue); });
  Error run_err = integration->Run();
  // This wakes both helpers. Joining them first would block until a stop or cancel happened to
  // arrive.
  run_done.Close();
  watcher.join();
  canceller.join();
  // The runtime stops after the helpers are joined, because Stop, EndRun or Cancel may still be
  // under way when Run returns.
  if (*stop_runtime) (*stop_runtime)();
  return drainErrChan(std::move(run_err), queue.Take());
}

Error handleToolAdvice(const std::shared_ptr<Engine>& engine, const std::vector<ProbeAdvice>& advice) {
  for (const auto& a : advice) {
    message::Message m = message::New(a.MessageCode);  // null when the code holds no "."
    if (m) {
      m = message::WithMetadata(m, a.Metadata);
      if (!a.Cause.empty()) m = message::WithCause(m, errors::New(a.Cause));
    }
    // The first error advice ends the loop: what came before it has already been written, and what
    // follows is dropped.
    if (a.Level == kAdviceLevelError) {
      if (!m) {
        return message::Wrap(kUnknownErrorCode, errors::New("tool advice has no valid message code: " +
                                                            util::QuoteText(a.MessageCode)));
      }
      return m;
    }
    // A code without a dot gives no message, so the lookup-failure text is written with "nil" in
    // place of the code.
    std::string text = m ? message::LookupMessage(m).first.Text()
                         : message::LookupFailedEntry().Interpolate({{"code", "nil"}}).Text();
    // The level "warning" is written as "warn"; other levels pass through unchanged.
    std::string level = a.Level == kAdviceLevelWarning ? "warn" : a.Level;
    if (engine) {
      engine->WriteUserMessage(level, text);
    } else {
      logx::DefaultLogger()->WithField("messageLevel", level).Warn("tool advice with no engine to write it: " + text);
    }
  }
  return nullptr;
}

Error finishCapabilityFailure(const IntegrationContext& context, const cmdsync::Signal& cancel, Error err,
                              const std::string& reason) {
  // Cancellation is recognised from the error, the signal or the context. A null error therefore
  // still becomes a cancellation when the signal is closed, which lets callers pass null just to
  // notice a late cancel.
  Error ctx_err = context.Ctx.Err();
  bool cancelled = errors::Is(err, errToolRunCancelled()) || errors::Is(err, errors::Canceled()) || ctx_err;
  if (cancel.IsClosed() || cancelled) {
    discardStagedCounterOutcomes(context);
    // The shared value is not repeated when the error already holds it.
    Error marker = errors::Is(err, errToolRunCancelled()) ? nullptr : errToolRunCancelled();
    std::vector<Error> parts;
    for (const auto& e : {err, marker, ctx_err}) {
      if (e) parts.push_back(e);
    }
    // A lone error stays unwrapped: the shared marker with a live context comes back as that very
    // value.
    if (parts.size() == 1) return parts.front();
    return errors::Join(std::move(parts));
  }
  // Success leaves the staged outcomes in place, since they are settled only after the reformat.
  if (!err) return nullptr;
  Error fin = finalizeCounterOutcomes(context, reason);
  return fin ? errors::Join({err, fin}) : err;
}

PrepareResult PrepareToolIntegrations(std::vector<IntegrationContext>& contexts, const Registry& registry,
                                      const cmdsync::Signal& cancel) {
  PrepareResult out;
  out.Errors.assign(contexts.size(), nullptr);
  bool failed = false;
  for (size_t i = 0; i < contexts.size(); ++i) {
    IntegrationContext& ctx = contexts[i];
    Error err = canonicalizeCapabilityRequest(ctx);
    if (!err) err = validateCapabilityRequest(registry, ctx);
    if (!err && !ctx.Discovery) {
      // The probe works on a copy of the context in a list of one, and only its result is taken
      // over, as Discovery.
      std::vector<IntegrationContext> one{ctx};
      auto probed = ProbeToolDiscovery(one, registry, cancel);
      err = errors::Join(probed.Errors);
      if (!err) ctx.Discovery = std::make_shared<ProbeResult>(std::move(probed.Results.front()));
    }
    if (!err) err = prepareCounterCollection(ctx);
    if (err) {
      out.Errors[i] = std::move(err);
      failed = true;
    }
  }
  // All entries are checked before giving up, so the caller gets every failure of this stage at
  // once.
  if (failed) return out;

  // An integration keeps a copy of its context, made when it is created: the
  // outcome set its run reports to must exist by then so that the copy
  // shares it. The run empties it before the tools start.
  for (auto& ctx : contexts) {
    ctx.counterOutcomes = NamesCapabilities(ctx) ? std::make_shared<CounterOutcomeSet>() : nullptr;
  }
  std::vector<std::shared_ptr<ToolIntegration>> integrations;
  if (ConstructToolIntegrations(contexts, registry, out.Errors, integrations)) return out;

  auto validated = checkToolInstances(contexts, integrations, cancel, validateTool);
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (validated.Errors[i]) {
      out.Errors[i] = validated.Errors[i];
    } else {
      // Advice is handled here, in one loop after validation, so user messages come in request
      // order.
      out.Errors[i] = handleToolAdvice(contexts[i].DefaultEngineLocality.Engine, validated.Results[i].Advice);
    }
    if (out.Errors[i]) failed = true;
  }
  if (failed) return out;
  // Integrations are matched to contexts by index, so the caller must not reorder the list before
  // the run.
  out.Prepared = PreparedToolIntegrations{&contexts, std::move(integrations)};
  return out;
}

std::vector<Error> RunAndReformatPreparedToolIntegrations(const cmdsync::Signal& stop, const cmdsync::Signal& cancel,
                                                          PreparedToolIntegrations prepared,
                                                          run::RunManifestUpdater* manifest, const Clock* clock) {
  if (!prepared.contexts) return {};
  auto& contexts = *prepared.contexts;
  auto& integrations = prepared.integrations;
  const Clock& c = clock ? *clock : SystemClock();
  // With 3 contexts and 2 integrations n is 2, and index 2 gets the error below, so the result
  // still has one entry per context.
  const size_t n = std::min(contexts.size(), integrations.size());
  std::vector<Error> errs(contexts.size(), nullptr);
  for (size_t i = n; i < contexts.size(); ++i) errs[i] = errors::New("tool " + contexts[i].Name + " was not prepared");

  for (size_t i = 0; i < n; ++i) {
    auto& ctx = contexts[i];
    if (!NamesCapabilities(ctx)) {
      ctx.counterOutcomes.reset();
    } else if (ctx.counterOutcomes) {
      // Emptied in place: the integration's copy of the context shares it.
      std::lock_guard<std::mutex> lk(ctx.counterOutcomes->mu);
      ctx.counterOutcomes->staged.clear();
      ctx.counterOutcomes->published.clear();
    } else {
      ctx.counterOutcomes = std::make_shared<CounterOutcomeSet>();
    }
  }

  {
    std::vector<std::thread> runs;
    for (size_t i = 0; i < n; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // its own element of errs, so no lock is needed.
      runs.emplace_back([&, i] {
        errs[i] = RunToolIntegration(contexts[i].Ctx, stop, cancel, std::chrono::seconds(contexts[i].Timeout),
                                     integrations[i], c);
      });
    }
    for (auto& t : runs) t.join();
  }
  // Successful runs pass through here too: a cancel that closed after Run ended turns their null
  // error into a cancellation.
  for (size_t i = 0; i < n; ++i) errs[i] = finishCapabilityFailure(contexts[i], cancel, errs[i], kOutcomeRecordFailed);

  std::vector<std::function<void()>> runtime_stops;
  std::vector<std::thread> reformats;
  for (size_t i = 0; i < n; ++i) {
    if (errs[i]) continue;
    auto& ctx = contexts[i];
    // Done on this thread one entry at a time, so the manifest order follows the requests and not
    // the order in which the runs ended.
    if (!ctx.CapabilityRequest && manifest) {
      if (Error err = manifest->AddToolOutput(ctx.Name, ctx.Version, ctx.InvocationIndex)) {
        errs[i] = errors::Wrap("failed to write manifest", err);
        continue;
      }
    }
    // The null error asks only whether a cancel has come in the meantime, before another runtime
    // is started.
    if ((errs[i] = finishCapabilityFailure(ctx, cancel, nullptr, kOutcomeReformatFailed))) continue;
    auto stop_runtime = integrations[i]->StartRuntime();
    if (!stop_runtime.ok()) {
      errs[i] = finishCapabilityFailure(ctx, cancel, errors::Wrap("failed to start tool runtime", stop_runtime.error()),
                                        kOutcomeReformatFailed);
      continue;
    }
    runtime_stops.push_back(std::move(stop_runtime).value());
    reformats.emplace_back([&, i] {
      auto& ctx = contexts[i];
      Error err = finishCapabilityFailure(ctx, cancel, integrations[i]->Reformat(), kOutcomeReformatFailed);
      // The empty reason settles the staged outcomes of a success. The check for omitted outcomes
      // has to follow, since it looks for the settled ones.
      if (!err) err = finalizeCounterOutcomes(ctx, "");
      if (!err) err = validateCounterOutcomes(ctx);
      errs[i] = err;
    });
  }
  // Every reformat ends before the first runtime stops, so none loses its runtime while working.
  for (auto& t : reformats) t.join();
  for (auto it = runtime_stops.rbegin(); it != runtime_stops.rend(); ++it) {
    if (*it) (*it)();
  }
  return errs;
}

}  // namespace lumetra::tool
