/*
 * Turns the response of a recipe parse into plain structs and those into ordered JSON for the
 * envelope's data. ConvertRecipeStruct drives the first step, using the converters for parameters,
 * options and conditions; RecipeJSON::ToJSON drives the second and calls the ToJSON of the nested
 * types. Keys appear in the order in which they are assigned, so moving an assignment changes the
 * output. Some empty values are left out and others are written as null, and each ToJSON decides
 * this key by key.
 */
#include "quarv-cli/service/clijson/recipe/recipe.h"

#include <algorithm>

namespace lumetra::clijson::recipe {

namespace {

using util::OrderedJSON;

// Empty parameters are written as null, not as {}. The callers leave out the whole `conditions`
// key for an empty list, so this is not used to print an empty array.
OrderedJSON ConditionsJSON(const std::vector<RequirementSpecJSON>& conditions) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& c : conditions) {
    OrderedJSON j = OrderedJSON::object();
    j["type"] = c.Type;
    j["parameters"] = c.Parameters.empty() ? OrderedJSON(nullptr) : OrderedJSON(c.Parameters);
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<RequirementSpecJSON> ConvertConditions(const quarv::PlatformSupport& p) {
  std::vector<RequirementSpecJSON> out;
  for (const auto& c : p.condition_list()) {
    RequirementSpecJSON r;
    r.Type = c.type();
    for (const auto& [k, v] : c.parameters()) r.Parameters[k] = v;
    out.push_back(std::move(r));
  }
  return out;
}

// Fills both forms of the choices: the full items and, in the same order, their bare values. The
// items are replaced but the values are appended, so the config must be a fresh one; a second call
// would list each value twice.
template <typename M>
void SelectOptions(const M& m, ParameterConfigJSON& config) {
  config.OptionItems = ConvertOptionItems(m.options());
  for (const auto& o : config.OptionItems) config.Options.push_back(o.Value);
}

// Works for any parameter kind that has a `base` part. Without one the four fields keep the values
// they had, and the parameter is still converted.
template <typename M>
void Base(const M& m, ParameterJSON& out) {
  if (!m.has_base()) return;
  out.ID = m.base().id();
  out.Required = m.base().required();
  out.Label = m.base().label();
  out.Description = m.base().description();
}

}  // namespace

// Value and label are written even when empty; description and metadata only when they hold
// something.
OrderedJSON ParameterOptionJSON::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  j["value"] = Value;
  j["label"] = Label;
  if (!Description.empty()) j["description"] = Description;
  if (!Metadata.empty()) j["metadata"] = Metadata;
  return j;
}

OrderedJSON ParameterJSON::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  j["id"] = ID;
  j["required"] = Required;
  j["label"] = Label;
  j["description"] = Description;
  OrderedJSON c = OrderedJSON::object();
  c["type"] = Config.Type;
  if (!Config.Options.empty()) c["options"] = Config.Options;
  if (!Config.OptionItems.empty()) {
    OrderedJSON items = OrderedJSON::array();
    for (const auto& o : Config.OptionItems) items.push_back(o.ToJSON());
    c["optionItems"] = std::move(items);
  }
  // Tests whether a default was set, not what it holds. A default of JSON null therefore prints as
  // "defaultValue":null, while an unset one leaves out the key.
  if (Config.DefaultValue) c["defaultValue"] = *Config.DefaultValue;
  j["config"] = std::move(c);
  return j;
}

OrderedJSON RecipeJSON::ToJSON() const {
  OrderedJSON j = OrderedJSON::object();
  j["name"] = Name;
  j["title"] = Title;
  j["description"] = Description;
  if (!MCPGuidance.empty()) j["mcp_guidance"] = MCPGuidance;
  j["version"] = Version;
  // An empty parameter list keeps its key with the value null, unlike the render parameters and
  // supported platforms below, whose keys disappear when they are empty.
  if (Parameters.empty()) {
    j["parameters"] = nullptr;
  } else {
    OrderedJSON ps = OrderedJSON::array();
    for (const auto& p : Parameters) ps.push_back(p.ToJSON());
    j["parameters"] = std::move(ps);
  }
  if (!RenderParameters.empty()) {
    OrderedJSON rs = OrderedJSON::array();
    for (const auto& r : RenderParameters) {
      OrderedJSON e = OrderedJSON::object();
      e["id"] = r.ID;
      e["type"] = r.Type;
      e["is_array"] = r.IsArray;
      rs.push_back(std::move(e));
    }
    j["render_parameters"] = std::move(rs);
  }
  if (!SupportedPlatforms.empty()) {
    OrderedJSON ps = OrderedJSON::array();
    for (const auto& s : SupportedPlatforms) {
      OrderedJSON e = OrderedJSON::object();
      e["platform"] = OrderedJSON::object({{"architecture", s.Platform.Architecture}, {"os", s.Platform.OS}});
      e["result"] = s.Result;
      if (!s.Conditions.empty()) e["conditions"] = ConditionsJSON(s.Conditions);
      ps.push_back(std::move(e));
    }
    j["supported_platforms"] = std::move(ps);
  }
  // Written for each recipe, also when no target was selected; the result is then whatever the
  // struct starts with.
  OrderedJSON t = OrderedJSON::object();
  t["result"] = TargetSupport.Result;
  if (!TargetSupport.Conditions.empty()) t["conditions"] = ConditionsJSON(TargetSupport.Conditions);
  j["target_support"] = std::move(t);
  return j;
}

