#pragma once
// The command tree of the command line. A command has a use line, texts,
// annotations, flags (its own and the persistent flags it inherits from its
// parents), an argument rule and an action. The root's ExecuteWithArgs finds
// the command named by the words of a command line, parses its flags, and
// runs it, or prints its help when it has no action or `--help` is given.
// Flag syntax (long and short names, "=" values, "--") is read with CLI11.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::cli {

class Command;

// kStringArray is repeatable: each use appends one value.
enum class FlagType { kBool, kInt, kString, kStringArray };

// One flag. Its value is the default until a command line sets it; then
// `changed` is true.
class Flag {
 public:
  Flag(std::string name, std::string shorthand, FlagType type, nlohmann::json default_value, std::string usage);

  const std::string& Name() const { return name_; }
  const std::string& Shorthand() const { return shorthand_; }
  FlagType Type() const { return type_; }
  const std::string& Usage() const { return usage_; }
  const nlohmann::json& DefaultValue() const { return default_; }
  const nlohmann::json& Value() const { return value_; }
  bool Changed() const { return changed_; }

  bool GetBool() const;
  int64_t GetInt() const;
  std::string GetString() const;
  std::vector<std::string> GetStringArray() const;

  // Parses `text` as the flag's type and stores it; marks the flag changed.
  // The error reads `invalid argument "<text>" for "<flag>" flag: <reason>`.
  Error Set(const std::string& text);
  // Back to the default, unchanged.
  void Reset();

  bool hidden = false;
  bool required = false;
  // Extra check of a parsed value; returns the reason it is refused, or "".
  std::function<std::string(const nlohmann::json&)> validate;
  // Set is called for every use of the flag, in command-line order, not
  // only for the last one (for flags that count their uses).
  bool set_each_use = false;
  // Replaces the type word of usage lines when not empty.
  std::string type_word;

  // "-p, --server-port" or "--config".
  std::string DisplayName() const;
  // The type word shown in usage lines ("string", "int"; "" for booleans).
  std::string TypeWord() const;
  // The value in its default text form.
  std::string DefaultText() const;
  bool DefaultIsZero() const;

 private:
  std::string name_;
  std::string shorthand_;
  FlagType type_;
  std::string usage_;
  nlohmann::json default_;
  nlohmann::json value_;
  bool changed_ = false;
};

// An ordered set of flags.
class FlagSet {
 public:
  Flag* Bool(const std::string& name, const std::string& shorthand, bool def, const std::string& usage);
  Flag* Int(const std::string& name, const std::string& shorthand, int64_t def, const std::string& usage);
  Flag* String(const std::string& name, const std::string& shorthand, const std::string& def, const std::string& usage);
  Flag* StringArray(const std::string& name, const std::string& shorthand, const std::string& usage);

  Flag* Lookup(const std::string& name) const;
  // In definition order.
  std::vector<Flag*> All() const;
  bool Empty() const { return flags_.empty(); }

 private:
  Flag* Add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The usage lines of flags, sorted by name, hidden flags left out; each line
// is the names, the type word, then the usage text aligned in one column and
// the default when it is not the zero value.
std::string FlagUsages(const std::vector<Flag*>& flags);

// Completion results.
enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
};
struct Completions {
  std::vector<std::string> candidates;  // "value" or "value\tdescription"
  int directive = kCompDefault;
};

using RunFunc = std::function<Error(Command&, const std::vector<std::string>&)>;
using ArgsFunc = std::function<Error(const Command&, const std::vector<std::string>&)>;
using HelpFunc = std::function<Error(Command&, const std::vector<std::string>&)>;
// Produces the usage text of a command.
using UsageTemplate = std::function<std::string(const Command&)>;
using CompletionFunc =
    std::function<Completions(Command&, const std::vector<std::string>& args, const std::string& to_complete)>;
using Initializer = std::function<Error()>;

// Argument rules.
ArgsFunc NoArgs();
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(size_t n);

class Command {
 public:
  explicit Command(std::string use);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_desc;
  std::string long_desc;
  std::string example;
  std::vector<std::string> aliases;
  std::map<std::string, std::string> annotations;
  bool hidden = false;
  std::string deprecated;
  // Unset: the root with subcommands refuses words that name no command,
  // every other command takes any arguments.
  ArgsFunc args;
  std::vector<std::string> valid_args;
  CompletionFunc valid_args_function;
  RunFunc run;
  // Runs before the action of this command and of every command below it
  // that has no such hook of its own.
  RunFunc persistent_pre_run;
  // All words after the command's name are passed to the action unparsed.
  bool disable_flag_parsing = false;

