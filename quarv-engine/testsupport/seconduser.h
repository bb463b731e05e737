#pragma once
// Tests of root acting in another user's folder: a home of the tests'
// second user (nobody, the user RunUnprivileged runs as) beside a folder of
// root's (the vault), both in a temporary folder everyone may search.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::testsupport {

inline constexpr uid_t kSecondUser = 65534;
inline constexpr gid_t kSecondGroup = 65534;

// In `dir`, made searchable by everyone: vault/ of root's (0700) holding
// the file `secret_name` with `text`, and run/, a folder of the second
// user's (the run of another user's store).
struct RootVaultAndUserRun {
  std::string vault, secret, run;
};
inline void MakeRootVaultAndUserRun(const TempDir& dir, const std::string& secret_name, const std::string& text,
                                    RootVaultAndUserRun* out) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  out->vault = dir.Join("vault");
  out->secret = dir.Write("vault/" + secret_name, text);
  ASSERT_EQ(::chmod(out->vault.c_str(), 0700), 0);
  out->run = dir.Join("run");
  ASSERT_EQ(::mkdir(out->run.c_str(), 0755), 0);
  ASSERT_EQ(::chown(out->run.c_str(), kSecondUser, kSecondGroup), 0);
}

class SecondUserHomeTest : public ::testing::Test {
 protected:
  // `prefix` names the temporary folder; the vault gets `vault_mode`, and
  // with `secret` a file "secret" of root's (0600) that says "root's".
  SecondUserHomeTest(const std::string& prefix, mode_t vault_mode, bool secret)
      : base_(prefix), vault_mode_(vault_mode), secret_(secret) {}

  // Skips where the tests do not run as root or the second user cannot
  // reach the temporary folder.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
    ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kSecondUser, kSecondGroup), 0);
    ASSERT_EQ(::mkdir(vault_.c_str(), vault_mode_), 0);
    ASSERT_EQ(::chmod(vault_.c_str(), vault_mode_), 0);
    if (secret_) {
      WriteFile(vault_ + "/secret", "root's");
      ASSERT_EQ(::chmod((vault_ + "/secret").c_str(), 0600), 0);
    }
    if (!RunUnprivileged([&] { return ::access(home_.c_str(), W_OK) == 0; })) {
      GTEST_SKIP() << "the second user cannot reach the temporary folder";
    }
  }

  // Makes the folders the user has (as that user).
  void UserMakes(const std::string& dir) {
    ASSERT_TRUE(RunUnprivileged([&] {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      return !ec;
    })) << dir;
  }

  // A link the user plants.
  void UserLinks(const std::string& target, const std::string& link) {
    ASSERT_TRUE(RunUnprivileged([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }))
        << link << " -> " << target;
  }

  // The vault with its secret as root left it: root's, its mode, the secret
  // root's, 0600, unchanged, and nothing else in it.
  void ExpectSecretVaultUntouched() {
    struct stat st {};
    ASSERT_EQ(::stat(vault_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, vault_mode_);
    ASSERT_EQ(::stat((vault_ + "/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(vault_ + "/secret"), "root's");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(vault_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
  }

  TempDir base_;
  const std::string home_ = base_.Join("home");
  const std::string vault_ = base_.Join("vault");

 private:
  mode_t vault_mode_;
  bool secret_;
};

}  // namespace lumetra::testsupport
