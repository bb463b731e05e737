/*
 * Implements the command line: it parses the arguments, sets up logging, runs one sub-command and
 * turns exceptions into an exit code. Execute is the entry point; it wraps run, which registers
 * the sub-commands, parses into local argument structs and then dispatches. The help, version and
 * completion paths return before logging is configured, so they neither open a log file nor check
 * the log level. The log destination is shared through g_logStream, which Execute must set before
 * run and restore afterwards. Both it and the default logger are process-wide, so runs must not
 * overlap.
 */
#include "zindle-helper/cmd/root.h"

#include "quarv-engine/util/ascii/ascii.h"
#include "zindle-helper/cmd/completion.h"
#include "zindle-helper/cmd/record.h"
#include "zindle-helper/cmd_helpers/cmd_helpers.h"
#include "zindle-helper/utils/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace zindle::cmd {
namespace {

using common::ExitError;

constexpr const char* kCommandName = "zindle-helper.exe";
constexpr const char* kUse =
    "zindle-helper.exe record samples --output-dir [dir] --frequency [low|normal|high] [--reformat] --cmd "
    "\"[command] [parameters]\"\n"
    "zindle-helper.exe reformat samples --input-dir [dir] --output-dir [dir]";
constexpr const char* kShort =
    "zindle-helper is a frontend that orchestrates zindle execution and converts zindle's JSON output into "
    "cr-analyze format.";
// Must match the sub-commands registered in run: a name missing here is refused as unknown before
// the parser sees it.
constexpr std::array<const char*, 5> kSubcommands = {"record", "reformat", "setup", "completion", "help"};
// The names the completion scripts complete: the program as built and as
// the command calls itself.
const std::vector<std::string> kProgramNames = {"zindle-helper", kCommandName};

// The logger writes to this stream when no log file is given; Execute points
// it at its error stream for the duration of one run.
std::ostream* g_logStream = &std::cerr;

// The first word that is neither an option nor an option's value, if any.
std::string firstCommandWord(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After a bare -- the next word counts as the command even if it starts with a dash.
    if (a == "--") return i + 1 < args.size() ? args[i + 1] : "";
    // In the two-word form the value has to be skipped too: for --log-level debug record the
    // answer is record, not debug. The form --log-level=debug is a single word and is passed over
    // by the dash test below.
    if (a == "--log-file" || a == "--log-level") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return a;
  }
  return "";
}

}  // namespace

// Returns the error instead of throwing it, so the throw stays visible at the call. With 1
// expected and 2 received the text is "accepts 1 arg(s), received 2".
common::ExitError exactArgsExitError(std::size_t expected, std::size_t received) {
  return ExitError(2, "accepts " + std::to_string(expected) + " arg(s), received " + std::to_string(received));
}

