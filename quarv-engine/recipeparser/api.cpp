#include "quarv-engine/recipeparser/api.h"

#include "quarv-engine/logging/logx/logx.h"

namespace lumetra::recipeparser {

namespace {

using R = RecipeAPI;

constexpr std::array<APIRow, 14> kReadyNames = {{
    {"probeTools", &R::probeTools},
    {"logInfo", &R::logInfo},
    {"logWarn", &R::logWarn},
    {"getParameter", &R::getParameter},
    {"getWorkload", &R::getWorkload},
    {"getTool", &R::getTool},
    {"readHostFile", &R::readHostFile},
    {"getTelemetrySpecification", &R::getTelemetrySpecification},
    {"targetInfo", &R::targetInfo},
    {"runCommand", &R::runCommand},
    {"isFullCaptureSupportEnabled", &R::isFullCaptureSupportEnabled},
    {"isJfrCaptureEnabled", &R::isJfrCaptureEnabled},
    {"isDrevikSystemUtilizationEnabled", &R::isDrevikSystemUtilizationEnabled},
    {"isDrevikTimelineEnabled", &R::isDrevikTimelineEnabled},
}};

constexpr std::array<APIRow, 17> kRunNames = {{
    {"getWorkload", &R::getWorkload},
    {"getParameter", &R::getParameter},
    {"getTool", &R::getTool},
    {"runTools", &R::runTools},
    {"probeTools", &R::probeTools},
    {"logInfo", &R::logInfo},
    {"logWarn", &R::logWarn},
    {"writeUserMessage", &R::writeUserMessage},
    {"targetInfo", &R::targetInfo},
    {"readHostFile", &R::readHostFile},
    {"getTelemetrySpecification", &R::getTelemetrySpecification},
    {"retrieveFile", &R::retrieveFile},
    {"runCommand", &R::runCommand},
    {"isFullCaptureSupportEnabled", &R::isFullCaptureSupportEnabled},
    {"isJfrCaptureEnabled", &R::isJfrCaptureEnabled},
    {"isDrevikSystemUtilizationEnabled", &R::isDrevikSystemUtilizationEnabled},
    {"isDrevikTimelineEnabled", &R::isDrevikTimelineEnabled},
}};

constexpr std::array<APIRow, 14> kRenderNames = {{
    {"getRunDescriptions", &R::getRunDescriptions},
    {"getPrimaryCpuName", &R::getPrimaryCPUName},
    {"getFirstSupportedCpuName", &R::getFirstSupportedCPUName},
    {"listRunComponents", &R::listRunComponents},
    {"getToolCapabilities", &R::getToolCapabilities},
    {"readRunComponent", &R::readRunComponent},
    {"getRenderParameter", &R::getRenderParameter},
    {"getRenderParameters", &R::getRenderParameters},
    {"setDefaultRenderParameter", &R::setDefaultRenderParameter},
    {"logInfo", &R::logInfo},
    {"logWarn", &R::logWarn},
    {"isRerenderingEnabled", &R::isRerenderingEnabled},
    {"isDrevikTimelineEnabled", &R::isDrevikTimelineEnabled},
    {"isCPUSchedulingEnabled", &R::isCPUSchedulingEnabled},
}};

}  // namespace

const std::array<APIRow, 14>& ReadyStageAPIExposer::Names() { return kReadyNames; }
const std::array<APIRow, 17>& RunStageAPIExposer::Names() { return kRunNames; }
const std::array<APIRow, 14>& RenderStageAPIExposer::Names() { return kRenderNames; }

Error ReadyStageAPIExposer::ExposeAPI(std::shared_ptr<RecipeAPI> api, const scriptutils::ScriptValue& target) const {
  return recipeparser::ExposeAPI(api, target, kReadyNames.data(), kReadyNames.size());
}

Error RunStageAPIExposer::ExposeAPI(std::shared_ptr<RecipeAPI> api, const scriptutils::ScriptValue& target) const {
  return recipeparser::ExposeAPI(api, target, kRunNames.data(), kRunNames.size());
}

Error RenderStageAPIExposer::ExposeAPI(std::shared_ptr<RecipeAPI> api, const scriptutils::ScriptValue& target) const {
  return recipeparser::ExposeAPI(api, target, kRenderNames.data(), kRenderNames.size());
}

Error ExposeAPI(const std::shared_ptr<RecipeAPI>& api, const scriptutils::ScriptValue& target, const APIRow* rows,
                size_t count) {
  if (!api) return errors::New("no recipe API to expose");
  if (!target.IsObject()) return errors::New("recipe API target is not an object");
  for (size_t i = 0; i < count; ++i) {
    const APIRow row = rows[i];
    // The function keeps the operations alive as long as the script keeps
    // the function.
    JSObjectRef fn = scriptutils::MakeHostFunction(
        target.Context(), row.ScriptName,
        [api, row](JSContextRef ctx, JSObjectRef receiver, const std::vector<JSValueRef>& args) -> APIResult {
          return ((*api).*(row.Operation))(APICall{ctx, receiver, args});
        });
    if (Error err = target.SetProperty(row.ScriptName, fn)) return err;
  }
  return scriptutils::SetLumetraMetadata(target);
}

void LogAPICall(std::string_view script_name) {
  logx::DefaultLogger()->Debug("Recipe API: " + std::string(script_name));
}

Error CheckArgumentCount(const APICall& call, std::string_view script_name, size_t want, std::string_view text) {
  if (call.Args.size() == want) return nullptr;
  if (!text.empty()) return ThrowMessageText(call.Ctx, text);
  return ThrowMessageText(call.Ctx, std::string(script_name) + " called with wrong number of parameters");
}

Error ThrowMessageText(JSContextRef ctx, std::string_view text) {
  return std::make_shared<scriptutils::ScriptException>(
      scriptutils::ScriptValue(ctx, scriptutils::MakeString(ctx, text)));
}

Error ThrowEngineErrorValue(JSContextRef ctx, const Error& err) {
  return std::make_shared<scriptutils::ScriptException>(
      scriptutils::ScriptValue(ctx, scriptutils::MakeEngineErrorValue(ctx, err)));
}

Error ThrowErrorObject(JSContextRef ctx, const Error& err) {
  return std::make_shared<scriptutils::ScriptException>(
      scriptutils::ScriptValue(ctx, scriptutils::MakeEngineErrorObject(ctx, err)));
}

Error DecodeArgument(JSContextRef ctx, JSValueRef value, const scriptutils::TypeDesc& type, void* dest,
                     const scriptutils::Patterns& optional) {
  Error err = scriptutils::parseObjectFromJSWithRegex(scriptutils::ScriptValue(ctx, value), type, dest, optional,
                                                      true, {});
  if (!err) return nullptr;
  return ThrowEngineErrorValue(ctx, err);
}

}  // namespace lumetra::recipeparser
