/*
 * Reads the "data_source" part of a JSON configuration, resolves the sources to tables, and checks
 * them against a renderer's ports. The text is cut down to the keys that are read, then decoded
 * through DataSourceDecodeHook, which brings each source into one of the two forms
 * DecodedDataSource accepts. ResolveDataSources turns the sources into table names, and
 * ValidateDataSources compares the component types of those tables with the input ports.
 * emitPendingRendererOutputSpec fills the manifest with pending entries for a renderer's outputs;
 * OutputTableRef finds its table through manifest entries, pending ones included.
 */
#include "quarv-engine/render/datasource.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <utility>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/session.h"

namespace lumetra::render {

namespace {

using util::OrderedJSON;

// How deep the part of a configuration that is decoded may nest. Keys that
// are not read are dropped before decoding, however deep they are.
constexpr size_t kMaxDecodedDepth = 256;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    auto la = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
    auto lb = static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
    if (la != lb) return false;
  }
  return true;
}

// A number as a double-precision value is printed in messages: the shortest
// digits, in exponent form when the exponent is below -4 or 6 and above.
std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof(sci), d, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  auto epos = s.find('e');
  // stoi accepts the sign, so "+06" gives 6. 1500000 is written as 1.5e+06 and keeps the exponent
  // form, 123456 has exponent 5 and comes out as 123456, and 0.00001 becomes 1e-05.
  int exp = std::stoi(s.substr(epos + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = s.substr(0, epos);
    std::string digits = std::to_string(std::abs(exp));
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  char fixed[400];
  auto f = std::to_chars(fixed, fixed + sizeof(fixed), d, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

// A decoded JSON value as it is printed in messages: objects as
// "map[k:v ...]" with sorted keys, arrays as "[a b]", texts bare, null as
// "<nil>". Called only on values of bounded depth.
void FormatValue(const OrderedJSON& v, std::string& out) {
  switch (v.type()) {
    case OrderedJSON::value_t::object: {
      // Sorts pointers to the members so that the nested values are not copied.
      // {"b":1,"a":[2,null]} comes out as map[a:[2 <nil>] b:1].
      std::vector<std::pair<std::string, const OrderedJSON*>> members;
      for (const auto& [k, e] : v.items()) members.emplace_back(k, &e);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += " ";
        out += members[i].first;
        out += ":";
        FormatValue(*members[i].second, out);
      }
      out += "]";
      return;
    }
    case OrderedJSON::value_t::array: {
      out += "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += " ";
        first = false;
        FormatValue(e, out);
      }
      out += "]";
      return;
    }
    case OrderedJSON::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case OrderedJSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case OrderedJSON::value_t::null:
      out += "<nil>";
      return;
    default:
      out += FormatNumber(v.get<double>());
      return;
  }
}

std::string KindName(const OrderedJSON& v) {
  switch (v.type()) {
    case OrderedJSON::value_t::object: return "object";
    case OrderedJSON::value_t::array: return "array";
    case OrderedJSON::value_t::string: return "string";
    case OrderedJSON::value_t::boolean: return "bool";
    case OrderedJSON::value_t::null: return "null";
    default: return "number";
  }
}

// One configured data source while decoding.
struct DecodedDataSource {
  std::shared_ptr<const DataSource> Value;
  // Reads the normal form DataSourceDecodeHook gives.
  Error UnmarshalJSONValue(const OrderedJSON& v) {
    if (v.is_object() && v.size() == 1 && v.contains("name") && v["name"].is_string()) {
      Value = std::make_shared<TableRefSource>(v["name"].get<std::string>());
      return nullptr;
    }
    if (v.is_object() && v.contains("renderer_id") && v.contains("output") && v.contains("content_index")) {
      // The member types are not checked here: the hook has already made sure that the first two
      // are texts and the index is an int. On other types, get would throw.
      Value = std::make_shared<OutputTableRef>(v["renderer_id"].get<std::string>(), v["output"].get<std::string>(),
                                               v["content_index"].get<int>());
      return nullptr;
    }
    // Values that are not objects end here, since the hook passes them through: the text "t" gives
    // "json: cannot unmarshal string into a data source".
    return errors::New("json: cannot unmarshal " + KindName(v) + " into a data source");
  }
};

struct DecodedRendererDependency {
  std::string RendererID;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("renderer_id", RendererID); }
};

