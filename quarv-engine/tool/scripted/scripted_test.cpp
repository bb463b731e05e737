/*
 * Takes JavaScript tools from source text to finished stages and checks what comes out at each
 * step: the loaded identity, the bound instance, stage results, engine messages and log entries.
 * Most tests go through Invocation, which loads the text when constructed, binds it in Create and
 * brings up the runtime in Start, after which stages can be called. Context fields are set between
 * construction and Create, because Create hands them to the instance. The tool is either the
 * fixture file, whose behaviour a "mode" parameter selects, or an inline source built around one
 * stage under test. Failures are compared by message code or by the start of their text, so that
 * wording further along may vary.
 */
#include "quarv-engine/tool/scripted/scripted.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tool/runner.h"

namespace lumetra::tool::scripted {
namespace {

using namespace std::chrono_literals;

const std::string kTestData = std::string(LUMETRA_SOURCE_DIR) + "/quarv-engine/tool/scripted/testdata";
// Inline sources are loaded under this path too, so their relative `require` calls resolve from
// the testdata folder. The path is also the key under which LoadFromSource remembers a failed
// evaluation; tests sharing it do not get each other's failures because the stamp also takes in
// the source text. It is built from kTestData, which must stay defined above it: constants of one
// source file are initialised in order.
const std::string kToolPath = kTestData + "/tool.js";

class LogHook final : public logging::Hook {
 public:
  // Asks for all levels, since the tests look for entries at Info as well as Warn.
  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  // Keeps a copy of the entry under the lock, so that logging on one thread and Has on another do
  // not race. The null return reports success to the logger.
  Error Fire(const logging::Entry& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(e);
    return nullptr;
  }
  // Matches the level and the complete message, not a part of it: a reworded log line in the
  // engine has to be reworded in the test as well.
  bool Has(logging::Level level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.level == level && e.message == text) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<logging::Entry> entries_;
};

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string rather than an error here. The load then
  // fails, because an empty source defines no tool.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The engine object of these tests: the instance's own two functions on a
// plain object.
LoadOptions TestOptions() {
  LoadOptions o;
  // Loading merely stores this builder; it is needed once an instance is made. The locality
  // argument is ignored, so these scripts see the same engine object whatever the target is.
  o.EngineObject = [](ScriptToolInstance& inst, scriptutils::Interpreter& vm,
                      const EngineLocality&) -> Result<scriptutils::ScriptValue> {
    scriptutils::ScriptValue obj = vm.NewObject();
    if (Error err = inst.AddInstanceFunctions(obj)) return err;
    return obj;
  };
  return o;
}

std::string Text(const Error& e) { return errors::TextOf(e); }

// An inline tool whose stages are given; the rest is filled in.
std::string InlineTool(const std::string& extra, const std::string& run = "function () {}") {
  // `extra` is spliced in front of `probe:`, so a non-empty value must end with a comma, as in
  // "author: 'me',". `run` is placed as an expression, which lets a test pass an async function.
  // The six stage functions are written out because LoadBinding reports a missing one as an unset
  // field.
  return "var tool = { name: 'inline', version: '1', description: { short: 's', long: 'l' }, " + extra +
         " probe: function () {}, validate: function () {}, run: " + run +
         ", reformat: function () {}, onStop: function () {}, onCancel: function () {} };\n";
}

// Owns what one tool run needs and tears it down at the end of the scope. A test that needs other
// load options has to build its source and stop its runtime by itself.
struct Invocation {
  std::shared_ptr<ScriptedToolSource> source;
  IntegrationContext context;
  std::shared_ptr<ScriptToolInstance> instance;
  std::shared_ptr<LogHook> hook = std::make_shared<LogHook>();
  Context::CancelFunc cancel;
  std::function<void()> stop;

  explicit Invocation(const std::string& source_text, const std::string& path = kToolPath,
                      scriptutils::ValueMap params = {}) {
    auto src = LoadFromSource(source_text, path, TestOptions());
    // A fatal assertion cannot be used in a constructor, so a failed load is recorded and the
    // constructor returns early. `source` is then null and `cancel` and `stop` are empty. Create
    // dereferences `source`, so a test that may get here with a bad source checks it first.
    EXPECT_TRUE(src.ok()) << Text(src.ok() ? nullptr : src.error());
    if (!src.ok()) return;
    source = *src;
    auto [ctx, c] = Context::WithCancel(Context::Background());
    cancel = c;
    // The logger travels in the context, which is how log lines of the instance and of script
    // consoles reach `hook`.
    context.Ctx = logx::WithLogger(ctx, logx::HookAwareLogger(hook));
    context.Name = source->ToolName;
    context.Version = source->ToolVersion;
    context.Params = std::move(params);
    context.DefaultEngineLocality.Name = "target";
    // Scripts see this value as `context.toolsRoot`; the expected JSON of the ContextObject test
    // contains it.
    context.DefaultEngineLocality.ToolsRoot = "/opt/tools";
  }
  ~Invocation() {
    // Cancelling comes first, so that a stage still in flight is told to end before the runtime is
    // stopped. Both members may be empty: after a failed load, when Start was not called, or when
    // a test has stopped the runtime itself and cleared `stop`.
    if (cancel) cancel();
    if (stop) stop();
  }

