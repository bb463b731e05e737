/*
 * Writes completion scripts for three shells and answers the requests those scripts send back. On
 * a completion key press the script runs the program with the hidden request command, the words
 * before the cursor and the word being completed. The handler passes them to Complete on the root
 * command and prints the candidates followed by a directive line, which the script takes apart
 * again. The printed format is therefore a contract between NewCompleteRequestCmd and all three
 * generators: a change to one side needs the same change on the other. CompleteRunIDs is a
 * candidate source that commands can install for their arguments.
 */
#include "quarv-cli/cmd/completion/completion.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/resolvepath/resolvepath.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::completion {

namespace {

// Stands for the program name in the long text. In the zsh line it follows one more underscore,
// which is not part of the match and stays, so "quvex" gives the file name "_quvex".
constexpr const char* kPlaceholder = "__PRODUCT_BINARY_NAME__";

constexpr const char* kLongTemplate =
    "Generate a shell completion script for your chosen shell, so that commands automatically complete by pressing\n"
    "the tab key.\n"
    "\n"
    "Completions are currently supported for Bash, Zsh, and PowerShell. Command names, run IDs, and target names can "
    "be completed.\n"
    "\n"
    "To load completions, run the following command and follow the instructions for your shell:\n"
    "\n"
    "Bash:\n"
    "  $ source <(__PRODUCT_BINARY_NAME__ completion bash)\n"
    "  $ __PRODUCT_BINARY_NAME__ completion bash > /etc/bash_completion.d/__PRODUCT_BINARY_NAME__\n"
    "  $ __PRODUCT_BINARY_NAME__ completion bash > /usr/local/etc/bash_completion.d/__PRODUCT_BINARY_NAME__\n"
    "\n"
    "Zsh:\n"
    "  $ echo \"autoload -Uz compinit; compinit\" >> ~/.zshrc\n"
    "  $ __PRODUCT_BINARY_NAME__ completion zsh > \"${fpath[1]}/___PRODUCT_BINARY_NAME__\"\n"
    "  $ source ~/.zshrc\n"
    "\n"
    "PowerShell:\n"
    "  PS> __PRODUCT_BINARY_NAME__ completion powershell | Out-String | Invoke-Expression\n"
    "  PS> __PRODUCT_BINARY_NAME__ completion powershell > __PRODUCT_BINARY_NAME__.ps1\n";

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, since an empty string is found at every position and the loop
  // would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A shell identifier made from the program name.
std::string Ident(const std::string& program) {
  // "my-tool.1" becomes "my_tool_1". A leading digit does no harm because the callers put
  // underscores in front. The cast is needed because std::isalnum is undefined for negative char
  // values.
  std::string out;
  for (char c : program) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

std::string CompletionLongText(const std::string& program) { return ReplaceAll(kLongTemplate, kPlaceholder, program); }

// ------------------------------------------------------------------ scripts

void GenBashCompletion(const std::string& program, std::ostream& out) {
  // The program name is part of the function name, so scripts for differently named programs can
  // be loaded into one shell together.
  const std::string fn = "__" + Ident(program) + "_complete";
  // For `quvex config pr` the script has cword 2, args=(config) and cur=pr. "$cur" is quoted so
  // that an empty last word still arrives as an argument. `local out` stands apart from the
  // assignment because `local` would replace the exit status that `|| return 0` tests. The last
  // line must begin with ":", otherwise nothing is offered; a directive that is not a number
  // counts as 0. Descriptions are cut at the first tab. The candidates go into COMPREPLY without
  // being compared with the typed word, so narrowing them is up to the program.
  out << "# bash completion for " << program << "\n"
      << "#\n"
      << "# Candidates come from `" << program << " " << kCompleteRequestCmd
      << " <words...> <word to complete>`: one per line\n"
      << "# (\"value\" or \"value<TAB>description\"), then \":<directive>\" where the bits mean\n"
      << "# 1 no candidates (error), 2 no space after the word, 4 no file names.\n"
      << "\n"
      << fn << "() {\n"
      << "    local cur words cword\n"
      << "    COMPREPLY=()\n"
      << "    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then\n"
      << "        _get_comp_words_by_ref -n \"=:\" cur words cword\n"
      << "    else\n"
      << "        cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      << "        words=(\"${COMP_WORDS[@]}\")\n"
      << "        cword=$COMP_CWORD\n"
      << "    fi\n"
      << "    local -a args=()\n"
      << "    if (( cword > 1 )); then args=(\"${words[@]:1:cword-1}\"); fi\n"
      << "    local out\n"
      << "    out=$(\"${words[0]}\" " << kCompleteRequestCmd << " \"${args[@]}\" \"$cur\" 2>/dev/null) || return 0\n"
      << "    local -a lines=()\n"
      << "    local line\n"
      << "    while IFS='' read -r line; do lines+=(\"$line\"); done <<< \"$out\"\n"
      << "    local count=${#lines[@]}\n"
      << "    (( count > 0 )) || return 0\n"
      << "    local last=\"${lines[count-1]}\"\n"
      << "    [[ $last == :* ]] || return 0\n"
      << "    local directive=${last#:}\n"
      << "    [[ $directive =~ ^[0-9]+$ ]] || directive=0\n"
      << "    (( directive & 1 )) && return 0\n"
      << "    local -a candidates=()\n"
      << "    local i\n"
      << "    for (( i = 0; i < count - 1; i++ )); do\n"
      << "        line=\"${lines[i]}\"\n"
      << "        [[ -n $line ]] && candidates+=(\"${line%%$'\\t'*}\")\n"
      << "    done\n"
      << "    if (( ${#candidates[@]} == 0 )); then\n"
      << "        if (( (directive & 4) == 0 )); then\n"
      << "            compopt -o filenames 2>/dev/null\n"
      << "            while IFS='' read -r line; do COMPREPLY+=(\"$line\"); done < <(compgen -f -- \"$cur\")\n"
      << "        fi\n"
      << "        return 0\n"
      << "    fi\n"
      << "    COMPREPLY=(\"${candidates[@]}\")\n"
      << "    if (( directive & 2 )); then compopt -o nospace 2>/dev/null; fi\n"
      << "    return 0\n"
      << "}\n"
      << "\n"
      << "complete -F " << fn << " " << util::QuoteShellWord(program) << "\n";
}

void GenZshCompletion(const std::string& program, std::ostream& out) {
  const std::string fn = "_" + Ident(program);
  // Arrays in zsh count from 1, so words[1] is the program and words[2,CURRENT-1] are the words
  // before the cursor; the (@) flag keeps empty ones. Colons in a name are escaped because
  // _describe splits name and description at the first plain colon. Returning 1 tells zsh that no
  // match was added. The ending serves two ways of loading: autoloaded from fpath, the file itself
  // runs as the function and must call the real one; sourced, it only registers it with compdef.
  out << "#compdef " << program << "\n"
      << "# zsh completion for " << program << "; candidates are shown with their descriptions.\n"
      << "\n"
      << fn << "() {\n"
      << "  local out directive line name desc\n"
      << "  local -a lines candidates\n"
      << "  out=$(\"${words[1]}\" " << kCompleteRequestCmd
      << " \"${(@)words[2,CURRENT-1]}\" \"${words[CURRENT]}\" 2>/dev/null) || return 1\n"
      << "  lines=(\"${(@f)out}\")\n"
      << "  (( ${#lines} > 0 )) || return 1\n"
      << "  directive=${lines[-1]#:}\n"
      << "  [[ $directive == <-> ]] || directive=0\n"
      << "  lines=(\"${(@)lines[1,-2]}\")\n"
      << "  (( directive & 1 )) && return 1\n"
      << "  for line in \"${lines[@]}\"; do\n"
      << "    [[ -z $line ]] && continue\n"
      << "    name=${line%%$'\\t'*}\n"
      << "    desc=''\n"
      << "    [[ $line == *$'\\t'* ]] && desc=${line#*$'\\t'}\n"
      << "    name=${name//:/\\\\:}\n"
      << "    if [[ -n $desc ]]; then candidates+=(\"${name}:${desc}\"); else candidates+=(\"${name}\"); fi\n"
      << "  done\n"
      << "  if (( ${#candidates} == 0 )); then\n"
      << "    if (( (directive & 4) == 0 )); then _files; return; fi\n"
      << "    return 1\n"
      << "  fi\n"
      << "  if (( directive & 2 )); then\n"
      << "    _describe -t values '" << program << "' candidates -S ''\n"
      << "  else\n"
      << "    _describe -t values '" << program << "' candidates\n"
      << "  fi\n"
      << "}\n"
      << "\n"
      << "if [ \"$funcstack[1]\" = \"" << fn << "\" ]; then\n"
      << "  " << fn << " \"$@\"\n"
      << "else\n"
      << "  compdef " << fn << " " << program << "\n"
      << "fi\n";
}

void GenPowerShellCompletion(const std::string& program, std::ostream& out) {
  // The elements before the cursor include a partly typed word, which is dropped from $words
  // because it is passed as $current: `quvex config pr` gives $words=(config) and $current=pr.
  // Older or legacy argument passing loses empty arguments, so a literal pair of quotes is sent in
  // that case. The @(...) around the call keeps one line of output an array, so that indexing
  // yields a line and not a character. CompletionResult rejects an empty tooltip, hence the name
  // in place of a missing description. The blank after a finished word is part of the inserted
  // text unless bit 2 is set.
  out << "# powershell completion for " << program << "; candidates are shown with their descriptions.\n"
      << "\n"
      << "Register-ArgumentCompleter -Native -CommandName '" << program << "' -ScriptBlock {\n"
      << "    param($WordToComplete, $CommandAst, $CursorPosition)\n"
      << "\n"
      << "    $elements = @($CommandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $CursorPosition } "
         "|\n"
      << "        ForEach-Object { $_.ToString() })\n"
      << "    $program = $elements[0]\n"
      << "    $words = @()\n"
      << "    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }\n"
      << "    # The word being completed is passed separately.\n"
      << "    if ($WordToComplete -ne '' -and $words.Count -gt 0) {\n"
      << "        if ($words.Count -eq 1) { $words = @() } else { $words = @($words[0..($words.Count - 2)]) }\n"
      << "    }\n"
      << "    $current = $WordToComplete\n"
      << "    if ($current -eq '' -and ($PSVersionTable.PSVersion -lt [version]'7.2.0' -or\n"
      << "            $PSNativeCommandArgumentPassing -eq 'Legacy')) {\n"
      << "        $current = '\"\"'\n"
      << "    }\n"
      << "    $out = @(& $program " << kCompleteRequestCmd << " @words $current 2>$null)\n"
      << "    if ($out.Count -eq 0) { return }\n"
      << "    $last = $out[$out.Count - 1]\n"
      << "    if (-not $last.StartsWith(':')) { return }\n"
      << "    $directive = 0\n"
      << "    [int]::TryParse($last.Substring(1), [ref]$directive) | Out-Null\n"
      << "    if ($directive -band 1) { return }\n"
      << "    $candidates = @()\n"
      << "    if ($out.Count -gt 1) { $candidates = @($out[0..($out.Count - 2)] | Where-Object { $_ -ne '' }) }\n"
      << "    if ($candidates.Count -eq 0) {\n"
      << "        if (-not ($directive -band 4)) {\n"
      << "            Get-ChildItem -Path \"$WordToComplete*\" -ErrorAction SilentlyContinue | ForEach-Object {\n"
      << "                [System.Management.Automation.CompletionResult]::new($_.Name, $_.Name, 'ProviderItem', "
         "$_.Name)\n"
      << "            }\n"
      << "        }\n"
      << "        return\n"
      << "    }\n"
      << "    foreach ($line in $candidates) {\n"
      << "        $parts = $line -split \"`t\", 2\n"
      << "        $name = $parts[0]\n"
      << "        $description = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }\n"
      << "        $text = $name\n"
      << "        if (-not ($directive -band 2)) { $text = \"$name \" }\n"
      << "        [System.Management.Automation.CompletionResult]::new($text, $name, 'ParameterValue', $description)\n"
      << "    }\n"
      << "}\n";
}

// ------------------------------------------------------------------ commands

std::unique_ptr<cli::Command> NewCompletionCmd() {
  const std::string program = terminology::GetProductBinaryName();
  auto cmd = std::make_unique<cli::Command>("completion [bash|zsh|powershell]");
  cmd->short_desc = "Generate shell completion script for simplified CLI usage.";
  cmd->long_desc = CompletionLongText(program);
  cmd->hidden = true;
  // Guarantees the handler that args[0] exists.
  cmd->args = cli::ExactArgs(1);
  cmd->valid_args = {"bash", "zsh", "powershell"};
  // The name is captured by value, since the handler runs after this function has returned.
  cmd->run = [program](cli::Command& c, const std::vector<std::string>& args) -> Error {
    std::ostream& out = c.OutOrStdout();
    // A name that matches no branch writes nothing and still returns no error.
    if (args[0] == "bash")
      GenBashCompletion(program, out);
    else if (args[0] == "zsh")
      GenZshCompletion(program, out);
    else if (args[0] == "powershell")
      GenPowerShellCompletion(program, out);
    out.flush();
    return nullptr;
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewCompleteRequestCmd() {
  auto cmd = std::make_unique<cli::Command>(std::string(kCompleteRequestCmd) + " [command-line]");
  cmd->short_desc = "Request shell completion choices for the specified command-line";
  cmd->hidden = true;
  // The arguments are pieces of another command line. With flag parsing on, a word such as
  // "--nope" or "-" would be taken as a flag of this command instead of reaching Complete.
  cmd->disable_flag_parsing = true;
  cmd->args = cli::ArbitraryArgs();
  cmd->run = [](cli::Command& c, const std::vector<std::string>& args) -> Error {
    std::vector<std::string> words = args;
    // The last word is the one to complete, so there has to be at least one; a bare request
    // completes an empty word.
    if (words.empty()) words.push_back("");
    cli::Completions result = c.Root()->Complete(words);
    std::ostream& out = c.OutOrStdout();
    for (const auto& cand : result.candidates) {
      std::string line = cand;
      // The scripts read one candidate per line, so a line break inside a description would turn
      // its rest into a further candidate.
      std::replace(line.begin(), line.end(), '\n', ' ');
      out << line << "\n";
    }
    // Printed even without candidates, because the scripts look for the directive in the last
    // line. A failed lookup is reported here too and not by an error: bash and zsh drop the output
    // of a call that exits with a failure.
    out << ":" << result.directive << "\n";
    out.flush();
    return nullptr;
  };
  return cmd;
}

// Leaves the command and the earlier words unused; the result depends on the configured data
// directory and `to_complete` alone.
cli::Completions CompleteRunIDs(cli::Command&, const std::vector<std::string>&, const std::string& to_complete) {
  cli::Completions result;
  auto data_dir = configstore::Global().GetString("data-dir");
  if (!data_dir.ok()) {
    result.directive = cli::kCompError;
    return result;
  }
  const std::string runs = util::JoinPath({resolvepath::ResolvePath(*data_dir), "runs"});
  std::error_code ec;
  // With an error code the constructor does not throw, so a missing runs directory ends in the
  // error directive.
  std::filesystem::directory_iterator it(runs, ec);
  if (ec) {
    result.directive = cli::kCompError;
    return result;
  }
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code dir_ec;
    // An entry whose type cannot be read is skipped like a plain file; a symbolic link to a
    // directory counts as a directory.
    if (!entry.is_directory(dir_ec)) continue;
    std::string name = entry.path().filename().string();
    // rfind with position 0 tests for a prefix only; an empty `to_complete` matches every name.
    if (name.rfind(to_complete, 0) == 0) names.push_back(std::move(name));
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  result.candidates = std::move(names);
  // Set even when no name matches, so that the shell does not fall back to offering file names.
  result.directive = cli::kCompNoFileComp;
  return result;
}

}  // namespace lumetra::completion
