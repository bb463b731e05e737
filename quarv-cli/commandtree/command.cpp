#include "quarv-cli/commandtree/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::cli {

// ------------------------------------------------------------------ flags

Flag::Flag(std::string name, std::string shorthand, FlagType type, nlohmann::json default_value, std::string usage)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      type_(type),
      usage_(std::move(usage)),
      default_(std::move(default_value)),
      value_(default_) {}

bool Flag::GetBool() const { return value_.is_boolean() && value_.get<bool>(); }

int64_t Flag::GetInt() const { return value_.is_number_integer() ? value_.get<int64_t>() : 0; }

std::string Flag::GetString() const { return value_.is_string() ? value_.get<std::string>() : ""; }

std::vector<std::string> Flag::GetStringArray() const {
  std::vector<std::string> out;
  if (value_.is_array()) {
    for (const auto& v : value_) out.push_back(v.is_string() ? v.get<std::string>() : "");
  }
  return out;
}

namespace {

std::optional<bool> ParseBoolText(const std::string& s) {
  static const std::set<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  return std::nullopt;
}

// Decimal integer with an optional sign; nothing else may follow.
Result<int64_t> ParseIntText(const std::string& s) {
  if (s.empty()) return errors::New("not an integer");
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return errors::New("not an integer");
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return errors::New("not an integer");
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return errors::New("value out of range");
  return static_cast<int64_t>(v);
}

}  // namespace

Error Flag::Set(const std::string& text) {
  nlohmann::json parsed;
  std::string reason;
  switch (type_) {
    case FlagType::kBool: {
      auto b = ParseBoolText(text);
      if (!b)
        reason = "not a boolean (use true or false)";
      else
        parsed = *b;
      break;
    }
    case FlagType::kInt: {
      auto v = ParseIntText(text);
      if (!v.ok())
        reason = v.error()->Text();
      else
        parsed = *v;
      break;
    }
    case FlagType::kString:
      parsed = text;
      break;
    case FlagType::kStringArray:
      parsed = changed_ && value_.is_array() ? value_ : nlohmann::json::array();
      parsed.push_back(text);
      break;
  }
  if (reason.empty() && validate) reason = validate(parsed);
  if (!reason.empty()) {
    return errors::New("invalid argument \"" + text + "\" for \"" + DisplayName() + "\" flag: " + reason);
  }
  value_ = std::move(parsed);
  changed_ = true;
  return nullptr;
}

void Flag::Reset() {
  value_ = default_;
  changed_ = false;
}

std::string Flag::DisplayName() const {
  if (shorthand_.empty()) return "--" + name_;
  return "-" + shorthand_ + ", --" + name_;
}

std::string Flag::TypeWord() const {
  if (!type_word.empty()) return type_word;
  switch (type_) {
    case FlagType::kBool:
      return "";
    case FlagType::kInt:
      return "int";
    case FlagType::kString:
      return "string";
    case FlagType::kStringArray:
      return "stringArray";
  }
  return "";
}

std::string Flag::DefaultText() const {
  if (default_.is_string()) return default_.get<std::string>();
  return default_.dump();
}

bool Flag::DefaultIsZero() const {
  if (default_.is_boolean()) return !default_.get<bool>();
  if (default_.is_number_integer()) return default_.get<int64_t>() == 0;
  if (default_.is_string()) return default_.get<std::string>().empty();
  if (default_.is_array()) return default_.empty();
  return default_.is_null();
}

Flag* FlagSet::Add(std::unique_ptr<Flag> f) {
  for (auto& existing : flags_) {
    if (existing->Name() == f->Name()) {
      existing = std::move(f);
      return existing.get();
    }
  }
  flags_.push_back(std::move(f));
  return flags_.back().get();
}

Flag* FlagSet::Bool(const std::string& name, const std::string& shorthand, bool def, const std::string& usage) {
  return Add(std::make_unique<Flag>(name, shorthand, FlagType::kBool, def, usage));
}

Flag* FlagSet::Int(const std::string& name, const std::string& shorthand, int64_t def, const std::string& usage) {
  return Add(std::make_unique<Flag>(name, shorthand, FlagType::kInt, def, usage));
}

Flag* FlagSet::String(const std::string& name, const std::string& shorthand, const std::string& def,
                      const std::string& usage) {
  return Add(std::make_unique<Flag>(name, shorthand, FlagType::kString, def, usage));
}

Flag* FlagSet::StringArray(const std::string& name, const std::string& shorthand, const std::string& usage) {
  return Add(std::make_unique<Flag>(name, shorthand, FlagType::kStringArray, nlohmann::json::array(), usage));
}

