#include "quarv-engine/recipe/recipe.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace lumetra::recipe {

Result<RecipeStatus> ParseRecipeStatus(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::string folded;
  for (char c : trimmed) folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (folded.empty()) return kRecipeStatusPreview;
  if (folded == kRecipeStatusStable || folded == kRecipeStatusPreview || folded == kRecipeStatusExperimental) {
    return folded;
  }
  return errors::New("invalid recipe status " + nlohmann::json(std::string(text)).dump());
}

const scriptutils::RecordDesc& PlatformConfigurationFilter::Fields() {
  static const auto d = scriptutils::RecordBuilder<PlatformConfigurationFilter>("PlatformConfigurationFilter")
                            .Field("Architecture", &PlatformConfigurationFilter::Architecture)
                            .Field("OS", &PlatformConfigurationFilter::OS)
                            .Field("KernelVersion", &PlatformConfigurationFilter::KernelVersion)
                            .Field("Labels", &PlatformConfigurationFilter::Labels)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& DependencyRequiredWhen::Fields() {
  static const auto d = scriptutils::RecordBuilder<DependencyRequiredWhen>("DependencyRequiredWhen")
                            .Field("Type", &DependencyRequiredWhen::Type, "type")
                            .Field("Parameters", &DependencyRequiredWhen::Parameters, "parameters,omitempty")
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& Dependency::Fields() {
  static const auto d = scriptutils::RecordBuilder<Dependency>("Dependency")
                            .Field("Type", &Dependency::Type)
                            .Field("Name", &Dependency::Name)
                            .Field("Version", &Dependency::Version)
                            .Field("Locality", &Dependency::Locality)
                            .Field("RequiredWhen", &Dependency::RequiredWhen)
                            .Build();
  return *d;
}

const scriptutils::RecordDesc& DeploymentDeclaration::Fields() {
  static const auto d = scriptutils::RecordBuilder<DeploymentDeclaration>("DeploymentDeclaration")
                            .Field("AppliesTo", &DeploymentDeclaration::AppliesTo)
                            .Field("Dependencies", &DeploymentDeclaration::Dependencies)
                            .Build();
  return *d;
}

}  // namespace lumetra::recipe
