#pragma once
// Parameters that recipes and tool integrations declare: the definitions as
// decoded from a script, their extraction into five typed kinds, the
// conversion of option lists and the parameters whose options a script
// function computes. Recipes and tool integrations share this code; they
// differ only in the catalogue keys that failures are reported with and in
// the version that governs whether options may be plain strings.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/semver/semver.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::parameters {

using StringMap = std::map<std::string, std::string>;

// The kind of a parameter, compared exactly ("Radio" is no kind).
using ParameterConfigType = std::string;
inline const ParameterConfigType kSingleSelect = "single_select";
inline const ParameterConfigType kMultiSelect = "multi_select";
inline const ParameterConfigType kCheckbox = "checkbox";
inline const ParameterConfigType kInput = "input";
inline const ParameterConfigType kRadio = "radio";

// A visibility condition: show the parameter only while parameter
// ParameterID has the value Value. Not evaluated by the engine; it travels
// to clients with the recipe's description.
struct RecipeParameterDependency {
  std::string ParameterID;
  std::string Value;
  static const scriptutils::RecordDesc& Fields();
};

struct ParameterDependency {
  std::string ParameterID;
  std::string Value;
  bool operator==(const ParameterDependency&) const = default;
  static const scriptutils::RecordDesc& Fields();
};

// One parameter as declared by a script. Config stays an untyped value
// (maps, lists, texts, numbers, booleans, function references) and is
// interpreted by extraction.
struct ParameterDefinition {
  std::string ID;
  scriptutils::Value Config;
  std::string Label;
  std::string Description;
  bool Required = false;
  std::vector<RecipeParameterDependency> Visible_When;  // NOLINT(readability-identifier-naming)
  static const scriptutils::RecordDesc& Fields();
};

// The configuration records of the five kinds. Options are untyped and only
// carried; option lists are converted separately.
struct InputConfig {
  ParameterConfigType Type;
  std::string DefaultValue;
  std::optional<StringMap> Custom;
};

struct CheckBoxConfig {
  ParameterConfigType Type;
  bool DefaultValue = false;
};

struct RadioConfig {
  ParameterConfigType Type;
  std::string DefaultValue;
  scriptutils::Value Options;
  bool RequiresTools = false;
  std::optional<StringMap> Custom;
};

struct SingleSelectConfig {
  ParameterConfigType Type;
  std::string DefaultValue;
  scriptutils::Value Options;
  bool RequiresTools = false;
};

struct MultiSelectConfig {
  ParameterConfigType Type;
  std::optional<std::vector<std::string>> DefaultValue;
  scriptutils::Value Options;
  bool RequiresTools = false;
};

// One option of a radio or select parameter.
struct ParameterOption {
  std::string Value;
  std::string Label;
  std::string Description;
  std::optional<StringMap> Metadata;  // absent when the option had none
  bool operator==(const ParameterOption&) const = default;
  static const scriptutils::RecordDesc& Fields();
};

// What every kind of parameter has. Order is the position of the definition
// in the declared list, counted across all kinds from 0.
struct Parameter {
  std::string ID;
  std::string Label;
  std::string Description;
  bool Required = false;
  int Order = 0;
  std::vector<ParameterDependency> VisibleWhen;
};

struct SingleSelectParameter : Parameter {
  std::string DefaultValue;
  std::vector<std::string> Options;  // Options[i] == OptionItems[i].Value
  std::vector<ParameterOption> OptionItems;
};

struct MultiSelectParameter : Parameter {
  std::optional<std::vector<std::string>> DefaultValue;  // absent when none was declared
  std::vector<std::string> Options;
  std::vector<ParameterOption> OptionItems;
};

struct CheckboxParameter : Parameter {
  bool DefaultValue = false;
};

struct InputParameter : Parameter {
  std::string DefaultValue;
  std::optional<StringMap> Custom;  // absent when not declared
};

// Whether an input parameter holds a secret: its custom entry "secret" is
// "true", or its custom "type" is "password" (letter case aside either way).
bool IsSecretInput(const InputParameter& p);

struct RadioParameter : Parameter {
  std::string DefaultValue;
  std::vector<std::string> Options;
  std::vector<ParameterOption> OptionItems;
};

