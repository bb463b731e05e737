/*
 * Runs the directory lookups under a controlled environment and, in most tests, a fake user
 * database, and compares exact results. A guard object clears and sets the variables and another
 * installs the fake database; each undoes its change when its scope ends, so table cases cannot
 * influence each other. One test leaves the real database in place and expects different results
 * depending on whether it runs as root. Both helpers change process-wide state, so these tests
 * must not run concurrently in one process.
 */
#include "quarv-engine/userdirs/userdirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace lumetra::userdirs {
namespace {

// Must name each variable that the code under test reads and that a case sets. One left out would
// leak in from the surrounding shell, or stay set after the case.
const char* const kVars[] = {"QUVEXD_CONFIG_DIR", "QUVEXD_DATA_DIR", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME",     "XDG_STATE_HOME",  "SUDO_UID",
                             "SUDO_GID",          "SUDO_USER",       "HOME"};

// Clears every variable this package reads, sets the given ones and restores
// the original environment afterwards.
using Vars = std::map<std::string, std::string>;

class EnvGuard {
 public:
  explicit EnvGuard(const std::map<std::string, std::string>& set) {
    for (const char* name : kVars) {
      // Only variables that exist are saved, and the value is copied before unsetenv can
      // invalidate the pointer. An empty value is saved as well, so it comes back as empty and not
      // as unset.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    // Clearing first removes variables that a case set but that did not exist before; the saved
    // ones are then put back.
    for (const char* name : kVars) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// A user database with alice (id 501), bob (id 502, known by name only
// for lookups by name), a user whose record names no home (503) and one
// whose home is not there (65534, "/nonexistent"), and a chosen effective
// user id.
class FakePlatform {
 public:
  // Registers the address of a member, so the object must stay where it is while installed. Use
  // one at a time: the destructor restores the real platform, not a previously installed fake.
  explicit FakePlatform(uid_t euid) {
    // Captured by value because the hook is called after the constructor has returned.
    platform_.EffectiveUID = [euid] { return euid; };
    platform_.HomeByID = [](const std::string& id) -> std::optional<std::string> {
      if (id == "501") return "/Users/alice";
      if (id == "503") return "";
      if (id == "65534") return "/nonexistent";
      return std::nullopt;
    };
    // Answers for fixed paths, which keeps the results independent of the directories on the
    // machine running the tests.
    platform_.IsDirectory = [](const std::string& path) { return path == "/Users/alice" || path == "/home/bob"; };
    platform_.HomeByName = [](const std::string& name) -> std::optional<std::string> {
      if (name == "bob") return "/home/bob";
      return std::nullopt;
    };
    testhooks::SetPlatform(&platform_);
  }
  ~FakePlatform() { testhooks::SetPlatform(nullptr); }

 private:
  testhooks::Platform platform_;
};

// Turns a failure into text with a prefix, so that a table can hold paths and expected errors in
// the same column.
std::string Show(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error()->Text(); }

TEST(UserDirsTest, DirectoriesPerEnvironment) {
  const std::string no_home = "error: $HOME is not defined";
  struct Case {
    const char* name;
    uid_t euid;
    std::map<std::string, std::string> env;
    std::string config, data, state;
  };
  // HOME is root's while the invoker is alice, so the result shows which one was used: a path
  // under /root means HOME, one under /Users/alice means the invoker.
  const std::map<std::string, std::string> sudo_alice = {
      {"HOME", "/root"}, {"SUDO_UID", "501"}, {"SUDO_GID", "20"}, {"SUDO_USER", "alice"}};
  // Takes `base` by value, so sudo_alice stays unchanged between cases. Entries in `more` replace
  // equal keys: SUDO_GID "20" becomes "abc" in the non-numeric case.
  auto with = [](std::map<std::string, std::string> base, std::map<std::string, std::string> more) {
    for (auto& [k, v] : more) base[k] = v;
    return base;
  };
  // For the case where sudo affects configuration only, ConfigDir finds alice before it looks at
  // XDG_CONFIG_HOME, so /root/xdg is ignored, while StateDir has no such step and uses /root/st.
  // With id 999 the id lookup fails, the name bob gives /home/bob for configuration, and data
  // stays under /root. XDG values are cleaned when joined ("/x//data" gives "/x/data/quvexd"), but
  // overrides keep even their blanks and trailing slash.
  const Case cases[] = {
      {"home only",
       1000,
       {{"HOME", "/home/me"}},
       "/home/me/.config/quvexd",
       "/home/me/.local/share/quvexd",
       "/home/me/.local/state/quvexd"},
      {"xdg variables",
       1000,
       {{"HOME", "/home/me"},
        {"XDG_CONFIG_HOME", "/x/cfg/"},
        {"XDG_DATA_HOME", "/x//data"},
        {"XDG_STATE_HOME", "/x/st"}},
       "/x/cfg/quvexd",
       "/x/data/quvexd",
       "/x/st/quvexd"},
      {"relative xdg",
       1000,
       {{"HOME", "/home/me"}, {"XDG_STATE_HOME", "rel/./st"}},
       "/home/me/.config/quvexd",
       "/home/me/.local/share/quvexd",
       "rel/st/quvexd"},
      {"empty xdg variables count as unset",
       1000,
       {{"HOME", "/home/me"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}},
       "/home/me/.config/quvexd",
       "/home/me/.local/share/quvexd",
       "/home/me/.local/state/quvexd"},
      {"overrides used unchanged",
       1000,
       {{"HOME", "/home/me"}, {"QUVEXD_CONFIG_DIR", "rel/dir"}, {"QUVEXD_DATA_DIR", " ./data/ "}},
       "rel/dir",
       " ./data/ ",
       "/home/me/.local/state/quvexd"},
      {"empty overrides count as unset",
       1000,
       {{"HOME", "/home/me"}, {"QUVEXD_CONFIG_DIR", ""}, {"QUVEXD_DATA_DIR", ""}},
       "/home/me/.config/quvexd",
       "/home/me/.local/share/quvexd",
       "/home/me/.local/state/quvexd"},
      {"override wins over sudo", 0, with(sudo_alice, {{"QUVEXD_CONFIG_DIR", "rel/dir"}}), "rel/dir",
       "/root/.local/share/quvexd", "/root/.local/state/quvexd"},
      {"sudo uses the invoker's configuration only", 0,
       with(sudo_alice, {{"XDG_CONFIG_HOME", "/root/xdg"}, {"XDG_STATE_HOME", "/root/st"}}),
       "/Users/alice/.config/quvexd", "/root/.local/share/quvexd", "/root/st/quvexd"},
      {"sudo variables without root", 1000, sudo_alice, "/root/.config/quvexd", "/root/.local/share/quvexd",
       "/root/.local/state/quvexd"},
      {"root without SUDO_UID",
       0,
       {{"HOME", "/root"}, {"SUDO_GID", "20"}, {"SUDO_USER", "alice"}},
       "/root/.config/quvexd",
       "/root/.local/share/quvexd",
       "/root/.local/state/quvexd"},
      {"non-numeric SUDO_GID", 0, with(sudo_alice, {{"SUDO_GID", "abc"}}), "/root/.config/quvexd",
       "/root/.local/share/quvexd", "/root/.local/state/quvexd"},
      {"SUDO_UID with blanks", 0, with(sudo_alice, {{"SUDO_UID", " 501 "}}), "/Users/alice/.config/quvexd",
       "/root/.local/share/quvexd", "/root/.local/state/quvexd"},
      {"unknown id, known name",
       0,
       {{"HOME", "/root"}, {"SUDO_UID", "999"}, {"SUDO_GID", "30"}, {"SUDO_USER", "bob"}},
       "/home/bob/.config/quvexd",
       "/root/.local/share/quvexd",
       "/root/.local/state/quvexd"},
      {"unknown id and name",
       0,
       {{"HOME", "/root"}, {"SUDO_UID", "999"}, {"SUDO_GID", "30"}, {"SUDO_USER", "eve"}},
       "/root/.config/quvexd",
       "/root/.local/share/quvexd",
       "/root/.local/state/quvexd"},
      {"invoker without home directory",
       0,
       {{"HOME", "/root"}, {"SUDO_UID", "503"}, {"SUDO_GID", "30"}},
       "/root/.config/quvexd",
       "/root/.local/share/quvexd",
       "/root/.local/state/quvexd"},
      {"invoker whose home is not there",
       0,
       {{"HOME", "/root"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}},
       "/root/.config/quvexd",
       "/root/.local/share/quvexd",
       "/root/.local/state/quvexd"},
      {"no HOME", 1000, {}, no_home, no_home, no_home},
      {"empty HOME", 1000, {{"HOME", ""}}, no_home, no_home, no_home},
      {"no HOME but xdg",
       1000,
       {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
       "/c/quvexd",
       "/d/quvexd",
       "/s/quvexd"},
      {"no HOME under sudo",
       0,
       {{"SUDO_UID", "501"}, {"SUDO_GID", "20"}},
       "/Users/alice/.config/quvexd",
       no_home,
       no_home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both helpers are rebuilt for each case and undone at the end of the iteration, before the
    // next case starts.
    FakePlatform platform(c.euid);
    EnvGuard env(c.env);
    EXPECT_EQ(Show(ConfigDir()), c.config);
    EXPECT_EQ(Show(DataDir()), c.data);
    EXPECT_EQ(Show(StateDir()), c.state);
  }
}

TEST(UserDirsTest, DefaultDataDirTakesTheName) {
  // User id 1000 is not root, so no sudo invoker can play a part.
  FakePlatform platform(1000);
  {
    // The inner braces end this guard before the next one is built, so HOME is no longer set in
    // the second block.
    EnvGuard env(Vars{{"HOME", "/home/me"}});
    EXPECT_EQ(Show(DefaultDataDir("other")), "/home/me/.local/share/other");
  }
  {
    EnvGuard env(Vars{{"XDG_DATA_HOME", "/d"}});
    // HOME is unset here: with XDG_DATA_HOME present it is not needed. The given name takes the
    // place of the product's directory name.
    EXPECT_EQ(Show(DefaultDataDir("other")), "/d/other");
  }
}

TEST(LaunchUserTest, TakesIdsFromVariablesAndHomeFromRecord) {
  struct Case {
    const char* name;
    uid_t euid;
    std::map<std::string, std::string> env;
    std::optional<LaunchUserInfo> want;
  };
  // The ids come from the variables even when the name found the record: "found by name" keeps
  // 999, although bob's own id is 502. "5o1" with the name bob gives nothing, because an id that
  // does not parse ends the lookup before any name is tried. A home that is not a directory still
  // gives an invoker, with an empty home and both ids.
  const Case cases[] = {
      {"found by id", 0, {{"SUDO_UID", "501"}, {"SUDO_GID", "20"}}, LaunchUserInfo{"/Users/alice", 501, 20}},
      {"found by name",
       0,
       {{"SUDO_UID", "999"}, {"SUDO_GID", "30"}, {"SUDO_USER", " bob "}},
       LaunchUserInfo{"/home/bob", 999, 30}},
      {"blanks around ids",
       0,
       {{"SUDO_UID", "\t501 "}, {"SUDO_GID", " 20\n"}},
       LaunchUserInfo{"/Users/alice", 501, 20}},
      {"not root", 501, {{"SUDO_UID", "501"}, {"SUDO_GID", "20"}}, std::nullopt},
      {"no gid", 0, {{"SUDO_UID", "501"}}, std::nullopt},
      {"gid not a number", 0, {{"SUDO_UID", "501"}, {"SUDO_GID", "abc"}}, std::nullopt},
      {"uid not a number", 0, {{"SUDO_UID", "5o1"}, {"SUDO_GID", "20"}, {"SUDO_USER", "bob"}}, std::nullopt},
      {"unknown user", 0, {{"SUDO_UID", "999"}, {"SUDO_GID", "20"}}, std::nullopt},
      {"home not there", 0, {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}, LaunchUserInfo{"", 65534, 65534}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform(c.euid);
    EnvGuard env(c.env);
    // Compares all three members as well as presence, so an empty home and no invoker at all are
    // different outcomes.
    EXPECT_EQ(LaunchUser(), c.want);
  }
}

TEST(LaunchUserTest, RealUserDatabase) {
  // getpwuid returns storage that a later getpwuid may overwrite. The code under test uses the
  // variant with its own buffer, so `pw` is still good for the comparison below.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(::getuid());
  EnvGuard env(Vars{{"SUDO_UID", uid}, {"SUDO_GID", std::to_string(::getgid())}});
  auto user = LaunchUser();
  // Without root the variables must be ignored, so only a run as root reaches the real lookup and
  // the directory check.
  if (::geteuid() != 0) {
    EXPECT_FALSE(user.has_value());
    return;
  }
  ASSERT_TRUE(user.has_value());
  // Holds only when the recorded home is an existing directory; otherwise LaunchUser returns it
  // empty.
  EXPECT_EQ(user->HomeDir, pw->pw_dir);
  EXPECT_EQ(user->UID, static_cast<int64_t>(::getuid()));
}

TEST(IsDefaultConfigDirTest, ComparesCleanedPathsWithTheXDGDefault) {
  // Effective user id 0 makes the sudo variables below count, so the test can show that the
  // default ignores the invoker.
  FakePlatform platform(0);
  {
    EnvGuard env(
        Vars{{"HOME", "/home/me"}, {"QUVEXD_CONFIG_DIR", "/elsewhere"}, {"SUDO_UID", "501"}, {"SUDO_GID", "20"}});
    // Both sides are cleaned before comparing, so a trailing slash, "." and doubled slashes make
    // no difference.
    EXPECT_TRUE(IsDefaultConfigDir("/home/me/.config/quvexd/"));
    EXPECT_TRUE(IsDefaultConfigDir("/home/me/./.config//quvexd"));
    // The directory ConfigDir would return here is not the default one, and neither is the
    // invoker's.
    EXPECT_FALSE(IsDefaultConfigDir("/elsewhere"));
    EXPECT_FALSE(IsDefaultConfigDir("/Users/alice/.config/quvexd"));
  }
  {
    EnvGuard env(Vars{{"HOME", "/home/me"}, {"XDG_CONFIG_HOME", "/xdg"}});
    EXPECT_TRUE(IsDefaultConfigDir("/xdg/quvexd"));
    // XDG_CONFIG_HOME replaces the default under HOME; it does not add a second one.
    EXPECT_FALSE(IsDefaultConfigDir("/home/me/.config/quvexd"));
  }
  {
    // With neither HOME nor XDG_CONFIG_HOME there is no default, and the paths an empty home might
    // suggest must not match.
    EnvGuard env(Vars{});
    EXPECT_FALSE(IsDefaultConfigDir("/.config/quvexd"));
    EXPECT_FALSE(IsDefaultConfigDir(".config/quvexd"));
  }
}

TEST(ConfigDirForHomeTest, JoinsWithoutEnvironment) {
  // Both variables would change what ConfigDir returns; setting them shows that this function
  // depends on its argument and the directory name alone.
  EnvGuard env(Vars{{"XDG_CONFIG_HOME", "/xdg"}, {"QUVEXD_CONFIG_DIR", "/o"}});
  EXPECT_EQ(ConfigDirForHome(""), "");
  EXPECT_EQ(ConfigDirForHome("/Users/alice/"), "/Users/alice/.config/quvexd");
}

}  // namespace
}  // namespace lumetra::userdirs
