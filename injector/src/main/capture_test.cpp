// The capture start per JVM, the check of the JVM's flags, the shutdown of
// the registered JVMs and the Ctrl+C thread, against a fake attach listener.

#include "injector/src/main/capture.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <regex>
#include <sstream>

#include "injector/src/main/shutdown.h"
#include "injector/src/main/testing_fake_jvm.h"
#include "injector/src/main/testing_program.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Answer;
using testing::FakeJvm;
using testing::Request;

TEST(CheckJvmOptions, ActionsFromTheAgentProperties) {
  using C = UserActionCode;
  struct Case {
    std::string properties;
    std::vector<C> codes;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"#Wed Jun 19 15:22:45 UTC 2024\nsun.jvm.args=-Xmx1g -XX\\:+PreserveFramePointer\n",
       {C::ShouldAddEnableDynamicAgentLoading},
       "-Xmx1g -XX:+PreserveFramePointer"},
      {"sun.jvm.args=-XX\\:-PreserveFramePointer -XX\\:+EnableDynamicAgentLoading",
       {C::MustAddPreserveFramePointerOption},
       "-XX:-PreserveFramePointer -XX:+EnableDynamicAgentLoading"},
      {"first\nsecond\nsun.jvm.args=\r\n",
       {C::MustAddPreserveFramePointerOption, C::ShouldAddEnableDynamicAgentLoading},
       ""},
      {"sun.jvm.args=-XX:+PreserveFramePointer -XX:+EnableDynamicAgentLoading\nsun.jvm.args=-Xint\n",
       {C::MustAddPreserveFramePointerOption, C::ShouldAddEnableDynamicAgentLoading},
       "-Xint"},
      // Tokens end at any Unicode white space.
      {"sun.jvm.args=-Xint\xC2\xA0-XX:+PreserveFramePointer\xE2\x80\x83-XX:+EnableDynamicAgentLoading\n", {},
       "-Xint\xC2\xA0-XX:+PreserveFramePointer\xE2\x80\x83-XX:+EnableDynamicAgentLoading"},
      // A flag inside a longer token does not count; "\:" is the only escape undone.
      {"sun.jvm.args=-XX:+PreserveFramePointerX \\-XX:+EnableDynamicAgentLoading a=b\\\\:c\n",
       {C::MustAddPreserveFramePointerOption, C::ShouldAddEnableDynamicAgentLoading},
       "-XX:+PreserveFramePointerX \\-XX:+EnableDynamicAgentLoading a=b\\:c"},
  };
  for (const auto& c : cases) {
    std::vector<UserAction> actions;
    std::ostringstream err;
    auto failed = check_jvm_options({"", c.properties, 31}, actions, err);
    ASSERT_FALSE(failed) << c.properties << ": " << failed->message();
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(actions.size(), c.codes.size()) << c.properties;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      EXPECT_EQ(actions[i].code, c.codes[i]) << c.properties;
      EXPECT_EQ(actions[i].actual_jvm_args, c.args) << c.properties;
      EXPECT_EQ(actions[i].pid, 31);
      EXPECT_EQ(actions[i].option, c.codes[i] == C::MustAddPreserveFramePointerOption
                                       ? "-XX:+PreserveFramePointer"
                                       : "-XX:+EnableDynamicAgentLoading");
    }
  }
}

TEST(CheckJvmOptions, BadLinesAndAMissingArgumentsProperty) {
  struct Case {
    std::string properties;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"a=1\noops\n", "problem reading jvm properties, expected '=' separator not present on line 2: oops"},
      {"a=1\r\nb\r\n", "problem reading jvm properties, expected '=' separator not present on line 2: b"},
      {"c1\nc2\na=1\nb=2\nbad", "problem reading jvm properties, expected '=' separator not present on line 3: bad"},
      {"a=1\n\nsun.jvm.args=x\n", "problem reading jvm properties, expected '=' separator not present on line 2: "},
  };
  for (const auto& c : cases) {
    std::vector<UserAction> actions;
    std::ostringstream err;
    auto failed = check_jvm_options({"", c.properties, 1}, actions, err);
    ASSERT_TRUE(failed) << c.properties;
    EXPECT_EQ(failed->kind, UserActionError::Kind::PropertiesLine);
    EXPECT_EQ(failed->message(), c.error);
    EXPECT_TRUE(actions.empty());
  }
  for (const std::string& properties : {std::string("java.version=17\n"), std::string(" sun.jvm.args=-Xint\n"),
                                        std::string("")}) {
    std::vector<UserAction> actions;
    std::ostringstream err;
    EXPECT_FALSE(check_jvm_options({"sun.jvm.args=-Xint", properties, 1}, actions, err));
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(err.str(), "Did not find a sun.jvm.args property to check for required options\n");
  }
}

