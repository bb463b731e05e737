/*
 * Runs small scripts against the recipe API and compares what they log, what they throw and what
 * reaches a fake execution context. A test usually builds a Harness, fills the public fields of
 * its FakeExec, calls Run with a script body and then reads Lines() or the fake's counters. The
 * fake has to be filled before Run, because the script queries it while its stage executes. Tests
 * of run components build a directory with RunDir and hand its models to the fake. The kind of
 * stage matters too: a ready stage, for example, has no runTools.
 */
#include "quarv-engine/recipeparser/concrete_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipeparser/stages.h"
#include "quarv-engine/recipeparser/test_support.h"
#include "quarv-engine/run/descriptions.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recipeparser {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

std::string Text(const Error& err) { return errors::TextOf(err); }
// An error that is not a catalogue message gives a text holding the error itself, so a failed
// comparison of codes shows what arrived instead.
std::string Code(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "<no message: " + Text(err) + ">";
}

// Knows only the CPUs a test puts into specs. The nullopt for others reaches scripts as undefined.
class MapLookup final : public recipe::TelemetrySpecificationLookup {
 public:
  std::map<std::string, std::string> specs;
  std::optional<std::string> SpecificationText(const std::string& cpu) const override {
    auto it = specs.find(cpu);
    if (it == specs.end()) return std::nullopt;
    return it->second;
  }
};

// An execution context that keeps what the API asked of it. Commands run on
// this host through the real command runner.
class FakeExec final : public recipe::ExecutionContext {
 public:
  recipe::RecipeCtx Recipe;
  // Unset by default, which a script sees as null from targetInfo.
  std::optional<target::Description> Target;
  featureflags::Flags Flags;
  std::vector<run::RunDescription> Runs;
  std::vector<std::shared_ptr<const cdf::ModelView>> Models;
  std::map<std::string, run::ToolCapabilities> Caps;  // "tool/invocation"
  std::map<std::string, std::string> Deployed;        // "name@version" -> path
  std::string Tools = "/opt/tools";
  // By default one tool is declared, "t" in version 1.0. A configuration that names another, such
  // as "u", counts as undeclared.
  std::map<std::string, std::string> Versions = {{"t", "1.0"}};
  // Null means no connection, and then nothing is cached. Behind a pointer to void only the
  // identity of the object can count, so a test reconnects by storing a new one.
  std::shared_ptr<const void> Connection;
  MapLookup Lookup;

  // Calls are counted by batch: one probe of three configurations adds 1 to probeCalls and 3 to
  // probedContexts.
  int probeCalls = 0, probedContexts = 0, validateCalls = 0, runCalls = 0, cleanups = 0;
  std::vector<tool::IntegrationContext> lastRun;
  // Gets the number of the validation, starting at 1, and may change this object while a probe is
  // still under way.
  std::function<void(int)> afterValidation;
  std::vector<Error> runErrors;
  std::vector<std::string> infos, warns, userMessages, queued;
  std::map<std::string, std::string> HostFiles;

  const recipe::RecipeCtx& GetRecipeCtx() const override { return Recipe; }
  std::optional<target::Description> TargetInfo() const override { return Target; }
  featureflags::Flags GetFeatureFlags() const override { return Flags; }
  std::vector<run::RunDescription> GetRunDescriptions() const override { return Runs; }
  std::vector<std::shared_ptr<const cdf::ModelView>> GetRunModels() const override { return Models; }
  // The run index is ignored, since Caps is keyed by tool and invocation alone. An absent entry is
  // an empty set of capabilities and not an error.
  Result<run::ToolCapabilities> GetToolCapabilities(int64_t, const std::string& tool, int64_t inv) const override {
    auto it = Caps.find(tool + "/" + std::to_string(inv));
    if (it == Caps.end()) return run::ToolCapabilities{};
    return it->second;
  }
  std::string GetTool(const std::string& name, const std::string& version) const override {
    auto it = Deployed.find(name + "@" + version);
    return it == Deployed.end() ? "" : it->second;
  }
  std::string ToolsDir() const override { return Tools; }
  std::map<std::string, std::string> ToolVersions() const override { return Versions; }
  // Without a connection the context is empty, which keeps the discovery cache off. Otherwise the
  // connection and the tools directory are what the cache depends on.
  recipe::DiscoveryCacheContext GetDiscoveryCacheContext() const override {
    if (!Connection) return {};
    return {Connection, Tools};
  }
  void ProbeToolsFromIntegrations(const Context&, cmdsync::CommandStateChannel*,
                                  std::vector<tool::IntegrationContext>& contexts,
                                  std::vector<tool::ProbeResult>& results, std::vector<Error>& errs) override {
    ++probeCalls;
    probedContexts += static_cast<int>(contexts.size());
    results.clear();
    for (const auto& c : contexts) {
      tool::ProbeResult r;
      r.Available = true;
      // The result carries the number of the probe call, so a test can tell a cached result from a
      // fresh one: 1 seen twice means that the second came from the cache.
      r.Capabilities["probe"] = scriptutils::Value(static_cast<int64_t>(probeCalls));
      r.Advice.push_back(tool::ProbeAdvice{"info", "probed." + c.Name, {}, ""});
      results.push_back(r);
    }
    // The error list must match the contexts in length, with null for success.
    errs.assign(contexts.size(), nullptr);
  }
  void ValidateToolsFromIntegrations(const Context&, cmdsync::CommandStateChannel*,
                                     std::vector<tool::IntegrationContext>& contexts,
                                     std::vector<tool::ProbeResult>& results, std::vector<Error>& errs) override {
    ++validateCalls;
    if (afterValidation) afterValidation(validateCalls);
    results.clear();
    // Hands back the discovery attached to the context, so the script sees what the cache or the
    // probe supplied. A context without one gets a default result.
    for (const auto& c : contexts) results.push_back(c.Discovery ? *c.Discovery : tool::ProbeResult{});
    errs.assign(contexts.size(), nullptr);
  }
  std::function<void()> RunToolIntegrations(const Context&, cmdsync::CommandStateChannel*,
                                            std::vector<tool::IntegrationContext>& contexts,
                                            std::vector<Error>& errs) override {
    ++runCalls;
    // A copy, so tests can inspect the contexts after the stage has ended.
    lastRun = contexts;
    errs = runErrors;
    // runErrors applies by position. Resizing fills missing places with null, so a test that sets
    // no errors gets success for each context.
    errs.resize(contexts.size());
    // The cleanup only counts, which shows when it is called. It captures this, so the fake has to
    // outlive the stage result.
    return [this] { ++cleanups; };
  }
  void LogInfo(const Context&, const std::string& text) override { infos.push_back(text); }
  void LogWarn(const Context&, const std::string& text) override { warns.push_back(text); }
  void WriteUserMessage(const Context&, const std::string& level, const std::string& message) override {
    userMessages.push_back(level + ":" + message);
  }
  Result<std::string> ReadHostFile(const std::string& path) const override {
    auto it = HostFiles.find(path);
    if (it == HostFiles.end()) return errors::New("open " + path + ": no such file or directory");
    return it->second;
  }
  Error QueueFileRetrieval(const std::string& target_path, const std::string& dest, const cdf::ComponentType& type,
                           const tool::TransferOptions& options) override {
    // Each request becomes one line, so a test can compare path, destination, type and compression
    // at once.
    queued.push_back(target_path + " -> " + dest + " " + type.String() + (options.Compressed ? " compressed" : ""));
    return nullptr;
  }
  // The command really runs on the machine of the test, through a platform built on the host's own
  // file system. Tests that use it need a working shell.
  Result<conductor::RunCommandOutput> RunCommand(const Context& ctx, const std::shared_ptr<cmdsync::CommandState>&,
                                                 const conductor::RunCommandSpecificType& command) override {
    conductor::LocalCommandRunner runner;
    conductor::genericTargetFilesystem fs(cdf::HostFileSystem(), cdf::HostFileSystem());
    auto platform = conductor::buildTargetPlatform("x86_64", "Linux", conductor::kHostGate, &runner, &fs);
    if (!platform.ok()) return platform.error();
    return command.Execute(ctx, *platform, std::filesystem::temp_directory_path().string());
  }
  // The lookup is always present here; a CPU without a specification is modelled by leaving it out
  // of the map.
  const recipe::TelemetrySpecificationLookup* TelemetrySpecifications() const override { return &Lookup; }
};

