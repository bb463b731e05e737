// The `search_android_packages` tool: the launchable packages of a stored
// Android target with their activities and debuggable flag, filtered by a
// case-insensitive substring, in package name order.

#include <algorithm>

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/message/message.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

// The keys set on item, the names listed for objectSchema and the keys written by ToJSON have to
// stay the same three; a field added in one place needs the other two changed as well.
Json OutputSchema() {
  Json item = Json::object();
  item["package_name"] = stringSchema("Android package name.");
  item["activities"] = Json{{"type", "array"},
                            {"items", Json{{"type", "string"}}},
                            {"description", "Launchable activity names, sorted in ascending order."}};
  item["debuggable"] = Json{
      {"type", "boolean"},
      {"description",
       "True when the package is confirmed debuggable; false otherwise, also when its status is undetermined. Only "
       "packages with debuggable true can be passed to run_recipe."}};
  return searchOutputSchema("packages", "Matching launchable packages, sorted by package name in ascending order.",
                            objectSchema({"package_name", "activities", "debuggable"}, std::move(item)),
                            "Total number of packages matching the supplied substring.",
                            "Whether matching packages were omitted. Refine contains when true.");
}

}  // namespace

// Also runs on a default-constructed result in Register, to make the answer used on failure.
// Because list starts as an array, that answer holds "packages": [] and not null, which keeps it
// in line with the array declared in the output schema.
Json searchAndroidPackagesResult::ToJSON() const {
  Json list = Json::array();
  for (const auto& p : Packages) {
    list.push_back(Json{{"package_name", p.PackageName}, {"activities", p.Activities}, {"debuggable", p.Debuggable}});
  }
  return Json{{"packages", std::move(list)}, {"total_matches", TotalMatches}, {"results_truncated", ResultsTruncated}};
}

// Works in a fixed order: filter, sort, then limit. The total is taken from the filtered rows
// before the cut, so it counts every match and not just the rows returned.
searchAndroidPackagesResult searchAndroidPackagesResultFromProto(const quarv::ListAndroidPackagesResponse& resp,
                                                                 const std::string& contains) {
  searchAndroidPackagesResult r;
  // Lowered once here, and each name is lowered by the same function below, so both sides of the
  // comparison are folded alike. White space in contains is kept and takes part in the match.
  const std::string needle = lowerUnicode(contains);
  for (const auto& pkg : resp.packages()) {
    // An empty needle accepts every package, including one without activities, which the loop
    // below could never match.
    bool match = needle.empty() || lowerUnicode(pkg.name()).find(needle) != std::string::npos;
    // Activities are looked at only when the package name did not match, and the loop ends at the
    // first hit.
    for (int i = 0; !match && i < pkg.activities_size(); ++i) {
      match = lowerUnicode(pkg.activities(i).name()).find(needle) != std::string::npos;
    }
    if (!match) continue;
    // An unset debuggable field counts as false, so a package of undetermined status is reported
    // like one that is not debuggable.
    listedAndroidPackage row{pkg.name(), {}, pkg.has_debuggable() && pkg.debuggable()};
    // All activities of a matching package are copied, not just those that matched: if contains
    // fits one of three activities, the row still lists three.
    for (const auto& a : pkg.activities()) row.Activities.push_back(a.name());
    std::sort(row.Activities.begin(), row.Activities.end());
    r.Packages.push_back(std::move(row));
  }
  // Has to come before the limit, which keeps the front of the vector. Names are compared as bytes
  // in their original case, so "com.Zoo" sorts before "com.app"; packages with equal names stay in
  // the order of the response.
  std::stable_sort(r.Packages.begin(), r.Packages.end(),
                   [](const listedAndroidPackage& a, const listedAndroidPackage& b) {
                     return a.PackageName < b.PackageName;
                   });
  // Shortens r.Packages in place. With 1200 matches, 1000 rows remain and the result is 1200 and
  // true; with exactly 1000, nothing is cut and the flag is false.
  std::tie(r.TotalMatches, r.ResultsTruncated) = limitSearchRows(r.Packages);
  return r;
}

Error SearchAndroidPackagesTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "search_android_packages";
  def.description =
      "Searches launchable packages and activities on a configured Android target, deploying mandatory tools if "
      "needed. Optionally filter by a case-insensitive substring matched against package and activity names. The "
      "filter is applied before results are limited to the first " +
      std::to_string(kSearchResultLimit) +
      " packages. Only packages with debuggable true can be used as Android launch workloads: pass a debuggable "
      "package's package_name and one of its activities to run_recipe as android_launch.package_name and "
      "android_launch.activity_name. When a requested package has debuggable false, explain that the user must "
      "install a debuggable build before profiling it. Use list_targets to find an Android target name. When "
      "results_truncated is true, refine contains; call again only to refine the search, after an error or to "
      "refresh the results.";
  def.annotations = Json{{"destructiveHint", false}};
  Json props = Json::object();
  props["target"] = stringSchema(
      "Name of a configured Android target. Use list_targets to find one, or add_target to configure a new Android "
      "target.");
  props["contains"] =
      stringSchema("Return only packages whose package name or an activity name contains this value, ignoring case.");
  def.input_schema = objectSchema({"target"}, std::move(props));
  def.output_schema = OutputSchema();
  // A null Error means the target is accepted. A null target pointer takes the same refusal path
  // as one of another kind, so targetKindName is called with null too.
  auto accept = [](const target::TargetPtr& t) -> Error {
    if (t && t->Type() == target::TargetType::Android) return nullptr;
    return message::WithMetadata(message::New("engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_TARGET_NOT_ANDROID"),
                                 {{"targetType", targetKindName(t)}});
  };
  // Called by the shared handler once the target is prepared, with the target already in protocol
  // form. An engine error is passed on unchanged, and the handler pairs it with the empty output.
  auto collect = [](const Context& ctx, const quarvproto::QuarvClient& engine, const quarv::Target& target,
                    const std::string& contains) -> Result<Json> {
    quarv::ListAndroidPackagesRequest request;
    *request.mutable_target() = target;
    auto resp = engine.ListAndroidPackages(ctx, request);
    if (!resp.ok()) return resp.error();
    return searchAndroidPackagesResultFromProto(*resp, contains).ToJSON();
  };
  return server.AddTool(
      std::move(def),
      searchToolHandler(deps, searchAndroidPackagesResult{}.ToJSON(), accept,
                        "the package search cannot continue because automatic target preparation failed to deploy "
                        "all mandatory tools",
                        collect));
}

}  // namespace lumetra::mcpserver::toolimpl