TEST(AgentCaptureTexts, JitdumpPathAndOptionText) {
  const AgentCapture capture{"/lib/agent.so", "/data/out"};
  EXPECT_EQ(jitdump_path(capture.jitdump_dir, 4321), "/data/out/jit-4321.dump");
  EXPECT_EQ(agent_options_text(capture, 4321), "filename=/data/out/jit-4321.dump");
  EXPECT_EQ(agent_options_text(capture, -3), "filename=/data/out/jit--3.dump");
}

TEST(AgentCaptureTexts, PathsResolvedAndTheDirectoryCreated) {
  testsupport::TempDir dir("injector-agent-capture");
  const std::string library = dir.Write("lib/agent.so", "");
  fs::create_symlink(library, dir.Join("link.so"));
  auto made = make_agent_capture(dir.Join("link.so"), dir.Join("out/a/b"));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->agent_library, fs::canonical(library));
  EXPECT_EQ(made->jitdump_dir, fs::canonical(dir.Join("out/a/b")));

  auto missing = make_agent_capture(dir.Join("none.so"), dir.Join("out2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "agent library " + dir.Join("none.so") + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.Join("out2")));  // nothing made before the library is found

  auto comma = make_agent_capture(library, dir.Join("a,b"));
  ASSERT_FALSE(comma);
  EXPECT_EQ(comma.error().message, "the jitdump output directory must not contain ','");

  dir.Write("file", "x");
  auto not_dir = make_agent_capture(library, dir.Join("file/sub"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message, "Not a directory (os error 20)");
}

// As root, in a folder open to all (a /tmp), another user plants links on
// the way to the jitdump folder or at it, or makes it first: none of them
// chooses where root makes folders or where the agents write. A link of
// root's own is followed.
TEST(AgentCaptureTexts, TheJitdumpFolderIsNeverTakenThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  testsupport::TempDir dir("injector-agent-folder");
  const std::string library = dir.Write("agent.so", "");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string shared = dir.Mkdir("shared"), victim = dir.Mkdir("victim"), own = dir.Mkdir("own");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    return ::symlink(victim.c_str(), (shared + "/at").c_str()) == 0 &&
           ::symlink(victim.c_str(), (shared + "/on-the-way").c_str()) == 0 &&
           ::mkdir((shared + "/theirs").c_str(), 0777) == 0;
  }));
  ASSERT_EQ(::symlink(own.c_str(), (shared + "/root-link").c_str()), 0);
  struct Case {
    std::string output;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {shared + "/at", "the jitdump output directory " + shared + "/at is not a folder but a link or file"},
      {shared + "/at/", "the jitdump output directory " + shared + "/at is not a folder but a link or file"},
      {shared + "/on-the-way/jit",
       "the jitdump output directory's path " + shared + "/on-the-way is a link of another user"},
      {shared + "/./on-the-way/a/b",
       "the jitdump output directory's path " + shared + "/on-the-way is a link of another user"},
      {shared + "/theirs", "the jitdump output directory " + shared + "/theirs belongs to another user"},
      {shared + "/root-link/jit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto made = make_agent_capture(library, c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message;
      EXPECT_EQ(made->jitdump_dir, fs::path(own) / "jit");
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(made.error().message, c.error);
  }
  EXPECT_TRUE(fs::is_empty(victim));
}

