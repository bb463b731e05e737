/*
 * Decodes CPU counter capability values from JSON and checks them, using a catalogue compiled into
 * the program as the reference for logical counters. A value goes through three passes:
 * DecodeObject copies members and refuses wrong types and unknown names, CheckObject refuses
 * missing or null members and names in the wrong letter case, and Validate checks the contents,
 * ending with the state table in StateRowHolds. Logical counters have to match the catalogue,
 * while native ones have to carry an ID built from their own PMU and event code. The catalogue
 * loads at program start, and a bad one ends the process.
 */
#include "quarv-engine/capabilities/capabilities.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::capabilities {

std::string_view EmbeddedCatalog();  // catalog.json, compiled in

namespace {

using util::QuoteText;

// The first character has to be a letter or digit, so "a.b-1" passes while "", ".a" and "_a" fail.
// The function-local static is built on first use, which lets the catalogue check at program start
// rely on it.
const std::regex& IDGrammar() {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}

// Allows one spelling per number: "0x0" and "0x1f" pass, while "0x01", "0x1F" and "1f" fail.
// Native counter IDs contain these digits, so a second spelling would give one event two IDs.
const std::regex& CanonicalEventCode() {
  static const std::regex re("^0x(?:0|[1-9a-f][0-9a-f]*)$");
  return re;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower is undefined for negative char values, which bytes
    // above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string JSONTypeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null: return "null";
    case JSON::value_t::object: return "object";
    case JSON::value_t::array: return "array";
    case JSON::value_t::string: return "string";
    case JSON::value_t::boolean: return "bool";
    // Integer, unsigned and floating-point values are separate kinds in the JSON library; they all
    // end up here.
    default: return "number";
  }
}

// For a number where text belongs this gives, for example, "json: cannot unmarshal number into
// field payload.title of type string".
Error TypeError(const JSON& v, std::string_view field, std::string_view want) {
  return errors::New("json: cannot unmarshal " + JSONTypeName(v) + " into field " + std::string(field) + " of type " +
                     std::string(want));
}

// Strict decoding: each member of the object is matched (ignoring letter case)
// to one of the record's members; a member that matches none is refused.
using MemberDecoder = std::function<Error(const JSON&)>;
// A null value counts as success and leaves the record as it was, so callers that need the object
// must also run CheckObject. The first error stops the loop, and members decoded before it keep
// their new values.
Error DecodeObject(const JSON& v, std::string_view field,
                   const std::vector<std::pair<std::string, MemberDecoder>>& members) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return TypeError(v, field, "object");
  for (const auto& [key, value] : v.items()) {
    const MemberDecoder* decoder = nullptr;
    // Exact names are tried before case-insensitive ones, so a member spelled exactly like a key
    // gets it even if another differs just in case.
    for (const auto& [name, d] : members) {
      if (name == key) {
        decoder = &d;
        break;
      }
    }
    if (!decoder) {
      for (const auto& [name, d] : members) {
        if (EqualFold(name, key)) {
          decoder = &d;
          break;
        }
      }
    }
    if (!decoder) return errors::New("json: unknown field " + QuoteText(key));
    if (value.is_null()) continue;  // leaves the member as it is
    if (auto err = (*decoder)(value)) return err;
  }
  return nullptr;
}

// The decoder keeps a reference to out, so the record has to outlive it; the field name is copied.
MemberDecoder Text(std::string& out, std::string field) {
  return [&out, field](const JSON& v) -> Error {
    if (!v.is_string()) return TypeError(v, field, "string");
    out = v.get<std::string>();
    return nullptr;
  };
}

// A missing or null member leaves out empty, while "" sets it. Validate depends on that difference
// to refuse blank optional text.
MemberDecoder OptText(std::optional<std::string>& out, std::string field) {
  return [&out, field](const JSON& v) -> Error {
    if (!v.is_string()) return TypeError(v, field, "string");
    out = v.get<std::string>();
    return nullptr;
  };
}

Error DecodeComponentType(const JSON& v, ComponentType& out, std::string field) {
  return DecodeObject(v, field, {{"name", Text(out.Name, field + ".name")}, {"version", Text(out.Version, field + ".version")}});
}

Error DecodeBinding(const JSON& v, CPUCounterBinding& out, std::string field) {
  return DecodeObject(v, field, {{"seriesCapabilityId", Text(out.SeriesCapabilityID, field + ".seriesCapabilityId")}});
}

