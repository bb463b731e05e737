#include "quarv-cli/commandtree/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace lumetra::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A small tree: root (persistent --json, -p/--port, --host) with `grp`
// (no action) holding `leaf` (local -l/--list, required --must) and a
// runnable `solo` taking exactly one argument.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("prog");
  Command* grp = nullptr;
  Command* leaf = nullptr;
  Command* solo = nullptr;
  std::vector<std::string> calls;
  std::vector<std::string> leaf_args;
  std::ostringstream out;

  Tree() {
    root->short_desc = "Root short";
    root->PersistentFlags().Bool("json", "", false, "JSON output");
    root->PersistentFlags().Int("port", "p", 0, "Port number");
    root->PersistentFlags().String("host", "", "127.0.0.1", "Host name");
    root->SetOut(&out);
    root->AddInitializer([this]() -> Error {
      calls.push_back("init");
      return nullptr;
    });
    root->persistent_pre_run = [this](Command& c, const std::vector<std::string>&) -> Error {
      calls.push_back("pre:" + c.Name());
      return nullptr;
    };

    auto g = std::make_unique<Command>("grp");
    g->short_desc = "Group";
    grp = root->AddCommand(std::move(g));

    auto l = std::make_unique<Command>("leaf");
    l->short_desc = "Leaf";
    l->Flags().Bool("list", "l", false, "As a list");
    l->Flags().String("must", "", "", "Required value")->required = true;
    l->run = [this](Command& c, const std::vector<std::string>& a) -> Error {
      calls.push_back("run:" + c.Name());
      leaf_args = a;
      return nullptr;
    };
    leaf = grp->AddCommand(std::move(l));

    auto s = std::make_unique<Command>("solo [x]");
    s->short_desc = "Solo";
    s->args = ExactArgs(1);
    s->run = [this](Command&, const std::vector<std::string>&) -> Error {
      calls.push_back("run:solo");
      return nullptr;
    };
    solo = root->AddCommand(std::move(s));
  }
};