// As root, another user's link at the agent library or on the way to it
// is refused: every JVM would load the library that user chose.
TEST(AgentCaptureTexts, TheAgentLibraryIsNeverTakenThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  testsupport::TempDir dir("injector-agent-library");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string shared = dir.Mkdir("shared"), theirs = dir.Mkdir("theirs");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string library = dir.Write("theirs/agent.so", "");
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    return ::symlink(library.c_str(), (shared + "/agent.so").c_str()) == 0 &&
           ::symlink(theirs.c_str(), (shared + "/way").c_str()) == 0;
  }));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {shared + "/agent.so", "the agent library is a link of another user"},
      {shared + "/way/agent.so", "the agent library's path " + shared + "/way is a link of another user"},
  };
  for (const auto& [path, error] : cases) {
    auto made = make_agent_capture(path, dir.Join("out"));
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(made.error().message, "agent library " + path + ": " + error);
  }
  EXPECT_FALSE(fs::exists(dir.Join("out")));
}

class CaptureTest : public ::testing::Test {
 protected:
  std::string Socket(const std::string& name = "jvm.sock") const { return dir_.Join(name); }
  testsupport::TempDir dir_{"injector-capture"};
  std::ostringstream out_, err_;
};

// The answers of a JVM that runs the recording "r", loads agents and
// reports `agent_properties`.
FakeJvm::Responder Healthy(std::string agent_properties = "#date\nsun.jvm.args=-Xint\n") {
  return [agent_properties](const Request& r) -> std::optional<std::string> {
    if (r.command == "jcmd" && r.args[0] == "JFR.check") return "0\nRecording 1: name=r duration=0s (running)\n";
    if (r.command == "properties") return "0\njava.version=17\n";
    if (r.command == "agentProperties") return "0\n" + agent_properties;
    return "0\n";
  };
}

TEST_F(CaptureTest, AgentOnlyWithAFailingLoadRegistersNothing) {
  FakeJvm jvm(Socket(), [](const Request&) { return std::string("100\nAgent_OnAttach failed\n"); });
  JvmRegistry registry;
  const AgentCapture agent{"/lib/agent.so", dir_.path()};
  auto started = start_capture_paths(5, JvmConnection(Socket(), &out_), {}, agent, std::nullopt, registry, out_, err_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ErrorKind::Other);
  EXPECT_EQ(started.error().message,
            "failed to start requested capture paths: .so agent capture failed: Agent_OnAttach failed");
  EXPECT_TRUE(registry.jvms.empty());
  EXPECT_EQ(err_.str(), "");
  const auto requests = jvm.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args,
            (std::vector<std::string>{"/lib/agent.so", "true", "filename=" + dir_.path() + "/jit-5.dump"}));
}

// The registry holds at most 256 JVMs of one user and 1024 in all,
// counting those being started: the next is refused before any command
// reaches it, one of another user still goes in, and a pid already held
// is replaced as before.
TEST_F(CaptureTest, TheRegistryRefusesTheJvmPastItsBoundsBeforeAnyCommand) {
  FakeJvm jvm(Socket(), Healthy());
  const JfrOptions jfr{dir_.path(), "r", "default"};
  const std::uint32_t me = JvmPeer::self().uid, other = me + 1;
  struct Case {
    std::size_t mine, others, starting_mine;
    std::string error;  // empty: registered
  };
  const std::vector<Case> cases = {
      {255, 0, 0, ""},
      {256, 0, 0, "the injector captures 256 JVMs of user " + std::to_string(me) + " already"},
      {255, 0, 1, "the injector captures 256 JVMs of user " + std::to_string(me) + " already"},
      {0, 1023, 0, ""},
      {1, 1023, 0, "the injector captures 1024 JVMs already"},
      {0, 1023, 1, "the injector captures 1024 JVMs already"},
  };
  std::ostringstream detached;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mine) + " " + std::to_string(c.others) + " " + std::to_string(c.starting_mine));
    JvmRegistry registry;
    std::int32_t next = 100000;
    for (std::size_t i = 0; i < c.mine + c.others; ++i) {
      const JvmPeer peer{next, i < c.mine ? me : other, 1};
      registry.jvms.emplace(next++, RegisteredJvm{JvmConnection("/nowhere", peer, &detached), std::nullopt, false});
    }
    for (std::size_t i = 0; i < c.starting_mine; ++i) registry.starting.emplace(next++, me);
    const std::size_t before = jvm.Requests().size();
    auto started = start_capture_paths(6, JvmConnection(Socket(), &out_), {}, std::nullopt, jfr, registry, out_, err_);
    if (c.error.empty()) {
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_EQ(registry.jvms.count(6), 1u);
      // Held already: replaced, whatever the counts.
      auto again =
          start_capture_paths(6, JvmConnection(Socket(), &out_), {}, std::nullopt, jfr, registry, out_, err_);
      EXPECT_TRUE(again) << again.error().message;
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, c.error);
      EXPECT_EQ(registry.jvms.count(6), 0u);
      EXPECT_EQ(jvm.Requests().size(), before);
    }
    EXPECT_EQ(registry.starting.size(), c.starting_mine);
  }
}

