#include "quarv-engine/recipeparser/stages.h"

#include <regex>
#include <utility>

#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/scripterror.h"

namespace lumetra::recipeparser {

namespace {

constexpr std::string_view kPendingPromise = "stage function returned a promise that did not settle";

// The stage's failure as a catalogue message of the stage.
Error ScriptedStageError(std::string_view stage_name, const Error& cause) {
  return message::WithMetadata(message::Wrap(kScriptedStageErrorKey, cause), {{"stage", std::string(stage_name)}});
}

Error TimeLimitError(std::chrono::milliseconds limit) {
  return errors::New("recipe stage exceeded the time limit of " + FormatTimeLimit(limit));
}

// The limit that cut the interpreter's last execution.
Error LimitError(const scriptutils::Interpreter& vm, std::chrono::milliseconds time_limit) {
  if (errors::Is(vm.TerminationError(), scriptutils::ErrExecutionStopped())) {
    return errors::New("recipe stage stopped: the engine is shutting down");
  }
  if (vm.HeapLimitExceeded()) {
    return errors::New("recipe stage exceeded the heap limit of " + FormatHeapLimit(vm.HeapLimit()));
  }
  if (vm.HeapBudgetExceeded()) {
    return errors::New("recipe stage exceeded the heap budget of all scripts, " +
                       FormatHeapLimit(scriptutils::Interpreter::ProcessHeapBudget()));
  }
  if (vm.MemoryGroupShort()) return errors::New("recipe stage stopped: " + vm.MemoryGroupShortText());
  return TimeLimitError(time_limit);
}

scriptutils::Patterns MakePatterns(std::initializer_list<const char*> patterns) {
  scriptutils::Patterns out;
  for (const char* p : patterns) out.emplace_back(p);
  return out;
}

// What a settled or pending promise came to.
struct PromiseOutcome {
  bool IsPromise = false;
  bool Settled = false;
  bool Rejected = false;
  scriptutils::ScriptValue Reason;
};

// Attaches reactions to a promise in a call of its own; an already settled
// promise runs them in the microtask drain at the end of that call. Recipes
// have no event loop, so a promise still pending then can never settle.
Result<PromiseOutcome> SettlePromise(scriptutils::Interpreter& vm, const scriptutils::ScriptValue& value,
                                     std::chrono::milliseconds limit) {
  PromiseOutcome out;
  if (!value.IsObject()) return out;
  JSStringRef param = JSStringCreateWithUTF8CString("p");
  JSStringRef body = JSStringCreateWithUTF8CString(
      "if (!(p instanceof Promise)) return null;"
      "var s = {settled: false, rejected: false, reason: undefined};"
      "Promise.prototype.then.call(p, function () { s.settled = true; },"
      "  function (e) { s.settled = true; s.rejected = true; s.reason = e; });"
      "return s;");
  JSValueRef exception = nullptr;
  JSObjectRef fn = JSObjectMakeFunction(vm.Context(), nullptr, 1, &param, body, nullptr, 1, &exception);
  JSStringRelease(param);
  JSStringRelease(body);
  if (fn == nullptr) return errors::New("cannot inspect the stage function's result");
  auto state = vm.Call(scriptutils::ScriptValue(vm.Context(), fn), scriptutils::ScriptValue(), {value},
                       scriptutils::CallLimits{limit});
  if (!state.ok()) return state.error();
  if (!state->IsObject()) return out;
  out.IsPromise = true;
  auto settled = state->Property("settled");
  auto rejected = state->Property("rejected");
  auto reason = state->Property("reason");
  if (!settled.ok()) return settled.error();
  if (!rejected.ok()) return rejected.error();
  if (!reason.ok()) return reason.error();
  out.Settled = JSValueToBoolean(vm.Context(), settled->Get());
  out.Rejected = JSValueToBoolean(vm.Context(), rejected->Get());
  out.Reason = *reason;
  return out;
}

// The result of a call cut at the time limit, or made into an interpreter
// that was cut before.
bool Terminated(const Error& err) {
  return errors::Is(err, scriptutils::ErrExecutionTerminated()) || errors::Is(err, scriptutils::ErrHeapLimitExceeded()) ||
         errors::Is(err, scriptutils::ErrHeapBudgetExceeded()) || errors::Is(err, scriptutils::ErrMemoryGroupFull()) ||
         errors::Is(err, scriptutils::ErrInterpreterUnusable()) || errors::Is(err, scriptutils::ErrExecutionStopped());
}

// ---- output records of the script functions ----

struct scriptReadyAdvice {
  std::string toolName;
  std::string adviceSeverity;
  std::string messageCode;
  std::map<std::string, std::string> metadata;
  std::string cause;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<scriptReadyAdvice>("scriptReadyAdvice")
                              .Field("toolName", &scriptReadyAdvice::toolName)
                              .Field("adviceSeverity", &scriptReadyAdvice::adviceSeverity)
                              .Field("messageCode", &scriptReadyAdvice::messageCode)
                              .Field("metadata", &scriptReadyAdvice::metadata)
                              .Field("cause", &scriptReadyAdvice::cause)
                              .Build();
    return *d;
  }
};

struct scriptReadyOutput {
  std::string status;
  std::vector<scriptReadyAdvice> advice;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<scriptReadyOutput>("scriptReadyOutput")
                              .Field("status", &scriptReadyOutput::status)
                              .Field("advice", &scriptReadyOutput::advice)
                              .Build();
    return *d;
  }
};

