#pragma once
// The `recipe` command group and `recipe run`.

#include <memory>

#include "quarv-cli/cmd/command/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/recipe/recipe.h"
#include "quarv-cli/service/targetlogin/targetlogin.h"
#include "quarv-engine/recipeparser/files.h"
#include "quarv-engine/target/manager.h"

namespace lumetra::recipecmd {

// What the subcommands are built with.
struct Collaborators {
  std::shared_ptr<client::ClientConnector> client;
  std::shared_ptr<target::TargetManagerService> targets;
  std::shared_ptr<targetlogin::TargetLoginService> login;
  std::shared_ptr<recipeparser::RecipeReader> reader;
  std::shared_ptr<service::recipe::Runner> runner;
};

std::unique_ptr<cli::Command> NewRunCmd(const Collaborators& c);

// The group with its subcommands, over the default collaborators.
std::unique_ptr<cli::Command> NewRecipeCommand(std::shared_ptr<client::ClientConnector> client);
std::unique_ptr<cli::Command> NewRecipeCommand(const Collaborators& c);

}  // namespace lumetra::recipecmd
