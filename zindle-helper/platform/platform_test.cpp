/*
 * Exercises the platform functions against real shells, signals and files of a POSIX system,
 * except for the quoting test, which only compares strings. The child tests start a process, wait
 * for it and then read its output, because the results are settled once the wait has returned. The
 * console belongs to the whole test process, so a test that leaves the parent console has to
 * attach to it again before it ends. The registry test puts a table beside the test binary and
 * removes it afterwards.
 */
#include "zindle-helper/platform/platform.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zindle::platform {
namespace {

// Backslashes are doubled only in front of a quote. The argument a\"b becomes "a\\\"b", one
// backslash doubled and the quote escaped. A trailing backslash in a quoted argument is doubled
// too, as the closing quote follows it, while C:\dir\app.exe needs no change.
TEST(ZindlePlatform, WindowsCommandLineQuoting) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"C:\\dir\\app.exe", "C:\\dir\\app.exe"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeWindowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(JoinWindowsCommandLine({"zindle.exe", "sample", "-o", "C:\\out dir\\zindle_data.json"}),
            "zindle.exe sample -o \"C:\\out dir\\zindle_data.json\"");
}

TEST(ZindlePlatform, ChildCapturesOutputAndStatus) {
  auto child = StartChild({"/bin/sh", "-c", "read x && echo got $x; echo out; echo err >&2; exit 3"}, {});
  ExitStatus st = child->Wait();
  EXPECT_FALSE(st.Success());
  EXPECT_EQ(st.ExitCode(), 3);
  EXPECT_EQ(st.Text(), "exit status 3");
  // Standard input is the null device, so `read` fails at once.
  EXPECT_EQ(child->TakeStdout(), "out\n");
  EXPECT_EQ(child->TakeStderr(), "err\n");
  // Wait has already collected the child, so its pid may belong to another process by now and must
  // not be signalled.
  EXPECT_EQ(child->Terminate(), std::make_error_code(std::errc::no_such_process));

  StartOptions env;
  // The list replaces the inherited environment instead of adding to it, hence the single line of
  // output below.
  env.environment = std::vector<std::string>{"ONLY=1"};
  auto envChild = StartChild({"/usr/bin/env"}, env);
  EXPECT_TRUE(envChild->Wait().Success());
  EXPECT_EQ(envChild->TakeStdout(), "ONLY=1\n");

  // A program that cannot be started is reported by StartChild itself and not later through the
  // exit status.
  EXPECT_THROW(StartChild({"/nonexistent/program"}, {}), std::system_error);
}

TEST(ZindlePlatform, ConsoleInterruptReachesTheChildGroupOnly) {
  StartOptions own;
  own.newConsole = true;
  // The shell and its sleeping child share the new group; both must go.
  std::string marker = ::testing::TempDir() + "zindle_platform_ready_" + std::to_string(::getpid());
  // A marker left by an earlier process with the same pid would end the wait below before the trap
  // is set.
  std::filesystem::remove(marker);
  // The marker is touched after the trap is installed, so once it exists an interrupt leads to
  // exit code 7 and not to the shell's default death.
  auto child = StartChild(
      {"/bin/sh", "-c", "trap 'echo interrupted; exit 7' INT; touch '" + marker + "'; while :; do sleep 0.05; done"},
      own);
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());
  Console& console = SystemConsole();
  // Waits at most 1000 times 10 ms, about ten seconds, for the shell to get ready.
  for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(marker);
  // Attached to the parent console, another attach is refused.
  EXPECT_TRUE(IsAccessDenied(console.Attach(child->Pid())));
  EXPECT_TRUE(console.GenerateCtrlC()) << "raising at the parent console must be refused";
  // From here the calls follow InterruptProcess: leave the parent console, join the child's,
  // ignore CTRL+C here, then raise it. A false error code means success.
  ASSERT_FALSE(console.Free());
  ASSERT_FALSE(console.Attach(child->Pid()));
  ASSERT_FALSE(console.SetIgnoreCtrlC(true));
  ASSERT_FALSE(console.GenerateCtrlC());
  ASSERT_FALSE(console.Free());
  ASSERT_FALSE(console.Attach(kAttachParentProcess));
  ASSERT_FALSE(console.SetIgnoreCtrlC(false));
  ExitStatus st = child->Wait();
  EXPECT_EQ(st.ExitCode(), 7);
  EXPECT_EQ(child->TakeStdout(), "interrupted\n");
  // Once the group is gone there is no console to attach to.
  ASSERT_FALSE(console.Free());
  EXPECT_TRUE(console.Attach(child->Pid()));
  ASSERT_FALSE(console.Attach(kAttachParentProcess));
}

