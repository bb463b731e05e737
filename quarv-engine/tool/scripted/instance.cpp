// One invocation of a scripted tool: its interpreter and event loop, the
// decoded tool object, bound parameters, the stage arguments, and the
// integration operations that call the stage functions.

#include <cxxabi.h>

#include <cstdlib>
#include <regex>

#include "quarv-engine/message/message.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/scripterror.h"
#include "quarv-engine/tool/scripted/engineobject.h"
#include "quarv-engine/tool/scripted/scripted.h"

namespace lumetra::tool::scripted {

namespace {

constexpr std::string_view kScriptedStageErrorKey = "engine.recipe.stages.SCRIPTED_STAGE_ERROR";
constexpr std::string_view kDynamicOptionsKey = "engine.integration_parameters.DYNAMIC_OPTIONS_UNSUPPORTED";

Result<scriptutils::ScriptValue> JSONToScriptValue(scriptutils::Interpreter& vm, const nlohmann::ordered_json& j) {
  std::string text = j.dump();
  JSStringRef s = JSStringCreateWithUTF8CString(text.c_str());
  JSValueRef v = JSValueMakeFromJSONString(vm.Context(), s);
  JSStringRelease(s);
  if (v == nullptr) return errors::New("invalid JSON for a script value");
  return scriptutils::ScriptValue(vm.Context(), v);
}

template <typename T>
Result<scriptutils::ScriptValue> RecordToPlainObject(scriptutils::Interpreter& vm, const T& record) {
  return scriptutils::ValueToScriptObject(vm, record);
}

const scriptutils::Patterns& AdviceOptional() {
  static const scriptutils::Patterns p = {std::regex(R"(\[\d+\]\.(metadata|cause)$)")};
  return p;
}

}  // namespace

// ---- workload records ----

const scriptutils::RecordDesc& WorkloadLaunch::Fields() {
  static const auto d = scriptutils::RecordBuilder<WorkloadLaunch>("WorkloadLaunch")
                            .Field("Type", &WorkloadLaunch::Type, "type")
                            .Field("RawCommand", &WorkloadLaunch::RawCommand, "rawCommand")
                            .Field("Command", &WorkloadLaunch::Command, "command")
                            .Field("Environment", &WorkloadLaunch::Environment, "environment")
                            .Field("WorkingDir", &WorkloadLaunch::WorkingDir, "workingDir")
                            .Field("UseShell", &WorkloadLaunch::UseShell, "useShell")
                            .Build();
  return *d;
}
Result<scriptutils::ScriptValue> WorkloadLaunch::ToScript(scriptutils::Interpreter& vm) const {
  return RecordToPlainObject(vm, *this);
}

const scriptutils::RecordDesc& WorkloadAttach::Fields() {
  static const auto d = scriptutils::RecordBuilder<WorkloadAttach>("WorkloadAttach")
                            .Field("Type", &WorkloadAttach::Type, "type")
                            .Field("PID", &WorkloadAttach::PID, "pid")
                            .Build();
  return *d;
}
Result<scriptutils::ScriptValue> WorkloadAttach::ToScript(scriptutils::Interpreter& vm) const {
  return RecordToPlainObject(vm, *this);
}

const scriptutils::RecordDesc& WorkloadSystemWide::Fields() {
  static const auto d = scriptutils::RecordBuilder<WorkloadSystemWide>("WorkloadSystemWide")
                            .Field("Type", &WorkloadSystemWide::Type, "type")
                            .Build();
  return *d;
}
Result<scriptutils::ScriptValue> WorkloadSystemWide::ToScript(scriptutils::Interpreter& vm) const {
  return RecordToPlainObject(vm, *this);
}

const scriptutils::RecordDesc& WorkloadAndroidLaunch::Fields() {
  static const auto d = scriptutils::RecordBuilder<WorkloadAndroidLaunch>("WorkloadAndroidLaunch")
                            .Field("Type", &WorkloadAndroidLaunch::Type, "type")
                            .Field("PackageName", &WorkloadAndroidLaunch::PackageName, "packageName")
                            .Field("ActivityName", &WorkloadAndroidLaunch::ActivityName, "activityName")
                            .Field("ActivityArguments", &WorkloadAndroidLaunch::ActivityArguments, "activityArguments")
                            .Build();
  return *d;
}
Result<scriptutils::ScriptValue> WorkloadAndroidLaunch::ToScript(scriptutils::Interpreter& vm) const {
  return RecordToPlainObject(vm, *this);
}

Result<std::shared_ptr<const ToolWorkload>> ConvertWorkload(const std::shared_ptr<const tool::Workload>& workload) {
  if (!workload) return std::shared_ptr<const ToolWorkload>();
  if (auto w = std::dynamic_pointer_cast<const tool::WorkloadLaunch>(workload)) {
    auto out = std::make_shared<WorkloadLaunch>();
    out->RawCommand = w->RawCommand;
    out->Command = w->Command;
    out->Environment = w->Environment;
    out->WorkingDir = w->WorkingDir;
    out->UseShell = w->UseShell;
    return std::shared_ptr<const ToolWorkload>(out);
  }
  if (auto w = std::dynamic_pointer_cast<const tool::WorkloadAttach>(workload)) {
    auto out = std::make_shared<WorkloadAttach>();
    out->PID = w->PID;
    return std::shared_ptr<const ToolWorkload>(out);
  }
  if (std::dynamic_pointer_cast<const tool::WorkloadSystemWide>(workload)) {
    return std::shared_ptr<const ToolWorkload>(std::make_shared<WorkloadSystemWide>());
  }
  if (auto w = std::dynamic_pointer_cast<const tool::WorkloadAndroidLaunch>(workload)) {
    auto out = std::make_shared<WorkloadAndroidLaunch>();
    out->PackageName = w->PackageName;
    out->ActivityName = w->ActivityName;
    out->ActivityArguments = w->ActivityArguments;
    return std::shared_ptr<const ToolWorkload>(out);
  }
  const auto& ref = *workload;
  std::string name = typeid(ref).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  return errors::New("unknown workload type: " + name);
}

// ---- the context object ----

Result<scriptutils::ScriptValue> BindToolContext(
    scriptutils::Interpreter& vm, const std::shared_ptr<capabilities::CapabilityRequest>& capability_request,
    const std::shared_ptr<ProbeResult>& discovery, const scriptutils::ValueMap& params,
    const std::shared_ptr<const ToolWorkload>& workload, const std::string& working_dir,
    const std::map<std::string, std::string>& env, uint32_t timeout, const std::string& tools_root,
    const std::map<std::string, std::string>& metadata) {
  JSContextRef ctx = vm.Context();
  // ToScript of a launch workload gives an empty environment object when it
  // has none.
  scriptutils::ScriptValue workload_value(ctx, JSValueMakeNull(ctx));
  if (workload) {
    auto w = workload->ToScript(vm);
    if (!w.ok()) return w.error();
    workload_value = *w;
  }
  scriptutils::ScriptValue metadata_object = vm.NewObject();
  for (const auto& [k, v] : metadata) {
    if (Error err = metadata_object.SetProperty(k, scriptutils::MakeString(ctx, v))) {
      return errors::Wrap("setting tool context metadata \"" + k + "\"", err);
    }
  }
  scriptutils::ValueMap env_map;
  for (const auto& [k, v] : env) env_map[k] = v;

  scriptutils::ScriptValue object = vm.NewObject();
  const std::vector<std::pair<std::string, JSValueRef>> fields = {
      {"params", scriptutils::ValueToJS(ctx, scriptutils::Value(params))},
      {"workload", workload_value.Get()},
      {"workingDir", scriptutils::MakeString(ctx, working_dir)},
      {"env", scriptutils::ValueToJS(ctx, scriptutils::Value(env_map))},
      {"timeout", JSValueMakeNumber(ctx, static_cast<double>(timeout))},
      {"toolsRoot", scriptutils::MakeString(ctx, tools_root)},
      {"metadata", metadata_object.Get()},
  };
  for (const auto& [key, value] : fields) {
    if (Error err = object.SetProperty(key, value)) return errors::Wrap("setting tool context field \"" + key + "\"", err);
  }
  if (capability_request) {
    auto v = JSONToScriptValue(vm, capability_request->ToJSON());
    if (!v.ok()) return v.error();
    if (Error err = object.SetProperty("capabilityRequest", v->Get())) return err;
  }
  if (discovery) {
    auto j = scriptutils::EncodeJSON(*discovery);
    if (!j.ok()) return j.error();
    auto v = JSONToScriptValue(vm, *j);
    if (!v.ok()) return v.error();
    if (Error err = object.SetProperty("discovery", v->Get())) return err;
  }
  return object;
}

// ---- the instance ----

ScriptToolInstance::~ScriptToolInstance() {
  if (runtime && runtime->Loop) runtime->Loop->Terminate();
  if (endRuntime) endRuntime();
  // Script values go before the interpreter that holds them.
  toolArguments.clear();
  toolBinding = ScriptToolBinding();
  boundParameters = parameters::BoundParameters();
}

Result<std::shared_ptr<ScriptToolInstance>> ScriptToolInstance::NewIntegration(const ScriptedToolSource& source,
                                                                               IntegrationContext& context) {
  std::shared_ptr<ScriptToolInstance> inst(new ScriptToolInstance());
  auto loop = std::make_shared<scriptutils::EventLoop>(nullptr);
  scriptutils::Interpreter& vm = loop->Vm();
  auto mapper = std::make_shared<scriptutils::JsonFieldNameMapper>();
  mapper->LowercaseMethodNames = false;
  vm.SetFieldNameMapper(mapper);
  inst->monotonicOrigin = std::chrono::steady_clock::now();
  auto [runtime_ctx, end_runtime] = Context::WithCancel(context.Ctx);
  inst->endRuntime = end_runtime;
  inst->runtime = scriptutils::AsyncHelper::New(loop, runtime_ctx, source.FileName, source.LineOffset);

  auto binding = source.LoadBinding(vm);
  if (!binding.ok()) return binding.error();
  inst->toolBinding = std::move(binding).value();
  const ScriptToolBinding& b = inst->toolBinding;
  if (b.ReportsCollectionFinished) inst->collectionFinished.emplace();

  // Parameters.
  scriptutils::ValueMap supplied = context.Params.value_or(scriptutils::ValueMap{});
  auto extracted = parameters::ExtractToolIntegrationParameters(b.Parameters, b.Name);
  if (!extracted.ok()) return extracted.error();
  if (!extracted->OptionsFunctions.empty()) {
    return Error(message::WithMetadata(message::New(kDynamicOptionsKey), {{"tool", b.Name}, {"version", b.Version}}));
  }
  auto params = std::make_shared<const parameters::Parameters>(extracted->Params);
  auto bound = parameters::BindToolIntegrationParameters(supplied, b.Name, params);
  if (!bound.ok()) return bound.error();
  if (Error err = parameters::ValidateToolIntegrationParameterValues(b.Name, *bound)) return err;
  context.Params = bound->CollapseToMap();
  inst->boundParameters = std::move(bound).value();

  auto workload = ConvertWorkload(context.Workload);
  if (!workload.ok()) return workload.error();

  inst->invocationContext = std::make_shared<const IntegrationContext>(context);
  inst->registeredCapabilityIDs = std::make_shared<capabilityIDRegistry>();
  if (!source.Options.EngineObject) return errors::New("no engine object builder is configured for tool integrations");
  auto engine = source.Options.EngineObject(*inst, vm, context.DefaultEngineLocality);
  if (!engine.ok()) return engine.error();

  auto context_object =
      BindToolContext(vm, context.CapabilityRequest, context.Discovery, *context.Params, *workload, context.WorkingDir,
                      context.Env, context.Timeout, context.DefaultEngineLocality.ToolsRoot, {});
  if (!context_object.ok()) return errors::Wrap("binding tool context", context_object.error());

  inst->toolArguments = {*engine, *context_object};
  return inst;
}

double ScriptToolInstance::monotonicNow() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - monotonicOrigin).count();
}

