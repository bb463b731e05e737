#pragma once
// JSON helpers shared by the engine.
//
// Engine JSON is compact, with record members in declaration order, map keys
// in sorted byte order and "<", ">", "&", U+2028 and U+2029 escaped inside
// strings (\u003c, \u003e, \u0026, \u2028, \u2029). Reading ignores members a
// record does not know, matches member names exactly or else without regard
// to letter case, and leaves a field unchanged for a JSON null.
//
// A record takes part by providing either or both of
//
//   nlohmann::ordered_json ToJSON() const;               // members in order
//   lumetra::Error FromJSON(const util::JSONObjectReader& r);
//
// for example
//
//   struct DaemonInfo {
//     std::string Host;
//     int ServerPort = 0;
//     nlohmann::ordered_json ToJSON() const {
//       nlohmann::ordered_json j = nlohmann::ordered_json::object();
//       j["host"] = Host;
//       j["server_port"] = ServerPort;
//       return j;
//     }
//     Error FromJSON(const util::JSONObjectReader& r) {
//       if (auto err = r.Get("host", Host)) return err;
//       return r.Get("server_port", ServerPort);
//     }
//   };
//
// Nested records, lists, maps and optionals are converted with ToJSONValue
// and read with JSONObjectReader::Get. A list or map that may be absent
// (written as null) is a std::optional; std::map and std::unordered_map are
// written with sorted keys; members "left out when empty" use PutOmitEmpty.
// A value type with its own JSON form (see UTCRFC3339Time) provides ToJSON()
// and `Error UnmarshalJSONValue(const nlohmann::ordered_json&)`, which also
// sees JSON null.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::util {

using OrderedJSON = nlohmann::ordered_json;

class JSONObjectReader;

// A conversion hook of DecodeJSONWithHook: sees every value before it is
// converted to the target type and may return a replacement.
using DecodeHook = std::function<Result<OrderedJSON>(const OrderedJSON& value, std::type_index target)>;

struct DecodeOptions {
  DecodeHook hook;
  // Any JSON number fills any numeric field (fractions truncated); without it
  // an integer field takes only integral numbers within its range.
  bool any_number_fits = false;
};

template <typename T>
concept JSONRecordWriter = requires(const T& t) {
  { t.ToJSON() } -> std::convertible_to<OrderedJSON>;
};

template <typename T>
concept JSONRecordReader = requires(T& t, const JSONObjectReader& r) {
  { t.FromJSON(r) } -> std::same_as<Error>;
};

template <typename T>
concept JSONValueReader = requires(T& t, const OrderedJSON& v) {
  { t.UnmarshalJSONValue(v) } -> std::same_as<Error>;
};

// ---- text form ----

// Parses one JSON document (nothing but white space may follow it).
Result<OrderedJSON> ParseJSON(std::string_view text);
// Fails when `text` holds a NUL byte, naming where: the library's own reader
// takes one for the end of the text and drops what follows, and no JSON text
// holds one (in a string it is escaped). ParseJSON and CheckJSON check it;
// a reader that must take deeper nesting than they do checks it itself.
Error RefuseJSONNUL(std::string_view text);
// The failure ParseJSON would give `text` (null when it parses), found
// without building the value: a large text costs no more than itself.
Error CheckJSON(std::string_view text);

// Writes a value by the engine conventions: compact when `indent` is empty,
// otherwise one member or element per line, each level indented by `indent`
// ("{}" and "[]" stay on one line). Fails for NaN, infinities and binary
// values.
Result<std::string> SerializeJSON(const OrderedJSON& value, std::string_view indent = "");

// Reformats raw JSON text without changing its tokens: white space removed
// (CompactJSON) or laid out as SerializeJSON does with `indent`
// (IndentJSON). With `escape_html` the characters "<", ">", "&", U+2028 and
// U+2029 inside strings are escaped. Fails for invalid JSON.
Result<std::string> CompactJSON(std::string_view raw, bool escape_html = true);
Result<std::string> IndentJSON(std::string_view raw, std::string_view indent);

// Appends `s` as a quoted JSON string: quote, backslash and control
// characters escaped, invalid UTF-8 as \ufffd, U+2028 and U+2029 as
// \u2028 and \u2029, and with `escape_html` "<", ">" and "&" as \u003c,
// \u003e and \u0026.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// Append the compact text SerializeJSON gives `value` (a failure may leave
// part of it in `out`), and a number as SerializeJSON writes a floating-point
// value (NaN and infinities fail, and leave `out` as it was).
Error AppendJSON(std::string& out, const OrderedJSON& value);
Error AppendJSONNumber(std::string& out, double v);

// True when the text, without surrounding white space, is a valid JSON object
// or array.
bool IsJSON(std::string_view text);

// A copy of a generic JSON object that shares nothing with it: nested
// objects and lists (lists in lists included) are copied to any depth, other
// values are taken over. No object (null pointer) gives none.
std::optional<nlohmann::json> DeepCopyJSONObject(const nlohmann::json* object);

// ---- member lookup ----