struct scriptRenderOutput {
  std::vector<recipe::RendererConfig> Renderers;
  std::vector<recipe::WidgetConfig> Visualizations;
  std::map<std::string, std::vector<recipe::WidgetConfig>> UI;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<scriptRenderOutput>("scriptRenderOutput")
                              .Field("Renderers", &scriptRenderOutput::Renderers)
                              .Field("Visualizations", &scriptRenderOutput::Visualizations)
                              .Field("UI", &scriptRenderOutput::UI)
                              .Build();
    return *d;
  }
};

struct validationError {
  std::string parameterId;
  std::string value;
  std::string messageCode;
  std::map<std::string, std::string> metadata;
  std::string cause;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<validationError>("validationError")
                              .Field("parameterId", &validationError::parameterId)
                              .Field("value", &validationError::value)
                              .Field("messageCode", &validationError::messageCode)
                              .Field("metadata", &validationError::metadata)
                              .Field("cause", &validationError::cause)
                              .Build();
    return *d;
  }
};

struct scriptParamValidationOutput {
  std::vector<validationError> errors;
  static const scriptutils::RecordDesc& Fields() {
    static const auto d = scriptutils::RecordBuilder<scriptParamValidationOutput>("scriptParamValidationOutput")
                              .Field("errors", &scriptParamValidationOutput::errors)
                              .Build();
    return *d;
  }
};

// The catalogue entry of a code a script returned, or the stand-in for an
// unknown one carrying what the script said.
message::Message ScriptMessage(const std::string& code, const std::map<std::string, std::string>& metadata,
                               std::string_view unknown_key, message::Metadata unknown_metadata) {
  message::Message m;
  if (message::CodeExists(code)) {
    m = message::WithMetadata(message::New(code), metadata);
  } else {
    unknown_metadata["code"] = code.empty() ? "nil" : code;
    for (const auto& [k, v] : metadata) unknown_metadata["metadata_" + k] = v;
    m = message::WithMetadata(message::New(unknown_key), unknown_metadata);
  }
  return m;
}

}  // namespace

std::string FormatTimeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

