/*
 * Converts script values of the JavaScriptCore engine into the Value tree and back, and compares,
 * names and prints such trees. ExportValue walks a script value with one Exporter, whose Export,
 * Object, Array and Map call each other recursively and draw on one shared budget of values and
 * text bytes. ValueToJS goes the other way through BuildJS, run as a single interpreter step.
 * Script getters and setters can run during both conversions, so property reads go through
 * Interpreter::Step and failures come back as errors. FormatValue and KindName read a finished
 * tree without touching the script engine.
 */
#include "quarv-engine/scriptutils/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/types.h"

namespace lumetra::scriptutils {

// Kinds must match first, so the integer 1 and the double 1.0 are unequal. Host objects compare by
// pointer identity, not by content. Lists and maps come back here for their elements, and a NaN
// makes the tree that holds it unequal to itself.
bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Host:
      return AsHost() == other.AsHost();
    default:
      return v_ == other.v_;
  }
}

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      return "nil";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int64";
    case Value::Kind::Double:
      return "float64";
    case Value::Kind::String:
      return "string";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Map:
      return "map";
    case Value::Kind::Function:
      return "function";
    case Value::Kind::Host:
      // A host object with a record takes the record's name; one without is reported as an error.
      if (const RecordDesc* r = v.AsHost()->Record()) return r->Name();
      return "error";
  }
  return "unknown";
}

std::string FormatDouble(double d) {
  // NaN and the infinities have no exponent in their to_chars text, so they must leave before the
  // parsing below looks for the 'e'.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits and decimal exponent, then the %g rule: exponent form
  // below 1e-4 and from 1e+06 (at shortest precision).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // The sign is read from the text, not from d < 0, so that negative zero keeps it and prints as
  // "-0".
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  // atoi takes the signed exponent as it stands: "+06" gives 6 and "-05" gives -5.
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // 1500000 arrives as digits "15" with exponent 6 and becomes "1.5e+06"; 100000 has exponent 5
  // and stays "100000".
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    std::string ex = std::to_string(std::abs(exp));
    // The exponent has at least two digits, so 6 is written "06" while 21 stays as it is.
    if (ex.size() < 2) ex = "0" + ex;
    out += ex;
  } else if (exp < 0) {
    // 0.00025 has digits "25" and exponent -4, so three zeros go between the point and the digits.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // The number of digits before the decimal point. 1234.5 has exponent 3, so the point follows
    // four digits; 100 has the single digit "1" and is padded with two zeros.
    auto point = static_cast<size_t>(exp + 1);
    if (digits.size() <= point) {
      out = digits + std::string(point - digits.size(), '0');
    } else {
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return negative ? "-" + out : out;
}

// Strings are written without quotes or escapes, so the text is for messages and can't be parsed
// back: a list of "a" and "b" and a list of the one string "a b" both give "[a b]".
std::string FormatValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      return "<nil>";
    case Value::Kind::Bool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(v.AsInt());
    case Value::Kind::Double:
      return FormatDouble(v.AsDouble());
    case Value::Kind::String:
      return v.AsString();
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += " ";
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      bool first = true;
      // ValueMap iterates in key order, so equal maps print alike whatever order their fields were
      // added in.
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + FormatValue(e);
      }
      return out + "]";
    }
    case Value::Kind::Function:
      return "<function>";
    case Value::Kind::Host:
      if (Error err = v.AsHost()->EngineError()) return errors::TextOf(err);
      return "<" + KindName(v) + ">";
  }
  return {};
}

namespace {

// State of one export. The counters add up over the whole tree and are not reset, so an instance
// serves a single top-level Export call.
class Exporter {
 public:
  explicit Exporter(JSContextRef ctx)
      : ctx_(ctx),
        interp_(Interpreter::FromContext(ctx)),
        max_text_(interp_ != nullptr ? interp_->HeapLimit() : kDefaultHeapLimit) {}

  // Converts one value and recurses through Object for containers; depth is the number of
  // containers around it.
  Result<Value> Export(JSValueRef v, int depth) {
    // Each visit counts, including absent values and the containers themselves: an array of three
    // numbers uses four. An object reached by two references is counted twice, since it is copied
    // twice.
    if (++count_ > kMaxExportValues) return TooMany();
    switch (JSValueGetType(ctx_, v)) {
      case kJSTypeUndefined:
      case kJSTypeNull:
        return Value();
      case kJSTypeBoolean:
        return Value(JSValueToBoolean(ctx_, v));
      case kJSTypeNumber:
        // The type is already known to be a number, so no script code runs in the conversion and
        // no exception slot is needed.
        return Number(JSValueToNumber(ctx_, v, nullptr));
      case kJSTypeString: {
        auto text = Text(v);
        if (!text.ok()) return text.error();
        return Value(std::move(text).value());
      }
      case kJSTypeObject:
        return Object(JSValueToObject(ctx_, v, nullptr), depth);
      default:
        return errors::New("unsupported script value of type " + TypeName(v));
    }
  }

