#pragma once
// Render parameters: typed values ("number" or "string", single or list)
// that a client supplies when a stored run is rendered and that a recipe's
// render stages read or default. Failures are
// engine.parameters.INVALID_PARAM with `paramName`, `source` and, where a
// value is at fault, `value`.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::parameters {

struct RenderParameterConfigDefinition {
  scriptutils::Value Type;  // "number", "string" or a list of exactly one of them
  static const scriptutils::RecordDesc& Fields();
};

// One declared render parameter as decoded from the recipe object.
struct RenderParameterDefinition {
  std::string ID;
  RenderParameterConfigDefinition Config;
  static const scriptutils::RecordDesc& Fields();
};

struct RenderParameter {
  std::string ID;
  std::string Type;  // "number" or "string"
  bool IsArray = false;
  int Order = 0;  // position in the declared list, from 0
  bool operator==(const RenderParameter&) const = default;
};

using RenderParameters = std::vector<RenderParameter>;

struct BoundRenderParameters {
  RenderParameters Parameters;
  // Every declared id, absent (null) while it has no value. Shared with
  // whoever shows the values to render stages, so defaults set later are
  // seen there; never null after binding.
  std::shared_ptr<scriptutils::ValueMap> Values = std::make_shared<scriptutils::ValueMap>();

  // Sets the value of the first parameter with `id` when it has none yet and
  // `value` is not null; fails for an undeclared id or an invalid value.
  Error SetDefaultRenderParameter(std::string_view id, const scriptutils::Value& value,
                                  std::string_view recipe_name);
  // A copy of Values.
  scriptutils::ValueMap CollapseToMap() const;
};

// The declared render parameters in order; the first bad type declaration
// fails.
Result<RenderParameters> ExtractRenderParameters(const std::vector<RenderParameterDefinition>& definitions,
                                                 std::string_view recipe_name);

// Turns inputs given as text into typed values: number text for a "number"
// parameter, JSON array text for a list parameter. Everything else (and ids
// that no parameter has) is copied for binding to judge.
Result<scriptutils::ValueMap> ConvertRenderParameterInputs(const scriptutils::ValueMap& inputs,
                                                           const RenderParameters& params,
                                                           std::string_view recipe_name);

// Every declared id mapped to its supplied value or to null.
Result<BoundRenderParameters> BindRenderParameters(const scriptutils::ValueMap& values,
                                                   const RenderParameters& params, std::string_view recipe_name);

// The scalar type and list flag of a type declaration.
Result<std::pair<std::string, bool>> parseRenderParameterType(const scriptutils::Value& declaration);
// Whether a (non-null) value fits the parameter.
Error validateRenderParameterValue(const RenderParameter& param, const scriptutils::Value& value);

}  // namespace lumetra::parameters