  // Returns the error instead of asserting, because many tests expect binding to fail. `context`
  // is passed by mutable reference and is also an output: afterwards its Params hold the bound
  // values, defaults included.
  Error Create() {
    auto inst = ScriptToolInstance::NewIntegration(*source, context);
    if (!inst.ok()) return inst.error();
    instance = *inst;
    return nullptr;
  }
  // Needs a successful Create. The assertion leaves this helper, not the calling test. A second
  // Start overwrites `stop`, so the earlier one must have been called by then.
  void Start() {
    auto s = instance->StartRuntime();
    ASSERT_TRUE(s.ok());
    stop = *s;
  }
  // The JSON text of what a stage function returned.
  std::string StageJSON(const scriptutils::FunctionRef& fn, const std::string& stage) {
    // A failure is returned as text starting with "error: ", which lets a table of cases compare
    // results and failures through one string.
    auto r = instance->callStage(fn, stage);
    if (!r.ok()) return "error: " + r.error()->Text();
    std::string out;
    // The value belongs to the interpreter, so it is turned into JSON on the runtime's loop. The
    // lambda captures `r` and `out` by reference, which relies on this call returning after the
    // lambda has finished. A null JSON string becomes "undefined"; otherwise the string was
    // created for the caller and has to be released, after its text is copied.
    instance->Runtime()->RunOnLoopBlock([&](scriptutils::Interpreter& vm) -> Error {
      JSStringRef s = JSValueCreateJSONString(vm.Context(), r->Get(), 0, nullptr);
      out = s ? scriptutils::StringText(s) : "undefined";
      if (s) JSStringRelease(s);
      return nullptr;
    });
    return out;
  }
};

// A run that outlives the timeout and the fallback stop is ended, whether
// it spins (the stop cannot even be served), waits for a promise that never
// settles or keeps its loop busy with an endless chain of callbacks: the
// run fails instead of holding the target for ever.
TEST(ScriptToolInstanceTest, ARunThatNeverEndsIsEndedAfterTheFallbackStop) {
  struct Case {
    const char* name;
    const char* run;
  };
  const Case cases[] = {
      {"spins", "function () { for (;;) {} }"},
      {"never settles", "function () { return new Promise(function () {}); }"},
      {"endless callbacks", "function () { return new Promise(function () { (function f() { setImmediate(f); })(); }); }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation inv(InlineTool("", c.run));
    ASSERT_EQ(inv.Create(), nullptr);
    // Neither signal is ever raised, so the one second timeout is what sets the ending in motion.
    // Start is not called either: the instance is handed to RunToolIntegration with its runtime
    // not yet started.
    cmdsync::Signal stop, cancel;
    Error result = RunToolIntegration(inv.context.Ctx, stop, cancel, 1s, inv.instance);
    EXPECT_NE(result, nullptr);
    EXPECT_TRUE(inv.hook->Has(logging::Level::Warn, "Tool still running after its stop; ending it"));
  }
}

// ---- loading ----

TEST(LoadFromSourceTest, FixtureIdentity) {
  auto src = LoadFromSource(ReadFile(kToolPath), kToolPath, TestOptions());
  ASSERT_TRUE(src.ok()) << Text(src.ok() ? nullptr : src.error());
  EXPECT_EQ((*src)->Name(), "fixture");
  EXPECT_EQ((*src)->Version(), "1.2");
  EXPECT_TRUE((*src)->SupportsStop());
  EXPECT_EQ((*src)->CapabilityInterfaceVersion(), "1.0");
  ASSERT_EQ((*src)->GetMigrations().size(), 1u);
  EXPECT_EQ((*src)->GetMigrations()[0].Type, "renameTool");
  EXPECT_EQ((*src)->GetMigrations()[0].Version, "1.0.0");
  // The offset is the number of newlines in the prelude that is put before the source. It allows a
  // position in FullSource to be turned back into one in the tool file.
  EXPECT_EQ((*src)->LineOffset, PreludeLineOffset());
  EXPECT_GT(PreludeLineOffset(), 0);
  EXPECT_EQ((*src)->FullSource, std::string(Prelude()) + (*src)->Source);
  // FileName is the canonical form of the path, so this equality also needs the source directory
  // to be given in canonical form, without symbolic links.
  EXPECT_EQ((*src)->FileName, kToolPath);
}

TEST(LoadFromSourceTest, Failures) {
  struct Case {
    std::string name;
    std::string source;
    std::string prefix;
    std::string contains;
  };
  // An empty `prefix` or `contains` matches any text and so checks nothing. "no version" leaves
  // the prefix empty because the identity decoder's error is returned without wrapping. The NUL
  // case passes a length of 14, the 13 characters of `var tool = 1;` plus the NUL, since a plain
  // literal would be cut there. The loader looks for the NUL before the syntax check, which takes
  // a C string and would see just the valid part.
  std::vector<Case> cases = {
      {"null tool", "var tool = null;", "tool integration must define a global 'tool' object", ""},
      {"no tool", "var other = {};", "tool integration must define a global 'tool' object", ""},
      {"no version", "var tool = { name: 'a' };", "", "has unset fields: version"},
      {"syntax error", "var tool = {;", "compiling tool integration source: ", "SyntaxError"},
      {"top-level console", "console.log('hi'); var tool = { name: 'a', version: '1' };",
       "running tool integration program: ", "console"},
      {"top-level throw", "throw new Error('nope');", "running tool integration program: ", "nope"},
      {"NUL byte", std::string("var tool = 1;\0", 14), "compiling tool integration source: ", "NUL"},
  };
  for (const auto& c : cases) {
    auto src = LoadFromSource(c.source, kToolPath, TestOptions());
    ASSERT_FALSE(src.ok()) << c.name;
    std::string text = src.error()->Text();
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The same form is used throughout the tests below.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.name << ": " << text;
  }
}

TEST(LoadFromSourceTest, SupportsStopAndLexicalTool) {
  // A top-level `const` is not a property of the global object, so this passes only because the
  // loader reads `tool` by running a small script. Without `supportsStop` the loader falls back to
  // true. No engine object is needed, as nothing is instantiated.
  auto absent = LoadFromSource("const tool = { name: 'a', version: '1' };", kToolPath);
  ASSERT_TRUE(absent.ok()) << Text(absent.ok() ? nullptr : absent.error());
  EXPECT_TRUE((*absent)->SupportsStop());
  EXPECT_EQ((*absent)->CapabilityInterfaceVersion(), "");
  auto no = LoadFromSource("var tool = { name: 'a', version: '1', supportsStop: false };", kToolPath);
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE((*no)->SupportsStop());
  // The decoder converts between simple types: the number 1 becomes the version text "1" and the
  // string 'true' becomes a boolean.
  auto yes = LoadFromSource("var tool = { name: 'a', version: 1, supportsStop: 'true' };", kToolPath);
  ASSERT_TRUE(yes.ok()) << Text(yes.ok() ? nullptr : yes.error());
  EXPECT_TRUE((*yes)->SupportsStop());
  EXPECT_EQ((*yes)->Version(), "1");
}

TEST(LoadFromSourceTest, EndlessTopLevelLoopFailsWithinTheLimit) {
  LoadOptions o = TestOptions();
  o.ProgramTimeLimit = 200ms;
  // The loop is endless: that the load returns shows the limit ended it.
  auto src = LoadFromSource("while (true) {}", kToolPath, o);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error()->Text().rfind("running tool integration program: ", 0), 0u) << src.error()->Text();
  // The cause must still be found through the wrapping that adds the prefix, as callers tell a
  // time limit from other failures in this way.
  EXPECT_TRUE(errors::Is(src.error(), scriptutils::ErrExecutionTerminated()));
}

// A file whose top level runs out of time is not evaluated again while it
// and its folder are unchanged: the remembered failure is given at once. A
// changed source is evaluated again.
TEST(LoadFromSourceTest, ATopLevelThatRunsOutOfTimeIsRememberedWhileUnchanged) {
  // The stamp of a remembered failure covers the file's folder, so the test uses one of its own
  // that nothing else changes. For the same reason the source is written to disk, although
  // LoadFromSource receives the text as an argument.
  testsupport::TempDir dir("tool-remembered");
  const std::string path = dir.path() + "/looping.js";
  const std::string looping = "while (true) {}";
  testsupport::WriteFile(path, looping);
  LoadOptions o = TestOptions();
  o.ProgramTimeLimit = 200ms;
  auto first = LoadFromSource(looping, path, o);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(errors::Is(first.error(), scriptutils::ErrExecutionTerminated()));
  for (int i = 0; i < 2; ++i) {
    auto again = LoadFromSource(looping, path, o);
    ASSERT_FALSE(again.ok());
    // The very failure of the evaluation, not a new one.
    EXPECT_EQ(again.error(), first.error());
  }
  // Another limit is another evaluation.
  o.ProgramTimeLimit = 300ms;
  // The limit is part of the stamp. Going from 200 to 300 milliseconds makes the stored stamp
  // differ, so the old entry is dropped, the loop runs again until the new limit, and a new error
  // takes its place.
  auto other_limit = LoadFromSource(looping, path, o);
  ASSERT_FALSE(other_limit.ok());
  EXPECT_NE(other_limit.error(), first.error());
  // A fixed file loads.
  const std::string fixed = "var tool = { name: 'fixed', version: '1' };";
  testsupport::WriteFile(path, fixed);
  // The new text changes the stamp once more, so the entry is erased and the file is evaluated. A
  // successful load stores nothing in its place.
  auto loaded = LoadFromSource(fixed, path, o);
  ASSERT_TRUE(loaded.ok()) << Text(loaded.error());
  EXPECT_EQ((*loaded)->ToolName, "fixed");
}

// Reading the tool object runs its getters and traps: a spinning one ends
// at the program's limit, and the failure is remembered like a spinning top
// level.
TEST(LoadFromSourceTest, HostileToolObjectsEndAtTheProgramLimit) {
  // Each source spins at another point of the load: while a required field is read, while the keys
  // of a proxy are listed, while an optional field that is present is read, and while a thrown
  // value is turned into text. The last needs no tool object at all, as the program itself fails.
  const char* sources[] = {
      "var tool = { get name() { for (;;) {} }, version: '1' };",
      "var tool = new Proxy({}, { ownKeys() { for (;;) {} } });",
      "var tool = { name: 'n', version: '1', get deployments() { while (true) {} } };",
      "throw { toString() { for (;;) {} } };",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    testsupport::TempDir dir("tool-hostile");
    const std::string path = dir.path() + "/hostile.js";
    testsupport::WriteFile(path, source);
    LoadOptions o = TestOptions();
    o.ProgramTimeLimit = 200ms;
    auto first = LoadFromSource(source, path, o);
    ASSERT_FALSE(first.ok());
    auto again = LoadFromSource(source, path, o);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), first.error()) << Text(first.error()) << " / " << Text(again.error());
  }
}

