#include "quarv-cli/cmd/grouping/grouping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::grouping {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

cli::RunFunc Noop() {
  return [](cli::Command&, const std::vector<std::string>&) -> Error { return nullptr; };
}

cli::Command* Add(cli::Command& parent, const std::string& use, const std::string& short_desc, const std::string& group,
                  bool runnable = true) {
  auto c = std::make_unique<cli::Command>(use);
  c->short_desc = short_desc;
  if (!group.empty()) c->annotations[kGroupAnnotation] = group;
  if (runnable) c->run = Noop();
  return parent.AddCommand(std::move(c));
}

struct Tree {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("quvex");
  cli::Command* recipe;
  cli::Command* config;
  cli::Command* mcp;

  Tree() {
    root->short_desc = "Root";
    root->PersistentFlags().Bool("json", "", false, "Request the output in JSON format.");
    root->PersistentFlags().Bool("daemon-autostart", "", true, "Autostart")->hidden = true;
    recipe = Add(*root, "recipe", "Operations related to recipe management.", "recipe", false);
    Add(*recipe, "list", "List recipes.", "recipeSub");
    Add(*recipe, "invoke", "Invoke a recipe.", "recipeSub");
    config = Add(*root, "config", "View and update configuration.", "config", false);
    Add(*config, "print", "Print the current configuration.", "configSub");
    mcp = Add(*root, "mcp", "Set up the MCP server.", "mcp", false);
    Add(*mcp, "start", "Start it.", "mcpSub");
    Add(*mcp, "secret", "Hidden one.", "mcpSub")->hidden = true;
    Add(*root, "version", "Print the versions.", "version");
    Add(*root, "commands", "Print a list of commands supported by this tool.", "help");
    Add(*root, "completion [bash|zsh|powershell]", "Generate shell completion script.", "")->hidden = true;
    auto help = std::make_unique<cli::Command>("help [command]");
    help->short_desc = "Help about any command";
    help->annotations[kGroupAnnotation] = "help";
    help->run = Noop();
    root->SetHelpCommand(std::move(help));
    root->SetUsageTemplate(UsageMessage());
  }
};

TEST(UsageMessage, RootListsCommandsByGroup) {
  Tree t;
  EXPECT_EQ(t.root->UsageString(),
            "Usage:\n"
            "  quvex [command] [operation]\n"
            "\n"
            "Recipe: Operations related to recipe management. \n"
            "  recipe     invoke      Invoke a recipe.\n"
            "  recipe     list        List recipes.\n"
            "\n"
            "Config: View and update configuration. \n"
            "  config     print       Print the current configuration.\n"
            "\n"
            "MCP: Set up the MCP server. \n"
            "  mcp        start       Start it.\n"
            "\n"
            "Version: \n"
            "  version     Print the versions.\n"
            "\n"
            "Help: \n"
            "  commands    Print a list of commands supported by this tool.\n"
            "  completion  Generate shell completion script.\n"
            "  help        Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for quvex\n"
            "      --json   Request the output in JSON format.\n"
            "\n"
            "Use \"quvex [command] --help\" for more information about a command.\n");
}

TEST(UsageMessage, HiddenMCPCommandHasNoBlock) {
  Tree t;
  t.mcp->hidden = true;
  std::string text = t.root->UsageString();
  EXPECT_THAT(text, Not(HasSubstr("MCP: ")));
  EXPECT_THAT(text, Not(HasSubstr("Start it.")));
}

TEST(UsageMessage, GroupsWithoutMembersAreLeftOut) {
  Tree t;
  std::string text = t.root->UsageString();
  for (const char* heading : {"Run: ", "Support: ", "Target: ", "Render: ", "SSH: ", "Daemon: "}) {
    EXPECT_THAT(text, Not(HasSubstr(heading)));
  }
}

TEST(UsageMessage, HiddenGroupMembersAreStillListed) {
  Tree t;
  t.recipe->hidden = true;
  EXPECT_THAT(t.root->UsageString(), HasSubstr("Recipe: Operations related to recipe management. \n  recipe"));
}

TEST(UsageMessage, SubcommandGroupListsAvailableCommandsAndGlobalFlags) {
  Tree t;
  Add(*t.config, "hidden", "Not shown.", "configSub")->hidden = true;
  EXPECT_EQ(t.config->UsageString(),
            "Usage:\n"
            "  quvex config [command] [operation]\n"
            "\n"
            "Available Commands:\n"
            "  print       Print the current configuration.\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for config\n"
            "\n"
            "Global Flags:\n"
            "      --json   Request the output in JSON format.\n"
            "\n"
            "Use \"quvex config [command] --help\" for more information about a command.\n");
}

TEST(UsageMessage, LeafShowsUseLineExamplesAndFlags) {
  Tree t;
  cli::Command* print = t.config->Commands()[0];
  print->example = "  quvex config print --list\n";
  print->Flags().Bool("list", "l", false, "Display the configuration as a simple list rather than a table.");
  EXPECT_EQ(print->UsageString(),
            "Usage:\n"
            "  quvex config print [flags]\n"
            "\n"
            "Examples:\n"
            "  quvex config print --list\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for print\n"
            "  -l, --list   Display the configuration as a simple list rather than a table.\n"
            "\n"
            "Global Flags:\n"
            "      --json   Request the output in JSON format.\n");
}

TEST(UsageMessage, AdditionalHelpTopics) {
  Tree t;
  Add(*t.config, "topic", "A help topic.", "", false);
  EXPECT_THAT(t.config->UsageString(), HasSubstr("Additional help topics:\n  quvex config topic A help topic.\n"));
}

}  // namespace
}  // namespace lumetra::grouping
