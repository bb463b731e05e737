#include "quarv-cli/resolvepath/resolvepath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::resolvepath {
namespace {

namespace fs = std::filesystem;

class HomeGuard {
 public:
  explicit HomeGuard(std::optional<std::string> home) {
    if (const char* h = std::getenv("HOME")) saved_ = h;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A variable set or unset for one test, restored after it.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) saved_ = v;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// The variables sudo sets, cleared for a test that sets HOME: under sudo the
// home is the invoking user's, whatever HOME says.
struct NoSudo {
  EnvGuard uid{"SUDO_UID", std::nullopt};
  EnvGuard gid{"SUDO_GID", std::nullopt};
  EnvGuard user{"SUDO_USER", std::nullopt};
};

TEST(ResolvePathTest, Table) {
  NoSudo no_sudo;
  HomeGuard home(std::string("/home/tester"));
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/logs/a.log", "/home/tester/logs/a.log"},
      {"~/../x", "/home/x"},
      {"~bob/x", "~bob/x"},
      {"logs", cwd + "/logs"},
      {"./a/../b/", cwd + "/b"},
      {"/var//log/./x", "/var/log/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.in), c.want) << c.in;
  // "~\" also starts the home directory; on this system "\" is an ordinary
  // character of the rest.
  EXPECT_EQ(ResolvePath("~\\logs"), "/home/tester/\\logs");
}

// "~" is the home of the user the program acts for, found as every other
// part finds it: under sudo the invoking user's, whatever HOME says.
TEST(ResolvePathTest, TildeUnderSudoIsTheInvokingUsersHome) {
  userdirs::testhooks::Platform platform;
  platform.EffectiveUID = [] { return uid_t{0}; };
  platform.HomeByID = [](const std::string& id) -> std::optional<std::string> {
    if (id == "4242") return std::string("/home/alice");
    return std::nullopt;
  };
  platform.IsDirectory = [](const std::string&) { return true; };
  userdirs::testhooks::SetPlatform(&platform);
  struct Restore {
    ~Restore() { userdirs::testhooks::SetPlatform(nullptr); }
  } restore;
  EnvGuard home("HOME", std::string("/root"));
  EnvGuard uid("SUDO_UID", std::string("4242"));
  EnvGuard gid("SUDO_GID", std::string("4343"));
  EnvGuard user("SUDO_USER", std::nullopt);
  EXPECT_EQ(ResolvePath("~/a.yml"), "/home/alice/a.yml");
  EXPECT_EQ(ResolvePath("~"), "/home/alice");
}

TEST(ResolvePathTest, FallsBackToUserDatabaseWithoutHOME) {
  NoSudo no_sudo;
  HomeGuard home(std::nullopt);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string db_home = pw->pw_dir;
  if (db_home.empty()) GTEST_SKIP() << "user record has no home directory";
  EXPECT_EQ(ResolvePath("~/a"), fs::path(db_home + "/a").lexically_normal().string());
}

TEST(ResolvePathTest, UnreadableWorkingDirectoryGivesInputBack) {
  // A working directory that was removed cannot be read back.
  const fs::path old = fs::current_path();
  std::string tmpl = (fs::temp_directory_path() / "resolvepath-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  ASSERT_EQ(::chdir(tmpl.c_str()), 0);
  ASSERT_EQ(::rmdir(tmpl.c_str()), 0);
  const std::string got = ResolvePath("rel/x");
  const std::string abs = ResolvePath("/abs/./y");
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_EQ(got, "rel/x");
  EXPECT_EQ(abs, "/abs/y");
}

}  // namespace
}  // namespace lumetra::resolvepath
