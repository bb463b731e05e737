#pragma once
// The one decoder of values that scripts hand to the engine, the strict
// checks that precede it, and the conversion of engine records into script
// values through their JSON form.

#include <cstddef>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::scriptutils {

using Patterns = std::vector<std::regex>;

// The identity of a visited map or list in the strict null check.
struct strictValueIdentity {
  int Kind = 0;
  const void* Data = nullptr;
  size_t Length = 0;
  auto operator<=>(const strictValueIdentity&) const = default;
};

// The failure of the lenient decoder: every problem as a sorted "* " line
// under "%d error(s) decoding:" and a blank line.
class DecodeErrors final : public ErrorValue {
 public:
  explicit DecodeErrors(std::vector<std::string> lines);
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Text() const override;

 private:
  std::vector<std::string> lines_;
};

// Decodes a script value into `dest` (see parseObjectWithRegex); a missing
// value fails with "argument is nil", null and undefined with "type
// mismatch". Strict mode first refuses null values and cycles.
Error parseObjectFromJSWithRegex(const ScriptValue& value, const TypeDesc& type, void* dest,
                                 const Patterns& allowed_unset, bool lenient, const Patterns& allowed_unused);
template <typename T>
Error parseObjectFromJSWithRegex(const ScriptValue& value, T* dest, const Patterns& allowed_unset, bool lenient,
                                 const Patterns& allowed_unused) {
  return parseObjectFromJSWithRegex(value, TypeOf<T>(), dest, allowed_unset, lenient, allowed_unused);
}

// Decodes an exported tree into `dest`. Keys match JSON names exactly, then
// ignoring case; record fields left unset and keys nobody knows fail with
// "has unset fields: ..." and "has unused fields: ..." unless a pattern
// excuses their path.
Error parseObjectWithRegex(const Value& tree, const TypeDesc& type, void* dest, const Patterns& allowed_unset,
                           bool lenient, const Patterns& allowed_unused);
template <typename T>
Error parseObjectWithRegex(const Value& tree, T* dest, const Patterns& allowed_unset, bool lenient,
                           const Patterns& allowed_unused) {
  return parseObjectWithRegex(tree, TypeOf<T>(), dest, allowed_unset, lenient, allowed_unused);
}

// "type mismatch: null is not allowed" for an absent value anywhere in the
// tree; "type mismatch: cyclic values are not allowed" for a container met
// again below itself.
Error rejectNilValues(const Value& value, std::set<strictValueIdentity>& seen);

// The first place where the tree does not fit the expected type.
struct TypeMismatch {
  std::string Path;
  std::string Expected;
  bool Found = false;
};
TypeMismatch strictTypeMismatch(const Value& value, const TypeDesc& expected, const std::string& path);

// The engine's JSON form of a typed value: records by their JSON names, in
// field order, honouring "-" and omitempty.
Result<nlohmann::ordered_json> EncodeJSON(const TypeDesc& type, const void* obj);
template <typename T>
Result<nlohmann::ordered_json> EncodeJSON(const T& value) {
  return EncodeJSON(TypeOf<T>(), &value);
}

// A value as a plain script object by way of its JSON form (numbers become
// doubles); fails for values whose JSON form is no object.
Result<ScriptValue> ValueToScriptObject(Interpreter& interp, const TypeDesc& type, const void* obj);
template <typename T>
Result<ScriptValue> ValueToScriptObject(Interpreter& interp, const T& value) {
  return ValueToScriptObject(interp, TypeOf<T>(), &value);
}
// A list of values as a script array of plain objects.
template <typename T>
Result<ScriptValue> ValuesToScriptArray(Interpreter& interp, const std::vector<T>& values);
Result<ScriptValue> JSONObjectsToScriptArray(Interpreter& interp, const std::vector<nlohmann::ordered_json>& objects);

template <typename T>
Result<ScriptValue> ValuesToScriptArray(Interpreter& interp, const std::vector<T>& values) {
  std::vector<nlohmann::ordered_json> objects;
  for (const auto& v : values) {
    auto j = EncodeJSON(v);
    if (!j.ok()) return j.error();
    objects.push_back(std::move(j).value());
  }
  return JSONObjectsToScriptArray(interp, objects);
}

}  // namespace lumetra::scriptutils
