#include "quarv-engine/conductor/shellresolution/shellresolution.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "quarv-engine/conductor/test_runner.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::conductor::shellresolution {
namespace {

using testing::CannedRunner;

std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "none";
}

TEST(ShellifyTest, UnixShellFromEnvironment) {
  CannedRunner r;
  r.answers["echo $SHELL"] = CannedRunner::Ok("/bin/bash\n");
  r.answers["'/bin/bash' -c true"] = CannedRunner::Ok("");
  WorkloadLaunch w{"echo \"hi\" | wc"};
  auto got = ShellifyWorkload("Linux", r, w);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Args, (std::vector<std::string>{"/bin/bash", "-c", w.RawCommand}));
  EXPECT_EQ(got.CommandLine, "/bin/bash -c \"echo \\\"hi\\\" | wc\"");

  CannedRunner spaced;
  spaced.answers["echo $SHELL"] = CannedRunner::Ok("/opt/my shell/sh\n");
  spaced.answers["'/opt/my shell/sh' -c true"] = CannedRunner::Ok("");
  auto s = ShellifyWorkload("Android", spaced, WorkloadLaunch{"a\nb"});
  ASSERT_FALSE(s.Err);
  EXPECT_EQ(s.CommandLine, "\"/opt/my shell/sh\" -c \"a\\nb\"");
  EXPECT_EQ(s.Args.at(0), "/opt/my shell/sh");
  EXPECT_EQ(s.Args.at(2), "a\nb");
}

TEST(ShellifyTest, UnixFallbackAndBrokenShell) {
  CannedRunner unset;
  unset.answers["echo $SHELL"] = CannedRunner::Ok("\n");
  unset.answers["'/bin/sh' -c true"] = CannedRunner::Ok("");
  auto got = ShellifyWorkload("Darwin", unset, WorkloadLaunch{"ls"});
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Args.at(0), "/bin/sh");

  CannedRunner broken;
  broken.answers["echo $SHELL"] = CannedRunner::Ok("/no/shell\n");
  auto b = ShellifyWorkload("Linux", broken, WorkloadLaunch{"ls"});
  EXPECT_EQ(CodeOf(b.Err), "engine.conductor.shellresolution.NO_SHELL_FOUND");
  EXPECT_EQ(message::IsMessage(b.Err)->GetMetadata(),
            (message::Metadata{{"envVar", "$SHELL"}, {"fallback", "/bin/sh"}}));
  EXPECT_TRUE(b.Args.empty());
  EXPECT_EQ(broken.seen, (std::vector<std::string>{"echo $SHELL", "'/no/shell' -c true"}));

  CannedRunner other;
  auto o = ShellifyWorkload("linux", other, WorkloadLaunch{"ls"});
  EXPECT_EQ(CodeOf(o.Err), "engine.common.UNSUPPORTED_TARGET_OS");
  EXPECT_EQ(message::IsMessage(o.Err)->GetMetadata().at("os"), "linux");
  EXPECT_TRUE(other.seen.empty());
}

TEST(ShellifyTest, HostileShellValueRunsNothing) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv shell("SHELL", "/bin/sh;touch " + (dir / "pwned"));
  LocalCommandRunner r;
  auto got = ShellifyWorkload("Linux", r, WorkloadLaunch{"true"});
  EXPECT_EQ(CodeOf(got.Err), "engine.conductor.shellresolution.NO_SHELL_FOUND");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  testsupport::ScopedEnv unset("SHELL", std::nullopt);
  auto fallback = ShellifyWorkload("Linux", r, WorkloadLaunch{"true"});
  ASSERT_FALSE(fallback.Err);
  EXPECT_EQ(fallback.Args.at(0), "/bin/sh");
}

TEST(ShellifyTest, WindowsForms) {
  CannedRunner r;
  r.answers["echo %SHELL%"] = CannedRunner::Ok("%SHELL%\r\n");
  r.answers["cmd.exe /c exit"] = CannedRunner::Ok("");
  auto got = ShellifyWorkload("Windows", r, WorkloadLaunch{"dir \"C:\\x\""});
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Args, (std::vector<std::string>{"cmd.exe", "/c", "dir \"C:\\x\""}));
  EXPECT_EQ(got.CommandLine, "cmd.exe /c \"dir \\\"C:\\\\x\\\"\"");

  CannedRunner ps;
  ps.answers["echo %SHELL%"] = CannedRunner::Ok("C:\\WINDOWS\\POWERSHELL.EXE\r\n");
  ps.answers["C:\\WINDOWS\\POWERSHELL.EXE -NoLogo -WindowStyle Hidden -Command exit"] = CannedRunner::Ok("");
  auto p = ShellifyWorkload("Windows", ps, WorkloadLaunch{"gci"});
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(p.Args, (std::vector<std::string>{"C:\\WINDOWS\\POWERSHELL.EXE", "-NoLogo", "-WindowStyle", "Hidden",
                                              "-Command", "gci"}));

  CannedRunner pwsh;
  pwsh.answers["echo %SHELL%"] = CannedRunner::Ok("C:\\Program Files\\PowerShell\\7\\pwsh.exe");
  pwsh.answers["\"C:\\\\Program Files\\\\PowerShell\\\\7\\\\pwsh.exe\" -c exit"] = CannedRunner::Ok("");
  auto w = ShellifyWorkload("Windows", pwsh, WorkloadLaunch{"x"});
  ASSERT_FALSE(w.Err);
  EXPECT_EQ(w.Args.at(0), "C:\\Program Files\\PowerShell\\7\\pwsh.exe");
  EXPECT_EQ(w.Args.at(1), "-c");

  CannedRunner dead;
  dead.answers["echo %SHELL%"] = CannedRunner::Exit(1);
  auto d = ShellifyWorkload("Windows", dead, WorkloadLaunch{"x"});
  EXPECT_EQ(CodeOf(d.Err), "engine.conductor.shellresolution.NO_SHELL_FOUND");
  EXPECT_EQ(message::IsMessage(d.Err)->GetMetadata().at("envVar"), "%SHELL%");
  EXPECT_EQ(message::IsMessage(d.Err)->GetMetadata().at("fallback"), "cmd.exe");
}

TEST(ShellifyTest, QuotedForm) {
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\"");
  EXPECT_EQ(quoted(std::string("\x01\x7f\xff", 3)), "\"\\x01\\x7f\\xff\"");
  EXPECT_EQ(quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoted("\xe2\x80\x8b"), "\"\\u200b\"");
  EXPECT_EQ(quoteIfNeeded("/bin/sh"), "/bin/sh");
  EXPECT_EQ(quoteIfNeeded("a b"), "\"a b\"");
}

}  // namespace
}  // namespace lumetra::conductor::shellresolution
