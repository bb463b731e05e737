#include "injector/src/main/options.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "injector/src/main/error.h"
#include "injector/src/main/text.h"
#include "jni/src/jvmti/utf8.h"

namespace lumetra::injector {

namespace {

enum class Field {
  AgentPath,
  Pid,
  OutputDir,
  AttachAll,
  Version,
  UserActionsFile,
  JfrOutputDir,
  JfrName,
  JfrSettings,
  JfrInputDir,
  JfrParquetOutputDir,
};

struct OptionSpec {
  const char* long_name;
  const char* short_name;  // nullptr: none
  const char* value_name;  // nullptr: a switch
  const char* help;
  Field field;
};

constexpr OptionSpec kOptions[] = {
    {"--agent-path", "-a", "agent-path", "path to the profiler agent library", Field::AgentPath},
    {"--pid", "-p", "pid", "pid of the JVM to attach to", Field::Pid},
    {"--output-dir", "-o", "output-dir", "output directory for the jitdump files. Default is current directory",
     Field::OutputDir},
    {"--attach-all", nullptr, nullptr, "attach to all existing JVMs instead of just new ones", Field::AttachAll},
    {"--version", "-V", nullptr, "show version information and exit", Field::Version},
    {"--user-actions-file", nullptr, "user-actions-file", "output file for required user actions",
     Field::UserActionsFile},
    {"--jfr-output-dir", nullptr, "jfr-output-dir", "existing directory for generated JFR files",
     Field::JfrOutputDir},
    {"--jfr-name", nullptr, "jfr-name", "JFR recording name used to identify the recording in the JVM",
     Field::JfrName},
    {"--jfr-settings", nullptr, "jfr-settings", "JFR profiling settings used to configure the recording in the JVM",
     Field::JfrSettings},
    {"--jfr-input-dir", nullptr, "jfr-input-dir", "directory containing JFR files to parse", Field::JfrInputDir},
    {"--jfr-parquet-output-dir", nullptr, "jfr-parquet-output-dir",
     "directory for parquet files generated from JFR input", Field::JfrParquetOutputDir},
};

constexpr std::size_t kHelpColumn = 20;
constexpr std::size_t kLineWidth = 80;

// One entry of the option list: the names, then the help text from column
// 20 wrapped at 80 characters (on the next line when the names leave no two
// spaces before that column).
void append_entry(std::string& text, const std::string& names, std::string_view help) {
  std::string line = "  " + names;
  if (line.size() + 2 > kHelpColumn) {
    text += line + "\n";
    line.clear();
  }
  line.resize(kHelpColumn, ' ');
  bool first_word = true;
  std::size_t at = 0;
  while (at < help.size()) {
    std::size_t end = help.find(' ', at);
    if (end == std::string_view::npos) end = help.size();
    const std::string_view word = help.substr(at, end - at);
    at = end + 1;
    if (!first_word && line.size() + 1 + word.size() > kLineWidth) {
      text += line + "\n";
      line.assign(kHelpColumn, ' ');
      first_word = true;
    }
    if (!first_word) line += ' ';
    line += word;
    first_word = false;
  }
  text += line + "\n";
}

std::string command_name(const std::string& first) {
  std::string_view s = first;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const std::size_t slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  return last.empty() ? first : std::string(last);
}

CommandLineExit parse_error(const std::string& command, const std::string& message) {
  return {1, "", message + "\nRun " + command + " --help for more information.\n"};
}

std::optional<std::string>* text_field(InjectorOptions& o, Field f) {
  switch (f) {
    case Field::AgentPath: return &o.agent_path;
    case Field::OutputDir: return &o.output_dir;
    case Field::UserActionsFile: return &o.user_actions_file;
    case Field::JfrOutputDir: return &o.jfr_output_dir;
    case Field::JfrName: return &o.jfr_name;
    case Field::JfrSettings: return &o.jfr_settings;
    case Field::JfrInputDir: return &o.jfr_input_dir;
    case Field::JfrParquetOutputDir: return &o.jfr_parquet_output_dir;
    default: return nullptr;
  }
}

}  // namespace

std::string injector_help_text(const std::string& command) {
  std::string text = "Usage: " + command;
  for (const auto& o : kOptions) {
    text += " [";
    text += o.short_name ? o.short_name : o.long_name;
    if (o.value_name) text += std::string(" <") + o.value_name + ">";
    text += "]";
  }
  text += "\n\nAttaches to JVMs for jitdump agent or JFR capture, or parses JFR files\n\nOptions:\n";
  for (const auto& o : kOptions) {
    append_entry(text, o.short_name ? std::string(o.short_name) + ", " + o.long_name : o.long_name, o.help);
  }
  append_entry(text, "--help, help", "display usage information");
  return text;
}

CommandLine read_injector_command_line(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Reported in the form of every error that ends the injector.
    if (jvmti::check_utf8(a)) {
      const auto error = InjectorError::make(ErrorKind::InvalidInput, "Invalid utf8: " + jvmti::decode_utf8_lossy(a));
      return CommandLineExit{1, "", "Error: " + describe_error(error) + "\n"};
    }
  }
  if (args.empty()) return CommandLineExit{1, "", "No program name, argv is empty\n"};
  const std::string command = command_name(args[0]);

  InjectorOptions options;
  bool help = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (help) return parse_error(command, "Trailing arguments are not allowed after `help`.");
    if (arg == "--help" || arg == "help") {
      help = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& o : kOptions) {
      if (arg == o.long_name || (o.short_name && arg == o.short_name)) spec = &o;
    }
    if (!spec) return parse_error(command, "Unrecognized argument: " + arg + "\n");
    if (!spec->value_name) {
      (spec->field == Field::AttachAll ? options.attach_all : options.version) = true;
      continue;
    }
    if (i + 1 == args.size()) return parse_error(command, "No value provided for option '" + arg + "'.\n");
    const std::string& value = args[++i];
    const auto bad_value = [&](const std::string& reason) {
      return parse_error(command, "Error parsing option '" + arg + "' with value '" + value + "': " + reason + "\n");
    };
    if (spec->field == Field::Pid) {
      if (options.pid) return bad_value("duplicate values provided");
      auto pid = parse_i32(value);
      if (!pid) return bad_value(pid.error().message);
      options.pid = *pid;
      continue;
    }
    std::optional<std::string>* field = text_field(options, spec->field);
    if (field->has_value()) return bad_value("duplicate values provided");
    *field = value;
  }
  if (help) return CommandLineExit{0, injector_help_text(command) + "\n", ""};
  return options;
}

InjectorOptions parse_injector_options(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  CommandLine read = read_injector_command_line(args);
  if (auto* options = std::get_if<InjectorOptions>(&read)) return std::move(*options);
  const auto& exit = std::get<CommandLineExit>(read);
  std::cout << exit.out << std::flush;
  std::cerr << exit.err << std::flush;
  std::exit(exit.status);
}

}  // namespace lumetra::injector
