#include "quarv-engine/recipeparser/concrete_api.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipeparser/runcommand.h"
#include "quarv-engine/run/relpath.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/tool/counters.h"

namespace lumetra::recipeparser {

using scriptutils::RecordBuilder;
using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;

// ---- record tables ----

const scriptutils::RecordDesc& RunDescriptionArg::Fields() {
  static const auto d = RecordBuilder<RunDescriptionArg>("RunDescription")
                            .Field("WorkloadType", &RunDescriptionArg::WorkloadType)
                            .Field("Parameters", &RunDescriptionArg::Parameters)
                            .Field("ToolsUsed", &RunDescriptionArg::ToolsUsed)
                            .Field("IsRunInProgress", &RunDescriptionArg::IsRunInProgress)
                            .Field("IsRunPhaseTwoComplete", &RunDescriptionArg::IsRunPhaseTwoComplete)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ComponentTypeArg::Fields() {
  static const auto d = RecordBuilder<ComponentTypeArg>("ComponentType")
                            .Field("Name", &ComponentTypeArg::Name, "name")
                            .Field("Version", &ComponentTypeArg::Version, "version")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ComponentEntry::Fields() {
  static const auto d = RecordBuilder<ComponentEntry>("ComponentEntry")
                            .Field("RelativePath", &ComponentEntry::RelativePath, "relativePath")
                            .Field("FileName", &ComponentEntry::FileName, "fileName")
                            .Field("ComponentType", &ComponentEntry::ComponentType, "componentType")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& LaunchWorkloadData::Fields() {
  static const auto d = RecordBuilder<LaunchWorkloadData>("LaunchWorkloadData")
                            .Field("RawCommand", &LaunchWorkloadData::RawCommand)
                            .Field("Command", &LaunchWorkloadData::Command)
                            .Field("Environment", &LaunchWorkloadData::Environment)
                            .Field("WorkingDir", &LaunchWorkloadData::WorkingDir)
                            .Field("UseShell", &LaunchWorkloadData::UseShell)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& AndroidLaunchWorkloadData::Fields() {
  static const auto d = RecordBuilder<AndroidLaunchWorkloadData>("AndroidLaunchWorkloadData")
                            .Field("PackageName", &AndroidLaunchWorkloadData::PackageName)
                            .Field("ActivityName", &AndroidLaunchWorkloadData::ActivityName)
                            .Field("ActivityArguments", &AndroidLaunchWorkloadData::ActivityArguments)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& WorkloadArg::Fields() {
  static const auto d = RecordBuilder<WorkloadArg>("WorkloadArg")
                            .Field("Type", &WorkloadArg::Type)
                            .Field("Data", &WorkloadArg::Data)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& TransferOptionsArg::Fields() {
  static const auto d = RecordBuilder<TransferOptionsArg>("TransferOptions")
                            .Field("ImmediateRetrieval", &TransferOptionsArg::ImmediateRetrieval, "immediateRetrieval")
                            .Field("Exclude", &TransferOptionsArg::Exclude, "exclude")
                            .Field("BackgroundTransfer", &TransferOptionsArg::BackgroundTransfer, "backgroundTransfer")
                            .Field("Compressed", &TransferOptionsArg::Compressed, "compressed")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& FileArg::Fields() {
  static const auto d = RecordBuilder<FileArg>("FileArg")
                            .Field("TargetPath", &FileArg::TargetPath, "targetPath")
                            .Field("DestRelativePath", &FileArg::DestRelativePath, "destRelativePath")
                            .Field("ComponentType", &FileArg::ComponentType, "componentType")
                            .Field("TransferOptions", &FileArg::TransferOptions, "transferOptions")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& CommandOutputArg::Fields() {
  static const auto d = RecordBuilder<CommandOutputArg>("RunCommandOutput")
                            .Field("ReturnCode", &CommandOutputArg::ReturnCode)
                            .Field("Stdout", &CommandOutputArg::Stdout)
                            .Field("Stderr", &CommandOutputArg::Stderr)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& OsInfoArg::Fields() {
  static const auto d = RecordBuilder<OsInfoArg>("OsInfo")
                            .Field("OSFamily", &OsInfoArg::OSFamily)
                            .Field("OSDescription", &OsInfoArg::OSDescription)
                            .Field("KernelVersion", &OsInfoArg::KernelVersion)
                            .Build();
  return *d;
}
const scriptutils::RecordDesc& CPUDescriptionArg::Fields() {
  static const auto d = RecordBuilder<CPUDescriptionArg>("CPUDescription")
                            .Field("CoreNumber", &CPUDescriptionArg::CoreNumber)
                            .Field("ClusterID", &CPUDescriptionArg::ClusterID)
                            .Field("Midr", &CPUDescriptionArg::Midr)
                            .Field("Name", &CPUDescriptionArg::Name)
                            .Build();
  return *d;
}
const scriptutils::RecordDesc& ClusterDescriptionArg::Fields() {
  static const auto d = RecordBuilder<ClusterDescriptionArg>("ClusterDescription")
                            .Field("ClusterID", &ClusterDescriptionArg::ClusterID)
                            .Field("Name", &ClusterDescriptionArg::Name)
                            .Build();
  return *d;
}
const scriptutils::RecordDesc& TargetDescriptionArg::Fields() {
  static const auto d = RecordBuilder<TargetDescriptionArg>("Description")
                            .Field("Os", &TargetDescriptionArg::Os)
                            .Field("PrimaryCPUName", &TargetDescriptionArg::PrimaryCPUName)
                            .Field("CPUs", &TargetDescriptionArg::CPUs)
                            .Field("ClusterInfo", &TargetDescriptionArg::ClusterInfo)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ToolDeployment::Fields() {
  static const auto d = RecordBuilder<ToolDeployment>("ToolDeployment").Field("Path", &ToolDeployment::Path).Build();
  return *d;
}
const scriptutils::RecordDesc& ToolProperties::Fields() {
  static const auto d =
      RecordBuilder<ToolProperties>("ToolProperties").Field("Deployment", &ToolProperties::Deployment).Build();
  return *d;
}

const scriptutils::RecordDesc& ToolInvocation::Fields() {
  static const auto d = RecordBuilder<ToolInvocation>("ToolInvocation")
                            .Field("ToolName", &ToolInvocation::ToolName, "toolName")
                            .Field("InvocationIndex", &ToolInvocation::InvocationIndex, "invocationIndex")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ToolCapability::Fields() {
  static const auto d = RecordBuilder<ToolCapability>("ToolCapability")
                            .Field("State", &ToolCapability::State, "state")
                            .Field("Payload", &ToolCapability::Payload, "payload")
                            .Field("ComponentType", &ToolCapability::ComponentType, "componentType")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ToolConfiguration::Fields() {
  // The capability request is parsed by its own strict rules before the
  // rest is decoded, so it has no entry here.
  static const auto d = RecordBuilder<ToolConfiguration>("ToolConfiguration")
                            .Field("Name", &ToolConfiguration::Name, "name")
                            .Field("Params", &ToolConfiguration::Params, "params")
                            .Field("Workload", &ToolConfiguration::Workload, "workload")
                            .Field("Env", &ToolConfiguration::Env, "env")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& RunToolConfigurationsArg::Fields() {
  static const auto d = RecordBuilder<RunToolConfigurationsArg>("RunToolConfigurationsArg")
                            .Field("ToolConfigs", &RunToolConfigurationsArg::ToolConfigs, "toolConfigs")
                            .Build();
  return *d;
}

bool capabilityDiscoveryKey::operator<(const capabilityDiscoveryKey& o) const {
  return std::tie(cacheContext.Connection, cacheContext.ToolsDir, configuration) <
         std::tie(o.cacheContext.Connection, o.cacheContext.ToolsDir, o.configuration);
}

// ---- helpers ----

namespace {

Value JSONToValue(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      ValueMap m;
      for (const auto& [k, v] : j.items()) m[k] = JSONToValue(v);
      return Value(std::move(m));
    }
    case nlohmann::ordered_json::value_t::array: {
      ValueList l;
      for (const auto& v : j) l.push_back(JSONToValue(v));
      return Value(std::move(l));
    }
    case nlohmann::ordered_json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return Value(static_cast<double>(j.get<uint64_t>()));
    case nlohmann::ordered_json::value_t::number_float:
      return Value(j.get<double>());
    default:
      return Value();
  }
}

Result<nlohmann::ordered_json> ValueToJSON(const Value& v) { return scriptutils::EncodeJSON(v); }

// Whole numbers become doubles, arrays element by element; everything else
// stays as it is.
Value AdjustRenderDefault(const Value& v) {
  if (v.kind() == Value::Kind::Int) return Value(static_cast<double>(v.AsInt()));
  if (v.kind() == Value::Kind::List) {
    ValueList out;
    for (const auto& e : v.AsList()) out.push_back(AdjustRenderDefault(e));
    return Value(std::move(out));
  }
  return v;
}

JSValueRef Undefined(JSContextRef ctx) { return JSValueMakeUndefined(ctx); }

std::string IntText(int64_t v) { return std::to_string(v); }

Error ArgCountText(const APICall& call, std::string text) { return ThrowMessageText(call.Ctx, text); }

template <typename T>
Result<T> Decode(const APICall& call, size_t index, const scriptutils::Patterns& optional = {}) {
  T out{};
  if (Error err = DecodeArgument(call.Ctx, call.Args.at(index), &out, optional)) return err;
  return out;
}

WorkloadArg WorkloadToArg(const tool::Workload& w) {
  WorkloadArg out;
  out.fromEngine = true;
  switch (w.Type()) {
    case tool::kWorkloadAttach:
      out.Type = "attach";
      out.Data = Value(static_cast<int64_t>(static_cast<const tool::WorkloadAttach&>(w).PID));
      break;
    case tool::kWorkloadLaunch: {
      const auto& l = static_cast<const tool::WorkloadLaunch&>(w);
      LaunchWorkloadData d{l.RawCommand, l.Command, l.Environment, l.WorkingDir, l.UseShell};
      out.Type = "launch";
      out.Data = Value(std::shared_ptr<const scriptutils::HostObject>(std::make_shared<scriptutils::RecordHost>(
          LaunchWorkloadData::Fields(), std::make_shared<const LaunchWorkloadData>(std::move(d)))));
      break;
    }
    case tool::kWorkloadSystemWide:
      out.Type = "systemWide";
      out.Data = Value(std::string());
      break;
    case tool::kWorkloadAndroidLaunch: {
      const auto& a = static_cast<const tool::WorkloadAndroidLaunch&>(w);
      AndroidLaunchWorkloadData d{a.PackageName, a.ActivityName, a.ActivityArguments};
      out.Type = "androidLaunch";
      out.Data = Value(std::shared_ptr<const scriptutils::HostObject>(std::make_shared<scriptutils::RecordHost>(
          AndroidLaunchWorkloadData::Fields(), std::make_shared<const AndroidLaunchWorkloadData>(std::move(d)))));
      break;
    }
    default:
      out.Type.clear();
  }
  return out;
}

template <typename T>
const T* EngineRecord(const Value& v) {
  if (v.kind() != Value::Kind::Host || !v.AsHost()) return nullptr;
  if (v.AsHost()->Record() != &T::Fields()) return nullptr;
  return static_cast<const T*>(v.AsHost()->Data());
}

nlohmann::json WorkloadJSON(const tool::Workload* w) {
  if (w == nullptr) return nullptr;
  nlohmann::json j;
  j["Type"] = w->Type();
  switch (w->Type()) {
    case tool::kWorkloadAttach:
      j["PID"] = static_cast<const tool::WorkloadAttach*>(w)->PID;
      break;
    case tool::kWorkloadLaunch: {
      const auto* l = static_cast<const tool::WorkloadLaunch*>(w);
      j["RawCommand"] = l->RawCommand;
      j["Command"] = l->Command;
      j["Environment"] = l->Environment;
      j["WorkingDir"] = l->WorkingDir;
      j["UseShell"] = l->UseShell;
      break;
    }
    case tool::kWorkloadAndroidLaunch: {
      const auto* a = static_cast<const tool::WorkloadAndroidLaunch*>(w);
      j["PackageName"] = a->PackageName;
      j["ActivityName"] = a->ActivityName;
      j["ActivityArguments"] = a->ActivityArguments;
      break;
    }
    default:
      break;
  }
  return j;
}

ToolCapability CapabilityForScript(const run::ToolCapability& c) {
  ToolCapability out;
  out.State = c.State;
  // A fresh tree per call: nothing the script changes reaches the store.
  out.Payload = c.Payload ? JSONToValue(*c.Payload) : Value();
  out.ComponentType = ComponentTypeArg{c.ComponentType.Name, c.ComponentType.SchemaVersion};
  return out;
}

const char* const kCPUsComponentPath = "collector/cr-collect-target-info/cr-collect-target-info-cpus.json";

}  // namespace

std::string convertScriptValuesToString(JSContextRef ctx, const std::vector<JSValueRef>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += scriptutils::ValueText(ctx, values[i]);
  }
  return out;
}

std::string componentFileName(const std::string& relative_path) {
  if (relative_path.empty()) return ".";
  std::string p = relative_path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Result<std::vector<collectedTargetCPU>> collectedTargetCPUsFromModel(const cdf::ModelView& model) {
  auto comp =
      model.ResolveComponentExpectType(kCPUsComponentPath, cdf::ComponentType{"cr-collect-target-info-cpus", "1.0"});
  if (!comp.ok()) return errors::Wrap("failed to resolve collected target CPU information", comp.error());
  auto text = comp->ReadAll();
  if (!text.ok()) return errors::Wrap("failed to read collected target CPU information", text.error());
  std::vector<collectedTargetCPU> out;
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_array()) throw std::runtime_error("expected an array, found " + std::string(j.type_name()));
    for (const auto& e : j) {
      if (!e.is_object()) throw std::runtime_error("expected an object, found " + std::string(e.type_name()));
      collectedTargetCPU cpu;
      if (auto it = e.find("core_number"); it != e.end()) {
        if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
          throw std::runtime_error("core_number is not an unsigned 32-bit integer");
        }
        cpu.CoreNumber = it->get<uint32_t>();
      }
      if (auto it = e.find("name"); it != e.end()) {
        if (!it->is_string()) throw std::runtime_error("name is not a string");
        cpu.Name = it->get<std::string>();
      }
      out.push_back(std::move(cpu));
    }
  } catch (const std::exception& ex) {
    return errors::Wrap("failed to parse collected target CPU information", errors::New(ex.what()));
  }
  if (out.empty()) return errors::New("collected target CPU information contains no CPUs");
  return out;
}

Result<std::shared_ptr<const tool::Workload>> extractWorkload(const WorkloadArg& workload) {
  const std::string& type = workload.Type;
  if (type == "attach") {
    if (!workload.fromEngine || workload.Data.kind() != Value::Kind::Int) {
      return errors::New("attach workload data is not an int");
    }
    auto w = std::make_shared<tool::WorkloadAttach>();
    w->PID = static_cast<int32_t>(workload.Data.AsInt());
    return std::shared_ptr<const tool::Workload>(w);
  }
  if (type == "launch") {
    LaunchWorkloadData d;
    if (const auto* rec = EngineRecord<LaunchWorkloadData>(workload.Data)) {
      d = *rec;
    } else if (scriptutils::parseObjectWithRegex(workload.Data, &d, {std::regex("Environment"), std::regex("UseShell")},
                                                 true, {})) {
      return errors::New("launch workload data cannot be parsed as LaunchWorkloadData struct");
    }
    auto w = std::make_shared<tool::WorkloadLaunch>();
    w->RawCommand = d.RawCommand;
    w->Command = d.Command;
    w->Environment = d.Environment;
    w->WorkingDir = d.WorkingDir;
    w->UseShell = d.UseShell;
    return std::shared_ptr<const tool::Workload>(w);
  }
  if (type == "systemWide") return std::shared_ptr<const tool::Workload>(std::make_shared<tool::WorkloadSystemWide>());
  if (type == "androidLaunch") {
    AndroidLaunchWorkloadData d;
    if (const auto* rec = EngineRecord<AndroidLaunchWorkloadData>(workload.Data)) {
      d = *rec;
    } else if (scriptutils::parseObjectWithRegex(workload.Data, &d, {std::regex("^ActivityArguments$")}, true, {})) {
      return errors::New("android launch workload data cannot be parsed as AndroidLaunchWorkloadData struct");
    }
    auto w = std::make_shared<tool::WorkloadAndroidLaunch>();
    w->PackageName = d.PackageName;
    w->ActivityName = d.ActivityName;
    w->ActivityArguments = d.ActivityArguments;
    return std::shared_ptr<const tool::Workload>(w);
  }
  return errors::New("wrong workload type");
}

// ---- capability objects ----

Result<bool> ConcreteJSToolCapabilities::Has(const std::string& id, const std::optional<std::string>& state) const {
  auto it = capabilities.find(id);
  if (it == capabilities.end()) return false;
  return !state || it->second.State == *state;
}

Result<std::optional<ToolCapability>> ConcreteJSToolCapabilities::Get(
    const std::string& id, const std::optional<ComponentTypeArg>& type) const {
  auto it = capabilities.find(id);
  if (it == capabilities.end()) return std::optional<ToolCapability>();
  const auto& stored = it->second.ComponentType;
  if (type && (type->Name != stored.Name || type->Version != stored.SchemaVersion)) {
    auto form = [](const std::string& n, const std::string& v) { return "{name: " + n + ", version: " + v + "}"; };
    return errors::New("capability " + id + " with component type " + form(type->Name, type->Version) +
                       " was requested, but this capability actually has type " +
                       form(stored.Name, stored.SchemaVersion));
  }
  return std::optional<ToolCapability>(CapabilityForScript(it->second));
}

Result<std::map<std::string, ToolCapability>> ConcreteJSToolCapabilities::List() const {
  std::map<std::string, ToolCapability> out;
  for (const auto& [id, c] : capabilities) out[id] = CapabilityForScript(c);
  return out;
}

// ---- the API ----

std::shared_ptr<RecipeAPI> CreateConcreteAPI(scriptutils::Interpreter& vm, recipe::ExecutionContext* exec,
                                             const Context& ctx, std::shared_ptr<cmdsync::CommandState> cmd_state,
                                             cmdsync::CommandStateChannel* cmd_state_ch,
                                             std::shared_ptr<notifiers::DeferredActions> deferred) {
  return std::make_shared<ConcreteRecipeAPI>(vm, exec, ctx, std::move(cmd_state), cmd_state_ch, std::move(deferred));
}

ConcreteRecipeAPI::ConcreteRecipeAPI(scriptutils::Interpreter& vm, recipe::ExecutionContext* exec, Context ctx,
                                     std::shared_ptr<cmdsync::CommandState> cmd_state,
                                     cmdsync::CommandStateChannel* cmd_state_ch,
                                     std::shared_ptr<notifiers::DeferredActions> deferred)
    : execCtx(exec),
      vm(&vm),
      cmdState(std::move(cmd_state)),
      cmdStateCh(cmd_state_ch),
      context(std::move(ctx)),
      deferredActions(std::move(deferred)) {}

recipe::ExecutionContext& ConcreteRecipeAPI::exec() { return *execCtx; }

#define LUM_REQUIRE_EXEC(call)                                                           \
  do {                                                                                   \
    if (execCtx == nullptr) return ThrowMessageText((call).Ctx, "no execution context"); \
  } while (0)

APIResult ConcreteRecipeAPI::getRunDescriptions(const APICall& call) {
  LogAPICall("getRunDescriptions");
  if (Error err = CheckArgumentCount(call, "getRunDescriptions", 0)) return err;
  LUM_REQUIRE_EXEC(call);
  std::vector<RunDescriptionArg> out;
  for (const auto& d : exec().GetRunDescriptions()) {
    RunDescriptionArg a;
    a.WorkloadType = d.WorkloadType;
    a.Parameters = d.Parameters.is_null() ? Value(ValueMap{}) : JSONToValue(nlohmann::ordered_json(d.Parameters));
    for (const auto& t : d.ToolsUsed) a.ToolsUsed.push_back(t.Tool);
    a.IsRunInProgress = d.RunResult == "in_progress" || d.RunResult == "in_progress_phase1_complete";
    a.IsRunPhaseTwoComplete = d.RunResult == "success";
    out.push_back(std::move(a));
  }
  return ToScriptValue(call.Ctx, out);
}

APIResult ConcreteRecipeAPI::listRunComponents(const APICall& call) {
  LogAPICall("listRunComponents");
  if (Error err = CheckArgumentCount(call, "listRunComponents", 2)) return err;
  LUM_REQUIRE_EXEC(call);
  auto index = Decode<int64_t>(call, 0);
  if (!index.ok()) return index.error();
  auto pattern = Decode<std::string>(call, 1);
  if (!pattern.ok()) return pattern.error();
  auto models = exec().GetRunModels();
  if (*index < 0 || *index >= static_cast<int64_t>(models.size()) || !models[*index]) {
    return ThrowMessageText(call.Ctx, "run index out of range: " + IntText(*index));
  }
  auto found = models[*index]->FindComponents(*pattern);
  if (!found.ok()) return ThrowEngineErrorValue(call.Ctx, found.error());
  std::vector<ComponentEntry> out;
  for (const auto& c : *found) {
    out.push_back(ComponentEntry{c.RelativePath, componentFileName(c.RelativePath),
                                 ComponentTypeArg{c.Type.Name, c.Type.SchemaVersion}});
  }
  std::sort(out.begin(), out.end(),
            [](const ComponentEntry& a, const ComponentEntry& b) { return a.RelativePath < b.RelativePath; });
  return ToScriptValue(call.Ctx, out);
}

APIResult ConcreteRecipeAPI::readRunComponent(const APICall& call) {
  LogAPICall("readRunComponent");
  if (call.Args.size() != 2 && call.Args.size() != 3) {
    return ThrowMessageText(call.Ctx, "readRunComponent called with wrong number of parameters");
  }
  LUM_REQUIRE_EXEC(call);
  auto index = Decode<int64_t>(call, 0);
  if (!index.ok()) return index.error();
  auto pattern = Decode<std::string>(call, 1);
  if (!pattern.ok()) return pattern.error();
  uint64_t max_bytes = 10485760;
  if (call.Args.size() == 3) {
    auto m = Decode<double>(call, 2);
    if (!m.ok()) return m.error();
    double v = *m;
    if (!(v > 0) || !std::isfinite(v) || std::floor(v) != v || v > 9007199254740991.0) {
      return ThrowMessageText(call.Ctx, "readRunComponent maxBytes must be a positive safe integer");
    }
    max_bytes = static_cast<uint64_t>(v);
  }
  auto models = exec().GetRunModels();
  if (*index < 0 || *index >= static_cast<int64_t>(models.size()) || !models[*index]) {
    return ThrowMessageText(call.Ctx, "run index out of range: " + IntText(*index));
  }
  auto comp = models[*index]->ResolveComponentByManifestPattern(*pattern);
  if (!comp.ok()) return ThrowEngineErrorValue(call.Ctx, comp.error());
  auto reader = comp->Open();
  if (!reader.ok()) return ThrowEngineErrorValue(call.Ctx, reader.error());
  std::unique_ptr<cdf::ReadCloser> r = std::move(*reader);
  std::string text;
  std::vector<char> buf(64 * 1024);
  // Never more than maxBytes + 1 bytes are held.
  while (text.size() <= max_bytes) {
    uint64_t want = std::min<uint64_t>(buf.size(), max_bytes + 1 - text.size());
    auto n = r->Read(buf.data(), static_cast<size_t>(want));
    if (!n.ok()) {
      r->Close();
      return ThrowEngineErrorValue(call.Ctx, n.error());
    }
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  Error close_err = r->Close();
  if (text.size() > max_bytes) {
    return ThrowEngineErrorValue(
        call.Ctx, errors::New("run component is too large to read as text: decompressed content exceeds " +
                              std::to_string(max_bytes) + " bytes"));
  }
  if (close_err) return ThrowEngineErrorValue(call.Ctx, close_err);
  return scriptutils::MakeString(call.Ctx, text);
}

Result<std::shared_ptr<const cdf::ModelView>> ConcreteRecipeAPI::renderRunModel(const APICall& call,
                                                                                std::string_view name) {
  if (call.Args.size() != 1) {
    return ThrowMessageText(call.Ctx, std::string(name) + " accepts one run index, received " +
                                          std::to_string(call.Args.size()) + " arguments");
  }
  if (execCtx == nullptr) return ThrowMessageText(call.Ctx, "no execution context");
  auto index = Decode<int64_t>(call, 0);
  if (!index.ok()) return index.error();
  auto models = exec().GetRunModels();
  if (*index < 0 || *index >= static_cast<int64_t>(models.size()) || !models[*index]) {
    return ThrowMessageText(call.Ctx, std::string(name) + ": run index " + IntText(*index) + " out of bounds for " +
                                          std::to_string(models.size()) + " runs");
  }
  return models[*index];
}

APIResult ConcreteRecipeAPI::getPrimaryCPUName(const APICall& call) {
  LogAPICall("getPrimaryCpuName");
  auto model = renderRunModel(call, "getPrimaryCpuName");
  if (!model.ok()) return model.error();
  auto cpus = collectedTargetCPUsFromModel(**model);
  if (!cpus.ok()) return ThrowEngineErrorValue(call.Ctx, cpus.error());
  const collectedTargetCPU* best = &cpus->front();
  for (const auto& c : *cpus) {
    if (c.CoreNumber < best->CoreNumber) best = &c;
  }
  return scriptutils::MakeString(call.Ctx, best->Name);
}

APIResult ConcreteRecipeAPI::getFirstSupportedCPUName(const APICall& call) {
  LogAPICall("getFirstSupportedCpuName");
  auto model = renderRunModel(call, "getFirstSupportedCpuName");
  if (!model.ok()) return model.error();
  auto cpus = collectedTargetCPUsFromModel(**model);
  if (!cpus.ok()) return ThrowEngineErrorValue(call.Ctx, cpus.error());
  std::stable_sort(cpus->begin(), cpus->end(), [](const collectedTargetCPU& a, const collectedTargetCPU& b) {
    return a.CoreNumber < b.CoreNumber;
  });
  const auto* lookup = exec().TelemetrySpecifications();
  if (lookup != nullptr) {
    for (const auto& c : *cpus) {
      if (lookup->SpecificationText(c.Name)) return scriptutils::MakeString(call.Ctx, c.Name);
    }
  }
  return Undefined(call.Ctx);
}

APIResult ConcreteRecipeAPI::getParameter(const APICall& call) {
  LogAPICall("getParameter");
  if (Error err = CheckArgumentCount(call, "getParameter", 1)) return err;
  LUM_REQUIRE_EXEC(call);
  auto id = Decode<std::string>(call, 0);
  if (!id.ok()) return id.error();
  const auto& bound = exec().GetRecipeCtx().ParamValues;
  if (bound.Params) {
    const auto& p = *bound.Params;
    const auto& v = bound.Values;
    for (size_t i = 0; i < p.Input.size() && i < v.Input.size(); ++i) {
      if (p.Input[i].ID == *id) return scriptutils::MakeString(call.Ctx, v.Input[i]);
    }
    for (size_t i = 0; i < p.Checkbox.size() && i < v.Checkbox.size(); ++i) {
      if (p.Checkbox[i].ID == *id) return JSValueMakeBoolean(call.Ctx, v.Checkbox[i]);
    }
    for (size_t i = 0; i < p.SingleSelect.size() && i < v.SingleSelect.size(); ++i) {
      if (p.SingleSelect[i].ID == *id) {
        if (v.SingleSelect[i].empty()) return Undefined(call.Ctx);
        return scriptutils::MakeString(call.Ctx, v.SingleSelect[i]);
      }
    }
    for (size_t i = 0; i < p.MultiSelect.size() && i < v.MultiSelect.size(); ++i) {
      if (p.MultiSelect[i].ID == *id) {
        std::vector<std::string> values = v.MultiSelect[i].value_or(std::vector<std::string>{});
        return ToScriptValue(call.Ctx, values);
      }
    }
    for (size_t i = 0; i < p.Radio.size() && i < v.Radio.size(); ++i) {
      if (p.Radio[i].ID == *id) return scriptutils::MakeString(call.Ctx, v.Radio[i]);
    }
  }
  return ThrowMessageText(call.Ctx, "parameter does not exist: " + *id);
}

APIResult ConcreteRecipeAPI::getRenderParameter(const APICall& call) {
  LogAPICall("getRenderParameter");
  if (Error err = CheckArgumentCount(call, "getRenderParameter", 1)) return err;
  LUM_REQUIRE_EXEC(call);
  auto id = Decode<std::string>(call, 0);
  if (!id.ok()) return id.error();
  const auto& values = exec().GetRecipeCtx().BoundRenderParams.Values;
  if (!values) return ThrowMessageText(call.Ctx, "render parameter does not exist: " + *id);
  auto it = values->find(*id);
  if (it == values->end()) return ThrowMessageText(call.Ctx, "render parameter does not exist: " + *id);
  if (it->second.IsAbsent()) return JSValueMakeNull(call.Ctx);
  return scriptutils::ValueToJS(call.Ctx, it->second);
}

APIResult ConcreteRecipeAPI::getRenderParameters(const APICall& call) {
  LogAPICall("getRenderParameters");
  if (Error err = CheckArgumentCount(call, "getRenderParameters", 0)) return err;
  LUM_REQUIRE_EXEC(call);
  const auto& values = exec().GetRecipeCtx().BoundRenderParams.Values;
  ValueMap copy = values ? *values : ValueMap{};
  JSObjectRef obj = JSObjectMake(call.Ctx, nullptr, nullptr);
  for (const auto& [k, v] : copy) {
    JSStringRef name = JSStringCreateWithUTF8CString(k.c_str());
    JSValueRef jv = v.IsAbsent() ? JSValueMakeNull(call.Ctx) : scriptutils::ValueToJS(call.Ctx, v);
    JSObjectSetProperty(call.Ctx, obj, name, jv, kJSPropertyAttributeNone, nullptr);
    JSStringRelease(name);
  }
  return static_cast<JSValueRef>(obj);
}

APIResult ConcreteRecipeAPI::setDefaultRenderParameter(const APICall& call) {
  LogAPICall("setDefaultRenderParameter");
  if (Error err = CheckArgumentCount(call, "setDefaultRenderParameter", 2)) return err;
  LUM_REQUIRE_EXEC(call);
  auto id = Decode<std::string>(call, 0);
  if (!id.ok()) return id.error();
  const auto& rc = exec().GetRecipeCtx();
  if (!rc.BoundRenderParams.Values) return ThrowMessageText(call.Ctx, "render parameter does not exist: " + *id);
  Value value;
  if (!JSValueIsUndefined(call.Ctx, call.Args[1]) && !JSValueIsNull(call.Ctx, call.Args[1])) {
    auto plain = scriptutils::ExportValue(call.Ctx, call.Args[1]);
    if (!plain.ok()) return ThrowEngineErrorValue(call.Ctx, plain.error());
    value = AdjustRenderDefault(*plain);
  }
  // The bound values are shared, so a copy of the record stores into the
  // flow's own map.
  parameters::BoundRenderParameters bound = rc.BoundRenderParams;
  if (Error err = bound.SetDefaultRenderParameter(*id, value, rc.Metadata.Name)) {
    return ThrowErrorObject(call.Ctx, err);
  }
  return Undefined(call.Ctx);
}

APIResult ConcreteRecipeAPI::getWorkload(const APICall& call) {
  LogAPICall("getWorkload");
  if (Error err = CheckArgumentCount(call, "getWorkload", 0)) return err;
  LUM_REQUIRE_EXEC(call);
  const auto& w = exec().GetRecipeCtx().ResolvedWorkload;
  if (!w) return ThrowMessageText(call.Ctx, "workload has invalid type");
  WorkloadArg arg = WorkloadToArg(*w);
  if (arg.Type.empty()) return ThrowMessageText(call.Ctx, "workload has invalid type");
  return scriptutils::RecordToScript(call.Ctx, arg).Get();
}

APIResult ConcreteRecipeAPI::targetInfo(const APICall& call) {
  LUM_REQUIRE_EXEC(call);
  auto d = exec().TargetInfo();
  if (!d) return JSValueMakeNull(call.Ctx);
  TargetDescriptionArg out;
  out.Os = OsInfoArg{d->Os.OSFamily, d->Os.OSDescription, d->Os.KernelVersion};
  out.PrimaryCPUName = d->PrimaryCPUName;
  for (const auto& c : d->CPUs) out.CPUs.push_back(CPUDescriptionArg{c.CoreNumber, c.ClusterID, c.Midr, c.Name});
  for (const auto& c : d->ClusterInfo) out.ClusterInfo.push_back(ClusterDescriptionArg{c.ClusterID, c.Name});
  return ToScriptValue(call.Ctx, out);
}

// Flows without a run (parameter checks) have no execution context; their
// lines go to the logger of the stage's context.
APIResult ConcreteRecipeAPI::logInfo(const APICall& call) {
  std::string text = convertScriptValuesToString(call.Ctx, call.Args);
  if (execCtx == nullptr) {
    logx::FromContext(context).Info(text);
  } else {
    exec().LogInfo(context, text);
  }
  return Undefined(call.Ctx);
}

APIResult ConcreteRecipeAPI::logWarn(const APICall& call) {
  std::string text = convertScriptValuesToString(call.Ctx, call.Args);
  if (execCtx == nullptr) {
    logx::FromContext(context).Warn(text);
  } else {
    exec().LogWarn(context, text);
  }
  return Undefined(call.Ctx);
}

APIResult ConcreteRecipeAPI::writeUserMessage(const APICall& call) {
  if (call.Args.size() < 2)
    return ThrowMessageText(call.Ctx, "writeUserMessage called with wrong number of parameters");
  LUM_REQUIRE_EXEC(call);
  exec().WriteUserMessage(context, scriptutils::ValueText(call.Ctx, call.Args[0]),
                          scriptutils::ValueText(call.Ctx, call.Args[1]));
  return Undefined(call.Ctx);
}

APIResult ConcreteRecipeAPI::readHostFile(const APICall& call) {
  if (call.Args.size() != 1) {
    return ArgCountText(call,
                        "readHostFile accepts 1 argument (filepath), received " + std::to_string(call.Args.size()));
  }
  LUM_REQUIRE_EXEC(call);
  auto data = exec().ReadHostFile(scriptutils::ValueText(call.Ctx, call.Args[0]));
  if (!data.ok()) return ThrowMessageText(call.Ctx, "failed to read host file: " + errors::TextOf(data.error()));
  return scriptutils::MakeString(call.Ctx, *data);
}

APIResult ConcreteRecipeAPI::getTelemetrySpecification(const APICall& call) {
  if (call.Args.size() != 1) {
    return ArgCountText(
        call, "getTelemetrySpecification accepts 1 argument (cpuName), received " + std::to_string(call.Args.size()));
  }
  LUM_REQUIRE_EXEC(call);
  const auto* lookup = exec().TelemetrySpecifications();
  if (lookup == nullptr) return Undefined(call.Ctx);
  auto text = lookup->SpecificationText(scriptutils::ValueText(call.Ctx, call.Args[0]));
  if (!text) return Undefined(call.Ctx);
  return scriptutils::MakeString(call.Ctx, *text);
}

APIResult ConcreteRecipeAPI::retrieveFile(const APICall& call) {
  LogAPICall("retrieveFile");
  if (Error err = CheckArgumentCount(call, "retrieveFile", 1)) return err;
  LUM_REQUIRE_EXEC(call);
  auto file = Decode<FileArg>(call, 0, {std::regex(R"(^transferOptions(\..*)?$)")});
  if (!file.ok()) return file.error();
  // The destination names a place in the run; it must not leave it.
  if (Error err = run::CheckRunRelativePath(file->DestRelativePath)) {
    return ThrowErrorObject(call.Ctx, errors::Wrap("retrieveFile: invalid destRelativePath", err));
  }
  tool::TransferOptions opts;
  opts.ImmediateRetrieval = file->TransferOptions.ImmediateRetrieval;
  opts.Exclude = file->TransferOptions.Exclude;
  opts.BackgroundTransfer = file->TransferOptions.BackgroundTransfer;
  opts.Compressed = file->TransferOptions.Compressed;
  if (Error err =
          exec().QueueFileRetrieval(file->TargetPath, file->DestRelativePath,
                                    cdf::ComponentType{file->ComponentType.Name, file->ComponentType.Version}, opts)) {
    return ThrowEngineErrorValue(call.Ctx, err);
  }
  return Undefined(call.Ctx);
}

APIResult ConcreteRecipeAPI::runCommand(const APICall& call) {
  LogAPICall("runCommand");
  // A command may change what is deployed on the target.
  discovery.reset();
  if (Error err = CheckArgumentCount(call, "runCommand", 1)) return err;
  LUM_REQUIRE_EXEC(call);
  auto cmd = ParseRunCommand(scriptutils::ScriptValue(call.Ctx, call.Args[0]));
  if (!cmd.ok()) return ThrowEngineErrorValue(call.Ctx, cmd.error());
  auto out = exec().RunCommand(context, cmdState, **cmd);
  if (!out.ok()) return ThrowEngineErrorValue(call.Ctx, out.error());
  // The outputs may hold secrets: only their sizes reach the log.
  logx::DefaultLogger()->Debug("Target command output:\n  ReturnCode: " + std::to_string(out->ReturnCode) +
                               "\n  Stdout: " + std::to_string(out->Stdout.size()) +
                               " bytes\n  Stderr: " + std::to_string(out->Stderr.size()) + " bytes\n");
  return ToScriptValue(call.Ctx, CommandOutputArg{out->ReturnCode, out->Stdout, out->Stderr});
}

Result<JSValueRef> ConcreteRecipeAPI::featureFlag(const APICall& call, bool featureflags::Flags::*field) {
  LUM_REQUIRE_EXEC(call);
  return JSValueMakeBoolean(call.Ctx, exec().GetFeatureFlags().*field);
}

APIResult ConcreteRecipeAPI::isFullCaptureSupportEnabled(const APICall& call) {
  return featureFlag(call, &featureflags::Flags::FullCaptureSupport);
}
APIResult ConcreteRecipeAPI::isRerenderingEnabled(const APICall& call) {
  return featureFlag(call, &featureflags::Flags::Rerendering);
}
APIResult ConcreteRecipeAPI::isCPUSchedulingEnabled(const APICall& call) {
  return featureFlag(call, &featureflags::Flags::CPUScheduling);
}
APIResult ConcreteRecipeAPI::isDrevikTimelineEnabled(const APICall& call) {
  return featureFlag(call, &featureflags::Flags::DrevikTimeline);
}
APIResult ConcreteRecipeAPI::isJfrCaptureEnabled(const APICall& call) {
  return featureFlag(call, &featureflags::Flags::JfrCapture);
}
APIResult ConcreteRecipeAPI::isDrevikSystemUtilizationEnabled(const APICall& call) {
  return featureFlag(call, &featureflags::Flags::DrevikSystemUtilization);
}

// ---- tools ----

APIResult ConcreteRecipeAPI::getTool(const APICall& call) {
  LogAPICall("getTool");
  if (Error err = CheckArgumentCount(call, "getTool", 2)) return err;
  LUM_REQUIRE_EXEC(call);
  auto name = Decode<std::string>(call, 0);
  if (!name.ok()) return name.error();
  auto version = Decode<std::string>(call, 1);
  if (!version.ok()) return version.error();
  ToolProperties out;
  out.Deployment.Path = exec().GetTool(*name, *version);
  return ToScriptValue(call.Ctx, out);
}

APIResult ConcreteRecipeAPI::getToolCapabilities(const APICall& call) {
  LogAPICall("getToolCapabilities");
  if (Error err = CheckArgumentCount(call, "getToolCapabilities", 2)) return err;
  LUM_REQUIRE_EXEC(call);
  auto index = Decode<int64_t>(call, 0);
  if (!index.ok()) return index.error();
  auto inv = Decode<ToolInvocation>(call, 1);
  if (!inv.ok()) return inv.error();
  auto caps = exec().GetToolCapabilities(*index, inv->ToolName, inv->InvocationIndex);
  if (!caps.ok()) return ThrowEngineErrorValue(call.Ctx, caps.error());
  auto impl = std::make_shared<const ConcreteJSToolCapabilities>(std::move(*caps));
  scriptutils::ScriptValue obj(call.Ctx, JSObjectMake(call.Ctx, nullptr, nullptr));

  JSObjectRef has = scriptutils::MakeHostFunction(
      call.Ctx, "has", [impl](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>& args) -> APIResult {
        if (args.size() != 1 && args.size() != 2) {
          return ThrowMessageText(ctx, "toolCapabilities.has called with wrong number of parameters");
        }
        std::string id;
        if (Error err = DecodeArgument(ctx, args[0], &id)) return err;
        std::optional<std::string> state;
        if (args.size() == 2 && !JSValueIsUndefined(ctx, args[1])) {
          std::string s;
          if (Error err = DecodeArgument(ctx, args[1], &s)) return err;
          state = s;
        }
        auto r = impl->Has(id, state);
        if (!r.ok()) return ThrowEngineErrorValue(ctx, r.error());
        return JSValueMakeBoolean(ctx, *r);
      });
  if (Error err = obj.SetProperty("has", has)) return ThrowEngineErrorValue(call.Ctx, err);

  JSObjectRef get = scriptutils::MakeHostFunction(
      call.Ctx, "get", [impl](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>& args) -> APIResult {
        if (args.size() != 1 && args.size() != 2) {
          return ThrowMessageText(ctx, "toolCapabilities.get called with wrong number of parameters");
        }
        std::string id;
        if (Error err = DecodeArgument(ctx, args[0], &id)) return err;
        std::optional<ComponentTypeArg> type;
        if (args.size() == 2 && !JSValueIsUndefined(ctx, args[1])) {
          ComponentTypeArg t;
          if (Error err = DecodeArgument(ctx, args[1], &t)) return err;
          type = t;
        }
        auto r = impl->Get(id, type);
        if (!r.ok()) return ThrowEngineErrorValue(ctx, r.error());
        if (!*r) return JSValueMakeNull(ctx);
        return ToScriptValue(ctx, **r);
      });
  if (Error err = obj.SetProperty("get", get)) return ThrowEngineErrorValue(call.Ctx, err);

  JSObjectRef list = scriptutils::MakeHostFunction(
      call.Ctx, "list", [impl](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>& args) -> APIResult {
        if (!args.empty()) return ThrowMessageText(ctx, "toolCapabilities.list called with wrong number of parameters");
        auto r = impl->List();
        if (!r.ok()) return ThrowEngineErrorValue(ctx, r.error());
        return ToScriptValue(ctx, *r);
      });
  if (Error err = obj.SetProperty("list", list)) return ThrowEngineErrorValue(call.Ctx, err);
  return obj.Get();
}

Result<RunToolConfigurationsArg> ConcreteRecipeAPI::parseToolConfigurations(JSContextRef ctx, JSValueRef value) const {
  scriptutils::ScriptValue top(ctx, value);
  if (!top.IsObject()) return errors::New("tool configurations must be an object");
  auto configs = top.Property("toolConfigs");
  if (!configs.ok()) return configs.error();
  if (!configs->IsObject() || !JSValueIsArray(ctx, configs->Get())) return errors::New("toolConfigs must be an array");
  auto length = configs->Property("length");
  if (!length.ok()) return length.error();
  double n = JSValueToNumber(ctx, length->Get(), nullptr);
  std::vector<std::shared_ptr<capabilities::CapabilityRequest>> requests;
  for (int64_t i = 0; i < static_cast<int64_t>(n); ++i) {
    JSValueRef exc = nullptr;
    JSValueRef elem = JSObjectGetPropertyAtIndex(ctx, configs->Object(), static_cast<unsigned>(i), &exc);
    if (exc != nullptr)
      return Error(std::make_shared<scriptutils::ScriptException>(scriptutils::ScriptValue(ctx, exc)));
    scriptutils::ScriptValue e(ctx, elem);
    if (!e.IsObject()) return errors::New("tool configuration must be an object");
    auto req = e.Property("capabilityRequest");
    if (!req.ok()) return req.error();
    if (req->IsUndefined()) {
      requests.push_back(nullptr);
      continue;
    }
    auto plain = scriptutils::ExportValue(ctx, req->Get());
    Error perr;
    if (!plain.ok()) {
      perr = plain.error();
    } else {
      auto json = ValueToJSON(*plain);
      if (!json.ok()) {
        perr = json.error();
      } else {
        auto parsed = capabilities::ParseCapabilityRequest(*json);
        if (parsed.ok()) {
          requests.push_back(std::make_shared<capabilities::CapabilityRequest>(std::move(*parsed)));
          continue;
        }
        perr = parsed.error();
      }
    }
    return tool::invalidCounterCollectionError(perr);
  }

  auto plain = scriptutils::ExportValue(ctx, value);
  if (!plain.ok()) return plain.error();
  if (plain->kind() != Value::Kind::Map) return errors::New("tool configurations must be a plain object");
  Value tree = *plain;
  auto it = tree.AsMap().find("toolConfigs");
  if (it == tree.AsMap().end() || it->second.kind() != Value::Kind::List) {
    return errors::New("toolConfigs must be an array of plain objects");
  }
  for (auto& e : it->second.AsList()) {
    if (e.kind() != Value::Kind::Map) return errors::New("tool configuration must be a plain object");
    e.AsMap().erase("capabilityRequest");
  }
  RunToolConfigurationsArg out;
  if (Error err = scriptutils::parseObjectWithRegex(tree, &out, {std::regex("capabilityRequest$")}, true, {})) {
    return err;
  }
  for (size_t i = 0; i < out.ToolConfigs.size() && i < requests.size(); ++i) {
    out.ToolConfigs[i].CapabilityRequest = requests[i];
  }
  return out;
}

Result<std::vector<tool::IntegrationContext>> ConcreteRecipeAPI::toolConfigurationToIntegrationContext(
    const std::vector<ToolConfiguration>& configs) const {
  std::vector<tool::IntegrationContext> out;
  const auto& rc = execCtx->GetRecipeCtx();
  auto versions = execCtx->ToolVersions();
  for (const auto& c : configs) {
    auto v = versions.find(c.Name);
    if (v == versions.end()) {
      return message::WithMetadata(message::New("engine.recipe.MISSING_TOOL_DEPENDENCY"),
                                   {{"toolIntegration", c.Name}, {"recipe", rc.Metadata.Name}});
    }
    auto w = extractWorkload(c.Workload);
    if (!w.ok()) return w.error();
    if (execCtx->ToolsDir().empty()) {
      return message::WithMetadata(message::New("engine.recipe.TOOLS_ROOT_MISSING"),
                                   {{"toolIntegration", c.Name}, {"recipe", rc.Metadata.Name}});
    }
    tool::IntegrationContext ic;
    ic.Name = c.Name;
    ic.Version = v->second;
    ic.Params = c.Params;
    ic.Env = c.Env;
    ic.CapabilityRequest = c.CapabilityRequest;
    ic.Workload = *w;
    ic.WorkingDir = rc.OutputDir;
    ic.Timeout = static_cast<uint32_t>(rc.Timeout.count());
    ic.FeatureFlags = execCtx->GetFeatureFlags();
    out.push_back(std::move(ic));
  }
  return out;
}

capabilityDiscoveryKey ConcreteRecipeAPI::discoveryKey(const tool::IntegrationContext& c) {
  recipe::DiscoveryCacheContext current = execCtx->GetDiscoveryCacheContext();
  if (!(current == discoveryCacheContext)) {
    discovery.reset();
    discoveryCacheContext = current;
  }
  if (current.Empty()) return {};
  nlohmann::json j;
  j["Name"] = c.Name;
  j["Version"] = c.Version;
  if (c.Params) {
    auto p = scriptutils::EncodeJSON(*c.Params);
    if (!p.ok()) return {};
    // Re-parsed unordered so that map keys are written in key order.
    j["Params"] = nlohmann::json::parse(p->dump());
  } else {
    j["Params"] = nullptr;
  }
  j["Workload"] = WorkloadJSON(c.Workload.get());
  j["Env"] = c.Env;
  j["Full"] = c.FeatureFlags.FullCaptureSupport;
  j["Timeline"] = c.FeatureFlags.DrevikTimeline;
  j["Scheduling"] = c.FeatureFlags.CPUScheduling;
  if (c.CapabilityRequest) {
    j["Request"] = {{"required", c.CapabilityRequest->Required}, {"optional", c.CapabilityRequest->Optional}};
  } else {
    j["Request"] = nullptr;
  }
  try {
    return capabilityDiscoveryKey{current, j.dump()};
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<tool::ProbeResult> ConcreteRecipeAPI::cachedDiscovery(const tool::IntegrationContext& c) {
  capabilityDiscoveryKey key = discoveryKey(c);
  if (key.Empty() || !discovery) return std::nullopt;
  auto it = discovery->find(key);
  if (it == discovery->end()) return std::nullopt;
  return it->second;
}

Result<tool::ProbeResult> ConcreteRecipeAPI::cloneDiscovery(const tool::ProbeResult& result) {
  auto j = scriptutils::EncodeJSON(result);
  if (!j.ok()) return j.error();
  nlohmann::ordered_json copy;
  try {
    copy = nlohmann::ordered_json::parse(j->dump());
  } catch (const std::exception& ex) {
    return errors::New(ex.what());
  }
  Value tree = JSONToValue(copy);
  // Numbers come back as floating-point numbers, as from any JSON text.
  std::function<Value(const Value&)> floats = [&](const Value& v) -> Value {
    if (v.kind() == Value::Kind::Int) return Value(static_cast<double>(v.AsInt()));
    if (v.kind() == Value::Kind::List) {
      ValueList l;
      for (const auto& e : v.AsList()) l.push_back(floats(e));
      return Value(std::move(l));
    }
    if (v.kind() == Value::Kind::Map) {
      ValueMap m;
      for (const auto& [k, e] : v.AsMap()) m[k] = floats(e);
      return Value(std::move(m));
    }
    return v;
  };
  tree = floats(tree);
  tool::ProbeResult out;
  if (Error err = scriptutils::parseObjectWithRegex(tree, &out, {std::regex(".*")}, true, {})) return err;
  return out;
}

APIResult ConcreteRecipeAPI::probeTools(const APICall& call) {
  LogAPICall("probeTools");
  if (Error err = CheckArgumentCount(call, "probeTools", 1)) return err;
  LUM_REQUIRE_EXEC(call);
  auto parsed = parseToolConfigurations(call.Ctx, call.Args[0]);
  if (!parsed.ok()) return ThrowErrorObject(call.Ctx, parsed.error());
  auto contexts = toolConfigurationToIntegrationContext(parsed->ToolConfigs);
  if (!contexts.ok()) return ThrowEngineErrorValue(call.Ctx, contexts.error());
  const size_t n = contexts->size();
  std::vector<tool::ProbeResult> results(n);
  std::vector<tool::IntegrationContext> to_probe;
  std::vector<size_t> probe_index;
  for (size_t i = 0; i < n; ++i) {
    if (auto hit = cachedDiscovery((*contexts)[i])) {
      auto copy = cloneDiscovery(*hit);
      if (!copy.ok()) return ThrowErrorObject(call.Ctx, copy.error());
      results[i] = std::move(*copy);
    } else {
      to_probe.push_back((*contexts)[i]);
      probe_index.push_back(i);
    }
  }
  if (!to_probe.empty()) {
    std::vector<tool::ProbeResult> probed;
    std::vector<Error> errs;
    exec().ProbeToolsFromIntegrations(context, cmdStateCh, to_probe, probed, errs);
    std::vector<Error> present;
    for (const auto& e : errs) {
      if (e) present.push_back(e);
    }
    if (!present.empty()) return ThrowErrorObject(call.Ctx, errors::Join(present));
    for (size_t j = 0; j < probe_index.size() && j < probed.size(); ++j) results[probe_index[j]] = probed[j];
  }
  for (size_t i = 0; i < n; ++i) {
    capabilityDiscoveryKey key = discoveryKey((*contexts)[i]);
    if (key.Empty()) continue;
    auto copy = cloneDiscovery(results[i]);
    if (!copy.ok()) return ThrowErrorObject(call.Ctx, copy.error());
    if (!discovery) discovery.emplace();
    (*discovery)[key] = std::move(*copy);
  }
  for (size_t i = 0; i < n; ++i) (*contexts)[i].Discovery = std::make_shared<tool::ProbeResult>(results[i]);
  std::vector<tool::ProbeResult> validated;
  std::vector<Error> errs;
  exec().ValidateToolsFromIntegrations(context, cmdStateCh, *contexts, validated, errs);
  std::vector<Error> present;
  for (const auto& e : errs) {
    if (e) present.push_back(e);
  }
  if (!present.empty()) return ThrowErrorObject(call.Ctx, errors::Join(present));
  auto arr = scriptutils::ValuesToScriptArray(*vm, validated);
  if (!arr.ok()) return ThrowEngineErrorValue(call.Ctx, arr.error());
  return arr->Get();
}

std::vector<Error> ConcreteRecipeAPI::runToolsImpl(const std::vector<ToolConfiguration>& configs) {
  auto contexts = toolConfigurationToIntegrationContext(configs);
  if (!contexts.ok()) return {contexts.error()};
  for (auto& c : *contexts) {
    if (auto hit = cachedDiscovery(c)) {
      auto copy = cloneDiscovery(*hit);
      if (!copy.ok()) return {copy.error()};
      c.Discovery = std::make_shared<tool::ProbeResult>(std::move(*copy));
    }
  }
  discovery.reset();
  std::vector<Error> errs;
  auto cleanup = exec().RunToolIntegrations(context, cmdStateCh, *contexts, errs);
  if (cleanup && deferredActions) deferredActions->AddAction(std::move(cleanup));
  return errs;
}

APIResult ConcreteRecipeAPI::runTools(const APICall& call) {
  LogAPICall("runTools");
  if (Error err = CheckArgumentCount(call, "runTools", 1)) return err;
  LUM_REQUIRE_EXEC(call);
  auto parsed = parseToolConfigurations(call.Ctx, call.Args[0]);
  if (!parsed.ok()) {
    return ThrowErrorObject(
        call.Ctx,
        errors::Wrap("runTools called with invalid arguments: could not parse as either RunToolConfigurationsArg",
                     parsed.error()));
  }
  for (const auto& err : runToolsImpl(parsed->ToolConfigs)) {
    if (err) return ThrowErrorObject(call.Ctx, err);
  }
  return Undefined(call.Ctx);
}

}  // namespace lumetra::recipeparser
