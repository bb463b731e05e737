#pragma once
// Engine values shown to scripts as host objects (records and engine errors),
// the rule that names their fields and methods, the global `lumetra` and the
// direct call of a script function.

#include <JavaScriptCore/JavaScript.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::scriptutils {

// The text with its first UTF-8 character lowered by the Unicode rules; the
// rest is kept as it is.
std::string lowerFirstRune(std::string_view text);

// True for texts that are JavaScript identifiers (letters, digits, "_" and
// "$", not starting with a digit; characters beyond ASCII count as letters).
bool IsScriptIdentifier(std::string_view name);

// How the fields and methods of engine records are named for scripts.
class JsonFieldNameMapper {
 public:
  bool LowercaseMethodNames = false;

  // The JSON tag's name (before the first comma); the member's own name when
  // the tag gives none; empty (invisible) for "-" and for names that are no
  // identifier.
  std::string FieldName(const RecordDesc& record, const FieldDesc& field) const;
  std::string MethodName(const RecordDesc* record, std::string_view method) const;
};

// The host object holding `host`.
JSObjectRef MakeHostObject(JSContextRef ctx, std::shared_ptr<const HostObject> host);
// What a host object of the engine holds; null for any other value.
std::shared_ptr<const HostObject> HostObjectOf(JSContextRef ctx, JSValueRef value);

// A record handed to a script: a copy of `record` shown by the naming rule.
template <typename T>
ScriptValue RecordToScript(JSContextRef ctx, const T& record) {
  const auto& desc = static_cast<const RecordDesc&>(TypeOf<T>());
  return ScriptValue(ctx, MakeHostObject(ctx, std::make_shared<RecordHost>(desc, std::make_shared<const T>(record))));
}

// The script value of a typed engine value: records as host objects, lists
// as arrays, maps as plain objects, absent optionals as null.
JSValueRef TypedToJS(JSContextRef ctx, const TypeDesc& type, const void* obj);

// An engine failure as a script Error: its `message` is the error's text and
// its `value` a host object holding the error (method `Error`).
JSObjectRef MakeEngineErrorObject(JSContextRef ctx, const Error& err);

// An engine failure as a plain script value: a host object holding the
// error whose string conversion is the error's text (method `Error` too). It
// is no Error object and carries no `value`.
JSObjectRef MakeEngineErrorValue(JSContextRef ctx, const Error& err);
// Creates a plain object with `engineVersion` and stores it as the global
// `lumetra`.
Error SetLumetraGlobal(Interpreter& interp);
// Sets `engineVersion` of the object to the engine's version text.
Error SetLumetraMetadata(const ScriptValue& object);
// The version text scripts see.
std::string ScriptEngineVersion();

// Calls the referenced function on the calling task; a returned promise is
// returned as it is. "exec function is not callable" when the reference
// yields no callable value; a script exception comes back unchanged.
Result<ScriptValue> ExecuteFunction(Interpreter& interp, const FunctionRef& fn, const std::vector<ScriptValue>& args,
                                    const ScriptValue& receiver, CallLimits limits = {});

}  // namespace lumetra::scriptutils
