#include "quarv-cli/cmd/root.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-engine/message/message.h"

namespace lumetra::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clitest::IsolateUserDirectories(env_, dir_);
    serverconfig::SetStartDefaultsForTest({2, dir_.Join("data/quvexd"), dir_.Join("config/quvexd"), "/t/tools"});
    testhooks::ResetConfig();
  }
  void TearDown() override {
    testhooks::ResetConfig();
    serverconfig::SetStartDefaultsForTest({});
  }

  // Builds a root with `groups`, runs `args`, and keeps what it printed.
  int Run(const std::vector<std::string>& args, const CommandGroups& groups = {}) {
    auto root = NewRootCmd(groups);
    EXPECT_TRUE(root.ok());
    out_.str("");
    err_.str("");
    (*root)->SetOut(&out_);
    (*root)->SetErr(&err_);
    int code = Execute(**root, args);
    testhooks::ResetConfig();
    return code;
  }

  static CommandFactory Failing(Error err) {
    return [err] {
      auto c = std::make_unique<cli::Command>("fail");
      c->short_desc = "Fails.";
      c->run = [err](cli::Command&, const std::vector<std::string>&) { return err; };
      return c;
    };
  }

  clitest::TempDir dir_;
  clitest::ScopedEnv env_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(RootTest, ExitCodeFollowsTheSeverity) {
  struct Case {
    std::string name;
    Error err;
    int code;
  };
  Error warning = message::New("engine.render.compatibility.indeterminable.TOO_NEW");
  std::vector<Case> cases = {
      {"none", nullptr, 0},
      {"plain", errors::New("x"), 1},
      {"error message", message::New("cli.cmd.validation.INVALID_PORT_RANGE"), 1},
      {"info message", message::New("cli.cmd.daemon.stop.NO_RESPONSIVE_DAEMON"), 0},
      {"warning message", warning, 0},
      {"wrapped warning", errors::Wrap("outer", warning), 0},
      {"unknown key", message::New("cli.cmd.not.A_REAL_KEY"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DetermineExitCodeForError(c.err), c.code) << c.name;
}

TEST_F(RootTest, WarningIsPrintedOnceAndExitsZero) {
  CommandGroups groups;
  groups.groups.push_back(
      Failing(message::WithMetadata(message::New("engine.render.compatibility.indeterminable.TOO_NEW"),
                                    {{"runID", "r1"}, {"runVersion", "9"}, {"currentEngineVersion", "1"}})));
  EXPECT_EQ(Run({"fail"}, groups), 0);
  std::string text = out_.str();
  EXPECT_THAT(text, StartsWith("[Warning]: Orvane Lumetra cannot verify whether your current version can render "
                               "run `r1`.\n[Explanation]: "));
  EXPECT_EQ(text.find("[Warning]"), text.rfind("[Warning]"));
}

TEST_F(RootTest, AlreadyHandledFailureIsNotPrintedAgain) {
  CommandGroups groups;
  groups.groups.push_back(Failing(errors::New("CLI error already handled")));
  EXPECT_EQ(Run({"fail"}, groups), 1);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RootTest, HostOtherThanLoopbackNeedsAnExplicitPort) {
  struct Case {
    std::vector<std::string> args;
    std::string env_host;
    int code;
    std::string host;  // expected metadata, "" when the check passes
  };
  std::vector<Case> cases = {
      {{"commands", "-s", "10.0.0.5"}, "", 1, "10.0.0.5"},
      {{"commands", "--server-hostname", "localhost"}, "", 1, "localhost"},
      {{"commands", "-s", "::1"}, "", 1, "::1"},
      {{"commands", "-s", "10.0.0.5", "-p", "7000"}, "", 0, ""},
      {{"commands", "-s", ""}, "", 0, ""},
      {{"commands", "-s", "127.0.0.1"}, "", 0, ""},
      {{"commands"}, "192.168.1.9", 1, "192.168.1.9"},
  };
  for (const auto& c : cases) {
    clitest::ScopedEnv env;
    if (!c.env_host.empty()) env.Set("QUVEXD_SERVER_HOSTNAME", c.env_host);
    EXPECT_EQ(Run(c.args), c.code) << ::testing::PrintToString(c.args);
    if (!c.host.empty()) {
      EXPECT_THAT(out_.str(), StartsWith("[Error]: `--server-hostname` requires an explicit port.\n"));
      EXPECT_THAT(out_.str(), HasSubstr("`--server-hostname` is set to `" + c.host + "`"));
      EXPECT_THAT(out_.str(), HasSubstr("[Code]: cli.cmd.daemon.SERVER_HOSTNAME_REQUIRES_EXPLICIT_PORT\n"));
    }
  }
}

TEST_F(RootTest, ServerPortFlagMustBeAPort) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  std::vector<Case> cases = {
      {{"commands", "--server-port", "70000"}, "[Error]: Invalid port value."},
      {{"commands", "-p", "-1"}, "[Error]: Invalid port value."},
      {{"commands", "--server-port", "abc"}, "invalid argument \"abc\" for \"-p, --server-port\" flag: not an integer"},
      {{"commands", "--server-port"}, "flag needs an argument: --server-port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << ::testing::PrintToString(c.args);
    EXPECT_THAT(out_.str(), StartsWith(c.first_line + "\n")) << out_.str();
  }
  EXPECT_EQ(Run({"commands", "--server-port", "70000"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("The value `70000` for the `--server-port` flag is invalid."));
}

TEST_F(RootTest, ConfigurationLoadsOnceAndABrokenFileIsAnError) {
  std::string path = dir_.Write("config/quvexd/quvex.yml", "server-port: [1,\n");
  EXPECT_EQ(Run({"config", "print"}), 1);
  EXPECT_THAT(out_.str(), StartsWith("cannot parse configuration file \"" + path + "\": line "));
  EXPECT_EQ(Run({"--json", "config", "print"}), 1);
  auto j = nlohmann::json::parse(out_.str());
  EXPECT_THAT(j["error"]["message"].get<std::string>(), HasSubstr("cannot parse configuration file"));

  dir_.Write("config/quvexd/quvex.yml", "server-port: 7000\nlog-level: nonsense\n");
  EXPECT_EQ(Run({"commands"}), 0);                        // a bad log level only warns
  EXPECT_EQ(configstore::Global().AllKeys().size(), 0u);  // reset after each run
  ASSERT_EQ(InitConfig(path), nullptr);
  EXPECT_EQ(*configstore::Global().GetInt("server-port"), 7000);
  dir_.Write("config/quvexd/quvex.yml", "server-port: 8000\n");
  ASSERT_EQ(InitConfig(path), nullptr);  // already loaded: not read again
  EXPECT_EQ(*configstore::Global().GetInt("server-port"), 7000);
}

// The commands that help to repair a broken file go on with a warning.
TEST_F(RootTest, BrokenConfigFileOnlyWarnsForTheRepairCommands) {
  std::string path = dir_.Write("config/quvexd/quvex.yml", "server-port: [1,\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"help", "config"}, {"commands"}, {"completion", "bash"}, {"config", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(Run(args), 0) << out_.str();
    EXPECT_THAT(err_.str(), StartsWith("Warning. Non-fatal error: cannot parse configuration file \"" + path +
                                       "\": line "));
    const std::string err = err_.str();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "warned once: " << err;
    EXPECT_THAT(out_.str(), Not(HasSubstr("cannot parse")));
    EXPECT_FALSE(out_.str().empty());
  }
}

TEST_F(RootTest, MissingOrEmptyConfigPathReadsNoFile) {
  EXPECT_EQ(Run({"--config", dir_.Join("absent.yml"), "commands"}), 0);
  EXPECT_EQ(Run({"--config", "", "commands"}), 0);
}

TEST_F(RootTest, ConfigPathWithTildeIsUnderTheHomeDirectory) {
  dir_.Write("mine.toml", "server-hostname = 'example.org'\n");
  EXPECT_EQ(Run({"--config", "~/mine.toml", "commands"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("`example.org`"));
}

TEST_F(RootTest, NoArgumentsAndGroupsWithoutActionPrintTheRootHelp) {
  EXPECT_EQ(Run({}), 0);
  std::string root_help = out_.str();
  EXPECT_THAT(root_help, StartsWith("A command-line interface and gRPC server daemon for Orvane Lumetra.\n\nUsage:\n"
                                    "  quvex [command] [operation]\n"));
  EXPECT_THAT(root_help, HasSubstr("Config: View and update configuration. \n  config     print "));
  EXPECT_THAT(root_help, HasSubstr("Help: \n  commands    Print a list of commands supported by this tool.\n"
                                   "  completion  Generate shell completion script for simplified CLI usage.\n"
                                   "  help        Help about any command\n"));
  EXPECT_THAT(root_help, Not(HasSubstr("daemon-autostart")));
  EXPECT_THAT(root_help, Not(HasSubstr("__complete")));
  EXPECT_EQ(Run({"help"}), 0);
  EXPECT_EQ(out_.str(), root_help);
  EXPECT_EQ(Run({"config"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("View configuration options and current values, and update supported settings."
                                     "\n\nUsage:\n  quvex config [command] [operation]\n"));
}

TEST_F(RootTest, HiddenAutostartFlagIsAccepted) {
  EXPECT_EQ(Run({"--daemon-autostart=false", "commands"}), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "all"}, {"config", "print", "-h"}}) {
    Run(args);
    EXPECT_THAT(out_.str(), Not(HasSubstr("daemon-autostart"))) << ::testing::PrintToString(args);
  }
}

TEST_F(RootTest, UnknownCommandOrFlagIsAUsageError) {
  EXPECT_EQ(Run({"bogus"}), 1);
  EXPECT_EQ(out_.str(), "unknown command \"bogus\" for \"quvex\"\n");
  EXPECT_EQ(Run({"confg"}), 1);
  EXPECT_THAT(out_.str(), StartsWith("unknown command \"confg\" for \"quvex\"\n\nDid you mean this?\n\tconfig\n"));
  EXPECT_EQ(Run({"commands", "--bogus"}), 1);
  EXPECT_EQ(out_.str(), "unknown flag: --bogus\n");
}

TEST_F(RootTest, PersistentFlagsWorkBeforeAndAfterTheCommand) {
  EXPECT_EQ(Run({"-p", "7000", "config", "print", "--list"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("Config File Variable: server-port\nEnvironment Variable: QUVEXD_SERVER_PORT\n"
                                    "Current Value: 7000\n"));
  EXPECT_EQ(Run({"config", "print", "--list", "--server-port=7001"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("Current Value: 7001\n"));
}

}  // namespace
}  // namespace lumetra::cmd