// Selects the stage list that holds the test's script, and with it the operations the script can
// call.
enum class Kind { Run, Render, Ready };

// Parses a recipe with one stage of the kind whose function runs `body` with
// the API object `api` and the helpers `out` (logs a value as JSON) and
// `err` (logs what a function throws), then runs that stage.
class Harness {
 public:
  std::shared_ptr<FakeExec> exec = std::make_shared<FakeExec>();
  RecipeParserJS parser;  // the default factory
  std::shared_ptr<testing::KeepingRenderNotifier> render = std::make_shared<testing::KeepingRenderNotifier>();
  std::shared_ptr<testing::KeepingReadinessNotifier> ready = std::make_shared<testing::KeepingReadinessNotifier>();
  recipe::StageContext stage;

  Harness() {
    exec->Recipe.Metadata.Name = "api_ops";
    stage.RendererNotifier = render;
    stage.ReadinessNotifier = ready;
  }

  // Wraps the body in a recipe with a single stage, parses it and executes that stage on the fake.
  // It may be called again on the same harness: the recipe is replaced, but exec keeps its state,
  // so earlier log lines stay until a test clears them.
  recipe::StageResult Run(const std::string& body, Kind kind = Kind::Run) {
    // The prefix written by err tells how an operation failed: "Error: " for a thrown Error
    // object, "Value: " for any other thrown value. Expected lines in the tests depend on this
    // difference. Both helpers log through logInfo, so their output lands in exec->infos in the
    // order of the calls.
    std::string helpers =
        "function out(v) { api.logInfo(JSON.stringify(v)); }\n"
        "function err(f) { try { f(); api.logInfo('no throw'); } catch (e) {"
        " api.logInfo((e instanceof Error ? 'Error: ' + e.message : 'Value: ' + String(e))); } }\n";
    // The function is left open. For a run stage a closing brace is enough, while the other two
    // kinds first need a return statement with the result their stage has to give.
    std::string fn = "function (api) {\n" + helpers + body + "\n";
    std::string stages = "RunStages: [], RenderStages: [], ReadyStages: []";
    if (kind == Kind::Run) {
      stages = "RunStages: [{Name: 'S', Description: '', Exec: " + fn + "}}], RenderStages: [], ReadyStages: []";
    } else if (kind == Kind::Render) {
      stages = "RunStages: [], ReadyStages: [], RenderStages: [{Name: 'S', Description: '', Exec: " + fn +
               "return {Renderers: [], Visualizations: []}; }}]";
    } else {
      stages = "RunStages: [], RenderStages: [], ReadyStages: [{Name: 'S', Description: '', Exec: " + fn +
               "return {status: 'ready', advice: []}; }}]";
    }
    std::string src =
        "var recipe = {Name: 'api_ops', Title: '', Version: '1', api_version: '1.0', Description: '',"
        " Parameters: [], " +
        stages + "};\n";
    auto r = parser.ParseRecipe("api_ops.js", src);
    EXPECT_TRUE(r.ok()) << Text(r.error());
    // The expectation above does not end the function, and an ASSERT can't be used in one that
    // returns a value. Returning here keeps the code from reading a failed result.
    if (!r.ok()) return {nullptr, r.error()};
    // Kept in a member so that the recipe and its stages live on after Run returns, when a test
    // may still call the Cleanup of the result.
    recipe_ = std::move(*r);
    auto& list = kind == Kind::Run      ? recipe_.RunStages
                 : kind == Kind::Render ? recipe_.RenderStages
                                        : recipe_.ReadyStages;
    return list.at(0)->Execute(exec.get(), stage);
  }

  const std::vector<std::string>& Lines() const { return exec->infos; }

 private:
  recipe::Recipe recipe_;
};

// ---- parameters and run data ----

TEST(ConcreteRecipeAPI, GetParameterSearchesKindsInOrder) {
  // The id "shared" is declared as an input and as a radio parameter. Inputs are searched first,
  // so the script has to get "from input".
  Harness h;
  auto params = std::make_shared<parameters::Parameters>();
  parameters::InputParameter in;
  in.ID = "shared";
  parameters::InputParameter empty_in;
  empty_in.ID = "emptyInput";
  params->Input = {in, empty_in};
  parameters::RadioParameter radio;
  radio.ID = "shared";
  params->Radio = {radio};
  parameters::SingleSelectParameter single;
  single.ID = "single";
  params->SingleSelect = {single};
  parameters::CheckboxParameter box;
  box.ID = "box";
  params->Checkbox = {box};
  parameters::MultiSelectParameter multi;
  multi.ID = "multi";
  params->MultiSelect = {multi};
  h.exec->Recipe.ParamValues.Params = params;
  // Values stand at the same position as their declarations: "from input" belongs to "shared" and
  // the empty text to "emptyInput".
  h.exec->Recipe.ParamValues.Values.Input = {"from input", ""};
  h.exec->Recipe.ParamValues.Values.Radio = {"from radio"};
  // An empty single selection reads as undefined, while the empty input above stays an empty
  // string.
  h.exec->Recipe.ParamValues.Values.SingleSelect = {""};
  h.exec->Recipe.ParamValues.Values.Checkbox = {true};
  h.exec->Recipe.ParamValues.Values.MultiSelect = {std::vector<std::string>{"a", "b"}};
  auto res = h.Run(R"(
    out(api.getParameter("shared"));
    out(api.getParameter("single") === undefined);
    out(api.getParameter("emptyInput"));
    out(api.getParameter("box"));
    out(api.getParameter("multi"));
    err(function () { api.getParameter("zz"); });
    err(function () { api.getParameter(); });
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre("\"from input\"", "true", "\"\"", "true", "[\"a\",\"b\"]",
                                     "Value: parameter does not exist: zz",
                                     "Value: getParameter called with wrong number of parameters"));
}

