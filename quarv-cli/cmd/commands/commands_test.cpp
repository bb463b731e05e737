/*
 * Compares the drawn list character by character, first for hand-made ListWriter items, then for
 * the real command run on a small tree. The expected strings pin the marks, the connecting lines
 * and the column where the short texts begin.
 */
#include "quarv-cli/cmd/commands/commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace lumetra::commands {
namespace {

// Moves the new command into `parent` and returns a pointer to it, so that a test can add children
// below it.
cli::Command* Add(cli::Command& parent, const std::string& name, const std::string& short_desc, bool hidden = false) {
  auto c = std::make_unique<cli::Command>(name);
  c->short_desc = short_desc;
  c->hidden = hidden;
  c->run = [](cli::Command&, const std::vector<std::string>&) -> Error { return nullptr; };
  return parent.AddCommand(std::move(c));
}

TEST(ListWriter, MarksAndConnectingLines) {
  ListWriter l;
  l.AppendItem("a");
  l.Indent();
  l.AppendItem("a1");
  l.AppendItem("a2");
  l.Indent();
  // The only item of its level, yet drawn with "├─": the first item of a deeper level takes that
  // mark whether or not a sibling follows.
  l.AppendItem("a2x");
  l.UnIndent();
  l.AppendItem("a3");
  l.UnIndent();
  l.AppendItem("b");
  l.Indent();
  l.AppendItem("b1");
  l.UnIndent();
  l.AppendItem("c");
  EXPECT_EQ(l.Render(),
            "╭─ a\n"
            "│  ├─ a1\n"
            "│  ├─ a2\n"
            "│  │  ├─ a2x\n"
            "│  ╰─ a3\n"
            "├─ b\n"
            "│  ├─ b1\n"
            "╰─ c");
}

TEST(ListWriter, SingleItemAndLastBranchWithoutConnector) {
  ListWriter one;
  one.AppendItem("only");
  EXPECT_EQ(one.Render(), "── only");
  ListWriter l;
  l.AppendItem("a");
  l.AppendItem("b");
  // `b` is the last item of level 0, so its children get three blanks where a connecting line
  // would stand.
  l.Indent();
  l.AppendItem("b1");
  l.AppendItem("b2");
  EXPECT_EQ(l.Render(), "╭─ a\n╰─ b\n   ├─ b1\n   ╰─ b2");
}

// Short texts line up four blanks after the longest visible name of the
// whole tree; hidden commands and their subtrees are left out.
TEST(CommandsCmd, PrintsTheVisibleTree) {
  auto root = std::make_unique<cli::Command>("quvex");
  auto cmds = root->AddCommand(NewCommandsCmd());
  cli::Command* config = Add(*root, "config", "View and update configuration.");
  Add(*config, "print", "Print the current configuration.");
  Add(*config, "hidden-but-very-long-name", "Not shown.", true);
  cli::Command* secret = Add(*root, "completion", "Generate.", true);
  Add(*secret, "extraordinarily-long", "Not shown either.");
  std::ostringstream out;
  root->SetOut(&out);
  ASSERT_EQ(root->ExecuteWithArgs({"commands", "ignored", "words"}), nullptr);
  EXPECT_EQ(cmds->Name(), "commands");
  EXPECT_EQ(out.str(),
            "╭─ commands    Print a list of commands supported by this tool.\n"
            "╰─ config      View and update configuration.\n"
            "   ├─ print       Print the current configuration.\n");
  // 8 is the length of "commands"; the 25 characters of the hidden name do not count. A larger
  // `so_far` comes back unchanged.
  EXPECT_EQ(FindCommandsMaxLength(*root, 0), 8u);
  EXPECT_EQ(FindCommandsMaxLength(*root, 20), 20u);
}

}  // namespace
}  // namespace lumetra::commands
