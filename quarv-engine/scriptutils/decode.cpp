/*
 * Moves data between script values, Value trees and C++ objects that are described at run time by
 * TypeDesc. On the way in, a script value is exported to a tree, checked for nulls and cycles in
 * strict mode, and written by Decoder straight into the destination; field paths that were unset
 * or unused are collected and then filtered by patterns. In strict mode a failed decode is walked
 * again to word a shorter message. On the way out, EncodeJSON turns an object into ordered JSON,
 * which the JavaScript engine parses into a script value.
 */
#include "quarv-engine/scriptutils/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/util/text.h"

namespace lumetra::scriptutils {

// ---- field names ----

std::string FieldDesc::TagName() const { return Tag.substr(0, Tag.find(',')); }

// Looks only at the options after the first comma and wants a whole option:
// "size,string,omitempty" has it, "omitempty" alone is a name and does not.
bool FieldDesc::OmitEmpty() const {
  size_t comma = Tag.find(',');
  if (comma == std::string::npos) return false;
  std::string_view opts(Tag);
  opts.remove_prefix(comma + 1);
  while (!opts.empty()) {
    size_t next = opts.find(',');
    if (opts.substr(0, next) == "omitempty") return true;
    if (next == std::string_view::npos) break;
    opts.remove_prefix(next + 1);
  }
  return false;
}

// An empty result means that the field takes no part in decoding or encoding, and the callers skip
// it. Only the exact tag "-" does this: "-,omitempty" names the field "-", and ",omitempty" falls
// back to Name.
std::string FieldDesc::JSONName() const {
  if (Tag == "-") return {};
  std::string n = TagName();
  return n.empty() ? Name : n;
}

// ---- errors ----

DecodeErrors::DecodeErrors(std::vector<std::string> lines) : lines_(std::move(lines)) {
  // Sorted so that the text does not depend on the order in which the errors were found.
  std::sort(lines_.begin(), lines_.end());
}

// Two lines a and b give "2 error(s) decoding:", an empty line, then "* a" and "* b" on lines of
// their own.
std::string DecodeErrors::Text() const {
  std::string out = std::to_string(lines_.size()) + " error(s) decoding:\n";
  for (const auto& l : lines_) out += "\n* " + l;
  return out;
}

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 127 have to go through unsigned
    // char.
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Integer texts with a base chosen by prefix (0x, 0o or leading 0, 0b);
// underscores may separate digits after a prefix.
enum class ParseStatus { Ok, Syntax, Range };
// The outputs are written only when the result is Ok. Examples: "0x1F" gives 31, "017" gives 15
// and "0" gives 0, while "08", "0x" and "1_000" are Syntax. A sign is taken only for signed types,
// so "+5" is Syntax for an unsigned one.
ParseStatus ParseInteger(std::string_view s, bool is_signed, int bits, int64_t* out_signed, uint64_t* out_unsigned) {
  std::string_view t = s;
  bool negative = false;
  if (is_signed && !t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return ParseStatus::Syntax;
  int base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[1])));
    if (p == 'x') {
      base = 16;
      t.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      t.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      t.remove_prefix(2);
      prefixed = true;
    } else {
      // A leading zero alone means octal. Only the zero is removed, so in "0_7" the underscore is
      // still seen by the check below and allowed.
      base = 8;
      t.remove_prefix(1);
      prefixed = true;
    }
  }
  // Underscores may only separate digits (the prefix counts as one).
  std::string digits;
  char prev = prefixed ? '0' : '\0';
  for (char c : t) {
    if (c == '_') {
      // With a prefix, "0x_ff" is fine because prev starts as a digit, but "0x__ff" has two in a
      // row and fails. A trailing underscore is caught after the loop.
      if (!prefixed || prev == '_') return ParseStatus::Syntax;
      prev = '_';
      continue;
    }
    digits.push_back(c);
    prev = c;
  }
  if (prev == '_') return ParseStatus::Syntax;
  if (digits.empty()) return ParseStatus::Syntax;
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars stops at the first character that is no digit of the base, so "12ab" parses as 12
  // with the pointer short of the end; comparing the pointer is what rejects it. Too many digits
  // count as Range even when other characters follow.
  if (r.ec == std::errc::invalid_argument || r.ptr != digits.data() + digits.size()) {
    if (r.ec == std::errc::result_out_of_range) return ParseStatus::Range;
    return ParseStatus::Syntax;
  }
  if (r.ec == std::errc::result_out_of_range) return ParseStatus::Range;
  if (is_signed) {
    uint64_t limit = uint64_t{1} << (bits - 1);
    // One more negative than positive value fits: with 8 bits the limit is 128, so "-128" passes
    // and "128" does not. The negative result is formed in unsigned arithmetic, which also works
    // for the smallest 64-bit number.
    if (negative ? mag > limit : mag >= limit) return ParseStatus::Range;
    *out_signed = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  } else {
    // Shifting a 64-bit value by 64 is undefined, so the full width skips the test; mag fits it by
    // its type. With 8 bits, 255 is the largest value that passes.
    if (bits < 64 && mag >= (uint64_t{1} << bits)) return ParseStatus::Range;
    *out_unsigned = mag;
  }
  return ParseStatus::Ok;
}