Flag* FlagSet::Lookup(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<Flag*> shown;
  for (Flag* f : flags) {
    if (!f->hidden) shown.push_back(f);
  }
  std::sort(shown.begin(), shown.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::string> heads;
  size_t width = 0;
  for (Flag* f : shown) {
    std::string head = f->Shorthand().empty() ? "      --" + f->Name() : "  -" + f->Shorthand() + ", --" + f->Name();
    if (!f->TypeWord().empty()) head += " " + f->TypeWord();
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    Flag* f = shown[i];
    std::string line = RightPad(heads[i], width) + "   " + f->Usage();
    if (!f->DefaultIsZero()) {
      if (f->Type() == FlagType::kString)
        line += " (default \"" + f->DefaultText() + "\")";
      else
        line += " (default " + f->DefaultText() + ")";
    }
    out += line + "\n";
  }
  return out;
}

// ------------------------------------------------------------------ rules

ArgsFunc NoArgs() {
  return [](const Command& c, const std::vector<std::string>& args) -> Error {
    if (!args.empty()) return errors::New("unknown command \"" + args[0] + "\" for \"" + c.CommandPath() + "\"");
    return nullptr;
  };
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Error { return nullptr; };
}

ArgsFunc ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() != n) {
      return errors::New("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    }
    return nullptr;
  };
}

// ------------------------------------------------------------------ text

std::string RightPad(const std::string& s, size_t width) {
  if (s.size() >= width) return s;
  return s + std::string(width - s.size(), ' ');
}

namespace {

size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1])) ? 0
                                                                                                                   : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

// ------------------------------------------------------------------ command

Command::Command(std::string use_line) : use(std::move(use_line)) {
  help_flag_ = std::make_unique<Flag>("help", "h", FlagType::kBool, false, "help for " + Name());
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::string Command::Name() const {
  auto pos = use.find(' ');
  return pos == std::string::npos ? use : use.substr(0, pos);
}

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  bool has_flags = false;
  for (Flag* f : AllFlags()) {
    if (!f->hidden) has_flags = true;
  }
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& a : aliases) out += ", " + a;
  return out;
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_) {
    if (c->IsAvailableCommand()) return true;
  }
  return false;
}

bool Command::IsAvailableCommand() const {
  if (!deprecated.empty() || hidden) return false;
  if (parent_ && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !deprecated.empty() || hidden) return false;
  for (const auto& c : children_) {
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  }
  return true;
}

bool Command::HasHelpSubCommands() const {
  for (const auto& c : children_) {
    if (c->IsAdditionalHelpTopicCommand()) return true;
  }
  return false;
}

size_t Command::NamePadding() const {
  constexpr size_t kMin = 11;
  if (!parent_) return kMin;
  size_t width = 0;
  for (const auto& c : parent_->children_) width = std::max(width, c->Name().size());
  return std::max(kMin, width);
}

size_t Command::CommandPathPadding() const {
  constexpr size_t kMin = 11;
  if (!parent_) return kMin;
  size_t width = 0;
  for (const auto& c : parent_->children_) width = std::max(width, c->CommandPath().size());
  return std::max(kMin, width);
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out = persistent_.All();
  for (Flag* f : local_.All()) out.push_back(f);
  bool has_help = false;
  for (Flag* f : out) {
    if (f->Name() == "help") has_help = true;
  }
  if (!has_help) out.push_back(help_flag_.get());
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::set<std::string> seen;
  for (Flag* f : LocalFlags()) seen.insert(f->Name());
  std::vector<Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (Flag* f : p->persistent_.All()) {
      if (seen.insert(f->Name()).second) out.push_back(f);
    }
  }
  return out;
}

std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out = LocalFlags();
  for (Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

Flag* Command::FindFlag(const std::string& name) const {
  for (Flag* f : AllFlags()) {
    if (f->Name() == name) return f;
  }
  return nullptr;
}

bool Command::HasAvailableLocalFlags() const {
  for (Flag* f : LocalFlags()) {
    if (!f->hidden) return true;
  }
  return false;
}

bool Command::HasAvailableInheritedFlags() const {
  for (Flag* f : InheritedFlags()) {
    if (!f->hidden) return true;
  }
  return false;
}

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

HelpFunc Command::GetHelpFunc() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->help_func_) return c->help_func_;
  }
  return DefaultHelp;
}

UsageTemplate Command::GetUsageTemplate() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->usage_template_) return c->usage_template_;
  }
  return DefaultUsage;
}