TEST(ConcreteRecipeAPI, RunDescriptionsReportProgressByResult) {
  Harness h;
  // The texts cover the possible outcomes: two in progress, one complete, and "failure", which
  // sets neither flag.
  const std::vector<std::string> results = {"in_progress_phase1_complete", "success", "failure", "in_progress"};
  for (const auto& r : results) {
    run::RunDescription d;
    d.WorkloadType = "launch";
    d.RunResult = r;
    d.Parameters = nlohmann::json{{"n", 3}};
    // The same tool with two invocations, so the expected lines show that names are not merged.
    d.ToolsUsed = {cdf::ToolUsed{"t", "1", 0}, cdf::ToolUsed{"t", "1", 1}};
    h.exec->Runs.push_back(d);
  }
  auto res = h.Run(R"(
    var ds = api.getRunDescriptions();
    for (var i = 0; i < ds.length; i++) {
      out([ds[i].WorkloadType, ds[i].IsRunInProgress, ds[i].IsRunPhaseTwoComplete, ds[i].ToolsUsed, ds[i].Parameters]);
    }
  )",
                   Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(),
              ElementsAre(R"(["launch",true,false,["t","t"],{"n":3}])", R"(["launch",false,true,["t","t"],{"n":3}])",
                          R"(["launch",false,false,["t","t"],{"n":3}])", R"(["launch",true,false,["t","t"],{"n":3}])"));
}

// A run directory with a manifest; compressed components are made with the
// zstd tool.
class RunDir {
 public:
  // Models read their components from this directory while the script runs, so a RunDir has to
  // live until the stage has finished.
  TempDir dir;
  std::shared_ptr<cdf::Manifest> manifest = std::make_shared<cdf::Manifest>();

  void Add(const std::string& path, const std::string& content, const std::string& type = "text",
           const std::string& version = "1.0") {
    dir.Write(path, content);
    manifest->Entries.push_back(cdf::ManifestEntry{path, {type, version}, false, false});
  }
  // The content is produced by a shell pipeline into zstd.
  void AddCompressed(const std::string& path, const std::string& producer) {
    std::string full = dir.Join(path) + ".zst";
    // The file is written by the shell command and not by TempDir, so its directory has to exist
    // beforehand.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::string cmd = producer + " | zstd -q -f -o '" + full + "'";
    // A failed assertion leaves only this function. The calling test goes on without the manifest
    // entry.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // The entry names the path without ".zst" and sets the last flag, which marks it as
    // compressed. Scripts therefore ask for "exact.txt" although the file on disk is
    // "exact.txt.zst".
    manifest->Entries.push_back(cdf::ManifestEntry{path, {"text", "1.0"}, false, true});
  }
  // Each call gives a new model over the same directory and manifest, so one RunDir can stand for
  // several runs.
  std::shared_ptr<const cdf::ModelView> Model() {
    cdf::Metadata md;
    md.Name = "run";
    return cdf::NewOnDiskModel(dir.path(), manifest, md);
  }
};

TEST(ConcreteRecipeAPI, ListRunComponentsSortsAndNamesFiles) {
  Harness h;
  RunDir run;
  // Added in reverse order, so that the expected lines prove the sorting.
  run.Add("b/x.json", "{}", "bx", "2.0");
  run.Add("a/y.json", "{}", "ay", "1.0");
  // Two runs make 2 the first index past the end; -1 checks the lower bound.
  h.exec->Models = {run.Model(), run.Model()};
  auto res = h.Run(R"(
    var cs = api.listRunComponents(0, "*/*.json");
    for (var i = 0; i < cs.length; i++) {
      out([cs[i].relativePath, cs[i].fileName, cs[i].componentType.name, cs[i].componentType.version]);
    }
    err(function () { api.listRunComponents(2, "*"); });
    err(function () { api.listRunComponents(-1, "*"); });
  )",
                   Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre(R"(["a/y.json","y.json","ay","1.0"])", R"(["b/x.json","x.json","bx","2.0"])",
                                     "Value: run index out of range: 2", "Value: run index out of range: -1"));
}

TEST(ConcreteRecipeAPI, ComponentFileNames) {
  // Besides plain names, the pairs cover a trailing slash, the empty path and paths made only of
  // slashes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/y.json", "y.json"}, {"a/b/", "b"}, {"", "."}, {"/", "/"}, {"//", "/"}, {"top", "top"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(componentFileName(in), want) << in;
}

TEST(ConcreteRecipeAPI, ReadRunComponentHonoursMaxBytes) {
  Harness h;
  RunDir run;
  run.Add("plain.txt", "hello");
  // The files hold 100 and 101 bytes once decompressed, one at the limit and one just over it.
  // They are compressed to show that the limit counts decompressed bytes. The doubled backslash
  // reaches the shell as a single one.
  run.AddCompressed("exact.txt", "head -c 100 /dev/zero | tr '\\0' 'a'");
  run.AddCompressed("over.txt", "head -c 101 /dev/zero | tr '\\0' 'a'");
  h.exec->Models = {run.Model()};
  auto res = h.Run(R"(
    out(api.readRunComponent(0, "plain.txt"));
    out(api.readRunComponent(0, "exact.txt", 100).length);
    out(api.readRunComponent(0, "exact.txt", "100").length);
    err(function () { api.readRunComponent(0, "over.txt", 100); });
    [1.5, 0, -1, 9007199254740992, NaN, Infinity].forEach(function (m) {
      err(function () { api.readRunComponent(0, "plain.txt", m); });
    });
    err(function () { api.readRunComponent(1, "plain.txt"); });
    err(function () { api.readRunComponent(0); });
    err(function () { api.readRunComponent(0, "missing.txt"); });
  )",
                   Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  const std::string bad = "Value: readRunComponent maxBytes must be a positive safe integer";
  // Four reads, six refused limits and three other failures make 13 lines. Stopping on a different
  // count protects the indexing below.
  ASSERT_EQ(h.Lines().size(), 13u);
  EXPECT_EQ(h.Lines()[0], "\"hello\"");
  EXPECT_EQ(h.Lines()[1], "100");
  // The limit was passed as the string "100" here and is converted to a number.
  EXPECT_EQ(h.Lines()[2], "100");
  EXPECT_EQ(h.Lines()[3], "Value: run component is too large to read as text: decompressed content exceeds 100 bytes");
  for (int i = 4; i < 10; ++i) EXPECT_EQ(h.Lines()[i], bad) << i;
  EXPECT_EQ(h.Lines()[10], "Value: run index out of range: 1");
  EXPECT_EQ(h.Lines()[11], "Value: readRunComponent called with wrong number of parameters");
  // The text for a missing component comes from the model, so only the prefix is checked, which
  // also shows that a plain value was thrown.
  EXPECT_THAT(h.Lines()[12], HasSubstr("Value: "));
  EXPECT_NE(h.Lines()[12], "no throw");
}

// A gigabyte of content is refused after maxBytes + 1 bytes.
TEST(ConcreteRecipeAPI, ReadRunComponentStopsEarlyOnHugeComponents) {
  Harness h;
  RunDir run;
  // The gigabyte passes through the pipe and only its compressed form is stored. With a limit of
  // 10, the first read asks for no more than 11 bytes.
  run.AddCompressed("huge.txt", "head -c 1073741824 /dev/zero");
  h.exec->Models = {run.Model()};
  auto res = h.Run(R"(err(function () { api.readRunComponent(0, "huge.txt", 10); });)", Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre("Value: run component is too large to read as text: decompressed content "
                                     "exceeds 10 bytes"));
}