 private:
  std::string TypeName(JSValueRef v) {
    return JSValueGetType(ctx_, v) == kJSTypeSymbol ? "symbol" : "bigint";
  }

  static Value Number(double d) {
    // Integral numbers that fit become integers.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return Value(static_cast<int64_t>(d));
    }
    return Value(d);
  }

  static Error TooMany() {
    return errors::New("script value holds more than " + std::to_string(kMaxExportValues) + " values");
  }

  Error TooMuchText() const {
    return errors::New("script value holds more than " + std::to_string(max_text_) + " bytes of text");
  }

  // Counts `bytes` more of the export's text: a string the script holds once
  // is copied at each place it is referenced from, so what the copies add up
  // to is bounded, not what the script holds.
  Error CountText(size_t bytes) {
    // Written as a subtraction so that the sum can't overflow; text_ stays at or below max_text_
    // because it grows after this check. With 90 of 100 bytes used, 10 more pass and 11 fail.
    if (bytes > max_text_ - text_) return TooMuchText();
    text_ += bytes;
    return nullptr;
  }

  // The text of a string value, refused before it is copied when its length
  // alone (each UTF-16 unit becomes at least one byte) is past what is left.
  Result<std::string> Text(JSValueRef v) {
    JSStringRef s = JSValueToStringCopy(ctx_, v, nullptr);
    if (s == nullptr) return errors::New("script string has no text");
    if (JSStringGetLength(s) > max_text_ - text_) {
      JSStringRelease(s);
      return TooMuchText();
    }
    std::string out = StringText(s);
    JSStringRelease(s);
    // UTF-8 can be longer than the UTF-16 length tested above: "é" is one unit but two bytes. The
    // exact size is therefore charged here.
    if (Error err = CountText(out.size())) return err;
    return out;
  }

  // Host objects and functions are taken as references before the depth and cycle checks, since
  // nothing inside them is walked.
  Result<Value> Object(JSObjectRef obj, int depth) {
    if (auto host = HostObjectOf(ctx_, obj)) return Value(std::move(host));
    if (JSObjectIsFunction(ctx_, obj)) return Value(FunctionRef(ScriptValue(ctx_, obj)));
    // The outermost container has depth 0, so 256 nested containers pass and the 257th fails.
    // Scalars inside the deepest one are still accepted.
    if (depth >= kMaxExportDepth) {
      return errors::New("script value nests deeper than " + std::to_string(kMaxExportDepth) + " levels");
    }
    // path_ holds just the containers around this one. An object that appears twice side by side
    // is therefore exported twice, while one that contains itself is refused.
    for (JSObjectRef seen : path_) {
      if (seen == obj) return errors::New("type mismatch: cyclic values are not allowed");
    }
    path_.push_back(obj);
    // The result is kept in a variable so that path_ is popped on failure as well as on success.
    Result<Value> out = JSValueIsArray(ctx_, obj) ? Array(obj, depth) : Map(obj, depth);
    path_.pop_back();
    return out;
  }

  Result<Value> Array(JSObjectRef arr, int depth) {
    JSStringRef length_name = JSStringCreateWithUTF8CString("length");
    auto len_v = Interpreter::Step(ctx_, [&](JSValueRef* exc) { return JSObjectGetProperty(ctx_, arr, length_name, exc); });
    JSStringRelease(length_name);
    if (!len_v.ok()) return len_v.error();
    double n = 0;
    if (auto num = Interpreter::Step(ctx_, [&](JSValueRef* exc) -> JSValueRef {
          n = JSValueToNumber(ctx_, *len_v, exc);
          return nullptr;
        });
        !num.ok()) {
      return num.error();
    }
    // Written as a negation so that a NaN length gives an empty list too, along with zero and
    // negative ones.
    if (!(n > 0)) return Value(ValueList{});
    // Every element counts as one value, so a length past what is left of
    // the budget fails before anything is read or sized.
    if (n > static_cast<double>(kMaxExportValues - count_)) return TooMany();
    auto count = static_cast<unsigned>(n);
    ValueList list;
    // The count was fixed before the loop, so a getter that resizes the array doesn't change the
    // number of reads. An index that reads as undefined becomes an absent element, which keeps
    // later elements at their positions.
    for (unsigned i = 0; i < count; ++i) {
      auto e = Interpreter::Step(ctx_, [&](JSValueRef* exc) { return JSObjectGetPropertyAtIndex(ctx_, arr, i, exc); });
      if (!e.ok()) return e.error();
      auto r = Export(*e, depth + 1);
      if (!r.ok()) return r.error();
      list.push_back(std::move(r).value());
    }
    return Value(std::move(list));
  }

