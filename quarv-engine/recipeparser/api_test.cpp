#include "quarv-engine/recipeparser/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarv-engine/recipeparser/test_support.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/scriptutils/hostobjects.h"

namespace lumetra::recipeparser {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Text(const Error& err) { return errors::TextOf(err); }

template <size_t N>
std::string Joined(const std::array<APIRow, N>& rows) {
  std::string out;
  for (const auto& r : rows) out += std::string(r.ScriptName) + ",";
  return out + "engineVersion";
}

TEST(RecipeAPIExposure, NameTablesHaveTheirSizesAndSpellings) {
  EXPECT_EQ(Joined(RunStageAPIExposer::Names()),
            "getWorkload,getParameter,getTool,runTools,probeTools,logInfo,logWarn,writeUserMessage,targetInfo,"
            "readHostFile,getTelemetrySpecification,retrieveFile,runCommand,isFullCaptureSupportEnabled,"
            "isJfrCaptureEnabled,isDrevikSystemUtilizationEnabled,isDrevikTimelineEnabled,engineVersion");
  EXPECT_EQ(Joined(ReadyStageAPIExposer::Names()),
            "probeTools,logInfo,logWarn,getParameter,getWorkload,getTool,readHostFile,getTelemetrySpecification,"
            "targetInfo,runCommand,isFullCaptureSupportEnabled,isJfrCaptureEnabled,"
            "isDrevikSystemUtilizationEnabled,isDrevikTimelineEnabled,engineVersion");
  EXPECT_EQ(Joined(RenderStageAPIExposer::Names()),
            "getRunDescriptions,getPrimaryCpuName,getFirstSupportedCpuName,listRunComponents,getToolCapabilities,"
            "readRunComponent,getRenderParameter,getRenderParameters,setDefaultRenderParameter,logInfo,logWarn,"
            "isRerenderingEnabled,isDrevikTimelineEnabled,isCPUSchedulingEnabled,engineVersion");
}

// Every stage kind's function sees its own names in table order, then
// engineVersion, which equals lumetra's.
TEST(RecipeAPIExposure, EachStageKindSeesItsTable) {
  testing::StageHarness h;
  auto r = h.Load("api_keys.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(h.Run(*r->RunStages[0]).Err, nullptr);
  EXPECT_EQ(h.Run(*r->ReadyStages[0]).Err, nullptr);
  EXPECT_EQ(h.Run(*r->RenderStages[0]).Err, nullptr);
  ASSERT_EQ(r->ParameterOptionsStages.size(), 1u);
  EXPECT_EQ(h.Run(*r->ParameterOptionsStages[0]).Err, nullptr);
  EXPECT_EQ(h.Run(*r->ParameterValidationStage).Err, nullptr);
  const std::string run = Joined(RunStageAPIExposer::Names());
  const std::string ready = Joined(ReadyStageAPIExposer::Names());
  const std::string render = Joined(RenderStageAPIExposer::Names());
  EXPECT_THAT(h.log->ArgsOf("logInfo"),
              ElementsAre("run:" + run, "run:true:function:undefined", "ready:" + ready,
                          "ready:true:undefined:undefined", "render:" + render, "render:true:undefined:undefined",
                          "options:" + ready, "options:true:undefined:undefined", "validation:" + ready,
                          "validation:true:undefined:undefined"));
  EXPECT_EQ(h.log->created, 5);
}

TEST(RecipeAPIExposure, CallingAnAbsentOperationEndsTheStage) {
  testing::StageHarness h;
  auto r = h.Load("ready_calls_runtools.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  auto res = h.Run(*r->ReadyStages[0]);
  auto m = message::IsMessage(res.Err);
  ASSERT_NE(m, nullptr) << Text(res.Err);
  EXPECT_EQ(m->Code(), "engine.recipe.stages.SCRIPTED_STAGE_ERROR");
  EXPECT_EQ(m->GetMetadata(), (message::Metadata{{"stage", "Check"}}));
  EXPECT_THAT(Text(m->Unwrap()), HasSubstr("TypeError"));
  EXPECT_TRUE(h.ready->outputs.empty());
  EXPECT_TRUE(h.log->Calls().empty());
}

TEST(RecipeAPIExposure, EveryCallGetsItsOwnObject) {
  testing::StageHarness h;
  auto r = h.Load("api_objects_per_call.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(h.Run(*r->RunStages[0]).Err, nullptr);
  EXPECT_EQ(h.Run(*r->RunStages[0]).Err, nullptr);
  // The global set by the first call persists; the object does not.
  EXPECT_THAT(h.log->ArgsOf("logInfo"), ElementsAre("false:undefined:1"));
  EXPECT_EQ(h.log->created, 2);
}

TEST(RecipeAPIExposure, ExposingOntoANonObjectFails) {
  scriptutils::Interpreter vm;
  auto api = std::make_shared<testing::RecordingAPI>(std::make_shared<testing::APILog>());
  EXPECT_NE(RunStageAPIExposer().ExposeAPI(api, vm.NewString("x")), nullptr);
  EXPECT_NE(RunStageAPIExposer().ExposeAPI(nullptr, vm.NewObject()), nullptr);
  // Exposed properties are ordinary data properties.
  auto target = vm.NewObject();
  ASSERT_EQ(RenderStageAPIExposer().ExposeAPI(api, target), nullptr);
  ASSERT_EQ(vm.SetGlobal("api", target), nullptr);
  auto d = vm.RunScript(
      "const d = Object.getOwnPropertyDescriptor(api, 'getPrimaryCpuName');"
      "[d.writable, d.enumerable, d.configurable, typeof d.value, typeof api.getPrimaryCPUName].join(',')",
      "t");
  ASSERT_TRUE(d.ok()) << Text(d.error());
  EXPECT_EQ(d->ToText(), "true,true,true,function,undefined");
}

struct Workload {
  std::string Type;
  int64_t Count = 0;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<Workload>("Workload")
                              .Field("Type", &Workload::Type, "type")
                              .Field("Count", &Workload::Count, "count")
                              .Build();
    return *d;
  }
};

// A record without JSON names: scripts see the field names.
struct Core {
  uint32_t CoreNumber = 0;
  std::string Name;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<Core>("Core")
                              .Field("CoreNumber", &Core::CoreNumber)
                              .Field("Name", &Core::Name)
                              .Build();
    return *d;
  }
};
struct OsFacts {
  std::string OSFamily;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<OsFacts>("OsFacts").Field("OSFamily", &OsFacts::OSFamily).Build();
    return *d;
  }
};
struct Target {
  OsFacts Os;
  std::string PrimaryCPUName;
  std::vector<Core> CPUs;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<Target>("Target")
                              .Field("Os", &Target::Os)
                              .Field("PrimaryCPUName", &Target::PrimaryCPUName)
                              .Field("CPUs", &Target::CPUs)
                              .Build();
    return *d;
  }
};

