/*
 * Exercises the PID file functions on real files in a fresh temporary folder, checking paths,
 * contents, modes, owners, parsing and log entries. The fixture points XDG_STATE_HOME into that
 * folder, which is how ConstructPidFilePath, SavePid and DeletePid, given only a host and a port,
 * end up there; GetPid is handed a path. Log entries gather in one process-wide recorder, so a
 * test that counts them depends on the fixture emptying it first. The last two tests need root and
 * are skipped otherwise; they drop XDG_STATE_HOME and work in a home owned by uid 65534.
 */
#include "quarv-engine/pidfiles/pidfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/testsupport/linkswap.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::pidfiles {
namespace {

using testsupport::ScopedEnv;
using Recorder = testsupport::LogRecorder;
Recorder& Logs() { return testsupport::LogRecorder::Process(); }
std::string ReadAll(const std::string& path) { return testsupport::ReadFile(path); }

namespace fs = std::filesystem;


// Records the entries the process logger emits.



void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0644
// also fails when one of those is set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PidFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pidfiles-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and tmp_ may be copied
    // from it only afterwards. A failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    // Only named here, not created, so a first SavePid has to make this folder as well as the
    // daemon's folder in it.
    state_home_ = tmp_ + "/state";
    env_.emplace("XDG_STATE_HOME", state_home_);
    // Fixes the umask so that the expected modes do not depend on who runs the tests: 022 takes
    // nothing from 0755 or 0644, while 077 would cut a plain mkdir with 0755 down to 0700.
    old_umask_ = ::umask(022);
    // Discards what earlier tests logged; the recorder is shared, and tests expect exactly zero or
    // one entry of their own.
    Logs().Take();
  }
  void TearDown() override {
    ::umask(old_umask_);
    // The root tests have already reset this; a second reset of an empty optional does nothing.
    env_.reset();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  // The expected folder while the fixture's XDG_STATE_HOME is in force. The root tests build their
  // own path from HOME instead.
  std::string StateDir() const { return state_home_ + "/" + terminology::GetDaemonDirName(); }

  std::string tmp_;
  std::string state_home_;
  // Optional so that a test can end the override before TearDown does.
  std::optional<ScopedEnv> env_;
  mode_t old_umask_ = 0;
};

TEST_F(PidFilesTest, NameCarriesHostAndConfiguredPort) {
  struct Case {
    std::string host;
    int64_t port;
    std::string name;
  };
  // Each "." and ":" becomes one "-", so "::1" gives "--1"; other characters such as "%" stay, and
  // port 0 is written as 0.
  const std::vector<Case> cases = {
      {"127.0.0.1", 50051, "quvexd_127-0-0-1_50051.pid"},
      {"::1", 50051, "quvexd_--1_50051.pid"},
      {"0.0.0.0", 0, "quvexd_0-0-0-0_0.pid"},
      {"localhost", 8080, "quvexd_localhost_8080.pid"},
      {"fe80::1%eth0", 1, "quvexd_fe80--1%eth0_1.pid"},
  };
  for (const auto& c : cases) {
    auto path = ConstructPidFilePath(c.host, c.port);
    ASSERT_TRUE(path.ok()) << errors::TextOf(path.error());
    EXPECT_EQ(*path, StateDir() + "/" + c.name) << c.host;
  }
}

TEST_F(PidFilesTest, RelativeStateDirectoryGivesAbsolutePath) {
  // Overrides the fixture's value until the end of the body, so it is undone before TearDown
  // removes the fixture's own override.
  ScopedEnv rel("XDG_STATE_HOME", "relative/state");
  auto path = ConstructPidFilePath("127.0.0.1", 1);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, fs::current_path().string() + "/relative/state/quvexd/quvexd_127-0-0-1_1.pid");
}

TEST_F(PidFilesTest, UnknownStateDirectoryFails) {
  ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(ConstructPidFilePath("127.0.0.1", 1).ok());
  EXPECT_NE(SavePid(5, "127.0.0.1", 1), nullptr);
  // DeletePid returns nothing, so its failure shows only in the log. SavePid hands its error back
  // without logging, which is why exactly one entry is expected below, with an empty path because
  // none could be built.
  DeletePid("127.0.0.1", 1);
  auto logs = Logs().Take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::Level::Error);
  EXPECT_EQ(logs[0].message, "Could not remove PID file");
  EXPECT_EQ(logs[0].data.at("PID file"), "");
  EXPECT_FALSE(logs[0].data.at("err").get<std::string>().empty());
}

