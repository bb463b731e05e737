#pragma once
// The injector's command line: the option table, its help text and a parser
// of its own whose messages the toolkit's scripts rely on.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumetra::injector {

inline constexpr const char* kInjectorVersion = "1.1.0";

struct InjectorOptions {
  std::optional<std::string> agent_path;
  std::optional<std::int32_t> pid;
  std::optional<std::string> output_dir;
  bool attach_all = false;
  bool version = false;
  std::optional<std::string> user_actions_file;
  std::optional<std::string> jfr_output_dir;
  std::optional<std::string> jfr_name;
  std::optional<std::string> jfr_settings;
  std::optional<std::string> jfr_input_dir;
  std::optional<std::string> jfr_parquet_output_dir;
};

// How reading the command line ends when it yields no options: what to print
// on standard output and error, and the exit status.
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

using CommandLine = std::variant<InjectorOptions, CommandLineExit>;

// The usage and option lines for the command name `command`, each ended by
// a newline (the help output adds one empty line after them).
std::string injector_help_text(const std::string& command);

// Reads the whole argument vector (program name first). Every argument must
// be UTF-8; "--help" or "help" asks for the help text and nothing may follow
// it; a value option takes the next argument, once; switches may repeat.
CommandLine read_injector_command_line(const std::vector<std::string>& args);

// The options of this process's arguments, or the process ends: help text
// with status 0, a reading error with status 1.
InjectorOptions parse_injector_options(int argc, char** argv);

}  // namespace lumetra::injector