TEST(CommandFind, SkipsFlagsAndTheirValuesWhenFindingTheCommand) {
  Tree t;
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> rest;
  };
  std::vector<Case> cases = {
      {{"grp", "leaf"}, "prog grp leaf", {}},
      {{"-p", "5", "grp", "leaf", "x"}, "prog grp leaf", {"-p", "5", "x"}},
      {{"--host", "grp", "grp", "leaf"}, "prog grp leaf", {"--host", "grp"}},  // "grp" as a flag value
      {{"--json", "grp", "--", "leaf"}, "prog grp", {"--json", "--", "leaf"}},
      {{"grp", "nothing"}, "prog grp", {"nothing"}},
      {{"--port=7", "solo", "a"}, "prog solo", {"--port=7", "a"}},
  };
  for (const auto& c : cases) {
    auto [cmd, rest] = t.root->Find(c.args);
    EXPECT_EQ(cmd->CommandPath(), c.path) << ::testing::PrintToString(c.args);
    EXPECT_EQ(rest, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandFlags, ParsesLongShortAndInlineValues) {
  Tree t;
  auto pos = t.leaf->ParseFlags({"--json=false", "-p", "8080", "--host=h", "-l", "a", "--", "-b"});
  ASSERT_TRUE(pos.ok()) << errors::TextOf(pos.error());
  EXPECT_THAT(*pos, ElementsAre("a", "-b"));
  EXPECT_FALSE(t.root->FindFlag("json")->GetBool());
  EXPECT_TRUE(t.root->FindFlag("json")->Changed());
  EXPECT_EQ(t.root->FindFlag("port")->GetInt(), 8080);
  EXPECT_EQ(t.root->FindFlag("host")->GetString(), "h");
  EXPECT_TRUE(t.leaf->FindFlag("list")->GetBool());
}

TEST(CommandFlags, TheLastOfRepeatedValuesWins) {
  Tree t;
  auto pos = t.leaf->ParseFlags({"-p", "1", "--port", "2", "-p=3"});
  ASSERT_TRUE(pos.ok()) << errors::TextOf(pos.error());
  EXPECT_EQ(t.root->FindFlag("port")->GetInt(), 3);
}

TEST(CommandFlags, BadInputGivesAClearError) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"--port", "abc"}, "invalid argument \"abc\" for \"-p, --port\" flag: not an integer"},
      {{"--port", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-p, --port\" flag: value out of range"},
      {{"--json=maybe"}, "invalid argument \"maybe\" for \"--json\" flag: not a boolean (use true or false)"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto pos = t.leaf->ParseFlags(c.args);
    ASSERT_FALSE(pos.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(pos.error()->Text(), c.text);
  }
}

TEST(CommandFlags, FlagsParsedBeforeAnUnknownFlagKeepTheirValues) {
  Tree t;
  auto pos = t.leaf->ParseFlags({"--json", "--bogus"});
  ASSERT_FALSE(pos.ok());
  EXPECT_TRUE(t.root->FindFlag("json")->GetBool());
}

TEST(CommandFlags, ValidatorRefusesAValue) {
  Command c("c");
  Flag* jobs = c.Flags().Int("jobs", "j", 4, "Jobs");
  jobs->validate = [](const nlohmann::json& v) { return v.get<int64_t>() > 0 ? "" : "must be a positive integer"; };
  auto pos = c.ParseFlags({"-j", "0"});
  ASSERT_FALSE(pos.ok());
  EXPECT_EQ(pos.error()->Text(), "invalid argument \"0\" for \"-j, --jobs\" flag: must be a positive integer");
  EXPECT_EQ(jobs->GetInt(), 4);
  EXPECT_FALSE(jobs->Changed());
}

TEST(CommandExecute, RunsInitializerPreRunAndActionInOrder) {
  Tree t;
  Error err = t.root->ExecuteWithArgs({"grp", "leaf", "--must", "x", "a1"});
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  EXPECT_THAT(t.calls, ElementsAre("init", "pre:leaf", "run:leaf"));
  EXPECT_THAT(t.leaf_args, ElementsAre("a1"));
  EXPECT_EQ(t.root->ExecutedCommand(), t.leaf);
}

TEST(CommandExecute, InitializersRunOnce) {
  Tree t;
  ASSERT_EQ(t.root->ExecuteWithArgs({"solo", "a"}), nullptr);
  ASSERT_EQ(t.root->ExecuteWithArgs({"solo", "b"}), nullptr);
  EXPECT_EQ(std::count(t.calls.begin(), t.calls.end(), "init"), 1);
}

TEST(CommandExecute, MissingRequiredFlagFailsAfterThePreRun) {
  Tree t;
  Error err = t.root->ExecuteWithArgs({"grp", "leaf"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "required flag(s) \"must\" not set");
  EXPECT_THAT(t.calls, ElementsAre("init", "pre:leaf"));
}

TEST(CommandExecute, ArgumentRuleIsCheckedBeforeThePreRun) {
  Tree t;
  Error err = t.root->ExecuteWithArgs({"solo"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "accepts 1 arg(s), received 0");
  EXPECT_THAT(t.calls, ElementsAre("init"));
}

TEST(CommandExecute, CommandWithoutActionPrintsItsHelpWithoutRunningHooks) {
  Tree t;
  ASSERT_EQ(t.root->ExecuteWithArgs({"grp"}), nullptr);
  EXPECT_THAT(t.out.str(), HasSubstr("Usage:\n  prog grp [command]"));
  EXPECT_THAT(t.out.str(), HasSubstr("leaf"));
  EXPECT_THAT(t.calls, IsEmpty());
}

TEST(CommandExecute, HelpFlagPrintsHelpEvenWithoutRequiredFlags) {
  Tree t;
  ASSERT_EQ(t.root->ExecuteWithArgs({"grp", "leaf", "--help"}), nullptr);
  EXPECT_TRUE(t.root->help_requested());
  EXPECT_THAT(t.out.str(), HasSubstr("Leaf\n\nUsage:\n  prog grp leaf [flags]"));
  EXPECT_THAT(t.out.str(), HasSubstr("Global Flags:"));
  EXPECT_THAT(t.calls, IsEmpty());
}

TEST(CommandExecute, UnknownCommandOfTheRootIsAnError) {
  Tree t;
  Error err = t.root->ExecuteWithArgs({"gpr"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "unknown command \"gpr\" for \"prog\"\n\nDid you mean this?\n\tgrp\n");
  err = t.root->ExecuteWithArgs({"zzzzzz"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "unknown command \"zzzzzz\" for \"prog\"");
}

TEST(CommandExecute, HelpFunctionIsInheritedFromTheRoot) {
  Tree t;
  std::vector<std::string> seen;
  t.root->SetHelpFunc([&](Command& c, const std::vector<std::string>&) -> Error {
    seen.push_back(c.CommandPath());
    return nullptr;
  });
  ASSERT_EQ(t.root->ExecuteWithArgs({"grp"}), nullptr);
  ASSERT_EQ(t.root->ExecuteWithArgs({"solo", "-h"}), nullptr);
  EXPECT_THAT(seen, ElementsAre("prog grp", "prog solo"));
}

TEST(CommandFlags, LocalAndInheritedFlagSets) {
  Tree t;
  std::vector<std::string> local, inherited;
  for (Flag* f : t.leaf->LocalFlags()) local.push_back(f->Name());
  for (Flag* f : t.leaf->InheritedFlags()) inherited.push_back(f->Name());
  EXPECT_THAT(local, ElementsAre("list", "must", "help"));
  EXPECT_THAT(inherited, ElementsAre("json", "port", "host"));
  std::vector<std::string> root_local;
  for (Flag* f : t.root->LocalFlags()) root_local.push_back(f->Name());
  EXPECT_THAT(root_local, ElementsAre("json", "port", "host", "help"));
}

TEST(CommandUsage, FlagUsagesAlignAndShowNonZeroDefaults) {
  Tree t;
  t.root->PersistentFlags().Bool("secret", "", true, "Hidden one")->hidden = true;
  std::string text = FlagUsages(t.root->LocalFlags());
  EXPECT_EQ(text,
            "  -h, --help          help for prog\n"
            "      --host string   Host name (default \"127.0.0.1\")\n"
            "      --json          JSON output\n"
            "  -p, --port int      Port number\n");
}

TEST(CommandComplete, CompletesSubcommandsFlagsAndValidArgs) {
  Tree t;
  t.solo->valid_args = {"bash", "zsh"};
  auto names = [](const Completions& c) {
    std::vector<std::string> out;
    for (const auto& s : c.candidates) out.push_back(s.substr(0, s.find('\t')));
    return out;
  };
  Completions c = t.root->Complete({""});
  EXPECT_THAT(names(c), ElementsAre("grp", "solo"));
  EXPECT_EQ(c.directive, kCompNoFileComp);
  EXPECT_THAT(names(t.root->Complete({"grp", "l"})), ElementsAre("leaf"));
  EXPECT_THAT(names(t.root->Complete({"--json", "grp", ""})), ElementsAre("leaf"));
  EXPECT_THAT(names(t.root->Complete({"solo", "z"})), ElementsAre("zsh"));
  EXPECT_THAT(names(t.root->Complete({"solo", "bash", ""})), IsEmpty());
  EXPECT_THAT(names(t.root->Complete({"grp", "leaf", "--l"})), ElementsAre("--list"));
  EXPECT_THAT(names(t.root->Complete({"grp", "leaf", "-"})),
              UnorderedElementsAre("--list", "-l", "--must", "--help", "-h", "--json", "--port", "-p", "--host"));
  Completions value = t.root->Complete({"--host", ""});
  EXPECT_THAT(value.candidates, IsEmpty());
  EXPECT_EQ(value.directive, kCompDefault);
  EXPECT_EQ(t.root->Complete({"nope", ""}).directive, kCompError);
}

TEST(CommandFlags, RepeatableFlagKeepsEveryValueInOrder) {
  Command c("x");
  Flag* jump = c.Flags().StringArray("jump", "", "hops");
  EXPECT_TRUE(jump->GetStringArray().empty());
  auto pos = c.ParseFlags({"--jump", "gw1", "a", "--jump=gw2", "--jump", "[g,3]"});
  ASSERT_TRUE(pos.ok()) << pos.error()->Text();
  EXPECT_THAT(*pos, ElementsAre("a"));
  EXPECT_THAT(jump->GetStringArray(), ElementsAre("gw1", "gw2", "[g,3]"));
  EXPECT_EQ(jump->TypeWord(), "stringArray");
}

// A JSON array given as an argument stays one argument.
TEST(CommandFlags, BracketedArgumentIsNotSplitAtCommas) {
  Command c("x");
  c.Flags().String("name", "", "", "n");
  auto pos = c.ParseFlags({"[1,2]", "--name", "[a,b]", "{\"a\":[1,2]}"});
  ASSERT_TRUE(pos.ok()) << pos.error()->Text();
  EXPECT_THAT(*pos, ElementsAre("[1,2]", "{\"a\":[1,2]}"));
  EXPECT_EQ(c.Flags().Lookup("name")->GetString(), "[a,b]");
}

}  // namespace
}  // namespace lumetra::cli