void ScriptToolInstance::notifyCollectionFinished() {
  if (!collectionFinished) return;
  if (collectionFinishedFired.exchange(true)) return;
  collectionFinished->Close();
}

Error ScriptToolInstance::AddInstanceFunctions(const scriptutils::ScriptValue& engine_object) {
  scriptutils::Interpreter* vm = scriptutils::Interpreter::FromContext(engine_object.Context());
  if (vm == nullptr) return errors::New("engine object belongs to no interpreter");
  std::weak_ptr<ScriptToolInstance> weak = weak_from_this();
  auto now = vm->NewFunction("monotonicNow", [weak](JSContextRef ctx, JSObjectRef,
                                                    const std::vector<JSValueRef>&) -> Result<JSValueRef> {
    auto self = weak.lock();
    if (!self) return errors::New("tool instance is gone");
    return JSValueMakeNumber(ctx, self->monotonicNow());
  });
  auto notify = vm->NewFunction("notifyCollectionFinished", [weak](JSContextRef ctx, JSObjectRef,
                                                                   const std::vector<JSValueRef>&) -> Result<JSValueRef> {
    if (auto self = weak.lock()) self->notifyCollectionFinished();
    return JSValueMakeUndefined(ctx);
  });
  if (Error err = engine_object.SetProperty("monotonicNow", now.Get())) return err;
  return engine_object.SetProperty("notifyCollectionFinished", notify.Get());
}