// Returns a pointer into obj, valid while obj is alive and unchanged. A member that holds JSON
// null still gives a non-null pointer, so callers test for that themselves.
const JSON* Member(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The state table shared by both families.
bool StateRowHolds(std::string_view state, bool outcome, bool bindings_present, const std::optional<std::string>& reason) {
  if (state == "available") return !outcome && !bindings_present && !reason;
  if (state == "collected") return outcome && bindings_present && !reason;
  if (state == "unavailable") return !bindings_present && reason && (*reason == "not_supported" || *reason == "ambiguous");
  if (state == "incomplete") {
    return outcome && reason && (*reason == "record_failed" || *reason == "reformat_failed" || *reason == "output_unverified");
  }
  // Unknown state names, the empty one included, match no row.
  return false;
}

// The static is built on the first call, so a caller that runs during program start gets a loaded
// catalogue too.
const std::map<std::string, Definition>& Catalogue() {
  static const std::map<std::string, Definition> catalogue = detail::MustLoadDefinitions(EmbeddedCatalog());
  return catalogue;
}

// The catalogue is checked when the program starts, before anything asks
// for it.
[[maybe_unused]] const bool kCatalogueLoaded = (Catalogue(), true);

}  // namespace

namespace detail {

// Catches what DecodeObject lets through: names are compared exactly and null counts as missing.
// {"State": "available"} decodes into the state member but fails here for lack of "state". A null
// value passes if nothing is required.
Error CheckObject(const JSON& value, const std::vector<std::string>& required, const std::vector<std::string>& optional) {
  if (value.is_null()) {
    if (!required.empty()) return errors::New("missing or null field " + QuoteText(required.front()));
    return nullptr;
  }
  if (!value.is_object()) return TypeError(value, "", "object");
  // Missing members are reported first, in the order of the required list; null and unknown ones
  // follow in the object's own order.
  for (const auto& key : required) {
    if (!value.contains(key)) return errors::New("missing or null field " + QuoteText(key));
  }
  for (const auto& [key, v] : value.items()) {
    if (v.is_null()) return errors::New("missing or null field " + QuoteText(key));
    if (std::find(required.begin(), required.end(), key) == required.end() &&
        std::find(optional.begin(), optional.end(), key) == optional.end()) {
      return errors::New("unknown field " + QuoteText(key));
    }
  }
  return nullptr;
}

Result<std::map<std::string, Definition>> LoadDefinitions(std::string_view document) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which is tested
  // next.
  JSON doc = JSON::parse(document, nullptr, false);
  if (doc.is_discarded()) return errors::New("invalid JSON");
  if (!doc.is_object()) return TypeError(doc, "", "map");
  std::map<std::string, Definition> out;
  for (const auto& [id, raw] : doc.items()) {
    // A fresh record for each entry, so a member left out of one cannot keep the text of the entry
    // before. An entry that is null stays blank and is refused by the title check below.
    Definition d;
    if (auto err = DecodeObject(raw, id, {{"componentType", [&](const JSON& v) { return DecodeComponentType(v, d.componentType, id + ".componentType"); }},
                                          {"title", Text(d.Title, id + ".title")},
                                          {"units", Text(d.Units, id + ".units")}})) {
      return err;
    }
    out[id] = d;
  }
  if (out.empty()) return errors::New("capability catalogue must not be empty");
  // The checks run after all entries are decoded and in ID order, so the first bad ID by byte
  // order is the one named.
  for (const auto& [id, d] : out) {
    if (!IsValidCapabilityID(id) || util::TrimASCII(d.Title).empty() || util::TrimASCII(d.Units).empty()) {
      return errors::New("capability " + QuoteText(id) + " requires a valid ID, title and units");
    }
    if (d.componentType != ComponentType{kCPUCounterType, kValueVersion}) {
      return errors::New("capability " + QuoteText(id) + " has an unsupported component type/version");
    }
  }
  return out;
}

// Runs while statics are being initialised, before main could handle an error, so a failure is
// printed and the process exits with status 1.
std::map<std::string, Definition> MustLoadDefinitions(std::string_view document) {
  auto loaded = LoadDefinitions(document);
  if (!loaded.ok()) {
    Error err = errors::Wrap("invalid embedded capability definitions", loaded.error());
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return std::move(loaded).value();
}

}  // namespace detail

// Returns a copy, so a caller may change it without touching the shared catalogue.
std::map<std::string, Definition> Definitions() { return Catalogue(); }

std::optional<Definition> LookupDefinition(std::string_view id) {
  auto it = Catalogue().find(std::string(id));
  if (it == Catalogue().end()) return std::nullopt;
  return it->second;
}

