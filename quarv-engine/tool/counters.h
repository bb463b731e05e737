#pragma once
// CPU counter collection around one tool invocation: the stored request, the
// checks of the request against the catalogue and the tool, the checks of
// the tool's discovery, the advice for unavailable capabilities, and the
// outcomes the tool reports, held back until the run's output is known to
// be good and then stored as run components and checked.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "quarv-engine/capabilities/capabilities.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::tool {

inline constexpr const char* kCounterCollectionInvalidCode = "engine.tool.COUNTER_COLLECTION_INVALID";
inline constexpr const char* kRequiredCapabilityUnavailableCode = "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE";
inline constexpr const char* kOptionalCapabilityUnavailableCode = "engine.tool.OPTIONAL_CAPABILITY_UNAVAILABLE";
inline constexpr const char* kCounterCollectionRequestType = "tool_requests/counter_collection";
inline constexpr const char* kCounterCollectionRequestVersion = "1.0";

// Reasons given to the outcomes of a failed run or a failed reformat.
inline constexpr const char* kOutcomeRecordFailed = "record_failed";
inline constexpr const char* kOutcomeReformatFailed = "reformat_failed";

// Stores one outcome value in the run.
using CounterOutcomePublisher = std::function<Error(const capabilities::CPUCounterCapabilityValue&)>;

struct stagedCounterOutcome {
  capabilities::CPUCounterCapabilityValue value;
  CounterOutcomePublisher publish;
};

// The outcomes of one invocation. Every operation holds `mu` from start to
// end, including the calls of publish functions.
class CounterOutcomeSet {
 public:
  std::mutex mu;
  std::map<std::string, capabilities::CPUCounterCapabilityValue> published;
  std::map<std::string, stagedCounterOutcome> staged;
};

// engine.tool.COUNTER_COLLECTION_INVALID caused by `err`.
Error invalidCounterCollectionError(Error err);

// Replaces the context's request by its canonical form; does nothing without
// a request. Failures are wrapped by invalidCounterCollectionError.
Error canonicalizeCapabilityRequest(IntegrationContext& context);

// Stores the canonical request as "requests/counter_collection.json" under
// the invocation's entity (a compact JSON object and a line feed).
Error PersistCounterRequest(IntegrationContext& context);

// The request names only known capabilities (native counters only as
// required ones) and the tool speaks capability interface "1.0".
Error validateCapabilityRequest(const Registry& registry, const IntegrationContext& context);

// The factory's capability interface version, "" when it reports none.
std::string CapabilityInterfaceVersion(const Factory& factory);

// Whether the discovery must report every catalogue capability.
bool requiresLogicalDiscovery(const capabilities::CapabilityRequest* request);

// Checks the discovery and that every required capability is available.
Error prepareCounterCollection(const IntegrationContext& context);

// Checks a discovery's CPU counter values (nothing unless the tool speaks
// interface "1.0").
Error validateCPUDiscovery(const ProbeResult& discovery, bool supports_interface, bool require_logical);

// Appends advice for every requested capability that the validation result
// reports as unavailable: an error for a required one, a warning for an
// optional one.
Error AddCapabilitySelectionAdvice(ProbeResult& result, const capabilities::CapabilityRequest* request);

// Holds a collected outcome back until the run has ended; false (nothing
// done) when the invocation has no outcome set.
bool StageCPUCounterOutcome(const IntegrationContext& context, const std::string& id,
                            const capabilities::CPUCounterCapabilityValue& value, CounterOutcomePublisher publish);
// Notes an outcome that the caller has already stored.
void RecordCPUCounterOutcome(const IntegrationContext& context, const std::string& id,
                             const capabilities::CPUCounterCapabilityValue& value);
void discardStagedCounterOutcomes(const IntegrationContext& context);
// Stores what was staged (marked incomplete with `reason` when it is not
// empty) and, with a reason, fills in every requested capability without an
// outcome from its discovery value. Failures are joined in order.
Error finalizeCounterOutcomes(const IntegrationContext& context, const std::string& reason);
// After a successful run: every requested capability has a final outcome
// that did not fail, and every required one was collected.
Error validateCounterOutcomes(const IntegrationContext& context);

// Stores `json` and a line feed as the component `relative_path` under
// `entity_dir` through the locality's capability publisher, writing the
// file with the locality engine's CreateRunFile.
Error PublishJSONComponent(const EngineLocality& locality, const std::string& entity_dir,
                           const capabilities::ComponentType& type, const std::string& relative_path,
                           const std::string& json);

// "capabilities/<id>.json" with the host's separator.
std::string CapabilityOutcomePath(const std::string& id);

}  // namespace lumetra::tool
