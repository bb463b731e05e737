#pragma once
// Copies the agent's own log entries into the engine's log while a link is
// open: each entry at the agent's level and time, with the field `target`
// naming the target and the message prefixed with "[Agent] ".

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::agent {

class AgentLogger {
 public:
  virtual ~AgentLogger() = default;
  // Ends the stream; harmless when never started.
  virtual void Close() = 0;
  // Opens the stream and starts relaying; returns at once.
  virtual Error Start() = 0;
};

std::shared_ptr<AgentLogger> NewAgentLogger(std::shared_ptr<const targetagentproto::TargetAgentClient> client,
                                            logging::FieldLogger logger, std::string id);

// Fills `entry` from a received entry: the level (info for a name that is no
// level), the message, the time when the time stamp is valid RFC 3339, and
// every metadata key the entry does not hold yet. Returns the level and the
// message.
struct ConvertedLogEntry {
  logging::Level level = logging::Level::Info;
  std::string message;
  std::optional<std::chrono::system_clock::time_point> time;
  logging::Fields fields;
};
ConvertedLogEntry LogEntryFromProto(const ::LogEntry& in, logging::Fields base);

}  // namespace lumetra::agent
