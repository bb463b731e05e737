#include "quarv-engine/conductor/platform.h"

#include <gtest/gtest.h>

#include "quarv-engine/conductor/test_runner.h"
#include "quarv-engine/message/message.h"

namespace lumetra::conductor {
namespace {

using testing::CannedRunner;

constexpr const char* kWinProbe = "echo %OS% && echo %PROCESSOR_ARCHITECTURE%";

TEST(IdentifyTargetTest, Table) {
  struct Case {
    const char* name;
    std::map<std::string, CommandOutput> answers;
    std::string arch, os;
    bool target_gate, host_gate;
  } cases[] = {
      {"linux arm", {{"uname -sm", CannedRunner::Ok("Linux aarch64\n")}}, "aarch64", "Linux", true, true},
      {"linux x86", {{"uname -sm", CannedRunner::Ok("Linux x86_64\n")}}, "x86_64", "Linux", true, true},
      {"mac", {{"uname -sm", CannedRunner::Ok("Darwin orvane64\n")}}, "aarch64", "Darwin", false, true},
      {"windows amd64",
       {{"uname -sm", CannedRunner::Exit(1)}, {kWinProbe, CannedRunner::Ok("Windows_NT\r\nAMD64\r\n")}},
       "x86_64", "Windows", false, true},
      {"windows arm",
       {{"uname -sm", CannedRunner::Exit(1)}, {kWinProbe, CannedRunner::Ok("Windows_NT\r\nARM64\r\n")}},
       "aarch64", "Windows", true, true},
  };
  for (const auto& c : cases) {
    CannedRunner r;
    r.answers = c.answers;
    auto id = IdentifyTarget(r, "");
    ASSERT_FALSE(id.Err) << c.name << ": " << errors::TextOf(id.Err);
    EXPECT_EQ(id.Arch, c.arch) << c.name;
    EXPECT_EQ(id.Os, c.os) << c.name;
    EXPECT_EQ(r.seen.at(0), "uname -sm");
    EXPECT_EQ(!ValidatePlatformGateSupport(id.Arch, id.Os, kTargetGate), c.target_gate) << c.name;
    EXPECT_EQ(!ValidatePlatformGateSupport(id.Arch, id.Os, kHostGate), c.host_gate) << c.name;
  }
}

TEST(IdentifyTargetTest, WholeFieldsOnly) {
  // A host name (or anything else) that merely contains an alias decides nothing.
  for (const char* out : {"Linux riscv64\n", "Linux x86_64-box\n", "Linuxish x86_64\n"}) {
    CannedRunner r;
    r.answers = {{"uname -sm", CannedRunner::Ok(out)}};
    auto id = IdentifyTarget(r, "");
    auto m = message::IsMessage(id.Err);
    ASSERT_TRUE(m) << out;
    EXPECT_EQ(m->Code(), "engine.conductor.machine_type.IDENTIFY_INFO_FROM_OUTPUT");
    EXPECT_EQ(m->GetMetadata().at("stdOut"), out);
  }
  CannedRunner r;
  r.answers = {{"uname -sm", CannedRunner::Ok("Linux riscv64\n")}};
  auto id = IdentifyTarget(r, "");
  EXPECT_EQ(id.Os, "Linux");
  EXPECT_EQ(id.Arch, "");
}

TEST(IdentifyTargetTest, BothProbesFail) {
  CannedRunner r;
  auto id = IdentifyTarget(r, "ssh");
  auto m = message::IsMessage(id.Err);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.conductor.machine_type.RUN_MACHINE_INFO_CMD");
  EXPECT_EQ(m->Unwrap()->Text(),
            "unix command failure: unexpected command: uname -sm; Windows command failure: unexpected command: " +
                std::string(kWinProbe));
  EXPECT_EQ(r.seen, (std::vector<std::string>{"uname -sm", kWinProbe}));
}

TEST(IdentifyTargetTest, AndroidAndLocalRunNothing) {
  CannedRunner r;
  auto a = IdentifyTarget(r, "android");
  EXPECT_EQ(a.Arch, "aarch64");
  EXPECT_EQ(a.Os, "Android");
  EXPECT_FALSE(ValidatePlatformGateSupport(a.Arch, a.Os, kTargetGate));
  EXPECT_TRUE(ValidatePlatformGateSupport(a.Arch, a.Os, kHostGate));
  auto l = IdentifyTarget(r, "local");
  EXPECT_FALSE(l.Err);
  EXPECT_EQ(l.Os, HostOS());
  EXPECT_FALSE(GetNameAliases(l.Arch).empty());
  EXPECT_TRUE(r.seen.empty());
}

TEST(PlatformGateTest, RefusalMessages) {
  auto m = message::IsMessage(ValidatePlatformGateSupport("aarch64", "Darwin", kTargetGate));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.common.UNSUPPORTED_TARGET_PLATFORM");
  EXPECT_EQ(m->GetMetadata(), (message::Metadata{{"arch", "aarch64"}, {"os", "Darwin"}}));
  auto h = message::IsMessage(ValidatePlatformGateSupport("x86_64", "Android", kHostGate));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Code(), "engine.common.HOST_PLATFORM_FUNCTIONALITY_MISSING");
  for (int gate : {2, 7, -1}) {
    auto g = message::IsMessage(ValidatePlatformGateSupport("x86_64", "Linux", gate));
    ASSERT_TRUE(g) << gate;
    EXPECT_EQ(g->Code(), "engine.common.UNSUPPORTED_TARGET_PLATFORM");
  }
}

TEST(GetTargetArchitectureTest, BuildsVariantPerSystem) {
  CannedRunner r;
  r.answers = {{"uname -sm", CannedRunner::Ok("Linux x86_64\n")}};
  auto t = GetTargetArchitecture(r, nullptr, "", kTargetGate);
  ASSERT_FALSE(t.Err);
  ASSERT_TRUE(t.Platform);
  EXPECT_NE(dynamic_cast<const LinuxPathUtils*>(t.Platform->Path.get()), nullptr);
  EXPECT_NE(dynamic_cast<const LinuxTargetActions*>(t.Platform->Actions.get()), nullptr);
  EXPECT_EQ(t.Platform->Actions->GetCommandRunner(), &r);

  auto a = GetTargetArchitecture(r, nullptr, "android", kTargetGate);
  ASSERT_TRUE(a.Platform);
  EXPECT_NE(dynamic_cast<const AndroidTargetActions*>(a.Platform->Actions.get()), nullptr);

  CannedRunner mac;
  mac.answers = {{"uname -sm", CannedRunner::Ok("Darwin x86_64\n")}};
  auto refused = GetTargetArchitecture(mac, nullptr, "", kTargetGate);
  EXPECT_FALSE(refused.Platform);
  EXPECT_EQ(refused.Os, "Darwin");
  ASSERT_TRUE(message::IsMessage(refused.Err));
  auto host = GetTargetArchitecture(mac, nullptr, "", kHostGate);
  ASSERT_TRUE(host.Platform);
  EXPECT_NE(dynamic_cast<const LinuxPathUtils*>(host.Platform->Path.get()), nullptr);
}

}  // namespace
}  // namespace lumetra::conductor
