// The stage "Validating recipe parameters".

#include <algorithm>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/recipeparser/stages.h"
#include "quarv-engine/util/mask.h"
#include "quarv-engine/util/text.h"

namespace lumetra::recipeparser {

namespace {

constexpr std::string_view kKeyPrefix = "engine.recipeparser.js_recipe_stage.";

// The values of the options an option stage stored for the parameter, else
// the declared ones.
std::vector<std::string> ValidValues(const parameters::ComputedOptions& computed, size_t index,
                                     const std::vector<std::string>& declared) {
  if (index < computed.size() && computed[index]) {
    std::vector<std::string> out;
    for (const auto& o : *computed[index]) out.push_back(o.Value);
    return out;
  }
  return declared;
}

}  // namespace

ScriptedEnabledParametersStage::ScriptedEnabledParametersStage(scriptutils::FunctionRef exec,
                                                               std::shared_ptr<scriptutils::Interpreter> vm,
                                                               APIFactory api_factory, std::string recipe_name,
                                                               std::shared_ptr<const parameters::Parameters> params,
                                                               std::chrono::milliseconds time_limit)
    : ScriptedRecipeStage(std::string(kValidationStageName), ReadyExposer(), std::move(exec), std::move(vm), false,
                          std::move(api_factory), time_limit),
      recipeName_(std::move(recipe_name)),
      params_(params ? std::move(params) : std::make_shared<const parameters::Parameters>()) {}

recipe::StageResult ScriptedEnabledParametersStage::Execute(recipe::ExecutionContext* exec,
                                                            recipe::StageContext& stage) {
  auto& result = stage.ParameterValidationResult;
  if (exec != nullptr) {
    const recipe::RecipeCtx& rc = exec->GetRecipeCtx();
    const bool has_target = exec->TargetInfo().has_value();
    const parameters::ParameterValues& bound = rc.ParamValues.Values;
    const recipe::ParameterOptions& computed = stage.ParameterOptions;
    auto check = [&](std::string_view kind_key, const std::string& id, const std::vector<std::string>& valid,
                     const std::string& value) {
      if (std::find(valid.begin(), valid.end(), value) != valid.end()) return;
      std::string key = std::string(kKeyPrefix) + std::string(kind_key) + (has_target ? "" : "_NO_TARGET");
      message::Metadata md = {
          {"paramName", id}, {"value", value}, {"validValues", util::DisplayErrorStringSlice(valid)}};
      if (has_target) md["targetName"] = rc.TargetName;
      result.Errors.push_back({id, value, message::WithMetadata(message::New(key), md)});
    };
    for (size_t i = 0; i < params_->SingleSelect.size(); ++i) {
      const auto& p = params_->SingleSelect[i];
      if (i >= bound.SingleSelect.size() || bound.SingleSelect[i].empty()) continue;
      check("INVALID_SINGLE_SELECT_VALUE", p.ID, ValidValues(computed.SingleSelectOptions, i, p.Options),
            bound.SingleSelect[i]);
    }
    for (size_t i = 0; i < params_->MultiSelect.size(); ++i) {
      const auto& p = params_->MultiSelect[i];
      if (i >= bound.MultiSelect.size() || !bound.MultiSelect[i]) continue;
      auto valid = ValidValues(computed.MultiSelectOptions, i, p.Options);
      for (const auto& v : *bound.MultiSelect[i]) check("INVALID_MULTI_SELECT_VALUE", p.ID, valid, v);
    }
    for (size_t i = 0; i < params_->Radio.size(); ++i) {
      const auto& p = params_->Radio[i];
      if (i >= bound.Radio.size()) continue;
      check("INVALID_RADIO_VALUE", p.ID, ValidValues(computed.RadioOptions, i, p.Options), bound.Radio[i]);
    }
  }

  if (!Exec.Empty()) {
    auto value = callFunction(exec, stage);
    if (!value.ok()) return {cleanup(), value.error()};
    auto entries = ParseScriptParamValidationOutput(*value, recipeName_);
    if (!entries.ok()) return {cleanup(), entries.error()};
    // A recipe's own check may name a secret input's value (or an
    // environment value) anywhere in what it reports: none is quoted in the
    // summary, the run's error, the answer or the logs.
    const auto mask = exec != nullptr ? recipe::TextMask(exec->GetRecipeCtx()) : nullptr;
    for (auto& e : *entries) {
      const bool secret = std::any_of(params_->Input.begin(), params_->Input.end(), [&](const auto& p) {
        return p.ID == e.ParameterId && parameters::IsSecretInput(p);
      });
      if (secret) {
        e.Value = util::kMaskedValue;
        if (auto m = message::IsMessage(e.Message); m && m->GetMetadata().count("value")) {
          e.Message = message::WithMetadata(m, {{"value", util::kMaskedValue}});
        }
      }
      if (!mask) continue;
      e.Value = mask(std::move(e.Value));
      if (e.Message) {
        if (auto m = message::IsMessage(message::MaskError(Error(e.Message), mask))) e.Message = m;
      }
    }
    result.Errors.insert(result.Errors.end(), entries->begin(), entries->end());
  }
  result.ValidationCompleted = true;
  if (result.Errors.empty()) return {cleanup(), nullptr};

  logging::Fields fields;
  std::string mapping;
  for (const auto& e : result.Errors) {
    fields[e.ParameterId] = errors::TextOf(e.Message);
    if (!mapping.empty()) mapping += ", ";
    mapping += "`" + e.ParameterId + "` (`" + e.Value + "`)";
  }
  logx::FromContext(stage.Context).WithFields(fields).Error("recipe parameter validation produced validation errors");
  return {cleanup(), message::WithMetadata(message::New(std::string(kKeyPrefix) + "INVALID_PARAM_VALUE_SUMMARY"),
                                           {{"valueParamMapping", mapping}})};
}

}  // namespace lumetra::recipeparser