bool ParseFloatText(std::string_view s, double* out) {
  std::string_view t = s;
  // from_chars does not take a leading plus sign, so it is removed first.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  auto r = std::from_chars(t.data(), t.data() + t.size(), *out, std::chars_format::general);
  // Requires that the whole text was used: "1.5x" stops at the x and fails, and so does "0x10",
  // which stops after the zero.
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Shortest digits without an exponent: 2.0 gives "2" and 1e21 gives a 1 with 21 zeros. The buffer
// is sized for the extremes of double, whose fixed form takes more than 300 characters.
std::string FormatFixed(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (r.ec != std::errc()) return FormatDouble(d);
  return std::string(buf, r.ptr);
}

// One run of decoding. The methods call each other through Decode for nested values and write to
// the destination as they go, so a failed run can leave it partly filled. Use a new Decoder for
// each run, because the path lists keep growing.
class Decoder {
 public:
  explicit Decoder(bool lenient) : lenient_(lenient) {}

  // Paths of fields without input, such as "server.ports[0].name". They are not errors here;
  // parseObjectWithRegex decides which of them matter.
  std::vector<std::string> unset;
  // Paths of input keys that no field took.
  std::vector<std::string> unused;

  // Picks the method by the kind of the target type. The casts rely on Kind telling the true
  // descriptor class, so a new descriptor must report the kind that belongs to its class.
  Error Decode(const std::string& path, const Value& in, const TypeDesc& t, void* out) {
    // An absent value leaves the destination as it is.
    if (in.IsAbsent()) return nullptr;
    // Host values are turned away here, before List could wrap one into a list of one item in
    // lenient mode. Optional is let through because it only unwraps and comes back here with its
    // inner type.
    if (in.kind() == Value::Kind::Host && t.Kind() != TypeKind::Any && t.Kind() != TypeKind::Record &&
        t.Kind() != TypeKind::Optional) {
      return Unconvertible(path, t, in);
    }
    switch (t.Kind()) {
      case TypeKind::String:
        return String(path, in, static_cast<const ScalarDesc&>(t), out);
      case TypeKind::Int:
      case TypeKind::Uint:
        return Integer(path, in, static_cast<const ScalarDesc&>(t), out);
      case TypeKind::Float:
        return Float(path, in, static_cast<const ScalarDesc&>(t), out);
      case TypeKind::Bool:
        return Bool(path, in, static_cast<const ScalarDesc&>(t), out);
      case TypeKind::Function:
        if (in.kind() != Value::Kind::Function) return Unconvertible(path, t, in);
        static_cast<const ScalarDesc&>(t).Set(out, in.AsFunction());
        return nullptr;
      case TypeKind::Any:
        static_cast<const ScalarDesc&>(t).Set(out, in);
        return nullptr;
      case TypeKind::Optional: {
        const auto& o = static_cast<const OptionalDesc&>(t);
        // Absent input has returned above, so Ensure is reached only with a value to store and an
        // optional is not filled in for a missing one.
        return Decode(path, in, o.Elem(), o.Ensure(out));
      }
      case TypeKind::List:
        return List(path, in, static_cast<const ListDesc&>(t), out);
      case TypeKind::Map:
        return Map(path, in, static_cast<const MapDesc&>(t), out);
      case TypeKind::Record:
        return Record(path, in, static_cast<const RecordDesc&>(t), out);
    }
    return nullptr;
  }

 private:
  static Error Unconvertible(const std::string& path, const TypeDesc& t, const Value& in) {
    return errors::New("'" + path + "' expected type '" + t.Name() + "', got unconvertible type '" + KindName(in) +
                       "', value: '" + FormatValue(in) + "'");
  }

  // Takes the lines out of a nested DecodeErrors instead of adding its text as one line, so errors
  // from any depth end up in one flat list with one count.
  static void Collect(std::vector<std::string>& lines, const Error& err) {
    if (!err) return;
    if (auto many = std::dynamic_pointer_cast<const DecodeErrors>(err)) {
      lines.insert(lines.end(), many->Lines().begin(), many->Lines().end());
    } else {
      lines.push_back(err->Text());
    }
  }

  static Error Combined(std::vector<std::string> lines) {
    if (lines.empty()) return nullptr;
    return std::make_shared<DecodeErrors>(std::move(lines));
  }

  // Strict mode takes only strings. Lenient mode turns true into "1", false into "0" and numbers
  // into decimal text; lists, maps and functions fail in both modes.
  Error String(const std::string& path, const Value& in, const ScalarDesc& t, void* out) {
    switch (in.kind()) {
      case Value::Kind::String:
        t.Set(out, in.AsString());
        return nullptr;
      case Value::Kind::Bool:
        if (!lenient_) break;
        t.Set(out, std::string(in.AsBool() ? "1" : "0"));
        return nullptr;
      case Value::Kind::Int:
        if (!lenient_) break;
        t.Set(out, std::to_string(in.AsInt()));
        return nullptr;
      case Value::Kind::Double:
        if (!lenient_) break;
        t.Set(out, FormatFixed(in.AsDouble()));
        return nullptr;
      default:
        break;
    }
    return Unconvertible(path, t, in);
  }

  Error Integer(const std::string& path, const Value& in, const ScalarDesc& t, void* out) {
    const bool is_signed = t.Kind() == TypeKind::Int;
    const char* word = is_signed ? "int" : "uint";
    // Stores the number in the form that matches the target. In lenient mode a negative number for
    // an unsigned target wraps here: -1 becomes 18446744073709551615.
    auto set_signed = [&](int64_t v) {
      if (is_signed) {
        t.Set(out, v);
      } else {
        t.Set(out, static_cast<uint64_t>(v));
      }
    };
    switch (in.kind()) {
      case Value::Kind::Int:
        if (!is_signed && in.AsInt() < 0 && !lenient_) {
          return errors::New("cannot parse '" + path + "', " + std::to_string(in.AsInt()) + " overflows uint");
        }
        set_signed(in.AsInt());
        return nullptr;
      case Value::Kind::Double: {
        // The fraction is dropped before the range checks, so 3.9 gives 3, and -0.5 becomes a zero
        // that an unsigned target accepts even in strict mode.
        double d = std::trunc(in.AsDouble());
        if (!is_signed && d < 0 && !lenient_) {
          return errors::New("cannot parse '" + path + "', " + FormatValue(in) + " overflows uint");
        }
        // Converting a double that the integer type can't hold is undefined, so NaN, infinities
        // and values outside -2^63 up to but not including 2^64 must be stopped first. Both bounds
        // are exact as doubles.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 18446744073709551616.0) {
          return errors::New("cannot parse '" + path + "', " + FormatValue(in) + " overflows " + t.Name());
        }
        // From 2^63 on the value no longer fits int64_t and has to be converted as unsigned
        // directly.
        if (d >= 9223372036854775808.0) {
          t.Set(out, static_cast<uint64_t>(d));
        } else {
          set_signed(static_cast<int64_t>(d));
        }
        return nullptr;
      }
      case Value::Kind::Bool:
        if (!lenient_) break;
        set_signed(in.AsBool() ? 1 : 0);
        return nullptr;
      case Value::Kind::String: {
        if (!lenient_) break;
        const std::string& s = in.AsString();
        // Empty text counts as zero and is no syntax error. Float and Bool treat it in the same
        // way.
        if (s.empty()) {
          set_signed(0);
          return nullptr;
        }
        int64_t sv = 0;
        uint64_t uv = 0;
        // The target's width is applied to the text: for an 8-bit signed target "0x10" gives 16
        // and "300" is out of range.
        ParseStatus st = ParseInteger(s, is_signed, t.Bits(), &sv, &uv);
        if (st != ParseStatus::Ok) {
          return errors::New("cannot parse '" + path + "' as " + word + ": parsing " + util::QuoteText(s) + ": " +
                             (st == ParseStatus::Range ? "value out of range" : "invalid syntax"));
        }
        if (is_signed) {
          t.Set(out, sv);
        } else {
          t.Set(out, uv);
        }
        return nullptr;
      }
      default:
        break;
    }
    return Unconvertible(path, t, in);
  }

  Error Float(const std::string& path, const Value& in, const ScalarDesc& t, void* out) {
    switch (in.kind()) {
      case Value::Kind::Int:
        // Whole numbers are accepted in strict mode too, since a script makes no difference
        // between 1 and 1.0. Integers beyond 2^53 may be rounded.
        t.Set(out, static_cast<double>(in.AsInt()));
        return nullptr;
      case Value::Kind::Double:
        t.Set(out, in.AsDouble());
        return nullptr;
      case Value::Kind::Bool:
        if (!lenient_) break;
        t.Set(out, in.AsBool() ? 1.0 : 0.0);
        return nullptr;
      case Value::Kind::String: {
        if (!lenient_) break;
        double d = 0;
        // The empty text skips the parser and leaves d at 0.
        if (!in.AsString().empty() && !ParseFloatText(in.AsString(), &d)) {
          return errors::New("cannot parse '" + path + "' as float: parsing " + util::QuoteText(in.AsString()) +
                             ": invalid syntax");
        }
        t.Set(out, d);
        return nullptr;
      }
      default:
        break;
    }
    return Unconvertible(path, t, in);
  }

  Error Bool(const std::string& path, const Value& in, const ScalarDesc& t, void* out) {
    switch (in.kind()) {
      case Value::Kind::Bool:
        t.Set(out, in.AsBool());
        return nullptr;
      case Value::Kind::Int:
        if (!lenient_) break;
        t.Set(out, in.AsInt() != 0);
        return nullptr;
      case Value::Kind::Double:
        if (!lenient_) break;
        t.Set(out, in.AsDouble() != 0);
        return nullptr;
      case Value::Kind::String: {
        if (!lenient_) break;
        const std::string& s = in.AsString();
        static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
        static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
        // Only these spellings count, with their exact case: "TRUE" is true, while "tRue" and
        // "yes" end in the syntax error below.
        for (const char* w : kTrue) {
          if (s == w) {
            t.Set(out, true);
            return nullptr;
          }
        }
        for (const char* w : kFalse) {
          if (s == w) {
            t.Set(out, false);
            return nullptr;
          }
        }
        if (s.empty()) {
          t.Set(out, false);
          return nullptr;
        }
        return errors::New("cannot parse '" + path + "' as bool: parsing " + util::QuoteText(s) + ": invalid syntax");
      }
      default:
        break;
    }
    return Unconvertible(path, t, in);
  }

  Error List(const std::string& path, const Value& in, const ListDesc& t, void* out) {
    if (in.kind() != Value::Kind::List) {
      if (!lenient_) {
        return errors::New("'" + path + "': source data must be an array or slice, got " + KindName(in));
      }
      // A single value stands for a list of one; an empty object for none.
      if (in.kind() == Value::Kind::Map && in.AsMap().empty()) {
        t.Resize(out, 0);
        return nullptr;
      }
      // Recurses at most once, because the wrapped value is a list. The input 5 decodes like [5],
      // and an error names the path with "[0]".
      return List(path, Value(ValueList{in}), t, out);
    }
    const ValueList& items = in.AsList();
    // The destination gets exactly the length of the source before elements are addressed. An
    // absent item leaves its element as Resize made it.
    t.Resize(out, items.size());
    std::vector<std::string> lines;
    for (size_t i = 0; i < items.size(); ++i) {
      // Goes on after a bad element, so one run reports the errors of the whole list.
      Collect(lines, Decode(path + "[" + std::to_string(i) + "]", items[i], t.Elem(), t.At(out, i)));
    }
    return Combined(std::move(lines));
  }

  Error Map(const std::string& path, const Value& in, const MapDesc& t, void* out) {
    if (in.kind() == Value::Kind::List && lenient_) {
      // An empty list is an empty map; a list of objects merges into one.
      std::vector<std::string> lines;
      const ValueList& items = in.AsList();
      for (size_t i = 0; i < items.size(); ++i) {
        // Each item decodes into the same map, so [{a: 1}, {b: 2}] fills a and b. An item that is
        // no object fails with its index in the path, and the items after it are still merged.
        Collect(lines, Map(path + "[" + std::to_string(i) + "]", items[i], t, out));
      }
      return Combined(std::move(lines));
    }
    if (in.kind() != Value::Kind::Map) {
      return errors::New("'" + path + "' expected a map, got '" + KindName(in) + "'");
    }
    std::vector<std::string> lines;
    for (const auto& [k, v] : in.AsMap()) {
      // Map entries are written one by one and this method clears nothing, which is what lets the
      // merge above add to earlier items.
      Collect(lines, Decode(path + "[" + k + "]", v, t.Elem(), t.Emplace(out, k)));
    }
    return Combined(std::move(lines));
  }

  Error Record(const std::string& path, const Value& in, const RecordDesc& t, void* out) {
    if (in.kind() == Value::Kind::Host) {
      // A record that the engine handed to the script comes back as itself.
      if (in.AsHost()->Record() == &t) {
        t.Assign(out, in.AsHost()->Data());
        return nullptr;
      }
      return Unconvertible(path, t, in);
    }
    if (in.kind() != Value::Kind::Map) {
      return errors::New("'" + path + "' expected a map, got '" + KindName(in) + "'");
    }
    const ValueMap& m = in.AsMap();
    std::set<std::string> used;
    std::vector<std::string> lines;
    for (const auto& f : t.Fields()) {
      std::string name = f.JSONName();
      if (name.empty()) continue;
      std::string field_path = path.empty() ? name : path + "." + name;
      // An exact key wins over one that differs in case. With both "name" and "NAME" given, the
      // field takes "name" and the other is reported as unused.
      auto it = m.find(name);
      if (it == m.end()) {
        for (auto j = m.begin(); j != m.end(); ++j) {
          if (EqualFoldASCII(j->first, name)) {
            it = j;
            break;
          }
        }
      }
      if (it == m.end()) {
        // A missing key counts as unset. A key that is present with an absent value does not: it
        // is marked as used and the member keeps its value.
        unset.push_back(field_path);
        continue;
      }
      // Remembers the key as the input spells it and not the field's name, so that a key matched
      // without regard to case isn't listed as unused below.
      used.insert(it->first);
      Collect(lines, Decode(field_path, it->second, f.Type(), f.Access(out)));
    }
    for (const auto& [k, v] : m) {
      if (!used.contains(k)) unused.push_back(path.empty() ? k : path + "." + k);
    }
    return Combined(std::move(lines));
  }

  // Allows conversions between kinds, such as "5" for a number or one value for a list, and lets
  // negative numbers into unsigned targets.
  bool lenient_;
};

