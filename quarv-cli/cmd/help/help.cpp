#include "quarv-cli/cmd/help/help.h"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::help {

namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Error Flush(std::ostream& out) {
  out.flush();
  if (!out) return errors::New("cannot write the help text");
  return nullptr;
}

// Completes the names of the commands below the ones already named.
cli::Completions CompleteCommandNames(cli::Command& help_cmd, const std::vector<std::string>& args,
                                      const std::string& to_complete) {
  cli::Completions out;
  out.directive = cli::kCompNoFileComp;
  auto [cmd, rest] = help_cmd.Root()->Find(args);
  if (!rest.empty()) return out;
  for (cli::Command* sub : cmd->Commands()) {
    if (!ShouldInclude(sub)) continue;
    if (sub->Name().rfind(to_complete, 0) == 0) out.candidates.push_back(sub->Name() + "\t" + sub->short_desc);
  }
  return out;
}

}  // namespace

bool ShouldInclude(const cli::Command* command) {
  return command && (command->IsAvailableCommand() || command->IsAdditionalHelpTopicCommand());
}

Result<Resolution> ResolveCommand(cli::Command& root, const std::vector<std::string>& args) {
  Resolution r;
  if (args.empty()) {
    r.target = &root;
    return r;
  }
  if (args.size() == 1 && EqualFold(args[0], "all")) {
    r.target = &root;
    r.tree = true;
    r.headers = true;
    return r;
  }
  auto [cmd, rest] = root.Find(args);
  if (cmd == &root || !ShouldInclude(cmd) || !rest.empty()) {
    r.fallback = true;
    return r;
  }
  r.target = cmd;
  r.tree = true;
  return r;
}

Result<std::string> CommandHelpString(cli::Command& command) {
  std::ostringstream buf;
  std::ostream* old_out = command.RawOut();
  std::ostream* old_err = command.RawErr();
  command.SetOut(&buf);
  command.SetErr(&buf);
  Error err = command.Help();
  command.SetOut(old_out);
  command.SetErr(old_err);
  if (err) return err;
  return buf.str();
}

Error RenderSingleCommand(std::ostream& out, cli::Command& command, bool headers) {
  auto text = CommandHelpString(command);
  if (!text.ok()) return text.error();
  if (headers) {
    std::string header = "Command: `" + command.CommandPath() + "`";
    out << header << "\n" << std::string(header.size(), '-') << "\n";
  }
  out << *text;
  if (headers) {
    if (text->empty() || text->back() != '\n') out << "\n";
    out << "\n";
  }
  return Flush(out);
}

Error RenderCommandTree(std::ostream& out, cli::Command& command, bool headers) {
  if (auto err = RenderSingleCommand(out, command, headers)) return err;
  for (cli::Command* sub : command.Commands()) {
    if (!ShouldInclude(sub)) continue;
    if (auto err = RenderCommandTree(out, *sub, headers)) return err;
  }
  return nullptr;
}

std::unique_ptr<cli::Command> NewHelpAllCmd(cli::Command* root) {
  const auto& terms = terminology::Get();
  auto cmd = std::make_unique<cli::Command>("all");
  cmd->short_desc = "Display help for every CLI command";
  cmd->long_desc = "Display help for each " + terms.ProductFullName + " command all subcommands,";
  cmd->example = "  " + terms.ProductBinaryName + " help all\n";
  cmd->annotations[grouping::kGroupAnnotation] = "help";
  cmd->args = cli::NoArgs();
  cmd->run = [root](cli::Command& c, const std::vector<std::string>&) -> Error {
    return RenderCommandTree(c.OutOrStdout(), *root, true);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewHelpCmd(cli::Command* root) {
  const std::string& bin = terminology::GetProductBinaryName();
  auto cmd = std::make_unique<cli::Command>("help [command]");
  cmd->short_desc = "Help about any command";
  cmd->long_desc = "Display help for a specific command.";
  cmd->example = "  " + bin + " help\n  " + bin + " help all\n  " + bin + " help target test\n";
  cmd->annotations[grouping::kGroupAnnotation] = "help";
  cmd->args = cli::ArbitraryArgs();
  cmd->valid_args_function = CompleteCommandNames;
  cmd->run = [root](cli::Command& c, const std::vector<std::string>& args) -> Error {
    auto r = ResolveCommand(*root, args);
    if (!r.ok()) return r.error();
    std::ostream& out = c.OutOrStdout();
    if (r->fallback) {
      auto text = CommandHelpString(c);
      if (!text.ok()) return text.error();
      out << *text;
      return Flush(out);
    }
    if (r->tree) return RenderCommandTree(out, *r->target, r->headers);
    return RenderSingleCommand(out, *r->target, r->headers);
  };
  cmd->AddCommand(NewHelpAllCmd(root));
  return cmd;
}

}  // namespace lumetra::help
