#include "quarv-engine/recipeparser/concrete_api.h"

#include <regex>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipeparser/concrete_api_support.h"
#include "quarv-engine/recipeparser/runcommand.h"
#include "quarv-engine/run/relpath.h"

namespace lumetra::recipeparser {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;

// ---- shared helpers ----

namespace concreteapi {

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

JSValueRef Undefined(JSContextRef ctx) { return JSValueMakeUndefined(ctx); }

std::string IntText(int64_t v) { return std::to_string(v); }

Error ArgCountText(const APICall& call, std::string text) { return ThrowMessageText(call.Ctx, text); }

}  // namespace concreteapi

using concreteapi::ArgCountText;
using concreteapi::Decode;
using concreteapi::Undefined;

std::string convertScriptValuesToString(JSContextRef ctx, const std::vector<JSValueRef>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += scriptutils::ValueText(ctx, values[i]);
  }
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

// Flows without a run (parameter checks) have no execution context; their
// lines go to the logger of the stage's context.
// What a script logs or tells the user never shows a secret input's value:
// the run's log, the daemon's log and support packages keep these lines.
std::string ConcreteRecipeAPI::maskSecrets(std::string text) {
  if (execCtx == nullptr) return text;
  const auto mask = recipe::TextMask(exec().GetRecipeCtx());
  return mask ? mask(std::move(text)) : text;
}

APIResult ConcreteRecipeAPI::logInfo(const APICall& call) {
  std::string text = maskSecrets(convertScriptValuesToString(call.Ctx, call.Args));
  if (execCtx == nullptr) {
    logx::FromContext(context).Info(text);
  } else {
    exec().LogInfo(context, text);
  }
  return Undefined(call.Ctx);
}

APIResult ConcreteRecipeAPI::logWarn(const APICall& call) {
  std::string text = maskSecrets(convertScriptValuesToString(call.Ctx, call.Args));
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
                          maskSecrets(scriptutils::ValueText(call.Ctx, call.Args[1])));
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

}  // namespace lumetra::recipeparser
