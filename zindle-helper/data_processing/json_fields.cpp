/*
 * Reads typed values out of parsed JSON objects. Each Get overload looks its key up through Field,
 * leaves the output as it was when nothing is found, and checks type and range before storing.
 * Mismatches end in wrongType, which throws a DecodeError carrying the path of the field.
 */
#include "zindle-helper/data_processing/json_fields.h"

#include <limits>

namespace zindle::data_processing::jsonfields {
namespace {

// Folds ASCII letters only; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Numbers are shown with their value, because the value itself may be what is out of range; other
// types give just the type name.
std::string describe(const json& v) {
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

[[noreturn]] void wrongType(const json& v, const char* kind, const std::string& where) {
  throw DecodeError("cannot decode " + describe(v) + " into " + kind + " field " + where);
}

}  // namespace

// An exact match settles the lookup even if it holds null; the scan for other spellings is not
// tried then. The result points into obj and is valid only while obj is.
const json* Field(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  const json* found = nullptr;
  if (exact != obj.end()) {
    found = &*exact;
  } else {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (equalFold(it.key(), key)) {
        found = &it.value();
        break;
      }
    }
  }
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

bool ExpectObject(const json& v, const std::string& where) {
  if (v.is_null()) return false;
  if (!v.is_object()) throw DecodeError("cannot decode " + describe(v) + " into object " + where);
  return true;
}

void Get(const json& obj, std::string_view key, std::string& out, const std::string& where) {
  const json* v = Field(obj, key);
  if (v == nullptr) return;
  if (!v->is_string()) wrongType(*v, "text", where + "." + std::string(key));
  out = v->get<std::string>();
}

void Get(const json& obj, std::string_view key, std::int64_t& out, const std::string& where) {
  const json* v = Field(obj, key);
  if (v == nullptr) return;
  // Negative values take this branch. Larger ones are stored as unsigned by the JSON parser and
  // are compared with the signed maximum before the cast, so 9223372036854775808 is an error. So
  // is 3.0, being a floating-point number.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    wrongType(*v, "integer", where + "." + std::string(key));
  }
}

void Get(const json& obj, std::string_view key, std::uint64_t& out, const std::string& where) {
  const json* v = Field(obj, key);
  if (v == nullptr) return;
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    out = v->get<std::uint64_t>();
  } else {
    wrongType(*v, "unsigned integer", where + "." + std::string(key));
  }
}

void Get(const json& obj, std::string_view key, std::uint32_t& out, const std::string& where) {
  const json* v = Field(obj, key);
  if (v == nullptr) return;
  std::uint64_t wide = 0;
  // The 64-bit overload rejects negative and non-integer values, so only the upper limit is left
  // to check: 4294967296 fails.
  Get(obj, key, wide, where);
  if (wide > std::numeric_limits<std::uint32_t>::max())
    wrongType(*v, "unsigned 32-bit integer", where + "." + std::string(key));
  out = static_cast<std::uint32_t>(wide);
}

void Get(const json& obj, std::string_view key, double& out, const std::string& where) {
  const json* v = Field(obj, key);
  if (v == nullptr) return;
  if (!v->is_number()) wrongType(*v, "number", where + "." + std::string(key));
  out = v->get<double>();
}

void Get(const json& obj, std::string_view key, std::vector<std::string>& out, const std::string& where) {
  GetList(obj, key, out, where, [](const json& e, std::string& s, const std::string& here) {
    // A null element stays in the list as an empty string, so later elements keep their positions.
    if (e.is_null()) return;
    if (!e.is_string()) wrongType(e, "text", here);
    s = e.get<std::string>();
  });
}

}  // namespace zindle::data_processing::jsonfields