// A pattern excuses a path when it matches anywhere in it, so "name" also covers "user.name" and
// "names"; anchors are needed to pin one path. With no patterns, all paths are kept.
std::vector<std::string> NotExcused(const std::vector<std::string>& paths, const Patterns& patterns) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    bool excused = std::any_of(patterns.begin(), patterns.end(), [&](const std::regex& re) {
      return std::regex_search(p, re);
    });
    if (!excused) out.push_back(p);
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ",";
    out += i;
  }
  return out;
}

// Replaces the decoder's error with the first mismatch on the strict walk. The walk can find none
// although decoding failed: -1 for an unsigned field is a number to IsKind but overflows in
// Decoder. Then the fallback text is used.
Error StrictMismatchError(const Value& tree, const TypeDesc& type, const char* fallback) {
  TypeMismatch mm = strictTypeMismatch(tree, type, "");
  if (mm.Found) return errors::New("type mismatch: " + mm.Path + " expects " + mm.Expected);
  return errors::New(fallback);
}

bool IsKind(const Value& v, TypeKind k) {
  switch (k) {
    case TypeKind::String:
      return v.kind() == Value::Kind::String;
    case TypeKind::Bool:
      return v.kind() == Value::Kind::Bool;
    case TypeKind::Int:
    case TypeKind::Uint:
    case TypeKind::Float:
      // The three number types accept either form, so a mere difference between 1 and 1.0 isn't a
      // mismatch. Lists, maps and records don't get here; strictTypeMismatch handles them.
      return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Double;
    case TypeKind::Function:
      return v.kind() == Value::Kind::Function;
    default:
      return false;
  }
}

}  // namespace