  // ---- tree ----
  Command* AddCommand(std::unique_ptr<Command> child);
  // Subcommands sorted by name.
  std::vector<Command*> Commands() const;
  Command* Parent() const { return parent_; }
  Command* Root();
  const Command* Root() const;
  bool HasParent() const { return parent_ != nullptr; }

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  std::string NameAndAliases() const;

  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;
  // Not hidden, not deprecated, and runnable or with available subcommands.
  bool IsAvailableCommand() const;
  // Neither runnable nor with subcommands, not hidden, not deprecated, not
  // "help".
  bool IsAdditionalHelpTopicCommand() const;
  bool HasHelpSubCommands() const;
  bool HasExample() const { return !example.empty(); }
  // Width of the name column among this command's siblings (at least 11).
  size_t NamePadding() const;
  size_t CommandPathPadding() const;

  // ---- flags ----
  // Flags of this command only, not inherited by its subcommands.
  FlagSet& Flags() { return local_; }
  // Flags of this command inherited by every command below it.
  FlagSet& PersistentFlags() { return persistent_; }
  // The flags defined on this command: persistent, local, then `--help`.
  std::vector<Flag*> LocalFlags() const;
  // The persistent flags of the parents, nearest first, names not repeated.
  std::vector<Flag*> InheritedFlags() const;
  std::vector<Flag*> AllFlags() const;
  Flag* FindFlag(const std::string& name) const;
  Flag* HelpFlag() const { return help_flag_.get(); }
  bool HasAvailableLocalFlags() const;
  bool HasAvailableInheritedFlags() const;

  // ---- output ----
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;
  // Null restores the process streams (inherited from the parent when set).
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream* RawOut() const { return out_; }
  std::ostream* RawErr() const { return err_; }

  // ---- help and usage ----
  void SetHelpFunc(HelpFunc fn) { help_func_ = std::move(fn); }
  // This command's help function, or the nearest parent's, or the default
  // (long or short text, then the usage).
  HelpFunc GetHelpFunc() const;
  void SetUsageTemplate(UsageTemplate fn) { usage_template_ = std::move(fn); }
  UsageTemplate GetUsageTemplate() const;
  std::string UsageString() const;
  Error Help();
  // Adds `help` as a subcommand and remembers it as the help command.
  Command* SetHelpCommand(std::unique_ptr<Command> help);
  Command* HelpCommand() const { return help_command_; }

  // Functions run once before any action (first failure returned). Kept on
  // the root.
  void AddInitializer(Initializer fn) { initializers_.push_back(std::move(fn)); }

  // ---- running ----
  // Finds the command named by the leading words of `args`: the command and
  // the words left for it (flags and positional arguments).
  std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& args);
  // Parses `args` as this command's flags; returns the positional arguments.
  Result<std::vector<std::string>> ParseFlags(const std::vector<std::string>& args);
  // Runs the command line `args` (without the program name) from this root.
  Error ExecuteWithArgs(const std::vector<std::string>& args);
  // The command that the last ExecuteWithArgs found (may be null).
  Command* ExecutedCommand() const { return executed_; }
  // The whole command line of the last ExecuteWithArgs of this root.
  const std::vector<std::string>& ExecutedArgs() const { return executed_args_; }
  // The call context of the running action.
  const Context& Ctx() const { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // Completion of the word `args.back()` after the words before it.
  Completions Complete(const std::vector<std::string>& args);

  bool help_requested() const { return help_requested_; }

 private:
  Error RunInitializers();
  Error ValidateRequiredFlags() const;
  Error ValidateArgs(const std::vector<std::string>& args) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet local_;
  FlagSet persistent_;
  std::unique_ptr<Flag> help_flag_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  HelpFunc help_func_;
  UsageTemplate usage_template_;
  Command* help_command_ = nullptr;
  std::vector<Initializer> initializers_;
  std::vector<std::string> executed_args_;
  bool initialized_ = false;
  size_t max_child_name_ = 0;
  size_t max_child_path_ = 0;
  Command* executed_ = nullptr;
  bool help_requested_ = false;
  Context ctx_ = Context::Background();
};

// The default usage text of a command (Usage, Aliases, Examples, Available
// Commands, Flags, Global Flags, Additional help topics).
std::string DefaultUsage(const Command& c);
// The default help function: the long (else short) text, then the usage.
Error DefaultHelp(Command& c, const std::vector<std::string>& args);

// Text helpers shared by the usage renderers.
std::string RightPad(const std::string& s, size_t width);

}  // namespace lumetra::cli