// Replaces the default logger with one that writes to the log file or, if no file is named, to
// g_logStream. A bad level is refused before the file is touched.
void setupLogging(const std::string& level, const std::string& logFile) {
  // Several names share a level: warning is the same as warn, and fatal and panic both become
  // critical. The names are lower case because the input is lowered before the comparison.
  static const std::array<std::pair<const char*, spdlog::level::level_enum>, 8> kLevels = {{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"fatal", spdlog::level::critical},
      {"panic", spdlog::level::critical},
  }};
  std::string lower = lumetra::util::LowerASCII(level);
  auto it = std::find_if(kLevels.begin(), kLevels.end(), [&](const auto& p) { return lower == p.first; });
  if (it == kLevels.end()) throw ExitError(2, "invalid log level: not a valid log level: \"" + level + "\"");

  spdlog::sink_ptr sink;
  if (!logFile.empty()) {
    // Create the file with rw-r--r-- before the logger opens it for appending.
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw ExitError(2, "failed to open log file: open " + logFile + ": " + std::strerror(errno));
    ::close(fd);
    try {
      // The false means no truncation, so earlier runs stay in the file.
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(logFile, false);
    } catch (const spdlog::spdlog_ex& e) {
      throw ExitError(2, std::string("failed to open log file: ") + e.what());
    }
  } else {
    // The sink keeps only a reference to the stream, so the stream must outlive the logger;
    // Execute swaps the logger out before it returns.
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*g_logStream, true);
  }
  auto logger = std::make_shared<spdlog::logger>("zindle-helper", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %v");
  logger->set_level(it->second);
  // Trace is the lowest level, so each message that is logged is flushed at once and isn't lost if
  // the process ends abruptly.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

// Checks the type first, then that both directories are named, then that the input directory
// exists. The output directory need not exist, as the reformat step creates it. Failures carry
// code 2.
void ReformatArgs::Validate() const {
  if (ContentType != common::CollectionSamples && ContentType != common::CollectionMetrics)
    throw ExitError(2, "unsupported collection type: " + ContentType);
  if (InputDir.empty()) throw ExitError(2, "input directory not specified");
  if (OutputDir.empty()) throw ExitError(2, "output directory not specified");
  try {
    utils::DirExists(InputDir);
  } catch (const common::Error& e) {
    throw ExitError(2, std::string("input directory does not exist: ") + e.what(), e.Cause());
  }
}

namespace {

// Returns 0 when a command completes; failures leave as exceptions for Execute to map.
int run(const std::vector<std::string>& args, std::ostream& out) {
  CLI::App root(kShort, kCommandName);
  root.footer(std::string("Usage:\n  ") + kUse);
  root.set_version_flag("-v,--version", std::string(common::Version));
  std::string logFile;
  std::string logLevel = "info";
  // A repeated option takes its last value.
  root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Sub-commands and options copy the defaults in force when they are added, so the policy above
  // has to be set before any of them.
  root.add_option("--log-file", logFile, "Output to log file (default: stderr)");
  root.add_option("--log-level", logLevel, "Log verbosity level (trace, debug, info, warn, error, fatal, panic)");
  // Zero is allowed so that a bare call parses and reaches the help text at the end.
  root.require_subcommand(0, 1);

  // Sub-commands in the order they are listed: record, reformat, setup.
  RecordArgs recordArgs;
  // A vector that takes all values lets surplus words through the parser, so that run can count
  // them itself and report how many it received.
  std::vector<std::string> recordPositionals;
  CLI::App* record =
      root.add_subcommand("record", "Record samples or estimated metrics and optionally output in cr-analyze format");
  record->footer(
      "Usage:\n  record [samples|metrics] --output-dir <output_dir> [--pid <pid> | --cmd <workload_cmd>] [--reformat]");
  // Lets root options such as --log-level be given after the sub-command name as well.
  record->fallthrough();
  record->add_option("--output-dir", recordArgs.OutputDir, "Output directory for recorded data");
  record->add_option("--pid", recordArgs.PID, "PID of the target process to record");
  record->add_option("--cmd", recordArgs.WorkloadCmd, "Workload command to launch and record");
  record->add_option("--frequency", recordArgs.Frequency, "Sampling frequency (low, normal, high)");
  record->add_option("--duration", recordArgs.Duration,
                     "Duration to record in seconds. If 0, records until interrupted.");
  record->add_flag("--reformat", recordArgs.ReformatEnabled, "Reformat recorded data to the cr-analyze format");
  record->add_flag("--callstacks", recordArgs.CallStacksEnabled,
                   "Collect native zindle call stacks (always enabled for metrics)");
  record->add_flag("--keep-unknown-symbols", recordArgs.KeepUnknownSymbols,
                   "Keep unknown symbols during reformatting");
  // Values add up over commas and repeats, against the last-value default: --metrics-group
  // general,branch --metrics-group l1d_miss gives three groups.
  record
      ->add_option("--metrics-group", recordArgs.MetricsGroups,
                   "CPU metric groups to estimate (comma-separated, default: all supported groups)")
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::uint32_t core = 0;
  CLI::Option* coreOption = record->add_option("--core", core, "Sample one CPU core (default: all cores)");
  record->add_flag("--dry-run", recordArgs.DryRun, "Validate metric sampling without recording");
  record->add_option("type", recordPositionals, "Collection type: samples or metrics")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  ReformatArgs reformatArgs;
  std::vector<std::string> positionals;
  CLI::App* reformat = root.add_subcommand("reformat", "Convert zindle output data to cr-analyze format");
  reformat->footer("Usage:\n  reformat [samples|metrics] --input-dir [input_dir] --output-dir [output_dir]");
  reformat->fallthrough();
  reformat->add_option("--input-dir", reformatArgs.InputDir, "Directory containing zindle data to reformat");
  reformat->add_option("--output-dir", reformatArgs.OutputDir, "Output directory for reformatted data");
  reformat->add_flag("--keep-unknown-symbols", reformatArgs.KeepUnknownSymbols,
                     "Keep unknown symbols during reformatting");
  reformat->add_option("type", positionals, "Collection type: samples or metrics")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  std::vector<std::string> setupPositionals;
  CLI::App* setup =
      root.add_subcommand("setup", "Perform one-time environment setup (e.g. register msdia140.dll on Windows)");
  setup->fallthrough();
  // Setup accepts no arguments; they are collected only so that the count check below can refuse
  // them with the usual message.
  setup->add_option("args", setupPositionals, "")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  std::vector<std::string> completionShell;
  CLI::App* completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->footer("Usage:\n  completion [bash|zsh|powershell]\n\n"
                     "To load completions in bash:\n  source <(zindle-helper completion bash)\n"
                     "In zsh, write the script into a folder of $fpath as _zindle-helper.\n"
                     "In PowerShell:\n  zindle-helper completion powershell | Out-String | Invoke-Expression");
  completion->fallthrough();
  completion->add_option("shell", completionShell, "Shell to generate the script for: bash, zsh or powershell")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  std::vector<std::string> helpTopic;
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->add_option("command", helpTopic, "Command to show help for")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  // Runs ahead of the parser so that an unknown command gets its own message. It is thrown as a
  // plain Error, which Execute maps to code 1, whereas parse errors give 2.
  std::string word = firstCommandWord(args);
  if (!word.empty() && std::find(kSubcommands.begin(), kSubcommands.end(), word) == kSubcommands.end())
    throw common::Error("unknown command \"" + word + "\" for \"" + kCommandName + "\"");

  // This overload of parse consumes its vector from the back, so the words must be handed over in
  // reverse. The program name is not among them.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Fills the variables bound above. Version and help requests arrive as exceptions derived from
    // ParseError, so the general handler has to stay last or it would report them as errors.
    root.parse(reversed);
  } catch (const CLI::CallForVersion&) {
    out << common::Version << "\n";
    return 0;
  } catch (const CLI::CallForHelp&) {
    CLI::App* shown = &root;
    // Help asked for after a sub-command shows that one's text; otherwise the root's is shown.
    for (CLI::App* sub : {record, reformat, setup, completion})
      if (sub->parsed()) shown = sub;
    out << shown->help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& e) {
    throw ExitError(2, e.what());
  }

  if (help->parsed()) {
    CLI::App* shown = &root;
    if (!helpTopic.empty()) {
      // A topic that matches none of these leaves the root help in place.
      for (CLI::App* sub : {record, reformat, setup, completion})
        if (sub->get_name() == helpTopic.front()) shown = sub;
    }
    out << shown->help();
    return 0;
  }
  // The counts are checked before setupLogging, so a call with the wrong number of arguments
  // creates no log file.
  if (reformat->parsed() && positionals.size() != 1) throw exactArgsExitError(1, positionals.size());
  if (record->parsed() && recordPositionals.size() != 1) throw exactArgsExitError(1, recordPositionals.size());
  if (setup->parsed() && !setupPositionals.empty()) throw exactArgsExitError(0, setupPositionals.size());
  if (completion->parsed()) {
    if (completionShell.size() != 1) throw exactArgsExitError(1, completionShell.size());
    // Receives the fully built root, so this must come after the registrations above.
    writeCompletionScript(root, completionShell.front(), kProgramNames, out);
    return 0;
  }

  // From here on messages follow the chosen level and destination, so this has to precede the
  // commands below.
  setupLogging(logLevel, logFile);

  if (reformat->parsed()) {
    reformatArgs.ContentType = positionals.front();
    // Must come after ContentType is set, since that is the first thing it checks.
    reformatArgs.Validate();
    runReformat(reformatArgs.InputDir, reformatArgs.OutputDir, reformatArgs.ContentType,
                reformatArgs.KeepUnknownSymbols);
    spdlog::info("All done!");
    return 0;
  }
  if (record->parsed()) {
    recordArgs.CollectionType = recordPositionals.front();
    // Core 0 is a core like any other: only the option's presence matters.
    if (coreOption->count() > 0) recordArgs.Core = core;
    // The arguments are moved from, so recordArgs must not be read after this call.
    runRecordCommand(std::move(recordArgs), out);
    return 0;
  }
  if (setup->parsed()) {
    cmd_helpers::RunSetup();
    spdlog::info("Setup complete!");
    return 0;
  }
  // Reached when no sub-command was given, for example with only --log-level; this counts as
  // success.
  out << root.help();
  return 0;
}

}  // namespace

// Runs the program once on the given words, without the program name, and returns the exit code.
// Standard exceptions don't escape the parse or the command: they become one line on err and a
// code.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Set before run because setupLogging reads it to build the sink.
  g_logStream = &err;
  int code = 0;
  try {
    code = run(args, out);
  } catch (const ExitError& e) {
    // An ExitError brings its own code, so it is caught ahead of the general handler, which gives
    // 1.
    err << "zindle-helper error: " << e.what() << "\n";
    code = e.Code;
  } catch (const std::exception& e) {
    err << "zindle-helper error: " << e.what() << "\n";
    code = 1;
  }
  out.flush();
  err.flush();
  // The run's logger may point at the caller's stream; later messages go to
  // standard error.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "zindle-helper", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  g_logStream = &std::cerr;
  return code;
}

}  // namespace zindle::cmd