TEST(ConcreteRecipeAPI, CpuNamesFromCollectedTargetInformation) {
  Harness h;
  RunDir with_cpus;
  // Listed out of order and with core 0 twice on purpose. The lowest core number has to be found,
  // and of the two entries for core 0 the first one, "A", is the primary CPU. The key "extra" has
  // to be ignored.
  with_cpus.Add("collector/cr-collect-target-info/cr-collect-target-info-cpus.json",
                R"([{"core_number": 4, "name": "B"}, {"core_number": 0, "name": "A", "extra": 1},
                    {"core_number": 0, "name": "C"}])",
                "cr-collect-target-info-cpus", "1.0");
  RunDir empty;
  empty.Add("collector/cr-collect-target-info/cr-collect-target-info-cpus.json", "[]", "cr-collect-target-info-cpus",
            "1.0");
  h.exec->Models = {with_cpus.Model(), empty.Model()};
  // Only "C" has a specification, so the first supported CPU differs from the primary one: "A" is
  // tried first and passed over.
  h.exec->Lookup.specs["C"] = "{\"cpu\": \"C\"}";
  auto res = h.Run(R"(
    out(api.getPrimaryCpuName(0));
    out(api.getFirstSupportedCpuName(0));
    err(function () { api.getPrimaryCpuName(); });
    err(function () { api.getPrimaryCpuName(5); });
    err(function () { api.getFirstSupportedCpuName(0, 1); });
    err(function () { api.getPrimaryCpuName(1); });
  )",
                   Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(),
              ElementsAre("\"A\"", "\"C\"", "Value: getPrimaryCpuName accepts one run index, received 0 arguments",
                          "Value: getPrimaryCpuName: run index 5 out of bounds for 2 runs",
                          "Value: getFirstSupportedCpuName accepts one run index, received 2 arguments",
                          "Value: collected target CPU information contains no CPUs"));
  // The lines of the first run would otherwise still be in front of those of the second.
  h.exec->infos.clear();
  // Without any specification the query has to give undefined and must not throw.
  h.exec->Lookup.specs.clear();
  res = h.Run("out(api.getFirstSupportedCpuName(0) === undefined);", Kind::Render);
  EXPECT_THAT(h.Lines(), ElementsAre("true"));
}

TEST(ConcreteRecipeAPI, UnreadableCpuListsNameTheStep) {
  Harness h;
  RunDir missing;
  RunDir wrong_type;
  wrong_type.Add("collector/cr-collect-target-info/cr-collect-target-info-cpus.json", "[]", "other", "1.0");
  RunDir broken;
  broken.Add("collector/cr-collect-target-info/cr-collect-target-info-cpus.json", "[{", "cr-collect-target-info-cpus",
             "1.0");
  RunDir not_a_list;
  not_a_list.Add("collector/cr-collect-target-info/cr-collect-target-info-cpus.json", R"({"name": "A"})",
                 "cr-collect-target-info-cpus", "1.0");
  // The script's indexes follow this order: no file, wrong component type, broken JSON, and an
  // object in place of an array. The first two fail while resolving, the last two while parsing.
  h.exec->Models = {missing.Model(), wrong_type.Model(), broken.Model(), not_a_list.Model()};
  auto res = h.Run(R"(
    for (var i = 0; i < 4; i++) err(function () { api.getPrimaryCpuName(i); });
  )",
                   Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.Lines().size(), 4u);
  EXPECT_THAT(h.Lines()[0], ::testing::StartsWith("Value: failed to resolve collected target CPU information: "));
  EXPECT_THAT(h.Lines()[1], ::testing::StartsWith("Value: failed to resolve collected target CPU information: "));
  EXPECT_THAT(h.Lines()[2], ::testing::StartsWith("Value: failed to parse collected target CPU information: "));
  EXPECT_THAT(h.Lines()[3], ::testing::StartsWith("Value: failed to parse collected target CPU information: "));
}

// ---- other operations ----