template <bool kWithRenderers>
struct DecodedDataSourceSection {
  std::optional<std::map<std::string, std::vector<DecodedDataSource>>> Tables;
  std::optional<std::vector<DecodedRendererDependency>> Renderers;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (auto err = r.Get("tables", Tables)) return err;
    if constexpr (kWithRenderers) return r.Get("renderers", Renderers);
    return nullptr;
  }
};

// The decoded form of a widget configuration (tables only) and of a renderer
// configuration (tables and renderer dependencies).
template <bool kWithRenderers>
struct DecodedConfig {
  std::optional<DecodedDataSourceSection<kWithRenderers>> DataSource;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("data_source", DataSource); }
};
using DecodedDataSourceConfig = DecodedConfig<false>;
using DecodedDependenciesConfig = DecodedConfig<true>;

// The object with only the members whose names match one of `keep` (in any
// letter case, as decoding matches them); other values are returned as
// they are.
nlohmann::json KeepMembers(nlohmann::json&& v, std::initializer_list<std::string_view> keep) {
  // A value of the wrong type is passed on so that the decoder can report it, instead of being
  // lost here.
  if (!v.is_object()) return std::move(v);
  nlohmann::json out = nlohmann::json::object();
  for (auto& [k, e] : v.get_ref<nlohmann::json::object_t&>()) {
    for (auto name : keep) {
      if (EqualFold(k, name)) {
        out[k] = std::move(e);
        break;
      }
    }
  }
  return out;
}

// Walks the tree with its own stack, because recursion on a deeply nested value could exhaust the
// call stack. The root counts as level 1: {"data_source":{"tables":{"a":[{"name":"t"}]}}} has
// depth 6, the text "t" being the deepest value.
size_t Depth(const nlohmann::json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_structured())
      for (const auto& e : *v) stack.emplace_back(&e, d + 1);
  }
  return deepest;
}

// The JSON library starts its messages with an identifier in brackets, as in
// "[json.exception.parse_error.101] parse error"; this leaves "parse error". Text without such a
// start is returned unchanged.
std::string StripExceptionPrefix(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

// Decodes a configuration text. Only the "data_source" part is read, so the
// rest of the document is dropped first: a client's configuration may nest
// its other keys to any depth, and decoding copies the values it visits.
// The text is first read into a tree whose objects are node-based, so that
// neither reading nor dropping copies a nested value.
template <typename T>
Result<T> DecodeConfig(const std::string& text, bool with_renderers) {
  // Nesting is not bounded here (see above), but a NUL byte would end the
  // library's reading of the text early.
  if (auto err = util::RefuseJSONNUL(text)) return err;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::New("invalid JSON: " + StripExceptionPrefix(e.what()));
  }
  if (!parsed.is_object()) return util::detail::NotAnObject(OrderedJSON(parsed.type()));
  nlohmann::json pruned = nlohmann::json::object();
  for (auto& [k, v] : parsed.get_ref<nlohmann::json::object_t&>()) {
    if (!EqualFold(k, "data_source")) continue;
    nlohmann::json section = with_renderers ? KeepMembers(std::move(v), {"tables", "renderers"})
                                            : KeepMembers(std::move(v), {"tables"});
    if (section.is_object()) {
      for (auto& [sk, sv] : section.get_ref<nlohmann::json::object_t&>()) {
        // A dependency is read for its renderer_id only, so its other members go too. Sources
        // under "tables" are kept whole, because the hook's error prints the complete value; their
        // depth is what the limit below bounds.
        if (!EqualFold(sk, "renderers") || !sv.is_array()) continue;
        for (auto& dep : sv) dep = KeepMembers(std::move(dep), {"renderer_id"});
      }
    }
    pruned[k] = std::move(section);
  }
  // dump and FormatValue recurse once per level, so the depth is checked before either can run.
  if (Depth(pruned) > kMaxDecodedDepth)
    return errors::New("data sources nest deeper than " + std::to_string(kMaxDecodedDepth) + " levels");
  const std::string compact = pruned.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return util::DecodeJSONWithHook<T>(compact, DataSourceDecodeHook);
}

