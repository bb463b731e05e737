// Runs the real `quvex` executable with its own home and XDG directories.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/fullfs.h"
#include "quarv-engine/util/memorygroup.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

using lumetra::clitest::Output;

// Runs quvex with `args` in `workdir`, with only `env` and no standard
// input; its output files go to `scratch`.
Output RunWithNoInput(const std::map<std::string, std::string>& env, const std::string& workdir,
                      const std::string& scratch, const std::vector<std::string>& args) {
  lumetra::clitest::RunOptions o;
  o.env = env;
  o.workdir = workdir;
  o.scratch = scratch;
  o.close_stdin = true;
  return lumetra::clitest::RunProgram(QUVEX_BINARY, args, o);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class QuvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"HOME", dir_.Join("home")},
            {"XDG_CONFIG_HOME", dir_.Join("home/.config")},
            {"XDG_DATA_HOME", dir_.Join("home/.local/share")},
            {"XDG_STATE_HOME", dir_.Join("home/.local/state")},
            {"PATH", "/usr/bin:/bin"}};
    if (const char* asan = ::getenv("ASAN_OPTIONS")) env_["ASAN_OPTIONS"] = asan;
    fs::create_directories(dir_.Join("home"));
    fs::create_directories(dir_.Join("work"));
  }

  std::string ConfigDir() const { return dir_.Join("home/.config/quvexd"); }

  // Runs quvex with `args` in the directory "work", with only the variables
  // of env_ (plus `extra`).
  Output Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    lumetra::clitest::RunOptions o;
    o.workdir = dir_.Join("work");
    o.env = env_;
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.scratch = dir_.Join("");
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, o);
  }

  // Every file below the home directory, relative to it.
  std::vector<std::string> HomeFiles() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
      files.push_back(fs::relative(e.path(), dir_.Join("home")).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  lumetra::clitest::TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(QuvexTest, JSONFailureIsExactlyOneEnvelope) {
  struct Case {
    std::vector<std::string> args;
    std::string message_code;
  };
  std::vector<Case> cases = {
      {{"--json", "-s", "10.1.2.3", "config", "print"}, "cli.cmd.daemon.SERVER_HOSTNAME_REQUIRES_EXPLICIT_PORT"},
      {{"--json", "bogus"}, ""},
      {{"config", "print", "--json", "--server-port", "70000"}, "cli.cmd.validation.INVALID_PORT_RANGE"},
  };
  for (const auto& c : cases) {
    Output r = Run(c.args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(c.args);
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("code", "error", "data", "grpc_info"));
    EXPECT_EQ(j["code"], "-1");
    EXPECT_EQ(j["data"], nlohmann::ordered_json::object());
    EXPECT_EQ(j["grpc_info"]["grpc_code"], "OK");
    EXPECT_EQ(j["error"]["message_code"], c.message_code);
    EXPECT_EQ(j["error"]["severity"], "Error");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(QuvexTest, PlainFailureIsPrintedOnceInTheCatalogueLayout) {
  Output r = Run({"-s", "10.1.2.3", "commands"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "[Error]: `--server-hostname` requires an explicit port.\n"
            "[Explanation]: `--server-hostname` is set to `10.1.2.3` but `--server-port` is set to the default value "
            "zero. Automatic port allocation is incompatible with non-default hostnames.\n"
            "[Advice]: Specify a non-zero value for `--server-port`, or use the default `--server-hostname` of "
            "`127.0.0.1` for automatic port allocation.\n"
            "[Code]: cli.cmd.daemon.SERVER_HOSTNAME_REQUIRES_EXPLICIT_PORT\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(QuvexTest, BadInputFailsWithoutWritingAnything) {
  fs::create_directories(ConfigDir());
  std::ofstream(ConfigDir() + "/quvex.yml") << "server-port: 7000\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  std::vector<Case> cases = {
      {{"config", "print", "--bogus"}, "unknown flag: --bogus"},
      {{"-x", "config", "print"}, "unknown shorthand flag: 'x' in -x"},
      {{"--server-port", "70000", "config", "print"}, "[Error]: Invalid port value."},
      {{"--server-port", "abc", "config", "print"},
       "invalid argument \"abc\" for \"-p, --server-port\" flag: not an integer"},
      {{"-s", "example.org", "--server-port", "0", "config", "print"},
       "[Error]: `--server-hostname` requires an explicit port."},
      {{"completion"}, "accepts 1 arg(s), received 0"},
  };
  auto before = HomeFiles();
  for (const auto& c : cases) {
    Output r = Run(c.args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.out, StartsWith(c.first_line + "\n")) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(HomeFiles(), before);
}

TEST_F(QuvexTest, MalformedConfigFileIsAnErrorNamingFileAndPosition) {
  struct Case {
    std::string name;
    std::string content;
    std::string position;
  };
  std::vector<Case> cases = {
      {"quvex.yml", "server-port: 7000\nlog-level: [info\n", "line 3, column 1"},
      {"c.json", "{\"server-port\": 7000,,}", "line 1, column 22"},
      {"c.toml", "server-port = 7000\nlog-level = info\n", "line 2, column 16"},
  };
  for (const auto& c : cases) {
    fs::create_directories(ConfigDir());
    std::string path = ConfigDir() + "/" + c.name;
    std::ofstream(path) << c.content;
    std::vector<std::string> args = {"config", "print"};
    if (c.name != "quvex.yml") args = {"--config", path, "config", "print"};
    auto before = HomeFiles();
    Output r = Run(args);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_THAT(r.out, StartsWith("cannot parse configuration file \"" + path + "\": " + c.position + ": ")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(HomeFiles(), before);
    fs::remove(path);
  }
}

// A broken quvex.yml must not lock the user out of the commands that help
// to repair it; they warn on standard error and go on with defaults.
TEST_F(QuvexTest, BrokenConfigFileStillAllowsHelpCommandsAndCompletion) {
  fs::create_directories(ConfigDir());
  const std::string path = ConfigDir() + "/quvex.yml";
  std::ofstream(path) << "server-port: 7000\nlog-level: [info\n";
  const std::string warning =
      "Warning. Non-fatal error: cannot parse configuration file \"" + path + "\": line 3, column 1: ";
  struct Case {
    std::vector<std::string> args;
    std::string out_has;
  };
  const std::vector<Case> cases = {
      {{}, "Usage:"},
      {{"help"}, "Usage:"},
      {{"commands"}, "daemon"},
      {{"completion", "bash"}, "bash completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Output r = Run(c.args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.err, StartsWith(warning)) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out_has));
    EXPECT_THAT(r.out, Not(HasSubstr("cannot parse")));
  }
  // Everything else still fails with the file's error.
  Output r = Run({"config", "print"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, StartsWith("cannot parse configuration file \"" + path + "\": line 3, column 1: ")) << r.out;
}

// One key set as default, in the file, in the environment and as a flag:
// the flag wins, then the environment, then the file; the three formats
// agree.
TEST_F(QuvexTest, ConfigurationPrecedenceAcrossFormats) {
  std::map<std::string, std::string> files = {
      {"c.yml", "server-port: 8000\nadb-path: /file/adb\n"},
      {"c.json", R"({"server-port": 8000, "adb-path": "/file/adb"})"},
      {"c.toml", "server-port = 8000\nadb-path = '/file/adb'\n"},
  };
  auto value = [](const std::string& out, const std::string& key) {
    std::string marker = "Config File Variable: " + key + "\n";
    size_t pos = out.find(marker);
    if (pos == std::string::npos) return std::string("<missing>");
    size_t cur = out.find("Current Value: ", pos);
    size_t end = out.find('\n', cur);
    return out.substr(cur + 15, end - cur - 15);
  };
  for (const auto& [name, content] : files) {
    std::string path = dir_.Write(name, content);
    Output defaults = Run({"--config", dir_.Join("none.yml"), "config", "print", "--list"});
    EXPECT_EQ(value(defaults.out, "server-port"), "0");
    Output file = Run({"--config", path, "config", "print", "--list"});
    EXPECT_EQ(value(file.out, "server-port"), "8000") << name;
    EXPECT_EQ(value(file.out, "adb-path"), "/file/adb") << name;
    Output env = Run({"--config", path, "config", "print", "--list"}, {{"QUVEXD_SERVER_PORT", "7000"}});
    EXPECT_EQ(value(env.out, "server-port"), "7000") << name;
    EXPECT_EQ(value(env.out, "adb-path"), "/file/adb") << name;
    Output flag = Run({"--config", path, "config", "print", "--list", "-p", "9000", "--adb-path", "/flag/adb"},
                      {{"QUVEXD_SERVER_PORT", "7000"}, {"QUVEXD_ADB_PATH", "/env/adb"}});
    EXPECT_EQ(value(flag.out, "server-port"), "9000") << name;
    EXPECT_EQ(value(flag.out, "adb-path"), "/flag/adb") << name;
  }
}

TEST_F(QuvexTest, ConfigPrintShowsEveryKeyWithItsCommandAndVariable) {
  Output r = Run({"config", "print", "--list"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::map<std::string, std::map<std::string, std::string>> rows;
  std::istringstream in(r.out);
  std::string line;
  std::map<std::string, std::string> cur;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!cur.empty()) rows[cur["Config File Variable"]] = cur;
      cur.clear();
      continue;
    }
    auto colon = line.find(": ");
    if (colon != std::string::npos) cur[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // The keys, the two product event delivery settings, the feature
  // switches, json.
  EXPECT_EQ(rows.size(), 13u + 2u + 12u + 1u);
  EXPECT_EQ(rows["telemetry-endpoint"]["Environment Variable"], "QUVEXD_TELEMETRY_ENDPOINT");
  EXPECT_EQ(rows["telemetry-instrumentation-key"]["Current Value"], "");
  for (const char* key : {"adb-path", "daemon-autostart", "json", "server-hostname", "server-port"}) {
    EXPECT_EQ(rows[key]["Command"], "quvex <all>") << key;
  }
  EXPECT_EQ(rows["deployment-tools-dir"]["Environment Variable"], "QUVEXD_DEPLOYMENT_TOOLS_DIR");
  EXPECT_EQ(rows["log-file"]["Current Value"], "<depends on usage>");
  EXPECT_EQ(rows["telemetry-enabled"]["Command"], "\xE2\x80\x94");
  EXPECT_EQ(rows["telemetry-enabled"]["Description"], "\xE2\x80\x94");
  EXPECT_EQ(rows["json"]["Current Value"], "false");
  EXPECT_EQ(rows["http-chunk-bytes"]["Current Value"], "1048576");
  EXPECT_EQ(rows["data-dir"]["Current Value"], dir_.Join("home/.local/share/quvexd"));
  EXPECT_THAT(r.out, ::testing::EndsWith(
                         "\nNote: You must restart the daemon for some configuration changes to take effect.\n"));
  // Rows with a command come first; the rest is sorted by key.
  EXPECT_LT(r.out.find("Config File Variable: server-port"), r.out.find("Config File Variable: data-dir"));
  EXPECT_LT(r.out.find("Config File Variable: enable-cpu-scheduling"),
            r.out.find("Config File Variable: telemetry-enabled"));

  Output table = Run({"--json", "config", "print"});
  ASSERT_EQ(table.code, 0);
  EXPECT_THAT(table.out, StartsWith("┌"));
  EXPECT_THAT(table.out, HasSubstr("│ COMMAND "));
  EXPECT_THAT(table.out, ::testing::ContainsRegex("│ quvex <all> +│ json +│"));
}

TEST_F(QuvexTest, HelpAndCommandsListings) {
  Output help = Run({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage:\n  quvex [command] [operation]\n\nRecipe: Operations related to recipe "
                                  "management. \n"
                                  "  recipe     info                Show detailed information about a recipe\n"
                                  "  recipe     list                List all available recipes.\n"
                                  "  recipe     ready               Install required recipe tools on a prepared target "
                                  "and check readiness.\n"
                                  "  recipe     run                 Run a recipe on a target.\n"
                                  "  recipe     validate-parameters Validate the input parameters conform to the recipe "
                                  "specification.\n\nRun: Operations related to run management. \n"
                                  "  run        delete         Delete runs by ID, or delete all runs with --all "
                                  "(confirmation required).\n"));
  EXPECT_THAT(help.out, HasSubstr("  run        update         Update a run.\n\nSupport: Operations related to support "
                                  "packages. \n  support    collect     Create a support package containing Orvane "
                                  "Lumetra logs, host system information, and optional run data.\n\nTarget: "));
  EXPECT_THAT(help.out, HasSubstr("\n\nDaemon: Manage"));
  EXPECT_THAT(help.out, HasSubstr("\n\nConfig: View and update configuration. \n  config     get"));
  EXPECT_THAT(help.out, HasSubstr("\n  config     print       Print the current configuration.\n  config     set"));
  EXPECT_THAT(help.out, HasSubstr("\nHelp: \n  commands    "));
  Output bare = Run({});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out, help.out);

  Output commands = Run({"commands"});
  EXPECT_EQ(commands.code, 0);
  EXPECT_EQ(commands.out,
            "╭─ commands               Print a list of commands supported by this tool.\n"
            "├─ config                 View and update configuration.\n"
            "│  ├─ get                    Read engine configuration settings.\n"
            "│  ├─ print                  Print the current configuration.\n"
            "│  ╰─ set                    Save engine configuration settings.\n"
            "├─ daemon                 Manage the Orvane Lumetra CLI service as a daemon.\n"
            "│  ├─ start                  Start the Orvane Lumetra CLI daemon.\n"
            "│  ╰─ stop                   Stop a running daemon.\n"
            "├─ help                   Help about any command\n"
            "│  ├─ all                    Display help for every CLI command\n"
            "├─ mcp                    Set up the Orvane Lumetra MCP server.\n"
            "│  ├─ doctor                 Check whether an AI coding agent is ready to use the Orvane Lumetra MCP server.\n"
            "│  │  ├─ antigravity            Check MCP setup for Antigravity.\n"
            "│  │  ├─ claude-code            Check MCP setup for Claude Code.\n"
            "│  │  ├─ claude-desktop         Check MCP setup for Claude Desktop.\n"
            "│  │  ├─ codex                  Check MCP setup for Codex.\n"
            "│  │  ├─ cursor                 Check MCP setup for Cursor.\n"
            "│  │  ╰─ vscode                 Check MCP setup for VS Code.\n"
            "│  ├─ install                Install the Orvane Lumetra MCP server for an AI coding agent.\n"
            "│  │  ├─ antigravity            Install the MCP server for Antigravity.\n"
            "│  │  ├─ claude-code            Install the MCP server for Claude Code.\n"
            "│  │  ├─ claude-desktop         Install the MCP server for Claude Desktop.\n"
            "│  │  ├─ codex                  Install the MCP server for Codex.\n"
            "│  │  ├─ cursor                 Install the MCP server for Cursor.\n"
            "│  │  ╰─ vscode                 Install the MCP server for VS Code.\n"
            "│  ├─ start                  Start the Orvane Lumetra MCP server.\n"
            "│  ├─ status                 Show Orvane Lumetra MCP server registration status.\n"
            "│  │  ├─ antigravity            Show MCP status for Antigravity.\n"
            "│  │  ├─ claude-code            Show MCP status for Claude Code.\n"
            "│  │  ├─ claude-desktop         Show MCP status for Claude Desktop.\n"
            "│  │  ├─ codex                  Show MCP status for Codex.\n"
            "│  │  ├─ cursor                 Show MCP status for Cursor.\n"
            "│  │  ╰─ vscode                 Show MCP status for VS Code.\n"
            "│  ╰─ uninstall              Remove the Orvane Lumetra MCP server from an AI coding agent.\n"
            "│     ├─ antigravity            Remove the MCP server from Antigravity.\n"
            "│     ├─ claude-code            Remove the MCP server from Claude Code.\n"
            "│     ├─ claude-desktop         Remove the MCP server from Claude Desktop.\n"
            "│     ├─ codex                  Remove the MCP server from Codex.\n"
            "│     ├─ cursor                 Remove the MCP server from Cursor.\n"
            "│     ╰─ vscode                 Remove the MCP server from VS Code.\n"
            "├─ recipe                 Operations related to recipe management.\n"
            "│  ├─ info                   Show detailed information about a recipe\n"
            "│  ├─ list                   List all available recipes.\n"
            "│  ├─ ready                  Install required recipe tools on a prepared target and check readiness.\n"
            "│  ├─ run                    Run a recipe on a target.\n"
            "│  ╰─ validate-parameters    Validate the input parameters conform to the recipe specification.\n"
            "├─ render                 Operations related to render data.\n"
            "│  ├─ close                  Close an active render session.\n"
            "│  ├─ list                   List all active sessions and their DB instance memory usage.\n"
            "│  ╰─ query                  Process the specified query on the specified render data.\n"
            "├─ run                    Operations related to run management.\n"
            "│  ├─ delete                 Delete runs by ID, or delete all runs with --all (confirmation required).\n"
            "│  ├─ export                 Export a run to a specified directory.\n"
            "│  ├─ import                 Import a run from the specified location.\n"
            "│  ├─ info                   Show detailed information about a run.\n"
            "│  ├─ invoke-render          Primitive to start a render session for a previous run with custom "
            "configuration.\n"
            "│  ├─ list                   List all previous runs.\n"
            "│  ├─ logs                   Print the log file for a run.\n"
            "│  ├─ prepare-render         Primitive to prepare renderers and visualizations for a previous run without "
            "invoking them.\n"
            "│  ├─ rename                 Rename a run.\n"
            "│  ├─ render                 Start a render session for a previous run.\n"
            "│  ╰─ update                 Update a run.\n"
            "├─ ssh                    Operations related to SSH key management.\n"
            "│  ├─ list-keys              Recursively list all SSH private keys found in standard SSH directories.\n"
            "├─ support                Operations related to support packages.\n"
            "│  ├─ collect                Create a support package containing Orvane Lumetra logs, host system "
            "information, and optional run data.\n"
            "├─ target                 Operations related to target management.\n"
            "│  ├─ add                    Add a target configuration.\n"
            "│  ├─ default                Set the default target.\n"
            "│  ├─ info                   Collect target information.\n"
            "│  ├─ list                   List all target configurations.\n"
            "│  ├─ prepare                Deploy the mandatory tools to the target.\n"
            "│  ├─ remove                 Remove a target configuration.\n"
            "│  ├─ test                   Test that a connection can be established to the target.\n"
            "│  ╰─ update                 Update an existing target configuration.\n"
            "╰─ version                Print the version of the client (CLI) and server (daemon).\n");

  Output all = Run({"help", "all"});
  EXPECT_EQ(all.code, 0);
  EXPECT_THAT(all.out, StartsWith("Command: `quvex`\n----------------\n"));
  EXPECT_THAT(all.out, HasSubstr("Command: `quvex config print`\n"));
  EXPECT_THAT(all.out, Not(HasSubstr("`quvex completion`")));
}

TEST_F(QuvexTest, CompletionScriptsAndFishWritesNothing) {
  Output zsh = Run({"completion", "zsh"});
  EXPECT_EQ(zsh.code, 0);
  EXPECT_THAT(zsh.out, StartsWith("#compdef quvex\n"));
  Output fish = Run({"completion", "fish"});
  EXPECT_EQ(fish.code, 0);
  EXPECT_EQ(fish.out, "");
  Output help = Run({"completion", "--help"});
  EXPECT_THAT(help.out, HasSubstr("$ source <(quvex completion bash)"));
}

// The bash script, sourced in a real bash, completes command names by
// asking the program.
TEST_F(QuvexTest, BashCompletionCompletesSubcommands) {
  Output script = Run({"completion", "bash"});
  ASSERT_EQ(script.code, 0);
  std::string script_path = dir_.Write("quvex.bash", script.out);
  fs::create_directories(dir_.Join("bin"));
  fs::create_symlink(QUVEX_BINARY, dir_.Join("bin/quvex"));
  auto complete = [&](const std::vector<std::string>& words) {
    std::ostringstream sh;
    sh << "source '" << script_path << "'\n"
       << "complete -p quvex >/dev/null || exit 3\n"
       << "COMP_WORDS=(quvex";
    for (const auto& w : words) sh << " '" << w << "'";
    sh << ")\nCOMP_CWORD=" << words.size() << "\n"
       << "__quvex_complete\n"
       << "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string run = dir_.Write("run.sh", sh.str());
    std::map<std::string, std::string> extra = {{"PATH", dir_.Join("bin") + ":/usr/bin:/bin"}};
    std::ostringstream cmd;
    for (const auto& [k, v] : env_) {
      if (!extra.count(k)) cmd << k << "='" << v << "' ";
    }
    for (const auto& [k, v] : extra) cmd << k << "='" << v << "' ";
    std::string full =
        "cd '" + dir_.Join("work") + "' && env -i " + cmd.str() + "bash --norc --noprofile '" + run + "'";
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  };
  EXPECT_THAT(complete({"co"}), UnorderedElementsAre("commands", "config"));
  auto top = complete({""});
  EXPECT_THAT(top, ::testing::IsSupersetOf({"commands", "config", "daemon", "help"}));
  EXPECT_THAT(top, ::testing::Each(::testing::Not(::testing::StartsWith("_"))));  // hidden commands stay hidden
  EXPECT_THAT(complete({"config", ""}), ElementsAre("get", "print", "set"));
  EXPECT_THAT(complete({"--json", "config", "p"}), ElementsAre("print"));
  EXPECT_THAT(complete({"completion", "z"}), ElementsAre("zsh"));
  EXPECT_THAT(complete({"config", "print", "--l"}), ElementsAre("--list"));
  EXPECT_THAT(complete({"help", "con"}), ElementsAre("config"));
}

}  // namespace

namespace {

// A process that holds an exclusive lock on `path` until it is killed, as a
// running daemon holds the owner lock of its database folders.
pid_t HoldLock(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool locked = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!locked && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

std::vector<std::string> PidFiles(const std::string& state) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(state)) {
    const std::string n = e.path().filename();
    if (n.rfind("quvexd_", 0) == 0 && n.ends_with(".pid")) out.push_back(n);
  }
  return out;
}

}  // namespace

// A daemon that was killed leaves its PID file and database folders behind:
// the next daemon's start removes them, and keeps the folders that a running
// process still holds and the files that are none of these.
TEST(DaemonStartUp, RemovesWhatKilledDaemonsLeftBehind) {
  lumetra::clitest::TempDir root("daemon-leftovers");
  lumetra::clitest::PrivateQuvex q(QUVEX_BINARY, root.path());
  const std::string state = root.Join("home/.local/state/quvexd");
  Output started = q.Run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  auto first = PidFiles(state);
  ASSERT_EQ(first.size(), 1u);
  const std::string killed_pid = ReadFile(state + "/" + first[0]);
  ASSERT_EQ(::kill(std::stoi(killed_pid), SIGKILL), 0);
  for (int i = 0; i < 500 && ::kill(std::stoi(killed_pid), 0) == 0; ++i) ::usleep(10000);

  // Left by daemons long gone: a PID file of a process that does not run,
  // folders without a holder (one from before owner locks, one whose owner
  // is gone), and one folder a running process holds.
  const std::string tmp = state + "/duckdb-tmp";
  fs::create_directories(tmp + "/db-old000");
  fs::create_directories(tmp + "/db-gone00");
  fs::create_directories(tmp + "/db-live00");
  fs::create_directories(tmp + "/other");
  std::ofstream(tmp + "/db-old000/duckdb_temp_storage-0.tmp") << "spill";
  std::ofstream(tmp + "/db-gone00/.owner") << "";
  std::ofstream(state + "/notes.pid") << "1";
  int64_t pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  std::ofstream(state + "/quvexd_127-0-0-1_1.pid") << pid_max;
  const pid_t holder = HoldLock(tmp + "/db-live00/.owner");
  ASSERT_GT(holder, 0);
  // The memory groups of the killed daemon's render workers, where this
  // process (and so the daemon it starts) may make them.
  std::string left_group;
  if (const auto own = lumetra::util::OwnMemoryGroup()) {
    const std::string dir = own->dir + "/lumetra-render-" + killed_pid + "-1";
    if (::mkdir(dir.c_str(), 0700) == 0) left_group = dir;
  }

  Output again = q.Run({"--json", "daemon", "start"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  auto now = PidFiles(state);
  ASSERT_EQ(now.size(), 1u) << ::testing::PrintToString(now);
  EXPECT_NE(ReadFile(state + "/" + now[0]), killed_pid);
  EXPECT_FALSE(fs::exists(tmp + "/db-old000"));
  EXPECT_FALSE(fs::exists(tmp + "/db-gone00"));
  EXPECT_TRUE(fs::exists(tmp + "/db-live00/.owner"));
  EXPECT_TRUE(fs::exists(tmp + "/other"));
  EXPECT_TRUE(fs::exists(state + "/notes.pid"));
  if (!left_group.empty()) {
    struct stat st {};
    EXPECT_NE(::stat(left_group.c_str(), &st), 0) << left_group << " was left";
    ::rmdir(left_group.c_str());
  }

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  q.StopAndRemove();
}

// Root under sudo for a user whose home is not there (the system's accounts,
// whose home is "/nonexistent") has no folders of that user to use: the
// daemon starts with root's own configuration folder, where its TLS
// material is made and stays root's.
TEST(DaemonStartUp, UnderSudoForAUserWithoutAHomeRootsOwnConfigurationIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root started through sudo";
  struct passwd* pw = ::getpwuid(65534);
  struct stat home {};
  if (pw == nullptr || ::stat(pw->pw_dir, &home) == 0) GTEST_SKIP() << "no user 65534 whose home is not there";
  lumetra::clitest::TempDir root("daemon-sudo-no-home");
  auto env = lumetra::clitest::IsolatedEnvironment(root.path());
  env["SUDO_UID"] = "65534";
  env["SUDO_GID"] = std::to_string(pw->pw_gid);
  env["SUDO_USER"] = pw->pw_name;
  const int port = lumetra::testsupport::FreePort();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", std::to_string(port)});
    return RunWithNoInput(env, root.Join("work"), root.path(), args);
  };
  Output started = run({"daemon", "start"});
  EXPECT_EQ(started.code, 0) << started.out << started.err;
  Output version = run({"--json", "version"});
  EXPECT_EQ(version.code, 0) << version.out << version.err;
  for (const char* rel : {"home/.config/quvexd/tls", "home/.config/quvexd/tls/root_ca.pem"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(root.Join(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 0u) << rel;
  }
  run({"daemon", "stop", "--force"});
}

// With the state folder full, a daemon cannot start: the message says what
// the system said ("no space left on device"), in both output forms.
TEST(DaemonStartUp, AFullStateFolderIsNamedAsTheCause) {
  lumetra::clitest::TempDir root("daemon-full-state");
  lumetra::clitest::PrivateQuvex q(QUVEX_BINARY, root.path());
  lumetra::testsupport::FullFilesystem full(root.Join("home/.local/state"));
  if (!full.Ready()) GTEST_SKIP() << full.Reason();
  Output text = q.Run({"daemon", "start"});
  EXPECT_EQ(text.code, 1) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("[Explanation]: Orvane Lumetra cannot start a new server. The new server ended at "
                                  "start-up: "));
  EXPECT_THAT(text.out, HasSubstr("no space left on device"));
  Output json = q.Run({"--json", "daemon", "start"});
  EXPECT_EQ(json.code, 1);
  auto envelope = nlohmann::json::parse(json.out.substr(json.out.find('{')), nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << json.out;
  EXPECT_EQ(envelope["error"].value("message_code", ""), "cli.service.server.CANNOT_START_NEW_SERVER");
  EXPECT_THAT(envelope["error"]["metadata"].value("failureReason", ""), HasSubstr("no space left on device"));
}

namespace {

// Sends one plain HTTP/1.1 request to 127.0.0.1:port, as any local process
// of any user can, and reads what comes back until the peer closes or 10 s
// pass. Whether the daemon answered is no concern here.
bool SendPlainHttpRequest(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The daemon resets another user's connection as soon as it accepts it, so
  // the request may meet the reset (ECONNRESET, EPIPE): the peer was there
  // all the same, and what counts is that the daemon goes on serving.
  if (ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ok = errno == ECONNRESET || errno == EPIPE;
    ::close(fd);
    return ok;
  }
  for (int i = 0; ok && i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  return ok;
}

struct DaemonStartCase {
  const char* name;
  bool fixed_port;
};

class DaemonUnderPlainPeers : public ::testing::TestWithParam<DaemonStartCase> {};

// A daemon started in the background, whichever way its port was chosen,
// outlives the command that started it: a plain HTTP request from another
// user (which makes the server write an error line) does not end it, nor
// does a parameter value that is not UTF-8, which the command line refuses
// before anything is sent.
TEST_P(DaemonUnderPlainPeers, OutlivesAPlainHttpRequestAndAnInvalidUTF8Value) {
  lumetra::clitest::TempDir root("daemon-plain-peers");
  const auto env = lumetra::clitest::IsolatedEnvironment(root.path());
  const std::string state = root.Join("home/.local/state/quvexd");
  const int fixed = lumetra::testsupport::FreePort();
  auto run = [&](std::vector<std::string> args) {
    if (GetParam().fixed_port) args.insert(args.begin(), {"-p", std::to_string(fixed)});
    return RunWithNoInput(env, root.Join("work"), root.path(), args);
  };

  Output started = run({"daemon", "start"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  auto pid_files = PidFiles(state);
  ASSERT_EQ(pid_files.size(), 1u) << ::testing::PrintToString(pid_files);
  // quvexd_127-0-0-1_<port>.pid
  const std::string& name = pid_files[0];
  const size_t port_at = name.rfind('_') + 1;
  const int port = std::stoi(name.substr(port_at, name.size() - port_at - 4));
  if (GetParam().fixed_port) { EXPECT_EQ(port, fixed); }

  EXPECT_TRUE(lumetra::testsupport::RunUnprivileged([port] { return SendPlainHttpRequest(port); }));

  const std::string invalid = std::string("level=") + "\xff\xfe" + "high";
  Output refused = run({"recipe", "validate-parameters", "some_recipe", "--param", invalid});
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.out, HasSubstr("is not valid UTF-8"));
  EXPECT_THAT(refused.out, HasSubstr("level=\xef\xbf\xbd\xef\xbf\xbdhigh"));
  Output refused_json = run({"--json", "recipe", "validate-parameters", "some_recipe", "--param=" + invalid});
  EXPECT_NE(refused_json.code, 0);
  auto envelope = nlohmann::json::parse(refused_json.out, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << refused_json.out;
  EXPECT_EQ(envelope["error"].value("message_code", ""), "cli.cmd.common.ARGUMENT_NOT_UTF8");

  // A second request after the first line the daemon wrote to its log.
  EXPECT_TRUE(lumetra::testsupport::RunUnprivileged([port] { return SendPlainHttpRequest(port); }));

  // Only a daemon that still serves answers the stop.
  Output stopped = run({"daemon", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("Shutdown of"));
  if (stopped.code != 0) run({"daemon", "stop", "--force"});
}

INSTANTIATE_TEST_SUITE_P(Ports, DaemonUnderPlainPeers,
                         ::testing::Values(DaemonStartCase{"FixedPort", true}, DaemonStartCase{"AutomaticPort", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Root running quvex with the user's HOME and XDG folders (sudo -E): the
// user has replaced their run store by a link to a tree of root's, open to
// everyone to read as /etc is, holding what looks like a run. The daemon
// does not make that tree private nor start on it, and deleting or listing
// the run through the link fails and leaves it whole.
TEST(QuvexInAUsersHome, ALinkedRunStoreIsNeitherMadePrivateNorDeletedThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  lumetra::clitest::TempDir root("quvex-user-home");
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  lumetra::clitest::PrivateQuvex q(QUVEX_BINARY, root.path());
  const std::string home = root.Join("home");
  fs::create_directories(home + "/.local/share/quvexd");
  for (const std::string& p : {home, home + "/.local", home + "/.local/share", home + "/.local/share/quvexd"}) {
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  }
  const std::string tree = root.Join("roots/runs");
  const std::string run = tree + "/0123456789ab";
  fs::create_directories(run);
  std::ofstream(run + "/metadata.json") << "{}";
  std::ofstream(run + "/manifest.json") << "{}";
  for (const std::string& p : {root.Join("roots"), tree, run}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  for (const std::string& p : {run + "/metadata.json", run + "/manifest.json"}) ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  const std::string link = home + "/.local/share/quvexd/runs";
  ASSERT_EQ(::symlink(tree.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  auto expect_tree_untouched = [&] {
    for (const auto& [p, mode] : std::vector<std::pair<std::string, mode_t>>{
             {tree, 0755}, {run, 0755}, {run + "/metadata.json", 0644}, {run + "/manifest.json", 0644}}) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, mode) << p;
      EXPECT_EQ(st.st_uid, 0u) << p;
    }
  };

  // The daemon refuses the store (its log names the link and its owner)
  // rather than act through it.
  q.Run({"version"});
  expect_tree_untouched();
  std::string logs;
  for (const auto& e : fs::directory_iterator(home + "/.local/state/quvexd")) {
    if (e.path().extension() == ".log") logs += ReadFile(e.path().string());
  }
  EXPECT_THAT(logs, HasSubstr(link + " is a symbolic link that user 65534 controls"));
  Output deleted = q.Run({"run", "delete", "0123456789ab"});
  EXPECT_NE(deleted.code, 0) << deleted.out << deleted.err;
  expect_tree_untouched();
  Output listed = q.Run({"run", "list"});
  EXPECT_THAT(listed.out + listed.err, Not(HasSubstr("0123456789ab")));
  expect_tree_untouched();
  q.StopAndRemove();
}

}  // namespace

namespace {

// Root running quvex with the user's HOME and XDG folders (sudo -E) starts
// the daemon on an automatic port; the user then moves the state folder
// aside and puts a link of their own in its place, so that neither the
// state lock, daemon.json nor the PID file can be read. `daemon stop`, with
// either port and with or without --force, still ends root's daemon, found
// by the lock it holds, and leaves the folder the link names alone.
TEST(QuvexInAUsersHome, RootStopsItsDaemonAfterTheUserSwappedTheStateFolderForALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  // Root's daemon of another home runs all the while and is left running.
  lumetra::clitest::TempDir other_root("quvex-other-home");
  const auto other_env = lumetra::clitest::IsolatedEnvironment(other_root.path());
  auto run_other = [&](std::vector<std::string> args) {
    return RunWithNoInput(other_env, other_root.path(), other_root.path(), args);
  };
  Output other_started = run_other({"daemon", "start"});
  ASSERT_EQ(other_started.code, 0) << other_started.out << other_started.err;
  const std::string other_state = other_root.Join("home/.local/state/quvexd");
  auto other_pid_files = PidFiles(other_state);
  ASSERT_EQ(other_pid_files.size(), 1u) << ::testing::PrintToString(other_pid_files);
  const int other_pid = std::stoi(ReadFile(other_state + "/" + other_pid_files[0]));

  struct Case {
    const char* name;
    bool fixed_port;
    bool force;
  };
  for (const Case& c : {Case{"automatic port", false, false}, Case{"automatic port, --force", false, true},
                        Case{"fixed port", true, false}, Case{"fixed port, --force", true, true}}) {
    SCOPED_TRACE(c.name);
    const bool force = c.force;
    const int fixed = lumetra::testsupport::FreePort();
    lumetra::clitest::TempDir root("quvex-swapped-state");
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const auto env = lumetra::clitest::IsolatedEnvironment(root.path());
    const std::string home = root.Join("home");
    fs::create_directories(home + "/.config/quvexd");
    lumetra::testsupport::WriteFile(home + "/.config/quvexd/targets.json",
                                    R"({"default":"here","targets":{"here":{"type":"local","value":{}}}})");
    fs::create_directories(home + "/.local/state");
    fs::create_directories(root.Join("work"));
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    auto run = [&](std::vector<std::string> args) {
      if (c.fixed_port) args.insert(args.begin(), {"-p", std::to_string(fixed)});
      return RunWithNoInput(env, root.Join("work"), root.path(), args);
    };

    Output started = run({"daemon", "start"});
    ASSERT_EQ(started.code, 0) << started.out << started.err;
    const std::string state = home + "/.local/state/quvexd";
    auto pid_files = PidFiles(state);
    ASSERT_EQ(pid_files.size(), 1u) << ::testing::PrintToString(pid_files);
    const int pid = std::stoi(ReadFile(state + "/" + pid_files[0]));
    ASSERT_GT(pid, 1);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);

    // The user's swap: the folder moves aside, and a link they own that names
    // a folder of root's takes its name.
    const std::string roots = root.Join("roots/state");
    fs::create_directories(roots);
    ASSERT_EQ(::rename(state.c_str(), (state + ".aside").c_str()), 0);
    ASSERT_EQ(::symlink(roots.c_str(), state.c_str()), 0);
    ASSERT_EQ(::lchown(state.c_str(), 65534, 65534), 0);

    std::vector<std::string> stop = {"daemon", "stop"};
    if (force) stop.push_back("--force");
    Output stopped = run(stop);
    EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("Shutdown of"));
    // The daemon has ended: its process descriptor reads as ready.
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, stopped.code == 0 ? 30'000 : 0) == 1;
    EXPECT_TRUE(ended);
    if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
    EXPECT_TRUE(fs::is_empty(roots));
    struct stat st {};
    ASSERT_EQ(::stat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(::kill(other_pid, 0), 0) << "the daemon of the other home was stopped";
  }
  Output other_stopped = run_other({"daemon", "stop"});
  EXPECT_EQ(other_stopped.code, 0) << other_stopped.out << other_stopped.err;
}

// The same swap when the kernel's records name no daemon of that state
// folder, or more than one: `daemon stop` signals none, says that the state
// folder is a link the user controls and how to end the daemon (the pids
// when there are several), and never tells root to run it as the user.
TEST(QuvexInAUsersHome, RootIsToldHowToEndItsDaemonWhenTheSwappedStateFolderNamesNone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  struct Case {
    const char* name;
    int daemons;  // started before the swap, each with its own state folder
    bool fixed_port;
    bool force;
  };
  for (const Case& c : {Case{"no daemon", 0, false, false}, Case{"no daemon, --force", 0, false, true},
                        Case{"no daemon, fixed port, --force", 0, true, true},
                        Case{"two daemons of the same home", 2, false, false},
                        Case{"two daemons of the same home, --force", 2, false, true}}) {
    SCOPED_TRACE(c.name);
    lumetra::clitest::TempDir root("quvex-swapped-none");
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const auto env = lumetra::clitest::IsolatedEnvironment(root.path());
    const std::string home = root.Join("home");
    fs::create_directories(home + "/.config/quvexd");
    fs::create_directories(home + "/.local/state");
    fs::create_directories(root.Join("work"));
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const int fixed = lumetra::testsupport::FreePort();
    auto run = [&](std::vector<std::string> args) {
      if (c.fixed_port) args.insert(args.begin(), {"-p", std::to_string(fixed)});
      return RunWithNoInput(env, root.Join("work"), root.path(), args);
    };
    const std::string state = home + "/.local/state/quvexd";
    // Each daemon's folder is moved aside before the next starts, so that
    // each holds a lifetime lock of its own and started with this home.
    std::vector<int> pids, pidfds;
    for (int i = 0; i < c.daemons; ++i) {
      Output started = run({"daemon", "start"});
      ASSERT_EQ(started.code, 0) << started.out << started.err;
      auto pid_files = PidFiles(state);
      ASSERT_EQ(pid_files.size(), 1u) << ::testing::PrintToString(pid_files);
      pids.push_back(std::stoi(ReadFile(state + "/" + pid_files[0])));
      pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pids.back(), 0)));
      ASSERT_GE(pidfds.back(), 0) << std::strerror(errno);
      ASSERT_EQ(::rename(state.c_str(), (state + ".aside" + std::to_string(i)).c_str()), 0);
    }
    const std::string roots = root.Join("roots/state");
    fs::create_directories(roots);
    ASSERT_EQ(::symlink(roots.c_str(), state.c_str()), 0);
    ASSERT_EQ(::lchown(state.c_str(), 65534, 65534), 0);

    std::vector<std::string> stop = {"daemon", "stop"};
    if (c.force) stop.push_back("--force");
    Output stopped = run(stop);
    EXPECT_NE(stopped.code, 0) << stopped.out << stopped.err;
    // What the command answers, without the lines it logs on the way.
    std::string said;
    std::istringstream lines(stopped.out + stopped.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("time=", 0) != 0) said += line + "\n";
    }
    EXPECT_THAT(said, HasSubstr("`" + state + "` is a symbolic link that user 65534 controls")) << said;
    EXPECT_THAT(said, Not(HasSubstr("run the command as that user instead"))) << said;
    EXPECT_THAT(said, Not(HasSubstr("Shutdown of"))) << said;
    if (c.daemons == 0) {
      EXPECT_THAT(said, HasSubstr("Lumetra daemon that uses it was found")) << said;
      EXPECT_THAT(said, HasSubstr("kill <pid>")) << said;
    } else {
      // Named in ascending order.
      const int low = std::min(pids[0], pids[1]), high = std::max(pids[0], pids[1]);
      EXPECT_THAT(said, HasSubstr("processes " + std::to_string(low) + " and " + std::to_string(high))) << said;
      EXPECT_THAT(said, HasSubstr("`kill " + std::to_string(low) + " " + std::to_string(high) + "`")) << said;
    }
    // Neither daemon was signalled: both still run, and are ended here.
    for (size_t i = 0; i < pidfds.size(); ++i) {
      pollfd p{pidfds[i], POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "daemon " << pids[i] << " was stopped";
      ::syscall(SYS_pidfd_send_signal, pidfds[i], SIGKILL, nullptr, 0);
      pollfd ended{pidfds[i], POLLIN, 0};
      EXPECT_EQ(::poll(&ended, 1, 30'000), 1);
      ::close(pidfds[i]);
    }
    EXPECT_TRUE(fs::is_empty(roots));
  }
}

}  // namespace
