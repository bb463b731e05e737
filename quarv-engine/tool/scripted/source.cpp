// Loading of tool-integration files: the prelude, the syntax check, the run
// of the program in a bare interpreter, `require` for tool files and the
// decoding of the tool object.

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <unordered_map>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipeparser/parser.h"
#include "quarv-engine/recipeparser/unstoppable.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/modules.h"
#include "quarv-engine/scriptutils/xml.h"
#include "quarv-engine/tool/scripted/scripted.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::tool::scripted {

static_assert(ToolProgramTimeLimit == recipeparser::RecipeEvaluationTimeLimit,
              "a tool file's program has the time limit of a recipe's");

namespace {

// forAwait(iterable, onValue): consumes an async iterator without a
// `for await` loop; when onValue fails the iterator's return() is called
// and awaited before the promise rejects with that failure.
constexpr std::string_view kPrelude = R"JS(function forAwait(iterable, onValue) {
  return new Promise(function (resolve, reject) {
    var iterator;
    try {
      var method = iterable != null ? iterable[Symbol.asyncIterator] : undefined;
      iterator = typeof method === "function" ? method.call(iterable) : iterable;
    } catch (e) { reject(e); return; }
    function fail(err) {
      var ret;
      try { ret = iterator != null ? iterator["return"] : undefined; } catch (e) { reject(err); return; }
      if (typeof ret !== "function") { reject(err); return; }
      var done = function () { reject(err); };
      try { Promise.resolve(ret.call(iterator)).then(done, done); } catch (e) { reject(err); }
    }
    function step() {
      var next;
      try { next = iterator.next(); } catch (e) { reject(e); return; }
      Promise.resolve(next).then(function (result) {
        if (result == null || result.done) { resolve(); return; }
        var handled;
        try { handled = onValue(result.value); } catch (e) { fail(e); return; }
        Promise.resolve(handled).then(step, fail);
      }, reject);
    }
    step();
  });
}
)JS";

scriptutils::Patterns MakePatterns(std::initializer_list<const char*> patterns) {
  scriptutils::Patterns out;
  for (const char* p : patterns) out.emplace_back(p);
  return out;
}

// What loading reads of the tool object.
struct toolIdentity {
  std::string Name;
  std::string Version;
  std::vector<runspec::DeploymentDeclaration> Deployments;
  std::vector<Migration> Migrations;
  std::optional<bool> SupportsStop;
  std::string CapabilityInterfaceVersion;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<toolIdentity>("toolIdentity")
                              .Field("Name", &toolIdentity::Name, "name")
                              .Field("Version", &toolIdentity::Version, "version")
                              .Field("Deployments", &toolIdentity::Deployments, "deployments")
                              .Field("Migrations", &toolIdentity::Migrations, "migrations")
                              .Field("SupportsStop", &toolIdentity::SupportsStop, "supportsStop")
                              .Field("CapabilityInterfaceVersion", &toolIdentity::CapabilityInterfaceVersion,
                                     "capabilityInterfaceVersion")
                              .Build();
    return *d;
  }
};

// `require` of tool files: the native modules, and relative files that stay
// inside the directory of the file.
Error EnableToolRequire(scriptutils::Interpreter& vm, const std::string& file_name) {
  static const scriptutils::ModuleRegistry* natives = [] {
    auto* r = new scriptutils::ModuleRegistry();
    scriptutils::RegisterXML(*r);
    return r;
  }();
  if (Error err = natives->Enable(vm)) return err;
  auto native = vm.Global().Property("require");
  if (!native.ok()) return native.error();
  if (Error err = recipeparser::setRecipeRequire(vm, file_name)) return err;
  auto files = vm.Global().Property("require");
  if (!files.ok()) return files.error();
  auto is_native = vm.NewFunction("isNative", [](JSContextRef ctx, JSObjectRef,
                                                 const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
    std::string name = args.empty() ? "" : scriptutils::ValueText(ctx, args[0]);
    return JSValueMakeBoolean(ctx, natives->Has(name));
  });
  auto factory = vm.RunScript(R"JS((function (isNative, native, files) {
    return function require(name) {
      name = String(name);
      return isNative(name) ? native(name) : files(name);
    };
  }))JS",
                              "<require>");
  if (!factory.ok()) return factory.error();
  auto require = vm.Call(*factory, scriptutils::ScriptValue(), {is_native, *native, *files});
  if (!require.ok()) return require.error();
  return vm.SetGlobal("require", *require);
}

}  // namespace

std::string_view Prelude() { return kPrelude; }

