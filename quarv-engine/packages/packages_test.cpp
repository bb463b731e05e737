/*
 * Runs the package directory listing and the executable path lookup against temporary directories,
 * steering where data goes through environment variables held by scoped guards. The listing tests
 * compare the exact, ordered result of GetPackageDirs and then look at the file system for what
 * the call created or left alone. One of them needs root, since it is about what a root process
 * does in a home owned by another uid. The last test swaps the executable path function and
 * restores it before it ends.
 */
#include "quarv-engine/packages/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
  // b is made before a, so creation order alone cannot give the expected name order.
  fs::create_directories(tmp.path() + "/data/extensions/b");
  fs::create_directories(tmp.path() + "/data/extensions/a");
  // A plain file among the packages; the listing below has no entry for it.
  std::ofstream(tmp.path() + "/data/extensions/file");
  EXPECT_THAT(GetPackageDirs(tmp.path() + "/bin/quvexd"),
              ::testing::ElementsAre(tmp.path() + "/bin", tmp.path() + "/data/extensions/a",
                                     tmp.path() + "/data/extensions/b"));
}

TEST(GetPackageDirs, UnusableDataDirLeavesTheExecutableDirAlone) {
  testsupport::TempDir tmp("packages");
  std::ofstream(tmp.path() + "/plainfile");
  // The data directory is a regular file, so no extensions directory can be made below it, even by
  // root.
  testsupport::ScopedEnv data("QUVEXD_DATA_DIR", tmp.path() + "/plainfile");
  EXPECT_THAT(GetPackageDirs("/opt/x/quvexd"), ::testing::ElementsAre("/opt/x"));
}

// Root with the user's HOME kept: the extensions folder it makes in the
// user's home is the user's, folders above it included, and a link the user
// put there (at the folder or above it) is neither followed to list a
// folder of root's nor made to name one.
TEST(GetPackageDirs, InAnotherUsersHomeRootMakesTheirsAndFollowsNoLinkOfTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  testsupport::TempDir tmp("packages");
  // Lets users other than root pass through this directory to reach the home below it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp.Mkdir("home");
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string vault = tmp.Mkdir("vault");
  fs::create_directories(vault + "/roots-package");
  // With both variables unset the data directory falls back to the one under HOME that `data`
  // spells out.
  testsupport::ScopedEnv no_data("QUVEXD_DATA_DIR", std::nullopt);
  testsupport::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  testsupport::ScopedEnv user_home("HOME", home);
  const std::string data = home + "/.local/share/quvexd";
  EXPECT_THAT(GetPackageDirs("/opt/x/quvexd"), ::testing::ElementsAre("/opt/x"));
  for (const std::string& p : {home + "/.local", home + "/.local/share", data, data + "/extensions"}) {
    // lstat looks at the entry itself, so a link in place of a folder would show its own mode and
    // owner.
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }

  struct Case {
    std::string link;
    std::string target;
  };
  // The first link stands at the extensions folder itself. The second stands higher up, and its
  // target holds a further link to the vault made by root, so the whole path would still end
  // there.
  for (const Case& k : std::vector<Case>{{data + "/extensions", vault}, {home + "/.local/share", tmp.Join("share")}}) {
    SCOPED_TRACE(k.link);
    // Clears the folders or link of the round before; remove_all deletes a link without touching
    // its target.
    fs::remove_all(home + "/.local");
    fs::create_directories(tmp.Join("share/quvexd"));
    if (!fs::exists(tmp.Join("share/quvexd/extensions"))) fs::create_symlink(vault, tmp.Join("share/quvexd/extensions"));
    ASSERT_TRUE(testsupport::RunUnprivileged([&] {
      std::error_code ec;
      fs::create_directories(fs::path(k.link).parent_path(), ec);
      return !ec && ::symlink(k.target.c_str(), k.link.c_str()) == 0;
    }));
    // The vault holds roots-package, so following the link would add a second element here.
    EXPECT_THAT(GetPackageDirs("/opt/x/quvexd"), ::testing::ElementsAre("/opt/x"));
    EXPECT_FALSE(GetExtensionsDir().ok());
    struct stat st {};
    ASSERT_EQ(::lstat(vault.c_str(), &st), 0);
    // A change of owner made through the link would show on the vault.
    EXPECT_EQ(st.st_uid, 0u);
  }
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
