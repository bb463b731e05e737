/*
 * Turns declared render parameters into typed definitions and carries supplied values through
 * conversion, binding and defaults. Extraction reads each type declaration; conversion then parses
 * text inputs for number and array parameters, and binding checks the results against the
 * definitions. Conversion has to come before binding when inputs are text, because binding
 * validates kinds and parses nothing. Defaults are applied last, to a bound set, and fill only
 * what is still absent. Failures that concern a parameter leave the public steps under one
 * catalogue key with the recipe's name and the parameter's id.
 */
#include "quarv-engine/parameters/render.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quarv-engine/parameters/failure.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::parameters {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;
using Kind = Value::Kind;

namespace {

constexpr const char* kInvalidParam = "engine.parameters.INVALID_PARAM";
constexpr const char* kNumber = "number";
constexpr const char* kString = "string";

// ---- number text ----

// Whether syntactically valid decimal text that the parser reported out of
// range lies below the smallest double (it then rounds to zero) rather than
// above the largest one.
bool TooSmall(std::string_view t) {
  // Works out the decimal exponent of the first significant digit and adds the written exponent.
  // For 0.001e-400 that is -3 - 400 = -403, so too small; for 123e400 it is 2 + 400 = 402, so too
  // large. The sign alone decides, because text already known to be out of range is far from 1 in
  // one direction or the other.
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  int64_t lead = 0;  // decimal exponent of the first significant digit, before the exponent part
  bool found = false;
  int64_t int_digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (!found && t[i] != '0') found = true;
    // Leading zeros are not counted, so 007 has one integer digit and a lead of 0.
    if (found) ++int_digits;
  }
  if (found) lead = int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (int64_t pos = 1; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++pos) {
      if (!found && t[i] != '0') {
        found = true;
        // The first digit after the point stands for 10^-1, so the first nonzero digit at position
        // pos gives -pos. Later digits do not change it.
        lead = -pos;
      }
    }
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Growth stops once the exponent has nine digits, which keeps a very long exponent from
      // overflowing while its sign still decides the result.
      if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp < 0;
}

// Decimal text as a double, independent of the process locale. An optional
// leading "+" is allowed; "Inf", "Infinity" and "NaN" parse (and are refused
// later as not finite); text beyond the largest double is out of range.
Result<double> ParseNumber(std::string_view text) {
  std::string_view t = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is removed here. A second
  // sign is left in place, so that "+-5" fails as invalid syntax instead of being read as -5.
  if (t.size() > 1 && t[0] == '+' && t[1] != '+' && t[1] != '-') t.remove_prefix(1);
  const char* end = t.data() + t.size();
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), end, d);
  // Out of range counts only when the whole text was consumed; with trailing characters the text
  // is reported as invalid syntax below.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // The sign is kept on underflow, so -1e-400 becomes negative zero.
    if (TooSmall(t)) return t.front() == '-' ? -0.0 : 0.0;
    return errors::New("parsing " + util::QuoteText(text) + ": value out of range");
  }
  // The check on ptr refuses trailing characters: for "12ms" the parser succeeds with 12 but stops
  // before the end.
  if (t.empty() || ec != std::errc() || ptr != end) {
    return errors::New("parsing " + util::QuoteText(text) + ": invalid syntax");
  }
  return d;
}

// ---- JSON array text ----

Result<Value> FromJSON(const nlohmann::json& j, int depth) {
  // Depth is 0 at the outermost array and grows by one per nested array or object, so the
  // recursion is bounded by the same limit that script values have.
  if (depth > scriptutils::kMaxExportDepth) return errors::New("JSON value nested too deeply");
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // All JSON numbers become doubles, the kind that numbers from scripts have. Integers beyond
      // 2^53 may be rounded.
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      list.reserve(j.size());
      for (const auto& e : j) {
        auto v = FromJSON(e, depth + 1);
        if (!v.ok()) return v.error();
        list.push_back(std::move(v).value());
      }
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap map;
      for (const auto& [k, e] : j.items()) {
        auto v = FromJSON(e, depth + 1);
        if (!v.ok()) return v.error();
        map[k] = std::move(v).value();
      }
      return Value(std::move(map));
    }
    // Covers the library's kinds that JSON text has no notation for, such as binary.
    default:
      return errors::New("unsupported JSON value");
  }
}

