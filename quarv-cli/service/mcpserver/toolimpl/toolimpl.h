#pragma once
// The MCP tools of `quvex mcp start`: each tool is a type whose Register adds
// its definition (name, description, annotations, input and output schema)
// and its handler to the protocol server. Handlers work only through the
// dependencies they are given: the private engine daemon's client and the
// user's target store.
//
// Every failure inside a tool is answered as a tool error result: the call
// succeeds at protocol level, the result is flagged, and the output record
// carries "error", the failure's error tree (schema: ToolErrorSchemaWithID).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/clijson/recipe/recipe.h"
#include "quarv-cli/service/mcpserver/protocol/server.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/manager.h"

namespace lumetra::mcpserver::toolimpl {

using Json = mcpproto::Json;

// What every tool's handler captures, and nothing else.
struct ToolDependencies {
  std::shared_ptr<const quarvproto::QuarvClient> Engine;
  std::shared_ptr<target::TargetManagerService> Targets;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // Adds the tool to `server` (which must not run yet).
  virtual Error Register(mcpproto::Server& server, const ToolDependencies& deps) const = 0;
};

// ---- schema pieces shared by the tools

// {"type": "string", "description": description}.
Json stringSchema(const char* description);
// {"type": "object", "required": required (left out when empty),
//  "properties": properties}.
Json objectSchema(std::vector<std::string> required, Json properties);

// ---- tool error result

inline constexpr const char* kToolErrorSchemaID = "urn:orvane:lumetra:mcp:tool-error";
inline constexpr const char* kGenerateAIInsightsErrorSchemaID = "urn:orvane:lumetra:mcp:tool-error:generate-ai-insights";
inline constexpr const char* kUpdateRunsStatusErrorSchemaID = "urn:orvane:lumetra:mcp:update-runs-status-error";
inline constexpr const char* kUpdateRunsErrorSchemaID = "urn:orvane:lumetra:mcp:update-runs-error";

// The eight property schemas of the error tree; the "children" items refer
// to `id` + "#/$defs/errorPayload".
Json toolErrorSchemaProperties(const std::string& id);
// The whole error tree schema under `id`: a new document on every call.
Json toolErrorSchemaWithID(const std::string& id);

// The error tree of `err` (null JSON for no error).
Json ErrorTree(const Error& err);

// The flagged call result with `output` as the tool's output record; the
// caller has put the tree into `output["error"]` and every required list as
// an empty array.
mcpproto::ToolResponse ToolErrorResponse(Json output);
// A successful result with `output` as the tool's output record.
mcpproto::ToolResponse ToolOutputResponse(Json output);

// ---- recipe tools

struct recipeListingEntry {
  std::string Name;
};

struct recipeLoadError {
  std::string Path;
  std::string Message;      // each left out when empty
  std::string MessageCode;
  std::string Severity;
  std::string Explanation;
  std::string Advice;
  Json ToJSON() const;
};

recipeLoadError newRecipeLoadError(const std::string& path, const Error& err);
std::pair<std::vector<recipeListingEntry>, std::vector<recipeLoadError>> newListRecipesResult(
    const quarv::RecipeNameListing& listing);

struct recipeInfoResult {
  std::string Name, Title, Description, MCPGuidance, Version, Status;
  std::vector<clijson::recipe::ParameterJSON> Parameters;
  std::vector<clijson::recipe::RenderParameterJSON> RenderParameters;
  std::vector<clijson::recipe::SupportedPlatformsJSON> SupportedPlatforms;
  std::optional<clijson::recipe::TargetSupportJSON> TargetSupport;
  Json ToJSON() const;  // every field left out when empty or absent
};

recipeInfoResult recipeInfoResultFromProto(const quarv::ParseRecipeResponse& resp, bool target_selected);
// "stable", "experimental", "preview"; the digits of a value without a name.
std::string recipeStatusString(int status);
Json recipeInfoParametersSchema();
Json recipeInfoSupportedPlatformsSchema();

class ListRecipesTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

class RecipeInfoTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

}  // namespace lumetra::mcpserver::toolimpl
