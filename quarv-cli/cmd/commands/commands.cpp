/*
 * Draws the command tree as text with connecting lines. The handler of `commands` walks the tree
 * twice from the root: once to find the longest visible name, once to turn each visible command
 * into an item of a ListWriter, indenting around the recursion. Marks are chosen last, in Render,
 * because the mark of an item depends on the items that follow it.
 */
#include "quarv-cli/cmd/commands/commands.h"

#include <ostream>

#include "quarv-cli/cmd/grouping/grouping.h"

namespace lumetra::commands {

void ListWriter::AppendItem(std::string text) { items_.push_back({std::move(text), level_}); }

void ListWriter::Indent() { ++level_; }

void ListWriter::UnIndent() {
  // Surplus calls stay at level 0; Render casts levels to size_t and relies on none being
  // negative.
  if (level_ > 0) --level_;
}

std::string ListWriter::Render() const {
  // Whether another item of the same level follows item i before the list
  // climbs above that level.
  auto has_next_sibling = [&](size_t i) {
    for (size_t j = i + 1; j < items_.size(); ++j) {
      if (items_[j].level < items_[i].level) return false;
      if (items_[j].level == items_[i].level) return true;
    }
    return false;
  };
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    if (i > 0) out += "\n";
    // Connecting lines of the levels above this item: one for every
    // ancestor that still has a sibling to come.
    std::vector<std::string> prefix(static_cast<size_t>(item.level), "   ");
    // Walks back from the item: the nearest earlier item of each lower level is its ancestor
    // there. For an item of level 2 the walk meets the parent at level 1 first, then the level 0
    // item above that.
    for (int level = item.level - 1, j = static_cast<int>(i) - 1; level >= 0 && j >= 0; --j) {
      if (items_[static_cast<size_t>(j)].level == level) {
        prefix[static_cast<size_t>(level)] = has_next_sibling(static_cast<size_t>(j)) ? "\xE2\x94\x82  " : "   ";
        --level;
      }
    }
    for (const auto& p : prefix) out += p;
    // Tested before the sibling check, so a lone child gets the branch mark and not the closing
    // one.
    const bool first_of_level = i == 0 || items_[i - 1].level < item.level;
    std::string mark;
    if (i == 0) {
      mark = items_.size() == 1 ? "\xE2\x94\x80\xE2\x94\x80" : "\xE2\x95\xAD\xE2\x94\x80";  // ── ╭─
    } else if (first_of_level) {
      mark = "\xE2\x94\x9C\xE2\x94\x80";  // ├─
    } else if (!has_next_sibling(i)) {
      mark = "\xE2\x95\xB0\xE2\x94\x80";  // ╰─
    } else {
      mark = "\xE2\x94\x9C\xE2\x94\x80";
    }
    out += mark + " " + item.text;
  }
  return out;
}

size_t FindCommandsMaxLength(const cli::Command& c, size_t so_far) {
  for (cli::Command* sub : c.Commands()) {
    if (sub->hidden) continue;
    so_far = std::max(so_far, sub->Name().size());
    so_far = FindCommandsMaxLength(*sub, so_far);
  }
  return so_far;
}

void AddSubCommandsToList(const cli::Command& c, ListWriter& list, size_t width) {
  for (cli::Command* sub : c.Commands()) {
    if (sub->hidden) continue;
    const std::string name = sub->Name();
    // The subtraction is unsigned, so `width` has to come from FindCommandsMaxLength over the same
    // tree. With width 8, "config" is followed by 6 blanks.
    list.AppendItem(name + std::string(width - name.size() + 4, ' ') + sub->short_desc);
    if (sub->HasSubCommands()) {
      list.Indent();
      AddSubCommandsToList(*sub, list, width);
      list.UnIndent();
    }
  }
}

std::unique_ptr<cli::Command> NewCommandsCmd() {
  auto cmd = std::make_unique<cli::Command>("commands");
  cmd->short_desc = "Print a list of commands supported by this tool.";
  cmd->annotations[grouping::kGroupAnnotation] = "help";
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) -> Error {
    const cli::Command& root = *c.Root();
    ListWriter list;
    AddSubCommandsToList(root, list, FindCommandsMaxLength(root, 0));
    std::ostream& out = c.OutOrStdout();
    out << list.Render() << "\n";
    // Flushing first lets a failed write of buffered text show in the stream state tested next.
    out.flush();
    if (!out) return errors::New("cannot write the command list");
    return nullptr;
  };
  return cmd;
}

}  // namespace lumetra::commands
