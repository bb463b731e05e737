#pragma once
// The engine value tree: what the engine makes of a script value before it is
// decoded into a record. Objects become maps, arrays lists, integral numbers
// integers and other numbers doubles; strings, booleans, functions (as
// references) and host objects (records or errors handed to the script) keep
// their kind; null and undefined become absent.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/interpreter.h"

namespace lumetra::scriptutils {

class HostObject;
class Value;

using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

// A script function as seen by the engine: a handle that can be wrapped back
// into a callable value of the same interpreter. An empty reference is what
// decoding leaves for an absent function.
class FunctionRef {
 public:
  FunctionRef() = default;
  explicit FunctionRef(ScriptValue fn) : fn_(std::move(fn)) {}
  const ScriptValue& Script() const { return fn_; }
  bool Empty() const { return !fn_.Present(); }
  bool operator==(const FunctionRef& other) const { return fn_.Get() == other.fn_.Get(); }

 private:
  ScriptValue fn_;
};

class Value {
 public:
  enum class Kind { Absent, Bool, Int, Double, String, List, Map, Function, Host };

  Value() = default;
  Value(std::nullptr_t) {}                                        // NOLINT
  Value(bool b) : v_(b) {}                                        // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                   // NOLINT
  Value(int64_t v) : v_(v) {}                                     // NOLINT
  Value(double v) : v_(v) {}                                      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                      // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                    // NOLINT
  Value(ValueList l) : v_(std::move(l)) {}                        // NOLINT
  Value(ValueMap m) : v_(std::move(m)) {}                         // NOLINT
  Value(FunctionRef f) : v_(std::move(f)) {}                      // NOLINT
  Value(std::shared_ptr<const HostObject> h) : v_(std::move(h)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsAbsent() const { return kind() == Kind::Absent; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const ValueList& AsList() const { return std::get<ValueList>(v_); }
  ValueList& AsList() { return std::get<ValueList>(v_); }
  const ValueMap& AsMap() const { return std::get<ValueMap>(v_); }
  ValueMap& AsMap() { return std::get<ValueMap>(v_); }
  const FunctionRef& AsFunction() const { return std::get<FunctionRef>(v_); }
  const std::shared_ptr<const HostObject>& AsHost() const { return std::get<std::shared_ptr<const HostObject>>(v_); }

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, ValueList, ValueMap, FunctionRef,
               std::shared_ptr<const HostObject>>
      v_;
};

// The engine's name of a value's kind ("string", "int64", "float64", "bool",
// "list", "map", "function", the record's name for a host record, "nil").
std::string KindName(const Value& v);

// The default text form of a value (the "%v" of messages): a text as it is,
// true/false, numbers in their shortest form (1e+06 for a million as a
// double), lists as "[a b]", maps as "map[k:v]", absent as "<nil>".
std::string FormatValue(const Value& v);
// The shortest text of a double in the default form ("0.5", "1e+21").
std::string FormatDouble(double d);

// Limits of one export of a script value.
inline constexpr int kMaxExportDepth = 256;
inline constexpr int64_t kMaxExportValues = 1048576;

// The value tree of a script value. Fails on a cycle ("type mismatch: cyclic
// values are not allowed"), past kMaxExportDepth levels of nesting, past
// kMaxExportValues values, past the interpreter's heap limit in bytes of
// text (strings and keys, counted at each place they are referenced from)
// and with the exception of a throwing getter.
Result<Value> ExportValue(JSContextRef ctx, JSValueRef value);

// The script value of a tree: maps as plain objects, lists as arrays, absent
// as null, host objects and functions as themselves.
JSValueRef ValueToJS(JSContextRef ctx, const Value& v);

}  // namespace lumetra::scriptutils
