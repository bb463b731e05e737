#pragma once
// Binding of supplied values to extracted parameters, the read-outs of bound
// values and the validation that tool integrations apply to them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::parameters {

// One list per kind, parallel to the kind's list in Parameters.
struct ParameterValues {
  std::vector<bool> Checkbox;
  std::vector<std::string> Radio;
  std::vector<std::string> SingleSelect;
  std::vector<std::optional<std::vector<std::string>>> MultiSelect;  // absent: no value and no default
  std::vector<std::string> Input;
};

struct BoundParameters {
  // Shared with the recipe or tool integration that declared them.
  std::shared_ptr<const Parameters> Params;
  ParameterValues Values;

  // The value of the first parameter with `id`, searching checkbox, input,
  // single-select, multi-select and radio in that order: a boolean, a string
  // (also when empty) or a list of strings (absent for a multi-select without
  // value). Nothing when no parameter has the id.
  std::optional<scriptutils::Value> FindValue(std::string_view id) const;

  // Every value by id, filled in the order checkbox, input, single-select
  // (only when not empty), multi-select, radio; an id shared by several
  // kinds ends with the value of the last of them.
  scriptutils::ValueMap CollapseToMap() const;

  // Whether `id` names a secret input (IsSecretInput).
  bool IsSecret(std::string_view id) const;
  // The values of the secret inputs that are not empty.
  std::vector<std::string> SecretValues() const;
  // CollapseToMap with each secret input's value, when not empty, given as
  // util::kMaskedValue: what a run stores and shows.
  scriptutils::ValueMap CollapseToMapMasked() const;
  // `text` with every occurrence of a secret value replaced by util::kMaskedValue
  // (the longest first where several start at one place).
  std::string MaskSecrets(std::string text) const;
};

// Binding failures name the offending value, except for a secret input,
// whose value they give as util::kMaskedValue.
// Binds for a recipe (recipe keys, source = the recipe's name).
Result<BoundParameters> BindRecipeParameters(const scriptutils::ValueMap& supplied, std::string_view recipe_name,
                                             std::shared_ptr<const Parameters> params);
// Binds for a tool integration (tool-integration keys).
Result<BoundParameters> BindToolIntegrationParameters(const scriptutils::ValueMap& supplied,
                                                      std::string_view tool_name,
                                                      std::shared_ptr<const Parameters> params);
// What a null value binds to: the default of an optional parameter, and of a
// required one only where the values come from script code (a tool
// integration's); a caller's request gives a required parameter a value.
enum class NullValues { kRefusedWhenRequired, kTakeTheDefault };
// The common body. A parameter counts as supplied when the map holds its id
// with a value that is not null; a null value for an id that some parameter
// has means "take the default" (but see `nulls`) and is not reported as
// unknown. Ids that no parameter has are reported after every kind was bound.
Result<BoundParameters> bindParameters(const scriptutils::ValueMap& supplied, std::string_view source,
                                       std::shared_ptr<const Parameters> params, const ParameterMessageKeys& keys,
                                       NullValues nulls = NullValues::kRefusedWhenRequired);

// Required values and static options of a tool integration's bound values.
Error ValidateToolIntegrationParameterValues(std::string_view tool_name, const BoundParameters& bound);
Error validateParameterValues(std::string_view source, const BoundParameters& bound,
                              const ParameterMessageKeys& keys);

}  // namespace lumetra::parameters