TEST_F(PidFilesTest, SaveWritesExactlyTheDecimalIdWithModes) {
  ASSERT_EQ(SavePid(4321, "127.0.0.1", 50051), nullptr);
  const std::string path = StateDir() + "/quvexd_127-0-0-1_50051.pid";
  EXPECT_EQ(ReadAll(path), "4321");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(StateDir()), 0755u);
  EXPECT_EQ(ModeOf(state_home_), 0755u);
  auto pid = GetPid(path);
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, 4321);
  // Nothing but the PID file was left in the folder (no temporary files).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(StateDir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"quvexd_127-0-0-1_50051.pid"});
  // The duplicate notice appears only when a file was already there, and this was the first save.
  EXPECT_TRUE(Logs().Take().empty());
}

TEST_F(PidFilesTest, SavingOverAnExistingFileReplacesItAndLogsOnce) {
  ASSERT_EQ(SavePid(111111, "127.0.0.1", 7), nullptr);
  EXPECT_TRUE(Logs().Take().empty());
  // The second id is shorter on purpose: writing "22" over "111111" without replacing the file
  // would leave "221111".
  ASSERT_EQ(SavePid(22, "127.0.0.1", 7), nullptr);
  const std::string path = StateDir() + "/quvexd_127-0-0-1_7.pid";
  EXPECT_EQ(ReadAll(path), "22");
  auto logs = Logs().Take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::Level::Info);
  EXPECT_EQ(logs[0].message, "Duplicate PID file found. Overwriting.");
  EXPECT_EQ(logs[0].data.at("PID file"), path);
}

TEST_F(PidFilesTest, HostsOnTheSamePortKeepSeparateFiles) {
  ASSERT_EQ(SavePid(10, "127.0.0.1", 9000), nullptr);
  ASSERT_EQ(SavePid(20, "::1", 9000), nullptr);
  EXPECT_EQ(*GetPid(*ConstructPidFilePath("127.0.0.1", 9000)), 10);
  EXPECT_EQ(*GetPid(*ConstructPidFilePath("::1", 9000)), 20);
  DeletePid("127.0.0.1", 9000);
  EXPECT_FALSE(fs::exists(*ConstructPidFilePath("127.0.0.1", 9000)));
  EXPECT_EQ(*GetPid(*ConstructPidFilePath("::1", 9000)), 20);
}

