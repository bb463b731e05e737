// The target and workload of the recipe API: the workload records scripts
// see and hand back, and the collected target description.
#include "quarv-engine/recipeparser/concrete_api.h"

#include <regex>

#include "quarv-engine/recipeparser/concrete_api_support.h"

namespace lumetra::recipeparser {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;

namespace {

// The kind of Data depends on the type: an integer for attach, a host record for launch and
// androidLaunch, an empty string for systemWide. A type not handled here leaves Type empty, which
// getWorkload turns into an exception.
WorkloadArg WorkloadToArg(const tool::Workload& w) {
  WorkloadArg out;
  // extractWorkload refuses attach data without this mark, so a process id written by a script
  // itself is not accepted.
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
      // The host object owns a copy of the data, so the script's value stays valid independently
      // of the workload it was made from.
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

// Gives the typed record behind a value, or null if the value is anything else. The address of
// T::Fields() serves as the type tag that makes the cast from untyped data valid, so Fields() has
// to return the same object on each call.
template <typename T>
const T* EngineRecord(const Value& v) {
  if (v.kind() != Value::Kind::Host || !v.AsHost()) return nullptr;
  if (v.AsHost()->Record() != &T::Fields()) return nullptr;
  return static_cast<const T*>(v.AsHost()->Data());
}

}  // namespace

namespace concreteapi {

// A field that is left out here can't tell two cache keys apart: configurations that differ only
// in it would share one discovery. A new workload field that matters to probing therefore belongs
// here too.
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
    // A system-wide workload ends here, with Type as its only key.
    default:
      break;
  }
  return j;
}

}  // namespace concreteapi

// The way back from WorkloadToArg, for records that a script got from getWorkload or wrote itself.
// Type names are compared exactly, so "Attach" ends in the error at the bottom.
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
    // A record that came from getWorkload is taken over whole, environment included. Any other
    // value is parsed field by field, where only Environment and UseShell may be absent:
    // {RawCommand: "x", WorkingDir: "/"} fails because Command is missing. The parse call returns
    // an error, so a true condition means failure.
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
  // Data is not looked at for this type, so a script may pass any value there.
  if (type == "systemWide") return std::shared_ptr<const tool::Workload>(std::make_shared<tool::WorkloadSystemWide>());
  if (type == "androidLaunch") {
    AndroidLaunchWorkloadData d;
    // Same two ways as for launch, with ActivityArguments as the optional field. {PackageName:
    // "p"} fails for want of ActivityName.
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

APIResult ConcreteRecipeAPI::getWorkload(const APICall& call) {
  LogAPICall("getWorkload");
  if (Error err = CheckArgumentCount(call, "getWorkload", 0)) return err;
  LUM_REQUIRE_EXEC(call);
  const auto& w = exec().GetRecipeCtx().ResolvedWorkload;
  // An absent workload and one of an unhandled type give the script the same message.
  if (!w) return ThrowMessageText(call.Ctx, "workload has invalid type");
  WorkloadArg arg = WorkloadToArg(*w);
  if (arg.Type.empty()) return ThrowMessageText(call.Ctx, "workload has invalid type");
  return scriptutils::RecordToScript(call.Ctx, arg).Get();
}

APIResult ConcreteRecipeAPI::targetInfo(const APICall& call) {
  LUM_REQUIRE_EXEC(call);
  auto d = exec().TargetInfo();
  // Without a target description the script gets null and no exception, so it has to test the
  // result before reading Os or CPUs.
  if (!d) return JSValueMakeNull(call.Ctx);
  TargetDescriptionArg out;
  out.Os = OsInfoArg{d->Os.OSFamily, d->Os.OSDescription, d->Os.KernelVersion};
  out.PrimaryCPUName = d->PrimaryCPUName;
  for (const auto& c : d->CPUs) out.CPUs.push_back(CPUDescriptionArg{c.CoreNumber, c.ClusterID, c.Midr, c.Name});
  for (const auto& c : d->ClusterInfo) out.ClusterInfo.push_back(ClusterDescriptionArg{c.ClusterID, c.Name});
  return ToScriptValue(call.Ctx, out);
}

}  // namespace lumetra::recipeparser
