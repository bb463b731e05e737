#include "quarv-engine/conductor/runcommand.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "quarv-engine/conductor/test_runner.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::conductor {
namespace {

// The local runner, recording what it was asked to run.
class RecordingRunner final : public CommandRunner {
 public:
  CommandOutput RunCommand(const std::string& command_line) override {
    seen.push_back(command_line);
    return local.RunCommand(command_line);
  }
  LocalCommandRunner local;
  std::vector<std::string> seen;
};

struct HostPlatform {
  HostPlatform() : fs(cdf::HostFileSystem(), cdf::HostFileSystem()) {
    auto p = buildTargetPlatform("x86_64", "Linux", kHostGate, &runner, &fs);
    EXPECT_TRUE(p.ok());
    platform = *p;
  }
  RecordingRunner runner;
  genericTargetFilesystem fs;
  TargetPlatform platform;
};

TEST(RunCommandsTest, VenvCreatedOnceAndUsed) {
  testsupport::TempDir dir;
  std::string work = dir.Mkdir("work dir");
  HostPlatform host;
  ASSERT_FALSE(CreateVenvIfRequired(host.platform, work, ".venv"));
  EXPECT_EQ(host.runner.seen, (std::vector<std::string>{"cd '" + work + "' && python3 -m venv '.venv'"}));
  ASSERT_FALSE(CreateVenvIfRequired(host.platform, work, ".venv"));
  ASSERT_FALSE(CreateVenvIfRequired(host.platform, work, ""));
  EXPECT_EQ(host.runner.seen.size(), 1u);

  PythonExecCommand py;
  py.Venv = ".venv";
  py.Cmd = "python -c 'import sys; print(sys.prefix)'";
  auto out = py.Execute(Context::Background(), host.platform, work);
  ASSERT_TRUE(out.ok()) << errors::TextOf(out.error());
  EXPECT_EQ(out->ReturnCode, 0) << out->Stderr;
  EXPECT_EQ(out->Stdout, work + "/.venv\n");
  EXPECT_EQ(py.Type(), "python");
}

TEST(RunCommandsTest, VenvCreationFailure) {
  testsupport::TempDir dir;
  std::string bin = dir.Write("bin/python3", "#!/bin/sh\nprintf boom >&2\nexit 1\n");
  ::chmod(bin.c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  testsupport::ScopedEnv path("PATH", dir / "bin" + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  HostPlatform host;
  auto err = CreateVenvIfRequired(host.platform, dir.path(), "env");
  EXPECT_EQ(errors::TextOf(err), "failed to create venv: boom");
  EXPECT_FALSE(std::filesystem::exists(dir / "env"));
}

// An argument list runs its program with each value as one argument,
// whatever shell syntax the value holds; a Windows target refuses it.
TEST(RunCommandsTest, ArgumentListsAreNeverReadAsShellSyntax) {
  testsupport::TempDir dir;
  HostPlatform host;
  ExecCommand exec;
  exec.Args = {"printf", "%s|", "a b", "$(echo x)", "`echo y`", "it's", "; echo z", "\"q\"", "*", "$HOME", ""};
  auto out = exec.Execute(Context::Background(), host.platform, dir.path());
  ASSERT_TRUE(out.ok()) << errors::TextOf(out.error());
  EXPECT_EQ(out->ReturnCode, 0) << out->Stderr;
  EXPECT_EQ(out->Stdout, "a b|$(echo x)|`echo y`|it's|; echo z|\"q\"|*|$HOME||");
  ExecCommand nul;
  nul.Args = {"printf", std::string("a\0b", 3)};
  EXPECT_FALSE(nul.Execute(Context::Background(), host.platform, dir.path()).ok());

  TargetPlatform windows = host.platform;
  windows.OS = kOSWindows;
  const size_t ran = host.runner.seen.size();
  auto refused = exec.Execute(Context::Background(), windows, "C:\\w");
  EXPECT_EQ(host.runner.seen.size(), ran);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::TextOf(refused.error()), "an argument list command cannot run on a Windows target");
}

TEST(RunCommandsTest, ExecCommands) {
  testsupport::TempDir dir;
  HostPlatform host;
  ExecCommand exec;
  exec.Command = "pwd; exit 5";
  auto out = exec.Execute(Context::Background(), host.platform, dir.path());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->ReturnCode, 5);
  EXPECT_EQ(out->Stdout, dir.path() + "\n");
  EXPECT_EQ(exec.Type(), "exec");

  testing::CannedRunner canned;
  auto android = buildTargetPlatform("aarch64", "Android", kTargetGate, &canned, nullptr);
  ASSERT_TRUE(android.ok());
  ExecCommand admin;
  admin.Command = "id";
  admin.RunAsAdmin = true;
  auto refused = admin.Execute(Context::Background(), *android, "/data/local/tmp");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error()->Text(), "admin commands are not supported on Android targets");
  EXPECT_TRUE(canned.seen.empty());
}

}  // namespace
}  // namespace lumetra::conductor