std::string FormatHeapLimit(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

std::shared_ptr<const APIExposer> RunExposer() {
  static const auto e = std::make_shared<const RunStageAPIExposer>();
  return e;
}
std::shared_ptr<const APIExposer> ReadyExposer() {
  static const auto e = std::make_shared<const ReadyStageAPIExposer>();
  return e;
}
std::shared_ptr<const APIExposer> RenderExposer() {
  static const auto e = std::make_shared<const RenderStageAPIExposer>();
  return e;
}

// ---- the common execution ----

ScriptedRecipeStage::ScriptedRecipeStage(std::string name, std::shared_ptr<const APIExposer> exposer,
                                         scriptutils::FunctionRef exec, std::shared_ptr<scriptutils::Interpreter> vm,
                                         bool requires_tools, APIFactory api_factory,
                                         std::chrono::milliseconds time_limit)
    : StageName(std::move(name)),
      Exposer(std::move(exposer)),
      Exec(std::move(exec)),
      VM(std::move(vm)),
      requiresTools_(requires_tools),
      apiFactory_(std::move(api_factory)),
      timeLimit_(time_limit) {}

recipe::CleanupAction ScriptedRecipeStage::cleanup() const {
  auto deferred = DeferredActions;
  return [deferred] { deferred->InvokeAll(); };
}

Result<scriptutils::ScriptValue> ScriptedRecipeStage::callFunction(recipe::ExecutionContext* exec,
                                                                   recipe::StageContext& stage) {
  if (!VM) return errors::New("stage " + StageName + " has no interpreter");
  if (!VM->Usable()) return ScriptedStageError(StageName, LimitError(*VM, timeLimit_));
  scriptutils::ScriptValue object = VM->NewObject();
  if (!apiFactory_) return errors::New("no recipe API factory for stage " + StageName);
  std::shared_ptr<RecipeAPI> api =
      apiFactory_(*VM, exec, stage.Context, stage.CommandState, stage.CommandStateChannel, DeferredActions);
  if (!Exposer) return errors::New("no recipe API exposer for stage " + StageName);
  if (Error err = Exposer->ExposeAPI(std::move(api), object)) return err;
  auto value = ExecuteScriptedRecipeStage(StageName, Exec, *VM, object, timeLimit_);
  if (!value.ok()) return processJSError(StageName, VM.get(), value.error());
  return value;
}

Result<scriptutils::ScriptValue> ExecuteScriptedRecipeStage(std::string_view, const scriptutils::FunctionRef& fn,
                                                            scriptutils::Interpreter& vm,
                                                            const scriptutils::ScriptValue& api,
                                                            std::chrono::milliseconds time_limit) {
  auto value = scriptutils::ExecuteFunction(vm, fn, {api}, scriptutils::ScriptValue(), {time_limit});
  if (!value.ok() && Terminated(value.error())) return LimitError(vm, time_limit);
  return value;
}

recipe::StageResult ScriptedRecipeStage::Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) {
  recipe::StageResult out{cleanup(), nullptr};
  auto value = callFunction(exec, stage);
  if (!value.ok()) {
    out.Err = value.error();
    return out;
  }
  // An async function's promise: its rejection is the stage's failure.
  auto outcome = SettlePromise(*VM, *value, timeLimit_);
  if (!outcome.ok()) {
    Error err = outcome.error();
    if (Terminated(err)) err = LimitError(*VM, timeLimit_);
    out.Err = processJSError(StageName, VM.get(), err);
    return out;
  }
  if (!outcome->IsPromise) return out;
  if (!outcome->Settled) {
    out.Err = ScriptedStageError(StageName, errors::New(std::string(kPendingPromise)));
  } else if (outcome->Rejected) {
    out.Err = processJSError(StageName, VM.get(), std::make_shared<scriptutils::ScriptException>(outcome->Reason));
  }
  return out;
}

// ---- ready and render stages ----

recipe::StageResult ScriptedReadyStage::Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) {
  recipe::StageResult out;
  auto value = callFunction(exec, stage);
  if (!value.ok()) {
    out.Err = value.error();
    return out;
  }
  std::string recipe_name = exec != nullptr ? exec->GetRecipeCtx().Metadata.Name : "";
  auto ready = ParseScriptReadyOutput(*value, recipe_name);
  if (!ready.ok()) {
    out.Err = ready.error();
    return out;
  }
  if (!stage.ReadinessNotifier) {
    out.Err = errors::New("no readiness notifier for stage " + StageName);
    return out;
  }
  stage.ReadinessNotifier->OnReadinessProbed(*ready);
  return out;
}