template <typename Section>
DataSourcesMap ToDataSourcesMap(const Section& section) {
  DataSourcesMap out;
  for (const auto& [input, list] : *section.Tables) {
    auto& dst = out[input];
    for (const auto& s : list) dst.push_back(s.Value);
  }
  return out;
}

bool IsRunIDInContent(const std::string& run, const std::vector<run::RunID>& content) {
  return std::any_of(content.begin(), content.end(), [&](const run::RunID& id) { return id.Value == run; });
}

std::string TypeText(const cdf::ComponentType& t) { return t.Name + ":" + t.SchemaVersion; }

}  // namespace

// Acts only on objects that are to become a DecodedDataSource and returns other values as they
// are. {"name":"t"} stays the same; an object with the texts renderer_id and output is reduced to
// those two and content_index, and its other members are dropped. Whatever fits neither form is
// refused, so {"name":"t","x":1} fails because name must stand alone.
Result<OrderedJSON> DataSourceDecodeHook(const OrderedJSON& value, std::type_index target) {
  if (target != std::type_index(typeid(DecodedDataSource)) || !value.is_object()) return value;
  const auto* name = value.contains("name") ? &value["name"] : nullptr;
  if (name != nullptr && name->is_string() && value.size() == 1) return OrderedJSON{{"name", *name}};
  const auto* rid = value.contains("renderer_id") ? &value["renderer_id"] : nullptr;
  const auto* out = value.contains("output") ? &value["output"] : nullptr;
  if (rid != nullptr && rid->is_string() && out != nullptr && out->is_string()) {
    // A missing or non-numeric content_index means 0.
    int index = 0;
    if (value.contains("content_index") && value["content_index"].is_number()) {
      // Fractions are cut towards zero, 2.9 to 2 and -1.7 to -1. Values beyond the int range are
      // clamped before the cast, since converting such a double to int is undefined: 1e12 becomes
      // the largest int.
      double d = std::trunc(value["content_index"].get<double>());
      if (d >= static_cast<double>(std::numeric_limits<int>::max()))
        index = std::numeric_limits<int>::max();
      else if (d <= static_cast<double>(std::numeric_limits<int>::min()))
        index = std::numeric_limits<int>::min();
      else
        index = static_cast<int>(d);
    }
    OrderedJSON normal = OrderedJSON::object();
    normal["renderer_id"] = *rid;
    normal["output"] = *out;
    normal["content_index"] = index;
    return normal;
  }
  // {"name":5} gives "invalid DataSource format: map[name:5]". The recursion in FormatValue relies
  // on the depth check in DecodeConfig.
  std::string text = "invalid DataSource format: ";
  FormatValue(value, text);
  return errors::New(std::move(text));
}

Result<std::optional<DataSourcesMap>> ParseDataSourcesFromConfig(const std::string& config) {
  // nullopt stands for a configuration that names no tables at all: empty text, no data_source, or
  // a data_source without tables.
  if (config.empty()) return std::optional<DataSourcesMap>();
  auto decoded = DecodeConfig<DecodedDataSourceConfig>(config, false);
  if (!decoded.ok()) return errors::Wrap("failed to parse data sources from config", decoded.error());
  if (!decoded->DataSource || !decoded->DataSource->Tables) return std::optional<DataSourcesMap>();
  return std::optional<DataSourcesMap>(ToDataSourcesMap(*decoded->DataSource));
}

Result<Dependencies> ParseDependenciesFromConfig(const std::string& config) {
  Dependencies deps;
  if (config.empty()) return deps;
  auto decoded = DecodeConfig<DecodedDependenciesConfig>(config, true);
  if (!decoded.ok()) return errors::Wrap("failed to parse dependencies from config", decoded.error());
  if (!decoded->DataSource) return deps;
  if (decoded->DataSource->Tables) deps.Tables = ToDataSourcesMap(*decoded->DataSource);
  if (decoded->DataSource->Renderers) {
    // Set before the loop so that an empty list remains a list with no entries and does not look
    // like a missing one.
    deps.Renderers.emplace();
    for (const auto& r : *decoded->DataSource->Renderers) deps.Renderers->push_back(RendererDependency{r.RendererID});
  }
  return deps;
}