// The member named `name`: an exact match, else the last member whose name
// matches without regard to ASCII letter case; null when there is none.
const OrderedJSON* FindMember(const OrderedJSON& object, std::string_view name);
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

// ---- conversion to JSON values ----

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <typename T>
inline constexpr bool kIsJSONValue = std::is_same_v<T, OrderedJSON> || std::is_same_v<T, nlohmann::json>;

// Errors of the decoding below.
Error TypeMismatch(const OrderedJSON& value, std::string_view field, std::string_view type);
Error NumberMismatch(const OrderedJSON& value, std::string_view field, std::string_view type);
std::string JoinField(std::string_view parent, std::string_view name);

template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T>)
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  else if constexpr (std::is_floating_point_v<T>)
    return "float" + std::to_string(8 * sizeof(T));
  else if constexpr (IsOptional<T>::value)
    return TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value)
    return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value)
    return "map[string]" + TypeName<typename T::mapped_type>();
  else
    return "object";
}
}  // namespace detail

template <typename T>
OrderedJSON ToJSONValue(const T& value) {
  if constexpr (JSONRecordWriter<T>) {
    return OrderedJSON(value.ToJSON());
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? ToJSONValue(*value) : OrderedJSON(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    OrderedJSON arr = OrderedJSON::array();
    for (const auto& e : value) arr.push_back(ToJSONValue(e));
    return arr;
  } else if constexpr (detail::IsStringMap<T>::value) {
    std::vector<const typename T::value_type*> entries;
    entries.reserve(value.size());
    for (const auto& kv : value) entries.push_back(&kv);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    OrderedJSON obj = OrderedJSON::object();
    for (auto* kv : entries) obj[kv->first] = ToJSONValue(kv->second);
    return obj;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return OrderedJSON(value);  // objects keep their sorted member order
  } else {
    return OrderedJSON(value);
  }
}

// True for the values a member marked "left out when empty" is omitted for:
// false, 0, "", empty lists and maps, absent optionals and JSON null.
template <typename T>
bool IsEmptyJSONValue(const T& value) {
  if constexpr (detail::IsOptional<T>::value)
    return !value.has_value();
  else if constexpr (std::is_same_v<T, std::string> || detail::IsVector<T>::value || detail::IsStringMap<T>::value)
    return value.empty();
  else if constexpr (std::is_arithmetic_v<T>)
    return value == T{};
  else if constexpr (detail::kIsJSONValue<T>)
    return value.is_null() || (value.is_structured() && value.empty()) ||
           (value.is_string() && value.template get_ref<const std::string&>().empty());
  else
    return false;
}

// Sets obj[key] unless the value is empty.
template <typename T>
void PutOmitEmpty(OrderedJSON& obj, const std::string& key, const T& value) {
  if (!IsEmptyJSONValue(value)) obj[key] = ToJSONValue(value);
}

// ---- conversion from JSON values ----

template <typename T>
Error FromJSONValue(const OrderedJSON& value, T& out, const DecodeOptions& opts = {}, std::string_view field = "");

// Read access to a JSON object while decoding a record.
class JSONObjectReader {
 public:
  JSONObjectReader(const OrderedJSON& object, const DecodeOptions& opts, std::string field = "")
      : obj_(object), opts_(opts), field_(std::move(field)) {}

  // The member named `name` (see FindMember).
  const OrderedJSON* Find(std::string_view name) const { return FindMember(obj_, name); }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  const OrderedJSON& Object() const { return obj_; }
  const DecodeOptions& Options() const { return opts_; }

  // Decodes the member named `name` into `out`; an absent member leaves `out`
  // unchanged, and so does null unless T reads null itself.
  template <typename T>
  Error Get(std::string_view name, T& out) const {
    const OrderedJSON* v = Find(name);
    if (!v) return nullptr;
    return FromJSONValue(*v, out, opts_, detail::JoinField(field_, name));
  }

 private:
  const OrderedJSON& obj_;
  const DecodeOptions& opts_;
  std::string field_;
};

template <typename T>
Error FromJSONValue(const OrderedJSON& in, T& out, const DecodeOptions& opts, std::string_view field) {
  OrderedJSON hooked;
  const OrderedJSON* v = &in;
  if (opts.hook) {
    auto r = opts.hook(in, std::type_index(typeid(T)));
    if (!r.ok()) return r.error();
    hooked = std::move(r).value();
    v = &hooked;
  }
  const OrderedJSON& value = *v;

  if constexpr (JSONValueReader<T>) {
    return out.UnmarshalJSONValue(value);
  } else if constexpr (detail::kIsJSONValue<T>) {
    out = T(value);
    return nullptr;
  } else {
    if (value.is_null()) return nullptr;
    if constexpr (JSONRecordReader<T>) {
      if (!value.is_object()) return detail::TypeMismatch(value, field, detail::TypeName<T>());
      JSONObjectReader reader(value, opts, std::string(field));
      return out.FromJSON(reader);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return detail::TypeMismatch(value, field, "string");
      out = value.template get<std::string>();
      return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return detail::TypeMismatch(value, field, "bool");
      out = value.template get<bool>();
      return nullptr;
    } else if constexpr (std::is_integral_v<T>) {
      if (!value.is_number()) return detail::TypeMismatch(value, field, detail::TypeName<T>());
      if (value.is_number_unsigned()) {
        auto u = value.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return detail::NumberMismatch(value, field, detail::TypeName<T>());
        out = static_cast<T>(u);
        return nullptr;
      }
      if (value.is_number_integer()) {
        auto i = value.template get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return detail::NumberMismatch(value, field, detail::TypeName<T>());
        } else {
          if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              i > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return detail::NumberMismatch(value, field, detail::TypeName<T>());
        }
        out = static_cast<T>(i);
        return nullptr;
      }
      double d = value.template get<double>();
      if (!opts.any_number_fits || !(d >= static_cast<double>(std::numeric_limits<T>::min())) ||
          !(d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0))
        return detail::NumberMismatch(value, field, detail::TypeName<T>());
      out = static_cast<T>(d);
      return nullptr;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!value.is_number()) return detail::TypeMismatch(value, field, detail::TypeName<T>());
      out = value.template get<T>();
      return nullptr;
    } else if constexpr (detail::IsOptional<T>::value) {
      typename T::value_type inner = out ? *out : typename T::value_type{};
      if (auto err = FromJSONValue(value, inner, opts, field)) return err;
      out = std::move(inner);
      return nullptr;
    } else if constexpr (detail::IsVector<T>::value) {
      if (!value.is_array()) return detail::TypeMismatch(value, field, detail::TypeName<T>());
      T items;
      items.reserve(value.size());
      size_t i = 0;
      for (const auto& e : value) {
        typename T::value_type item{};
        if (auto err = FromJSONValue(e, item, opts, std::string(field) + "[" + std::to_string(i++) + "]")) return err;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return nullptr;
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (!value.is_object()) return detail::TypeMismatch(value, field, detail::TypeName<T>());
      for (const auto& [k, e] : value.items()) {
        typename T::mapped_type item{};
        if (auto err = FromJSONValue(e, item, opts, detail::JoinField(field, k))) return err;
        out[k] = std::move(item);
      }
      return nullptr;
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON decoding");
    }
  }
}