TEST(ConcreteRecipeAPI, LoggingUserMessagesHostFilesAndTelemetry) {
  Harness h;
  h.exec->HostFiles["/etc/thing"] = "content";
  h.exec->Lookup.specs["Known"] = "{\"spec\":1}";
  auto res = h.Run(R"(
    api.logInfo("a", 1, true, undefined);
    api.logWarn();
    api.writeUserMessage("warning", "careful", "ignored");
    err(function () { api.writeUserMessage("x"); });
    out(api.readHostFile("/etc/thing"));
    err(function () { api.readHostFile(); });
    err(function () { api.readHostFile("/missing"); });
    out(api.getTelemetrySpecification("Known"));
    out(api.getTelemetrySpecification("Unknown") === undefined);
    err(function () { api.getTelemetrySpecification(); });
    out(api.targetInfo());
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  // Log arguments are joined with spaces, and undefined is written out as a word. The two
  // successful calls of logWarn and writeUserMessage leave no line here, as the fake keeps them in
  // lists of their own.
  EXPECT_THAT(
      h.Lines(),
      ElementsAre("a 1 true undefined", "Value: writeUserMessage called with wrong number of parameters", "\"content\"",
                  "Value: readHostFile accepts 1 argument (filepath), received 0",
                  "Value: failed to read host file: open /missing: no such file or directory", "\"{\\\"spec\\\":1}\"",
                  "true", "Value: getTelemetrySpecification accepts 1 argument (cpuName), received 0", "null"));
  // A call without arguments logs an empty text and does not throw.
  EXPECT_THAT(h.exec->warns, ElementsAre(""));
  // The third argument is dropped, and the call with too few arguments has written nothing.
  EXPECT_THAT(h.exec->userMessages, ElementsAre("warning:careful"));
}

// What a script tells the user shows no value of the workload's
// environment, as its log lines show none.
TEST(ConcreteRecipeAPI, UserMessagesAndLogLinesMaskTheWorkloadsEnvironmentValues) {
  Harness h;
  auto launch = std::make_shared<tool::WorkloadLaunch>();
  launch->RawCommand = "app";
  launch->Command = {"app"};
  // The empty value is a trap: it occurs in any text, so masking it would garble each message.
  launch->Environment = {{"TOKEN", "envmark-4711"}, {"EMPTY", ""}};
  // Only the original workload is set and the resolved one stays empty, so the values to mask have
  // to come from this one.
  h.exec->Recipe.OrigWorkload = launch;
  auto res = h.Run(R"(
    api.writeUserMessage("warning", "token envmark-4711 in use");
    api.writeUserMessage("info", "TOKEN=envmark-4711");
    api.writeUserMessage("info", "envmark-47115 is another word");
    api.logWarn("saw", "envmark-4711");
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  const std::string masked = run::kRedactedEnvValue;
  // "envmark-47115" begins with the value but goes on, and it has to stay readable: only a whole
  // word is masked.
  EXPECT_THAT(h.exec->userMessages,
              ElementsAre("warning:token " + masked + " in use", "info:TOKEN=" + masked,
                          "info:envmark-47115 is another word"));
  // The value is a separate argument of logWarn here, and it is masked in the joined line.
  EXPECT_THAT(h.exec->warns, ElementsAre("saw " + masked));
}

TEST(ConcreteRecipeAPI, TargetInfoAndFeatureFlags) {
  Harness h;
  target::Description d;
  d.Os.OSFamily = "linux";
  d.PrimaryCPUName = "A";
  d.CPUs.push_back(target::CPUDescription{0, 1, "0x41", "A"});
  h.exec->Target = d;
  // Two of the four flags are set, so the expected pattern true, false, true, false would show a
  // getter that reads the wrong one. Some getters are called with arguments, which they have to
  // ignore.
  h.exec->Flags.JfrCapture = true;
  h.exec->Flags.DrevikTimeline = true;
  auto res = h.Run(R"(
    var t = api.targetInfo();
    out([t.Os.OSFamily, t.PrimaryCPUName, t.CPUs[0].CoreNumber, t.CPUs[0].ClusterID, t.CPUs[0].Midr, t.CPUs.length]);
    out([api.isJfrCaptureEnabled(1, 2), api.isFullCaptureSupportEnabled("x"), api.isDrevikTimelineEnabled(),
         api.isDrevikSystemUtilizationEnabled()]);
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre(R"(["linux","A",0,1,"0x41",1])", "[true,false,true,false]"));
}

TEST(ConcreteRecipeAPI, RenderParametersAndDefaults) {
  Harness h;
  parameters::RenderParameter list;
  list.ID = "list";
  list.Type = "number";
  list.IsArray = true;
  parameters::RenderParameter name;
  name.ID = "name";
  name.Type = "string";
  // "list" is declared but has a null value, while "name" already has one. A default may fill the
  // first and must leave the second alone.
  h.exec->Recipe.BoundRenderParams.Parameters = {list, name};
  (*h.exec->Recipe.BoundRenderParams.Values)["list"] = scriptutils::Value();
  (*h.exec->Recipe.BoundRenderParams.Values)["name"] = scriptutils::Value("set");
  auto res = h.Run(R"(
    out(api.getRenderParameter("list"));
    api.setDefaultRenderParameter("list", undefined);
    out(api.getRenderParameter("list"));
    out(api.setDefaultRenderParameter("list", [1, 2]) === undefined);
    out(api.getRenderParameter("list"));
    api.setDefaultRenderParameter("name", "other");
    var all = api.getRenderParameters();
    all.name = "changed";
    out(api.getRenderParameters());
    err(function () { api.getRenderParameter("nope"); });
    try { api.setDefaultRenderParameter("undeclared", 1); } catch (e) {
      out([e instanceof Error, typeof e.value]);
    }
  )",
                   Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.Lines().size(), 7u);
  EXPECT_EQ(h.Lines()[0], "null");
  // A default of undefined leaves the parameter null, so a later call can still set it.
  EXPECT_EQ(h.Lines()[1], "null");
  EXPECT_EQ(h.Lines()[2], "true");
  EXPECT_EQ(h.Lines()[3], "[1,2]");
  // "name" keeps "set" although the script offered "other" as a default. The script also changed
  // the map it got from getRenderParameters, and that change must not reach the stored values.
  EXPECT_EQ(h.Lines()[4], R"({"list":[1,2],"name":"set"})");
  EXPECT_EQ(h.Lines()[5], "Value: render parameter does not exist: nope");
  // An undeclared id throws a real Error object with an object in its value property, unlike
  // getRenderParameter, which throws a plain value.
  EXPECT_EQ(h.Lines()[6], R"([true,"object"])");
  const auto& stored = h.exec->Recipe.BoundRenderParams.Values->at("list");
  ASSERT_EQ(stored.kind(), scriptutils::Value::Kind::List);
  // Script numbers are stored as doubles, even whole ones like 1 and 2.
  EXPECT_EQ(stored.AsList().at(0).kind(), scriptutils::Value::Kind::Double);
  EXPECT_EQ(stored.AsList().at(1).AsDouble(), 2.0);
}

// An undeclared id reaches the stage's failure as the catalogue message.
TEST(ConcreteRecipeAPI, UncaughtSetDefaultFailureKeepsItsCatalogueMessage) {
  Harness h;
  // Nothing in the script catches the exception, so the code has to survive the way through the
  // interpreter into the stage result.
  auto res = h.Run(R"(api.setDefaultRenderParameter("undeclared", 1);)", Kind::Render);
  EXPECT_EQ(Code(res.Err), "engine.parameters.INVALID_PARAM");
}

TEST(ConcreteRecipeAPI, RetrieveFileKeepsDestinationsInsideTheRun) {
  Harness h;
  auto res = h.Run(R"(
    ["../x", "/etc/x", "a/../../x", "", "a/..", "./", "a/\u0000b"].forEach(function (d) {
      err(function () {
        api.retrieveFile({targetPath: "/t", destRelativePath: d, componentType: {name: "n", version: "1"}});
      });
    });
    api.retrieveFile({targetPath: "/t/a.json", destRelativePath: "tool/a.json", componentType: {name: "n", version: "1"},
                      transferOptions: {compressed: true}});
    err(function () { api.retrieveFile({targetPath: "/t", destRelativePath: "x"}); });
    err(function () {
      api.retrieveFile({targetPath: "/t", destRelativePath: "x", componentType: {name: "n", version: "1"}, extra: 1});
    });
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.Lines().size(), 9u);
  // The seven refused destinations: a parent path, an absolute path, a path that leaves the run
  // after its dots are resolved, the empty path, two that name the run directory itself, and one
  // with a NUL character.
  for (int i = 0; i < 7; ++i) {
    EXPECT_THAT(h.Lines()[i], HasSubstr("Error: retrieveFile: invalid destRelativePath: path ")) << i;
  }
  EXPECT_THAT(h.Lines()[0], HasSubstr("\"../x\""));
  // This request has no componentType. The next one has all it needs plus an unknown key, and both
  // are refused.
  EXPECT_THAT(h.Lines()[7], HasSubstr("has unset fields"));
  EXPECT_THAT(h.Lines()[8], HasSubstr("has unused fields"));
  // Only the well-formed request was queued; the refused ones left nothing behind.
  EXPECT_THAT(h.exec->queued, ElementsAre("/t/a.json -> tool/a.json {n 1} compressed"));
}

// Keeps every entry of the process logger while active (hooks stay added).
class CapturingHook final : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    // All levels are taken, so the debug entries of the API arrive here too.
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  Error Fire(const logging::Entry& entry) override {
    // Fire writes the text and Text() reads it, so both hold the same lock.
    std::lock_guard<std::mutex> lock(mu);
    text += entry.message + "\n";
    for (const auto& [k, v] : entry.data) text += k + "\n";
    return nullptr;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

TEST(ConcreteRecipeAPI, RunCommandReturnsOutputsAndLogsOnlyTheirSizes) {
  Harness h;
  auto hook = std::make_shared<CapturingHook>();
  auto logger = logx::DefaultLogger();
  auto previous_level = logger->GetLevel();
  // The test reads debug output, which a higher level would hold back.
  logger->SetLevel(logging::Level::Debug);
  logger->AddHook(hook);
  auto res = h.Run(R"(
    var r = api.runCommand({type: "exec", cmd: "echo SECRET-MARKER-42; echo oops >&2; exit 3"});
    out([r.ReturnCode, r.Stdout, r.Stderr]);
    err(function () { api.runCommand(); });
    err(function () { api.runCommand({type: "nope"}); });
  )");
  // The level belongs to the whole process. It is restored before the first ASSERT, since a failed
  // one would leave the test and keep the debug level for those that follow.
  logger->SetLevel(previous_level);
  std::string logs = hook->Text();
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  // A command that exits with 3 is an ordinary result with its code and both outputs; only
  // malformed calls throw.
  EXPECT_THAT(h.Lines(), ElementsAre(R"([3,"SECRET-MARKER-42\n","oops\n"])",
                                     "Value: runCommand called with wrong number of parameters",
                                     ::testing::StartsWith("Value: ")));
  EXPECT_THAT(logs, HasSubstr("Recipe API: runCommand"));
  // The marker has 16 characters and echo adds a newline, which makes 17 bytes. The size may be
  // logged, the text itself must not be.
  EXPECT_THAT(logs, HasSubstr("Stdout: 17 bytes"));
  EXPECT_EQ(logs.find("SECRET-MARKER-42"), std::string::npos) << logs;
}

// ---- workloads ----

TEST(ConcreteRecipeAPI, WorkloadsRoundTripThroughToolConfigurations) {
  Harness h;
  auto attach = std::make_shared<tool::WorkloadAttach>();
  // This workload goes to the script through getWorkload and back through runTools, and the id has
  // to arrive unchanged.
  attach->PID = 4242;
  h.exec->Recipe.ResolvedWorkload = attach;
  auto res = h.Run(R"(
    var w = api.getWorkload();
    out([w.Type, w.Data]);
    api.runTools({toolConfigs: [{name: "t", params: {}, workload: w, env: {}}]});
    function tryWorkload(wl) {
      err(function () { api.runTools({toolConfigs: [{name: "t", params: {}, workload: wl, env: {}}]}); });
    }
    tryWorkload({type: "attach", data: 123});
    tryWorkload({type: "launch", data: {RawCommand: "x", WorkingDir: "/"}});
    tryWorkload({type: "Attach", data: 1});
    tryWorkload({type: "androidLaunch", data: {PackageName: "p"}});
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.Lines().size(), 5u);
  EXPECT_EQ(h.Lines()[0], R"(["attach",4242])");
  // The data 123 is an integer, but the record was written by the script and lacks the engine's
  // mark.
  EXPECT_EQ(h.Lines()[1], "Error: attach workload data is not an int");
  EXPECT_EQ(h.Lines()[2], "Error: launch workload data cannot be parsed as LaunchWorkloadData struct");
  EXPECT_EQ(h.Lines()[3], "Error: wrong workload type");
  EXPECT_EQ(h.Lines()[4], "Error: android launch workload data cannot be parsed as AndroidLaunchWorkloadData struct");
  // Only the first configuration got as far as the integrations; the four others were refused
  // during conversion.
  ASSERT_EQ(h.exec->runCalls, 1);
  ASSERT_EQ(h.exec->lastRun.size(), 1u);
  // The dynamic cast checks the real type of the workload, which the base pointer does not show.
  auto* got = dynamic_cast<const tool::WorkloadAttach*>(h.exec->lastRun[0].Workload.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->PID, 4242);
}

// Three configurations run in one call: the record from getWorkload, a launch workload written by
// the script, and a system-wide one.
TEST(ConcreteRecipeAPI, LaunchWorkloadComesBackAsItsRecord) {
  Harness h;
  auto launch = std::make_shared<tool::WorkloadLaunch>();
  launch->RawCommand = "app --x";
  launch->Command = {"app", "--x"};
  launch->Environment = {{"K", "V"}};
  launch->WorkingDir = "/w";
  launch->UseShell = true;
  h.exec->Recipe.ResolvedWorkload = launch;
  auto res = h.Run(R"(
    var w = api.getWorkload();
    out([w.Type, w.Data.RawCommand, w.Data.Command, w.Data.UseShell]);
    api.runTools({toolConfigs: [{name: "t", params: {}, workload: w, env: {}},
                                {name: "t", params: {}, workload: {type: "launch", data: {RawCommand: "b", Command: ["b"],
                                 WorkingDir: "/"}}, env: {}},
                                {name: "t", params: {}, workload: {type: "systemWide", data: 0}, env: {}}]});
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre(R"(["launch","app --x",["app","--x"],true])"));
  ASSERT_EQ(h.exec->lastRun.size(), 3u);
  auto* got = dynamic_cast<const tool::WorkloadLaunch*>(h.exec->lastRun[0].Workload.get());
  ASSERT_NE(got, nullptr);
  // The script never touched the environment, so it can only have come back through the record it
  // passed on.
  EXPECT_EQ(got->Environment, launch->Environment);
  EXPECT_TRUE(got->UseShell);
  auto* built = dynamic_cast<const tool::WorkloadLaunch*>(h.exec->lastRun[1].Workload.get());
  ASSERT_NE(built, nullptr);
  // This one was written without Environment and UseShell, which may be left out of launch data.
  EXPECT_EQ(built->Command, std::vector<std::string>{"b"});
  // Its data was the number 0, which has no influence on a system-wide workload.
  EXPECT_EQ(h.exec->lastRun[2].Workload->Type(), tool::kWorkloadSystemWide);
}

TEST(ConcreteRecipeAPI, NoWorkloadIsAnInvalidType) {
  Harness h;
  // The fake's recipe context starts without a resolved workload, so nothing has to be set up.
  auto res = h.Run(R"(err(function () { api.getWorkload(); });)");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre("Value: workload has invalid type"));
}

// ---- tools and the discovery cache ----

const char* kConfig =
    R"(var cfg = {toolConfigs: [{name: "t", params: {p: 1}, workload: {type: "systemWide", data: ""}, env: {}}]};)";

TEST(ConcreteRecipeAPI, EmptyToolConfigurationsProbeNothing) {
  Harness h;
  auto res = h.Run(R"(out(api.probeTools({toolConfigs: []}));)");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre("[]"));
  // The empty list is answered without calling the execution context at all.
  EXPECT_EQ(h.exec->probeCalls, 0);
}