// Finds an absent value or a cycle anywhere in the tree. The set holds only the containers on the
// way from the root to the current value, so the same object used twice side by side is allowed
// and only one that contains itself is refused.
Error rejectNilValues(const Value& value, std::set<strictValueIdentity>& seen) {
  static const char* const kNull = "type mismatch: null is not allowed";
  if (value.IsAbsent()) return errors::New(kNull);
  if (value.kind() != Value::Kind::List && value.kind() != Value::Kind::Map) return nullptr;
  strictValueIdentity id;
  if (value.kind() == Value::Kind::List) {
    // A list is identified by its storage and length, a map by its address, with 1 and 2 keeping
    // the two apart. Empty lists may share an identity, but they have no items and so can't lie on
    // the path to each other.
    id = {1, value.AsList().data(), value.AsList().size()};
  } else {
    id = {2, &value.AsMap(), 0};
  }
  if (seen.contains(id)) return errors::New("type mismatch: cyclic values are not allowed");
  seen.insert(id);
  Error err;
  if (value.kind() == Value::Kind::List) {
    for (const auto& e : value.AsList()) {
      // Leaves the loop instead of returning, so that the erase below also runs after an error and
      // the caller's set is as it was before.
      if ((err = rejectNilValues(e, seen))) break;
    }
  } else {
    for (const auto& [k, e] : value.AsMap()) {
      if ((err = rejectNilValues(e, seen))) break;
    }
  }
  seen.erase(id);
  return err;
}

