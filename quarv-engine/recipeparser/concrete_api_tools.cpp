// The tool runs of the recipe API: tool lookup, capability objects, the
// parsing of tool configurations, probing with its discovery cache, and
// running.
#include "quarv-engine/recipeparser/concrete_api.h"

#include <regex>

#include "quarv-engine/message/message.h"
#include "quarv-engine/recipeparser/concrete_api_support.h"
#include "quarv-engine/tool/counters.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::recipeparser {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;
using concreteapi::Decode;
using concreteapi::JSONToValue;
using concreteapi::Undefined;
using concreteapi::ValueToJSON;
using concreteapi::WorkloadJSON;

namespace {

ToolCapability CapabilityForScript(const run::ToolCapability& c) {
  ToolCapability out;
  out.State = c.State;
  // A fresh tree per call: nothing the script changes reaches the store.
  out.Payload = c.Payload ? JSONToValue(*c.Payload) : Value();
  out.ComponentType = ComponentTypeArg{c.ComponentType.Name, c.ComponentType.SchemaVersion};
  return out;
}

}  // namespace

bool capabilityDiscoveryKey::operator<(const capabilityDiscoveryKey& o) const {
  return std::tie(cacheContext.Connection, cacheContext.ToolsDir, configuration) <
         std::tie(o.cacheContext.Connection, o.cacheContext.ToolsDir, o.configuration);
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
  std::string text;
  try {
    text = j->dump();
  } catch (const std::exception& ex) {
    return errors::New(ex.what());
  }
  auto parsed = util::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const util::OrderedJSON& copy = *parsed;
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
