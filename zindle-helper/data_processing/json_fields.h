#pragma once

// Decoding helpers over nlohmann::json that follow the counter tool's loose
// conventions: keys match regardless of letter case (exact match preferred),
// missing keys and nulls leave fields empty, and values of the wrong type or
// out of range are errors naming the field.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zindle-helper/data_processing/zindle_sample_data.h"

namespace zindle::data_processing::jsonfields {

using json = nlohmann::json;

// The value stored under key in obj, or nullptr when absent or null.
const json* Field(const json& obj, std::string_view key);

// Throws DecodeError unless v is an object (or null, which reads as empty).
bool ExpectObject(const json& v, const std::string& where);

void Get(const json& obj, std::string_view key, std::string& out, const std::string& where);
void Get(const json& obj, std::string_view key, std::int64_t& out, const std::string& where);
void Get(const json& obj, std::string_view key, std::uint64_t& out, const std::string& where);
void Get(const json& obj, std::string_view key, std::uint32_t& out, const std::string& where);
void Get(const json& obj, std::string_view key, double& out, const std::string& where);
void Get(const json& obj, std::string_view key, std::vector<std::string>& out, const std::string& where);

// Decodes a list under key; each element goes through fn(element, where).
template <typename T, typename Fn>
void GetList(const json& obj, std::string_view key, std::vector<T>& out, const std::string& where, Fn fn) {
  const json* v = Field(obj, key);
  out.clear();
  if (v == nullptr) return;
  std::string here = where + "." + std::string(key);
  if (!v->is_array()) throw DecodeError("cannot decode " + std::string(v->type_name()) + " into list field " + here);
  for (std::size_t i = 0; i < v->size(); ++i) {
    T item{};
    fn((*v)[i], item, here + "[" + std::to_string(i) + "]");
    out.push_back(std::move(item));
  }
}

}  // namespace zindle::data_processing::jsonfields
