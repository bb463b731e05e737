#pragma once
// Running a recipe run's tool invocations: preparing every request (the
// capability request checked, discovery probed when missing, one
// integration created and validated per request, advice written or turned
// into the invocation's failure), then running all of them at once under the
// run's stop and cancel signals and a fallback time limit, recording each
// successful tool in the run manifest, reformatting its output and settling
// its capability outcomes. Results are index-aligned with the requests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/cmdsync/signal.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/tool/clock.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::tool {

// "tool run cancelled": every result of a cancelled invocation is or holds
// this very value.
const Error& errToolRunCancelled();

// The requests and their integrations, index-aligned. Refers to the
// caller's request list, which must outlive the run call that consumes it.
struct PreparedToolIntegrations {
  std::vector<IntegrationContext>* contexts = nullptr;
  std::vector<std::shared_ptr<ToolIntegration>> integrations;
};

struct PrepareResult {
  std::optional<PreparedToolIntegrations> Prepared;  // present only when every entry succeeded
  std::vector<Error> Errors;
};

// The runner's grace after the timeout (without a collection-finished
// signal) and after the collection-finished signal.
inline constexpr std::chrono::seconds kToolStopGrace{10};
// How long a run may go on after the engine's fallback stop before the
// integration's run is ended (EndRun); after a stop the user asked for,
// kToolStopGrace.
inline constexpr std::chrono::seconds kToolFallbackStopWait{2};

// Updates the contexts in place (canonical requests, discovery, bound
// parameters).
PrepareResult PrepareToolIntegrations(std::vector<IntegrationContext>& contexts, const Registry& registry,
                                      const cmdsync::Signal& cancel);

// Consumes `prepared`. `manifest` may be null (then no tools-used entries
// are written); `clock` null means the system clock.
std::vector<Error> RunAndReformatPreparedToolIntegrations(const cmdsync::Signal& stop, const cmdsync::Signal& cancel,
                                                          PreparedToolIntegrations prepared,
                                                          run::RunManifestUpdater* manifest,
                                                          const Clock* clock = nullptr);

// One run of one integration, with its watcher (stop signal, collection
// finished, fallback timer) and canceller.
Error RunToolIntegration(const Context& ctx, const cmdsync::Signal& stop, const cmdsync::Signal& cancel,
                         std::chrono::steady_clock::duration timeout, const std::shared_ptr<ToolIntegration>& integration,
                         const Clock& clock = SystemClock());

// Writes warnings and other advice as user messages through `engine`, in
// order, and returns the first "error" advice as a catalogue message.
Error handleToolAdvice(const std::shared_ptr<Engine>& engine, const std::vector<ProbeAdvice>& advice);

// Settles the invocation's counter outcomes after `err` (absent for none):
// cancellation discards what was staged, a failure stores it as incomplete
// with `reason`.
Error finishCapabilityFailure(const IntegrationContext& context, const cmdsync::Signal& cancel, Error err,
                              const std::string& reason);

// Run's error, then the present errors of the queue in arrival order.
Error drainErrChan(Error first, const std::vector<Error>& queue);

}  // namespace lumetra::tool
