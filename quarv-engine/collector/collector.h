#pragma once
// What a connected agent reports about its target, turned into the engine's
// records: the service protocol's target information (system or process
// variant) and the engine's target description.

#include "api/quarvproto/quarv.pb.h"
#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/target.h"

namespace lumetra::collector {

inline constexpr const char* kTargetInfoCollectorName = "cr-collect-target-info";
inline constexpr const char* kTargetPIDsCollectorName = "cr-collect-target-pids";

class AgentCollector {
 public:
  virtual ~AgentCollector() = default;
  virtual Result<quarv::TargetInfo> Collect(const Context& ctx,
                                            const targetagentproto::TargetAgentClient& client) const = 0;
};

// The system variant: operating system, clusters, CPUs, architecture.
class AgentTargetInfoCollector final : public AgentCollector {
 public:
  Result<quarv::TargetInfo> Collect(const Context& ctx,
                                    const targetagentproto::TargetAgentClient& client) const override;
};

// The process variant: the processes a user may attach to, in the agent's
// order.
class AgentPIDCollector final : public AgentCollector {
 public:
  Result<quarv::TargetInfo> Collect(const Context& ctx,
                                    const targetagentproto::TargetAgentClient& client) const override;
};

// engine.common.UNSUPPORTED_TARGET_OS (metadata os) or
// engine.common.UNSUPPORTED_TARGET_ARCH (metadata arch) for what the engine
// cannot profile.
Result<quarv::TargetInfo> TargetInfoAgentProtoToQuarvProto(const ::TargetInfo& info);

quarv::TargetInfo ProcessListToQuarvProto(const ::ProcessList& list);

target::Description TargetInfoProtoToTargetDescription(const ::TargetInfo& info);

}  // namespace lumetra::collector
