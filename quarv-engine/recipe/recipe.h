#pragma once
// The engine's form of a parsed recipe script: its metadata, typed
// parameters, scripted stages and tool dependencies.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/parameters/parameters.h"
#include "quarv-engine/parameters/render.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/runspec/deployment.h"
#include "quarv-engine/scriptutils/types.h"

namespace lumetra::recipe {

using RecipeStatus = std::string;
inline const RecipeStatus kRecipeStatusStable = "stable";
inline const RecipeStatus kRecipeStatusPreview = "preview";
inline const RecipeStatus kRecipeStatusExperimental = "experimental";

// Blanks around the text are ignored and case is folded; the empty text is
// "preview". Anything else fails with `invalid recipe status "<text>"`.
Result<RecipeStatus> ParseRecipeStatus(std::string_view text);

// The deployment records are shared with tool integrations and deployment
// support; recipes name them here.
using runspec::Dependency;
using runspec::DependencyRequiredWhen;
using runspec::DeploymentDeclaration;
using runspec::PlatformConfigurationFilter;

struct Recipe {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string MCPGuidance;
  std::string Version;
  std::string APIVersion;  // as declared
  RecipeStatus Status;
  parameters::Parameters Parameters;
  parameters::RenderParameters RenderParameters;
  std::vector<std::shared_ptr<ScriptedStage>> RunStages;
  std::vector<std::shared_ptr<ScriptedStage>> ReadyStages;
  std::vector<std::shared_ptr<ScriptedStage>> RenderStages;
  std::vector<std::shared_ptr<ParameterOptionsStage>> ParameterOptionsStages;
  std::shared_ptr<ScriptedStage> ParameterValidationStage;
  std::vector<DeploymentDeclaration> Deployments;
  std::map<std::string, std::string> ToolVersions;
};

}  // namespace lumetra::recipe