// ---- generic helpers ----

// The value encoded by the engine conventions.
template <typename T>
Result<std::string> EncodeJSON(const T& value) {
  return SerializeJSON(ToJSONValue(value));
}

// A new zero value, then the JSON decoded into it.
template <typename T>
Result<T> DecodeJSON(std::string_view data) {
  auto parsed = ParseJSON(data);
  if (!parsed.ok()) return parsed.error();
  T out{};
  if (auto err = FromJSONValue(*parsed, out)) return err;
  return out;
}

// The whole file's bytes; a missing file is an error (a SysError with ENOENT).
// Read as OpenUserFileToRead opens a file: a regular file only, no link
// another user controls.
Result<std::string> ReadFileBytes(const std::string& path);

// Writes in place: the file is created with `mode` (the umask applies) or
// truncated and overwritten, in the folder UserFile::Open finds and never
// through a link at its name (see UserFile::OpenBeside).
Error WriteFileBytes(const std::string& path, std::string_view data, mode_t mode);

// A zero-byte file gives a zero value; otherwise DecodeJSON of its content.
template <typename T>
Result<T> ReadJSONFile(const std::string& path) {
  auto data = ReadFileBytes(path);
  if (!data.ok()) return data.error();
  if (data->empty()) return T{};
  return DecodeJSON<T>(*data);
}

// EncodeJSON, then the bytes written in place.
template <typename T>
Error WriteJSONFile(const std::string& path, const T& value, mode_t mode) {
  auto data = EncodeJSON(value);
  if (!data.ok()) return data.error();
  return WriteFileBytes(path, *data, mode);
}

// EncodeJSON, then WriteFileAtomic.
template <typename T>
Error WriteJSONFileAtomic(const std::string& path, const T& value, mode_t mode) {
  auto data = EncodeJSON(value);
  if (!data.ok()) return data.error();
  return WriteFileAtomic(path, *data, mode);
}

namespace detail {
Error NotAnObject(const OrderedJSON& value);
}

// Decodes a JSON object onto a new value with mapping rules: names match
// without regard to letter case, `hook` sees every value with its target type
// first and may replace it, any number fits any numeric field, and text is
// never converted to a number or a boolean.
template <typename T>
Result<T> DecodeJSONWithHook(std::string_view data, const DecodeHook& hook) {
  auto parsed = ParseJSON(data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return detail::NotAnObject(*parsed);
  DecodeOptions opts;
  opts.hook = hook;
  opts.any_number_fits = true;
  T out{};
  if (auto err = FromJSONValue(*parsed, out, opts)) return err;
  return out;
}

// The value encoded, then decoded as a generic JSON object.
template <typename T>
Result<nlohmann::json> StructToMap(const T& value) {
  auto data = EncodeJSON(value);
  if (!data.ok()) return data.error();
  auto parsed = ParseJSON(*data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return detail::NotAnObject(*parsed);
  return nlohmann::json(*parsed);
}

}  // namespace lumetra::util
