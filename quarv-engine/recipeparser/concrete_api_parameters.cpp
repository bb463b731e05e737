// The parameters of the recipe API: bound run parameters, render parameters
// and their defaults.
#include "quarv-engine/recipeparser/concrete_api.h"

#include "quarv-engine/recipeparser/concrete_api_support.h"

namespace lumetra::recipeparser {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;
using concreteapi::Decode;
using concreteapi::Undefined;

namespace {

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

}  // namespace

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

}  // namespace lumetra::recipeparser
