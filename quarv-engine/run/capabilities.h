#pragma once
// Tool capabilities stored in runs: the capability components that tool
// invocations publish (tool/TOOL[/INVOCATION]/capabilities/ID.json), loaded
// for rendering and checked for consistency.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/cdf/migration.h"
#include "quarv-engine/cdf/model.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::run {

struct ToolCapability {
  std::string State;                       // "state"
  std::optional<nlohmann::ordered_json> Payload;  // "payload": an object, absent when the file has none
  cdf::ComponentType ComponentType;        // from the manifest entry
};

// A capability with the file's bytes, kept while loading for validation.
struct loadedToolCapability : ToolCapability {
  std::string raw;
};

using ToolCapabilities = std::map<std::string, ToolCapability>;

struct RunCapabilities {
  // Invocation path (tool/TOOL or tool/TOOL/INVOCATION) to its capabilities.
  std::map<std::string, ToolCapabilities> CapabilitiesPerTool;
  std::vector<cdf::PathMigration> Migrations;
};

// One result per model, in order; nothing when any run fails.
Result<std::vector<RunCapabilities>> LoadRunCapabilities(const std::vector<std::shared_ptr<const cdf::ModelView>>& models);

struct CapabilityDetails {
  std::string invocationPath;
  std::string capabilityId;
  bool matched = false;
};
CapabilityDetails getCapabilityDetails(std::string_view relative_path);
Result<loadedToolCapability> decodeToolCapability(const cdf::ComponentType& type, std::string_view bytes);
Error validateToolCapabilities(const std::map<std::string, loadedToolCapability>& capabilities);
Error validateCPUCounterOutcomes(const std::map<std::string, loadedToolCapability>& capabilities);

}  // namespace lumetra::run
