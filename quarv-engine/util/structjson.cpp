/*
 * Turns JSON text into a protobuf Struct and back with two pairs of functions that call each
 * other, one level of nesting per call. Reading goes from ParseJSON through ToStruct and ToValue;
 * writing goes through FromStruct and FromValue to SerializeJSON. The way out builds a sorted JSON
 * object first, because a protobuf map has no order of its own. Errors on either way are wrapped
 * with a fixed prefix.
 */
#include "quarv-engine/util/structjson.h"

#include "quarv-engine/util/jsonfile.h"

namespace lumetra::util {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

void ToValue(const OrderedJSON& j, Value* out);

void ToStruct(const OrderedJSON& j, Struct* out) {
  for (const auto& [k, v] : j.items()) ToValue(v, &(*out->mutable_fields())[k]);
}

void ToValue(const OrderedJSON& j, Value* out) {
  switch (j.type()) {
    // Sets the kind explicitly, since an untouched Value has no kind at all.
    case OrderedJSON::value_t::null: out->set_null_value(google::protobuf::NULL_VALUE); break;
    case OrderedJSON::value_t::boolean: out->set_bool_value(j.get<bool>()); break;
    case OrderedJSON::value_t::string: out->set_string_value(j.get<std::string>()); break;
    case OrderedJSON::value_t::array: {
      // Asking for the mutable list selects the list kind even without elements, so [] stays a
      // list.
      ListValue* list = out->mutable_list_value();
      for (const auto& e : j) ToValue(e, list->add_values());
      break;
    }
    case OrderedJSON::value_t::object: ToStruct(j, out->mutable_struct_value()); break;
    // Integers land here too and pass through double: 9007199254740993 becomes 9007199254740992.
    default: out->set_number_value(j.get<double>()); break;
  }
}

nlohmann::json FromValue(const Value& v);

nlohmann::json FromStruct(const Struct& s) {
  // Starting from an object makes an empty Struct come out as {} and not as null.
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : s.fields()) obj[k] = FromValue(v);
  return obj;
}

nlohmann::json FromValue(const Value& v) {
  switch (v.kind_case()) {
    case Value::kBoolValue: return v.bool_value();
    case Value::kNumberValue: return v.number_value();
    case Value::kStringValue: return v.string_value();
    case Value::kStructValue: return FromStruct(v.struct_value());
    case Value::kListValue: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : v.list_value().values()) arr.push_back(FromValue(e));
      return arr;
    }
    // Covers both an explicit null and a Value whose kind was never set.
    default: return nullptr;
  }
}

}  // namespace

Result<google::protobuf::Struct> UnmarshalJSONToStruct(std::string_view json) {
  auto parsed = ParseJSON(json);
  if (!parsed.ok()) return errors::Wrap("failed to unmarshal JSON to map", parsed.error());
  Struct out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    return errors::Wrap("failed to unmarshal JSON to map", detail::NotAnObject(*parsed));
  }
  ToStruct(*parsed, &out);
  return out;
}

Result<std::string> MarshalStructToJSON(const google::protobuf::Struct* value) {
  if (!value) return std::string("{}");
  auto out = SerializeJSON(OrderedJSON(FromStruct(*value)));
  if (!out.ok()) return errors::Wrap("failed to marshal structpb.Struct to JSON", out.error());
  return out;
}

}  // namespace lumetra::util
