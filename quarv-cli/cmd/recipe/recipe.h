#pragma once
// The `recipe` command group and `recipe run`.

#include <iosfwd>
#include <memory>

#include "quarv-cli/commandtree/command.h"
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
  std::shared_ptr<service::recipe::Ready> ready;
};

std::unique_ptr<cli::Command> NewRunCmd(const Collaborators& c);
std::unique_ptr<cli::Command> NewReadyCommand(const Collaborators& c);
std::unique_ptr<cli::Command> NewListCommand(const Collaborators& c);
std::unique_ptr<cli::Command> NewInfoCommand(const Collaborators& c);
std::unique_ptr<cli::Command> NewValidateCommand(const Collaborators& c);

// What `recipe validate-parameters` collected from its flags.
struct ValidateOptions {
  std::vector<std::string> Params;
  std::string Workload;
  bool AndroidLaunch = false;
  std::string AndroidPackage;
  std::string AndroidActivity;
  std::string AndroidActivityArguments;
  std::string WorkingDir;
  bool UseShell = false;
  std::string TargetName;
};

// `name=value` texts as a map of text values (a text without "=" names a
// parameter with the empty value); "duplicate parameter: <name>" when a
// name repeats.
Result<std::map<std::string, google::protobuf::Value>> ParamListToMap(const std::vector<std::string>& values);
// Sends the parameters, the workload and, only with --target, the target;
// findings are printed, not returned.
Error validateRecipeParameters(cli::Command& cmd, const std::string& recipe, const ValidateOptions& o,
                               const Collaborators& c);
// Per result an empty line and its error at indent 2.
void printValidationErrors(std::ostream& out,
                           const google::protobuf::RepeatedPtrField<quarv::ParameterValidationResult>& results);

// A text of a recipe as it is printed on its line: as it is when it is plain
// text, else quoted with control characters (C0, DEL and C1), quotes and
// backslashes escaped and bytes that are not UTF-8 replaced, so that no text
// from a recipe file can end its line early, hide behind a NUL or send
// escape sequences to the terminal.
std::string PrintableText(std::string_view text);

// Negative, zero or positive: names before paths before entries without
// identifier (or absent ones); within a kind, byte order of the text.
int compareRecipeNameEntry(const quarv::RecipeNameEntry* a, const quarv::RecipeNameEntry* b);
// The listing of `ListRecipes`, sorted, as text or the JSON envelope.
Error listRecipes(client::ClientConnector& connector, std::ostream& out);
// The catalogue text of `err` at `indent`, without a line break after it;
// nothing for no error or an error without catalogue message.
void printErrorMessage(std::ostream& out, const Error& err, int indent);

// The group with its subcommands, over the default collaborators.
std::unique_ptr<cli::Command> NewRecipeCommand(std::shared_ptr<client::ClientConnector> client);
std::unique_ptr<cli::Command> NewRecipeCommand(const Collaborators& c);

// `recipe info`: asks the daemon for the recipe, with the named target
// (after logging in to it) or without any (no fall-back to the default
// target), and prints the description as text or the JSON envelope.
Error printInfo(client::ClientConnector& connector, target::TargetManagerService& targets,
                targetlogin::TargetLoginService& login, const std::string& recipe, const std::string& target_name,
                std::ostream& out);
void printParameterInfo(std::ostream& out, const std::string& heading,
                        const google::protobuf::RepeatedPtrField<quarv::ParameterList>& params);
void printRenderParameterInfo(std::ostream& out, const std::string& heading,
                              const google::protobuf::RepeatedPtrField<quarv::RenderParameter>& params);
// With a target, the display word of the first entry (and its conditions
// when conditional); without, one line per platform that is not
// unsupported.
std::string extractPlatformSupportPrettyPrint(const google::protobuf::RepeatedPtrField<quarv::PlatformSupport>& list,
                                              bool target_given);
std::string prettyPrintConditions(
    const google::protobuf::RepeatedPtrField<quarv::PlatformSupportRequirementSpec>& conditions);

}  // namespace lumetra::recipecmd
