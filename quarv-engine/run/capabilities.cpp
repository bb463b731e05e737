/*
 * Turns the capability files listed by each run's model into per-invocation maps, refusing the
 * whole load at the first error. For each model, a listed component has to have a known type and a
 * matching path before its bytes are read and decoded. The decoded entries are grouped by
 * invocation and checked together, because a CPU counter refers to other capabilities of its own
 * invocation. Only after that check are they copied into the result, without the raw text that the
 * check needed.
 */
#include "quarv-engine/run/capabilities.h"

#include <regex>

#include "quarv-engine/capabilities/capabilities.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::run {
namespace {

using JSON = nlohmann::ordered_json;

// Compares the type name alone, so a capability of either name is checked whatever its schema
// version.
bool IsCPUCounterType(std::string_view name) {
  return name == capabilities::kCPUCounterType || name == capabilities::kNativeCPUCounterType;
}

Result<JSON> ParseJSONText(std::string_view bytes) { return util::ParseJSON(bytes); }

}  // namespace

CapabilityDetails getCapabilityDetails(std::string_view relative_path) {
  // Allows one or two segments after "tool/": "tool/perf/0/capabilities/y.json" gives
  // "tool/perf/0" and "y", while "tool/perf/1/2/capabilities/z.json" does not match. The pattern
  // is compiled once, on the first call.
  static const std::regex re("^(tool/[^/]+(?:/[^/]+)?)/capabilities/([^/]+)\\.json$");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(relative_path.begin(), relative_path.end(), m, re)) {
    logx::DefaultLogger()->Debugf("{} did not match expected capabilities path pattern",
                                  util::QuoteText(relative_path));
    return {};
  }
  return CapabilityDetails{m[1].str(), m[2].str(), true};
}

