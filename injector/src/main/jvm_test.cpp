// Discovery, attach, flight-recording control and the JVMTI agent's loading
// against real JVMs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/src/testing/testing.h"
#include "injector/src/main/attach.h"
#include "injector/src/main/discovery.h"
#include "injector/src/main/jfr_control.h"
#include "injector/src/main/testing_jvm.h"

namespace lumetra::injector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace at = lumetra::agent::testing;
using testing::Jvm;
using testing::no_attach_trigger_in;

std::vector<fs::path> Files(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ext) out.push_back(e.path());
  }
  return out;
}

class JvmTest : public ::testing::Test {
 protected:
  Jvm StartJvm(const std::vector<std::string>& flags, const std::string& tag) {
    Jvm jvm{std::make_unique<at::Child>(at::java_command(flags, {"serve", "200"}), cwd_.path(), logs_.path(), tag)};
    EXPECT_TRUE(jvm->wait_for_out("hot done")) << jvm->err();
    return jvm;
  }
  testsupport::TempDir cwd_{"injector-jvm-cwd"};
  testsupport::TempDir logs_{"injector-jvm-logs"};
  testsupport::TempDir out_{"injector-jvm-out"};
};

TEST_F(JvmTest, AttachRecordAndLoadTheAgent) {
  auto jvm = StartJvm({}, "jvm");
  const pid_t pid = jvm->pid();

  auto pids = scan_jvms();
  ASSERT_TRUE(pids) << pids.error().message;
  EXPECT_TRUE(pids->count(pid)) << "the JVM's perf-data file was not found";

  std::ostringstream log;
  auto attached = attach_to_jvm(pid, AttachWait{}, &log);
  ASSERT_TRUE(attached) << attached.error().message;
  JvmConnection c = std::move(*attached);
  EXPECT_TRUE(fs::exists("/tmp/.java_pid" + std::to_string(pid)));
  EXPECT_TRUE(no_attach_trigger_in(cwd_.path()));
  EXPECT_TRUE(no_attach_trigger_in("/tmp"));
  // Already listening: no handshake, the same socket.
  auto again = attach_to_jvm(pid, AttachWait{1, 1ms}, &log);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->socket_path(), c.socket_path());

  auto check = execute_jcmd(c, "JFR.check", 5s);
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->status, 0);

  // A recording into a directory whose name holds a space.
  const std::string spaced = out_.Mkdir("a b");
  auto options = validate_jfr_options(spaced, "r", "default");
  ASSERT_TRUE(options) << options.error().message;
  std::ostringstream out;
  auto started = start_jfr_recording(c, pid, *options, out);
  ASSERT_TRUE(started) << started.error().message << "\n" << out.str();
  EXPECT_NE(out.str().find("Sending JFR command to JVM with pid " + std::to_string(pid) + ": JFR.start name=r"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("name=r"), std::string::npos);

  std::ostringstream reuse;
  ASSERT_TRUE(start_jfr_recording(c, pid, *options, reuse));
  EXPECT_NE(reuse.str().find("Using existing JFR recording 'r' for JVM with pid " + std::to_string(pid) + "\n"),
            std::string::npos)
      << reuse.str();
  EXPECT_EQ(reuse.str().find("JFR.start"), std::string::npos);

  std::ostringstream dump;
  auto dumped = send_jfr_command(c, pid, jfr_dump_command(*options), 30, dump);
  ASSERT_TRUE(dumped) << dumped.error().message;
  EXPECT_EQ(Files(spaced, ".jfr").size(), 1u) << dump.str();

  // A name that would smuggle a second file name in stays one value.
  const std::string decoy = out_.Join("decoy.jfr");
  auto smuggled = validate_jfr_options(out_.path(), "x filename=" + decoy, "default");
  ASSERT_TRUE(smuggled);
  std::ostringstream sm;
  auto s = start_jfr_recording(c, pid, *smuggled, sm);
  ASSERT_TRUE(s) << s.error().message << "\n" << sm.str();
  ASSERT_TRUE(send_jfr_command(c, pid, jfr_dump_command(*smuggled), 30, sm));
  EXPECT_FALSE(fs::exists(decoy)) << sm.str();
  EXPECT_EQ(Files(out_.path(), ".jfr").size(), 1u) << sm.str();
  ASSERT_TRUE(send_jfr_command(c, pid, jfr_stop_command(*smuggled), 5, sm));

  std::ostringstream stop;
  ASSERT_TRUE(send_jfr_command(c, pid, jfr_stop_command(*options), 5, stop));
  auto failed = send_jfr_command(c, pid, "JFR.nosuch", 5, stop);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "JFR command failed for pid " + std::to_string(pid) + ": java.lang.IllegalArgumentException: Unknown "
            "diagnostic command");

  // The agent writes its jitdump file while the keep-alive holds it up.
  const std::string dump_file = out_.Join("jit-" + std::to_string(pid) + ".dump");
  auto loaded = load_agent(c, at::agent_path(), "filename=" + dump_file);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(loaded->first);
  EXPECT_NE(loaded->first->find("java.version"), std::string::npos);
  jvm->write_line("spin 300");
  EXPECT_TRUE(jvm->wait_for_out("spun"));
  std::this_thread::sleep_for(2s);  // longer than the agent's 1.5 s without a sign of life
  EXPECT_TRUE(at::process_has_open(pid, dump_file));
  EXPECT_GT(fs::file_size(dump_file), 40u);

  ASSERT_TRUE(shutdown_agent(c));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !at::process_has_open(pid, dump_file);
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);
  auto version = run_jcmd(c, "VM.version", 5);
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_NE(version->find("JDK"), std::string::npos) << *version;
}

// A JVM with reduced signal use catches no SIGQUIT, and so opens its attach
// socket at start-up: it is attached without trigger file or signal.
TEST_F(JvmTest, AJvmWithReducedSignalsIsAttachedWithoutHandshake) {
  auto jvm = StartJvm({"-Xrs"}, "xrs");
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(jvm->pid()) + "/status");
  const auto at_mask = status.find("SigCgt:");
  ASSERT_NE(at_mask, std::string::npos);
  EXPECT_EQ(std::stoull(status.substr(at_mask + 7), nullptr, 16) & 0x4, 0u);
  auto r = attach_to_jvm(jvm->pid(), AttachWait{1, 1ms});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(no_attach_trigger_in(cwd_.path()));
  auto version = run_jcmd(*r, "VM.version", 5);
  ASSERT_TRUE(version) << version.error().message;
  int st = 0;
  EXPECT_EQ(::waitpid(jvm->pid(), &st, WNOHANG), 0);
}

}  // namespace
}  // namespace lumetra::injector