  // With an interpreter, OwnKeys gets the remaining value budget as its limit and reports through
  // too_many. Without one the names are listed in full, and Map compares their number with the
  // budget.
  Result<std::vector<std::string>> Keys(JSObjectRef obj, bool* too_many) {
    if (interp_ != nullptr) return interp_->OwnKeys(obj, static_cast<size_t>(kMaxExportValues - count_), too_many);
    std::vector<std::string> out;
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx_, obj);
    size_t n = JSPropertyNameArrayGetCount(names);
    // The name strings belong to the array, so they are copied out before it is released and are
    // not released one by one.
    for (size_t i = 0; i < n; ++i) out.push_back(StringText(JSPropertyNameArrayGetNameAtIndex(names, i)));
    JSPropertyNameArrayRelease(names);
    return out;
  }

  Result<Value> Map(JSObjectRef obj, int depth) {
    bool too_many = false;
    auto keys = Keys(obj, &too_many);
    if (!keys.ok()) return keys.error();
    if (too_many || static_cast<int64_t>(keys->size()) > kMaxExportValues - count_) return TooMany();
    // The text of all keys is charged before the first property is read, so an oversized set of
    // keys fails before any getter runs.
    for (const auto& k : *keys) {
      if (Error err = CountText(k.size())) return err;
    }
    ValueMap map;
    for (const auto& k : *keys) {
      JSStringRef name = JSStringCreateWithUTF8CString(k.c_str());
      auto e = Interpreter::Step(ctx_, [&](JSValueRef* exc) { return JSObjectGetProperty(ctx_, obj, name, exc); });
      JSStringRelease(name);
      if (!e.ok()) return e.error();
      auto r = Export(*e, depth + 1);
      if (!r.ok()) return r.error();
      map.emplace(k, std::move(r).value());
    }
    return Value(std::move(map));
  }

  JSContextRef ctx_;
  // Null when the context has no interpreter; the text limit then falls back to the default heap
  // limit.
  Interpreter* interp_;
  int64_t count_ = 0;
  // Bytes of text (strings and keys) the export may copy, and has copied.
  size_t max_text_;
  size_t text_ = 0;
  std::vector<JSObjectRef> path_;
};

}  // namespace

Result<Value> ExportValue(JSContextRef ctx, JSValueRef value) {
  if (value == nullptr) return Value();
  Exporter ex(ctx);
  Interpreter* interp = Interpreter::FromContext(ctx);
  if (interp == nullptr) return ex.Export(value, 0);
  // The whole export is one entry: every getter and trap it runs shares the
  // limits of the call in progress, or the interpreter's default limits.
  std::optional<Result<Value>> out;
  // out stays empty if the guarded call doesn't get as far as storing a result, which is why it is
  // optional and why the guard's error is looked at first.
  if (Error err = interp->Guard([&] { out.emplace(ex.Export(value, 0)); })) return err;
  if (!out) return errors::New("script value was not read");
  return std::move(*out);
}

namespace {

// Recursive half of ValueToJS, to be called inside its step because setting properties may run
// script code.
JSValueRef BuildJS(JSContextRef ctx, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      // Undefined and null both export as absent, so a script's undefined returns as null after a
      // round trip.
      return JSValueMakeNull(ctx);
    case Value::Kind::Bool:
      return JSValueMakeBoolean(ctx, v.AsBool());
    case Value::Kind::Int:
      // Script numbers are doubles, so integers beyond 2^53 in size may be rounded:
      // 9007199254740993 arrives as 9007199254740992.
      return JSValueMakeNumber(ctx, static_cast<double>(v.AsInt()));
    case Value::Kind::Double:
      return JSValueMakeNumber(ctx, v.AsDouble());
    case Value::Kind::String:
      return MakeString(ctx, v.AsString());
    case Value::Kind::List: {
      // Elements go into the array as they are made, so that the collector
      // always sees them.
      JSObjectRef arr = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
      unsigned i = 0;
      for (const auto& e : v.AsList()) JSObjectSetPropertyAtIndex(ctx, arr, i++, BuildJS(ctx, e), nullptr);
      return arr;
    }
    case Value::Kind::Map: {
      JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
      for (const auto& [k, e] : v.AsMap()) {
        JSStringRef name = JSStringCreateWithUTF8CString(k.c_str());
        JSObjectSetProperty(ctx, obj, name, BuildJS(ctx, e), kJSPropertyAttributeNone, nullptr);
        JSStringRelease(name);
      }
      return obj;
    }
    case Value::Kind::Function:
      return v.AsFunction().Empty() ? JSValueMakeNull(ctx) : v.AsFunction().Script().Get();
    case Value::Kind::Host:
      return MakeHostObject(ctx, v.AsHost());
  }
  return JSValueMakeUndefined(ctx);
}

}  // namespace

JSValueRef ValueToJS(JSContextRef ctx, const Value& v) {
  // Setting the elements and fields runs the setters scripts may have put
  // on Object.prototype or Array.prototype: the whole build is one step.
  // After a termination the value is undefined and the interpreter refuses
  // what comes next.
  auto built = Interpreter::Step(ctx, [&](JSValueRef*) { return BuildJS(ctx, v); });
  return built.ok() && *built != nullptr ? *built : JSValueMakeUndefined(ctx);
}

}  // namespace lumetra::scriptutils