TEST_F(CaptureTest, JfrOnlyIsRegisteredWithACopyOfTheRecordingAndNoWarning) {
  FakeJvm jvm(Socket(), Healthy());
  JvmRegistry registry;
  const JfrOptions jfr{dir_.path(), "r", "default"};
  auto started = start_capture_paths(6, JvmConnection(Socket(), &out_), {}, std::nullopt, jfr, registry, out_, err_);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(registry.jvms.count(6), 1u);
  const RegisteredJvm& entry = registry.jvms.at(6);
  EXPECT_FALSE(entry.agent_loaded);
  ASSERT_TRUE(entry.jfr_recording);
  EXPECT_EQ(entry.jfr_recording->recording_name, "r");
  EXPECT_EQ(entry.jfr_recording->output_dir, dir_.path());
  EXPECT_NE(out_.str().find("Using existing JFR recording 'r' for JVM with pid 6\n"), std::string::npos) << out_.str();
  for (const auto& r : jvm.Requests()) EXPECT_EQ(r.command, "jcmd");
}

TEST_F(CaptureTest, OneFailedPathIsAWarningAndBothFailedIsTheError) {
  Answer<bool> load_ok(true);
  FakeJvm jvm(Socket(), [&](const Request& r) -> std::optional<std::string> {
    if (r.command == "jcmd") return "1\nJFR is off\n";
    if (r.command == "load") return load_ok.Get() ? std::string("0\n") : std::string("101\nno agent\n");
    return "0\n";
  });
  JvmRegistry registry;
  const AgentCapture agent{"/lib/agent.so", dir_.path()};
  const JfrOptions jfr{dir_.path(), "r", "default"};
  auto started = start_capture_paths(7, JvmConnection(Socket(), &out_), {}, agent, jfr, registry, out_, err_);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(err_.str(), "JVM with pid 7: JFR capture failed: JFR command failed for pid 7: JFR is off\n");
  ASSERT_EQ(registry.jvms.count(7), 1u);
  EXPECT_TRUE(registry.jvms.at(7).agent_loaded);
  EXPECT_FALSE(registry.jvms.at(7).jfr_recording);
  EXPECT_TRUE(registry.jvms.at(7).jvm.has_keep_alive());

  load_ok.Set(false);
  err_.str("");
  auto failed = start_capture_paths(8, JvmConnection(Socket(), &out_), {}, agent, jfr, registry, out_, err_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "failed to start requested capture paths: JFR capture failed: JFR command failed for pid 8: JFR is off; "
            ".so agent capture failed: no agent");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(registry.jvms.count(8), 0u);
}

