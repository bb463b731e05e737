#pragma once
// Checks of a list of requested tool invocations that run nothing: probing
// (what can the tool do on its locality) and validation (is this invocation
// acceptable). Lists are index-aligned: entry i of every result belongs to
// context i.

#include <functional>
#include <utility>
#include <vector>

#include "quarv-engine/cmdsync/signal.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::tool {

// One check of one integration; it may give a result together with an error.
using ToolCheck = std::function<std::pair<ProbeResult, Error>(ToolIntegration&, IntegrationContext)>;

struct CheckResults {
  std::vector<ProbeResult> Results;
  std::vector<Error> Errors;
};

// Checks the capability requests (made canonical in place), constructs the
// integrations and runs `check` on each; any request or construction failure
// ends the call before anything is checked, with empty results.
CheckResults checkToolIntegrations(std::vector<IntegrationContext>& contexts, const Registry& registry,
                                   const cmdsync::Signal& cancel, const ToolCheck& check);

// Runs `check` on every integration at once, each with its runtime started
// for the duration, and honours the cancel signal and each context's
// cancellation.
CheckResults checkToolInstances(const std::vector<IntegrationContext>& contexts,
                                const std::vector<std::shared_ptr<ToolIntegration>>& integrations,
                                const cmdsync::Signal& cancel, const ToolCheck& check);

// The probe check: Probe, then the CPU discovery check for tools that speak
// capability interface "1.0".
ToolCheck probeCheck(const Registry& registry);

// The validation check: the context's discovery with the tool's advice and
// the capability-selection advice added.
std::pair<ProbeResult, Error> validateTool(ToolIntegration& integration, IntegrationContext context);

CheckResults ProbeToolDiscovery(std::vector<IntegrationContext>& contexts, const Registry& registry,
                                const cmdsync::Signal& cancel);
CheckResults ValidateTools(std::vector<IntegrationContext>& contexts, const Registry& registry,
                           const cmdsync::Signal& cancel);

}  // namespace lumetra::tool