TEST(ConcreteRecipeAPI, EqualConfigurationsAreProbedOnceOnAConnection) {
  Harness h;
  // With a connection in place the discovery cache is in use.
  h.exec->Connection = std::make_shared<int>(1);
  auto res = h.Run(std::string(kConfig) + R"(
    var a = api.probeTools(cfg);
    var b = api.probeTools(cfg);
    out([a[0].available, a[0].capabilities, a[0].advice[0].messageCode]);
    out([b[0].available, b[0].capabilities]);
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_EQ(h.exec->probeCalls, 1);
  // The second call takes its result from the cache, yet validation runs for both.
  EXPECT_EQ(h.exec->validateCalls, 2);
  // Both results show probe number 1, so the second one was not probed again.
  EXPECT_THAT(h.Lines(), ElementsAre(R"([true,{"probe":1},"probed.t"])", R"([true,{"probe":1}])"));
}

TEST(ConcreteRecipeAPI, WithoutAConnectionEveryProbeProbes) {
  Harness h;
  auto res = h.Run(std::string(kConfig) + "api.probeTools(cfg); api.probeTools(cfg);");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  // With no connection there is no key to cache under, so equal configurations are probed each
  // time.
  EXPECT_EQ(h.exec->probeCalls, 2);
}

TEST(ConcreteRecipeAPI, RunToolsTakesTheCachedDiscoveryAndEmptiesTheCache) {
  Harness h;
  h.exec->Connection = std::make_shared<int>(1);
  // The run in the middle uses the discovery of the first probe and then empties the cache, so the
  // last call has to probe again.
  auto res = h.Run(std::string(kConfig) + "api.probeTools(cfg); api.runTools(cfg); api.probeTools(cfg);");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.exec->lastRun.size(), 1u);
  ASSERT_NE(h.exec->lastRun[0].Discovery, nullptr);
  EXPECT_TRUE(h.exec->lastRun[0].Discovery->Available);
  // A copy: numbers come back as floating-point numbers.
  EXPECT_EQ(h.exec->lastRun[0].Discovery->Capabilities.at("probe"), scriptutils::Value(1.0));
  // The first and the last call probed; a cache that outlived the run would give 1.
  EXPECT_EQ(h.exec->probeCalls, 2);
  EXPECT_EQ(h.exec->lastRun[0].Name, "t");
  // The script gave no version. It comes from the tool versions of the execution context.
  EXPECT_EQ(h.exec->lastRun[0].Version, "1.0");
}