TEST_F(CaptureTest, ASecondStartForAPidReplacesTheFirstEntry) {
  FakeJvm jvm(Socket(), Healthy());
  JvmRegistry registry;
  const JfrOptions jfr{dir_.path(), "r", "default"};
  std::ostringstream first_out;
  ASSERT_TRUE(start_capture_paths(9, JvmConnection(Socket(), &first_out), {}, std::nullopt, jfr, registry, out_, err_));
  const AgentCapture agent{"/lib/agent.so", dir_.path()};
  ASSERT_TRUE(start_capture_paths(9, JvmConnection(Socket(), &out_), {}, agent, std::nullopt, registry, out_, err_));
  ASSERT_EQ(registry.jvms.size(), 1u);
  EXPECT_TRUE(registry.jvms.at(9).agent_loaded);
  EXPECT_FALSE(registry.jvms.at(9).jfr_recording);
  // The first entry's connection was let go.
  EXPECT_EQ(first_out.str(), "Detaching from JVM and stopping keep-alive thread\n");
}

TEST_F(CaptureTest, UserActionsAreWrittenOnlyWithBothPropertyTexts) {
  const std::string file = dir_.Join("ua.jsonl");
  InjectorOptions options;
  options.user_actions_file = file;
  const AgentCapture agent{"/lib/agent.so", dir_.path()};
  {
    FakeJvm jvm(Socket(), Healthy("#Wed Jun 19\nsun.jvm.args=-Xint -Dx=\"q\"\n"));
    JvmRegistry registry;
    ASSERT_TRUE(start_capture_paths(-12, JvmConnection(Socket(), &out_), options, agent, std::nullopt, registry, out_,
                                    err_));
  }
  EXPECT_EQ(err_.str(), "");
  const auto lines = testing::lines_of(testsupport::ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex record(
      R"re(\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)","code":"(\w+)",)re"
      R"re("payload":\{"pid":-12,"(\w+)":"([^"]+)","actual_jvm_args":"-Xint -Dx=\\"q\\""\}\})re");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(lines[0], first, record)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], second, record)) << lines[1];
  EXPECT_EQ(first[3], "MustAddPreserveFramePointerOption");
  EXPECT_EQ(first[4], "must_add");
  EXPECT_EQ(first[5], "-XX:+PreserveFramePointer");
  EXPECT_EQ(second[3], "ShouldAddEnableDynamicAgentLoading");
  EXPECT_EQ(second[4], "should_add");
  EXPECT_EQ(second[5], "-XX:+EnableDynamicAgentLoading");
  EXPECT_EQ(first[1], second[1]);

  // Without the agent properties nothing is checked and no file is made.
  const std::string other = dir_.Join("other.jsonl");
  options.user_actions_file = other;
  FakeJvm jvm(Socket("b.sock"), [](const Request& r) -> std::optional<std::string> {
    if (r.command == "agentProperties") return "1\nrefused\n";
    return "0\njava.version=17\n";
  });
  JvmRegistry registry;
  ASSERT_TRUE(start_capture_paths(13, JvmConnection(Socket("b.sock"), &out_), options, agent, std::nullopt, registry,
                                  out_, err_));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(err_.str(), "");

  // A bad properties line is reported and the capture still counts.
  const std::string third = dir_.Join("third.jsonl");
  options.user_actions_file = third;
  FakeJvm bad(Socket("c.sock"), Healthy("a=1\noops\n"));
  ASSERT_TRUE(start_capture_paths(14, JvmConnection(Socket("c.sock"), &out_), options, agent, std::nullopt, registry,
                                  out_, err_));
  EXPECT_EQ(err_.str(),
            "problem occurred writing user actions problem reading jvm properties, expected '=' separator not "
            "present on line 2: oops\n");
  EXPECT_FALSE(fs::exists(third));
  EXPECT_EQ(registry.jvms.count(14), 1u);
}