// regex_match has to cover the whole ID; a valid part inside a longer text is not enough.
bool IsValidCapabilityID(std::string_view id) { return std::regex_match(id.begin(), id.end(), IDGrammar()); }

// Looks for the prefix at position 0 and nowhere else. What follows is not checked, so the prefix
// alone also gives true.
bool IsNativeCPUCounterID(std::string_view id) { return id.rfind(kNativeCounterPrefix, 0) == 0; }

// ---- logical CPU counters ----

Error CPUCounterValue::Validate(std::string_view id, bool outcome) const {
  auto def = LookupDefinition(id);
  if (!def || def->componentType.Name != kCPUCounterType || componentType != def->componentType) {
    return errors::New("unsupported CPU capability " + QuoteText(id) + " or component type/version");
  }
  if (Payload.Title != def->Title || Payload.Units != def->Units || !Payload.Bindings) {
    return errors::New("capability " + QuoteText(id) + " requires title " + QuoteText(def->Title) + ", units " +
                       QuoteText(def->Units) + " and bindings");
  }
  std::set<std::string> seen;
  for (const auto& b : *Payload.Bindings) {
    // insert reports false for an ID already in the set, so this one test refuses both malformed
    // and repeated bindings.
    if (!IsValidCapabilityID(b.SeriesCapabilityID) || !seen.insert(b.SeriesCapabilityID).second) {
      return errors::New("invalid or duplicate series binding " + QuoteText(b.SeriesCapabilityID));
    }
  }
  if (!StateRowHolds(State, outcome, !Payload.Bindings->empty(), Payload.Reason)) {
    return errors::New("invalid CPU capability state or payload: " + QuoteText(State));
  }
  return nullptr;
}

// The value is returned along with an error, and after a failure it may be filled in part; check
// the error before using it.
std::pair<CPUCounterValue, Error> ParseCPUCounterValue(std::string_view id, const JSON& raw, bool outcome) {
  CPUCounterValue v;
  auto decode_payload = [&](const JSON& p) -> Error {
    return DecodeObject(p, "payload",
                        {{"title", Text(v.Payload.Title, "payload.title")},
                         {"units", Text(v.Payload.Units, "payload.units")},
                         {"bindings",
                          [&](const JSON& list) -> Error {
                            if (!list.is_array()) return TypeError(list, "payload.bindings", "array");
                            // Built aside and assigned when complete, so a bad entry leaves
                            // Bindings unset. A null entry decodes to a blank binding here and is
                            // refused by the CheckObject loop further down.
                            std::vector<CPUCounterBinding> out;
                            for (const auto& e : list) {
                              CPUCounterBinding b;
                              if (auto err = DecodeBinding(e, b, "payload.bindings")) return err;
                              out.push_back(b);
                            }
                            v.Payload.Bindings = std::move(out);
                            return nullptr;
                          }},
                         {"reason", OptText(v.Payload.Reason, "payload.reason")}});
  };
  if (auto err = DecodeObject(raw, "", {{"componentType", [&](const JSON& c) { return DecodeComponentType(c, v.componentType, "componentType"); }},
                                        {"state", Text(v.State, "state")},
                                        {"payload", decode_payload}})) {
    return {v, err};
  }
  // This has to come before the lookups below: on a const JSON value, operator[] with a missing
  // key is undefined behaviour. The outer object is checked first, then its parts.
  if (auto err = detail::CheckObject(raw, {"componentType", "state", "payload"}, {})) return {v, err};
  if (auto err = detail::CheckObject(raw["componentType"], {"name", "version"}, {})) return {v, err};
  const JSON& payload = raw["payload"];
  if (auto err = detail::CheckObject(payload, {"title", "units", "bindings"}, {"reason"})) return {v, err};
  for (const auto& e : payload["bindings"]) {
    if (auto err = detail::CheckObject(e, {"seriesCapabilityId"}, {})) return {v, err};
  }
  return {v, v.Validate(id, outcome)};
}

// ---- native CPU counters ----

