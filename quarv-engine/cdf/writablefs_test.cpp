// The host's writable file system as root in another user's folder (a
// local target's files, the SSH key lookups of a command root runs with
// that user's HOME): what root makes there is the user's, and no link the
// user plants sends a read, a write, a folder or a removal anywhere else.

#include "quarv-engine/cdf/writablefs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/testsupport/linkswap.h"
#include "quarv-engine/testsupport/seconduser.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::cdf {
namespace {

constexpr uid_t kUser = testsupport::kSecondUser;
constexpr gid_t kGroup = testsupport::kSecondGroup;

class HostFileSystemInAUsersFolder : public testsupport::SecondUserHomeTest {
 protected:
  HostFileSystemInAUsersFolder() : SecondUserHomeTest("host-fs-user", 0700, true) {}


  std::shared_ptr<const FileSystem> fs_ = HostFileSystem();
};

std::string ReadAll(ReadStream& s) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// What root makes in the user's folder is the user's; what it reads and
// removes there is what is there.
TEST_F(HostFileSystemInAUsersFolder, WhatRootMakesIsTheUsersAndItsFilesWork) {
  ASSERT_EQ(fs_->MkdirAll(home_ + "/a/b", 0755), nullptr);
  ASSERT_EQ(fs_->WriteFile(home_ + "/a/b/f", "data", 0644), nullptr);
  for (const std::string& p : {home_ + "/a", home_ + "/a/b", home_ + "/a/b/f"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_gid, kGroup) << p;
  }
  auto r = fs_->Open(home_ + "/a/b/f");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(ReadAll(**r), "data");
  EXPECT_EQ(fs_->Remove(home_ + "/a/b/f"), nullptr);
  EXPECT_EQ(fs_->Remove(home_ + "/a/b"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/a/b"));
}

// Each call, with the user's link at the file and at a folder on the way,
// planted before: refused, and root's folder is as it was.
TEST_F(HostFileSystemInAUsersFolder, RootFollowsNoLinkTheUserPlants) {
  struct Call {
    std::string name;
    std::function<bool(const std::string& path)> refused;  // true when the call failed
  };
  const std::vector<Call> calls = {
      {"open", [&](const std::string& p) { return !fs_->Open(p).ok(); }},
      {"write", [&](const std::string& p) { return fs_->WriteFile(p, "planted", 0644) != nullptr; }},
      {"open for appending", [&](const std::string& p) { return !fs_->OpenFile(p, O_WRONLY | O_APPEND, 0).ok(); }},
      {"remove", [&](const std::string& p) { return fs_->Remove(p) != nullptr; }},
  };
  struct Place {
    std::string name;
    std::string link;    // planted by the user
    std::string target;  // what it names
    std::string path;    // what root is asked to act on
  };
  const std::vector<Place> places = {
      {"the file", home_ + "/f", vault_ + "/secret", home_ + "/f"},
      {"a folder on the way", home_ + "/d", vault_, home_ + "/d/secret"},
      {"a folder on the way, relative", home_ + "/r", "../vault", home_ + "/r/secret"},
      {"a nested folder", home_ + "/n", vault_, home_ + "/n/./secret"},
  };
  for (const Place& at : places) {
    for (const Call& c : calls) {
      SCOPED_TRACE(at.name + ": " + c.name);
      std::error_code ec;
      std::filesystem::remove(at.link, ec);
      UserLinks(at.target, at.link);
      if (c.name == "remove" && at.path == at.link) {
        // A link is removed itself, never what it names.
        EXPECT_FALSE(c.refused(at.path));
        EXPECT_FALSE(std::filesystem::is_symlink(at.link));
      } else {
        EXPECT_TRUE(c.refused(at.path));
      }
      ExpectSecretVaultUntouched();
    }
  }
  // A folder made through a linked folder of the user's.
  std::error_code ec;
  std::filesystem::remove(home_ + "/d", ec);
  UserLinks(vault_, home_ + "/d");
  EXPECT_NE(fs_->MkdirAll(home_ + "/d/made", 0755), nullptr);
  ExpectSecretVaultUntouched();
}

// The user keeps exchanging a folder of theirs and a link to root's folder
// while root writes into it: no write ever lands in root's folder.
TEST_F(HostFileSystemInAUsersFolder, AFolderSwappedForALinkDuringTheWritesIsNeverFollowed) {
  const std::string real = home_ + "/d";
  const std::string link = home_ + "/d.swap";
  ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::mkdir(real.c_str(), 0755) == 0; }));
  UserLinks(vault_, link);
  testsupport::LinkSwapper swapper(real, link);
  ASSERT_TRUE(swapper.Swapped(1));
  for (int i = 0; i < 300; ++i) {
    (void)fs_->WriteFile(real + "/secret", "planted", 0644);
    (void)fs_->Remove(real + "/secret");
  }
  swapper.Stop();
  ExpectSecretVaultUntouched();
}

}  // namespace
}  // namespace lumetra::cdf