std::string Command::UsageString() const { return GetUsageTemplate()(*this); }

Error Command::Help() { return GetHelpFunc()(*this, {}); }

Command* Command::SetHelpCommand(std::unique_ptr<Command> help) {
  help_command_ = AddCommand(std::move(help));
  return help_command_;
}

// ------------------------------------------------------------------ finding

namespace {

// Whether `arg` (a flag word without "=") is followed by its value.
bool FlagTakesValue(const Command& c, const std::string& arg) {
  if (arg.rfind("--", 0) == 0) {
    Flag* f = c.FindFlag(arg.substr(2));
    return f && f->Type() != FlagType::kBool;
  }
  if (arg.size() == 2 && arg[0] == '-') {
    for (Flag* f : c.AllFlags()) {
      if (f->Shorthand() == arg.substr(1)) return f->Type() != FlagType::kBool;
    }
  }
  return false;
}

// The words of `args` that are neither flags nor flag values.
std::vector<std::string> StripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (!s.empty() && s[0] == '-') {
      if (s.find('=') == std::string::npos && FlagTakesValue(c, s)) ++i;
      continue;
    }
    if (!s.empty()) words.push_back(s);
  }
  return words;
}

// `args` without the first word `x` that is not a flag value.
std::vector<std::string> ArgsMinusFirst(const std::vector<std::string>& args, const std::string& x, const Command& c) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (!s.empty() && s[0] == '-') {
      if (s.find('=') == std::string::npos && FlagTakesValue(c, s)) ++i;
      continue;
    }
    if (s == x) {
      std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* FindChild(const Command& c, const std::string& word) {
  for (Command* child : c.Commands()) {
    if (child->Name() == word) return child;
    for (const auto& a : child->aliases) {
      if (a == word) return child;
    }
  }
  return nullptr;
}

std::string Suggestions(const Command& c, const std::string& word) {
  std::vector<std::string> found;
  for (Command* child : c.Commands()) {
    if (!child->IsAvailableCommand() && child != c.HelpCommand()) continue;
    const std::string name = child->Name();
    if (Levenshtein(word, name) <= 2 || (!word.empty() && name.rfind(word, 0) == 0)) found.push_back(name);
  }
  if (found.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& s : found) out += "\t" + s + "\n";
  return out;
}

}  // namespace

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  while (c->HasSubCommands()) {
    auto words = StripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = FindChild(*c, words[0]);
    if (!next) break;
    rest = ArgsMinusFirst(rest, words[0], *c);
    c = next;
  }
  return {c, rest};
}

Result<std::vector<std::string>> Command::ParseFlags(const std::vector<std::string>& args) {
  if (disable_flag_parsing) return args;

  CLI::App app;
  app.set_help_flag();
  app.allow_windows_style_options(false);
  std::vector<std::pair<Flag*, CLI::Option*>> options;
  for (Flag* f : AllFlags()) {
    std::string names = f->Shorthand().empty() ? "--" + f->Name() : "-" + f->Shorthand() + ",--" + f->Name();
    CLI::Option* opt = nullptr;
    if (f->Type() == FlagType::kBool) {
      opt = app.add_flag(names);
    } else {
      opt = app.add_option(names);
      opt->expected(1);
    }
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    options.emplace_back(f, opt);
  }
  std::vector<std::string> positional;
  app.add_option("args", positional);

  // The parser splits a bracketed positional argument ("[1,2]") at its
  // commas; such an argument (a JSON array) is one argument here, so it is
  // hidden behind a marker while parsing and restored afterwards.
  static const std::string kBracketMark = "\x01";
  auto unmark = [](std::string text) {
    if (text.size() > 2 && text.compare(0, kBracketMark.size(), kBracketMark) == 0 && text[1] == '[') {
      text.erase(0, kBracketMark.size());
    }
    return text;
  };
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const bool bracketed = it->size() >= 2 && it->front() == '[' && it->back() == ']';
    reversed.push_back(bracketed ? kBracketMark + *it : *it);
  }
  Error parse_error;
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError&) {
    std::string bad;
    for (const auto& r : app.remaining()) {
      if (!r.empty() && r[0] == '-' && r != "--") {
        bad = r;
        break;
      }
    }
    if (bad.rfind("--", 0) == 0) {
      parse_error = errors::New("unknown flag: " + bad.substr(0, bad.find('=')));
    } else if (!bad.empty()) {
      parse_error = errors::New("unknown shorthand flag: '" + bad.substr(1, 1) + "' in " + bad);
    } else {
      parse_error = errors::New("unexpected arguments");
    }
  } catch (const CLI::ArgumentMismatch& e) {
    std::string what = e.what();
    parse_error = errors::New("flag needs an argument: " + what.substr(0, what.find(':')));
  } catch (const CLI::ParseError& e) {
    parse_error = errors::New(e.what());
  }

  // Values are taken over also after a parse failure, so that flags such as
  // `--json` still decide how that failure is printed.
  for (auto& [flag, opt] : options) {
    if (opt->count() == 0) continue;
    const auto& results = opt->results();
    if (results.empty()) continue;
    if (flag->Type() == FlagType::kStringArray) {
      // Every use counts, in command-line order.
      for (const auto& text : results) {
        if (auto err = flag->Set(unmark(text)); err && !parse_error) parse_error = err;
      }
      continue;
    }
    auto set = [&, flag = flag](std::string text) {
      if (!flag->Shorthand().empty() && !text.empty() && text[0] == '=') text.erase(0, 1);
      if (auto err = flag->Set(text); err && !parse_error) parse_error = err;
    };
    if (flag->set_each_use) {
      for (const auto& text : results) set(unmark(text));
      continue;
    }
    set(unmark(results.back()));
  }
  if (parse_error) return parse_error;
  for (auto& p : positional) p = unmark(p);
  return positional;
}

