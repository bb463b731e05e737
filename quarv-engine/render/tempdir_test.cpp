// The instances' temporary folders in another user's home (root with the
// user's HOME and XDG folders kept): what root makes there is the user's,
// and no link the user plants, before or while root acts, makes root change,
// fill or sweep a folder of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/database.h"
#include "quarv-engine/testsupport/linkswap.h"
#include "quarv-engine/testsupport/seconduser.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::render {
namespace {

constexpr uid_t kUser = testsupport::kSecondUser;
constexpr gid_t kGroup = testsupport::kSecondGroup;

class InstanceTempUserHome : public testsupport::SecondUserHomeTest {
 protected:
  InstanceTempUserHome() : SecondUserHomeTest("render-user-home", 0755, false) {}

  void SetUp() override {
    SecondUserHomeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mkdir(tmp_.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(tmp_.c_str(), 01777), 0);
  }

  // Root's folder as it was: 0755, root's, holding only the stale folder
  // put there.
  void ExpectVaultUntouched() {
    struct stat st {};
    ASSERT_EQ(::lstat(vault_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(vault_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"db-stale"});
  }

  const std::string tmp_ = base_.Join("tmp");
  const std::string state_ = home_ + "/.local/state";
  const std::string temp_root_ = state_ + "/quvexd/duckdb-tmp";
  testsupport::ScopedEnv xdg_{"XDG_STATE_HOME", state_};
  testsupport::ScopedEnv tmpdir_{"TMPDIR", tmp_};
};

// In a fresh home the state folders and the temporary folder root makes are
// the user's; the instance's folder is private.
TEST_F(InstanceTempUserHome, WhatRootMakesIsTheUsers) {
  auto dir = MakeInstanceTempDirectory();
  ASSERT_TRUE(dir.ok()) << errors::TextOf(dir.error());
  EXPECT_EQ(dir->rfind(temp_root_ + "/db-", 0), 0u) << *dir;
  for (const std::string& p : {home_ + "/.local", state_, state_ + "/quvexd", temp_root_, *dir}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_gid, kGroup) << p;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((temp_root_ + "/.sweep.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
}

// A link at the temporary folder or at the state folder above it, planted
// before or swapped in meanwhile: root neither makes root's folder private
// nor makes instance folders in it nor sweeps what is there; an instance
// then gets a folder of the system's temporary folder instead.
TEST_F(InstanceTempUserHome, NoLinkOfTheUserIsFollowed) {
  struct Case {
    std::string name;
    std::string link;
  };
  for (const Case& k : std::vector<Case>{{"the temporary folder", temp_root_}, {"the state folder", state_}}) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(k.name + (swapped ? ", swapped in meanwhile" : ", planted before"));
      std::error_code ec;
      std::filesystem::remove_all(home_ + "/.local", ec);
      std::filesystem::remove_all(vault_, ec);
      ASSERT_EQ(::mkdir(vault_.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(vault_.c_str(), 0755), 0);
      // What a sweep through the link would take for a dead instance's.
      ASSERT_EQ(::mkdir((vault_ + "/db-stale").c_str(), 0755), 0);
      // The link names root's folder as the temporary folder.
      const std::string target = k.link == temp_root_ ? vault_ : base_.Join("vault-state");
      if (k.link == state_) {
        std::filesystem::remove_all(target, ec);
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((target + "/quvexd").c_str(), 0755), 0);
        ASSERT_EQ(::symlink(vault_.c_str(), (target + "/quvexd/duckdb-tmp").c_str()), 0);
      }
      UserMakes(std::filesystem::path(k.link).parent_path().string());
      if (!swapped) {
        UserLinks(target, k.link);
        auto dir = MakeInstanceTempDirectory();
        ASSERT_TRUE(dir.ok()) << errors::TextOf(dir.error());
        EXPECT_EQ(dir->rfind(tmp_ + "/quvexd-duckdb-", 0), 0u) << *dir;
        EXPECT_TRUE(RemoveInstanceTempDirectoriesOfEndedProcesses().empty());
      } else {
        UserMakes(temp_root_);
        UserLinks(target, k.link + ".swap");
        testsupport::LinkSwapper swapper(k.link, k.link + ".swap");
        ASSERT_TRUE(swapper.Swapped(1));
        for (int i = 0; i < 100; ++i) {
          auto dir = MakeInstanceTempDirectory();
          EXPECT_TRUE(dir.ok()) << errors::TextOf(dir.error());
          (void)RemoveInstanceTempDirectoriesOfEndedProcesses();
        }
        EXPECT_GT(swapper.Stop(), 1u);
      }
      ExpectVaultUntouched();
    }
  }
}

}  // namespace
}  // namespace lumetra::render
