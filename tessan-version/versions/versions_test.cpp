#include "tessan-version/versions/versions.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace lumetra::versions {
namespace {

TEST(Versions, EffectiveVersionIsTheProjectVersion) {
  EXPECT_EQ(EffectiveVersionString(), PROJECT_VERSION_TEXT);
  EXPECT_EQ(EffectiveVersionString(), "1.26.0");
  EXPECT_EQ(EffectiveVersionSemVer(), (semver::SemVer{1, 26, 0}));
  EXPECT_EQ(VersionFromFile(EmbeddedVersionFile()), "1.26.0");
}

TEST(Versions, BuildVersionAndVersionFile) {
  const std::string file = "# release\nVERSION = \"1.26.0\"\nCOMMIT = \"abc\"\nMAJOR = 1\n";
  struct Case {
    std::string build, file, want;
  } cases[] = {
      {"1.26.0", file, "1.26.0"},
      {"  2.0.1 ", file, "2.0.1"},
      {"0.0.0-dev", file, "1.26.0"},
      {"", file, "1.26.0"},
      {"   ", file, "1.26.0"},
      {"0.0.0-dev", "# nothing\n", "0.0.0-dev"},
      {"", "VERSION = \"  1.26.0  \"\n", "1.26.0"},
      {"", "  VERSION=\"3.1.4\"  \nVERSION = \"9.9.9\"\n", "3.1.4"},
      {"", "XVERSION = \"3.1.4\"\n", ""},
      {"", "VERSION = \"\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeEffectiveVersion(c.build, c.file), c.want) << c.build << "|" << c.file;
}

TEST(Versions, DevelopmentVersionParsesWithoutPreRelease) {
  auto v = ParseEffectiveVersion("0.0.0-dev");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (semver::SemVer{0, 0, 0}));
  auto bad = ParseEffectiveVersion("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error()->Text(), "current engine version '' isn't a valid semver");
}

TEST(Versions, ProgramWithoutVersionRefusesToStart) {
  std::string cmd = std::string(UNVERSIONED_PROBE) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out, "current engine version '' isn't a valid semver\n");
}

}  // namespace
}  // namespace lumetra::versions