Error Command::RunInitializers() {
  Command* root = Root();
  if (root->initialized_) return nullptr;
  root->initialized_ = true;
  for (auto& fn : root->initializers_) {
    if (auto err = fn()) return err;
  }
  return nullptr;
}

Error Command::ValidateArgs(const std::vector<std::string>& positional) const {
  if (args) return args(*this, positional);
  if (!parent_ && HasSubCommands() && !positional.empty()) {
    return errors::New("unknown command \"" + positional[0] + "\" for \"" + CommandPath() + "\"" +
                       Suggestions(*this, positional[0]));
  }
  return nullptr;
}

Error Command::ValidateRequiredFlags() const {
  std::vector<std::string> missing;
  for (Flag* f : AllFlags()) {
    if (f->required && !f->Changed()) missing.push_back("\"" + f->Name() + "\"");
  }
  if (missing.empty()) return nullptr;
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
  return errors::New("required flag(s) " + list + " not set");
}

Error Command::ExecuteWithArgs(const std::vector<std::string>& args) {
  executed_ = nullptr;
  executed_args_ = args;
  help_requested_ = false;
  auto [cmd, rest] = Find(args);
  executed_ = cmd;
  cmd->ctx_ = ctx_;
  if (!cmd->args && cmd == this && HasSubCommands()) {
    auto words = StripFlags(rest, *cmd);
    if (!words.empty()) {
      // The flags still count (`--json` decides how this error is printed).
      (void)cmd->ParseFlags(rest);
      return errors::New("unknown command \"" + words[0] + "\" for \"" + CommandPath() + "\"" +
                         Suggestions(*this, words[0]));
    }
  }
  auto parsed = cmd->ParseFlags(rest);
  if (!parsed.ok()) return parsed.error();
  if (Flag* help = cmd->FindFlag("help"); help && help->GetBool()) {
    cmd->help_requested_ = true;
    help_requested_ = true;
    return cmd->Help();
  }
  if (!cmd->deprecated.empty()) {
    cmd->OutOrStdout() << "Command \"" << cmd->Name() << "\" is deprecated, " << cmd->deprecated << "\n";
  }
  if (!cmd->Runnable()) return cmd->Help();
  if (auto err = cmd->RunInitializers()) return err;
  if (auto err = cmd->ValidateArgs(*parsed)) return err;
  for (Command* p = cmd; p; p = p->parent_) {
    if (p->persistent_pre_run) {
      if (auto err = p->persistent_pre_run(*cmd, *parsed)) return err;
      break;
    }
  }
  if (auto err = cmd->ValidateRequiredFlags()) return err;
  return cmd->run(*cmd, *parsed);
}

// ------------------------------------------------------------------ completion

