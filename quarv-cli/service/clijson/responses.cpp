/*
 * Builds the ordered JSON that the command line prints for service responses. The work has two
 * stages: a converter copies a protocol response into a plain struct and rebuilds error chains
 * into trees, then the struct's ToJSON fixes member names, their order, and whether an empty
 * member is dropped or written as null. Renderer, visualization and render parameter messages have
 * no hand-written form; ProtoRecordJSON walks their descriptors and recurses through FieldValue
 * and MapJSON. The converters copy what they need, so a result does not depend on the response
 * staying alive.
 */
#include "quarv-cli/service/clijson/responses.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include <google/protobuf/descriptor.h>

#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::clijson {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes. "hi?" is
// 0x68693F, which gives 26, 6, 36, 63 and so "aGk/".
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise widen
    // to a negative number and overwrite the higher bits of n.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over; the missing ones count as zero bits and "=" fills the group up
  // to four characters. "ab" gives 24, 22, 8 and so "YWI=".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A 32-bit float as the double with the same shortest decimal form, so that
// 0.1f is written as 0.1.
double FloatAsDouble(float f) {
  char buf[64];
  // to_chars on a float gives the shortest text that reads back as that float. A direct widening
  // of 0.1f would print as 0.10000000149011612. The last buffer byte is held back for the
  // terminator that strtod needs.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, f);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

// Reads one value by reflection. An index of 0 or more picks an entry of a repeated field, and a
// negative one reads a singular field; the getters are not interchangeable, so the index has to
// match the field's kind.
util::OrderedJSON FieldValue(const Message& m, const Reflection* r, const FieldDescriptor* f, int index) {
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return FloatAsDouble(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    // Read as a plain integer, so a number that the enumeration does not name can still be
    // written.
    case FieldDescriptor::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Strings and bytes share one C++ type, so the declared type tells them apart. Bytes need
      // not be valid UTF-8, which JSON text has to be, hence the Base64 form.
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Base64(s);
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ProtoRecordJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Whether a plain scalar field holds its zero value.
bool IsZero(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  // ProtoRecordJSON asks this just for singular fields without presence, where zero and unset
  // cannot be told apart. Floating point uses ==, so -0.0 counts as zero and NaN does not.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: return r->GetString(m, f).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE: return !r->HasField(m, f);
  }
  return true;
}

// A map field as an object with its keys in ascending order.
util::OrderedJSON MapJSON(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  // Reflection shows a map as a repeated field of entry messages, each with a key and a value
  // field.
  const FieldDescriptor* key_field = f->message_type()->map_key();
  const FieldDescriptor* value_field = f->message_type()->map_value();
  std::vector<std::pair<std::string, util::OrderedJSON>> entries;
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const Message& entry = r->GetRepeatedMessage(m, f, i);
    const Reflection* er = entry.GetReflection();
    util::OrderedJSON key = FieldValue(entry, er, key_field, -1);
    // JSON keys are text, so a non-string key uses its printed form. The sort below then compares
    // text: the integer keys 2 and 10 come out as "10", "2".
    std::string key_text = key.is_string() ? key.get<std::string>() : key.dump();
    entries.emplace_back(std::move(key_text), FieldValue(entry, er, value_field, -1));
  }
  // Protocol maps have no fixed iteration order; without the sort the same message could print
  // differently from run to run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  util::OrderedJSON obj = util::OrderedJSON::object();
  for (auto& [k, v] : entries) obj[k] = std::move(v);
  return obj;
}

std::optional<message::ErrorPayload> TreeOf(const quarv::ErrorChain* chain) { return ErrorTreeFromChain(chain); }

util::OrderedJSON TreeOrNull(const std::optional<message::ErrorPayload>& tree) {
  return tree ? util::OrderedJSON(message::ToJSON(*tree)) : util::OrderedJSON(nullptr);
}

}  // namespace

// Copies the name word by word, dropping the separators that lead into a lower case letter. In
// "number_value" the "n" becomes "N" and the inner loop takes "umber"; the "_" is skipped, and "v"
// starts the next word, giving "NumberValue".
std::string CapitalisedProtoName(const std::string& s) {
  std::string b;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && IsLower(s[i + 1])) {
      continue;  // ".x" -> "X"
    } else if (c == '.') {
      b += '_';
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      b += 'X';  // a leading "_" still starts with a capital
    } else if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) {
      continue;  // "_x" -> "X"
    } else if (IsDigit(c)) {
      // A digit does not take the following letters with it, so the next letter starts a new word:
      // "abc1def" gives "Abc1Def".
      b += c;
    } else {
      // Upper case letters and an "_" not followed by a lower case letter also land here and stay
      // as they are: "foo__bar" keeps its first "_" and drops the second, giving "Foo_Bar".
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      for (; i + 1 < s.size() && IsLower(s[i + 1]); ++i) b += s[i + 1];
    }
  }
  return b;
}