Error NativeCPUCounterValue::Validate(std::string_view id, bool outcome) const {
  if (componentType != ComponentType{kNativeCPUCounterType, kValueVersion}) {
    return errors::New("unsupported native CPU counter component type/version for " + QuoteText(id));
  }
  const std::pair<const char*, const std::string*> required[] = {
      {"title", &Payload.Title}, {"pmu.id", &Payload.PMU.ID}, {"pmu.name", &Payload.PMU.Name}};
  for (const auto& [name, value] : required) {
    // Text made up of blanks counts as empty.
    if (util::TrimASCII(*value).empty()) return errors::New("native CPU counter " + QuoteText(id) + " requires non-empty " + name);
  }
  const std::pair<const char*, const std::optional<std::string>*> present[] = {
      {"description", &Payload.Description}, {"units", &Payload.Units}, {"category", &Payload.Category}};
  for (const auto& [name, value] : present) {
    // An absent optional text is fine; one that is present but blank is not.
    if (*value && util::TrimASCII(**value).empty()) {
      return errors::New("native CPU counter " + QuoteText(id) + " requires non-empty " + name + " when present");
    }
  }
  // Has to come before the ID is built, since substr(2) below relies on the leading "0x" being
  // there.
  if (!std::regex_match(Payload.EventCode, CanonicalEventCode())) {
    return errors::New("native CPU counter " + QuoteText(id) + " requires a canonical hexadecimal eventCode");
  }
  // For PMU ID "core" and event code "0x1f" the expected ID is the native prefix followed by
  // "core.1f".
  std::string expected = std::string(kNativeCounterPrefix) + Payload.PMU.ID + "." + Payload.EventCode.substr(2);
  std::string lower = Payload.PMU.ID;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The PMU ID has to be lower case already: "Core" is refused even if the given ID repeats it
  // letter for letter. Testing the whole ID against the grammar also rules out blanks and other
  // odd characters in the PMU part.
  if (!IsValidCapabilityID(id) || lower != Payload.PMU.ID || id != expected) {
    return errors::New("invalid native CPU counter capability ID " + QuoteText(id) + ": expected " + QuoteText(expected) +
                       " from PMU and eventCode");
  }
  if (Payload.Binding && !IsValidCapabilityID(Payload.Binding->SeriesCapabilityID)) {
    return errors::New("native CPU counter " + QuoteText(id) + " has invalid series binding " +
                       QuoteText(Payload.Binding->SeriesCapabilityID));
  }
  // A native counter has at most one binding, so its presence takes the place of the non-empty
  // list in the logical family.
  if (!StateRowHolds(State, outcome, Payload.Binding.has_value(), Payload.Reason)) {
    return errors::New("invalid native CPU counter " + QuoteText(id) + " state or payload: " + QuoteText(State));
  }
  return nullptr;
}

// Same passes as ParseCPUCounterValue, and the same caution about a value returned with an error.
// The PMU object is required, while the binding is checked when it is there.
std::pair<NativeCPUCounterValue, Error> ParseNativeCPUCounterValue(std::string_view id, const JSON& raw, bool outcome) {
  NativeCPUCounterValue v;
  auto& p = v.Payload;
  auto decode_payload = [&](const JSON& j) -> Error {
    return DecodeObject(
        j, "payload",
        {{"title", Text(p.Title, "payload.title")},
         {"category", OptText(p.Category, "payload.category")},
         {"description", OptText(p.Description, "payload.description")},
         {"units", OptText(p.Units, "payload.units")},
         {"pmu",
          [&](const JSON& s) {
            return DecodeObject(s, "payload.pmu", {{"id", Text(p.PMU.ID, "payload.pmu.id")}, {"name", Text(p.PMU.Name, "payload.pmu.name")}});
          }},
         {"eventCode", Text(p.EventCode, "payload.eventCode")},
         {"binding",
          [&](const JSON& b) -> Error {
            // Decoded aside, so Binding stays unset if the object turns out to be bad.
            CPUCounterBinding binding;
            if (auto err = DecodeBinding(b, binding, "payload.binding")) return err;
            p.Binding = binding;
            return nullptr;
          }},
         {"reason", OptText(p.Reason, "payload.reason")}});
  };
  if (auto err = DecodeObject(raw, "", {{"componentType", [&](const JSON& c) { return DecodeComponentType(c, v.componentType, "componentType"); }},
                                        {"state", Text(v.State, "state")},
                                        {"payload", decode_payload}})) {
    return {v, err};
  }
  if (auto err = detail::CheckObject(raw, {"componentType", "state", "payload"}, {})) return {v, err};
  if (auto err = detail::CheckObject(raw["componentType"], {"name", "version"}, {})) return {v, err};
  const JSON& payload = raw["payload"];
  if (auto err = detail::CheckObject(payload, {"title", "pmu", "eventCode"},
                                     {"description", "units", "category", "binding", "reason"})) {
    return {v, err};
  }
  if (auto err = detail::CheckObject(payload["pmu"], {"id", "name"}, {})) return {v, err};
  // The contains test guards the lookup, because the member is optional and the const operator[]
  // may not be used on a missing key.
  if (payload.contains("binding")) {
    if (auto err = detail::CheckObject(payload["binding"], {"seriesCapabilityId"}, {})) return {v, err};
  }
  return {v, v.Validate(id, outcome)};
}

