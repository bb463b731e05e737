#include "quarv-engine/agent/launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/conductor/toolsdir.h"
#include "quarv-engine/message/message.h"

namespace lumetra::agent {
namespace {

const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Z";

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "agent-launch-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The host as a Linux target: real commands, real file system.
struct HostPlatform {
  HostPlatform(const std::string& os = "Linux", bool with_actions = true) {
    auto p = conductor::buildTargetPlatform("x86_64", os, conductor::kHostGate, &runner, &fs);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error()->Text());
    if (p.ok()) platform = *p;
    if (!with_actions) platform.Actions = nullptr;
  }
  conductor::LocalCommandRunner runner;
  conductor::genericTargetFilesystem fs{cdf::HostFileSystem(), cdf::HostFileSystem()};
  conductor::TargetPlatform platform;
};

void WriteScript(const std::string& dir, const std::string& body) {
  std::filesystem::create_directories(dir);
  const std::string p = dir + "/verify-and-launch.sh";
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

message::Message MessageOf(const Error& err) {
  auto m = message::IsMessage(err);
  EXPECT_TRUE(m) << errors::TextOf(err);
  return m;
}

TEST(ParseLaunchOutputTest, PortAndToken) {
  auto r = ParseLaunchOutput(" 41234\n" + kToken + "\n");
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->port, 41234);
  EXPECT_EQ(r->token, kToken);
}

TEST(ParseLaunchOutputTest, BadPortsAndTokens) {
  struct Case {
    std::string out;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"0\n" + kToken, "verify-and-launch produced out-of-range port=0"},
      {"65536\n" + kToken, "verify-and-launch produced out-of-range port=65536"},
      {"-1\n" + kToken, "verify-and-launch produced out-of-range port=-1"},
      {"port=41234", "verify-and-launch produced non-numeric port=port=41234: strconv.Atoi: parsing "
                     "\"port=41234\": invalid syntax"},
      {"", "verify-and-launch produced non-numeric port=: strconv.Atoi: parsing \"\": invalid syntax"},
      {"41234", "verify-and-launch produced no valid agent token"},
      {"41234\nshort", "verify-and-launch produced no valid agent token"},
      {"41234\n" + kToken.substr(1) + "!", "verify-and-launch produced no valid agent token"},
      {"41234\n" + kToken + "\nmore", "verify-and-launch produced unexpected output after the agent token"},
  };
  for (const auto& c : cases) {
    auto r = ParseLaunchOutput(c.out);
    ASSERT_FALSE(r.ok()) << c.out;
    auto m = MessageOf(r.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "common.UNKNOWN_ERROR");
    EXPECT_EQ(errors::TextOf(m->Unwrap()), c.cause) << c.out;
    // The token never shows in an error.
    EXPECT_EQ(r.error()->Text().find(kToken), std::string::npos);
  }
}

TEST(LaunchAgentTest, FixtureScriptsInAToolsTree) {
  TempDir tools;
  HostPlatform host;
  const std::string dir = GetAgentPath(tools.path(), "target", host.platform, "1.26.0");
  auto base = conductor::ResolveToolsBaseDir(tools.path(), "Linux", host.runner, "target");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(dir, *base + "/quvex-agent/1.26.0");

  // Missing script, with and without a failing exit.
  for (const std::string locality : {"target", "host"}) {
    auto r = LaunchAgent(host.platform, dir, locality);
    ASSERT_FALSE(r.ok());
    auto m = MessageOf(r.error());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), locality == "host" ? "engine.agent.connection_creator.HOST_AGENT_NOT_DEPLOYED"
                                            : "engine.agent.connection_creator.AGENT_NOT_DEPLOYED");
    EXPECT_EQ(m->GetMetadata().at("cmd"), "verify-and-launch.sh");
    EXPECT_EQ(m->GetMetadata().at("workingDir"), dir);
    EXPECT_EQ(m->GetMetadata().at("locality"), locality);
    EXPECT_NE(m->Unwrap(), nullptr);
  }

  WriteScript(dir, "echo oops >&2\nexit 3\n");
  auto failed = LaunchAgent(host.platform, dir, "target");
  ASSERT_FALSE(failed.ok());
  auto m = MessageOf(failed.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection_creator.LAUNCH_ERROR_CODE");
  EXPECT_EQ(m->GetMetadata().at("exitCode"), "3");
  EXPECT_EQ(m->Unwrap(), nullptr);

  WriteScript(dir, "printf ' 41234\\n" + kToken + "\\n'\n");
  auto ok = LaunchAgent(host.platform, dir, "target");
  ASSERT_TRUE(ok.ok()) << ok.error()->Text();
  EXPECT_EQ(ok->port, 41234);
  EXPECT_EQ(ok->token, kToken);

  WriteScript(dir, "echo 65536\n");
  auto range = LaunchAgent(host.platform, dir, "target");
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(errors::TextOf(MessageOf(range.error())->Unwrap()), "verify-and-launch produced out-of-range port=65536");
}

TEST(LaunchAgentTest, AgentDirectoryStaysLiteralInTheShell) {
  TempDir tools;
  HostPlatform host;
  const std::string dir = tools.path() + "/a b/$(touch pwned)";
  WriteScript(dir, "printf '41234\\n" + kToken + "\\n'\n");
  auto r = LaunchAgent(host.platform, dir, "target");
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->port, 41234);
  for (const auto& e : std::filesystem::recursive_directory_iterator(tools.path()))
    EXPECT_EQ(e.path().filename(), e.path().filename() == "pwned" ? "not created" : e.path().filename());
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(LaunchCommandLineTest, WindowsHostGetsThePrivilegeArgument) {
  HostPlatform win("Windows");
  auto host = LaunchCommandLine(win.platform, "C:\\t", "host");
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(host->ends_with("verify-and-launch.ps1 -RequestHighestPrivileges 0")) << *host;
  auto target = LaunchCommandLine(win.platform, "C:\\t", "target");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->find("-RequestHighestPrivileges"), std::string::npos);
  EXPECT_TRUE(target->ends_with("verify-and-launch.ps1")) << *target;

  HostPlatform lower("Windows");
  lower.platform.OS = "windows";
  auto l = LaunchCommandLine(lower.platform, "C:\\t", "host");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->find("-RequestHighestPrivileges"), std::string::npos);

  HostPlatform linux_host;
  auto lh = LaunchCommandLine(linux_host.platform, "/home/u/.tools/quvex-agent/1.26.0", "host");
  ASSERT_TRUE(lh.ok());
  EXPECT_EQ(*lh, "cd '/home/u/.tools/quvex-agent/1.26.0' && ./verify-and-launch.sh");
  auto empty = LaunchCommandLine(linux_host.platform, "", "target");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "./verify-and-launch.sh");
}

TEST(GetAgentPathTest, UnresolvableToolsBaseGivesEmptyDirectory) {
  HostPlatform host("Linux", false);
  EXPECT_EQ(GetAgentPath("~/.tools", "target", host.platform, "1.26.0"), "");
}

}  // namespace
}  // namespace lumetra::agent