TEST(ConcreteRecipeAPI, RunCommandEmptiesTheDiscoveryCache) {
  Harness h;
  // The command fails on its argument count and is never executed, yet the call alone empties the
  // cache. The run that follows therefore gets no discovery.
  h.exec->Connection = std::make_shared<int>(1);
  auto res =
      h.Run(std::string(kConfig) + "api.probeTools(cfg); err(function () { api.runCommand(); }); api.runTools(cfg);");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.exec->lastRun.size(), 1u);
  EXPECT_EQ(h.exec->lastRun[0].Discovery, nullptr);
}

TEST(ConcreteRecipeAPI, MalformedToolConfigurations) {
  Harness h;
  auto res = h.Run(R"(
    var wl = {type: "systemWide", data: ""};
    err(function () { api.probeTools({toolConfigs: [{name: "t", params: {}, workload: wl}]}); });
    err(function () { api.runTools({toolConfigs: [{name: "t", params: {}, workload: wl}]}); });
    err(function () { api.probeTools({toolConfigs: [{name: "t", params: {}, workload: wl, env: {}, extra: 1}]}); });
    err(function () { api.probeTools({toolConfigs: {}}); });
    err(function () { api.probeTools({toolConfigs: [5]}); });
    err(function () { api.probeTools(5); });
    err(function () { api.probeTools(); });
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  ASSERT_EQ(h.Lines().size(), 7u);
  // The message has to give the full path of the missing field, including the index of the
  // configuration.
  EXPECT_THAT(h.Lines()[0], ::testing::MatchesRegex("Error: .*has unset fields: .*toolConfigs\\[0\\]\\.env.*"));
  // The same mistake in runTools is reported in another form, which names the type the argument
  // could not be parsed as.
  EXPECT_THAT(h.Lines()[1], ::testing::StartsWith("Error: runTools called with invalid arguments: could not parse as "
                                                  "either RunToolConfigurationsArg: "));
  EXPECT_THAT(h.Lines()[1], HasSubstr("has unset fields: "));
  EXPECT_THAT(h.Lines()[2], HasSubstr("has unused fields: "));
  // The text has to name the offending key, not just say that there is one.
  EXPECT_THAT(h.Lines()[2], HasSubstr("extra"));
  EXPECT_EQ(h.Lines()[3], "Error: toolConfigs must be an array");
  EXPECT_EQ(h.Lines()[4], "Error: tool configuration must be an object");
  EXPECT_EQ(h.Lines()[5], "Error: tool configurations must be an object");
  EXPECT_EQ(h.Lines()[6], "Value: probeTools called with wrong number of parameters");
  // Each of these calls is refused before the context is asked to probe.
  EXPECT_EQ(h.exec->probeCalls, 0);
}

TEST(ConcreteRecipeAPI, CapabilityRequestsAreParsedStrictly) {
  Harness h;
  auto res = h.Run(R"(
    api.runTools({toolConfigs: [{name: "t", params: {}, workload: {type: "systemWide", data: ""}, env: {},
                                 capabilityRequest: {required: ["counter.cpu_cycles"], optional: ["counter.cpu_cycles"]}}]});
  )");
  // The request lists the same counter as required and as optional. The failure ends the stage
  // with a catalogue code, and the next line shows that no tool was started.
  EXPECT_EQ(Code(res.Err), "engine.tool.COUNTER_COLLECTION_INVALID");
  EXPECT_EQ(h.exec->runCalls, 0);
}

TEST(ConcreteRecipeAPI, UndeclaredToolsAndMissingToolsDirectory) {
  {
    Harness h;
    auto res = h.Run(
        R"(api.runTools({toolConfigs: [{name: "u", params: {}, workload: {type: "systemWide", data: ""}, env: {}}]});)");
    EXPECT_EQ(Code(res.Err), "engine.recipe.MISSING_TOOL_DEPENDENCY");
    auto m = message::IsMessage(res.Err);
    ASSERT_TRUE(m);
    // The metadata names the undeclared tool and the recipe that asked for it.
    EXPECT_EQ(m->GetMetadata(), (message::Metadata{{"toolIntegration", "u"}, {"recipe", "api_ops"}}));
  }
  {
    Harness h;
    auto res = h.Run(
        R"(api.probeTools({toolConfigs: [{name: "u", params: {}, workload: {type: "systemWide", data: ""}, env: {}}]});)");
    // probeTools reports the same undeclared tool under the general code of a failed script stage,
    // not under the one runTools uses.
    EXPECT_EQ(Code(res.Err), std::string(kScriptedStageErrorKey));
  }
  {
    Harness h;
    // The tool "t" is declared, so the empty tools directory is the only thing wrong here.
    h.exec->Tools.clear();
    auto res = h.Run(
        R"(api.runTools({toolConfigs: [{name: "t", params: {}, workload: {type: "systemWide", data: ""}, env: {}}]});)");
    EXPECT_EQ(Code(res.Err), "engine.recipe.TOOLS_ROOT_MISSING");
  }
}

TEST(ConcreteRecipeAPI, RunToolsDefersItsCleanupAndThrowsTheFirstError) {
  Harness h;
  // The first place is null, so the first real error is the second entry. That one has to be
  // thrown, and the third is not reported.
  h.exec->runErrors = {nullptr, errors::New("second failed"), errors::New("third failed")};
  auto res = h.Run(R"(
    var wl = {type: "systemWide", data: ""};
    var c = {name: "t", params: {}, workload: wl, env: {}};
    err(function () { api.runTools({toolConfigs: [c, c, c]}); });
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre("Error: second failed"));
  // The cleanup has not run, although runTools threw. It is handed over in the stage result, and
  // whoever receives that has to call it.
  EXPECT_EQ(h.exec->cleanups, 0);
  ASSERT_TRUE(res.Cleanup);
  res.Cleanup();
  EXPECT_EQ(h.exec->cleanups, 1);
}

TEST(ConcreteRecipeAPI, ToolCapabilitiesInRenderStages) {
  Harness h;
  run::ToolCapability cap;
  cap.State = "collected";
  cap.Payload = nlohmann::ordered_json{{"k", 1}};
  cap.ComponentType = cdf::ComponentType{"x", "1.0"};
  // Only invocation 0 has capabilities. The script asks for invocation 1 first and has to get an
  // object that answers false, null and an empty list, without an exception.
  h.exec->Caps["t/0"] = {{"x", cap}};
  auto res = h.Run(R"(
    var none = api.getToolCapabilities(0, {toolName: "t", invocationIndex: 1});
    out([none.has("x"), none.get("x"), none.list()]);
    var caps = api.getToolCapabilities(0, {toolName: "t", invocationIndex: 0});
    out([caps.has("x"), caps.has("x", "collected"), caps.has("x", "failed")]);
    var got = caps.get("x", {name: "x", version: "1.0"});
    out([got.state, got.payload, got.componentType.name, got.componentType.version]);
    got.payload.k = 99;
    out(caps.get("x").payload);
    out(Object.keys(caps.list()));
    err(function () { caps.get("x", {name: "x", version: "2"}); });
    err(function () { caps.has(); });
    err(function () { caps.list(1); });
    err(function () { caps.get(); });
  )",
                   Kind::Render);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  // The script sets k to 99 in a payload it was given, and the next get still shows 1, so each get
  // hands out a copy of its own. Asking with another component type version throws a message that
  // names both types.
  EXPECT_THAT(h.Lines(),
              ElementsAre("[false,null,{}]", "[true,true,false]", R"(["collected",{"k":1},"x","1.0"])", R"({"k":1})",
                          R"(["x"])",
                          "Value: capability x with component type {name: x, version: 2} was requested, but this "
                          "capability actually has type {name: x, version: 1.0}",
                          "Value: toolCapabilities.has called with wrong number of parameters",
                          "Value: toolCapabilities.list called with wrong number of parameters",
                          "Value: toolCapabilities.get called with wrong number of parameters"));
}