// ---- creating instances ----

TEST(NewIntegrationTest, BindingFailures) {
  struct Case {
    std::string name;
    std::string source;
    std::string want;
  };
  // The identity step of loading accepts unknown keys and does not ask for a description or
  // stages; the binding step does neither. These sources therefore load and fail in Create, which
  // is why `source` is asserted first. The last case stops at "has unset fields: " because several
  // names follow.
  std::vector<Case> cases = {
      {"unknown key", InlineTool("author: 'me',"), "parsing tool integration binding: has unused fields: author"},
      {"description without long",
       "var tool = { name: 'inline', version: '1', description: { short: 's' }, probe: function () {}, validate: "
       "function () {}, run: function () {}, reformat: function () {}, onStop: function () {}, onCancel: function () "
       "{} };",
       "parsing tool integration binding: has unset fields: description.long"},
      {"missing stage", "var tool = { name: 'inline', version: '1', description: { short: 's', long: 'l' } };",
       "parsing tool integration binding: has unset fields: "},
  };
  for (const auto& c : cases) {
    Invocation inv(c.source);
    ASSERT_TRUE(inv.source) << c.name;
    Error err = inv.Create();
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(err->Text().rfind(c.want, 0), 0u) << c.name << ": " << err->Text();
  }
}

TEST(NewIntegrationTest, DynamicOptionsAreRefused) {
  Invocation inv(InlineTool(
      "parameters: [{ id: 'ev', label: 'E', description: '', required: false, config: { type: 'single_select', "
      "options: function () { return ['a']; } } }],"));
  Error err = inv.Create();
  // Gives a null message when the error carries none, so it is asserted before the code and
  // metadata are read.
  message::Message m = message::IsMessage(err);
  ASSERT_TRUE(m) << Text(err);
  EXPECT_EQ(m->Code(), "engine.integration_parameters.DYNAMIC_OPTIONS_UNSUPPORTED");
  EXPECT_EQ(m->GetMetadata().at("tool"), "inline");
  EXPECT_EQ(m->GetMetadata().at("version"), "1");
}

