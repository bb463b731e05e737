#include "quarv-engine/parameters/parameters.h"

#include <cmath>
#include <utility>

#include "quarv-engine/parameters/failure.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::parameters {

using scriptutils::Value;
using scriptutils::ValueList;
using scriptutils::ValueMap;
using Kind = Value::Kind;

const scriptutils::RecordDesc& RecipeParameterDependency::Fields() {
  static const auto d = scriptutils::RecordBuilder<RecipeParameterDependency>("RecipeParameterDependency")
                            .Field("ParameterID", &RecipeParameterDependency::ParameterID, "parameterId")
                            .Field("Value", &RecipeParameterDependency::Value, "value")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ParameterDependency::Fields() {
  static const auto d = scriptutils::RecordBuilder<ParameterDependency>("ParameterDependency")
                            .Field("ParameterID", &ParameterDependency::ParameterID, "parameterId")
                            .Field("Value", &ParameterDependency::Value, "value")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ParameterDefinition::Fields() {
  static const auto d = scriptutils::RecordBuilder<ParameterDefinition>("ParameterDefinition")
                            .Field("ID", &ParameterDefinition::ID)
                            .Field("Config", &ParameterDefinition::Config)
                            .Field("Label", &ParameterDefinition::Label)
                            .Field("Description", &ParameterDefinition::Description)
                            .Field("Required", &ParameterDefinition::Required)
                            .Field("Visible_When", &ParameterDefinition::Visible_When)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& ParameterOption::Fields() {
  static const auto d = scriptutils::RecordBuilder<ParameterOption>("ParameterOption")
                            .Field("Value", &ParameterOption::Value, "value")
                            .Field("Label", &ParameterOption::Label, "label")
                            .Field("Description", &ParameterOption::Description, "description")
                            .Field("Metadata", &ParameterOption::Metadata, "metadata,omitempty")
                            .Build();
  return *d;
}

const ParameterMessageKeys& RecipeParameterMessageKeys() {
  static const ParameterMessageKeys keys{
      "engine.parameters.INVALID_PARAM",
      "engine.parameters.INVALID_PARAMS",
      "engine.parameters.INVALID_CHECKBOX_VALUE",
      "engine.parameters.INVALID_RADIO_INPUT_VALUE",
      "engine.parameters.INVALID_SINGLE_SELECT_VALUE",
      "engine.parameters.INVALID_MULTI_SELECT_VALUE",
      "engine.parameters.INVALID_INPUT_VALUE",
      "engine.parameters.INVALID_DEFAULT_PARAM_VALUE",
      "engine.parameters.OPTIONS_EMPTY_STATIC",
      "engine.parameters.INPUT_VALUE_REPEATED",
      "engine.parameters.INPUT_VALUE_NOT_TEXT",
      "engine.parameters.VALUE_HOLDS_NUL",
  };
  return keys;
}

const ParameterMessageKeys& ToolIntegrationParameterMessageKeys() {
  static const ParameterMessageKeys keys{
      "engine.integration_parameters.INVALID_PARAM",
      "engine.integration_parameters.INVALID_PARAMS",
      "engine.integration_parameters.INVALID_CHECKBOX_VALUE",
      "engine.integration_parameters.INVALID_RADIO_INPUT_VALUE",
      "engine.integration_parameters.INVALID_SINGLE_SELECT_VALUE",
      "engine.integration_parameters.INVALID_MULTI_SELECT_VALUE",
      "engine.integration_parameters.INVALID_INPUT_VALUE",
      // The catalogue has no tool-integration variant of this key.
      "engine.parameters.INVALID_DEFAULT_PARAM_VALUE",
      "engine.integration_parameters.OPTIONS_EMPTY_STATIC",
      "engine.integration_parameters.INPUT_VALUE_REPEATED",
      "engine.integration_parameters.INPUT_VALUE_NOT_TEXT",
      "engine.integration_parameters.VALUE_HOLDS_NUL",
  };
  return keys;
}

namespace {

// ---- reading configuration members ----
//
// `type` and `options` are read under exactly these names; the other members
// are found under any letter case, an exact spelling winning. A null member
// leaves the field at its default; a member of the wrong type makes the whole
// record fail to decode, and members a record lacks are ignored.

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const Value* ExactMember(const ValueMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

const Value* FoldedMember(const ValueMap& m, const std::string& name) {
  if (const Value* v = ExactMember(m, name)) return v;
  for (const auto& [k, v] : m) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

bool Missing(const Value* v) { return v == nullptr || v->IsAbsent(); }

bool ReadString(const Value* v, std::string* out) {
  if (Missing(v)) return true;
  if (v->kind() != Kind::String) return false;
  *out = v->AsString();
  return true;
}

bool ReadBool(const Value* v, bool* out) {
  if (Missing(v)) return true;
  if (v->kind() != Kind::Bool) return false;
  *out = v->AsBool();
  return true;
}

bool ReadStringList(const Value* v, std::optional<std::vector<std::string>>* out) {
  if (Missing(v)) return true;
  if (v->kind() != Kind::List) return false;
  std::vector<std::string> list;
  for (const auto& e : v->AsList()) {
    if (e.IsAbsent()) {
      list.emplace_back();  // a null element stays an empty string
    } else if (e.kind() == Kind::String) {
      list.push_back(e.AsString());
    } else {
      return false;
    }
  }
  *out = std::move(list);
  return true;
}

bool ReadStringMap(const Value* v, std::optional<StringMap>* out) {
  if (Missing(v)) return true;
  if (v->kind() != Kind::Map) return false;
  StringMap m;
  for (const auto& [k, e] : v->AsMap()) {
    if (e.IsAbsent()) {
      m[k];
    } else if (e.kind() == Kind::String) {
      m[k] = e.AsString();
    } else {
      return false;
    }
  }
  *out = std::move(m);
  return true;
}

Value OptionsMember(const ValueMap& m) {
  const Value* v = ExactMember(m, "options");
  return v != nullptr ? *v : Value();
}

std::optional<InputConfig> DecodeInputConfig(const ValueMap& m) {
  InputConfig c;
  if (!ReadString(ExactMember(m, "type"), &c.Type) || !ReadString(FoldedMember(m, "defaultValue"), &c.DefaultValue) ||
      !ReadStringMap(FoldedMember(m, "custom"), &c.Custom)) {
    return std::nullopt;
  }
  return c;
}

std::optional<RadioConfig> DecodeRadioConfig(const ValueMap& m) {
  RadioConfig c;
  if (!ReadString(ExactMember(m, "type"), &c.Type) || !ReadString(FoldedMember(m, "defaultValue"), &c.DefaultValue) ||
      !ReadBool(FoldedMember(m, "requiresTools"), &c.RequiresTools) ||
      !ReadStringMap(FoldedMember(m, "custom"), &c.Custom)) {
    return std::nullopt;
  }
  c.Options = OptionsMember(m);
  return c;
}

std::optional<SingleSelectConfig> DecodeSingleSelectConfig(const ValueMap& m) {
  SingleSelectConfig c;
  if (!ReadString(ExactMember(m, "type"), &c.Type) || !ReadString(FoldedMember(m, "defaultValue"), &c.DefaultValue) ||
      !ReadBool(FoldedMember(m, "requiresTools"), &c.RequiresTools)) {
    return std::nullopt;
  }
  c.Options = OptionsMember(m);
  return c;
}

std::optional<MultiSelectConfig> DecodeMultiSelectConfig(const ValueMap& m) {
  MultiSelectConfig c;
  if (!ReadString(ExactMember(m, "type"), &c.Type) ||
      !ReadStringList(FoldedMember(m, "defaultValue"), &c.DefaultValue) ||
      !ReadBool(FoldedMember(m, "requiresTools"), &c.RequiresTools)) {
    return std::nullopt;
  }
  c.Options = OptionsMember(m);
  return c;
}

std::optional<CheckBoxConfig> DecodeCheckBoxConfig(const ValueMap& m) {
  CheckBoxConfig c;
  if (!ReadString(ExactMember(m, "type"), &c.Type) || !ReadBool(FoldedMember(m, "defaultValue"), &c.DefaultValue)) {
    return std::nullopt;
  }
  return c;
}

// Whether a configuration has a plain data form: script functions, host
// objects and numbers that are not finite have none.
bool IsPlainData(const Value& v) {
  switch (v.kind()) {
    case Kind::Function:
    case Kind::Host:
      return false;
    case Kind::Double:
      return std::isfinite(v.AsDouble());
    case Kind::List:
      for (const auto& e : v.AsList()) {
        if (!IsPlainData(e)) return false;
      }
      return true;
    case Kind::Map:
      for (const auto& [k, e] : v.AsMap()) {
        if (!IsPlainData(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

// What an options member gave: a script function or static options.
struct KindOptions {
  bool HasCallback = false;
  scriptutils::FunctionRef Callback;
  OptionValuesAndItems Static;
};

class Extractor {
 public:
  Extractor(std::string_view source, const semver::SemVer& version, const ParameterMessageKeys& keys)
      : source_(source), version_(version), keys_(keys) {}

  Error Extract(const ParameterDefinition& def, int order) {
    Parameter common;
    common.ID = def.ID;
    common.Label = def.Label;
    common.Description = def.Description;
    common.Required = def.Required;
    common.Order = order;
    for (const auto& dep : def.Visible_When) common.VisibleWhen.push_back({dep.ParameterID, dep.Value});

    // A missing configuration, or one that is no object, fits no kind.
    if (def.Config.kind() != Kind::Map) return Fail(keys_.InvalidParam, def.ID);
    ValueMap config = def.Config.AsMap();

    std::string raw_type;
    (void)ReadString(ExactMember(config, "type"), &raw_type);

    KindOptions opts;
    if (raw_type == kRadio || raw_type == kSingleSelect || raw_type == kMultiSelect) {
      Value options = OptionsMember(config);
      if (options.kind() == Kind::Function) {
        opts.HasCallback = true;
        opts.Callback = options.AsFunction();
      } else {
        const bool radio = raw_type == kRadio;
        auto converted = convertRecipeOptionValuesAndItems(
            options, version_, radio ? RadioPlainOptionsMaxVersion : SelectPlainOptionsMaxVersion,
            radio ? "radio" : "select");
        if (!converted.ok()) return Fail(keys_.InvalidParam, def.ID, std::nullopt, converted.error());
        opts.Static = std::move(converted).value();
      }
      config["options"] = ValueList{};
    }
    if (!IsPlainData(Value(config))) return Fail(keys_.InvalidParam, def.ID);

    if (auto c = DecodeInputConfig(config); c && c->Type == kInput) {
      InputParameter p;
      static_cast<Parameter&>(p) = common;
      p.DefaultValue = c->DefaultValue;
      p.Custom = c->Custom;
      out_.Params.Input.push_back(std::move(p));
      return nullptr;
    }
    if (auto c = DecodeRadioConfig(config); c && c->Type == kRadio) {
      RadioParameter p;
      static_cast<Parameter&>(p) = common;
      p.DefaultValue = c->DefaultValue;
      p.Options = opts.Static.Values;
      p.OptionItems = opts.Static.Items;
      out_.Params.Radio.push_back(std::move(p));
      return CheckSingleDefault(def.ID, c->DefaultValue, kRadio, opts, c->RequiresTools, out_.Params.Radio.size());
    }
    if (auto c = DecodeSingleSelectConfig(config)) {
      if (c->Type == kSingleSelect) {
        SingleSelectParameter p;
        static_cast<Parameter&>(p) = common;
        p.DefaultValue = c->DefaultValue;
        p.Options = opts.Static.Values;
        p.OptionItems = opts.Static.Items;
        out_.Params.SingleSelect.push_back(std::move(p));
        return CheckSingleDefault(def.ID, c->DefaultValue, kSingleSelect, opts, c->RequiresTools,
                                  out_.Params.SingleSelect.size());
      }
    } else if (raw_type == kSingleSelect) {
      return Fail(keys_.InvalidDefaultParamValue, def.ID, RawDefault(config));
    }
    if (auto c = DecodeMultiSelectConfig(config)) {
      if (c->Type == kMultiSelect) {
        MultiSelectParameter p;
        static_cast<Parameter&>(p) = common;
        p.DefaultValue = c->DefaultValue;
        p.Options = opts.Static.Values;
        p.OptionItems = opts.Static.Items;
        out_.Params.MultiSelect.push_back(std::move(p));
        if (!opts.Static.Values.empty() && c->DefaultValue) {
          for (const auto& d : *c->DefaultValue) {
            if (!detail::Contains(opts.Static.Values, d)) return Fail(keys_.InvalidDefaultParamValue, def.ID, d);
          }
        }
        return RegisterCallback(def.ID, kMultiSelect, opts, c->RequiresTools, out_.Params.MultiSelect.size());
      }
    } else if (raw_type == kMultiSelect) {
      return Fail(keys_.InvalidDefaultParamValue, def.ID, RawDefault(config));
    }
    if (auto c = DecodeCheckBoxConfig(config); c && c->Type == kCheckbox) {
      CheckboxParameter p;
      static_cast<Parameter&>(p) = common;
      p.DefaultValue = c->DefaultValue;
      out_.Params.Checkbox.push_back(std::move(p));
      return nullptr;
    }
    return Fail(keys_.InvalidParam, def.ID);
  }

  ExtractedParameters Take() { return std::move(out_); }

 private:
  Error Fail(const std::string& key, const std::string& id, std::optional<std::string> value = std::nullopt,
             Error cause = nullptr) const {
    return detail::ParamFailure(key, source_, id, std::move(value), std::move(cause));
  }

  static std::string RawDefault(const ValueMap& config) {
    const Value* v = FoldedMember(config, "defaultValue");
    return scriptutils::FormatValue(v != nullptr ? *v : Value());
  }

  // Radio and single-select: a non-empty default must be one of the static
  // options; without static options a callback must be there.
  Error CheckSingleDefault(const std::string& id, const std::string& def, const ParameterConfigType& type,
                           const KindOptions& opts, bool requires_tools, size_t list_size) {
    if (!opts.Static.Values.empty() && !def.empty() && !detail::Contains(opts.Static.Values, def)) {
      return Fail(keys_.InvalidDefaultParamValue, id, def);
    }
    return RegisterCallback(id, type, opts, requires_tools, list_size);
  }

  Error RegisterCallback(const std::string& id, const ParameterConfigType& type, const KindOptions& opts,
                         bool requires_tools, size_t list_size) {
    if (opts.HasCallback) {
      out_.OptionsFunctions.push_back(
          ParameterOptionsFunction{id, type, static_cast<int>(list_size) - 1, opts.Callback, requires_tools});
      return nullptr;
    }
    if (opts.Static.Values.empty()) return Fail(keys_.OptionsEmptyStatic, id);
    return nullptr;
  }

  std::string source_;
  semver::SemVer version_;
  const ParameterMessageKeys& keys_;
  ExtractedParameters out_;
};

}  // namespace

Result<ExtractedParameters> extractParametersWithMessages(const std::vector<ParameterDefinition>& definitions,
                                                          std::string_view source, const semver::SemVer& version,
                                                          const ParameterMessageKeys& keys) {
  Extractor ex(source, version, keys);
  for (size_t i = 0; i < definitions.size(); ++i) {
    if (Error err = ex.Extract(definitions[i], static_cast<int>(i))) return err;
  }
  return ex.Take();
}

Result<ExtractedParameters> ExtractRecipeParameters(const std::vector<ParameterDefinition>& definitions,
                                                    std::string_view recipe_name, const semver::SemVer& api_version) {
  return extractParametersWithMessages(definitions, recipe_name, api_version, RecipeParameterMessageKeys());
}

Result<ExtractedParameters> ExtractToolIntegrationParameters(const std::vector<ParameterDefinition>& definitions,
                                                             std::string_view tool_name) {
  return extractParametersWithMessages(definitions, tool_name, semver::SemVer{1, 0, 0},
                                       ToolIntegrationParameterMessageKeys());
}

Result<std::optional<StringMap>> optionMetadata(const Value& metadata) {
  if (metadata.IsAbsent()) return std::optional<StringMap>();
  if (metadata.kind() != Kind::Map) return errors::New("metadata must be an object with string values");
  StringMap out;
  for (const auto& [k, v] : metadata.AsMap()) {
    if (v.kind() != Kind::String) return errors::New("metadata field " + util::QuoteText(k) + " must be a string");
    out[k] = v.AsString();
  }
  return std::optional<StringMap>(std::move(out));
}

Result<OptionValuesAndItems> convertRecipeOptionValuesAndItems(const Value& options, const semver::SemVer& version,
                                                                const semver::SemVer& threshold,
                                                                std::string_view word) {
  OptionValuesAndItems out;
  if (options.kind() != Kind::List) return out;
  const std::string w(word);
  const bool plain_allowed = semver::Cmp(version, threshold) <= 0;
  const auto& list = options.AsList();
  for (size_t k = 0; k < list.size(); ++k) {
    const Value& e = list[k];
    const std::string index = std::to_string(k);
    if (e.kind() == Kind::String) {
      if (!plain_allowed) {
        return errors::New(w + " options for recipe api_version " + version.String() + " must use option objects");
      }
      out.Values.push_back(e.AsString());
      out.Items.push_back(ParameterOption{e.AsString(), e.AsString(), "", std::nullopt});
    } else if (e.kind() == Kind::Map) {
      const auto& obj = e.AsMap();
      const Value* value = ExactMember(obj, "value");
      if (value == nullptr || value->kind() != Kind::String) {
        return errors::New(w + " option object at index " + index + " must contain a string value field");
      }
      const Value* md = ExactMember(obj, "metadata");
      auto metadata = optionMetadata(md != nullptr ? *md : Value());
      if (!metadata.ok()) {
        return errors::Wrap(w + " option at index " + index, metadata.error());
      }
      ParameterOption item;
      item.Value = value->AsString();
      if (const Value* l = ExactMember(obj, "label"); l != nullptr && l->kind() == Kind::String) {
        item.Label = l->AsString();
      }
      if (const Value* d = ExactMember(obj, "description"); d != nullptr && d->kind() == Kind::String) {
        item.Description = d->AsString();
      }
      item.Metadata = std::move(metadata).value();
      out.Values.push_back(item.Value);
      out.Items.push_back(std::move(item));
    } else {
      return errors::New(w + " option at index " + index + " must be a string or object");
    }
  }
  return out;
}

Result<OptionValuesAndItems> ConvertRecipeRadioOptionValuesAndItems(const Value& options,
                                                                     const semver::SemVer& api_version) {
  return convertRecipeOptionValuesAndItems(options, api_version, RadioPlainOptionsMaxVersion, "radio");
}

Result<OptionValuesAndItems> ConvertRecipeSelectOptionValuesAndItems(const Value& options,
                                                                      const semver::SemVer& api_version) {
  return convertRecipeOptionValuesAndItems(options, api_version, SelectPlainOptionsMaxVersion, "select");
}

std::vector<ParameterOption> GetParameterOptionItemsOrDefault(const ComputedOptions& computed, int index,
                                                              const std::vector<ParameterOption>& static_items) {
  if (index >= 0 && static_cast<size_t>(index) < computed.size() && computed[static_cast<size_t>(index)]) {
    return *computed[static_cast<size_t>(index)];
  }
  return static_items;
}

std::vector<std::string> GetParameterOptionValuesOrDefault(const ComputedOptions& computed, int index,
                                                           const std::vector<std::string>& static_values) {
  if (index >= 0 && static_cast<size_t>(index) < computed.size() && computed[static_cast<size_t>(index)]) {
    std::vector<std::string> values;
    for (const auto& item : *computed[static_cast<size_t>(index)]) values.push_back(item.Value);
    return values;
  }
  return static_values;
}

bool IsSecretInput(const InputParameter& p) {
  if (!p.Custom) return false;
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  auto secret = p.Custom->find("secret");
  if (secret != p.Custom->end() && lower(secret->second) == "true") return true;
  auto type = p.Custom->find("type");
  return type != p.Custom->end() && lower(type->second) == "password";
}

}  // namespace lumetra::parameters
