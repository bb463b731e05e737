// The `list_targets` tool: the stored targets a page at a time, in byte
// order of their names, with the default one marked.

#include <algorithm>

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

Json IntegerSchema(int64_t def, const char* description) {
  return Json{{"type", "integer"}, {"default", def}, {"minimum", 0}, {"description", description}};
}

Json OutputSchema() {
  Json item = Json::object();
  item["name"] = stringSchema("Friendly name of the target. Pass this as the target argument to run_recipe.");
  Json type = stringSchema("Target connection type; \"unknown\" represents an unrecognized target type.");
  type["enum"] = Json::array({"ssh", "local", "android", "unknown"});
  item["type"] = std::move(type);
  item["is_default"] = Json{
      {"type", "boolean"},
      {"description",
       "True for the configured default target. run_recipe requires an explicit target, so pass this target's "
       "name as the target argument of run_recipe when the user has no preference."}};
  item["display_host"] = stringSchema(
      "Human-readable connection summary: for SSH the user, host and optional port; for local the localhost "
      "name; for Android the device serial number.");
  Json props = Json::object();
  props["targets"] = Json{{"type", "array"},
                          {"description", "Targets for the requested page, sorted alphabetically (case sensitive) by name."},
                          {"items", objectSchema({"name", "type", "is_default", "display_host"}, std::move(item))}};
  props["total_targets"] =
      Json{{"type", "integer"}, {"description", "Total number of targets available before limit and offset are applied."}};
  props["offset"] = Json{{"type", "integer"}, {"description", "Number of sorted targets skipped before this page."}};
  props["limit"] = Json{{"type", "integer"}, {"description", "Maximum number of targets returned in this page."}};
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  return objectSchema({"targets", "total_targets", "offset", "limit"}, std::move(props));
}

}  // namespace

std::vector<listedTarget> newListTargetsResult(const target::TargetConfig& config) {
  std::vector<listedTarget> rows;
  rows.reserve(config.Targets.size());
  for (const auto& [name, t] : config.Targets) {
    rows.push_back({name, targetKindName(t), name == config.Default, t ? t->DisplayHost() : ""});
  }
  // std::string compares bytes as unsigned char, so upper case sorts first.
  std::sort(rows.begin(), rows.end(), [](const listedTarget& a, const listedTarget& b) { return a.Name < b.Name; });
  return rows;
}

Error ListTargetsTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "list_targets";
  def.description = "Lists existing " + terminology::GetProductFullName() +
                    " targets, sorted alphabetically (case sensitive) by name.";
  def.annotations = Json{{"readOnlyHint", true}};
  Json props = Json::object();
  props["limit"] = IntegerSchema(100, "Maximum number of targets to return.");
  props["offset"] = IntegerSchema(0, "Number of targets to skip before returning results.");
  def.input_schema = objectSchema({}, std::move(props));
  def.output_schema = OutputSchema();
  auto targets = deps.Targets;
  return server.AddTool(std::move(def), [targets](const Context&, const mcpproto::CallToolRequest& req) {
    const auto failed = [](const Error& err) {
      return ToolErrorResponse(Json{{"targets", Json::array()},
                                    {"total_targets", 0},
                                    {"offset", 0},
                                    {"limit", 0},
                                    {"error", ErrorTree(err)}});
    };
    if (!targets) return failed(errors::New("target store is not available"));
    const int64_t limit = req.arguments.value("limit", int64_t{100});
    const int64_t offset = req.arguments.value("offset", int64_t{0});
    if (limit < 0 || offset < 0) return failed(errors::New("limit and offset must not be negative"));
    auto config = targets->ReadTargetConfig();
    if (!config.ok()) return failed(config.error());
    const auto rows = newListTargetsResult(*config);
    const size_t total = rows.size();
    const size_t start = std::min(static_cast<size_t>(offset), total);
    const size_t end = std::min(total, start + std::min(static_cast<size_t>(limit), total - start));
    Json page = Json::array();
    for (size_t i = start; i < end; ++i) {
      page.push_back(Json{{"name", rows[i].Name},
                          {"type", rows[i].Type},
                          {"is_default", rows[i].IsDefault},
                          {"display_host", rows[i].DisplayHost}});
    }
    return ToolOutputResponse(
        Json{{"targets", std::move(page)}, {"total_targets", total}, {"offset", offset}, {"limit", limit}});
  });
}

}  // namespace lumetra::mcpserver::toolimpl
