#include "quarv-cli/cmd/help/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quarv-cli/cmd/grouping/grouping.h"

namespace lumetra::help {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

cli::Command* Add(cli::Command& parent, const std::string& use, const std::string& short_desc, bool runnable = true) {
  auto c = std::make_unique<cli::Command>(use);
  c->short_desc = short_desc;
  if (runnable) c->run = [](cli::Command&, const std::vector<std::string>&) -> Error { return nullptr; };
  return parent.AddCommand(std::move(c));
}

struct Tree {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("quvex");
  cli::Command* daemon;
  std::ostringstream out;

  Tree() {
    root->short_desc = "Root short";
    root->long_desc = "Root long text.";
    root->PersistentFlags().Bool("json", "", false, "Request the output in JSON format.");
    daemon = Add(*root, "daemon", "Manage the daemon.", false);
    daemon->annotations[grouping::kGroupAnnotation] = "daemon";
    Add(*daemon, "stop", "Stop it.")->annotations[grouping::kGroupAnnotation] = "daemonSub";
    Add(*daemon, "start", "Start it.")->annotations[grouping::kGroupAnnotation] = "daemonSub";
    Add(*root, "completion [bash]", "Scripts.")->hidden = true;
    root->SetHelpCommand(NewHelpCmd(root.get()));
    root->SetUsageTemplate(grouping::UsageMessage());
    root->SetOut(&out);
  }
  std::string Run(const std::vector<std::string>& args) {
    out.str("");
    Error err = root->ExecuteWithArgs(args);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    return out.str();
  }
};

TEST(Help, AloneShowsTheRootHelpWithoutHeader) {
  Tree t;
  std::string text = t.Run({"help"});
  EXPECT_THAT(text, StartsWith("Root long text.\n\nUsage:\n  quvex [command] [operation]\n"));
  EXPECT_THAT(text, HasSubstr("Daemon: Manage the daemon. \n"));
  EXPECT_THAT(text, Not(HasSubstr("Command: `")));
}

TEST(Help, ACommandWithItsSubcommandsInNameOrder) {
  Tree t;
  std::string text = t.Run({"help", "daemon"});
  size_t group = text.find("Usage:\n  quvex daemon [command] [operation]");
  size_t start = text.find("Start it.\n\nUsage:\n  quvex daemon start [flags]");
  size_t stop = text.find("Stop it.\n\nUsage:\n  quvex daemon stop [flags]");
  ASSERT_NE(group, std::string::npos) << text;
  ASSERT_NE(start, std::string::npos) << text;
  ASSERT_NE(stop, std::string::npos) << text;
  EXPECT_LT(group, start);
  EXPECT_LT(start, stop);
  EXPECT_THAT(text, Not(HasSubstr("Command: `")));
}

TEST(Help, AllShowsEveryVisibleCommandUnderAHeader) {
  for (const char* word : {"all", "ALL"}) {
    Tree t;
    std::string text = word == std::string("all") ? t.Run({"help", "all"}) : t.Run({"help", word});
    EXPECT_THAT(text, StartsWith("Command: `quvex`\n----------------\nRoot long text.\n")) << word;
    EXPECT_THAT(text, HasSubstr("\n\nCommand: `quvex daemon`\n-----------------------\nManage the daemon.")) << word;
    EXPECT_THAT(text, HasSubstr("Command: `quvex daemon start`\n")) << word;
    EXPECT_LT(text.find("`quvex daemon start`"), text.find("`quvex daemon stop`"));
    EXPECT_THAT(text, Not(HasSubstr("`quvex completion`"))) << word;
    EXPECT_THAT(text, Not(HasSubstr("`quvex help`"))) << word;
    // One empty line after each command's help.
    EXPECT_THAT(text, HasSubstr("more information about a command.\n\nCommand: `quvex daemon`")) << word;
  }
}

TEST(Help, WordsNamingNoAvailableCommandShowTheHelpOfHelp) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help", "daemon", "bogus"}, {"help", "nothing"}, {"help", "completion"}}) {
    Tree t;
    std::string text = t.Run(args);
    EXPECT_THAT(text, StartsWith("Display help for a specific command.\n\nUsage:\n  quvex help [command] [flags]"))
        << ::testing::PrintToString(args);
    EXPECT_THAT(text, HasSubstr("  quvex help target test\n"));
  }
}

TEST(Help, ResolveCommand) {
  Tree t;
  auto none = ResolveCommand(*t.root, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->target, t.root.get());
  EXPECT_FALSE(none->tree);
  auto daemon = ResolveCommand(*t.root, {"daemon"});
  EXPECT_EQ(daemon->target, t.daemon);
  EXPECT_TRUE(daemon->tree);
  EXPECT_FALSE(daemon->headers);
  auto all = ResolveCommand(*t.root, {"aLL"});
  EXPECT_TRUE(all->tree && all->headers);
  EXPECT_TRUE(ResolveCommand(*t.root, {"all", "daemon"})->fallback);
}

TEST(Help, HelpStringGoesThroughTheHelpFunctionAndRestoresTheWriters) {
  Tree t;
  int calls = 0;
  t.root->SetHelpFunc([&](cli::Command& c, const std::vector<std::string>&) -> Error {
    ++calls;
    c.OutOrStdout() << "out:" << c.Name();
    c.ErrOrStderr() << "|err";
    if (c.Name() == "stop") return errors::New("broken help");
    return nullptr;
  });
  std::ostringstream own;
  t.daemon->SetOut(&own);
  auto text = CommandHelpString(*t.daemon);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "out:daemon|err");
  EXPECT_EQ(t.daemon->RawOut(), &own);
  EXPECT_EQ(t.daemon->RawErr(), nullptr);

  std::ostringstream sink;
  Error err = RenderCommandTree(sink, *t.daemon, false);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "broken help");
  EXPECT_EQ(sink.str(), "out:daemon|errout:start|err");  // the walk stopped at `stop`
  EXPECT_EQ(calls, 4);
}

TEST(Help, SingleCommandHeaderAddsMissingLineEnd) {
  Tree t;
  t.root->SetHelpFunc([](cli::Command& c, const std::vector<std::string>&) -> Error {
    c.OutOrStdout() << "no line end";
    return nullptr;
  });
  std::ostringstream out;
  ASSERT_EQ(RenderSingleCommand(out, *t.daemon, true), nullptr);
  EXPECT_EQ(out.str(), "Command: `quvex daemon`\n-----------------------\nno line end\n\n");
}

TEST(Help, CompletesCommandNames) {
  Tree t;
  cli::Completions c = t.root->Complete({"help", "daemon", "st"});
  std::vector<std::string> names;
  for (const auto& s : c.candidates) names.push_back(s.substr(0, s.find('\t')));
  EXPECT_EQ(names, (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace lumetra::help