// The extracted parameters, one list per kind in declaration order. Ids are
// not required to be unique.
struct Parameters {
  std::vector<SingleSelectParameter> SingleSelect;
  std::vector<MultiSelectParameter> MultiSelect;
  std::vector<CheckboxParameter> Checkbox;
  std::vector<InputParameter> Input;
  std::vector<RadioParameter> Radio;
};

// A parameter whose options a script function computes. ParameterIndex is
// the parameter's position in its kind's list of Parameters.
struct ParameterOptionsFunction {
  std::string ParameterID;
  ParameterConfigType ParameterType;  // kRadio, kSingleSelect or kMultiSelect
  int ParameterIndex = 0;
  scriptutils::FunctionRef Callback;
  bool RequiresTools = false;
};

// The catalogue keys that extraction, binding and validation report with.
struct ParameterMessageKeys {
  std::string InvalidParam;
  std::string InvalidParams;
  std::string InvalidCheckboxValue;
  std::string InvalidRadioInputValue;
  std::string InvalidSingleSelectValue;
  std::string InvalidMultiSelectValue;
  std::string InvalidInputValue;
  std::string InvalidDefaultParamValue;
  std::string OptionsEmptyStatic;
  // An input given several values, an input given a value that is not text,
  // and a value of any kind holding a NUL character.
  std::string InputValueRepeated;
  std::string InputValueNotText;
  std::string ValueHoldsNul;
};

const ParameterMessageKeys& RecipeParameterMessageKeys();
// Tool integrations share the recipes' invalid-default key.
const ParameterMessageKeys& ToolIntegrationParameterMessageKeys();

// Up to and including these api_versions an option may be a plain string;
// above them every option must be an option object.
inline constexpr semver::SemVer RadioPlainOptionsMaxVersion{1, 0, 0};
inline constexpr semver::SemVer SelectPlainOptionsMaxVersion{1, 0, 0};

struct ExtractedParameters {
  Parameters Params;
  std::vector<ParameterOptionsFunction> OptionsFunctions;
};

// Extraction for a recipe: recipe keys, source = the recipe's name, the
// recipe's api_version deciding the form of options.
Result<ExtractedParameters> ExtractRecipeParameters(const std::vector<ParameterDefinition>& definitions,
                                                    std::string_view recipe_name, const semver::SemVer& api_version);
// Extraction for a tool integration: tool-integration keys, version 1.0.0
// (plain and object options both accepted).
Result<ExtractedParameters> ExtractToolIntegrationParameters(const std::vector<ParameterDefinition>& definitions,
                                                             std::string_view tool_name);
// The common body: the first bad definition ends extraction with its
// catalogue message and nothing extracted.
Result<ExtractedParameters> extractParametersWithMessages(const std::vector<ParameterDefinition>& definitions,
                                                          std::string_view source, const semver::SemVer& version,
                                                          const ParameterMessageKeys& keys);

struct OptionValuesAndItems {
  std::vector<std::string> Values;
  std::vector<ParameterOption> Items;
};

// Converts a static option list (also the list an options function
// returned). A value that is no list gives no options and no error.
Result<OptionValuesAndItems> ConvertRecipeRadioOptionValuesAndItems(const scriptutils::Value& options,
                                                                     const semver::SemVer& api_version);
Result<OptionValuesAndItems> ConvertRecipeSelectOptionValuesAndItems(const scriptutils::Value& options,
                                                                      const semver::SemVer& api_version);
Result<OptionValuesAndItems> convertRecipeOptionValuesAndItems(const scriptutils::Value& options,
                                                                const semver::SemVer& version,
                                                                const semver::SemVer& threshold,
                                                                std::string_view word);

// The `metadata` member of an option object: absent gives none, an object
// of strings gives that map.
Result<std::optional<StringMap>> optionMetadata(const scriptutils::Value& metadata);

// Computed option lists of one kind: one entry per parameter index, absent
// while that parameter's options function has not produced a list.
using ComputedOptions = std::vector<std::optional<std::vector<ParameterOption>>>;

// The computed list at `index` when there is one, else the static items.
std::vector<ParameterOption> GetParameterOptionItemsOrDefault(const ComputedOptions& computed, int index,
                                                              const std::vector<ParameterOption>& static_items);
// The values of the computed list at `index` when there is one, else the
// static values.
std::vector<std::string> GetParameterOptionValuesOrDefault(const ComputedOptions& computed, int index,
                                                           const std::vector<std::string>& static_values);

}  // namespace lumetra::parameters