Result<TableRef> TableRefSource::Resolve(Session& session, const RendererList& renderers) const {
  (void)session;
  (void)renderers;
  if (Name.empty()) return errors::New("TableRefSource has no name set");
  // The name is taken as given and marked as not pending. Whether such a table exists comes out
  // only in ValidateDataSources, which looks it up in the manifest.
  return TableRef{Name, false};
}

// One pass over the manifest narrows the entries down by renderer ID, then by run, then by
// component type. The two flags record how far any entry got, so that the error after the loop can
// name the step that failed.
Result<TableRef> OutputTableRef::Resolve(Session& session, const RendererList& renderers) const {
  const auto* entry = session.Content().FindByIndex(ContentIndex);
  // An index without content leaves run empty and does not end the search, so an unknown renderer
  // is still reported as such.
  const std::string run = entry != nullptr ? entry->ID.Value : "";
  bool renderer_found = false;
  bool table_found = false;
  std::vector<TableRef> refs;
  for (const auto& e : session.Manifest().Entries()) {
    const auto& identity = e.Info().RendererIdentity();
    if (!identity.ID || *identity.ID != RendererID) continue;
    renderer_found = true;
    if (!IsRunIDInContent(run, e.Info().AssociatedContent())) continue;
    table_found = true;
    // The entry's identity holds the renderer's position in the list, so renderers must be in the
    // order the identities were made with. An index out of range or an empty slot counts as not
    // found.
    const int idx = identity.Index;
    if (idx < 0 || static_cast<size_t>(idx) >= renderers.size() || !renderers[static_cast<size_t>(idx)])
      return errors::New("renderer with ID '" + RendererID + "' not found");
    const auto spec = renderers[static_cast<size_t>(idx)]->GetOutputSpec();
    const PortSpec* port = spec.Get(Output);
    if (port == nullptr)
      return errors::New("failed to get output '" + Output + "' from renderer '" + RendererID + "'");
    // Entries for other outputs of the same renderer and run reach this line too and are told
    // apart by type alone. With entries of types X and Y and a port of type X, refs ends with one
    // table; two entries of type X end in the "multiple tables" error.
    if (e.Info().ComponentType() == port->ComponentType) refs.push_back(TableRef{e.TableName(), e.Info().Pending()});
  }
  if (!renderer_found) return errors::New("rendererID '" + RendererID + "' not found for output '" + Output + "'");
  if (!table_found)
    return errors::New("table for runID '" + run + "' not found, for output '" + Output + "' and rendererID '" +
                       RendererID + "'");
  if (refs.size() == 1) return refs.front();
  if (refs.size() > 1)
    return errors::New("multiple tables found with matching component for output '" + Output + "', rendererID '" +
                       RendererID + "' and runID '" + run + "'");
  return errors::New("no table found with matching component for output '" + Output + "', rendererID '" +
                     RendererID + "'");
}

Result<TableRefMap> ResolveDataSources(Session& session, const DataSourcesMap& sources,
                                       const RendererList& renderers) {
  TableRefMap out;
  for (const auto& [input, list] : sources) {
    for (const auto& source : list) {
      if (!source) return errors::New("data source of input '" + input + "' is missing");
      auto ref = source->Resolve(session, renderers);
      if (!ref.ok()) return ref.error();
      out[input].push_back(*ref);
    }
  }
  return out;
}

Error ValidateDataSources(const Manifest& manifest, const TableRefMap& inputs, const InputSpec& spec) {
  std::set<std::string> given;
  for (const auto& [input, refs] : inputs) {
    if (refs.empty()) return errors::New("data source '" + input + "' has no tables");
    // Later tables are compared with the first, so one comparison per table is enough to show that
    // the list is uniform, and only the first needs checking against the port.
    std::optional<cdf::ComponentType> first;
    for (const auto& ref : refs) {
      auto type = manifest.GetComponentTypeFromTable(ref.Name);
      if (!type.ok()) return type.error();
      if (!first) {
        first = *type;
      } else if (!(*type == *first)) {
        return errors::New("data source '" + input + "' has tables with different component types: '" +
                           TypeText(*first) + "' and '" + TypeText(*type) + "'");
      }
    }
    const PortSpec* port = spec.Get(input);
    if (port == nullptr) return errors::New("data source '" + input + "' not found in input spec");
    if (!(*first == port->ComponentType))
      return errors::New("data source '" + input + "' has component type '" + TypeText(*first) + "', expected '" +
                         TypeText(port->ComponentType) + "'");
    given.insert(input);
  }
  // The loop above cannot notice a port that no input mentions. All ports of the spec are
  // required.
  for (const auto& port : spec.Ports)
    if (!given.contains(port.Name))
      return errors::New("required input '" + port.Name + "' not provided in data sources");
  return nullptr;
}