// With `display` the words are for people; without it they become lower case with underscores, so
// "Conditionally Supported" turns into "conditionally_supported". A number outside the three known
// results gives "Unknown" or "unknown".
std::string ConvertPlatformSupportResultToString(int result, bool display) {
  std::string text;
  switch (result) {
    case quarv::PLATFORM_SUPPORTED:
      text = "Supported";
      break;
    case quarv::PLATFORM_UNSUPPORTED:
      text = "Unsupported";
      break;
    case quarv::PLATFORM_CONDITIONALLY_SUPPORTED:
      text = "Conditionally Supported";
      break;
    default:
      text = "Unknown";
  }
  if (display) return text;
  for (char& c : text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    if (c == ' ') c = '_';
    else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::vector<ParameterOptionJSON> ConvertOptionItems(
    const google::protobuf::RepeatedPtrField<quarv::ParameterOption>& options) {
  std::vector<ParameterOptionJSON> out;
  for (const auto& o : options) {
    ParameterOptionJSON j;
    j.Value = o.value();
    j.Label = o.label();
    // An absent description and an empty one both end as "", and ToJSON then leaves out the key
    // for either.
    j.Description = o.has_description() ? o.description() : "";
    for (const auto& [k, v] : o.metadata()) j.Metadata[k] = v;
    out.push_back(std::move(j));
  }
  return out;
}

// The flag tells whether a parameter came out: it is false for a null pointer and for a list entry
// whose kind is not set or not handled here. The struct returned beside false is not meant for
// output.
std::pair<ParameterJSON, bool> convertParameterList(const quarv::ParameterList* p) {
  ParameterJSON out;
  if (p == nullptr) return {out, false};
  switch (p->parameter_case()) {
    case quarv::ParameterList::kRadio:
      Base(p->radio(), out);
      out.Config.Type = "radio";
      SelectOptions(p->radio(), out.Config);
      // Set even when the field was never filled in, so a radio parameter prints its
      // `defaultValue` key in any case.
      out.Config.DefaultValue = OrderedJSON(p->radio().default_value());
      return {out, true};
    case quarv::ParameterList::kSingleSelect:
      Base(p->single_select(), out);
      out.Config.Type = "single_select";
      SelectOptions(p->single_select(), out.Config);
      out.Config.DefaultValue = OrderedJSON(p->single_select().default_value());
      return {out, true};
    case quarv::ParameterList::kMultiSelect: {
      Base(p->multi_select(), out);
      out.Config.Type = "multi_select";
      SelectOptions(p->multi_select(), out.Config);
      // The protocol cannot tell an absent list from an empty one.
      const auto& d = p->multi_select().default_value();
      // The values "a" and "b" give ["a","b"]; no values give null, and the key is still printed.
      out.Config.DefaultValue = d.empty() ? OrderedJSON(nullptr)
                                          : OrderedJSON(std::vector<std::string>(d.begin(), d.end()));
      return {out, true};
    }
    case quarv::ParameterList::kInput:
      Base(p->input(), out);
      out.Config.Type = "input";
      out.Config.DefaultValue = OrderedJSON(p->input().default_value());
      return {out, true};
    case quarv::ParameterList::kCheckbox:
      Base(p->checkbox(), out);
      out.Config.Type = "checkbox";
      out.Config.DefaultValue = OrderedJSON(p->checkbox().default_value());
      return {out, true};
    default:
      return {out, false};
  }
}

// With `target_selected` the platform entry describes the chosen target and goes into
// TargetSupport; otherwise the entries list where the recipe can run and go into
// SupportedPlatforms. A null response gives a default recipe.
RecipeJSON ConvertRecipeStruct(const quarv::ParseRecipeResponse* resp, bool target_selected) {
  RecipeJSON out;
  if (resp == nullptr) return out;
  out.Name = resp->name();
  out.Title = resp->title();
  out.Description = resp->description();
  out.MCPGuidance = resp->has_mcp_guidance() ? resp->mcp_guidance() : "";
  out.Version = resp->version();
  for (const auto& p : resp->parameters()) {
    auto [json, ok] = convertParameterList(&p);
    // Entries of no handled kind are dropped, so the output can hold fewer parameters than the
    // response.
    if (ok) out.Parameters.push_back(std::move(json));
  }
  for (const auto& r : resp->render_parameters()) {
    std::string type;
    // Only numbers and strings have a name in the output; a render parameter of another type is
    // skipped.
    if (r.type() == quarv::RENDER_PARAMETER_TYPE_NUMBER) type = "number";
    else if (r.type() == quarv::RENDER_PARAMETER_TYPE_STRING) type = "string";
    else continue;
    out.RenderParameters.push_back({r.id(), type, r.is_array()});
  }
  if (resp->platform_support().empty()) return out;
  if (target_selected) {
    // A target needs exactly one entry. With two or more, TargetSupport keeps its initial state
    // and the entries are not listed as supported platforms either.
    if (resp->platform_support_size() == 1) {
      const auto& p = resp->platform_support(0);
      out.TargetSupport.Result = ConvertPlatformSupportResultToString(p.result(), false);
      out.TargetSupport.Conditions = ConvertConditions(p);
    }
    return out;
  }
  for (const auto& p : resp->platform_support()) {
    // Unsupported platforms are left out of this list only; for a selected target the same result
    // is reported as "unsupported".
    if (p.result() == quarv::PLATFORM_UNSUPPORTED) continue;
    SupportedPlatformsJSON s;
    // An entry without a platform is still listed, with its result and conditions.
    if (p.has_platform()) {
      s.Platform.Architecture = p.platform().arch();
      s.Platform.OS = p.platform().os();
    }
    s.Result = ConvertPlatformSupportResultToString(p.result(), false);
    s.Conditions = ConvertConditions(p);
    out.SupportedPlatforms.push_back(std::move(s));
  }
  return out;
}

}  // namespace lumetra::clijson::recipe
