// The real `quvex` program finding, starting and stopping its daemon:
// `version`, `daemon start`, `daemon stop` and `config get/set --telemetry`,
// each run as its own process against the daemon a previous run left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/cliversion/process_test_support.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string& Name() { return terminology::GetProductFullName(); }

// GoogleTest makes a new fixture for each test, and with it a new `box_`. Inside one test the
// state carries over from command to command, which is what these tests are about: one run leaves
// a daemon, the next has to find it.
class DaemonLifecycleTest : public ::testing::Test {
 protected:
  // Whether another process holds the daemon's lifetime lock.
  bool LifetimeLockHeld() {
    const std::string path = box_.StateDir() + "/daemon.running.lock";
    // O_CREAT lets the probe work before any daemon has run: the file is made, nobody has it
    // locked, and the answer is false.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Tries to take the lock without waiting; failing to get it means that another open of the
    // file holds it. When the attempt succeeds, closing the descriptor drops the lock again, so
    // the probe does not keep a daemon from taking it later.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  std::string DaemonJSON() const { return box_.StateDir() + "/daemon.json"; }

  // Checks that one PID is recorded and that its process runs. The list is returned so that a test
  // can later compare it, to show that the same daemon still serves, or wait for that process to
  // go.
  std::vector<pid_t> OneDaemon() {
    auto pids = box_.DaemonPids();
    EXPECT_EQ(pids.size(), 1u);
    for (pid_t p : pids) EXPECT_TRUE(processtest::Sandbox::Alive(p));
    return pids;
  }

  processtest::Sandbox box_;
};

TEST_F(DaemonLifecycleTest, VersionStartsADaemonReusesItAndStopEndsIt) {
  const std::string versions =
      Name() + " CLI version: " + ENGINE_VERSION + "\n" + Name() + " daemon version: " + ENGINE_VERSION + "\n";

  auto first = box_.Run({"version"});
  ASSERT_EQ(first.code, 0) << first.out;
  // The start notice precedes the versions in this run alone. The second run must print the
  // versions and nothing more, which together with the unchanged PID shows that no other daemon
  // was started.
  EXPECT_EQ(first.out, "Daemon process started; to stop call `quvex daemon stop`.\n" + versions);
  auto daemon = OneDaemon();
  EXPECT_TRUE(fs::exists(DaemonJSON()));
  EXPECT_TRUE(LifetimeLockHeld());

  auto second = box_.Run({"version"});
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(second.out, versions);
  EXPECT_EQ(box_.DaemonPids(), daemon) << "the running daemon is reused";

  auto json = box_.Run({"version", "--json"});
  ASSERT_EQ(json.code, 0) << json.out;
  auto envelope = nlohmann::json::parse(json.out);
  EXPECT_EQ(envelope["code"], "0");
  EXPECT_EQ(envelope["data"], (nlohmann::json{{"cli_version", ENGINE_VERSION}, {"daemon_version", ENGINE_VERSION}}));
  EXPECT_EQ(envelope["grpc_info"]["grpc_code"], "OK");
  EXPECT_EQ(json.out.back(), '\n');
  // The first newline must also be the last character. For a line of 10 characters plus its
  // newline, find gives 10 and size is 11, so 10 equals 11 - 1; an envelope spread over several
  // lines would have an earlier newline.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "exactly one line";

  auto stop = box_.Run({"daemon", "stop"});
  ASSERT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(stop.out, "Shutdown of " + Name() + " gRPC daemon complete.\n");
  // The process is waited for before the lock, the record and the PID file are looked at, so the
  // checks below see what an ended daemon leaves.
  EXPECT_TRUE(processtest::Sandbox::WaitGone(daemon[0]));
  EXPECT_FALSE(LifetimeLockHeld());
  EXPECT_FALSE(fs::exists(DaemonJSON()));
  EXPECT_TRUE(box_.DaemonPids().empty()) << "the daemon removed its PID file";

  // With autostart off and the daemon stopped, the command has to fail rather than bring up a new
  // one; the empty PID list below confirms that none appeared.
  auto refused = box_.Run({"version", "--daemon-autostart=false"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "no running daemon\n");
  EXPECT_TRUE(box_.DaemonPids().empty());

  auto refused_json = box_.Run({"version", "--daemon-autostart=false", "--json"});
  EXPECT_EQ(refused_json.code, 1);
  auto failure = nlohmann::json::parse(refused_json.out);
  EXPECT_EQ(failure["code"], "-1");
  EXPECT_EQ(failure["error"]["message"], "no running daemon");
}

// Asking for a state that already holds is not an error: a second start and a second stop both
// exit with 0. They say so in text mode and print nothing with --json.
TEST_F(DaemonLifecycleTest, StartTwiceThenStopTwice) {
  auto start = box_.Run({"daemon", "start"});
  ASSERT_EQ(start.code, 0) << start.out;
  EXPECT_EQ(start.out, "Daemon process started; to stop call `quvex daemon stop`.\n");
  auto daemon = OneDaemon();

  auto again = box_.Run({"daemon", "start"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, Name() + " daemon is already running.\n");
  auto quiet = box_.Run({"daemon", "start", "--json"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "");
  // Neither of the two repeated starts replaced the daemon.
  EXPECT_EQ(box_.DaemonPids(), daemon);

  // The completion line is plain text also with --json.
  auto stop = box_.Run({"daemon", "stop", "--json"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "Shutdown of " + Name() + " gRPC daemon complete.\n");
  EXPECT_TRUE(processtest::Sandbox::WaitGone(daemon[0]));

  auto none = box_.Run({"daemon", "stop"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No running " + Name() + " daemon was found.\n");
  auto none_json = box_.Run({"daemon", "stop", "--json"});
  EXPECT_EQ(none_json.code, 0);
  EXPECT_EQ(none_json.out, "");
}

TEST_F(DaemonLifecycleTest, ForceKillsTheDaemonAndClearsItsFiles) {
  ASSERT_EQ(box_.Run({"daemon", "start"}).code, 0);
  auto daemon = OneDaemon();
  auto stop = box_.Run({"daemon", "stop", "--force"});
  ASSERT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(stop.out, "Shutdown of " + Name() + " gRPC daemon complete.\n");
  EXPECT_TRUE(processtest::Sandbox::WaitGone(daemon[0], 2000ms));
  // Beyond the process itself, its PID file and its record must be gone too, so that a later
  // command does not take them for a running daemon.
  EXPECT_TRUE(box_.DaemonPids().empty());
  EXPECT_FALSE(fs::exists(DaemonJSON()));
  EXPECT_FALSE(LifetimeLockHeld());
}

TEST_F(DaemonLifecycleTest, AHungDaemonIsReportedAsUnresponsive) {
  ASSERT_EQ(box_.Run({"daemon", "start"}).code, 0);
  auto daemon = OneDaemon();
  // The test did not choose the port, so it is read from the record the running daemon wrote; the
  // message checked below must name this address.
  auto record = nlohmann::json::parse(testsupport::ReadFile(DaemonJSON()));
  const std::string address = "127.0.0.1:" + std::to_string(record["server_port"].get<int>());

  // SIGSTOP freezes the process without ending it: its sockets and its lock stay, but it answers
  // no call. SIGCONT follows directly after the command and before the checks, so the daemon runs
  // again whatever they find and the plain stop at the end can reach it.
  ASSERT_EQ(::kill(daemon[0], SIGSTOP), 0);
  auto stop = box_.Run({"daemon", "stop"});
  ::kill(daemon[0], SIGCONT);
  EXPECT_EQ(stop.code, 0) << "an information message";
  EXPECT_THAT(stop.out, HasSubstr("[Info]"));
  EXPECT_THAT(stop.out, HasSubstr("`" + address + "`"));
  EXPECT_THAT(stop.out, Not(HasSubstr("complete")));
  // The unanswered stop must not have killed the daemon; that is left to --force.
  EXPECT_TRUE(processtest::Sandbox::Alive(daemon[0]));

  ASSERT_EQ(box_.Run({"daemon", "stop"}).code, 0);
  EXPECT_TRUE(processtest::Sandbox::WaitGone(daemon[0]));
}

TEST_F(DaemonLifecycleTest, TelemetryPreferenceGoesThroughTheDaemon) {
  auto set = box_.Run({"config", "set", "--telemetry=false"});
  ASSERT_EQ(set.code, 0) << set.out;
  EXPECT_THAT(set.out, HasSubstr("Daemon process started"));
  // The leading newline makes sure that the value stands on a line of its own after the start
  // notice. The later `get` finds the daemon running, so its whole output is the value.
  EXPECT_THAT(set.out, ::testing::EndsWith("\nfalse\n"));

  auto get = box_.Run({"config", "get", "--telemetry"});
  ASSERT_EQ(get.code, 0) << get.out;
  EXPECT_EQ(get.out, "false\n");
  auto get_json = box_.Run({"config", "get", "--telemetry", "--json"});
  ASSERT_EQ(get_json.code, 0) << get_json.out;
  auto envelope = nlohmann::json::parse(get_json.out);
  EXPECT_EQ(envelope["code"], "0");
  EXPECT_TRUE(envelope["data"].is_boolean());
  EXPECT_EQ(envelope["data"], false);

  // The flag without a value means true.
  auto on = box_.Run({"config", "set", "--telemetry", "--json"});
  ASSERT_EQ(on.code, 0) << on.out;
  EXPECT_EQ(nlohmann::json::parse(on.out)["data"], true);
  EXPECT_EQ(box_.Run({"config", "get", "--telemetry"}).out, "true\n");
  EXPECT_THAT(testsupport::ReadFile(box_.ConfigDir() + "/quvex.yml"), HasSubstr("telemetry-enabled: true"));

  auto missing = box_.Run({"config", "get"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.out, HasSubstr("telemetry"));
  // The flag takes its value after an equals sign, so `now` counts as a surplus argument and the
  // command is refused.
  auto extra = box_.Run({"config", "set", "--telemetry", "now"});
  EXPECT_EQ(extra.code, 1);

  ASSERT_EQ(box_.Run({"daemon", "stop"}).code, 0);
}

// `--config` naming another file than the running daemon's: the setting is
// not saved in the daemon's file behind the user's back; the refusal names
// the daemon's file. Naming the daemon's own file works.
TEST_F(DaemonLifecycleTest, SettingThroughAnotherConfigurationFileIsRefused) {
  const std::string theirs = box_.ConfigDir() + "/quvex.yml";
  // This run starts the daemon and puts false into its file. The refused attempts below ask for
  // true, so a setting that slipped through would show as a changed value.
  auto started = box_.Run({"config", "set", "--telemetry=false"});
  ASSERT_EQ(started.code, 0) << started.out;
  ASSERT_THAT(testsupport::ReadFile(theirs), HasSubstr("telemetry-enabled: false"));
  const std::string other = box_.ConfigDir() + "/other.yml";
  testsupport::WriteFile(other, "log-level: info\n");
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{}, {"--json"}}) {
    std::vector<std::string> args = {"--config", other, "config", "set", "--telemetry=true"};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(extra.empty() ? "text" : "json");
    auto r = box_.Run(args);
    EXPECT_NE(r.code, 0) << r.out;
    // The message has to name both files, the daemon's and the one given, in text and in JSON
    // alike.
    EXPECT_THAT(r.out, HasSubstr(theirs)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(other)) << r.out;
  }
  EXPECT_THAT(testsupport::ReadFile(theirs), HasSubstr("telemetry-enabled: false"));
  // The refusal leaves the other file as it was too: the setting goes to neither of them.
  EXPECT_EQ(testsupport::ReadFile(other), "log-level: info\n");
  // The same flag with the daemon's own path goes through, so the refusal depends on which file is
  // named and not on `--config` being present.
  auto same = box_.Run({"--config", theirs, "config", "set", "--telemetry=true"});
  EXPECT_EQ(same.code, 0) << same.out;
  EXPECT_THAT(testsupport::ReadFile(theirs), HasSubstr("telemetry-enabled: true"));
  ASSERT_EQ(box_.Run({"daemon", "stop"}).code, 0);
}

// The user's own quvex.yml, a link into their dotfiles with comments and
// quoted values: saving the choice adds its one line and changes nothing
// else, the link stays and the file keeps its mode.
TEST_F(DaemonLifecycleTest, SavingTheTelemetryChoiceKeepsTheUsersConfigurationFile) {
  const std::string original =
      "# my quvex settings\n"
      "log-level: \"info\"   # quoted on purpose\n"
      "server-hostname: '127.0.0.1'\n";
  const std::string dotfiles = box_.ConfigDir() + "/../dotfiles";
  fs::create_directories(dotfiles);
  const std::string real = dotfiles + "/quvex.yml";
  testsupport::WriteFile(real, original);
  // The mode is set explicitly, so the umask has no say in it. A file created anew under the
  // common umask 022 would get 0644, so 0640 afterwards shows that the mode was carried over.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_directories(box_.ConfigDir());
  const std::string link = box_.ConfigDir() + "/quvex.yml";
  // A relative target is resolved from the folder that holds the link, here the configuration
  // folder, so it leads to `real`. Writing the new text over the link itself would leave `real`
  // unchanged and fail the checks below.
  fs::create_symlink("../dotfiles/quvex.yml", link);

  auto set = box_.Run({"config", "set", "--telemetry=false"});
  ASSERT_EQ(set.code, 0) << set.out;
  EXPECT_TRUE(fs::is_symlink(link));
  // The whole text is compared, not just the new line: loading the settings and writing them out
  // again would drop the comments and the quotes.
  EXPECT_EQ(testsupport::ReadFile(real), original + "telemetry-enabled: false\n");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
  auto on = box_.Run({"config", "set", "--telemetry=true"});
  ASSERT_EQ(on.code, 0) << on.out;
  // The second save replaces the line the first one added. The file is again the original plus one
  // line, not plus two.
  EXPECT_EQ(testsupport::ReadFile(real), original + "telemetry-enabled: true\n");
  EXPECT_EQ(box_.Run({"config", "get", "--telemetry"}).out, "true\n");
  ASSERT_EQ(box_.Run({"daemon", "stop"}).code, 0);
}

// A FIFO where quvex.yml goes is refused at once by the command line,
// which once waited on it for a writer; the refusal names the file and
// what it is, with --json too.
TEST_F(DaemonLifecycleTest, AFIFOAsTheConfigurationFileIsRefusedWithoutWaiting) {
  fs::create_directories(box_.ConfigDir());
  const std::string path = box_.ConfigDir() + "/quvex.yml";
  // Nothing in this test opens the FIFO for writing, so a command that opened it for reading in
  // the ordinary way would block there.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "set", "--telemetry=false"}, {"config", "set", "--telemetry=false", "--json"}}) {
    SCOPED_TRACE(args.back());
    auto r = box_.Run(args);
    EXPECT_THAT(r.out, HasSubstr("cannot read configuration file ")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(path)) << r.out;
    EXPECT_THAT(r.out, HasSubstr(": it is a FIFO")) << r.out;
  }
  // lstat looks at the path itself. It must still be a FIFO, so the refused save did not put a
  // regular file in its place.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Root running with another user's configuration folder (sudo -E) does not
// read quvex.yml through a link that user planted: the command stops with
// the refusal, and nothing of the file the link names shows.
TEST_F(DaemonLifecycleTest, AsRootAnotherUsersLinkToTheConfigurationFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  const std::string secret = box_.Join("root-only.yml");
  // This file and the one in `rootcfg` hold distinctive words that are looked for in the output
  // below, where a parser's complaint quoting the text would reveal them.
  testsupport::WriteFile(secret, "- rootsecret\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  fs::create_directories(box_.Join("rootcfg"));
  testsupport::WriteFile(box_.Join("rootcfg/quvex.yml"), "- rootfolder\n");
  // The user's XDG_CONFIG_HOME.
  const std::string home = box_.Join("config");
  // lchown changes the owner of a link itself. chown would follow it, giving the root-only file to
  // the user and leaving the link with root, which is the opposite of the case under test.
  auto give = [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; };
  auto user_dir = [&](const std::string& p) {
    // Only the last folder of the path is handed over; parents created on the way stay with root.
    fs::create_directories(p);
    give(p);
  };
  auto user_link = [&](const std::string& target, const std::string& p) {
    fs::create_symlink(target, p);
    give(p);
  };
  // The arrangement is a function and not done up front, because the cases use the same paths and
  // each must be built after the previous one has been removed.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string link;  // the link refused
  };
  const std::vector<Case> cases = {
      {"link at quvex.yml to a root-only file",
       [&] {
         user_dir(box_.ConfigDir());
         user_link(secret, box_.ConfigDir() + "/quvex.yml");
       },
       box_.ConfigDir() + "/quvex.yml"},
      {"linked configuration folder", [&] { user_link(box_.Join("rootcfg"), box_.ConfigDir()); }, box_.ConfigDir()},
      {"relative link in a linked folder",
       [&] {
         // Three links in a row: the configuration folder leads to `dotfiles/quvexd`, its
         // quvex.yml to `../shared/quvex.yml`, and that one to the root-only file. The relative
         // step is resolved from the real folder, giving `dotfiles/shared`. The refusal must name
         // the first link met, the configuration folder.
         user_dir(home + "/dotfiles/quvexd");
         user_dir(home + "/dotfiles/shared");
         user_link(secret, home + "/dotfiles/shared/quvex.yml");
         user_link("../shared/quvex.yml", home + "/dotfiles/quvexd/quvex.yml");
         user_link(home + "/dotfiles/quvexd", box_.ConfigDir());
       },
       box_.ConfigDir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes links without following them, so the root-only file and `rootcfg` are
    // still there for the next case. The folder is then made again and given to the user before
    // the case puts its links in it.
    fs::remove_all(home);
    user_dir(home);
    c.arrange();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"version"}, {"config", "get", "--telemetry"}, {"config", "get", "--telemetry", "--json"}}) {
      SCOPED_TRACE(args.back());
      auto r = box_.Run(args);
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("cannot read configuration file ")) << r.out;
      EXPECT_THAT(r.out, HasSubstr(c.link + " is a symbolic link that user 65534 controls")) << r.out;
      for (const char* hint : {"mapping", "secret", "rootfolder"}) EXPECT_THAT(r.out, Not(HasSubstr(hint))) << r.out;
    }
    // The refusal has to come before autostart, since `version` would otherwise have started a
    // daemon by now.
    EXPECT_TRUE(box_.DaemonPids().empty()) << "no daemon is started";
  }
  EXPECT_EQ(testsupport::ReadFile(secret), "- rootsecret\n");
}

// The same for the daemon's record in the user's state folder: root's
// `version` does not take a host and port from a file the user's link
// names, nor show any of it.
TEST_F(DaemonLifecycleTest, AsRootAnotherUsersLinkedDaemonRecordIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
  constexpr uid_t kUser = 65534;
  fs::create_directories(box_.StateDir());
  // Both the state folder and its parent go to the user before the first run, so the daemon and
  // its record come to lie in folders that the user controls.
  for (const std::string& p : {box_.Join("state"), box_.StateDir()}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
  auto first = box_.Run({"version"});
  ASSERT_EQ(first.code, 0) << first.out;
  OneDaemon();
  const std::string secret = box_.Join("root-only.json");
  // Names under `.invalid` are reserved and do not resolve. Had the command used this record, the
  // host would be likely to turn up in a connection error, which is why the output is searched for
  // `rootsecret`.
  testsupport::WriteFile(secret, "{\"host\":\"rootsecret.invalid\",\"server_port\":1}");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // The daemon keeps running while its record is swapped for the link, so the runs below differ
  // from the first one only in what they find at this path.
  ASSERT_TRUE(fs::remove(DaemonJSON()));
  fs::create_symlink(secret, DaemonJSON());
  ASSERT_EQ(::lchown(DaemonJSON().c_str(), kUser, kUser), 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version"}, {"version", "--json"}}) {
    SCOPED_TRACE(args.back());
    auto r = box_.Run(args);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(DaemonJSON() + " is a symbolic link that user 65534 controls")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("rootsecret"))) << r.out;
  }
  // The refused runs must neither replace the link with a new record nor write through it to the
  // file it names.
  EXPECT_TRUE(fs::is_symlink(DaemonJSON()));
  EXPECT_EQ(testsupport::ReadFile(secret), "{\"host\":\"rootsecret.invalid\",\"server_port\":1}");
}

TEST_F(DaemonLifecycleTest, TheDaemonSeesAGuiCallerFromTheEnvironment) {
  // The stand-in daemon logs the client context of every call; it serves an
  // explicit port, which `version` then connects to without starting one.
  const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the initialisation, which makes bind pick a free one; getsockname then
    // tells which. Closing the socket frees the port for the daemon started below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The port is held in network byte order. 50777 is 0xC659, and read without ntohs on a
    // little-endian machine it would come out as 0x59C6, that is 22982.
    return static_cast<int>(ntohs(a.sin_port));
  }();
  const std::string log = box_.Join("calls.log");
  pid_t fake = box_.Spawn(TEST_DAEMON,
                          {"daemon", "start", "--block", "--server-hostname", "127.0.0.1", "--server-port",
                           std::to_string(port)},
                          box_.Join("fake.out"), {{"TEST_DAEMON_CALL_LOG", log}});
  // Waits up to 500 times 20 ms, 10 seconds, for the PID file. The check after it also makes sure
  // that the PID is that of the process spawned here.
  for (int i = 0; i < 500 && box_.DaemonPids().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(box_.DaemonPids(), std::vector<pid_t>{fake}) << testsupport::ReadFile(box_.Join("fake.out"));

  auto gui = box_.Run({"version", "--server-port", std::to_string(port)},
                      {{"LUMETRA_CLIENT_CONTEXT", R"({"client":"gui","version":"9"})"}});
  ASSERT_EQ(gui.code, 0) << gui.out;
  EXPECT_THAT(gui.out, HasSubstr(Name() + " daemon version: test-daemon-1\n"));
  // The same variable with another client name is not taken over: this call must be logged as
  // `cli` with the program's own version, not as `mcp` 9.
  auto cli = box_.Run({"version", "--server-port", std::to_string(port)},
                      {{"LUMETRA_CLIENT_CONTEXT", R"({"client":"mcp","version":"9"})"}});
  ASSERT_EQ(cli.code, 0) << cli.out;

  // The log is compared as a whole, so the two `version` runs made one call each and no others.
  EXPECT_EQ(testsupport::ReadFile(log), std::string("/quarv.Quarv/GetVersion gui 9\n") +
                                            "/quarv.Quarv/GetVersion cli " + ENGINE_VERSION + "\n");
}

TEST_F(DaemonLifecycleTest, StopWaitsForTheDaemonUntilInterrupted) {
  // A daemon that acknowledges Shutdown but keeps its lifetime lock.
  const int port = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  pid_t fake = box_.Spawn(TEST_DAEMON,
                          {"daemon", "start", "--block", "--server-hostname", "127.0.0.1", "--server-port",
                           std::to_string(port), "--daemon-child"},
                          box_.Join("fake.out"), {{"TEST_DAEMON_MODE", "linger"}});
  // The daemon has to be up and hold its lock before `stop` is started, or the command would find
  // nothing to wait for.
  for (int i = 0; i < 500 && box_.DaemonPids().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(box_.DaemonPids(), std::vector<pid_t>{fake}) << testsupport::ReadFile(box_.Join("fake.out"));
  ASSERT_TRUE(LifetimeLockHeld());

  const std::string out = box_.Join("stop.out");
  pid_t stop = box_.Spawn(QUVEX_BINARY, {"daemon", "stop"}, out);
  // Once the daemon saw the Shutdown call, the command is past its start-up
  // and waiting for the daemon to end.
  for (int i = 0; i < 1000 && testsupport::ReadFile(box_.Join("fake.out")).find("shutdown requested") == std::string::npos;
       ++i) {
    // Up to 1000 rounds of 20 ms, so 20 seconds, for the daemon to report the call in its output.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(testsupport::ReadFile(box_.Join("fake.out")), HasSubstr("shutdown requested"));
  // Gives a command that does not wait the time to exit, so that the next check would catch it.
  std::this_thread::sleep_for(300ms);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs; had `stop` ended, it would return
  // the child's PID instead.
  ASSERT_EQ(::waitpid(stop, &status, WNOHANG), 0) << "stop must wait for the daemon: " << testsupport::ReadFile(out);
  ASSERT_EQ(::kill(stop, SIGINT), 0);
  // The interrupt ends the waiting and not the daemon: the command exits with 1, reports the
  // cancellation and must not claim that the shutdown is complete.
  EXPECT_EQ(processtest::Sandbox::WaitExit(stop, 5000ms), 1);
  EXPECT_THAT(testsupport::ReadFile(out), HasSubstr("context canceled"));
  EXPECT_THAT(testsupport::ReadFile(out), Not(HasSubstr("complete")));
  EXPECT_TRUE(fs::exists(DaemonJSON())) << "the record of a daemon still running stays";
}

}  // namespace
}  // namespace lumetra