// Gives the first mismatch, depth first, and an empty result when there is none. Steps into lists
// and maps are named without index or key: a wrong name in a list of records under "items" is
// reported as "items element.name".
TypeMismatch strictTypeMismatch(const Value& value, const TypeDesc& expected_in, const std::string& path) {
  const TypeDesc* expected = &expected_in;
  while (expected->Kind() == TypeKind::Optional) expected = &static_cast<const OptionalDesc*>(expected)->Elem();
  // Comes after the optionals are unwrapped and before the switch, so an absent value is a
  // mismatch even for an optional type or for Any.
  if (value.IsAbsent()) return {path, expected->Name(), true};
  switch (expected->Kind()) {
    case TypeKind::Any:
      return {};
    case TypeKind::List: {
      if (value.kind() != Value::Kind::List) return {path, expected->Name(), true};
      const TypeDesc& elem = static_cast<const ListDesc*>(expected)->Elem();
      for (const auto& e : value.AsList()) {
        TypeMismatch mm = strictTypeMismatch(e, elem, path + " element");
        if (mm.Found) return mm;
      }
      return {};
    }
    case TypeKind::Map: {
      if (value.kind() != Value::Kind::Map) return {path, expected->Name(), true};
      const TypeDesc& elem = static_cast<const MapDesc*>(expected)->Elem();
      for (const auto& [k, e] : value.AsMap()) {
        TypeMismatch mm = strictTypeMismatch(e, elem, path + " value");
        if (mm.Found) return mm;
      }
      return {};
    }
    case TypeKind::Record: {
      const auto* rec = static_cast<const RecordDesc*>(expected);
      if (value.kind() == Value::Kind::Host && value.AsHost()->Record() == rec) return {};
      if (value.kind() != Value::Kind::Map) return {path, expected->Name(), true};
      for (const auto& f : rec->Fields()) {
        std::string name = f.JSONName();
        if (name.empty()) continue;
        auto it = value.AsMap().find(name);
        // A missing field is no type mismatch; it belongs to the unset paths. Keys are compared
        // exactly here, while Decoder also ignores case.
        if (it == value.AsMap().end()) continue;
        TypeMismatch mm = strictTypeMismatch(it->second, f.Type(), path.empty() ? name : path + "." + name);
        if (mm.Found) return mm;
      }
      return {};
    }
    default:
      if (IsKind(value, expected->Kind())) return {};
      return {path, expected->Name(), true};
  }
}

