/*
 * Checks the daemon command's start and stop subcommands by running whole command lines in-process
 * against fakes, so no real daemon is started or stopped. The fixture builds a root command around
 * a fake starter, executes the arguments, captures the printed text in one stream and returns the
 * exit code; the fakes record what the command asked of them and return whatever result the test
 * has set. The stop tests extend that fixture with a fake connector and a fake shutter. Fakes live
 * as long as the test while output and configuration are reset around each run, so a test that
 * runs several commands clears the recorded calls itself when it compares them again.
 */
#include "quarv-cli/cmd/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <grpcpp/grpcpp.h>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/root.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::daemoncmd {
namespace {

using ::testing::HasSubstr;

// Records what the command asks of the daemon client.
class FakeStarter final : public DaemonStarter {
 public:
  // One word per call, in call order, so a comparison with a one-element list also proves that no
  // other mode was entered.
  std::vector<std::string> calls;
  // The settings of the latest call, kept even when that call returns an error.
  grpcserver::GrpcServerConfig last;
  // False plays a daemon that was already running; the child mode has no such result and ignores
  // it.
  bool started = true;
  // Empty by default, which counts as success. Once set, it is returned by all three modes and
  // takes precedence over `started`.
  Error fail;

  Error RunDaemonChild(const grpcserver::GrpcServerConfig& c) override {
    calls.push_back("child");
    last = c;
    return fail;
  }
  Result<bool> StartBackgroundDaemon(const grpcserver::GrpcServerConfig& c) override {
    calls.push_back("background");
    last = c;
    // Tested after the call is recorded, so a failing start still shows up in `calls`.
    if (fail) return fail;
    return started;
  }
  Result<bool> StartForegroundDaemon(const grpcserver::GrpcServerConfig& c) override {
    calls.push_back("foreground");
    last = c;
    if (fail) return fail;
    return started;
  }
};

class DaemonCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clitest::IsolateUserDirectories(env_, dir_);
    // The 3 and the data folder come back as the defaults of `--jobs` and `--data-dir` in
    // StartFlagsAndTexts. The defaults are set outside the fixture, so TearDown has to put empty
    // ones back or they would reach the next test.
    serverconfig::SetStartDefaultsForTest({3, dir_.Join("data/quvexd"), dir_.Join("config/quvexd"), "/t/tools"});
    cmd::testhooks::ResetConfig();
  }
  void TearDown() override {
    cmd::testhooks::ResetConfig();
    serverconfig::SetStartDefaultsForTest({});
  }

  // Runs one command line against a newly built root command, so flag values parsed by an earlier
  // run cannot carry over. The check on the root is an EXPECT because GoogleTest's ASSERT macros
  // cannot be used in a function that returns a value.
  int Run(const std::vector<std::string>& args) {
    cmd::CommandGroups groups;
    groups.daemon = [this] { return NewDaemonCmd(starter_); };
    auto root = cmd::NewRootCmd(groups);
    EXPECT_TRUE(root.ok());
    // Empties the stream first, so that afterwards it holds the text of this run alone and can be
    // compared whole.
    out_.str("");
    (*root)->SetOut(&out_);
    int code = cmd::Execute(**root, args);
    // Tests call Run several times; without this reset, configuration left by one command line
    // could affect the next within the same test.
    cmd::testhooks::ResetConfig();
    return code;
  }

  // Members are destroyed in reverse order, so `env_` goes before the folder it was set up with.
  clitest::TempDir dir_;
  clitest::ScopedEnv env_;
  std::ostringstream out_;
  // Shared with the command, which lets a test change the fake's answers before a run and read its
  // records after it.
  std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>();
};