TEST(NewIntegrationTest, RequiredInputWithoutValue) {
  // The parameter map is empty and the input declares no default, so nothing can satisfy
  // `required: true`. The tool itself is valid; it is the value that is refused.
  Invocation inv(InlineTool(
      "parameters: [{ id: 'out', label: 'Out', description: '', required: true, config: { type: 'input' } }],"));
  Error err = inv.Create();
  message::Message m = message::IsMessage(err);
  ASSERT_TRUE(m) << Text(err);
  EXPECT_EQ(m->Code(), "engine.integration_parameters.INVALID_INPUT_VALUE");
}

TEST(NewIntegrationTest, MissingEngineObjectBuilderFails) {
  LoadOptions o;
  // Set to null explicitly, so the test does not depend on what a default LoadOptions contains.
  // The source still loads, since the builder is not looked at until an instance is requested.
  o.EngineObject = nullptr;
  auto src = LoadFromSource(InlineTool(""), kToolPath, o);
  ASSERT_TRUE(src.ok());
  IntegrationContext ctx;
  auto inst = (*src)->NewIntegration(ctx);
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error()->Text(), "no engine object builder is configured for tool integrations");
}

TEST(NewIntegrationTest, ParametersAreBoundAndCollapsed) {
  Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "xml"}});
  ASSERT_EQ(inv.Create(), nullptr);
  ASSERT_TRUE(inv.context.Params.has_value());
  EXPECT_EQ(inv.context.Params->at("mode").AsString(), "xml");
  // The test supplies just `mode`. Finding `verbose` here shows that binding wrote the default
  // back into the caller's context, and the lookup below shows the instance holding the same
  // value.
  EXPECT_TRUE(inv.context.Params->at("verbose").AsBool());
  auto found = inv.instance->BoundParameters().FindValue("verbose");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->AsBool());
}