int64_t PreludeLineOffset() {
  static const int64_t n = static_cast<int64_t>(std::count(kPrelude.begin(), kPrelude.end(), '\n'));
  return n;
}

// ---- records ----

const scriptutils::RecordDesc& ScriptToolDescription::Fields() {
  static const auto d = scriptutils::RecordBuilder<ScriptToolDescription>("ScriptToolDescription")
                            .Field("Short", &ScriptToolDescription::Short, "short")
                            .Field("Long", &ScriptToolDescription::Long, "long")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ScriptToolBinding::Fields() {
  static const auto d =
      scriptutils::RecordBuilder<ScriptToolBinding>("ScriptToolBinding")
          .Field("Name", &ScriptToolBinding::Name, "name")
          .Field("Version", &ScriptToolBinding::Version, "version")
          .Field("Description", &ScriptToolBinding::Description, "description")
          .Field("Parameters", &ScriptToolBinding::Parameters, "parameters")
          .Field("Deployments", &ScriptToolBinding::Deployments, "deployments")
          .Field("Migrations", &ScriptToolBinding::Migrations, "migrations")
          .Field("SupportsWorkloadLaunch", &ScriptToolBinding::SupportsWorkloadLaunch, "SupportsWorkloadLaunch")
          .Field("SupportsStop", &ScriptToolBinding::SupportsStop, "supportsStop")
          .Field("ReportsCollectionFinished", &ScriptToolBinding::ReportsCollectionFinished,
                 "ReportsCollectionFinished")
          .Field("CapabilityInterfaceVersion", &ScriptToolBinding::CapabilityInterfaceVersion,
                 "capabilityInterfaceVersion")
          .Field("Probe", &ScriptToolBinding::Probe, "probe")
          .Field("Validate", &ScriptToolBinding::Validate, "validate")
          .Field("Run", &ScriptToolBinding::Run, "run")
          .Field("Reformat", &ScriptToolBinding::Reformat, "reformat")
          .Field("OnCancel", &ScriptToolBinding::OnCancel, "onCancel")
          .Field("OnStop", &ScriptToolBinding::OnStop, "onStop")
          .Build();
  return *d;
}

// ---- loading ----

Result<scriptutils::ScriptValue> ScriptedToolSource::loadToolObject(scriptutils::Interpreter& vm) const {
  if (Error err = EnableToolRequire(vm, FileName)) return errors::Wrap("enabling require", err);
  if (Error err = scriptutils::SetLumetraGlobal(vm)) return errors::Wrap("setting Lumetra JS metadata", err);
  scriptutils::CallLimits limits;
  limits.TimeLimit = Options.ProgramTimeLimit;
  // Reading the tool object afterwards runs its getters and traps: they get
  // the program's limits.
  vm.SetDefaultLimits(limits);
  auto ran = vm.RunScript(FullSource, FileName, limits);
  if (!ran.ok()) return errors::Wrap("running tool integration program", ran.error());
  // A top-level `const tool` is no property of the global object.
  auto tool = vm.RunScript("(typeof tool === 'undefined' ? undefined : tool)", "<tool>");
  if (!tool.ok()) return errors::Wrap("running tool integration program", tool.error());
  if (tool->IsNullish()) return errors::New("tool integration must define a global 'tool' object");
  return tool;
}

Result<ScriptToolBinding> ScriptedToolSource::LoadBinding(scriptutils::Interpreter& vm) const {
  auto tool = loadToolObject(vm);
  if (!tool.ok()) return tool.error();
  static const auto optional = MakePatterns(
      {R"(^(parameters|capabilityInterfaceVersion|deployments|migrations|SupportsWorkloadLaunch|ReportsCollectionFinished|supportsStop)($|[.\[]))"});
  ScriptToolBinding binding;
  if (Error err = scriptutils::parseObjectFromJSWithRegex(*tool, &binding, optional, true, {})) {
    return errors::Wrap("parsing tool integration binding", err);
  }
  return binding;
}

namespace {

// Tool integration files whose evaluation failed (its top level ran out of
// time or heap, or defined no usable tool): such a file may cost a whole
// limit at every lookup (several per run), so the failure is remembered
// with the stamp of what its evaluation read, and given again without
// evaluating the file until the stamp changes.
constexpr size_t kMaxRememberedFailures = 256;

struct FailedEvaluation {
  std::string stamp;
  Error err;
};

std::mutex& FailedMu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<std::string, FailedEvaluation>& Failed() {
  static std::unordered_map<std::string, FailedEvaluation> failed;  // by canonical path
  return failed;
}

}  // namespace

Result<std::shared_ptr<ScriptedToolSource>> LoadFromSource(const std::string& source, const std::string& path,
                                                           LoadOptions options) {
  auto src = std::make_shared<ScriptedToolSource>();
  src->Source = source;
  src->FullSource = std::string(kPrelude) + source;
  src->FileName = util::CanonicalPath(path);
  src->LineOffset = PreludeLineOffset();
  src->Options = std::move(options);

  if (src->FullSource.find('\0') != std::string::npos) {
    return errors::Wrap("compiling tool integration source", errors::New("source contains a NUL byte"));
  }
  scriptutils::Interpreter vm;
  {
    JSStringRef script = JSStringCreateWithUTF8CString(src->FullSource.c_str());
    JSStringRef url = JSStringCreateWithUTF8CString(src->FileName.c_str());
    JSValueRef exception = nullptr;
    bool ok = JSCheckScriptSyntax(vm.Context(), script, url, 1, &exception);
    JSStringRelease(script);
    JSStringRelease(url);
    if (!ok) {
      std::string text = exception != nullptr ? scriptutils::ValueText(vm.Context(), exception) : "invalid syntax";
      return errors::Wrap("compiling tool integration source", errors::New(text));
    }
  }

  // A file that ended an earlier daemon is not evaluated again unchanged.
  if (Error err = recipeparser::RecordedUnstoppableError(src->FileName, source)) return err;
  // The stamp walks the file's folder: it is made only for a file whose
  // failure is remembered, and for one that fails at a limit now.
  std::optional<FailedEvaluation> remembered;
  {
    std::lock_guard<std::mutex> lock(FailedMu());
    if (auto it = Failed().find(src->FileName); it != Failed().end()) remembered = it->second;
  }
  if (remembered) {
    const std::string stamp = recipeparser::EvaluationStamp(src->FileName, source, src->Options.ProgramTimeLimit);
    if (!stamp.empty() && remembered->stamp == stamp) {
      logx::DefaultLogger()->Infof("tool integration file {} not evaluated again: it is unchanged since its "
                                   "evaluation failed",
                                   util::QuoteText(src->FileName));
      return remembered->err;
    }
    std::lock_guard<std::mutex> lock(FailedMu());
    Failed().erase(src->FileName);
  }
  // A failure of the program that ran, or of what it defined, is kept: a
  // program that fills its heap and then defines no tool costs as much as
  // one cut at a limit. What depends on the rest of the engine is not: its
  // shutdown, the heap budget that other scripts share, or the room left in
  // the process's memory groups.
  const auto remember = [&](const Error& err) {
    // Reading a thrown value or the tool object may have been what was cut.
    const Error ended = vm.TerminationError() ? vm.TerminationError() : err;
    if (errors::Is(ended, scriptutils::ErrExecutionStopped()) ||
        errors::Is(ended, scriptutils::ErrHeapBudgetExceeded()) || errors::Is(ended, scriptutils::ErrMemoryGroupFull())) {
      return;
    }
    const std::string stamp = recipeparser::EvaluationStamp(src->FileName, source, src->Options.ProgramTimeLimit);
    if (stamp.empty()) return;
    std::lock_guard<std::mutex> lock(FailedMu());
    if (Failed().size() >= kMaxRememberedFailures) Failed().clear();
    Failed()[src->FileName] = FailedEvaluation{stamp, err};
  };
  auto tool = src->loadToolObject(vm);
  if (!tool.ok()) {
    remember(tool.error());
    return tool.error();
  }
  static const auto optional = MakePatterns({R"(^(deployments|migrations|supportsStop|capabilityInterfaceVersion)($|[.\[]))"});
  static const auto anything = MakePatterns({".*"});
  toolIdentity id;
  if (Error err = scriptutils::parseObjectFromJSWithRegex(*tool, &id, optional, true, anything)) {
    remember(err);
    return err;
  }
  src->ToolName = id.Name;
  src->ToolVersion = id.Version;
  src->ToolDeployments = id.Deployments;
  src->Migrations = id.Migrations;
  src->ToolSupportsStop = id.SupportsStop.value_or(true);
  src->ToolCapabilityInterfaceVersion = id.CapabilityInterfaceVersion;
  return src;
}

Result<std::shared_ptr<ToolIntegration>> ScriptedToolSource::NewIntegration(IntegrationContext& context) const {
  auto instance = ScriptToolInstance::NewIntegration(*this, context);
  if (!instance.ok()) return instance.error();
  return std::shared_ptr<ToolIntegration>(std::move(instance).value());
}

}  // namespace lumetra::tool::scripted