TEST_F(DaemonCmdTest, StartFlagsAndTexts) {
  auto daemon = NewDaemonCmd(starter_);
  const std::string name = terminology::GetProductFullName();
  EXPECT_EQ(daemon->short_desc, "Manage the " + name + " CLI service as a daemon.");
  EXPECT_EQ(daemon->long_desc,
            "This command allows you to manage the gRPC server as a daemon,\n"
            "\trunning in the background. gRPC clients can then interact with the underlying\n"
            "\tengine in a way that adheres to the standards and idioms of multiple programming\n"
            "\tlanguages.");
  EXPECT_EQ(daemon->annotations.at("GroupAnnotation"), "daemon");
  // The parent only groups its subcommands and has no action of its own.
  EXPECT_FALSE(daemon->Runnable());
  auto subs = daemon->Commands();
  ASSERT_EQ(subs.size(), 2u);
  cli::Command* start = subs[0];
  EXPECT_EQ(start->Name(), "start");
  cli::Command* stop = subs[1];
  EXPECT_EQ(stop->Name(), "stop");
  EXPECT_EQ(stop->short_desc, "Stop a running daemon.");
  EXPECT_EQ(stop->long_desc,
            "Shut down a running daemon (background process). The daemon tries\n"
            "\t\tto shut down gracefully, meaning that it waits for all ongoing Remote\n"
            "\t\tProcedure Calls (RPCs) to finish before shutting down, unless you use\n"
            "\t\tthe --force flag. If you include the --force flag in the command, the\n"
            "\t\tdaemon stops all ongoing RPCs without waiting for them to finish and\n"
            "\t\tshuts down immediately.");
  EXPECT_EQ(stop->annotations.at("GroupAnnotation"), "daemonSub");
  ASSERT_NE(stop->Flags().Lookup("force"), nullptr);
  EXPECT_EQ(stop->Flags().Lookup("force")->Shorthand(), "f");
  EXPECT_EQ(start->short_desc, "Start the " + name + " CLI daemon.");
  EXPECT_EQ(start->annotations.at("GroupAnnotation"), "daemonSub");

  // The default is held as JSON so that one table can mix booleans, numbers and strings.
  struct FlagCase {
    std::string name;
    std::string shorthand;
    nlohmann::json def;
    bool hidden;
  };
  // Compared by position, so the order matters as well as the content. The `-p` address flag is
  // absent because it is not one of start's own flags, although a full command line accepts it
  // there.
  std::vector<FlagCase> flags = {
      {"block", "b", false, false},
      {"daemon-child", "", false, true},
      {"log-file", "", "stdout", false},
      {"log-level", "", "info", false},
      {"data-dir", "", dir_.Join("data/quvexd"), false},
      {"deployment-tools-dir", "", "", false},
      {"jobs", "j", 3, false},
      {"http-port", "", 0, false},
      {"http-chunk-bytes", "", 1048576, false},
  };
  auto all = start->Flags().All();
  // Fatal on a mismatch, since the loop indexes both lists with the same counter.
  ASSERT_EQ(all.size(), flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    SCOPED_TRACE(flags[i].name);
    EXPECT_EQ(all[i]->Name(), flags[i].name);
    EXPECT_EQ(all[i]->Shorthand(), flags[i].shorthand);
    EXPECT_EQ(all[i]->DefaultValue(), flags[i].def);
    EXPECT_EQ(all[i]->hidden, flags[i].hidden);
  }
  EXPECT_THAT(start->Flags().Lookup("log-file")->Usage(), HasSubstr("'" + dir_.Join("state/quvexd") + "'"));
}