TEST_F(PidFilesTest, GetPidParsesTheWholeContent) {
  struct Case {
    std::string content;
    std::optional<int64_t> pid;
  };
  // 2147483647 is INT_MAX, the largest id accepted, and one more is refused. The 23-digit value
  // overflows uint64_t; from_chars still consumes all its digits, so it is refused as out of range
  // and not as malformed.
  const std::vector<Case> cases = {
      {"123", 123},
      {"2147483647", 2147483647},
      {"123\n", std::nullopt},
      {" 123", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      // Ids that kill() would take as a process group or as "every process".
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-4321", std::nullopt},
      {"4294967295", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  const std::string path = tmp_ + "/x.pid";
  for (const auto& c : cases) {
    WriteAll(path, c.content);
    auto pid = GetPid(path);
    if (c.pid) {
      ASSERT_TRUE(pid.ok()) << c.content << ": " << errors::TextOf(pid.error());
      EXPECT_EQ(*pid, *c.pid);
    } else {
      // The value is read only when there is one, since a refused result holds an error instead.
      EXPECT_FALSE(pid.ok()) << "content " << c.content << " gave " << (pid.ok() ? *pid : 0);
    }
  }
  // The message says what the file holds without showing it: the file may
  // be another's that a link or a second name made this one.
  struct Said {
    std::string content;
    std::string text;
  };
  // The wording tells two refusals apart. In "123\n" parsing stops before the newline, so the
  // content is not a number alone; "-1" parses to its end and is then refused as an id.
  for (const Said& c : std::vector<Said>{
           {"123\n", "it holds 4 bytes, the first a digit; it must hold a process id alone"},
           {"root:$6$salt$hash:19000:0:99999:7:::\n", "it holds 37 bytes, the first a letter; it must hold a process id alone"},
           {"\xd9\xa1\xd9\xa2\x01", "it holds 5 bytes, the first a byte beyond ASCII; it must hold a process id alone"},
           {"\x01", "it holds 1 byte, the first a control character; it must hold a process id alone"},
           {"", "it is empty; it must hold a process id alone"},
           {"-1", "it holds 2 bytes, the first punctuation, which is not a process id"},
       }) {
    WriteAll(path, c.content);
    EXPECT_EQ(errors::TextOf(GetPid(path).error()), "invalid PID file " + path + ": " + c.text) << c.content;
  }
  // One byte over the 64 that GetPid reads at most, so the read itself fails before any digit is
  // parsed.
  WriteAll(path, std::string(65, '1'));
  EXPECT_NE(errors::TextOf(GetPid(path).error()).find("is larger than 64 bytes"), std::string::npos);
}

TEST_F(PidFilesTest, GetPidOfMissingFileIsNotExist) {
  auto pid = GetPid(tmp_ + "/none.pid");
  ASSERT_FALSE(pid.ok());
  // Callers can tell a missing file from a bad one, because GetPid reports it with ENOENT.
  EXPECT_TRUE(util::IsNotExist(pid.error()));
}

TEST_F(PidFilesTest, DeleteMissingFileLogsNothing) {
  // Nothing was saved, so even the state folder is missing; DeletePid treats that as quietly as a
  // missing file.
  DeletePid("127.0.0.1", 4444);
  EXPECT_TRUE(Logs().Take().empty());
}

TEST_F(PidFilesTest, DeleteFailureIsLoggedNotReturned) {
  // A directory where the file should be cannot be removed as a file.
  auto path = ConstructPidFilePath("127.0.0.1", 5555);
  ASSERT_TRUE(path.ok());
  // Also creates the state folder, so DeletePid gets as far as unlinkat, which without
  // AT_REMOVEDIR refuses a directory.
  fs::create_directories(*path + "/inner");
  DeletePid("127.0.0.1", 5555);
  EXPECT_TRUE(fs::exists(*path));
  auto logs = Logs().Take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, logging::Level::Error);
  EXPECT_EQ(logs[0].message, "Could not remove PID file");
  EXPECT_EQ(logs[0].data.at("PID file"), *path);
  EXPECT_NE(logs[0].data.at("err").get<std::string>().find(*path), std::string::npos);
}

TEST_F(PidFilesTest, SaveFailsWhenTheFolderCannotBeMade) {
  // The state directory's place is taken by a file.
  fs::create_directories(state_home_);
  WriteAll(StateDir(), "not a folder");
  EXPECT_NE(SavePid(1, "127.0.0.1", 1), nullptr);
}

// Root under sudo with the user's HOME kept saves the PID file in that
// user's state folder as theirs, folders included; a link the user plants
// in its place is not written through.
TEST_F(PidFilesTest, RootsPidFileInAUsersHomeIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
  const std::string home = tmp_ + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // The reset must come before the new override: it restores the value from before the fixture,
  // and a later reset would undo the unsetting. With the variable gone, the state folder is
  // derived from HOME.
  env_.reset();
  ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  ScopedEnv user_home("HOME", home);
  ScopedEnv sudo_uid("SUDO_UID", "65534");
  ScopedEnv sudo_gid("SUDO_GID", "65534");
  ASSERT_EQ(SavePid(4321, "127.0.0.1", 50051), nullptr);
  const std::string state = home + "/.local/state/" + terminology::GetDaemonDirName();
  const std::string path = state + "/" + terminology::GetDaemonDirName() + "_127-0-0-1_50051.pid";
  EXPECT_EQ(ReadAll(path), "4321");
  // Every level SavePid had to create is checked, since a folder left to root would keep the user
  // from writing in their own state folder. lstat looks at the entry itself and not at a link's
  // target.
  for (const std::string& p : {home + "/.local", home + "/.local/state", state, path}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  EXPECT_EQ(ModeOf(path), 0644u);

  const std::string vault = tmp_ + "/vault";
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  WriteAll(vault + "/secret", "root's");
  const std::string planted = state + "/" + terminology::GetDaemonDirName() + "_127-0-0-1_7.pid";
  ASSERT_EQ(::symlink((vault + "/secret").c_str(), planted.c_str()), 0);
  // Root made the link, so it is handed to the user here; lchown changes the link and not the file
  // it points to.
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  EXPECT_NE(SavePid(1, "127.0.0.1", 7), nullptr);
  EXPECT_EQ(ReadAll(vault + "/secret"), "root's");
  // SavePid's stat follows the link and finds the file, so the duplicate notice is logged before
  // the write is refused.
  Logs().Take();
}

// Root reading and removing the PID file in the user's state folder (daemon
// stop as root with the user's HOME kept): a link or a second name the user
// put at the file, or a link at the folder, planted before or swapped in
// meanwhile, never shows root's file nor removes one of root's.
TEST_F(PidFilesTest, RootReadsNoFileOfItsOwnThroughTheUsersPidFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  // mkdtemp makes the folder 0700, which would keep the unprivileged steps below from reaching the
  // home inside it.
  ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
  const std::string home = tmp_ + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  env_.reset();
  ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  ScopedEnv user_home("HOME", home);
  const std::string name = terminology::GetDaemonDirName() + "_127-0-0-1_50051.pid";
  const std::string state = home + "/.local/state/" + terminology::GetDaemonDirName();
  const std::string path = state + "/" + name;
  const std::string vault = tmp_ + "/vault";
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  const std::string secret = "root:$6$salt$hash:19000:0:99999:7:::\n";
  WriteAll(vault + "/shadow", secret);
  // Has the PID file's own name, so a removal that followed a link from the state folder to the
  // vault would hit this file.
  WriteAll(vault + "/" + name, "1");
  ASSERT_EQ(::chmod((vault + "/shadow").c_str(), 0600), 0);
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    std::error_code ec;
    fs::create_directories(state, ec);
    return !ec;
  }));
  auto user_links = [](const std::string& target, const std::string& link) {
    ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }));
  };
  // Looks for two pieces of the secret in the error text, so that even a partial quotation of the
  // file fails the test.
  auto expect_hidden = [&](const Result<int64_t>& pid) {
    ASSERT_FALSE(pid.ok());
    const std::string text = errors::TextOf(pid.error());
    EXPECT_EQ(text.find("root:"), std::string::npos) << text;
    EXPECT_EQ(text.find("salt"), std::string::npos) << text;
  };

  // A link at the file, and a second name of root's file there.
  user_links(vault + "/shadow", path);
  expect_hidden(GetPid(path));
  EXPECT_NE(errors::TextOf(GetPid(path).error()).find("is a symbolic link that user 65534 controls"),
            std::string::npos);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A hard link is an ordinary file to lstat, so this case is recognised by the file's number of
  // names instead.
  ASSERT_EQ(::link((vault + "/shadow").c_str(), path.c_str()), 0);
  expect_hidden(GetPid(path));
  EXPECT_NE(errors::TextOf(GetPid(path).error()).find("names (hard links)"), std::string::npos)
      << errors::TextOf(GetPid(path).error());
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // The user's own PID file and a link beside it, exchanged meanwhile.
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs("4321", f);
    return std::fclose(f) == 0;
  }));
  user_links(vault + "/shadow", path + ".swap");
  {
    testsupport::LinkSwapper swapper(path, path + ".swap");
    ASSERT_TRUE(swapper.Swapped(1));
    // Either outcome is right, depending on which entry holds the name at that moment: the user's
    // own id, or an error that shows nothing of root's file.
    for (int i = 0; i < 300; ++i) {
      auto pid = GetPid(path);
      if (pid.ok()) {
        EXPECT_EQ(*pid, 4321);
      } else {
        expect_hidden(pid);
      }
    }
    // More than one exchange must have happened, or the loop would have tested a still folder.
    EXPECT_GT(swapper.Stop(), 1u);
  }

  // The state folder linked to root's: removing the PID file removes none
  // of root's.
  fs::remove_all(home + "/.local/state");
  ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::mkdir((home + "/.local/state").c_str(), 0755) == 0; }));
  user_links(vault, state);
  DeletePid("127.0.0.1", 50051);
  EXPECT_EQ(ReadAll(vault + "/" + name), "1");
  EXPECT_EQ(ReadAll(vault + "/shadow"), secret);
  Logs().Take();
}

}  // namespace
}  // namespace lumetra::pidfiles