// ---- either family ----

std::vector<CPUCounterBinding> CPUCounterCapabilityValue::Bindings() const {
  std::vector<CPUCounterBinding> out;
  auto take = [&](const JSON& b) {
    CPUCounterBinding binding;
    if (const JSON* s = Member(b, "seriesCapabilityId"); s && s->is_string()) binding.SeriesCapabilityID = s->get<std::string>();
    out.push_back(binding);
  };
  if (const JSON* b = Member(Payload, "binding"); b && b->is_object()) take(*b);
  if (const JSON* list = Member(Payload, "bindings"); list && list->is_array()) {
    for (const auto& b : *list) take(b);
  }
  return out;
}

// An absent reason and one that is not text both give an empty string.
std::string CPUCounterCapabilityValue::Reason() const {
  const JSON* r = Member(Payload, "reason");
  return r && r->is_string() ? r->get<std::string>() : std::string();
}

// Decodes the outer object just far enough to learn the type name, then lets that family's parser
// check the same raw value and passes on its error. The payload is kept as JSON, so both families
// fit one type.
std::pair<CPUCounterCapabilityValue, Error> ParseCPUCounterCapabilityValue(std::string_view id, const JSON& raw,
                                                                           bool outcome) {
  CPUCounterCapabilityValue v;
  if (auto err = DecodeObject(raw, "", {{"componentType", [&](const JSON& c) { return DecodeComponentType(c, v.componentType, "componentType"); }},
                                        {"state", Text(v.State, "state")},
                                        {"payload", [&](const JSON& p) -> Error {
                                           if (!p.is_object()) return TypeError(p, "payload", "map");
                                           v.Payload = p;
                                           return nullptr;
                                         }}})) {
    return {v, err};
  }
  // The parsed family value is dropped; its error is all that is needed here.
  if (v.componentType.Name == kCPUCounterType) return {v, ParseCPUCounterValue(id, raw, outcome).second};
  if (v.componentType.Name == kNativeCPUCounterType) return {v, ParseNativeCPUCounterValue(id, raw, outcome).second};
  return {v, errors::New("unsupported counter component type " + QuoteText(v.componentType.Name))};
}

Error ValidateCPUCounterSeries(std::string_view name, std::string_view version, std::string_view state,
                               const JSON& payload) {
  const JSON* key_type = Member(payload, "key_type");
  const JSON* series_id = Member(payload, "series_id");
  // Member gives a non-null pointer for a JSON null, so both the pointer and the value are tested.
  if (name != kCounterSeriesType || version != kValueVersion || state != "collected" || !key_type ||
      key_type->is_null() || !series_id || series_id->is_null()) {
    return errors::New("CPU binding must reference a collected counter version 1.0 with key_type and series_id");
  }
  const std::pair<const char*, const JSON*> members[] = {{"key_type", key_type}, {"series_id", series_id}};
  for (const auto& [member, value] : members) {
    const JSON& v = *value;
    bool ok = false;
    // Unsigned has to be tested first, because the library's is_number_integer is also true for
    // unsigned values, and reading a huge one as int64_t could turn it negative.
    if (v.is_number_unsigned()) {
      // The limit is 2^53 - 1, the end of the range in which a double holds each integer without
      // confusing it with a neighbour.
      ok = v.get<uint64_t>() <= 9007199254740991ULL;
    } else if (v.is_number_integer()) {
      ok = v.get<int64_t>() >= 0 && v.get<int64_t>() <= 9007199254740991LL;
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // The range tests come first and stop the evaluation, so the cast to int64_t cannot
      // overflow, and NaN fails them as well. 3.0 passes; 3.5 is cut to 3, differs and fails.
      ok = d >= 0 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<int64_t>(d));
    }
    if (!ok) return errors::New(std::string("CPU binding ") + member + " must be a non-negative safe integer");
  }
  return nullptr;
}

