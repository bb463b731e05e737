#include "tessan-agent/agentconfig/agentconfig.h"

#include <gtest/gtest.h>

#include "quarv-engine/terminology/terminology.h"

namespace lumetra::agentconfig {
namespace {

TEST(AgentConfig, LockRootFollowsTheOperatingSystem) {
  const std::string name = terminology::GetProductBinaryName();
  struct Case {
    std::string os;
    std::string want;
  } cases[] = {{"android", "/data/local/tmp/" + name}, {"linux", "/tmp/" + name}, {"darwin", "/tmp/" + name}};
  for (const auto& c : cases) EXPECT_EQ(GetDefaultLockRootDirectory(c.os), c.want) << c.os;
  EXPECT_EQ(GetDefaultLockRootDirectory("linux"), "/tmp/quvex");
}

}  // namespace
}  // namespace lumetra::agentconfig
