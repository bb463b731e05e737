// The `search_target_processes` tool: the processes running on a stored
// target, filtered by a case-insensitive substring, lowest PIDs first.

#include <algorithm>

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

// Serves both as the collector name in the request and as the key looked up in the response, so
// the two uses cannot drift apart.
constexpr const char* kPIDCollector = "cr-collect-target-pids";

// The keys here must match those written by ToJSON below, as the schema is what clients are told
// to expect.
Json OutputSchema() {
  Json item = Json::object();
  item["pid"] = Json{{"type", "integer"}, {"minimum", 0}, {"description", "Process ID reported by the target."}};
  item["name"] = stringSchema("Process name reported by the target.");
  item["username"] = stringSchema("Username that owns the process.");
  item["command_line"] = stringSchema("Command line reported for the process.");
  return searchOutputSchema("processes", "Processes returned by this call, sorted by PID in ascending order.",
                            objectSchema({"pid", "name", "username", "command_line"}, std::move(item)),
                            "Total number of processes matching the supplied substring.",
                            "Whether the returned results were truncated. Refine contains when true.");
}

}  // namespace

// An empty result still gives "processes": [] with a total of 0, since list starts as an array;
// Register relies on this for the answer used on failure.
Json searchTargetProcessesResult::ToJSON() const {
  Json list = Json::array();
  for (const auto& p : Processes) {
    list.push_back(Json{{"pid", p.PID}, {"name", p.Name}, {"username", p.Username}, {"command_line", p.CommandLine}});
  }
  return Json{{"processes", std::move(list)}, {"total_matches", TotalMatches}, {"results_truncated", ResultsTruncated}};
}

// Filters, sorts and then limits, in that order, so TotalMatches counts all matching processes
// even when fewer are returned.
searchTargetProcessesResult searchTargetProcessesResultFromProto(const quarv::TargetInfoResponse& resp,
                                                                 const std::string& contains) {
  searchTargetProcessesResult r;
  auto it = resp.info().find(kPIDCollector);
  // A response without this collector's entry, or whose entry holds no PID list, gives an empty
  // result and not an error; the caller sees 0 matches.
  if (it == resp.info().end() || !it->second.has_pids()) return r;
  const std::string needle = lowerUnicode(contains);
  for (const auto& p : it->second.pids().process()) {
    // A process is dropped only when both its name and its command line miss the needle. The
    // username is returned but not searched, so filtering by an owner's name finds only processes
    // that carry it in one of the other two texts.
    if (!needle.empty() && lowerUnicode(p.name()).find(needle) == std::string::npos &&
        lowerUnicode(p.command_line()).find(needle) == std::string::npos) {
      continue;
    }
    r.Processes.push_back({p.pid(), p.name(), p.username(), p.command_line()});
  }
  // Sorting by number before the limit makes the kept rows those with the lowest PIDs: 9 comes
  // before 10, which a comparison as text would reverse.
  std::stable_sort(r.Processes.begin(), r.Processes.end(),
                   [](const listedTargetProcess& a, const listedTargetProcess& b) { return a.PID < b.PID; });
  // Cuts r.Processes itself: 1001 matches leave 1000 rows, a total of 1001 and a true flag.
  std::tie(r.TotalMatches, r.ResultsTruncated) = limitSearchRows(r.Processes);
  return r;
}

Error SearchTargetProcessesTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "search_target_processes";
  // The limit is put in from the constant, so the number told to the model follows the one that
  // limitSearchRows applies.
  def.description =
      "Searches processes currently running on a configured target, deploying mandatory tools if needed. "
      "Optionally filter by a case-insensitive substring matched against each process name and command line. The "
      "filter is applied before results are limited to the first " +
      std::to_string(kSearchResultLimit) +
      " processes by PID. Use list_targets to find target names. If results_truncated is true, refine contains. "
      "Call again only to refine the search, after an error or to refresh the results; results are collected again "
      "on each call and may change.";
  def.annotations = Json{{"destructiveHint", false}};
  Json props = Json::object();
  props["target"] = stringSchema("Name of the target whose processes should be listed.");
  props["contains"] = stringSchema("Return only processes whose name or command line contains this value, ignoring case.");
  // Just target is named in the list; contains appears among the properties alone, in keeping with
  // the optional filter of the description.
  def.input_schema = objectSchema({"target"}, std::move(props));
  def.output_schema = OutputSchema();
  // Each call asks the engine again and nothing is kept between calls, so two searches with the
  // same text can differ.
  auto collect = [](const Context& ctx, const quarvproto::QuarvClient& engine, const quarv::Target& target,
                    const std::string& contains) -> Result<Json> {
    quarv::TargetInfoRequest request;
    *request.mutable_target() = target;
    // The one collector requested, and the only entry that the conversion reads from the response.
    request.add_collectors(kPIDCollector);
    auto resp = engine.TargetInfoCollector(ctx, request);
    if (!resp.ok()) return resp.error();
    return searchTargetProcessesResultFromProto(*resp, contains).ToJSON();
  };
  // Every kind of target has processes to search.
  return server.AddTool(
      std::move(def),
      searchToolHandler(deps, searchTargetProcessesResult{}.ToJSON(), nullptr,
                        "the process search cannot continue because automatic target preparation failed to deploy "
                        "all mandatory tools",
                        collect));
}

}  // namespace lumetra::mcpserver::toolimpl