// JSON text of an array as a list; the text null gives an empty list.
Result<Value> ParseJSONArray(const std::string& text) {
  auto parsed = util::ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  // Nested no deeper than the reader allows, so the copy's recursion is
  // bounded.
  const nlohmann::json j(*parsed);
  if (j.is_null()) return Value(ValueList{});
  if (!j.is_array()) return errors::New(std::string("cannot use a JSON ") + j.type_name() + " as an array");
  return FromJSON(j, 0);
}

// ---- conversion and validation ----

Result<Value> ConvertInput(const RenderParameter& p, const Value& input) {
  // Only the outer text of an array parameter is parsed. The elements keep their JSON kinds, so
  // the text ["1"] for a number array yields a string element, which binding then refuses. Input
  // that is already something other than text passes through and is left to validation.
  if (p.IsArray) {
    if (input.kind() != Kind::String) return input;
    auto list = ParseJSONArray(input.AsString());
    if (!list.ok()) {
      return errors::Wrap("expected JSON array value for parameter " + util::QuoteText(p.ID), list.error());
    }
    return list;
  }
  if (p.Type == kNumber && input.kind() == Kind::String) {
    auto d = ParseNumber(input.AsString());
    if (!d.ok()) return errors::Wrap("expected number value for parameter " + util::QuoteText(p.ID), d.error());
    // "Inf" and "NaN" get through the parser, so they have to be stopped here.
    if (!std::isfinite(*d)) return errors::New("expected finite number for parameter " + util::QuoteText(p.ID));
    return Value(*d);
  }
  return input;
}

Error ValidateSingle(const RenderParameter& p, const Value& v) {
  if (p.Type == kNumber) {
    // Whole numbers reach here as doubles from scripts and requests; an
    // integer handed in directly is a number all the same.
    if (v.kind() == Kind::Int) return nullptr;
    if (v.kind() != Kind::Double) return errors::New("expected number value for parameter '" + p.ID + "'");
    if (!std::isfinite(v.AsDouble())) return errors::New("expected finite number for parameter '" + p.ID + "'");
    return nullptr;
  }
  if (p.Type == kString) {
    if (v.kind() != Kind::String) return errors::New("expected string value for parameter '" + p.ID + "'");
    return nullptr;
  }
  return errors::New("unknown parameter type '" + p.Type + "' for parameter '" + p.ID + "'");
}

const RenderParameter* FindParameter(const RenderParameters& params, std::string_view id) {
  // The first match wins, so among definitions with the same id only the earliest is used for
  // conversion and validation.
  for (const auto& p : params) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

Result<std::string> ParseScalarType(const std::string& name) {
  if (name == kNumber || name == kString) return name;
  return errors::New("unknown render parameter type: " + name);
}

}  // namespace

const scriptutils::RecordDesc& RenderParameterConfigDefinition::Fields() {
  static const auto d =
      scriptutils::RecordBuilder<RenderParameterConfigDefinition>("RenderParameterConfigDefinition")
          .Field("Type", &RenderParameterConfigDefinition::Type)
          .Build();
  return *d;
}

const scriptutils::RecordDesc& RenderParameterDefinition::Fields() {
  static const auto d = scriptutils::RecordBuilder<RenderParameterDefinition>("RenderParameterDefinition")
                            .Field("ID", &RenderParameterDefinition::ID)
                            .Field("Config", &RenderParameterDefinition::Config)
                            .Build();
  return *d;
}

Result<std::pair<std::string, bool>> parseRenderParameterType(const Value& declaration) {
  // The pair holds the scalar type and whether it is an array: "number" gives number and false, a
  // list holding just "number" gives number and true. Arrays of arrays cannot be declared, since
  // the one element must be a string.
  if (declaration.kind() == Kind::String) {
    auto t = ParseScalarType(declaration.AsString());
    if (!t.ok()) return t.error();
    return std::pair<std::string, bool>(*t, false);
  }
  if (declaration.kind() == Kind::List) {
    const auto& list = declaration.AsList();
    if (list.size() != 1) {
      return errors::New("array render parameter type must have exactly one element, got " +
                         std::to_string(list.size()));
    }
    if (list.front().kind() != Kind::String) return errors::New("render parameter type array element must be a string");
    auto t = ParseScalarType(list.front().AsString());
    if (!t.ok()) return t.error();
    return std::pair<std::string, bool>(*t, true);
  }
  return errors::New("invalid render parameter type: " + scriptutils::FormatValue(declaration));
}

