#include "zindle-helper/cmd/completion.h"

#include <algorithm>
#include <map>

#include "zindle-helper/common/common.h"

namespace zindle::cmd {
namespace {

// What the words of one command complete to.
struct CommandWords {
  std::string name;                               // "" for the root
  std::vector<std::string> words;                 // sub-commands, options and positional values
  std::vector<std::string> pathOptions;           // options whose value is a path
  std::map<std::string, std::vector<std::string>> optionValues;  // options with known values
};

// The values the program knows for options and positional arguments.
const std::map<std::string, std::vector<std::string>>& knownOptionValues() {
  static const std::map<std::string, std::vector<std::string>> values = {
      {"--log-level", {"trace", "debug", "info", "warn", "error", "fatal", "panic"}},
      {"--frequency", {"low", "normal", "high"}},
  };
  return values;
}

std::vector<std::string> positionalValues(const std::string& command) {
  if (command == "record" || command == "reformat")
    return {std::string(common::CollectionSamples), std::string(common::CollectionMetrics)};
  if (command == "completion") return completionShells();
  return {};
}

bool takesPath(const std::string& option) {
  return option == "--log-file" || option == "--output-dir" || option == "--input-dir";
}

// The long options of a command: its own and those inherited from the root.
void addOptions(const CLI::App& app, CommandWords& into) {
  for (const CLI::Option* opt : app.get_options()) {
    for (const auto& lname : opt->get_lnames()) {
      const std::string option = "--" + lname;
      if (std::find(into.words.begin(), into.words.end(), option) != into.words.end()) continue;
      into.words.push_back(option);
      if (takesPath(option)) into.pathOptions.push_back(option);
      if (auto it = knownOptionValues().find(option); it != knownOptionValues().end())
        into.optionValues[option] = it->second;
    }
  }
}

std::vector<CommandWords> commandWords(const CLI::App& root) {
  std::vector<CommandWords> out;
  CommandWords top;
  for (const CLI::App* sub : root.get_subcommands({})) top.words.push_back(sub->get_name());
  addOptions(root, top);
  out.push_back(top);
  for (const CLI::App* sub : root.get_subcommands({})) {
    CommandWords c;
    c.name = sub->get_name();
    if (c.name == "help") {
      for (const CLI::App* other : root.get_subcommands({}))
        if (other->get_name() != "help") c.words.push_back(other->get_name());
    }
    for (auto& v : positionalValues(c.name)) c.words.push_back(std::move(v));
    addOptions(*sub, c);
    addOptions(root, c);
    out.push_back(std::move(c));
  }
  return out;
}

std::string joined(const std::vector<std::string>& words, const std::string& sep = " ") {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : sep) + w;
  return s;
}

// A shell function name made from the first program name.
std::string functionName(const std::vector<std::string>& programs) {
  std::string name = "_";
  for (char c : programs.front()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + "_complete";
}

// The bash function; zsh runs it through its bash completion emulation.
void writeBashFunction(const std::vector<CommandWords>& commands, const std::string& fn, std::ostream& out) {
  std::string names;
  for (const auto& c : commands)
    if (!c.name.empty()) names += (names.empty() ? "" : "|") + c.name;
  out << fn << "() {\n"
      << "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" sub=\"\" words=\"\" i\n"
      << "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      << "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      << "        case \"${COMP_WORDS[i]}\" in\n"
      << "            --log-file|--log-level) (( i++ ));;\n"
      << "            " << names << ") sub=\"${COMP_WORDS[i]}\"; break;;\n"
      << "        esac\n"
      << "    done\n"
      << "    COMPREPLY=()\n"
      << "    case \"$prev\" in\n";
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> paths;
  for (const auto& c : commands) {
    for (const auto& [opt, v] : c.optionValues) values[opt] = v;
    for (const auto& p : c.pathOptions)
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  }
  for (const auto& [opt, v] : values)
    out << "        " << opt << ") COMPREPLY=($(compgen -W \"" << joined(v) << "\" -- \"$cur\")); return 0;;\n";
  if (!paths.empty())
    out << "        " << joined(paths, "|") << ") COMPREPLY=($(compgen -f -- \"$cur\")); return 0;;\n";
  out << "    esac\n"
      << "    case \"$sub\" in\n";
  for (const auto& c : commands)
    out << "        " << (c.name.empty() ? "\"\"" : c.name) << ") words=\"" << joined(c.words) << "\";;\n";
  out << "    esac\n"
      << "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      << "    return 0\n"
      << "}\n";
}

void writeBash(const std::vector<CommandWords>& commands, const std::vector<std::string>& programs,
               std::ostream& out) {
  const std::string fn = functionName(programs);
  out << "# bash completion for " << joined(programs, ", ") << "\n\n";
  writeBashFunction(commands, fn, out);
  out << "\ncomplete -F " << fn << " " << joined(programs) << "\n";
}

void writeZsh(const std::vector<CommandWords>& commands, const std::vector<std::string>& programs,
              std::ostream& out) {
  const std::string fn = functionName(programs);
  out << "#compdef " << joined(programs) << "\n"
      << "# zsh completion for " << joined(programs, ", ") << ", through zsh's bash completion support.\n\n"
      << "autoload -U +X bashcompinit && bashcompinit\n\n";
  writeBashFunction(commands, fn, out);
  out << "\ncomplete -F " << fn << " " << joined(programs) << "\n";
}

std::string psList(const std::vector<std::string>& words) {
  std::string s = "@(";
  for (size_t i = 0; i < words.size(); ++i) s += (i ? ", '" : "'") + words[i] + "'";
  return s + ")";
}

void writePowerShell(const std::vector<CommandWords>& commands, const std::vector<std::string>& programs,
                     std::ostream& out) {
  out << "# powershell completion for " << joined(programs, ", ") << "\n\n"
      << "$__zindleHelperWords = @{\n";
  for (const auto& c : commands) out << "    '" << c.name << "' = " << psList(c.words) << "\n";
  out << "}\n"
      << "$__zindleHelperValues = @{\n";
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& c : commands)
    for (const auto& [opt, v] : c.optionValues) values[opt] = v;
  for (const auto& [opt, v] : values) out << "    '" << opt << "' = " << psList(v) << "\n";
  out << "}\n"
      << "Register-ArgumentCompleter -Native -CommandName " << psList(programs) << " -ScriptBlock {\n"
      << "    param($WordToComplete, $CommandAst, $CursorPosition)\n"
      << "    $elements = @($CommandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $CursorPosition } |\n"
      << "        ForEach-Object { $_.ToString() })\n"
      << "    $sub = ''\n"
      << "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
      << "        if ($elements[$i] -eq '--log-file' -or $elements[$i] -eq '--log-level') { $i++; continue }\n"
      << "        if ($__zindleHelperWords.ContainsKey($elements[$i])) { $sub = $elements[$i]; break }\n"
      << "    }\n"
      << "    $prev = if ($elements.Count -gt 0) { $elements[$elements.Count - 1] } else { '' }\n"
      << "    $candidates = if ($__zindleHelperValues.ContainsKey($prev)) { $__zindleHelperValues[$prev] }\n"
      << "                  else { $__zindleHelperWords[$sub] }\n"
      << "    $candidates | Where-Object { $_ -like \"$WordToComplete*\" } | ForEach-Object {\n"
      << "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
      << "    }\n"
      << "}\n";
}

}  // namespace

const std::vector<std::string>& completionShells() {
  static const std::vector<std::string> shells = {"bash", "zsh", "powershell"};
  return shells;
}

void writeCompletionScript(const CLI::App& root, const std::string& shell, const std::vector<std::string>& programs,
                           std::ostream& out) {
  const auto commands = commandWords(root);
  if (shell == "bash") {
    writeBash(commands, programs, out);
  } else if (shell == "zsh") {
    writeZsh(commands, programs, out);
  } else if (shell == "powershell") {
    writePowerShell(commands, programs, out);
  } else {
    throw common::ExitError(2, "unsupported shell \"" + shell + "\": use one of " + joined(completionShells(), ", "));
  }
}

}  // namespace zindle::cmd
