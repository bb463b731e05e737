#include "quarv-cli/cmd/grouping/grouping.h"

#include <vector>

#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::grouping {

namespace {

struct Group {
  const char* heading;
  const char* value;
  const char* sub_value;
};

// The groups shown for every registered member, in this order.
constexpr Group kGroups[] = {
    {"Recipe: ", "recipe", "recipeSub"}, {"Run: ", "run", "runSub"},          {"Support: ", "support", "supportSub"},
    {"Target: ", "target", "targetSub"}, {"Render: ", "render", "renderSub"}, {"SSH: ", "ssh", "sshSub"},
    {"Daemon: ", "daemon", "daemonSub"}, {"Config: ", "config", "configSub"},
};

std::string GroupOf(const cli::Command& c) {
  auto it = c.annotations.find(kGroupAnnotation);
  return it == c.annotations.end() ? "" : it->second;
}

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// "  <top> <sub> <short>" with both names in their name columns.
std::string SubLine(const cli::Command& top, const cli::Command& sub) {
  return "  " + cli::RightPad(top.Name(), top.NamePadding()) + cli::RightPad(sub.Name(), sub.NamePadding()) + " " +
         sub.short_desc;
}

std::string NameLine(const cli::Command& c) {
  return "  " + cli::RightPad(c.Name(), c.NamePadding()) + " " + c.short_desc;
}

// One group block; empty when the group has no member in this tree.
std::string GroupBlock(const cli::Command& root, const std::string& heading, const std::string& value,
                       const std::string& sub_value, bool only_available) {
  std::string head = heading;
  std::vector<std::string> lines;
  bool any = false;
  for (cli::Command* top : root.Commands()) {
    if (GroupOf(*top) == value && (!only_available || top->IsAvailableCommand())) {
      head += top->short_desc + " ";
      any = true;
    }
  }
  for (cli::Command* top : root.Commands()) {
    if (only_available && !(GroupOf(*top) == value && top->IsAvailableCommand())) continue;
    for (cli::Command* sub : top->Commands()) {
      if (GroupOf(*sub) != sub_value) continue;
      if (only_available && !sub->IsAvailableCommand()) continue;
      lines.push_back(SubLine(*top, *sub));
      any = true;
    }
  }
  if (!any) return "";
  std::string out = head;
  for (const auto& l : lines) out += "\n" + l;
  return out;
}

// "Version: " / "Help: " blocks: one name line per member.
std::string NamedBlock(const cli::Command& root, const std::string& heading, const std::string& value,
                       const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (cli::Command* top : root.Commands()) {
    bool member = GroupOf(*top) == value;
    for (const auto& n : names) member = member || top->Name() == n;
    if (member) lines.push_back(NameLine(*top));
  }
  if (lines.empty()) return "";
  return heading + "\n" + Join(lines, "\n");
}

}  // namespace

std::string RenderUsage(const cli::Command& c) {
  std::vector<std::string> sections;

  std::string usage = "Usage:";
  if (c.Runnable()) usage += "\n  " + c.UseLine();
  if (c.HasSubCommands()) usage += "\n  " + c.CommandPath() + " [command] [operation]";
  sections.push_back(usage);

  if (!c.aliases.empty()) sections.push_back("Aliases:\n  " + c.NameAndAliases());
  if (c.HasExample()) sections.push_back("Examples:\n" + std::string(util::TrimRightASCII(c.example, " \t\n\r")));

  if (c.HasSubCommands() && !c.HasParent()) {
    for (const auto& g : kGroups) {
      std::string block = GroupBlock(c, g.heading, g.value, g.sub_value, false);
      if (!block.empty()) sections.push_back(block);
    }
    std::string mcp = GroupBlock(c, "MCP: ", "mcp", "mcpSub", true);
    if (!mcp.empty()) sections.push_back(mcp);
    std::string version = NamedBlock(c, "Version: ", "version", {"version"});
    if (!version.empty()) sections.push_back(version);
    std::string help = NamedBlock(c, "Help: ", "help", {"help", "completion"});
    if (!help.empty()) sections.push_back(help);
  } else if (c.HasSubCommands()) {
    std::vector<std::string> lines;
    for (cli::Command* sub : c.Commands()) {
      if (sub->IsAvailableCommand() || sub->Name() == "help") lines.push_back(NameLine(*sub));
    }
    sections.push_back("Available Commands:" + std::string(lines.empty() ? "" : "\n") + Join(lines, "\n"));
  }

  if (c.HasAvailableLocalFlags()) {
    sections.push_back("Flags:\n" + std::string(util::TrimRightASCII(cli::FlagUsages(c.LocalFlags()), " \t\n\r")));
  }
  if (c.HasAvailableInheritedFlags()) {
    sections.push_back("Global Flags:\n" + std::string(util::TrimRightASCII(cli::FlagUsages(c.InheritedFlags()), " \t\n\r")));
  }
  if (c.HasHelpSubCommands()) {
    std::vector<std::string> lines;
    for (cli::Command* sub : c.Commands()) {
      if (sub->IsAdditionalHelpTopicCommand()) {
        lines.push_back("  " + cli::RightPad(sub->CommandPath(), sub->CommandPathPadding()) + " " + sub->short_desc);
      }
    }
    sections.push_back("Additional help topics:\n" + Join(lines, "\n"));
  }
  if (c.HasSubCommands()) {
    sections.push_back("Use \"" + c.CommandPath() + " [command] --help\" for more information about a command.");
  }
  return Join(sections, "\n\n") + "\n";
}

cli::UsageTemplate UsageMessage() { return RenderUsage; }

}  // namespace lumetra::grouping
