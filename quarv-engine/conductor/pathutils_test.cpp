#include "quarv-engine/conductor/pathutils.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/test_runner.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::conductor {
namespace {

template <typename T>
T Ok(const Result<T>& r) {
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
  return r.ok() ? *r : T{};
}

TEST(PathUtilitiesTest, LinuxGolden) {
  LinuxPathUtils l;
  AndroidPathUtils a;
  EXPECT_EQ(Ok(l.GenerateRunScriptCommand("verify-and-launch.sh", "/tmp/a b")),
            "cd '/tmp/a b' && ./verify-and-launch.sh");
  EXPECT_EQ(Ok(l.GenerateRunScriptCommand("verify-and-launch.sh", "")), "./verify-and-launch.sh");
  EXPECT_EQ(Ok(l.FormatPathForShell("/tmp/x'y")), "'/tmp/x'\\''y'");
  EXPECT_EQ(Ok(l.FormatPathForShell("\"$(touch p)\"")), "'\"$(touch p)\"'");
  EXPECT_EQ(Ok(l.GenerateChdirCommandLine("", "ls")), "ls");
  EXPECT_EQ(Ok(a.GenerateChdirCommandLine("", "ls")), "cd '' && ls");
  auto env = Ok(l.GetPathEnvFromVenv(".venv", "/work"));
  EXPECT_EQ(env.Name, "PATH");
  EXPECT_EQ(env.Value, "'/work/.venv/bin':\"$PATH\"");
  EXPECT_EQ(Ok(l.GenerateCommandLineWithEnv("python3 run.py", env)), "PATH='/work/.venv/bin':\"$PATH\" python3 run.py");
  EXPECT_EQ(Ok(l.GenerateCommandLineWithEnv("ls", EnvVar{})), "ls");
  EXPECT_FALSE(l.GenerateCommandLineWithEnv("ls", EnvVar{"A;rm", "x"}).ok());
  EXPECT_EQ(Ok(l.GetPathEnvFromVenv("../env", "/a/b")).Value, "'/a/env/bin':\"$PATH\"");
  EXPECT_EQ(Ok(l.GetPathEnvFromVenv("/opt/v", "/a/b")).Value, "'/opt/v/bin':\"$PATH\"");
  EXPECT_EQ(Ok(l.GetPathEnvFromVenv("", "/a")).Name, "");
  EXPECT_EQ(l.GetFullPath("", "/w"), "");
  EXPECT_EQ(l.GetFullPath("out/x", ""), "out/x");
  EXPECT_EQ(l.GetFullPath("x", "/w/"), "/w/x");
  EXPECT_EQ(l.GetFullPath("/abs//y", "/w"), "/abs//y");
  EXPECT_EQ(l.GetScriptExtension(), "sh");
  EXPECT_EQ(l.GetVenvBinDir(), "bin");
  EXPECT_EQ(l.GetEnvPathSep(), ":");
}

TEST(PathUtilitiesTest, WindowsGolden) {
  WindowsPathUtils w;
  EXPECT_EQ(Ok(w.GenerateRunScriptCommand("verify-and-launch.ps1", "C:/tools")),
            "cd \"C:\\tools\" && powershell -NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File "
            "verify-and-launch.ps1");
  auto env = Ok(w.GetPathEnvFromVenv("venv", "C:/w"));
  EXPECT_EQ(env.Value, "\"C:\\w\\venv\\Scripts;$PATH\"");
  EXPECT_EQ(Ok(w.GenerateCommandLineWithEnv("python3 run.py", env)),
            "cmd /C \"set PATH=\"C:\\w\\venv\\Scripts;$PATH\" & python3 run.py\"");
  EXPECT_EQ(Ok(w.GenerateCommandLineWithEnv("a/b.exe", EnvVar{})), "a\\b.exe");
  EXPECT_EQ(Ok(w.GenerateChdirCommandLine("", "dir")), "cd \"\" && dir");
  EXPECT_EQ(w.ToOSPath("C:/a/b"), "C:\\a\\b");
  struct {
    const char* p;
    bool abs;
  } abs_cases[] = {{"C:/x", true}, {"c:/x", true}, {"/x", true}, {"C:\\x", false}, {"C:", false}, {"1:/x", false}};
  for (const auto& c : abs_cases) EXPECT_EQ(w.IsAbs(c.p), c.abs) << c.p;
  // Text the command interpreter cannot quote is refused.
  for (const char* bad : {"C:/a\"b", "C:/%PATH%", "C:/a\nb"}) {
    EXPECT_FALSE(w.FormatPathForShell(bad).ok()) << bad;
    EXPECT_FALSE(w.GenerateChdirCommandLine(bad, "dir").ok()) << bad;
  }
  EXPECT_FALSE(w.GenerateCommandLineWithEnv("x", EnvVar{"P", "a%b"}).ok());
  EXPECT_FALSE(w.GetPathEnvFromVenv("v%x", "C:/w").ok());
}

TEST(TargetActionsTest, CommandForms) {
  testing::CannedRunner r;
  r.answers["sudo bash -c 'echo it'\\''s'"] = testing::CannedRunner::Ok("it's\n");
  r.answers["false"] = testing::CannedRunner::Exit(1, "bad");
  LinuxTargetActions linux_actions(&r, nullptr);
  auto out = linux_actions.RunCommandAsAdmin("echo it's");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Stdout, "it's\n");
  auto f = linux_actions.RunCommand("false");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->ReturnCode, 1);
  EXPECT_EQ(f->Stderr, "bad");
  EXPECT_FALSE(linux_actions.RunCommand("not in table").ok());

  AndroidTargetActions android(&r, nullptr);
  size_t before = r.seen.size();
  auto admin = android.RunCommandAsAdmin("id");
  ASSERT_FALSE(admin.ok());
  EXPECT_EQ(admin.error()->Text(), "admin commands are not supported on Android targets");
  EXPECT_EQ(r.seen.size(), before);

  WindowsTargetActions win(&r, nullptr);
  win.RemoveDir("C:/out dir");
  EXPECT_EQ(r.seen.back(), "rmdir /s /q \"C:\\out dir\"");
  linux_actions.RemoveDir("-x y");
  EXPECT_EQ(r.seen.back(), "rm -rf -- '-x y'");
}

TEST(TargetActionsTest, RealShellRuns) {
  testsupport::TempDir dir;
  LocalCommandRunner runner;
  LinuxTargetActions actions(&runner, nullptr);
  LinuxPathUtils pu;
  for (const char* name : {"$(touch pwned)", "a\"b;touch pwned", "x'y`touch pwned`"}) {
    std::string sub = dir.Mkdir(name);
    auto line = pu.GenerateChdirCommandLine(sub, "pwd");
    ASSERT_TRUE(line.ok());
    auto out = actions.RunCommand(*line);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->ReturnCode, 0) << name;
    EXPECT_EQ(out->Stdout, sub + "\n");
  }
  auto three = actions.RunCommand("exit 3");
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->ReturnCode, 3);

  dir.Mkdir("a b/inner");
  dir.Mkdir("a");
  dir.Mkdir("b");
  EXPECT_FALSE(actions.RemoveDir(dir / "a b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a b"));
  EXPECT_TRUE(std::filesystem::exists(dir / "a"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b"));

  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename(), "pwned") << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
}  // namespace lumetra::conductor
