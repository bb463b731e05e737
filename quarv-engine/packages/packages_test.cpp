#include "quarv-engine/packages/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::packages {
namespace {

namespace fs = std::filesystem;

TEST(GetPackageDirs, ExecutableDirThenExtensionPackagesByName) {
  testsupport::TempDir tmp("packages");
  testsupport::ScopedEnv data("QUVEXD_DATA_DIR", tmp.path() + "/data");
  // The extensions directory is created on first use.
  EXPECT_THAT(GetPackageDirs(tmp.path() + "/bin/quvexd"), ::testing::ElementsAre(tmp.path() + "/bin"));
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/data/extensions"));
  EXPECT_EQ(fs::status(tmp.path() + "/data/extensions").permissions() & fs::perms::all, fs::perms(0755));
  fs::create_directories(tmp.path() + "/data/extensions/b");
  fs::create_directories(tmp.path() + "/data/extensions/a");
  std::ofstream(tmp.path() + "/data/extensions/file");
  EXPECT_THAT(GetPackageDirs(tmp.path() + "/bin/quvexd"),
              ::testing::ElementsAre(tmp.path() + "/bin", tmp.path() + "/data/extensions/a",
                                     tmp.path() + "/data/extensions/b"));
}

TEST(GetPackageDirs, UnusableDataDirLeavesTheExecutableDirAlone) {
  testsupport::TempDir tmp("packages");
  std::ofstream(tmp.path() + "/plainfile");
  testsupport::ScopedEnv data("QUVEXD_DATA_DIR", tmp.path() + "/plainfile");
  EXPECT_THAT(GetPackageDirs("/opt/x/quvexd"), ::testing::ElementsAre("/opt/x"));
}

TEST(ExecutablePath, IsThisProgramUnlessReplaced) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(fs::path(*p).filename(), "packages_test");
  testhooks::SetExecutablePath([]() -> Result<std::string> { return std::string("/x/y"); });
  EXPECT_EQ(*ExecutablePath(), "/x/y");
  testhooks::SetExecutablePath(nullptr);
  EXPECT_EQ(fs::path(*ExecutablePath()).filename(), "packages_test");
}

}  // namespace
}  // namespace lumetra::packages