// Decoding errors come first and hide the lists of unset and unused fields, which are looked at
// only after all values fitted. The destination has been written to by the time any of these
// errors is returned.
Error parseObjectWithRegex(const Value& tree, const TypeDesc& type, void* dest, const Patterns& allowed_unset,
                           bool lenient, const Patterns& allowed_unused) {
  if (dest == nullptr) {
    Error err = errors::New("result must be a pointer");
    logging::ProcessLogger()->Warnf("unable to construct decoder: {}", err->Text());
    return err;
  }
  Decoder d(lenient);
  // The path starts empty, so top-level fields are named without a leading dot.
  if (Error err = d.Decode("", tree, type, dest)) {
    // Lenient mode keeps the decoder's full list of errors; strict mode swaps it for one short
    // line.
    if (!lenient) err = StrictMismatchError(tree, type, "type mismatch: invalid value type");
    logging::ProcessLogger()->Warnf("unable to decode recipe properties: {}", err->Text());
    return err;
  }
  std::vector<std::string> unset = NotExcused(d.unset, allowed_unset);
  std::vector<std::string> unused = NotExcused(d.unused, allowed_unused);
  Error unset_err = unset.empty() ? nullptr : errors::New("has unset fields: " + JoinComma(unset));
  Error unused_err = unused.empty() ? nullptr : errors::New("has unused fields: " + JoinComma(unused));
  // One kind of complaint is returned alone, and null when there is neither. Only when both exist
  // are they joined.
  if (!unused_err) return unset_err;
  if (!unset_err) return unused_err;
  return errors::Join({unset_err, unused_err});
}