recipe::StageResult ScriptedRenderStage::Execute(recipe::ExecutionContext* exec, recipe::StageContext& stage) {
  recipe::StageResult out{cleanup(), nullptr};
  auto value = callFunction(exec, stage);
  if (!value.ok()) {
    out.Err = value.error();
    return out;
  }
  auto render = ParseScriptRenderOutput(*value);
  if (!render.ok()) {
    out.Err = render.error();
    return out;
  }
  if (!stage.RendererNotifier) {
    out.Err = errors::New("no renderer notifier for stage " + StageName);
    return out;
  }
  out.Err = stage.RendererNotifier->OnRender(*render);
  return out;
}

Result<recipe::ReadyOutput> ParseScriptReadyOutput(const scriptutils::ScriptValue& value,
                                                   const std::string& recipe_name) {
  scriptReadyOutput decoded;
  static const auto optional = MakePatterns({R"(^advice\[\d+\]\.cause$)", R"(^advice\[\d+\]\.metadata$)"});
  if (Error err = scriptutils::parseObjectFromJSWithRegex(value, &decoded, optional, true, {})) return err;
  recipe::ReadyOutput out;
  out.Status = decoded.status;
  for (const auto& a : decoded.advice) {
    message::Message m = ScriptMessage(a.messageCode, a.metadata, "engine.recipeparser.js_recipe_stage.UNKNOWN_READINESS_MESSAGE",
                                       {{"recipeName", recipe_name},
                                        {"toolName", a.toolName},
                                        {"severity", a.adviceSeverity}});
    if (!a.cause.empty()) m = message::WithCause(m, errors::New(a.cause));
    out.Advice.push_back({a.toolName, a.adviceSeverity, m});
  }
  return out;
}

Result<recipe::RenderOutput> ParseScriptRenderOutput(const scriptutils::ScriptValue& value) {
  scriptRenderOutput decoded;
  static const auto optional =
      MakePatterns({R"((^|\.)(Config|Placement|ParameterBindings|Disabled)$)", "^Visualizations$", "^UI$"});
  if (Error err = scriptutils::parseObjectFromJSWithRegex(value, &decoded, optional, true, {})) return err;
  if (!decoded.Visualizations.empty() && !decoded.UI.empty()) {
    return message::WithMetadata(message::New("engine.recipeparser.js_recipe_stage.RENDER_SPEC_MUTUALLY_EXCLUSIVE_FIELDS"),
                                 {{"fieldA", "ui"}, {"fieldB", "visualizations"}});
  }
  recipe::RenderOutput out;
  out.Renderers = std::move(decoded.Renderers);
  if (!decoded.Visualizations.empty()) {
    for (auto& w : decoded.Visualizations) {
      w.Placement = "visualizations";
      out.Widgets.push_back(std::move(w));
    }
    return out;
  }
  for (auto& [placement, widgets] : decoded.UI) {
    for (auto& w : widgets) {
      w.Placement = placement;
      out.Widgets.push_back(std::move(w));
    }
  }
  return out;
}

// ---- option stages ----

ScriptedParameterOptionStage::ScriptedParameterOptionStage(std::string name, scriptutils::FunctionRef exec,
                                                           std::shared_ptr<scriptutils::Interpreter> vm,
                                                           bool requires_tools, APIFactory api_factory, int index,
                                                           semver::SemVer api_version,
                                                           std::chrono::milliseconds time_limit)
    : ScriptedRecipeStage(std::move(name), ReadyExposer(), std::move(exec), std::move(vm), requires_tools,
                          std::move(api_factory), time_limit),
      index_(index),
      apiVersion_(api_version) {}