TEST(NewIntegrationTest, ContextObject) {
  // The keys are returned next to the object because JSON leaves out properties that are
  // undefined: a key present without a value would otherwise go unnoticed.
  std::string source = InlineTool("", "function (engine, context) { return [Object.keys(context), context]; }");
  Invocation inv(source);
  auto launch = std::make_shared<tool::WorkloadLaunch>();
  launch->RawCommand = "ls -l";
  launch->Command = {"ls", "-l"};
  launch->WorkingDir = "/w";
  inv.context.Workload = launch;
  inv.context.WorkingDir = "/out";
  inv.context.Env = {{"A", "1"}};
  inv.context.Timeout = 30;
  inv.context.CapabilityRequest =
      std::make_shared<capabilities::CapabilityRequest>(capabilities::CapabilityRequest{{"cpu.cycles"}, {}});
  inv.context.Discovery = std::make_shared<ProbeResult>(
      ProbeResult{true, {{"cpu.cycles", scriptutils::ValueMap{{"state", "ok"}}}}, {{"warning", "a.b", {}, ""}}});
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  // The comparison is textual, so it also fixes the order of the keys. Parts left unset on the C++
  // side still appear: an empty environment as {}, an empty optional list as [], and `useShell` as
  // false.
  EXPECT_EQ(inv.StageJSON(inv.instance->Binding().Run, "Run"),
            R"([["params","workload","workingDir","env","timeout","toolsRoot","metadata","capabilityRequest","discovery"],)"
            R"({"params":{},"workload":{"type":"launch","rawCommand":"ls -l","command":["ls","-l"],"environment":{},)"
            R"("workingDir":"/w","useShell":false},"workingDir":"/out","env":{"A":"1"},"timeout":30,)"
            R"("toolsRoot":"/opt/tools","metadata":{},"capabilityRequest":{"required":["cpu.cycles"],"optional":[]},)"
            R"("discovery":{"available":true,"capabilities":{"cpu.cycles":{"state":"ok"}},)"
            R"("advice":[{"level":"warning","messageCode":"a.b","metadata":{},"cause":""}]}}])");
}

TEST(NewIntegrationTest, ContextWithoutOptionalParts) {
  Invocation inv(InlineTool("", "function (engine, context) { return [Object.keys(context), context.workload]; }"));
  auto attach = std::make_shared<tool::WorkloadAttach>();
  attach->PID = 42;
  inv.context.Workload = attach;
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  // Without a capability request or a probe result their keys are absent altogether, not null. The
  // remaining seven stay even when nothing was set for them.
  EXPECT_EQ(inv.StageJSON(inv.instance->Binding().Run, "Run"),
            R"([["params","workload","workingDir","env","timeout","toolsRoot","metadata"],{"type":"attach","pid":42}])");
}

TEST(NewIntegrationTest, UnknownWorkloadKind) {
  // Derives directly from Workload, so it is neither a launch nor an attach. The error has to
  // contain the name of the concrete type, which is searched for because the text around it is not
  // fixed.
  struct OtherWorkload final : tool::Workload {
    WorkloadType Type() const override { return 7; }
  };
  Invocation inv(InlineTool(""));
  inv.context.Workload = std::make_shared<OtherWorkload>();
  Error err = inv.Create();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text().rfind("unknown workload type: ", 0), 0u) << err->Text();
  EXPECT_NE(err->Text().find("OtherWorkload"), std::string::npos) << err->Text();
}

// ---- operations ----

TEST(ScriptToolInstanceTest, ProbeResults) {
  struct Case {
    std::string mode;
    std::string want;  // "ok" or the start of the error
  };
  // The fixture returns a different probe result for each mode. A result object lacking `advice`
  // is reported by field name, while a result that is no object at all is a type mismatch. Each
  // case gets its own Invocation, so no script state carries over.
  for (const auto& c : std::vector<Case>{{"", "ok"},
                                         {"probe-no-advice", "has unset fields: advice"},
                                         {"probe-nothing", "type mismatch"},
                                         {"probe-null", "type mismatch"}}) {
    Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", c.mode}});
    ASSERT_EQ(inv.Create(), nullptr);
    inv.Start();
    auto r = inv.instance->Probe();
    if (c.want == "ok") {
      ASSERT_TRUE(r.ok()) << Text(r.error());
      EXPECT_TRUE(r->Available);
      ASSERT_EQ(r->Capabilities.count("cpu.cycles"), 1u);
      ASSERT_EQ(r->Advice.size(), 1u);
      EXPECT_EQ(r->Advice[0].Level, "info");
      EXPECT_EQ(r->Advice[0].MessageCode, "x.y");
      EXPECT_TRUE(r->Advice[0].Metadata.empty());
    } else {
      ASSERT_FALSE(r.ok()) << c.mode;
      EXPECT_EQ(r.error()->Text().rfind(c.want, 0), 0u) << c.mode << ": " << r.error()->Text();
    }
  }
}

TEST(ScriptToolInstanceTest, ValidateAdvice) {
  {
    // Each block ends its Invocation before the next begins. Advice from Validate is a result and
    // not a failure: an empty list and a list holding an "error" entry both come back ok, and it
    // is for the caller to judge the levels.
    Invocation inv(ReadFile(kToolPath));
    ASSERT_EQ(inv.Create(), nullptr);
    inv.Start();
    auto r = inv.instance->Validate();
    ASSERT_TRUE(r.ok()) << Text(r.error());
    EXPECT_TRUE(r->empty());
  }
  {
    Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "invalid"}});
    ASSERT_EQ(inv.Create(), nullptr);
    inv.Start();
    auto r = inv.instance->Validate();
    ASSERT_TRUE(r.ok()) << Text(r.error());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], (ProbeAdvice{"error", "engine.tool.REQUIRED_CAPABILITY_UNAVAILABLE", {{"a", "b"}}, ""}));
  }
  {
    Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "validate-null"}});
    ASSERT_EQ(inv.Create(), nullptr);
    inv.Start();
    auto r = inv.instance->Validate();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error()->Text().rfind("type mismatch", 0), 0u) << r.error()->Text();
  }
}