// No host, log file or data folder is given, so those expectations cover defaults, while the
// others cover values passed through from flags. A successful foreground start prints nothing.
TEST_F(DaemonCmdTest, BlockServesInTheForegroundWithTheGivenSettings) {
  ASSERT_EQ(Run({"daemon", "start", "--block", "-p", "50123", "--http-port", "8099", "-j", "5", "--log-level", "debug",
                 "--http-chunk-bytes", "4096"}),
            0)
      << out_.str();
  ASSERT_EQ(starter_->calls, std::vector<std::string>{"foreground"});
  const auto& c = starter_->last;
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.Port, 50123);
  EXPECT_EQ(c.HttpPort, 8099);
  EXPECT_EQ(c.HttpChunkBytes, 4096);
  EXPECT_EQ(c.ParallelJobs, 5u);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.LogPath, "stdout");
  EXPECT_EQ(c.DataDirectory, dir_.Join("data/quvexd"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DaemonCmdTest, ModesReachTheirOperation) {
  struct Case {
    std::vector<std::string> args;
    std::string call;
  };
  // `--daemon-child` wins over `--block` when both are given, and no mode flag means background.
  std::vector<Case> cases = {
      {{"daemon", "start", "--block"}, "foreground"},
      {{"daemon", "start"}, "background"},
      {{"daemon", "start", "--daemon-child"}, "child"},
      {{"daemon", "start", "--block", "--daemon-child"}, "child"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    starter_->calls.clear();
    EXPECT_EQ(Run(c.args), 0) << out_.str();
    EXPECT_EQ(starter_->calls, std::vector<std::string>{c.call});
  }
}

// Finding a daemon already there is a success with exit code 0; only the text form mentions it.
TEST_F(DaemonCmdTest, AlreadyRunningIsReportedExceptInJSON) {
  starter_->started = false;
  EXPECT_EQ(Run({"daemon", "start", "--block"}), 0);
  EXPECT_EQ(out_.str(), terminology::GetProductFullName() + " daemon is already running.\n");
  EXPECT_EQ(Run({"daemon", "start", "--block", "--json"}), 0);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(DaemonCmdTest, BadSettingsFailBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Port numbers end at 65535, so 70000 and 70001 are both out of range. The `-4` after `-j` must
  // be read as the flag's value, not as another flag, to give the expected message.
  std::vector<Case> cases = {
      {{"daemon", "start", "--block", "--jobs", "0"},
       "invalid argument \"0\" for \"-j, --jobs\" flag: must be a positive integer"},
      {{"daemon", "start", "--block", "-j", "-4"},
       "invalid argument \"-4\" for \"-j, --jobs\" flag: must be a positive integer"},
      {{"daemon", "start", "--block", "--server-port", "70000"}, "70000"},
      {{"daemon", "start", "--block", "--http-port", "70001"}, "70001"},
      {{"daemon", "start", "--block", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    starter_->calls.clear();
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_THAT(out_.str(), HasSubstr(c.text));
    // Proves that the arguments are rejected before any mode of the starter is reached.
    EXPECT_TRUE(starter_->calls.empty());
  }
}

TEST_F(DaemonCmdTest, StartFailureIsReturned) {
  starter_->fail = message::Wrap("cli.service.server.CANNOT_START_NEW_SERVER", errors::New("no luck"));
  EXPECT_EQ(Run({"daemon", "start", "--block"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("cannot start a new server"));
}

TEST_F(DaemonCmdTest, DefaultGroupsHaveTheDaemonCommand) {
  struct NoServing final : client::ForegroundServerRunner {
    Error Run(const grpcserver::GrpcServerConfig&) override { return errors::New("not served in a test"); }
  };
  // Uses the root's own command groups instead of a replaced one. Find only resolves the command
  // and does not execute it, so the runner is there just to build the root.
  auto root = cmd::NewRootCmd(std::make_shared<NoServing>());
  ASSERT_TRUE(root.ok());
  auto [found, rest] = (*root)->Find({"daemon", "start", "--block"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->CommandPath(), terminology::GetProductBinaryName() + " daemon start");
}

TEST_F(DaemonCmdTest, TheStarterOfThisBuildReportsWhatTheClientDid) {
  struct Foreground final : client::ForegroundServerRunner {
    Error result;
    int runs = 0;
    Error Run(const grpcserver::GrpcServerConfig&) override {
      ++runs;
      return result;
    }
  };
  struct Background final : client::BackgroundServerRunner {
    Error Run(const grpcserver::GrpcServerConfig&) override { return errors::New("no child"); }
    Error StartDaemonChild(const grpcserver::GrpcServerConfig&) override { return errors::New("no child"); }
  };
  auto fg = std::make_shared<Foreground>();
  // Puts the real starter and client over fake runners. The test keeps `fg`, so it can change the
  // result between calls and count the runs.
  AutostartStarter starter(std::make_shared<client::AutostartClient>(std::make_shared<Background>(), fg, nullptr));
  grpcserver::GrpcServerConfig c;
  c.Host = "127.0.0.1";
  c.Port = 50999;  // an explicit port: served here directly
  auto served = starter.StartForegroundDaemon(c);
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(*served);
  fg->result = errors::New("listen failed");
  auto failed = starter.StartForegroundDaemon(c);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error()->Text(), "listen failed");
  auto background = starter.StartBackgroundDaemon(c);
  ASSERT_FALSE(background.ok());
  EXPECT_EQ(background.error()->Text(), "no child");
  // Two foreground calls, one served and one failed, make 2; the background call went to the other
  // runner and must not add a third.
  EXPECT_EQ(fg->runs, 2);
}

// ------------------------------------------------------------------ daemon stop

class FakeConnector final : public ClientConnector {
 public:
  std::vector<std::pair<std::string, int64_t>> calls;
  Error fail;
  Result<quarvproto::QuarvClient> QuarvClient(const std::string& host, int64_t port) override {
    calls.emplace_back(host, port);
    if (fail) return fail;
    // A client that is never used for a real call.
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials())));
  }
};

// The two ways to stop leave different records: a kill carries its address, while a shutdown gets
// only a client, so its address has to be checked through the connector's calls.
class FakeShutter final : public ServerShutter {
 public:
  std::vector<std::string> calls;
  Error fail;
  Error Kill(const std::string& host, int64_t port) override {
    calls.push_back("kill " + host + " " + std::to_string(port));
    return fail;
  }
  Error Shutdown(const quarvproto::QuarvClient&) override {
    calls.push_back("shutdown");
    return fail;
  }
};

class DaemonStopTest : public DaemonCmdTest {
 protected:
  // Like Run, but injects the connector and shutter too and puts `daemon stop` in front:
  // `Stop({"-p", "50123"})` executes `daemon stop -p 50123`.
  int Stop(const std::vector<std::string>& args) {
    cmd::CommandGroups groups;
    groups.daemon = [this] { return NewDaemonCmd(starter_, connector_, shutter_); };
    auto root = cmd::NewRootCmd(groups);
    EXPECT_TRUE(root.ok());
    out_.str("");
    (*root)->SetOut(&out_);
    std::vector<std::string> full = {"daemon", "stop"};
    full.insert(full.end(), args.begin(), args.end());
    int code = cmd::Execute(**root, full);
    cmd::testhooks::ResetConfig();
    return code;
  }

  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeShutter> shutter_ = std::make_shared<FakeShutter>();
};

// With no address given and none on record, stop neither connects nor kills, and still exits with
// 0.
TEST_F(DaemonStopTest, NoRecordedDaemonIsNotAFailure) {
  EXPECT_EQ(Stop({}), 0);
  EXPECT_EQ(out_.str(), "No running " + terminology::GetProductFullName() + " daemon was found.\n");
  EXPECT_EQ(Stop({"--json"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(connector_->calls.empty());
  EXPECT_TRUE(shutter_->calls.empty());
}

TEST_F(DaemonStopTest, AnExplicitAddressIsAskedToShutDown) {
  EXPECT_EQ(Stop({"-p", "50123"}), 0) << out_.str();
  ASSERT_EQ(connector_->calls.size(), 1u);
  // The port is written as int64_t so that the pair has the same type as the recorded one.
  EXPECT_EQ(connector_->calls[0], std::make_pair(std::string("127.0.0.1"), int64_t{50123}));
  EXPECT_EQ(shutter_->calls, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(out_.str(), "Shutdown of " + terminology::GetProductFullName() + " gRPC daemon complete.\n");

  shutter_->calls.clear();
  // `--force` goes through Kill instead of Shutdown. The completion text is printed even with
  // `--json`, unlike the text for no running daemon.
  EXPECT_EQ(Stop({"-p", "50123", "--force", "--json"}), 0);
  EXPECT_EQ(shutter_->calls, std::vector<std::string>{"kill 127.0.0.1 50123"});
  EXPECT_EQ(out_.str(), "Shutdown of " + terminology::GetProductFullName() + " gRPC daemon complete.\n");
}

TEST_F(DaemonStopTest, AnUnresponsiveDaemonIsInformationNamingItsAddress) {
  // The metadata says `x`, so the addresses expected below cannot come from this error; the
  // command has to supply the one it was asked to stop. An IPv6 host is bracketed to keep it apart
  // from the port, as in `[::1]:50124`.
  connector_->fail = message::WithMetadata(message::New("engine.grpcconnection.SERVER_DID_NOT_RESPOND"),
                                           {{"serverAddress", "x"}, {"timeout", "500ms"}});
  struct Case {
    std::vector<std::string> args;
    std::string address;
  };
  for (const Case& c : std::vector<Case>{{{"-p", "50123"}, "`127.0.0.1:50123`"},
                                         {{"-s", "::1", "-p", "50124"}, "`[::1]:50124`"}}) {
    EXPECT_EQ(Stop(c.args), 0);
    EXPECT_THAT(out_.str(), HasSubstr("[Info]"));
    EXPECT_THAT(out_.str(), HasSubstr(c.address));
    EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("complete")));
  }
  EXPECT_TRUE(shutter_->calls.empty());
}

TEST_F(DaemonStopTest, OtherFailuresAreReturned) {
  shutter_->fail = errors::New("open /state/quvexd_127-0-0-1_50123.pid: no such file or directory");
  EXPECT_EQ(Stop({"-p", "50123", "--force"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("no such file or directory"));
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("complete")));
}

// The match is on the message's key, found through plain and message wrapping alike. A plain error
// whose text merely equals the key does not count, nor does another message or a null error.
TEST(DaemonNotResponsive, OnlyTheNoResponseMessageCounts) {
  const Error no_response = message::New("engine.grpcconnection.SERVER_DID_NOT_RESPOND");
  EXPECT_TRUE(DaemonNotResponsive(no_response));
  EXPECT_TRUE(DaemonNotResponsive(errors::Wrap("connect", no_response)));
  EXPECT_TRUE(DaemonNotResponsive(message::Wrap("cli.service.server.CANNOT_START_NEW_SERVER", no_response)));
  EXPECT_FALSE(DaemonNotResponsive(message::New("engine.grpcconnection.CREATE_CLIENT")));
  EXPECT_FALSE(DaemonNotResponsive(errors::New("engine.grpcconnection.SERVER_DID_NOT_RESPOND")));
  EXPECT_FALSE(DaemonNotResponsive(nullptr));
}

}  // namespace
}  // namespace lumetra::daemoncmd