// Members follow the order in which the fields are declared in the message.
util::OrderedJSON ProtoRecordJSON(const Message& m) {
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  util::OrderedJSON obj = util::OrderedJSON::object();
  std::set<const google::protobuf::OneofDescriptor*> oneofs_done;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The oneof that protobuf creates behind an optional field is not a real one, so optional
    // fields pass on to the presence check below.
    if (const auto* oneof = f->real_containing_oneof()) {
      // A oneof is written once, at the place of its first declared field; its other fields are
      // skipped here.
      if (!oneofs_done.insert(oneof).second) continue;
      const std::string key = CapitalisedProtoName(oneof->name());
      const FieldDescriptor* chosen = r->GetOneofFieldDescriptor(m, oneof);
      if (!chosen) {
        obj[key] = nullptr;
        continue;
      }
      util::OrderedJSON inner = util::OrderedJSON::object();
      // No zero check applies to a chosen field: which one was chosen is itself information, so a
      // null value is written as {"NullValue":0}.
      inner[CapitalisedProtoName(chosen->name())] = FieldValue(m, r, chosen, -1);
      obj[key] = std::move(inner);
      continue;
    }
    // Has to come before the repeated check, since a map field is repeated too and would be
    // written as an array of entries.
    if (f->is_map()) {
      if (r->FieldSize(m, f) > 0) obj[f->name()] = MapJSON(m, r, f);
      continue;
    }
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      util::OrderedJSON arr = util::OrderedJSON::array();
      for (int k = 0; k < n; ++k) arr.push_back(FieldValue(m, r, f, k));
      obj[f->name()] = std::move(arr);
      continue;
    }
    // With presence, a field that was set is kept even when empty, such as a title of ""; without
    // it, the zero value is dropped.
    if (f->has_presence() ? !r->HasField(m, f) : IsZero(m, r, f)) continue;
    obj[f->name()] = FieldValue(m, r, f, -1);
  }
  return obj;
}

std::optional<message::ErrorPayload> ErrorTreeFromChain(const quarv::ErrorChain* chain) {
  if (!chain) return std::nullopt;
  return BuildErrorTree(message::ReconstructFromChain(chain));
}

// ---------------------------------------------------------------- target tests

util::OrderedJSON TargetTestConnectionJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["status"] = Status;
  j["error"] = TreeOrNull(Error);
  return j;
}

util::OrderedJSON TestTargetResponseJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["connection"] = Connection.ToJSON();
  return j;
}

// The status is passed on as its number and is not derived from err, so the caller must supply a
// matching pair.
TargetTestConnectionJSON TestTargetResponseToJSON(quarv::ConnectionStatus status, const Error& err) {
  return {static_cast<int>(status), BuildErrorTree(err)};
}

// ---------------------------------------------------------------- parameter validation

util::OrderedJSON ParamValidationResultJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  util::PutOmitEmpty(j, "parameter_id", ParameterID);
  if (Message) j["message"] = message::ToJSON(*Message);
  return j;
}

util::OrderedJSON ValidateParamsResponseJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  // An absent list and an empty one both end up as {} here, although the converter below keeps
  // them apart.
  util::PutOmitEmpty(j, "messages", Messages.value_or(std::vector<ParamValidationResultJSON>{}));
  return j;
}

std::optional<std::vector<ParamValidationResultJSON>> ValidateParamsResponseToJSON(
    const quarv::RecipeValidateParametersResponse* response) {
  if (!response) return std::nullopt;
  std::vector<ParamValidationResultJSON> out;
  for (const auto& result : response->messages()) {
    ParamValidationResultJSON r;
    r.ParameterID = result.parameter_id();
    // The accessor returns a default instance for an unset message, so its address is never null;
    // has_message is what tells "no message" from an empty chain.
    if (result.has_message()) r.Message = TreeOf(&result.message());
    out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------- renders

util::OrderedJSON PrepareRenderResponseJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  if (!Renderers.empty()) {
    util::OrderedJSON arr = util::OrderedJSON::array();
    for (const auto& r : Renderers) arr.push_back(ProtoRecordJSON(r));
    j["renderers"] = std::move(arr);
  }
  if (!Visualizations.empty()) {
    util::OrderedJSON arr = util::OrderedJSON::array();
    for (const auto& v : Visualizations) arr.push_back(ProtoRecordJSON(v));
    j["visualizations"] = std::move(arr);
  }
  if (!RenderParameters.empty()) {
    util::OrderedJSON obj = util::OrderedJSON::object();
    for (const auto& [k, v] : RenderParameters) obj[k] = ProtoRecordJSON(v);
    j["render_parameters"] = std::move(obj);
  }
  if (CompatibilityWarning) j["compatibilityWarning"] = message::ToJSON(*CompatibilityWarning);
  return j;
}

PrepareRenderResponseJSON PrepareRenderResponseToJSON(const quarv::PrepareRenderResponse* response) {
  PrepareRenderResponseJSON out;
  if (!response) return out;
  out.Renderers.assign(response->renderers().begin(), response->renderers().end());
  out.Visualizations.assign(response->visualizations().begin(), response->visualizations().end());
  // The ordered map gives the render parameters a stable key order when they are printed.
  for (const auto& [k, v] : response->render_parameters()) out.RenderParameters[k] = v;
  if (response->has_compatibilitywarning()) out.CompatibilityWarning = TreeOf(&response->compatibilitywarning());
  return out;
}

// ---------------------------------------------------------------- run deletion

util::OrderedJSON RunDeletionStatusJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["id"] = ID;
  // Written as null when the run was deleted without an error, so each status has both members.
  j["error"] = TreeOrNull(Error);
  return j;
}

util::OrderedJSON RunDeletionStatusesJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  // Keeps no response apart from an empty one: the first prints null, the second [].
  j["statuses"] = util::ToJSONValue(Statuses);
  return j;
}

std::optional<std::vector<RunDeletionStatusJSON>> DeleteRunsResponseToJSON(const quarv::DeleteRunsResponse* response) {
  if (!response) return std::nullopt;
  std::vector<RunDeletionStatusJSON> out;
  for (const auto& status : response->statuses()) {
    RunDeletionStatusJSON s;
    s.ID = status.id();
    if (status.has_error()) s.Error = TreeOf(&status.error());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace lumetra::clijson