Error ScriptToolInstance::StageFailure(const Error& failure, std::string_view stage_name) const {
  auto stage_error = [&](Error cause) -> Error {
    return message::WithMetadata(message::Wrap(kScriptedStageErrorKey, std::move(cause)),
                                 {{"stage", std::string(stage_name)}});
  };
  auto se = errors::As<scriptutils::ScriptError>(failure);
  if (se == nullptr) {
    if (message::Message m = message::IsMessage(failure)) return m;
    return stage_error(failure);
  }
  if (message::Message m = message::IsMessage(failure)) return m;
  std::string stack = se->Stack.empty() ? "" : se->FormatStack();
  auto join = [&](const std::string& head) {
    if (stack.empty()) return head;
    if (head.empty()) return stack;
    return head + "; " + stack;
  };
  if (!se->Code.empty() && message::CodeExists(se->Code)) {
    message::Message m = message::New(se->Code);
    if (se->Metadata) m = message::WithMetadata(m, *se->Metadata);
    std::string cause = join(se->Cause);
    if (!cause.empty()) m = message::WithCause(m, errors::New(cause));
    return m;
  }
  return stage_error(errors::New(join(se->Message)));
}

Result<scriptutils::ScriptValue> ScriptToolInstance::callStage(const scriptutils::FunctionRef& fn,
                                                               std::string_view stage_name) {
  auto r = runtime->CallScriptedFunctionWithReceiver(fn, toolArguments, scriptutils::ScriptValue());
  if (!r.ok()) return StageFailure(r.error(), stage_name);
  return r;
}