Error validateRenderParameterValue(const RenderParameter& param, const Value& value) {
  if (!param.IsArray) return ValidateSingle(param, value);
  if (value.kind() != Kind::List) return errors::New("expected array value for parameter '" + param.ID + "'");
  const auto& list = value.AsList();
  // An empty list passes for either type. Otherwise the first bad element ends the check, and its
  // index from 0 is put in front of the message.
  for (size_t i = 0; i < list.size(); ++i) {
    if (Error err = ValidateSingle(param, list[i])) {
      return errors::Wrap("invalid value at index " + std::to_string(i), err);
    }
  }
  return nullptr;
}

Result<RenderParameters> ExtractRenderParameters(const std::vector<RenderParameterDefinition>& definitions,
                                                 std::string_view recipe_name) {
  RenderParameters out;
  for (size_t i = 0; i < definitions.size(); ++i) {
    const auto& def = definitions[i];
    auto type = parseRenderParameterType(def.Config.Type);
    if (!type.ok()) return detail::ParamFailure(kInvalidParam, recipe_name, def.ID, std::nullopt, type.error());
    // The last field is the position in the declared list. Nothing is returned for the good
    // definitions once one fails.
    out.push_back(RenderParameter{def.ID, type->first, type->second, static_cast<int>(i)});
  }
  return out;
}

Result<ValueMap> ConvertRenderParameterInputs(const ValueMap& inputs, const RenderParameters& params,
                                              std::string_view recipe_name) {
  ValueMap out;
  for (const auto& [id, input] : inputs) {
    const RenderParameter* p = FindParameter(params, id);
    // Unknown ids are passed on unchanged instead of failing here; binding is the step that
    // refuses them.
    if (p == nullptr) {
      out[id] = input;
      continue;
    }
    auto converted = ConvertInput(*p, input);
    if (!converted.ok()) {
      return detail::ParamFailure(kInvalidParam, recipe_name, id, scriptutils::FormatValue(input), converted.error());
    }
    out[id] = std::move(converted).value();
  }
  return out;
}

Result<BoundRenderParameters> BindRenderParameters(const ValueMap& values, const RenderParameters& params,
                                                   std::string_view recipe_name) {
  BoundRenderParameters bound;
  bound.Parameters = params;
  // Each declared id gets an absent entry first, so the bound map has a key for every parameter
  // even when no value was supplied, and a later default can find what is still open.
  for (const auto& p : params) (*bound.Values)[p.ID] = Value();
  for (const auto& [id, v] : values) {
    const RenderParameter* p = FindParameter(params, id);
    if (p == nullptr) return detail::ParamFailure(kInvalidParam, recipe_name, id);
    // An explicit null is accepted for any type and leaves the parameter open to a default.
    if (!v.IsAbsent()) {
      if (Error err = validateRenderParameterValue(*p, v)) {
        return detail::ParamFailure(kInvalidParam, recipe_name, id, scriptutils::FormatValue(v), err);
      }
    }
    (*bound.Values)[id] = v;
  }
  return bound;
}

Error BoundRenderParameters::SetDefaultRenderParameter(std::string_view id, const Value& value,
                                                       std::string_view recipe_name) {
  const RenderParameter* p = FindParameter(Parameters, id);
  if (p == nullptr) return detail::ParamFailure(kInvalidParam, recipe_name, id);
  if (!Values) Values = std::make_shared<ValueMap>();
  auto it = Values->find(std::string(id));
  // A value already set wins over the default, which is then not even validated. An absent default
  // changes nothing. An unknown id has failed before this point, so it is reported in either case.
  if ((it != Values->end() && !it->second.IsAbsent()) || value.IsAbsent()) return nullptr;
  if (Error err = validateRenderParameterValue(*p, value)) {
    return detail::ParamFailure(kInvalidParam, recipe_name, id, scriptutils::FormatValue(value), err);
  }
  (*Values)[std::string(id)] = value;
  return nullptr;
}

// Returns a copy, so changes to the result do not reach the bound values. Parameters without a
// value appear in it as absent entries.
ValueMap BoundRenderParameters::CollapseToMap() const { return Values ? *Values : ValueMap{}; }

}  // namespace lumetra::parameters
