// Recipe lookup: ParseRecipeHelper by name (every recipe file evaluated, one
// interpreter each) against the same recipe by path (one evaluation) and
// against only reading the files.
//   bench_recipe_lookup [rounds]
// Lays out a package tree in a temporary directory: 4 recipes beside the
// executable and 50 in extension packages (5 packages of 10), each a
// realistic recipe script of several kilobytes. Prints the median latency of
// each variant over `rounds` rounds (default 15) and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/recipe_tree_fixture.h"
#include "quarv-engine/recipeparser/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lumetra;
using benchfixture::Median;
using benchfixture::NoAPI;
using benchfixture::WriteFile;

// A recipe shaped like the shipped ones: parameters of every kind, helper
// functions, run, ready and render stages, deployments and validation.
std::string RecipeSource(const std::string& name) {
  // The name is spliced in unescaped at three places: the leading script comment, Name and Title.
  // It must hold no quote, backslash or line break, or the script would change meaning or stop
  // parsing. Title is joined by the script itself, so for builtin0 it evaluates to CPU hotspots
  // (builtin0). The raw literals need their JS delimiter because the script contains a closing
  // parenthesis followed by a quote, which would end an undelimited raw string early.
  std::string s = "// Recipe " + name + R"JS(
const DEFAULT_EVENTS = ["cycles", "instructions", "branch-misses", "cache-misses", "l1d-load-misses"];
function describeEvents(list) {
  return list.map((e, i) => ({value: e, label: e.replace(/-/g, " "), description: "Event " + (i + 1)}));
}
function frequencyOptions() {
  const out = [];
  for (let hz = 100; hz <= 10000; hz *= 2) out.push({value: String(hz), label: hz + " Hz"});
  return out;
}
function toolConfigs(api, extra) {
  const configs = [{name: "perf", version: "1.4.0", parameters: {
      events: api.getParameter("events"), frequency: api.getParameter("frequency"),
      callGraph: api.getParameter("call_graph")}}];
  if (api.getParameter("with_trace")) configs.push({name: "trace", version: "2.0.1", parameters: extra || {}});
  return configs;
}
function summarise(results) {
  let ok = 0, failed = 0;
  for (const r of results || []) { if (r && r.available) ok++; else failed++; }
  return {ok, failed};
}
var recipe = {
  Name: ")JS" + name + R"JS(",
  Title: "CPU hotspots (" + ")JS" + name + R"JS(" + ")",
  Version: "3.2.1",
  api_version: "1.1.0",
  Description: "Samples the target's CPUs and attributes time to functions, source lines and call paths.",
  mcp_guidance: "Use for general CPU profiling of a native workload; prefer the trace recipe for latency work.",
  status: "stable",
  Parameters: [
    {ID: "events", Label: "Events", Description: "Hardware events to sample", Required: true,
     Config: {type: "multi_select", defaultValue: ["cycles"], options: describeEvents(DEFAULT_EVENTS)}},
    {ID: "frequency", Label: "Frequency", Description: "Sampling frequency", Required: false,
     Config: {type: "single_select", defaultValue: "1600", options: frequencyOptions()}},
    {ID: "call_graph", Label: "Call graph", Description: "How call paths are recorded", Required: false,
     Config: {type: "radio", defaultValue: "fp", options: [{value: "fp", label: "Frame pointers"},
                                                         {value: "dwarf", label: "DWARF"},
                                                         {value: "none", label: "None"}]}},
    {ID: "with_trace", Label: "Trace", Description: "Also record scheduler events", Required: false,
     Config: {type: "checkbox", defaultValue: false}},
    {ID: "cores", Label: "Cores", Description: "Cores to sample", Required: false,
     Config: {type: "multi_select", requiresTools: false,
              options: function (api) {
                const info = api.targetInfo();
                return ((info && info.CPUs) || []).map((c) => ({value: String(c.CoreNumber), label: c.Name}));
              }}},
    {ID: "label", Label: "Label", Description: "A label stored with the run", Required: false,
     Config: {type: "input", defaultValue: ""},
     Visible_When: [{ParameterID: "with_trace", Value: "true"}]},
  ],
  RenderParameters: [{ID: "top", Config: {Type: "number"}}, {ID: "filter", Config: {Type: "string"}}],
  RunStages: [
    {Name: "Collecting samples", Description: "Runs the sampling tools", Exec: function (api) {
      const results = api.runTools({toolConfigs: toolConfigs(api, {buffer: "64M"})});
      const s = summarise(results);
      api.logInfo("tools finished: " + s.ok + " ok, " + s.failed + " failed");
    }},
    {Name: "Retrieving symbols", Description: "Copies symbol files", Exec: function (api) {
      api.retrieveFile({path: "/proc/kallsyms", destination: "target/kallsyms"});
    }},
  ],
  ReadyStages: [
    {Name: "Checking tools", Description: "Probes the tools", Exec: function (api) {
      const args = {toolConfigs: toolConfigs(api)};
      const advice = recipeUtils.collectToolAdvice(args, api.probeTools(args));
      const partial = recipeUtils.getPartialCPUSupportAdvice(api, "engine.recipe.UNSUPPORTED_PLATFORM_FOR_RECIPE");
      if (partial) advice.push(partial);
      return {status: recipeUtils.toolStatusToRecipeStatus(advice), advice: advice};
    }},
  ],
  RenderStages: [
    {Name: "Declaring views", Description: "Renderers and widgets", Exec: function (api) {
      const top = api.getRenderParameter("top") || 50;
      return {
        Renderers: [{Type: "profile", ID: "profile", Config: {top: top}},
                    {Type: "timeline", ID: "timeline"}],
        UI: {
          main: [{Type: "flamegraph", ID: "flame", RendererID: "profile", Title: "Flame graph",
                  Description: "Where time is spent"},
                 {Type: "table", ID: "functions", RendererID: "profile", Title: "Functions",
                  Description: "Hottest functions", ParameterBindings: {filter: "filter"}}],
          side: [{Type: "timeline", ID: "timeline", RendererID: "timeline", Title: "Timeline",
                  Description: "Samples over time"}],
        },
      };
    }},
  ],
  ParameterValidation: function (api) {
    const errors = [];
    const events = api.getParameter("events") || [];
    if (events.length > 6) {
      errors.push({parameterId: "events", value: events.join(","),
                   messageCode: "engine.recipe.WORKLOAD_TYPE_UNKNOWN", metadata: {max: "6"}});
    }
    return {errors};
  },
  Deployments: [
    {AppliesTo: [{OS: "Linux", Architecture: "aarch64"}, {OS: "Linux", Architecture: "x86_64"}],
     Dependencies: [{Type: "tool", Name: "perf", Version: "1.4.0", Locality: "target"},
                    {Type: "tool", Name: "trace", Version: "2.0.1", Locality: "target",
                     RequiredWhen: {type: "parameter", parameters: {with_trace: true}}}]},
    {AppliesTo: [{OS: "Android"}],
     Dependencies: [{Type: "tool", Name: "perf", Version: "1.4.0", Locality: "target"}]},
  ],
};
)JS";
  return s;
}