TEST_F(CaptureTest, ShutdownOfAgentsAndRecordingsThenEveryEntryLetGo) {
  FakeJvm both(Socket("both.sock"), Healthy());
  FakeJvm agent_only(Socket("agent.sock"), Healthy());
  const std::string canonical = fs::canonical(dir_.path()).string();
  std::map<std::int32_t, RegisteredJvm> jvms;
  {
    JvmConnection c(Socket("both.sock"), &out_);
    ASSERT_TRUE(load_agent(c, "/lib/agent.so", "filename=x"));
    jvms.emplace(10, RegisteredJvm{std::move(c), JfrOptions{canonical, "r", "default"}, true});
  }
  // A recording whose JVM has gone away.
  jvms.emplace(11, RegisteredJvm{JvmConnection(Socket("gone.sock"), &out_), JfrOptions{canonical, "g", "default"},
                                 false});
  {
    JvmConnection c(Socket("agent.sock"), &out_);
    ASSERT_TRUE(load_agent(c, "/lib/agent.so", "filename=y"));
    jvms.emplace(12, RegisteredJvm{std::move(c), std::nullopt, true});
  }
  out_.str("");
  shut_down_jvms(jvms, out_, err_);
  EXPECT_TRUE(jvms.empty());
  const std::string gone = "No such file or directory (os error 2)";
  // The JVMs are shut down side by side: each JVM's lines come in its own
  // order, whole, and the detaching lines follow the last of them.
  std::map<std::string, std::vector<std::string>> per_jvm;
  std::vector<std::string> lines = testing::lines_of(out_.str());
  ASSERT_EQ(lines.size(), 11u) << out_.str();
  for (std::size_t i = 0; i < 8; ++i) per_jvm[lines[i].substr(lines[i].find(" pid ") + 5, 2)].push_back(lines[i]);
  const std::string jcmd = "Sending JFR command to JVM with pid ";
  EXPECT_EQ(per_jvm["10"], (std::vector<std::string>{
                               "Sending shutdown message to VM with pid 10",
                               "Sending JFR dump and stop commands to VM with pid 10",
                               jcmd + "10: JFR.dump name=r filename=" + canonical,
                               jcmd + "10: JFR.stop name=r",
                           }));
  EXPECT_EQ(per_jvm["11"], (std::vector<std::string>{
                               "Sending JFR dump and stop commands to VM with pid 11",
                               jcmd + "11: JFR.dump name=g filename=" + canonical,
                               jcmd + "11: JFR.stop name=g",
                           }));
  EXPECT_EQ(per_jvm["12"], (std::vector<std::string>{"Sending shutdown message to VM with pid 12"}));
  for (std::size_t i = 8; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "Detaching from JVM and stopping keep-alive thread");
  }
  EXPECT_EQ(err_.str(), "Failed to dump JFR recording for pid 11: JFR command failed for pid 11: " + gone + "\n" +
                            "Failed to stop JFR recording for pid 11: JFR command failed for pid 11: " + gone + "\n");
  EXPECT_EQ(both.Count("SHUTDOWN"), 1u);
  EXPECT_EQ(agent_only.Count("SHUTDOWN"), 1u);
  std::vector<std::string> jcmds;
  for (const auto& r : both.Requests()) {
    if (r.command == "jcmd") jcmds.push_back(r.args[0]);
  }
  EXPECT_EQ(jcmds, (std::vector<std::string>{"JFR.dump name=r filename=" + canonical, "JFR.stop name=r"}));
  for (const auto& r : agent_only.Requests()) EXPECT_NE(r.command, "jcmd");
}

std::string ThreadName(pthread_t thread) {
  char name[32] = {};
  pthread_getname_np(thread, name, sizeof name);
  return name;
}

bool SigintBlockedHere() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1;
}

TEST(CtrlCHandler, OneThreadTakesTheFirstInterruptAndLaterOnesStartNothing) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::string ran_on;
  ASSERT_TRUE(install_ctrl_c_handler([&] {
    std::lock_guard<std::mutex> lock(mu);
    ++runs;
    ran_on = ThreadName(pthread_self());
    cv.notify_all();
  }));
  EXPECT_TRUE(SigintBlockedHere());
  bool later_blocked = false;
  std::thread([&] { later_blocked = SigintBlockedHere(); }).join();
  EXPECT_TRUE(later_blocked);

  auto second = install_ctrl_c_handler([] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "the Ctrl+C handler is already installed");

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return runs == 1; }));
    EXPECT_EQ(ran_on, "ctrl-c");
  }
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace lumetra::injector