TEST(ZindlePlatform, TerminateEndsTheWholeGroup) {
  StartOptions own;
  own.newConsole = true;
  // The sleeps outlast the test's time limit: the wait returns only if the
  // whole group was ended.
  auto child = StartChild({"/bin/sh", "-c", "trap '' INT; sleep 3600 & sleep 3600; wait"}, own);
  // Gives the shell time to start its sleeps, so that there is a group to end and not just one
  // process.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(child->Terminate());
  ExitStatus st = child->Wait();  // returns only when the background sleep closed the pipes too
  // A child ended by a signal has no exit code of its own, which is reported as -1.
  EXPECT_EQ(st.Text(), "signal: killed");
  EXPECT_EQ(st.ExitCode(), -1);
}

TEST(ZindlePlatform, ImagePathOfAProcess) {
  EXPECT_EQ(ExecutablePathFromPID(::getpid()), SelfExecutablePath());
  for (int pid : {0, -3}) {
    try {
      ExecutablePathFromPID(pid);
      ADD_FAILURE() << pid;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid pid: " + std::to_string(pid));
    }
  }
  auto child = StartChild({"/bin/sh", "-c", "exit 0"}, {});
  int gone = child->Pid();
  // Until it is waited for, an ended child still holds its pid; afterwards the lookup has nothing
  // to find.
  child->Wait();
  EXPECT_THROW(ExecutablePathFromPID(gone), std::runtime_error);
}

TEST(ZindlePlatform, InterruptRoutingRunsTheCallbackOnceAndRestoresTheDefault) {
  std::atomic<int> calls{0};
  {
    // The inner block ends the routing before the count is checked and the signal's handler is
    // read back.
    InterruptRouting routing([&] { ++calls; });
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGINT);
    // Allows up to one second, 200 times 5 ms, for the callback to arrive.
    for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(calls, 1);
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// The registry table beside the helper is read whole and with bounded
// nesting: a key after a NUL byte, or a table nested 100,000 deep, is no
// table (the library's parser alone ended the first at the NUL and took the
// second).
TEST(ClassesRoot, ANulOrDeepNestingIsNoTable) {
  using namespace std::string_literals;
  const std::filesystem::path table = std::filesystem::path(SelfExecutablePath()).parent_path() / "classes_root.json";
  if (std::filesystem::exists(table)) GTEST_SKIP() << table << " is there already and is not this test's";
  // Set up before the first write, so the table is removed however the test ends. The error_code
  // overload keeps the destructor from throwing.
  struct Removed {
    std::filesystem::path path;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } removed{table};
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    // A std::string with the s suffix keeps the bytes behind the NUL, which a plain C string would
    // drop.
    std::string text;
  } cases[] = {
      {"a NUL after the key", "{\"CLSID\\\\x\": \"shown\"}\0{\"more\": \"hidden\"}"s},
      {"a NUL inside the value", "{\"CLSID\\\\x\": \"sh\0own\"}"s},
      {"deep nesting beside the key", R"({"CLSID\\x": "shown", "other": )" + deep + "}"},
  };
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // lookup. This valid table shows that the path is right and that keys match regardless of
    // case.
    std::ofstream(table, std::ios::binary) << R"({"CLSID\\x": "shown"})";
    EXPECT_EQ(ReadClassesRootDefault("clsid\\X"), std::optional<std::string>("shown"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(table, std::ios::binary | std::ios::trunc) << c.text;
    try {
      auto got = ReadClassesRootDefault("CLSID\\x");
      ADD_FAILURE() << "read as a table: " << got.value_or("(no key)");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "registry table " + table.string() + " is not a JSON object");
    }
  }
}

}  // namespace
}  // namespace zindle::platform