Error parseObjectFromJSWithRegex(const ScriptValue& value, const TypeDesc& type, void* dest,
                                 const Patterns& allowed_unset, bool lenient, const Patterns& allowed_unused) {
  if (!value.Present()) return errors::New("argument is nil");
  auto tree = ExportValue(value.Context(), value.Get());
  if (!tree.ok()) return tree.error();
  // A null or undefined argument fails in lenient mode too, although absent values deeper in the
  // tree are let through there.
  if (tree->IsAbsent()) return errors::New("type mismatch");
  if (!lenient) {
    std::set<strictValueIdentity> seen;
    if (Error err = rejectNilValues(*tree, seen)) {
      // The comparison depends on the exact text in rejectNilValues, so both must change together.
      // A cycle has to be returned here, because the strict walk that follows has no cycle check
      // of its own.
      if (err->Text() != "type mismatch: null is not allowed") return err;
      // Names the field when the type knows it: a null for a string field is reported with its
      // path and expected type. A null under a key that the type lacks gives the fallback text.
      return StrictMismatchError(*tree, type, "type mismatch: null is not allowed");
    }
  }
  return parseObjectWithRegex(*tree, type, dest, allowed_unset, lenient, allowed_unused);
}

// ---- JSON form ----

namespace {

// Decides what omitempty leaves out: zero, false, empty text, lists and maps, empty functions and
// absent values. A record is not empty even if all its members are, and an optional is empty only
// when unset, so one that holds 0 is still written.
bool IsEmptyValue(const TypeDesc& t, const void* obj) {
  switch (t.Kind()) {
    case TypeKind::String:
    case TypeKind::Int:
    case TypeKind::Uint:
    case TypeKind::Float:
    case TypeKind::Bool:
    case TypeKind::Function:
    case TypeKind::Any: {
      Scalar s = static_cast<const ScalarDesc&>(t).Get(obj);
      if (auto* v = std::get_if<std::string>(&s)) return v->empty();
      if (auto* v = std::get_if<int64_t>(&s)) return *v == 0;
      if (auto* v = std::get_if<uint64_t>(&s)) return *v == 0;
      if (auto* v = std::get_if<double>(&s)) return *v == 0;
      if (auto* v = std::get_if<bool>(&s)) return !*v;
      if (auto* v = std::get_if<FunctionRef>(&s)) return v->Empty();
      return std::get<Value>(s).IsAbsent();
    }
    case TypeKind::List:
      return static_cast<const ListDesc&>(t).Size(obj) == 0;
    case TypeKind::Map:
      return static_cast<const MapDesc&>(t).Size(obj) == 0;
    case TypeKind::Optional:
      return static_cast<const OptionalDesc&>(t).Get(obj) == nullptr;
    case TypeKind::Record:
      return false;
  }
  return false;
}

Result<nlohmann::ordered_json> EncodeTree(const Value& v);

Result<nlohmann::ordered_json> EncodeNumber(double d) {
  // JSON has no way to write NaN or infinity, so they are an error and don't silently become null.
  if (!std::isfinite(d)) return errors::New("json: unsupported value: " + FormatDouble(d));
  return nlohmann::ordered_json(d);
}

Result<nlohmann::ordered_json> EncodeTree(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Absent:
      return nlohmann::ordered_json(nullptr);
    case Value::Kind::Bool:
      return nlohmann::ordered_json(v.AsBool());
    case Value::Kind::Int:
      return nlohmann::ordered_json(v.AsInt());
    case Value::Kind::Double:
      return EncodeNumber(v.AsDouble());
    case Value::Kind::String:
      return nlohmann::ordered_json(v.AsString());
    case Value::Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) {
        auto j = EncodeTree(e);
        // The first value that can't be encoded ends the whole encoding, unlike decoding, which
        // gathers its errors.
        if (!j.ok()) return j;
        out.push_back(std::move(j).value());
      }
      return out;
    }
    case Value::Kind::Map: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.AsMap()) {
        auto j = EncodeTree(e);
        if (!j.ok()) return j;
        out[k] = std::move(j).value();
      }
      return out;
    }
    case Value::Kind::Function:
      return errors::New("json: unsupported type: function");
    case Value::Kind::Host:
      // A host value with a record is written field by field through its descriptor, just like a
      // member of that type. Without one there is nothing to describe its content, and it becomes
      // {}.
      if (const RecordDesc* r = v.AsHost()->Record()) return EncodeJSON(*r, v.AsHost()->Data());
      return nlohmann::ordered_json::object();
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

