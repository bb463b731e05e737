#pragma once
// The MCP tools that work on targets and runs: listing and adding targets,
// recording a run with a recipe, searching a target's processes and Android
// packages, and listing, exporting, importing and updating runs.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/target/manager.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::mcpserver::toolimpl {

// ---- shared by these tools

// The text without surrounding Unicode white space.
inline std::string trimSpace(const std::string& text) { return std::string(util::TrimUnicodeSpace(text)); }
// The text in double quotes with backslash escapes.
inline std::string quoteText(const std::string& text) { return util::QuoteText(text); }

// Full Unicode lower-casing, code point by code point, of UTF-8 text (bytes
// that are not UTF-8 are kept as they are).
std::string lowerUnicode(const std::string& text);
// "ssh", "local", "android", or "unknown".
std::string targetKindName(const target::TargetPtr& t);
// A stored target in protocol form after TargetPrepare with AUTO: Status is
// the result's name for DEPLOYED and NO_ACTION; DEPLOY fails with
// `deploy_message`.
struct preparedTarget {
  quarv::Target Proto;
  std::string Status;
};
Result<preparedTarget> prepareTarget(const Context& ctx, const quarvproto::QuarvClient& engine,
                                     const target::TargetPtr& t, const std::string& deploy_message);

inline constexpr size_t kSearchResultLimit = 1000;

// Keeps the first kSearchResultLimit rows; returns how many there were and
// whether any were left out.
template <typename Row>
std::pair<size_t, bool> limitSearchRows(std::vector<Row>& rows) {
  const size_t total = rows.size();
  if (total <= kSearchResultLimit) return {total, false};
  rows.resize(kSearchResultLimit);
  return {total, true};
}

// The handler of a search tool: the stored target named by "target",
// refused when `accept` gives an error, prepared (DEPLOY failing with
// `deploy_message`), then `collect` with the protocol target and
// "contains". Every failure answers `empty_output` with the error tree.
using searchCollector = std::function<Result<Json>(const Context& ctx, const quarvproto::QuarvClient& engine,
                                                   const quarv::Target& target, const std::string& contains)>;
mcpproto::ToolHandler searchToolHandler(const ToolDependencies& deps, Json empty_output,
                                        std::function<Error(const target::TargetPtr&)> accept,
                                        std::string deploy_message, searchCollector collect);

// The output schema of a search tool: `list_key` holds the items, then
// "total_matches", "results_truncated" and "error".
Json searchOutputSchema(const char* list_key, const char* list_description, Json item,
                        const char* total_description, const char* truncated_description);

// ---- list_targets and add_target

struct listedTarget {
  std::string Name, Type;
  bool IsDefault = false;
  std::string DisplayHost;
};

// Every stored target in byte order of names.
std::vector<listedTarget> newListTargetsResult(const target::TargetConfig& config);

struct addTargetJumpInput {
  std::string Host, User;
  int64_t Port = 0;
  std::string PrivateKeyPath;
};
struct addTargetSSHInput {
  std::string Host, User;
  int64_t Port = 0;
  std::string PrivateKeyPath;
  std::vector<addTargetJumpInput> Jumps;
};
struct addTargetAndroidInput {
  std::string SerialNumber, DeviceIPAddress;
};

Result<target::SSHHostConfig> buildSSHHostConfig(const std::string& host, const std::string& user, int64_t port,
                                                 const std::string& key_path);
Result<target::TargetPtr> buildSSHTarget(const addTargetSSHInput& in);
Result<target::TargetPtr> buildTarget(const std::optional<addTargetSSHInput>& ssh,
                                      const std::optional<addTargetAndroidInput>& android);
// Whether the engine reached the target, and the failure when it did not.
std::pair<bool, Error> testTargetConnectivity(const Context& ctx, const quarvproto::QuarvClient& engine,
                                              const target::TargetPtr& t);

class ListTargetsTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};
class AddTargetTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

// ---- run_recipe

inline constexpr uint32_t kDefaultRecipeTimeoutSeconds = 10;

Json runRecipeInputSchema();
Result<quarv::RecipeWorkload> buildRecipeWorkload(const Json& input);
Result<std::map<std::string, google::protobuf::Value>> recipeParameters(const Json& input);
Error requireAvailableRecipe(const Context& ctx, const quarvproto::QuarvClient& engine, const std::string& recipe);
// The text of an error chain: the catalogue text with its metadata, or the
// rebuilt error's own text; "invalid parameter value" for none.
std::string chainMessage(const quarv::ErrorChain* chain);

struct runRecipeResult {
  std::string RunID;
  std::string Status;  // "completed", "failed", "error"
  std::string PrepareResult;
  Error Err;
  Json ToJSON() const;
};

// Reads the run's messages until its finish and fills in `result`.
void drainRecipeRun(rpc::StreamReader<quarv::RecipeResponse>& stream, runRecipeResult& result);

class RunRecipeTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

// ---- search_android_packages and search_target_processes

struct listedAndroidPackage {
  std::string PackageName;
  std::vector<std::string> Activities;
  bool Debuggable = false;
};
struct searchAndroidPackagesResult {
  std::vector<listedAndroidPackage> Packages;
  size_t TotalMatches = 0;
  bool ResultsTruncated = false;
  Json ToJSON() const;
};
searchAndroidPackagesResult searchAndroidPackagesResultFromProto(const quarv::ListAndroidPackagesResponse& resp,
                                                                 const std::string& contains);

struct listedTargetProcess {
  uint32_t PID = 0;
  std::string Name, Username, CommandLine;
};
struct searchTargetProcessesResult {
  std::vector<listedTargetProcess> Processes;
  size_t TotalMatches = 0;
  bool ResultsTruncated = false;
  Json ToJSON() const;
};
searchTargetProcessesResult searchTargetProcessesResultFromProto(const quarv::TargetInfoResponse& resp,
                                                                 const std::string& contains);

class SearchAndroidPackagesTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};
class SearchTargetProcessesTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

// ---- run tools

Result<std::vector<std::string>> normalizeRunIDs(const std::vector<std::string>& ids);
Result<quarv::RunUpdateOperation> runGroupOperation(const std::string& operation,
                                                    const std::optional<std::string>& value);
Result<quarv::RunUpdateOperation> runSourcePathsOperation(const std::string& operation,
                                                          const std::optional<std::vector<std::string>>& paths);
// From the "updates" object of update_runs.
Result<std::vector<quarv::RunUpdateOperation>> runUpdateOperations(const Json& updates);
Json runPropertyUpdateSchema(const std::string& field, const Json& field_schema);

class ListRunsTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};
class ExportRunTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};
class ImportRunTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};
class UpdateRunsTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

}  // namespace lumetra::mcpserver::toolimpl