TEST(ScriptToolInstanceTest, StagesRunInOrderAndStateSurvivesRestarts) {
  Invocation inv(ReadFile(kToolPath));
  ASSERT_EQ(inv.Create(), nullptr);
  for (int round = 0; round < 3; ++round) {
    inv.Start();
    if (round == 0) { EXPECT_TRUE(inv.instance->Validate().ok()); }
    if (round == 1) {
      EXPECT_EQ(inv.instance->Run(), nullptr);
      EXPECT_EQ(inv.instance->Stop(), nullptr);
      EXPECT_EQ(inv.instance->Cancel(), nullptr);
    }
    if (round == 2) { EXPECT_EQ(inv.instance->Reformat(), nullptr); }
    // Called by hand so that the next round can start the runtime afresh, then cleared so that the
    // destructor does not call it again.
    inv.stop();
    inv.stop = nullptr;
  }
  inv.Start();
  // The script keeps its record in a global. Round 0 adds validate, round 1 run, stop and cancel,
  // and round 2 reformat; the joined list is complete after the fourth start, so stopping the
  // runtime does not reset the interpreter.
  auto calls = inv.instance->Runtime()->Vm->Global().Property("calls");
  EXPECT_EQ(calls->ToText(), "validate,run,stop,cancel,reformat");
}

TEST(ScriptToolInstanceTest, PropertiesComeFromTheBinding) {
  Invocation inv(ReadFile(kToolPath));
  ASSERT_EQ(inv.Create(), nullptr);
  IntegrationProperties p = inv.instance->Properties();
  EXPECT_EQ(p.Name, "fixture");
  EXPECT_EQ(p.Version, "1.2");
  EXPECT_TRUE(p.SupportsWorkloadLaunch);
  EXPECT_EQ(p.ShortDescription, "Fixture tool");
  EXPECT_EQ(p.LongDescription, "A tool for tests.");
  ASSERT_EQ(p.Migrations.size(), 1u);
  EXPECT_EQ(p.Migrations[0].From, "old");
}

TEST(ScriptToolInstanceTest, CollectionFinishedFiresOnce) {
  Invocation inv(ReadFile(kToolPath));
  ASSERT_EQ(inv.Create(), nullptr);
  auto signal = inv.instance->CollectionFinished();
  ASSERT_TRUE(signal.has_value());
  int fired = 0;
  // Registered while the signal is still open. `fired` is read right after the two notifications,
  // so the callback has to have run by the time they return, and the second one must not run it
  // again.
  signal->AfterClose([&] { ++fired; });
  EXPECT_FALSE(signal->IsClosed());
  inv.instance->notifyCollectionFinished();
  inv.instance->notifyCollectionFinished();
  EXPECT_TRUE(signal->IsClosed());
  EXPECT_EQ(fired, 1);

  // This tool does not declare that it reports the end of collection, so there is no signal, and
  // notifying it must do nothing rather than create one.
  Invocation plain(InlineTool(""));
  ASSERT_EQ(plain.Create(), nullptr);
  EXPECT_FALSE(plain.instance->CollectionFinished().has_value());
  plain.instance->notifyCollectionFinished();
  EXPECT_FALSE(plain.instance->CollectionFinished().has_value());
}

TEST(ScriptToolInstanceTest, MonotonicNowFromScripts) {
  Invocation inv(InlineTool("", "function (engine) { return [engine.monotonicNow(), engine.monotonicNow()]; }"));
  ASSERT_EQ(inv.Create(), nullptr);
  double a = inv.instance->monotonicNow();
  double b = inv.instance->monotonicNow();
  EXPECT_LE(a, b);
  EXPECT_GE(a, 0.0);
  inv.Start();
  std::string json = inv.StageJSON(inv.instance->Binding().Run, "Run");
  double x = 0, y = 0;
  // A failed stage yields text starting with "error: ", from which no number is read; the count
  // then differs from 2 and the text is shown. Of the two readings one may happen to be whole, so
  // a fraction in either is enough.
  ASSERT_EQ(std::sscanf(json.c_str(), "[%lf,%lf]", &x, &y), 2) << json;
  EXPECT_LE(x, y);
  // Fractions of a millisecond are kept.
  EXPECT_TRUE(x != std::floor(x) || y != std::floor(y)) << json;
}

TEST(ScriptToolInstanceTest, StageFeatures) {
  struct Case {
    std::string mode;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"xml", "1"},
                                         {"helper", "42"},
                                         {"escape", "error: engine.recipe.stages.SCRIPTED_STAGE_ERROR"}}) {
    Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", c.mode}});
    ASSERT_EQ(inv.Create(), nullptr);
    inv.Start();
    std::string got = inv.StageJSON(inv.instance->Binding().Run, "Run");
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.mode << ": " << got;
    if (c.mode == "escape") {
      // The stage is run a second time, through Run, to look at the complete error text for the
      // module name; the table checks just the start of it.
      Error err = inv.instance->Run();
      EXPECT_NE(Text(err).find("Cannot find module '../outside_fixture.js'"), std::string::npos) << Text(err);
    }
  }
}

