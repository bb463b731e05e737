#pragma once
// Fixtures of the tests that drive the real `quvex mcp start`: a recipe with
// every kind of parameter, and the instruction resources as a client must
// see them listed.

#include <string>
#include <vector>

namespace lumetra::mcptest {

// A recipe named "rich": a required single select with a default, a checkbox
// defaulting to false, a multi-select without default and one render
// parameter; no status (so "preview").
inline constexpr const char* kRichRecipe = R"JS(var recipe = {
  Name: "rich", Title: "Rich title", Version: "2.0.0", api_version: "1.0", Description: "about rich",
  Parameters: [
    {ID: "mode", Label: "Mode", Description: "the mode", Required: true,
     Config: {type: "single_select", defaultValue: "a", options: ["a", "b"]}},
    {ID: "on", Label: "On", Description: "", Required: false, Config: {type: "checkbox", defaultValue: false}},
    {ID: "many", Label: "", Description: "", Required: false, Config: {type: "multi_select", options: ["x", "y"]}},
  ],
  RenderParameters: [{ID: "depth", Config: {type: ["number"]}}],
  RunStages: [{Name: "Preparing", Description: "", Exec: function (api) { api.logInfo("x"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

struct ListedResource {
  std::string name, title, description;  // the URI is "quvex://instructions/" + name
};

// The four instruction resources in listing order.
inline const std::vector<ListedResource>& ListedInstructionResources() {
  static const std::vector<ListedResource> resources = {
      {"recipe-selection", "Choosing and Running a Recipe",
       "Read before choosing an initial or follow-up recipe, selecting a target or recording a workload."},
      {"analysing-runs", "Analysing Runs", "Read before discovering, importing or analysing existing recordings."},
      {"performance-investigation", "Performance Investigation Pathway",
       "Read before a multi-step performance investigation or optimization."},
      {"jvm-guidance", "JVM Analysis Guide",
       "Read when a render session contains JVM data to interpret configuration, heap and garbage collection "
       "evidence."}};
  return resources;
}

}  // namespace lumetra::mcptest