// Times each call of body on its own and hands the samples to Median, so one slow round distorts
// the result far less than it would a mean. rounds must be at least 1, because Median indexes into
// the sorted samples. For 15 rounds the result is the sample at index 7, the eighth smallest; for
// 4 it is at index 2, the upper of the two middle ones.
template <typename F>
double MedianMs(int rounds, F&& body) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    body();
    // The clock is read before push_back runs, so growth of the vector is not timed. Milliseconds
    // held as double keep their fraction: 250 microseconds become 0.25, not 0.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return Median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max lifts that and any negative count to 1, so
  // abc, 0 and -3 all mean one round and Median gets at least one sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // Making the tree also sets QUVEXD_DATA_DIR and the executable path hook, so it comes before the
  // first lookup. The object must outlive the last one, since its destructor resets the hook and
  // deletes the folder.
  auto tree = benchfixture::RecipeTree::Make("recipe-lookup-bench");
  if (!tree) return 1;

  // Kept in creation order, which matters below: the last path is taken as that of the looked-up
  // recipe.
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    // The file's stem and the Name inside the script are the same text, here builtin0 to builtin3.
    files.push_back((tree->BuiltinRecipes() / ("builtin" + std::to_string(i) + ".js")).string());
    WriteFile(files.back(), RecipeSource("builtin" + std::to_string(i)));
  }
  for (int p = 0; p < 5; ++p) {
    for (int i = 0; i < 10; ++i) {
      // p and i give ext0_0 to ext4_9. Names are unique across the packages, so the looked-up name
      // matches a single recipe.
      std::string name = "ext" + std::to_string(p) + "_" + std::to_string(i);
      files.push_back((tree->PackageRecipes("pkg" + std::to_string(p)) / (name + ".js")).string());
      WriteFile(files.back(), RecipeSource(name));
    }
  }
  // The looked-up recipe lies in the last package, so a lookup by name
  // evaluates everything before finding it.
  const std::string wanted = "ext4_9";
  // This is the path of ext4_9 only because p ends at 4 and i at 9. If either loop bound changes,
  // the wanted name must change with it, and so must the 54 written into the labels printed at the
  // end.
  const std::string wanted_path = files.back();
  size_t bytes = 0;
  // This overload of file_size throws on error, so a recipe file that does not exist ends the
  // program here, before anything is timed.
  for (const auto& f : files) bytes += fs::file_size(f);

  recipeparser::FileRecipeReader reader(NoAPI());
  int failures = 0;
  // Counts a failure instead of stopping, so the remaining rounds still run. Comparing the name
  // also catches a lookup that succeeds with a different recipe; the message then shows the name
  // that was found, and otherwise the error's text.
  auto check = [&](const Result<recipe::Recipe>& r) {
    if (!r.ok() || r->Name != wanted) {
      ++failures;
      std::fprintf(stderr, "lookup failed: %s\n", r.ok() ? r->Name.c_str() : errors::TextOf(r.error()).c_str());
    }
  };
  // One warm-up of each.
  check(recipeparser::ParseRecipeHelper(reader, wanted));
  // The warm-up results are not timed, but they pass through check, so a failure here still
  // affects the exit code.
  check(recipeparser::ParseRecipeHelper(reader, wanted_path));

  // check runs inside the timed body. On success it costs one comparison of names, and the lookup
  // by path carries the same cost, so the two stay comparable.
  const double by_name = MedianMs(rounds, [&] { check(recipeparser::ParseRecipeHelper(reader, wanted)); });
  const double by_path = MedianMs(rounds, [&] { check(recipeparser::ParseRecipeHelper(reader, wanted_path)); });
  recipeparser::RecipeFileReader plain;
  size_t read_bytes = 0;
  // The file list is fetched anew in each round, so this time covers finding the files as well as
  // reading them. read_bytes adds up over all rounds and is not comparable with bytes. The return
  // on a failed listing leaves only the lambda, and the round still yields a sample.
  const double read_only = MedianMs(rounds, [&] {
    auto list = plain.GetRecipeFiles();
    if (!list.ok()) return;
    for (const auto& f : *list) {
      auto text = plain.ReadFile(f);
      if (text.ok()) read_bytes += text->size();
    }
  });

  std::printf("%zu recipe files, %zu bytes, %d rounds\n", files.size(), bytes, rounds);
  std::printf("by name (54 evaluations): median %.2f ms\n", by_name);
  std::printf("by path (1 evaluation):   median %.2f ms\n", by_path);
  std::printf("reading the 54 files:     median %.3f ms\n", read_only);
  // The recipes are nearly the same size, so if evaluating them were the whole cost, this ratio
  // would come out near 54.
  std::printf("ratio by name / by path:   %.1f\n", by_name / by_path);
  std::printf("ratio by name / read only: %.1f\n", by_name / read_only);
  std::printf("ratio by path / read only: %.1f\n", by_path / read_only);
  // Success needs every lookup, warm-ups included, to have returned the wanted recipe, and the
  // plain reader to have read something.
  return failures == 0 && read_bytes > 0 ? 0 : 1;
}