TEST(ScriptToolInstanceTest, RequireOutsideTheToolFolderThrows) {
  // The first two names lead out of the tool folder, 'fs' is not a registered native module and so
  // is looked up as a file, and './missing.js' is inside the folder but does not exist. All four
  // give the same wording, so a script cannot tell a refused path from an absent one.
  Invocation inv(InlineTool("", R"JS(function () {
    const out = [];
    for (const name of ['../../x.js', '/etc/passwd', 'fs', './missing.js']) {
      try { require(name); out.push('loaded ' + name); } catch (e) { out.push(e.message); }
    }
    return out;
  })JS"));
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  EXPECT_EQ(inv.StageJSON(inv.instance->Binding().Run, "Run"),
            R"(["Cannot find module '../../x.js'","Cannot find module '/etc/passwd'","Cannot find module 'fs'",)"
            R"("Cannot find module './missing.js'"])");
}

TEST(ScriptToolInstanceTest, TimerInsideAStage) {
  Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "timer"}});
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  std::string got = inv.StageJSON(inv.instance->Binding().Run, "Run");
  // The limit is a lower bound alone, so a slow machine does not fail the test. If the stage
  // fails, its text is no number and std::stod throws, which fails the test too.
  EXPECT_GE(std::stod(got), 49.0) << got;
}

TEST(ScriptToolInstanceTest, ConsoleInAStageLogs) {
  Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "console"}});
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  EXPECT_EQ(inv.instance->Run(), nullptr);
  // `console` exists for stages, while its use at the top level makes the load fail, as the
  // "top-level console" case shows.
  EXPECT_TRUE(inv.hook->Has(logging::Level::Info, "stage says 42"));
}

// ---- stage failures ----

TEST(StageFailureTest, CatalogueCodeThrownByTheScript) {
  Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "locality"}});
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  Error err = inv.instance->Run();
  message::Message m = message::IsMessage(err);
  ASSERT_TRUE(m) << Text(err);
  // A code thrown by the script is kept, instead of being replaced by the general
  // SCRIPTED_STAGE_ERROR. The script position is found in the wrapped cause and counts from the
  // start of the tool file, without the prelude, so moving the fixture's code changes what is
  // expected here.
  EXPECT_EQ(m->Code(), "engine.tool.locality.UNSUPPORTED");
  EXPECT_EQ(m->GetMetadata().at("locality"), "x");
  ASSERT_NE(m->Unwrap(), nullptr);
  EXPECT_NE(m->Unwrap()->Text().find("tool.js:run:33:"), std::string::npos) << m->Unwrap()->Text();
}

TEST(StageFailureTest, PlainErrorShowsTheFileLine) {
  Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "boom"}});
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  Error err = inv.instance->Run();
  message::Message m = message::IsMessage(err);
  ASSERT_TRUE(m) << Text(err);
  EXPECT_EQ(m->Code(), "engine.recipe.stages.SCRIPTED_STAGE_ERROR");
  EXPECT_EQ(m->GetMetadata().at("stage"), "Run");
  ASSERT_NE(m->Unwrap(), nullptr);
  std::string cause = m->Unwrap()->Text();
  EXPECT_EQ(cause.rfind("boom", 0), 0u) << cause;
  EXPECT_NE(cause.find("tool.js:run:30:"), std::string::npos) << cause;
}

TEST(StageFailureTest, EngineFailureRejectedByTheScriptKeepsItsMessage) {
  // The engine object's failure arrives as an Error carrying the engine
  // error; the stage lets it escape.
  LoadOptions o = TestOptions();
  auto base = o.EngineObject;
  // Wraps the usual builder and adds one function to its object. `base` is captured by value
  // because the options, and this lambda with them, move into the source.
  o.EngineObject = [base](ScriptToolInstance& inst, scriptutils::Interpreter& vm,
                          const EngineLocality& l) -> Result<scriptutils::ScriptValue> {
    auto obj = base(inst, vm, l);
    if (!obj.ok()) return obj;
    // The function lives in the interpreter that the runtime holds. A shared pointer captured here
    // would make the two keep each other alive, so the runtime is looked up at each call and the
    // call fails once it has gone.
    std::weak_ptr<scriptutils::AsyncHelper> weak = inst.Runtime();
    obj->SetProperty("fail", vm.NewFunction("fail", [weak](JSContextRef, JSObjectRef,
                                                            const std::vector<JSValueRef>&) -> Result<JSValueRef> {
                                auto runtime = weak.lock();
                                if (!runtime) return errors::New("gone");
                                return runtime
                                    ->AsyncVal([]() -> Result<scriptutils::Value> {
                                      return Error(message::WithMetadata(message::New("engine.tool.locality.UNSUPPORTED"),
                                                                         {{"locality", "moon"}}));
                                    })
                                    .Get();
                              })
                                 .Get());
    return obj;
  };
  auto src = LoadFromSource(InlineTool("", "async function (engine) { await engine.fail(); }"), kToolPath, o);
  ASSERT_TRUE(src.ok());
  IntegrationContext ctx;
  auto inst = (*src)->NewIntegration(ctx);
  ASSERT_TRUE(inst.ok()) << Text(inst.error());
  auto stop = (*inst)->StartRuntime();
  // The runtime is stopped straight after the run, before any assertion: a fatal one returns from
  // the test and would leave it started, as no Invocation is there to clean up.
  Error err = (*inst)->Run();
  (*stop)();
  message::Message m = message::IsMessage(err);
  ASSERT_TRUE(m) << Text(err);
  EXPECT_EQ(m->Code(), "engine.tool.locality.UNSUPPORTED");
  EXPECT_EQ(m->GetMetadata().at("locality"), "moon");
}