// Works on a copy and leaves this value alone. Bindings already in the payload stay, which the
// state table permits for "incomplete". The reason is stored unchecked, so one outside the table
// would fail a later Validate.
CPUCounterCapabilityValue CPUCounterCapabilityValue::Incomplete(std::string_view reason) const {
  CPUCounterCapabilityValue out = *this;
  if (!out.Payload.is_object()) out.Payload = JSON::object();
  out.State = "incomplete";
  out.Payload["reason"] = std::string(reason);
  return out;
}

bool CPUCounterCapabilityValue::SatisfiesRequiredSelection() const { return State == "collected"; }

// The third reason the state table allows, "output_unverified", gives false here, so that case is
// left to the caller's policy.
bool CPUCounterCapabilityValue::FailsCollectionRegardlessOfPolicy() const {
  if (State != "incomplete") return false;
  std::string reason = Reason();
  return reason == "record_failed" || reason == "reformat_failed";
}

// Writes payload and state but not the component type. Equal contents give equal text whatever
// order the payload's members came in.
Result<std::string> CPUCounterCapabilityValue::MarshalOutcome() const {
  try {
    // nlohmann::json keeps object members sorted by key at every level.
    nlohmann::json out = nlohmann::json::object();
    // Going through text rebuilds the payload as the sorted type. dump throws on text that is not
    // valid UTF-8, which the catch turns into an error.
    out["payload"] = nlohmann::json::parse(Payload.is_null() ? std::string("null") : Payload.dump());
    out["state"] = State;
    return out.dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
}

Error ValidateNativeCPUCounterDiscovery(const std::map<std::string, NativeCPUCounterValue>& values) {
  std::map<std::string, std::string> pmu_names;
  for (const auto& [id, value] : values) {  // std::map: ascending byte order
    // outcome is false here, so "collected" and "incomplete" values are refused; discovery may
    // list "available" and "unavailable" counters.
    if (auto err = value.Validate(id, false)) return err;
    // emplace keeps the first name seen for a PMU ID, and each later counter of that PMU is
    // compared with it.
    auto [it, inserted] = pmu_names.emplace(value.Payload.PMU.ID, value.Payload.PMU.Name);
    if (!inserted && it->second != value.Payload.PMU.Name) {
      return errors::New("inconsistent PMU metadata for " + QuoteText(value.Payload.PMU.ID));
    }
  }
  return nullptr;
}

// Both lists have to be present, though they may be empty. Order is kept and repeats are dropped:
// required ["a", "b", "a"] becomes ["a", "b"], and "b" in optional as well is then an error.
Result<CapabilityRequest> ParseCapabilityRequest(const JSON& raw) {
  if (auto err = detail::CheckObject(raw, {"required", "optional"}, {})) return err;
  CapabilityRequest decoded;
  auto text_list = [](std::vector<std::string>& out, std::string field) -> MemberDecoder {
    return [&out, field](const JSON& list) -> Error {
      if (!list.is_array()) return TypeError(list, field, "[]string");
      out.clear();
      for (const auto& e : list) {
        if (!e.is_string()) return TypeError(e, field, "string");
        out.push_back(e.get<std::string>());
      }
      return nullptr;
    };
  };
  if (auto err = DecodeObject(raw, "", {{"required", text_list(decoded.Required, "required")},
                                        {"optional", text_list(decoded.Optional, "optional")}})) {
    return err;
  }
  CapabilityRequest out;
  std::map<std::string, int> taken;  // ID -> list it went to (0 required, 1 optional)
  const std::pair<const std::vector<std::string>*, std::vector<std::string>*> lists[] = {
      {&decoded.Required, &out.Required}, {&decoded.Optional, &out.Optional}};
  // Required goes first, so an ID found in both lists is noticed while the optional one is read.
  for (int which = 0; which < 2; ++which) {
    for (const auto& id : *lists[which].first) {
      auto it = taken.find(id);
      if (it != taken.end()) {
        // A repeat within the same list is skipped without an error. It needs no grammar check,
        // since taken holds IDs that have passed it.
        if (it->second == which) continue;
        return errors::New("capability " + QuoteText(id) + " is both required and optional");
      }
      if (!IsValidCapabilityID(id)) return errors::New("invalid capability ID " + QuoteText(id));
      taken.emplace(id, which);
      lists[which].second->push_back(id);
    }
  }
  return out;
}

// Writes both members even when a list is empty, as ParseCapabilityRequest refuses an object that
// lacks either.
JSON CapabilityRequest::ToJSON() const {
  JSON out = JSON::object();
  out["required"] = Required;
  out["optional"] = Optional;
  return out;
}

}  // namespace lumetra::capabilities