// The reverse of Decoder: it uses the same JSONName, so what is written here can be read back
// under the same keys. The object is only read.
Result<nlohmann::ordered_json> EncodeJSON(const TypeDesc& t, const void* obj) {
  switch (t.Kind()) {
    case TypeKind::String:
    case TypeKind::Int:
    case TypeKind::Uint:
    case TypeKind::Float:
    case TypeKind::Bool:
    case TypeKind::Function:
    case TypeKind::Any: {
      Scalar s = static_cast<const ScalarDesc&>(t).Get(obj);
      if (auto* v = std::get_if<std::string>(&s)) return nlohmann::ordered_json(*v);
      if (auto* v = std::get_if<int64_t>(&s)) return nlohmann::ordered_json(*v);
      if (auto* v = std::get_if<uint64_t>(&s)) return nlohmann::ordered_json(*v);
      if (auto* v = std::get_if<double>(&s)) return EncodeNumber(*v);
      if (auto* v = std::get_if<bool>(&s)) return nlohmann::ordered_json(*v);
      if (auto* v = std::get_if<FunctionRef>(&s)) {
        // An unset function can be written as null, but a real one has no JSON form and fails.
        if (v->Empty()) return nlohmann::ordered_json(nullptr);
        return errors::New("json: unsupported type: function");
      }
      return EncodeTree(std::get<Value>(s));
    }
    case TypeKind::List: {
      const auto& l = static_cast<const ListDesc&>(t);
      auto out = nlohmann::ordered_json::array();
      for (size_t i = 0; i < l.Size(obj); ++i) {
        auto j = EncodeJSON(l.Elem(), l.At(obj, i));
        if (!j.ok()) return j;
        out.push_back(std::move(j).value());
      }
      return out;
    }
    case TypeKind::Map: {
      const auto& m = static_cast<const MapDesc&>(t);
      auto out = nlohmann::ordered_json::object();
      Error failed;
      m.ForEach(obj, [&](const std::string& k, const void* v) {
        // The callback returns nothing and so can't stop ForEach; after the first failure the
        // remaining entries are passed over and the first error is kept.
        if (failed) return;
        auto j = EncodeJSON(m.Elem(), v);
        if (!j.ok()) {
          failed = j.error();
          return;
        }
        out[k] = std::move(j).value();
      });
      if (failed) return failed;
      return out;
    }
    case TypeKind::Optional: {
      const auto& o = static_cast<const OptionalDesc&>(t);
      const void* inner = o.Get(obj);
      if (inner == nullptr) return nlohmann::ordered_json(nullptr);
      return EncodeJSON(o.Elem(), inner);
    }
    case TypeKind::Record: {
      const auto& r = static_cast<const RecordDesc&>(t);
      auto out = nlohmann::ordered_json::object();
      for (const auto& f : r.Fields()) {
        std::string name = f.JSONName();
        if (name.empty()) continue;
        const void* member = f.ConstAccess(obj);
        // With the tag "count,omitempty" a count of 0 leaves no key at all, while with "count" it
        // is written as 0.
        if (f.OmitEmpty() && IsEmptyValue(f.Type(), member)) continue;
        auto j = EncodeJSON(f.Type(), member);
        if (!j.ok()) return j;
        // ordered_json keeps the order of insertion, so the keys appear in the order of the
        // descriptor's fields.
        out[name] = std::move(j).value();
      }
      return out;
    }
  }
  return nlohmann::ordered_json(nullptr);
}

namespace {

Result<ScriptValue> JSONToScript(Interpreter& interp, const nlohmann::ordered_json& j) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw. dump
  // also escapes zero characters, so passing the text as a C string below doesn't cut it short.
  std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  JSStringRef s = JSStringCreateWithUTF8CString(text.c_str());
  JSValueRef v = JSValueMakeFromJSONString(interp.Context(), s);
  JSStringRelease(s);
  // A null value means that the engine could not parse the text.
  if (v == nullptr) return errors::New("cannot convert JSON into a script value");
  return ScriptValue(interp.Context(), v);
}

}  // namespace

Result<ScriptValue> ValueToScriptObject(Interpreter& interp, const TypeDesc& type, const void* obj) {
  auto j = EncodeJSON(type, obj);
  if (!j.ok()) return j.error();
  // Only types that encode to a JSON object are accepted. An unset optional encodes to null and a
  // list to an array, and both are refused with their type in the message.
  if (!j->is_object()) {
    return errors::New("json: cannot unmarshal " + std::string(j->type_name()) + " into an object");
  }
  return JSONToScript(interp, *j);
}

Result<ScriptValue> JSONObjectsToScriptArray(Interpreter& interp, const std::vector<nlohmann::ordered_json>& objects) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& o : objects) {
    // One entry that is not an object refuses the whole array, so callers never get a shortened
    // one. No entries at all give an empty array.
    if (!o.is_object()) {
      return errors::New("json: cannot unmarshal " + std::string(o.type_name()) + " into an object");
    }
    arr.push_back(o);
  }
  return JSONToScript(interp, arr);
}

}  // namespace lumetra::scriptutils