TEST(StageFailureTest, NullStageFunctionFailsTheStage) {
  // A null stage counts as set, so binding succeeds where a missing key would be refused. The
  // failure comes when the stage is called, and it names that stage. The tool is written out
  // because InlineTool always supplies a probe function.
  Invocation inv("var tool = { name: 'n', version: '1', description: { short: 's', long: 'l' }, probe: null, "
                 "validate: function () {}, run: function () {}, reformat: function () {}, onStop: function () {}, "
                 "onCancel: function () {} };");
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  auto r = inv.instance->Probe();
  ASSERT_FALSE(r.ok());
  message::Message m = message::IsMessage(r.error());
  ASSERT_TRUE(m) << Text(r.error());
  EXPECT_EQ(m->Code(), "engine.recipe.stages.SCRIPTED_STAGE_ERROR");
  EXPECT_EQ(m->GetMetadata().at("stage"), "Probe");
}

TEST(StageFailureTest, CancelWhileRunAwaitsForever) {
  Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "hang"}});
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  // Run blocks this thread, so the cancellation has to come from another. It is joined before the
  // assertions, since leaving the test with a joinable thread would terminate the process.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    inv.cancel();
  });
  Error err = inv.instance->Run();
  canceller.join();
  message::Message m = message::IsMessage(err);
  ASSERT_TRUE(m) << Text(err);
  EXPECT_EQ(m->Code(), "engine.recipe.stages.SCRIPTED_STAGE_ERROR");
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << Text(err);
}

TEST(StageFailureTest, SpinningRunEndsAfterCancelAndStopReturns) {
  Invocation inv(ReadFile(kToolPath), kToolPath, scriptutils::ValueMap{{"mode", "spin"}});
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    inv.cancel();
  });
  // The run spins without end: it returns only because it was cancelled.
  Error err = inv.instance->Run();
  canceller.join();
  EXPECT_NE(err, nullptr);
  // Stopping must return as well, even though the script never gave up its loop by itself.
  // Clearing `stop` keeps the destructor from repeating the call.
  inv.stop();
  inv.stop = nullptr;
}

// ---- forAwait ----

TEST(ForAwaitTest, ConsumesAndCallsReturnOnFailure) {
  // The first loop logs 1, 2, 3 and ends without calling return(). The second logs 1, fails on 2,
  // awaits return(), which logs "return", and then rejects with "stop at 2"; 3 is never fetched.
  // The third object supplies its iterator through Symbol.asyncIterator and gives "a". In the
  // last, next() itself throws, so the promise rejects at once and return() is not tried.
  Invocation inv(InlineTool("", R"JS(async function () {
    const log = [];
    function source(values) {
      let i = 0;
      return {
        next: () => Promise.resolve(i < values.length ? { value: values[i++], done: false } : { done: true }),
        return: () => { log.push('return'); return Promise.resolve({ done: true }); },
      };
    }
    await forAwait(source([1, 2, 3]), v => { log.push(v); });
    try {
      await forAwait(source([1, 2, 3]), async v => { if (v === 2) throw new Error('stop at ' + v); log.push(v); });
    } catch (e) { log.push(e.message); }
    const iterable = { [Symbol.asyncIterator]() { return source(['a']); } };
    await forAwait(iterable, v => { log.push(v); });
    try { await forAwait({ next() { throw new Error('next broke'); } }, () => {}); } catch (e) { log.push(e.message); }
    return log;
  })JS"));
  ASSERT_EQ(inv.Create(), nullptr);
  inv.Start();
  EXPECT_EQ(inv.StageJSON(inv.instance->Binding().Run, "Run"), R"([1,2,3,1,"return","stop at 2","a","next broke"])");
}

// ---- with the registry ----

TEST(ScriptedRegistryTest, ConstructThroughTheRegistry) {
  Registry r;
  auto src = LoadFromSource(ReadFile(kToolPath), kToolPath, TestOptions());
  ASSERT_TRUE(src.ok());
  r.RegisterTool(*src);
  std::vector<IntegrationContext> contexts(2);
  contexts[0].Name = "fixture";
  contexts[0].Version = "1.2";
  contexts[0].Params = scriptutils::ValueMap{{"mode", "x"}};
  contexts[1].Name = "fixture";
  contexts[1].Version = "9";
  std::vector<Error> errs;
  std::vector<std::shared_ptr<ToolIntegration>> integrations;
  // The results are paired with the contexts by index. The first context binds and gets its
  // default for `verbose`; the second asks for a version that is not registered, which leaves an
  // error in its own slot without preventing the first.
  EXPECT_TRUE(ConstructToolIntegrations(contexts, r, errs, integrations));
  ASSERT_NE(integrations[0], nullptr);
  EXPECT_EQ(contexts[0].Params->at("verbose").AsBool(), true);
  EXPECT_EQ(Text(errs[1]), "tool fixture not found in tool registry");
  // The registry hands back the general tool type. The cast gives null when the source does not
  // implement StopSupporter, hence the assertion before its use.
  auto stopper = std::dynamic_pointer_cast<const StopSupporter>(r.FindTool("fixture", "1.2"));
  ASSERT_NE(stopper, nullptr);
  EXPECT_TRUE(stopper->SupportsStop());
}

}  // namespace
}  // namespace lumetra::tool::scripted