Result<ProbeResult> ScriptToolInstance::Probe() {
  auto v = callStage(toolBinding.Probe, "Probe");
  if (!v.ok()) return v.error();
  ProbeResult out;
  Error decode_err;
  Error err = runtime->RunOnLoopBlock([&](scriptutils::Interpreter&) -> Error {
    static const scriptutils::Patterns optional = {std::regex(R"(^advice\[\d+\]\.(metadata|cause)$)")};
    decode_err = scriptutils::parseObjectFromJSWithRegex(*v, &out, optional, true, {});
    return nullptr;
  });
  if (err) return err;
  if (decode_err) return decode_err;
  return out;
}

Result<std::vector<ProbeAdvice>> ScriptToolInstance::Validate() {
  auto v = callStage(toolBinding.Validate, "Validate");
  if (!v.ok()) return v.error();
  std::vector<ProbeAdvice> out;
  Error decode_err;
  Error err = runtime->RunOnLoopBlock([&](scriptutils::Interpreter&) -> Error {
    if (v->IsUndefined()) return nullptr;
    decode_err = scriptutils::parseObjectFromJSWithRegex(*v, &out, AdviceOptional(), true, {});
    return nullptr;
  });
  if (err) return err;
  if (decode_err) return decode_err;
  return out;
}

namespace {
Error Dropped(const Result<scriptutils::ScriptValue>& r) { return r.ok() ? nullptr : r.error(); }
}  // namespace

Error ScriptToolInstance::Run() { return Dropped(callStage(toolBinding.Run, "Run")); }
Error ScriptToolInstance::Stop() { return Dropped(callStage(toolBinding.OnStop, "Stop")); }
Error ScriptToolInstance::Cancel() { return Dropped(callStage(toolBinding.OnCancel, "Cancel")); }

void ScriptToolInstance::EndRun() {
  if (endRuntime) endRuntime();
}
Error ScriptToolInstance::Reformat() { return Dropped(callStage(toolBinding.Reformat, "Reformat")); }

IntegrationProperties ScriptToolInstance::Properties() {
  IntegrationProperties p;
  p.Name = toolBinding.Name;
  p.Version = toolBinding.Version;
  p.Deployments = toolBinding.Deployments;
  p.SupportsWorkloadLaunch = toolBinding.SupportsWorkloadLaunch;
  p.ShortDescription = toolBinding.Description.Short;
  p.LongDescription = toolBinding.Description.Long;
  p.Migrations = toolBinding.Migrations;
  return p;
}

Result<std::function<void()>> ScriptToolInstance::StartRuntime() {
  runtime->StartLoop();
  std::weak_ptr<scriptutils::AsyncHelper> weak = runtime;
  return std::function<void()>([weak] {
    if (auto rt = weak.lock()) rt->StopLoop();
  });
}

}  // namespace lumetra::tool::scripted
