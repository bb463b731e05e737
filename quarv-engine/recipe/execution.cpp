#include "quarv-engine/recipe/execution.h"

#include <algorithm>

namespace lumetra::recipe {

std::function<std::string(std::string)> TextMask(const RecipeCtx& rc) {
  std::vector<std::string> env;
  if (const auto* w = dynamic_cast<const runspec::WorkloadLaunch*>(rc.OrigWorkload.get())) {
    for (const auto& [name, value] : w->Environment) {
      if (!value.empty()) env.push_back(value);
    }
  }
  std::sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (env.empty() && rc.ParamValues.SecretValues().empty()) return nullptr;
  return [params = rc.ParamValues, env = std::move(env)](std::string text) {
    return run::MaskCommandLineValues(params.MaskSecrets(std::move(text)), env);
  };
}

const scriptutils::RecordDesc& RendererConfig::Fields() {
  static const auto d = scriptutils::RecordBuilder<RendererConfig>("RendererConfig")
                            .Field("Type", &RendererConfig::Type)
                            .Field("ID", &RendererConfig::ID)
                            .Field("Config", &RendererConfig::Config)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& DisabledWidget::Fields() {
  static const auto d =
      scriptutils::RecordBuilder<DisabledWidget>("DisabledWidget").Field("Reason", &DisabledWidget::Reason).Build();
  return *d;
}

const scriptutils::RecordDesc& WidgetConfig::Fields() {
  static const auto d = scriptutils::RecordBuilder<WidgetConfig>("WidgetConfig")
                            .Field("Type", &WidgetConfig::Type)
                            .Field("ID", &WidgetConfig::ID)
                            .Field("RendererID", &WidgetConfig::RendererID)
                            .Field("Title", &WidgetConfig::Title)
                            .Field("Description", &WidgetConfig::Description)
                            .Field("Placement", &WidgetConfig::Placement)
                            .Field("Config", &WidgetConfig::Config)
                            .Field("ParameterBindings", &WidgetConfig::ParameterBindings)
                            .Field("Disabled", &WidgetConfig::Disabled)
                            .Build();
  return *d;
}

ParameterOptions ParameterOptions::ForParameters(const parameters::Parameters& params) {
  ParameterOptions out;
  out.RadioOptions.resize(params.Radio.size());
  out.SingleSelectOptions.resize(params.SingleSelect.size());
  out.MultiSelectOptions.resize(params.MultiSelect.size());
  return out;
}

Result<std::string> ExecutionContext::StoreComponent(const std::string& relative_path, const cdf::ComponentType&) {
  return errors::New("cannot store component '" + relative_path + "': no Collector configured for run");
}

}  // namespace lumetra::recipe