Result<loadedToolCapability> decodeToolCapability(const cdf::ComponentType& type, std::string_view bytes) {
  loadedToolCapability cap;
  cap.ComponentType = type;
  // Kept whole because validateCPUCounterOutcomes parses the text again and looks at members that
  // State and Payload do not hold.
  cap.raw = std::string(bytes);
  // An empty file is accepted here, before the parser sees it, and leaves State empty and Payload
  // absent. A CPU counter type still fails later, when its raw text is parsed.
  if (bytes.empty()) return cap;
  auto parsed = ParseJSONText(bytes);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return cap;
  if (!parsed->is_object()) return errors::New("json: cannot unmarshal " + std::string(parsed->type_name()) + " into a tool capability");
  // A missing member and an explicit null both leave the default; a value of another type is an
  // error.
  if (auto it = parsed->find("state"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return errors::New("json: cannot unmarshal " + std::string(it->type_name()) + " into field state of type string");
    cap.State = it->get<std::string>();
  }
  if (auto it = parsed->find("payload"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return errors::New("json: cannot unmarshal " + std::string(it->type_name()) + " into field payload of type map");
    cap.Payload = *it;
  }
  return cap;
}

// Works in two passes: all CPU outcomes are parsed first, then their bindings are looked up. A
// malformed outcome is therefore reported before a missing series, even if its id sorts later.
Error validateCPUCounterOutcomes(const std::map<std::string, loadedToolCapability>& caps) {
  std::vector<std::pair<std::string, capabilities::CPUCounterCapabilityValue>> parsed;
  for (const auto& [id, cap] : caps) {  // ascending byte order
    if (!IsCPUCounterType(cap.ComponentType.Name)) continue;
    auto obj = ParseJSONText(cap.raw);
    if (!obj.ok()) return obj.error();
    if (obj->is_null()) return errors::New("CPU capability " + util::QuoteText(id) + " outcome must be a JSON object");
    if (!obj->is_object()) return errors::New("json: cannot unmarshal " + std::string(obj->type_name()) + " into a CPU capability outcome");
    // The type comes from the manifest alone, so a file that names its own is refused before the
    // manifest's type is inserted for the parser.
    if (obj->contains("componentType")) return errors::New("CPU component type belongs in the manifest");
    (*obj)["componentType"] = JSON{{"name", cap.ComponentType.Name}, {"version", cap.ComponentType.SchemaVersion}};
    auto [value, err] = capabilities::ParseCPUCounterCapabilityValue(id, *obj, true);
    if (err) return err;
    parsed.emplace_back(id, std::move(value));
  }
  for (const auto& [id, value] : parsed) {
    for (const auto& binding : value.Bindings()) {
      // The lookup covers this invocation only; a series of the same id under another invocation
      // does not satisfy the binding.
      auto it = caps.find(binding.SeriesCapabilityID);
      if (it == caps.end()) {
        return errors::New("CPU binding " + util::QuoteText(binding.SeriesCapabilityID) +
                           " is missing from its tool invocation");
      }
      const auto& series = it->second;
      if (auto err = capabilities::ValidateCPUCounterSeries(series.ComponentType.Name, series.ComponentType.SchemaVersion,
                                                            series.State, series.Payload.value_or(JSON::object()))) {
        return err;
      }
    }
  }
  return nullptr;
}

// A check runs at most once per invocation, when at least one capability has a listed type, and it
// receives the full map so that it can follow references to other types. A CPU type added to the
// table must also be known to IsCPUCounterType, or the check skips it.
Error validateToolCapabilities(const std::map<std::string, loadedToolCapability>& caps) {
  // The validator table: component types and the check over one invocation.
  struct Validator {
    std::vector<std::string> types;
    Error (*check)(const std::map<std::string, loadedToolCapability>&);
  };
  static const Validator validators[] = {
      {{capabilities::kCPUCounterType, capabilities::kNativeCPUCounterType}, validateCPUCounterOutcomes},
  };
  for (const auto& v : validators) {
    bool applies = false;
    for (const auto& [id, cap] : caps) {
      for (const auto& t : v.types) applies = applies || cap.ComponentType.Name == t;
    }
    if (applies) {
      if (auto err = v.check(caps)) return err;
    }
  }
  return nullptr;
}

Result<std::vector<RunCapabilities>> LoadRunCapabilities(const std::vector<std::shared_ptr<const cdf::ModelView>>& models) {
  std::vector<RunCapabilities> out;
  for (size_t i = 0; i < models.size(); ++i) {
    const auto& model = models[i];
    auto components = model->FindComponents("tool/**/capabilities/*");
    if (!components.ok()) return components.error();
    // Starts afresh for each model, so the same invocation and id may occur in different runs.
    std::map<std::string, std::map<std::string, loadedToolCapability>> per_tool;
    for (const auto& c : *components) {
      if (c.Type == cdf::UnknownComponentType()) continue;
      auto details = getCapabilityDetails(c.RelativePath);
      if (!details.matched) continue;
      auto bytes = c.ReadAll();
      if (!bytes.ok()) return bytes.error();
      auto cap = decodeToolCapability(c.Type, *bytes);
      if (!cap.ok()) return cap.error();
      auto& tool = per_tool[details.invocationPath];
      // emplace leaves an existing entry alone and returns false, which exposes a second component
      // with the same invocation and id.
      if (!tool.emplace(details.capabilityId, std::move(cap).value()).second) {
        return errors::New("duplicate capability: run " + std::to_string(i) + ", tool invocation " +
                           details.invocationPath + ", id " + details.capabilityId);
      }
    }
    RunCapabilities rc;
    for (auto& [invocation, caps] : per_tool) {
      if (auto err = validateToolCapabilities(caps)) return err;
      auto& filed = rc.CapabilitiesPerTool[invocation];
      // The cast to the base copies State, Payload and ComponentType and leaves the raw bytes
      // behind.
      for (auto& [id, cap] : caps) filed[id] = static_cast<ToolCapability&>(cap);
    }
    rc.Migrations = model->Migrations();
    out.push_back(std::move(rc));
  }
  return out;
}

}  // namespace lumetra::run