Completions Command::Complete(const std::vector<std::string>& args) {
  Completions out;
  if (args.empty()) return out;
  const std::string to_complete = args.back();
  std::vector<std::string> prior(args.begin(), args.end() - 1);
  auto [cmd, rest] = Find(prior);
  // Walk the words left for the command: positional arguments, and whether
  // the last word is a flag that still waits for its value.
  std::vector<std::string> positional;
  bool dash_dash = false;
  bool awaiting = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& s = rest[i];
    if (dash_dash) {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      dash_dash = true;
      continue;
    }
    if (!s.empty() && s[0] == '-') {
      if (s.find('=') == std::string::npos && FlagTakesValue(*cmd, s)) {
        if (i + 1 < rest.size())
          ++i;
        else
          awaiting = true;
      }
      continue;
    }
    positional.push_back(s);
  }
  if (!cmd->HasParent() && cmd->HasSubCommands() && !positional.empty()) {
    out.directive = kCompError;  // words that name no command
    return out;
  }
  if (awaiting) return out;  // a flag value: file names

  if (!dash_dash && !to_complete.empty() && to_complete[0] == '-') {
    if (to_complete.find('=') != std::string::npos) return out;
    for (Flag* f : cmd->AllFlags()) {
      if (f->hidden) continue;
      std::string long_name = "--" + f->Name();
      if (long_name.rfind(to_complete, 0) == 0) out.candidates.push_back(long_name + "\t" + f->Usage());
      if (!f->Shorthand().empty()) {
        std::string short_name = "-" + f->Shorthand();
        if (short_name.rfind(to_complete, 0) == 0) out.candidates.push_back(short_name + "\t" + f->Usage());
      }
    }
    out.directive = kCompNoFileComp;
    return out;
  }

  bool handled = false;
  if (cmd->HasSubCommands() && positional.empty()) {
    for (Command* child : cmd->Commands()) {
      if (!child->IsAvailableCommand() && child != cmd->help_command_) continue;
      if (child->Name().rfind(to_complete, 0) == 0) out.candidates.push_back(child->Name() + "\t" + child->short_desc);
    }
    handled = true;
  }
  if (!cmd->valid_args.empty() && positional.empty()) {
    for (const auto& v : cmd->valid_args) {
      if (v.rfind(to_complete, 0) == 0) out.candidates.push_back(v);
    }
    handled = true;
  }
  if (cmd->valid_args_function) {
    Completions extra = cmd->valid_args_function(*cmd, positional, to_complete);
    for (auto& c : extra.candidates) out.candidates.push_back(std::move(c));
    if (!handled) {
      out.directive = extra.directive;
      return out;
    }
  }
  if (handled) out.directive = kCompNoFileComp;
  return out;
}

// ------------------------------------------------------------------ help

std::string DefaultUsage(const Command& c) {
  std::ostringstream o;
  o << "Usage:";
  if (c.Runnable()) o << "\n  " << c.UseLine();
  if (c.HasAvailableSubCommands()) o << "\n  " << c.CommandPath() << " [command]";
  if (!c.aliases.empty()) o << "\n\nAliases:\n  " << c.NameAndAliases();
  if (c.HasExample()) o << "\n\nExamples:\n" << c.example;
  if (c.HasAvailableSubCommands()) {
    o << "\n\nAvailable Commands:";
    for (Command* sub : c.Commands()) {
      if (sub->IsAvailableCommand() || sub->Name() == "help") {
        o << "\n  " << RightPad(sub->Name(), sub->NamePadding()) << " " << sub->short_desc;
      }
    }
  }
  if (c.HasAvailableLocalFlags()) o << "\n\nFlags:\n" << std::string(util::TrimRightASCII(FlagUsages(c.LocalFlags()), " \t\n\r"));
  if (c.HasAvailableInheritedFlags()) o << "\n\nGlobal Flags:\n" << std::string(util::TrimRightASCII(FlagUsages(c.InheritedFlags()), " \t\n\r"));
  if (c.HasHelpSubCommands()) {
    o << "\n\nAdditional help topics:";
    for (Command* sub : c.Commands()) {
      if (sub->IsAdditionalHelpTopicCommand()) {
        o << "\n  " << RightPad(sub->CommandPath(), sub->CommandPathPadding()) << " " << sub->short_desc;
      }
    }
  }
  if (c.HasAvailableSubCommands()) {
    o << "\n\nUse \"" << c.CommandPath() << " [command] --help\" for more information about a command.";
  }
  o << "\n";
  return o.str();
}

Error DefaultHelp(Command& c, const std::vector<std::string>&) {
  std::ostream& out = c.OutOrStdout();
  const std::string& text = c.long_desc.empty() ? c.short_desc : c.long_desc;
  if (!text.empty()) out << std::string(util::TrimRightASCII(text, " \t\n\r")) << "\n\n";
  if (c.Runnable() || c.HasSubCommands()) out << c.UsageString();
  out.flush();
  if (!out) return errors::New("cannot write the help text");
  return nullptr;
}

}  // namespace lumetra::cli
