#pragma once
// Messages for the user left in a run by the recipe and its tools:
// user_messages/user_messages.json, one JSON object per line
// ({"message":"…","severity":"warning","timestamp":"…Z"}).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::run {

inline constexpr const char* kUserMessagesPath = "user_messages/user_messages.json";
inline constexpr const char* kUserMessagesComponentName = "log-json";
inline constexpr const char* kUserMessagesSchemaVersion = "0.1";

class UserMessageWriter {
 public:
  virtual ~UserMessageWriter() = default;
  virtual void Write(std::string_view level, std::string_view message) = 0;
};

// Adds a component to the run being recorded and returns its absolute path
// (its directory exists afterwards).
class ComponentStore {
 public:
  virtual ~ComponentStore() = default;
  virtual Result<std::string> StoreComponent(std::string_view relative_path, const cdf::ComponentType& type) = 0;
};

// Closes what Open opened; returns the close's error.
using Closer = std::function<Error()>;

class ConcreteUserMessageWriter final : public UserMessageWriter {
 public:
  // Registers the component and opens its file for appending
  // (engine.run.USER_MESSAGE_OPEN_FAILED with the cause on failure).
  Result<Closer> Open(ComponentStore& store);
  // "info" (any case) writes an info entry, "warn" a warning entry, every
  // other level an error entry. Before a successful Open nothing is written.
  // Safe from several threads: each message is one whole line.
  void Write(std::string_view level, std::string_view message) override;

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<logging::LogFile> file_;
};

}  // namespace lumetra::run