recipe::StageResult ScriptedParameterOptionStage::Execute(recipe::ExecutionContext* exec,
                                                          recipe::StageContext& stage) {
  std::string param_name, recipe_name, target_name;
  if (exec != nullptr) {
    const auto& rc = exec->GetRecipeCtx();
    recipe_name = rc.Metadata.Name;
    target_name = rc.TargetName;
    if (rc.ParamValues.Params) {
      auto ids = parameterIDs(*rc.ParamValues.Params);
      if (index_ >= 0 && static_cast<size_t>(index_) < ids.size()) param_name = ids[static_cast<size_t>(index_)];
    }
  }
  auto options = ExecuteOptionsFunction(*this, exec, stage, param_name, allowEmpty(), converter(), apiVersion_);
  auto& list = entries(stage.ParameterOptions);
  if (index_ >= 0) {
    if (list.size() <= static_cast<size_t>(index_)) list.resize(static_cast<size_t>(index_) + 1);
    if (options.ok()) {
      list[static_cast<size_t>(index_)] = options->Items;
    } else {
      list[static_cast<size_t>(index_)].reset();
    }
  }
  return {cleanup(), options.error()};
}

Result<parameters::OptionValuesAndItems> ExecuteOptionsFunction(ScriptedRecipeStage& stage,
                                                                recipe::ExecutionContext* exec,
                                                                recipe::StageContext& stage_ctx,
                                                                const std::string& param_name, bool allow_empty,
                                                                const OptionsConverter& convert,
                                                                const semver::SemVer& api_version) {
  auto value = stage.callFunction(exec, stage_ctx);
  if (!value.ok()) return value.error();
  std::string recipe_name, target_name;
  if (exec != nullptr) {
    recipe_name = exec->GetRecipeCtx().Metadata.Name;
    target_name = exec->GetRecipeCtx().TargetName;
  }
  return ParseParameterOptionsOutput(*value, convert, api_version, allow_empty, param_name, recipe_name, target_name);
}

Result<parameters::OptionValuesAndItems> ParseParameterOptionsOutput(const scriptutils::ScriptValue& value,
                                                                     const OptionsConverter& convert,
                                                                     const semver::SemVer& api_version,
                                                                     bool allow_empty, const std::string& param_name,
                                                                     const std::string& recipe_name,
                                                                     const std::string& target_name) {
  if (!value.Present() || !JSValueIsArray(value.Context(), value.Get())) {
    return errors::New("options function did not return a valid options array");
  }
  auto tree = scriptutils::ExportValue(value.Context(), value.Get());
  if (!tree.ok()) return tree.error();
  auto converted = convert(*tree, api_version);
  if (!converted.ok()) return converted.error();
  if (converted->Items.empty() && !allow_empty) {
    return message::WithMetadata(message::New("engine.recipeparser.js_recipe_stage.PARAM_OPTIONS_EMPTY_DYNAMIC"),
                                 {{"paramName", param_name}, {"recipeName", recipe_name}, {"targetName", target_name}});
  }
  return converted;
}

std::vector<std::string> ScriptedSingleSelectedParameterOptionStage::parameterIDs(
    const parameters::Parameters& params) const {
  std::vector<std::string> ids;
  for (const auto& p : params.SingleSelect) ids.push_back(p.ID);
  return ids;
}
OptionsConverter ScriptedSingleSelectedParameterOptionStage::converter() const {
  return parameters::ConvertRecipeSelectOptionValuesAndItems;
}

std::vector<std::string> ScriptedMultiSelectedParameterOptionStage::parameterIDs(
    const parameters::Parameters& params) const {
  std::vector<std::string> ids;
  for (const auto& p : params.MultiSelect) ids.push_back(p.ID);
  return ids;
}
OptionsConverter ScriptedMultiSelectedParameterOptionStage::converter() const {
  return parameters::ConvertRecipeSelectOptionValuesAndItems;
}

std::vector<std::string> ScriptedRadioParameterOptionStage::parameterIDs(const parameters::Parameters& params) const {
  std::vector<std::string> ids;
  for (const auto& p : params.Radio) ids.push_back(p.ID);
  return ids;
}
OptionsConverter ScriptedRadioParameterOptionStage::converter() const {
  return parameters::ConvertRecipeRadioOptionValuesAndItems;
}

// ---- failures ----

