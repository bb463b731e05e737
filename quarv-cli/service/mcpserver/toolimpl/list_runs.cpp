// The `list_runs` tool: the engine's stored runs as summary rows, newest
// first, a page at a time.

#include <algorithm>

#include "quarv-cli/service/clijson/runs.h"
#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

Json OutputSchema() {
  Json item = Json::object();
  item["id"] = stringSchema("Unique run identifier. Pass this as the run_id argument to generate_ai_insights.");
  item["name"] = stringSchema("Friendly name of the run.");
  item["start_time"] = stringSchema("Run start time, or empty when unknown.");
  item["end_time"] = stringSchema("Run end time, or empty when unknown.");
  item["recipe_name"] = stringSchema("Name of the recipe that produced the run.");
  item["cmdline"] = stringSchema("Command line that was profiled, when applicable.");
  item["run_result"] = stringSchema("Final result of the run (for example \"success\").");
  item["target"] = stringSchema("Friendly name of the target the run executed on.");
  item["group"] = stringSchema("Name of the group assigned to the run, or an empty string when the run is ungrouped.");
  Json props = Json::object();
  props["runs"] = Json{{"type", "array"},
                       {"description", "Run summaries for the requested page, sorted newest first."},
                       {"items", objectSchema({"id", "name", "start_time", "end_time", "recipe_name", "cmdline",
                                               "run_result", "target", "group"},
                                              std::move(item))}};
  props["total_runs"] =
      Json{{"type", "integer"}, {"description", "Total number of runs available before limit and offset are applied."}};
  props["offset"] = Json{{"type", "integer"}, {"description", "Number of sorted runs skipped before this page."}};
  props["limit"] = Json{{"type", "integer"}, {"description", "Maximum number of runs returned in this page."}};
  props["warnings"] = Json{
      {"type", "array"},
      {"description", "Runs whose stored record cannot be read, left out of runs: each with its ID and the reason."},
      {"items", objectSchema({"id", "message"}, Json{{"id", stringSchema("Identifier of the unreadable run.")},
                                                     {"message", stringSchema("Why the run cannot be read.")}})}};
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  return objectSchema({"runs", "total_runs", "offset", "limit"}, std::move(props));
}

}  // namespace

Error ListRunsTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "list_runs";
  def.description = "Lists existing " + terminology::GetProductFullName() + " recipe runs, sorted newest first.";
  def.annotations = Json{{"readOnlyHint", true}};
  Json props = Json::object();
  props["limit"] = Json{{"type", "integer"},
                        {"default", 100},
                        {"minimum", 0},
                        {"description", "Maximum number of sorted runs to return."}};
  props["offset"] = Json{{"type", "integer"},
                         {"default", 0},
                         {"minimum", 0},
                         {"description", "Number of sorted runs to skip before returning results."}};
  def.input_schema = objectSchema({}, std::move(props));
  def.output_schema = OutputSchema();
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const auto failed = [](const Error& err) {
      return ToolErrorResponse(
          Json{{"runs", Json::array()}, {"total_runs", 0}, {"offset", 0}, {"limit", 0}, {"error", ErrorTree(err)}});
    };
    if (!engine) return failed(errors::New("engine client is not available"));
    const int64_t limit = req.arguments.value("limit", int64_t{100});
    const int64_t offset = req.arguments.value("offset", int64_t{0});
    if (limit < 0 || offset < 0) return failed(errors::New("limit and offset must not be negative"));
    auto listing = engine->ListRuns(ctx, google::protobuf::Empty());
    if (!listing.ok()) return failed(listing.error());
    auto runs = clijson::CLIRunListingFromProto(*listing);
    if (!runs.ok()) return failed(runs.error());
    // A run whose record cannot be read is no row: it is named among the
    // warnings, and the other runs are listed as usual.
    Json warnings = Json::array();
    std::vector<clijson::CLIRunDescription> readable;
    readable.reserve(runs->size());
    for (auto& r : *runs) {
      if (!r.LoadErrorMessage.empty()) {
        warnings.push_back(Json{{"id", r.ID}, {"message", r.LoadErrorMessage}});
        continue;
      }
      readable.push_back(std::move(r));
    }
    auto rows = clijson::CLIRunSummaryListingFromRunListing(readable);
    clijson::SortCLIRunSummariesNewestFirst(rows);
    const size_t total = rows.size();
    const size_t start = std::min(static_cast<size_t>(offset), total);
    const size_t end = start + std::min(static_cast<size_t>(limit), total - start);
    Json page = Json::array();
    for (size_t i = start; i < end; ++i) page.push_back(rows[i].ToJSON());
    Json result{{"runs", std::move(page)}, {"total_runs", total}, {"offset", offset}, {"limit", limit}};
    if (!warnings.empty()) result["warnings"] = std::move(warnings);
    return ToolOutputResponse(std::move(result));
  });
}

}  // namespace lumetra::mcpserver::toolimpl