// The shared conventions: argument counts, the three kinds of thrown value,
// lenient decoding with no unknown keys, records by the naming rule.
TEST(RecipeAPIConventions, ThrownKindsDecodingAndResults) {
  testing::StageHarness h;
  h.log->handlers["getParameter"] = [](const APICall& c) -> APIResult {
    if (Error err = CheckArgumentCount(c, "getParameter", 1)) return err;
    return JSValueMakeNull(c.Ctx);
  };
  h.log->handlers["getTool"] = [](const APICall& c) -> APIResult {
    return ThrowEngineErrorValue(c.Ctx, errors::New("tool lookup failed"));
  };
  h.log->handlers["readHostFile"] = [](const APICall& c) -> APIResult {
    return ThrowErrorObject(c.Ctx, errors::New("host file unreadable"));
  };
  h.log->handlers["getWorkload"] = [](const APICall& c) -> APIResult {
    Workload w;
    if (Error err = DecodeArgument(c.Ctx, c.Args.at(0), &w, {std::regex("^count$")})) return err;
    return scriptutils::MakeString(c.Ctx, w.Type + "*" + std::to_string(w.Count + 1));
  };
  h.log->handlers["targetInfo"] = [](const APICall& c) -> APIResult {
    Target d;
    d.Os.OSFamily = "linux";
    d.PrimaryCPUName = "Big";
    d.CPUs = {{0, "Little"}, {4, "Big"}};
    return ToScriptValue(c.Ctx, d);
  };
  auto r = h.Load("api_conventions.js");
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(h.Run(*r->RunStages[0]).Err, nullptr);
  auto lines = h.log->ArgsOf("logInfo");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "string:getParameter called with wrong number of parameters|"
            "object:false:tool lookup failed|"
            "object:true:host file unreadable|"
            "object:has unused fields: extra|"
            "launch*4|"
            "Big/4/linux");
}

TEST(RecipeAPIConventions, DebugLineNamesTheOperation) {
  struct Capture : logging::Hook {
    std::vector<std::string> lines;
    std::vector<logging::Level> Levels() const override { return {logging::Level::Debug}; }
    Error Fire(const logging::Entry& e) override {
      lines.push_back(e.message);
      return nullptr;
    }
  };
  auto hook = std::make_shared<Capture>();
  auto logger = logx::DefaultLogger();
  auto level = logger->GetLevel();
  logger->SetLevel(logging::Level::Debug);
  logger->AddHook(hook);
  LogAPICall("getRunDescriptions");
  logger->SetLevel(level);
  EXPECT_THAT(hook->lines, ::testing::Contains("Recipe API: getRunDescriptions"));
}

}  // namespace
}  // namespace lumetra::recipeparser