bool IsValidIdentifier(const std::string& s) {
  if (s.empty()) return false;
  auto ok_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!ok_first(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return ok_first(c) || (c >= '0' && c <= '9'); });
}

Error ValidatePortSpec(const std::vector<PortSpec>& ports) {
  std::set<std::string> seen;
  for (const auto& p : ports) {
    if (p.Name.empty()) return errors::New("empty port name");
    if (!IsValidIdentifier(p.Name)) return errors::New("invalid port name: " + p.Name + ": must be a valid identifier");
    if (!seen.insert(p.Name).second) return errors::New("duplicate port name: " + p.Name);
    if (p.ComponentType.Name.empty()) return errors::New("port " + p.Name + " has empty component type name");
  }
  return nullptr;
}

Error ValidatePortSpecs(const Renderer& renderer) {
  if (auto err = ValidatePortSpec(renderer.GetInputSpec().Ports))
    return errors::Wrap("renderer " + renderer.Name() + " has invalid input spec", err);
  if (auto err = ValidatePortSpec(renderer.GetOutputSpec().Ports))
    return errors::Wrap("renderer " + renderer.Name() + " has invalid output spec", err);
  return nullptr;
}

// The run lists are compared element by element, so the same runs in another order do not match.
// Whether an entry is pending is not looked at, so a finished output counts as well.
bool hasMatchingRendererOutput(const Manifest& manifest, const cdf::ComponentType& type, int index,
                               const std::optional<std::string>& id, const std::string& name,
                               const std::vector<run::RunID>& runs) {
  const RendererIdentity identity{index, id, name};
  for (const auto& e : manifest.Entries()) {
    if (e.Info().ComponentType() == type && e.Info().RendererIdentity().Equals(identity) &&
        e.Info().AssociatedContent() == runs)
      return true;
  }
  return false;
}

void addPendingRendererOutputEntry(Manifest& manifest, const cdf::ComponentType& type, int index,
                                   const std::optional<std::string>& id, const std::string& name,
                                   const std::vector<run::RunID>& runs, bool pending) {
  // Makes the call repeatable: emitting the same spec twice adds nothing the second time, and a
  // finished entry does not get a pending one beside it.
  if (hasMatchingRendererOutput(manifest, type, index, id, name, runs)) return;
  manifest.addEntryInternal(TableType::Visible,
                            NewManifestEntryInfo(type, RendererIdentity{index, id, name}, runs, pending));
}

// A port of CardinalityOne gets one entry for all runs together, a CardinalityPerRun port one
// entry for each run. With runs r1 and r2 and one port of each kind, of different types, that
// makes 1 + 2 = 3 entries. Without content the first kind still gets an entry, with an empty run
// list, and the second gets none.
void emitPendingRendererOutputSpec(Session& session, const OutputSpec& spec, int index,
                                   const std::optional<std::string>& id, const std::string& name) {
  std::vector<run::RunID> all;
  for (const auto& e : session.Content().Entries) all.push_back(e.ID);
  for (const auto& port : spec.Ports) {
    switch (port.Cardinality) {
      case CardinalityOne:
        addPendingRendererOutputEntry(session.Manifest(), port.ComponentType, index, id, name, all, true);
        break;
      case CardinalityPerRun:
        for (const auto& run : all)
          addPendingRendererOutputEntry(session.Manifest(), port.ComponentType, index, id, name, {run}, true);
        break;
      default:
        // An unknown value skips this port only; the loop goes on to the next.
        logging::ProcessLogger()->Warn("unknown cardinality: " + std::to_string(static_cast<int>(port.Cardinality)));
        break;
    }
  }
}

}  // namespace lumetra::render