Result<message::Metadata> prependStageToErrorMetadata(const message::Metadata& metadata,
                                                      std::string_view stage_name) {
  auto it = metadata.find("stage");
  if (it == metadata.end()) return errors::New("cannot append stage to error metadata: stage field is missing");
  std::string stage = it->second.empty() ? std::string(stage_name) : std::string(stage_name) + " -> " + it->second;
  return message::Metadata{{"stage", stage}};
}

namespace {

// The engine error or catalogue message a thrown value carries; none when
// it carries neither.
Error MessageOfThrownValue(std::string_view stage_name, const scriptutils::ScriptValue& thrown) {
  // An Error object that carries an engine error keeps its message.
  if (message::Message m = scriptutils::scriptObjectToMessageImpl(thrown)) {
    if (m->Code() != kScriptedStageErrorKey) return m;
    auto stage = prependStageToErrorMetadata(m->GetMetadata(), stage_name);
    if (stage.ok()) return message::WithMetadata(m, *stage);
  }
  // An object naming a catalogue code.
  if (thrown.IsObject()) {
    scriptutils::StructuredMessage sm = scriptutils::ExtractStructuredMessage(thrown);
    if (!sm.Code.empty() && message::CodeExists(sm.Code)) {
      message::Message m = message::New(sm.Code);
      if (sm.Metadata) m = message::WithMetadata(m, *sm.Metadata);
      if (!sm.Cause.empty()) m = message::WithCause(m, errors::New(sm.Cause));
      return m;
    }
  }
  return nullptr;
}

}  // namespace

Error processJSError(std::string_view stage_name, scriptutils::Interpreter* vm, const Error& failure) {
  auto ex = errors::As<scriptutils::ScriptException>(failure);
  if (!ex) return ScriptedStageError(stage_name, failure);
  Error carried = MessageOfThrownValue(stage_name, ex->Value());
  // Reading the thrown value runs its getters: a reading cut at a limit
  // fails the stage with that limit rather than with what was read.
  if (Error ended = vm != nullptr ? vm->TerminationError() : nullptr) {
    if (errors::Is(ended, scriptutils::ErrExecutionStopped())) {
      return ScriptedStageError(stage_name, errors::New("recipe stage stopped: the engine is shutting down"));
    }
    if (errors::Is(ended, scriptutils::ErrHeapLimitExceeded())) {
      return ScriptedStageError(stage_name, errors::New("reading the value the stage threw exceeded the heap limit of " +
                                                            FormatHeapLimit(vm->HeapLimit())));
    }
    if (errors::Is(ended, scriptutils::ErrMemoryGroupFull())) {
      return ScriptedStageError(stage_name,
                                errors::New("reading the value the stage threw stopped: " + vm->MemoryGroupShortText()));
    }
    const auto limit = vm->DefaultLimits().TimeLimit.value_or(std::chrono::milliseconds(0));
    return ScriptedStageError(stage_name, errors::New("reading the value the stage threw exceeded the time limit of " +
                                                          FormatTimeLimit(limit)));
  }
  if (carried) return carried;
  return ScriptedStageError(stage_name, failure);
}

// ---- the parameter-validation stage ----

Result<std::vector<recipe::ParameterValidationError>> ParseScriptParamValidationOutput(
    const scriptutils::ScriptValue& value, const std::string& recipe_name) {
  scriptParamValidationOutput decoded;
  static const auto optional = MakePatterns({"metadata|cause"});
  if (Error err = scriptutils::parseObjectFromJSWithRegex(value, &decoded, optional, true, {})) return err;
  std::vector<recipe::ParameterValidationError> out;
  for (const auto& e : decoded.errors) {
    message::Message m = ScriptMessage(e.messageCode, e.metadata,
                                       "engine.recipeparser.js_recipe_stage.UNKNOWN_VALIDATION_MESSAGE",
                                       {{"value", e.value}, {"paramName", e.parameterId}, {"recipeName", recipe_name}});
    if (!e.cause.empty()) m = message::WithCause(m, errors::New(e.cause));
    out.push_back({e.parameterId, e.value, m});
  }
  return out;
}

}  // namespace lumetra::recipeparser