TEST(ConcreteRecipeAPI, GetToolGivesTheDeploymentPath) {
  Harness h;
  // Only version 1.0 is deployed. Asking for version 9 gives an empty path and no exception.
  h.exec->Deployed["t@1.0"] = "/opt/tools/t/1.0/t-linux-x86_64.tar.gz";
  auto res = h.Run(R"(
    out([api.getTool("t", "1.0").Deployment.Path, api.getTool("t", "9").Deployment.Path]);
    err(function () { api.getTool("t"); });
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  EXPECT_THAT(h.Lines(), ElementsAre(R"(["/opt/tools/t/1.0/t-linux-x86_64.tar.gz",""])",
                                     "Value: getTool called with wrong number of parameters"));
}

// Name, version and workload are fixed, so two keys can differ only through the parameters or
// through what a test changes afterwards.
tool::IntegrationContext Invocation(scriptutils::ValueMap params) {
  tool::IntegrationContext c;
  c.Name = "t";
  c.Version = "1.0";
  c.Params = std::move(params);
  c.Workload = std::make_shared<tool::WorkloadSystemWide>();
  return c;
}

TEST(ConcreteRecipeAPI, DiscoveryKeysFollowConfigurationAndConnection) {
  scriptutils::Interpreter vm;
  FakeExec exec;
  // The API object is used directly, without a recipe or a stage, because the test needs the keys
  // themselves.
  ConcreteRecipeAPI api(vm, &exec, Context::Background(), nullptr, nullptr, nullptr);
  auto a = Invocation({{"x", 1}, {"y", "two"}});
  // The same parameters in another order, which must give the same key.
  auto same = Invocation({{"y", "two"}, {"x", 1}});
  auto other = Invocation({{"x", 2}, {"y", "two"}});

  // No connection: the empty key, nothing cached.
  EXPECT_TRUE(api.discoveryKey(a).Empty());

  // From here on the context names a connection, so keys are no longer empty.
  exec.Connection = std::make_shared<int>(1);
  auto ka = api.discoveryKey(a);
  EXPECT_FALSE(ka.Empty());
  // Keys are compared with less-than alone: two are equal if neither is less than the other, and
  // they differ if one of them is.
  EXPECT_FALSE(ka < api.discoveryKey(same));
  EXPECT_FALSE(api.discoveryKey(same) < ka);
  EXPECT_TRUE(ka < api.discoveryKey(other) || api.discoveryKey(other) < ka);
  auto flagged = a;
  // A feature flag is part of the key, so a discovery made under other flags is not reused.
  flagged.FeatureFlags.DrevikTimeline = true;
  EXPECT_TRUE(ka < api.discoveryKey(flagged) || api.discoveryKey(flagged) < ka);
  auto requested = a;
  requested.CapabilityRequest = std::make_shared<capabilities::CapabilityRequest>();
  // The capability request counts as well: asking for a counter needs a discovery of its own.
  requested.CapabilityRequest->Required = {"counter.cpu_cycles"};
  EXPECT_TRUE(ka < api.discoveryKey(requested) || api.discoveryKey(requested) < ka);

  // Conversion fills name, version and workload; the rest is left to the
  // flow.
  std::vector<ToolConfiguration> configs(1);
  configs[0].Name = "t";
  configs[0].Params = {{"x", 1}, {"y", "two"}};
  configs[0].Workload.Type = "systemWide";
  auto contexts = api.toolConfigurationToIntegrationContext(configs);
  ASSERT_TRUE(contexts.ok()) << Text(contexts.error());
  EXPECT_EQ((*contexts)[0].Version, "1.0");
  EXPECT_EQ((*contexts)[0].Workload->Type(), tool::kWorkloadSystemWide);
  // A key exists for this configuration, but nothing has been probed yet, so the cache has no
  // entry.
  EXPECT_FALSE(api.cachedDiscovery((*contexts)[0]).has_value());
}

TEST(ConcreteRecipeAPI, ANewConnectionOrToolsDirectoryEmptiesTheCache) {
  Harness h;
  h.exec->Connection = std::make_shared<int>(1);
  // After the 2nd validation the agent reconnects, after the 4th the tools
  // directory moves.
  h.exec->afterValidation = [&](int n) {
    // The change comes while the second call is being validated, after it was served from the
    // cache, so it takes effect in the third call. The move of the tools directory during the
    // fourth call shows in the fifth in the same way.
    if (n == 2) h.exec->Connection = std::make_shared<int>(2);
    if (n == 4) h.exec->Tools = "/elsewhere";
  };
  auto res = h.Run(std::string(kConfig) + R"(
    for (var i = 0; i < 6; i++) api.probeTools(cfg);
  )");
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  // Probes at calls 1, 3 and 5; the others are served from the cache.
  EXPECT_EQ(h.exec->probeCalls, 3);
  // Each of the six calls is validated, whether it was probed or served from the cache.
  EXPECT_EQ(h.exec->validateCalls, 6);
}

TEST(ConcreteRecipeAPI, ReadyStagesRunCommandsAndProbe) {
  Harness h;
  auto res = h.Run(std::string(kConfig) + R"(
    out(api.runCommand({type: "exec", cmd: "printf ok"}).Stdout);
    out(api.probeTools(cfg).length);
    out(typeof api.runTools);
  )",
                   Kind::Ready);
  ASSERT_EQ(res.Err, nullptr) << Text(res.Err);
  // Commands and probes work in a ready stage, but its API object has no runTools, so the script
  // sees undefined there.
  EXPECT_THAT(h.Lines(), ElementsAre("\"ok\"", "1", "\"undefined\""));
}

}  // namespace
}  // namespace lumetra::recipeparser
