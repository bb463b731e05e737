/*
 * Exercises the process-wide logging set-up against real files in temporary folders. The fixture
 * saves the process logger's level and puts it and the standard error output back after each test,
 * since both are state that the tests share. A typical test points the output at a file, logs a
 * record, then reads the file and its mode bits to see where the record went and who may open it.
 * Two tests need root, because they hand folders to another user, and skip themselves otherwise.
 * The last tests check file names alone, steering the local time and the state folder through
 * environment variables.
 */
#include "quarv-engine/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "quarv-engine/logging/test_support.h"

namespace lumetra::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace lumetra::logging::testing;

// Every test leaves the process logger as it found it.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  // Only the process logger's level is saved; TearDown derives the spdlog level from it, as
  // SetLogLevel keeps the two in step.
  void SetUp() override { level_ = ProcessLogger()->GetLevel(); }
  void TearDown() override {
    ProcessLogger()->SetLevel(level_);
    spdlog::default_logger()->set_level(static_cast<spdlog::level::level_enum>(ToSpdlogLevel(level_)));
    // Takes the output off a file in dir_ and drops the stored current file. This runs before dir_
    // is destroyed, as a fixture's members outlive TearDown.
    SetLogOutputStderr();
  }
  Level level_;
  TempDir dir_;
};

TEST_F(ProcessLoggerTest, SetLogLevelByName) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, want] : cases) {
    ASSERT_EQ(SetLogLevel(name), nullptr) << name;
    EXPECT_EQ(ProcessLogger()->GetLevel(), want) << name;
  }
}

// The names are near misses: a longer form, wrong case, empty. Debug is set first so that a
// fallback to some other level would show, and the name is parsed before either logger is touched.
TEST_F(ProcessLoggerTest, UnknownLevelNameFailsAndKeepsTheLevel) {
  ASSERT_EQ(SetLogLevel("debug"), nullptr);
  for (std::string name : {"warning", "WARN", "Info", "", "verbose"}) {
    Error err = SetLogLevel(name);
    ASSERT_NE(err, nullptr) << name;
    EXPECT_EQ(err->Text(), "unrecognized log level: " + name);
    EXPECT_EQ(ProcessLogger()->GetLevel(), Level::Debug) << name;
  }
}

// Both ways of logging are tried, since SetLogLevel has to set the process logger and spdlog's
// default logger alike. The two filtered messages share the word "hidden", so one check covers
// both.
TEST_F(ProcessLoggerTest, LevelFiltersTheProcessOutput) {
  auto file = SetLogOutputFile(dir_ / "daemon.log");
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(SetLogLevel("warn"), nullptr);
  ProcessLogger()->Info("info hidden");
  ProcessLogger()->Warn("warn shown");
  spdlog::info("spdlog info hidden");
  spdlog::error("spdlog error shown");
  ASSERT_EQ(SetLogLevel("trace"), nullptr);
  ProcessLogger()->Trace("trace shown");
  // Read without a flush and while the file is still the output: a record has to be in the file by
  // the time the logging call returns.
  std::string out = ReadFile(dir_ / "daemon.log");
  EXPECT_THAT(out, Not(HasSubstr("hidden")));
  EXPECT_THAT(out, HasSubstr("msg=\"warn shown\""));
  EXPECT_THAT(out, HasSubstr("level=error msg=\"spdlog error shown\""));
  EXPECT_THAT(out, HasSubstr("level=trace msg=\"trace shown\""));
}

TEST_F(ProcessLoggerTest, OutputFileCreatesDirectoriesAndAppends) {
  // The umask decides what mode new folders get: with 022 a request for 0755 stays 0755, where an
  // inherited 077 would make it 0700.
  mode_t old_mask = umask(022);
  const std::string path = dir_ / "a/b/c/daemon.log";
  auto file = SetLogOutputFile(path);
  ASSERT_TRUE(file.ok()) << errors::TextOf(file.error());
  EXPECT_EQ((*file)->Path(), path);
  struct stat st;
  // Looks at a folder in the middle of the path, so the mode holds for the parents that had to be
  // made too.
  ASSERT_EQ(stat((dir_ / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ProcessLogger()->Info("first");

  // A second daemon start with the same file keeps what is there.
  auto again = SetLogOutputFile(path);
  ASSERT_TRUE(again.ok());
  ProcessLogger()->Info("second");
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("msg=first"));
  EXPECT_THAT(lines[1], HasSubstr("msg=second"));
  umask(old_mask);
}

// A relative name is a file below the working folder.
TEST_F(ProcessLoggerTest, OutputFileOfARelativeNameIsBelowTheWorkingFolder) {
  // The working folder belongs to the whole process, so it is noted here and set back at the end
  // for the tests that follow.
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // The first two names both give "." as their folder, which is opened directly with nothing made.
  // The third has its folders sub/deeper created first.
  for (const std::string name : {"bare.log", "./dot.log", "sub/deeper/inner.log"}) {
    SCOPED_TRACE(name);
    auto file = SetLogOutputFile(name);
    EXPECT_TRUE(file.ok()) << errors::TextOf(file.error());
    ProcessLogger()->Info("relative");
    // Moves the output away each round, so the next name's record can only arrive through its own
    // file.
    SetLogOutputStderr();
    EXPECT_THAT(ReadFile(dir_ / name), HasSubstr("msg=relative"));
  }
  ASSERT_EQ(chdir(before.c_str()), 0);
}

// Each failure comes at a different step: a plain file on the way to the log's folder, a plain
// file as that folder itself, and a folder in the log's own place. All of them return before the
// sink is replaced, so good.log keeps receiving records.
TEST_F(ProcessLoggerTest, FailedOutputFileLeavesTheOutputAlone) {
  const std::string good = dir_ / "good.log";
  ASSERT_TRUE(SetLogOutputFile(good).ok());
  WriteFile(dir_ / "plain", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ / "plain/sub/daemon.log", "open " + dir_ / "plain" + ": not a directory"},
      {dir_ / "plain/daemon.log", "mkdir " + dir_ / "plain" + ": not a directory"},
      {dir_.path(), dir_.path() + " is not a regular file (it is a directory)"},
  };
  for (const auto& [path, want] : cases) {
    auto r = SetLogOutputFile(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error()->Text(), want);
  }
  ProcessLogger()->Info("still here");
  EXPECT_THAT(ReadFile(good), HasSubstr("msg=\"still here\""));
}

// A log an older daemon left open to others is closed to them when it is
// taken again; a link in the log's place is not followed.
TEST_F(ProcessLoggerTest, OutputFileIsPrivateAndNoLinkIsFollowed) {
  // With no umask bits set, the 0600 of a new log must come from the mode it is created with. For
  // the old log, 0666 & 0700 gives 0600.
  mode_t old_mask = umask(0);
  const std::string old_log = dir_ / "old.log";
  WriteFile(old_log, "earlier\n");
  ASSERT_EQ(chmod(old_log.c_str(), 0666), 0);
  ASSERT_TRUE(SetLogOutputFile(old_log).ok());
  struct stat st;
  ASSERT_EQ(stat(old_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(SetLogOutputFile(dir_ / "new.log").ok());
  ASSERT_EQ(stat((dir_ / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string target = dir_ / "target";
  WriteFile(target, "");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir_ / "link.log").c_str()), 0);
  auto linked = SetLogOutputFile(dir_ / "link.log");
  EXPECT_FALSE(linked.ok());
  // Goes to new.log, the last output set with success. The target must stay empty and keep 0644,
  // which shows that neither the write nor the mode change went through the link.
  ProcessLogger()->Info("not through the link");
  EXPECT_EQ(ReadFile(target), "");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(old_mask);
}

TEST_F(ProcessLoggerTest, LogFilesOfADirectoryAreMadePrivate) {
  struct Entry {
    std::string name;
    mode_t mode;
    // The owner's bits are kept and the rest dropped, so 0755 becomes 0700 and not 0600.
    mode_t want;
  };
  const std::vector<Entry> entries = {
      {"2025-Mar-07_14-05-09.log", 0644, 0600},
      {"open.log", 0666, 0600},
      {"exec.log", 0755, 0700},
      {"private.log", 0600, 0600},
      {"daemon.pid", 0644, 0644},  // not a log
      {"log", 0644, 0644},
  };
  for (const auto& e : entries) {
    WriteFile(dir_ / e.name, "x");
    ASSERT_EQ(chmod((dir_ / e.name).c_str(), e.mode), 0) << e.name;
  }
  // The link and the folder both end in ".log", so the name alone does not rule them out; their
  // file type does. Where the file system reports no type, the link fails to open with O_NOFOLLOW
  // and the folder fails the regular file check.
  const std::string outside = dir_ / "outside";
  WriteFile(outside, "x");
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir_ / "link.log").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ / "folder.log").c_str(), 0755), 0);

  EXPECT_EQ(MakeLogFilesPrivate(dir_.path()), nullptr);
  struct stat st;
  for (const auto& e : entries) {
    ASSERT_EQ(stat((dir_ / e.name).c_str(), &st), 0) << e.name;
    EXPECT_EQ(st.st_mode & 0777, e.want) << e.name;
  }
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "a link is not followed";
  ASSERT_EQ(stat((dir_ / "folder.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(MakeLogFilesPrivate(dir_ / "missing"), nullptr);
}

// The caller's shared pointer keeps the descriptor open after the sink has let go of it. Write
// adds the bytes as given, with no time or level, hence the exact comparison.
TEST_F(ProcessLoggerTest, FileStaysWithTheCallerAfterTheOutputMoves) {
  auto first = SetLogOutputFile(dir_ / "first.log");
  ASSERT_TRUE(first.ok());
  SetLogOutputStderr();
  EXPECT_GE((*first)->Fd(), 0);
  EXPECT_EQ((*first)->Write("by hand\n"), nullptr);
  EXPECT_EQ(ReadFile(dir_ / "first.log"), "by hand\n");
}

// Root under sudo with the user's HOME kept logs into that user's state
// folder: the folders it makes there and the log file are the user's, and
// a link the user plants on the way or in the log's place is not followed.
TEST_F(ProcessLoggerTest, RootsLogInAUsersHomeIsTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_ / "home";
  const std::string vault = dir_ / "vault";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
  // Without XDG_STATE_HOME the state folder is derived from HOME. The SUDO variables name the
  // invoking user, here the owner of home.
  ScopedEnv no_xdg("XDG_STATE_HOME", std::nullopt);
  ScopedEnv user_home("HOME", home);
  ScopedEnv sudo_uid("SUDO_UID", "65534");
  ScopedEnv sudo_gid("SUDO_GID", "65534");
  auto path = GetNewLogFilePath();
  ASSERT_TRUE(path.ok()) << errors::TextOf(path.error());
  const std::string state = home + "/.local/state/quvexd";
  // The last part of the path depends on the clock, so it is taken from the result and only the
  // folder is compared.
  ASSERT_EQ(*path, state + (*path).substr((*path).rfind('/')));
  auto file = SetLogOutputFile(*path);
  ASSERT_TRUE(file.ok()) << errors::TextOf(file.error());
  ProcessLogger()->Info("in the user's home");
  EXPECT_THAT(ReadFile(*path), HasSubstr("in the user's home"));
  // Home started empty and GetNewLogFilePath creates nothing, so root made all four in
  // SetLogOutputFile. lstat looks at the entry itself and would not pass off a link's target as
  // it.
  for (const std::string& p : {home + "/.local", home + "/.local/state", state, *path}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SetLogOutputStderr();

  // The user's links: a folder on the way, the log's own name.
  const std::vector<std::pair<std::string, std::string>> links = {
      {home + "/.local/state", vault},
      {home + "/.local/state/quvexd/linked.log", vault + "/root.log"},
  };
  WriteFile(vault + "/root.log", "root's\n");
  for (const auto& [link, target] : links) {
    SCOPED_TRACE(link);
    // Clears the previous round, including its link: remove_all deletes a link itself and leaves
    // the vault behind it alone.
    std::filesystem::remove_all(home + "/.local");
    ASSERT_TRUE(std::filesystem::create_directories(state));
    for (const std::string& p : {home + "/.local", home + "/.local/state", state}) {
      // Root has just made these folders, so they are handed over to look like ones the user made.
      ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    // symlink fails when the name exists, so the real folder has to go before a link can take its
    // place.
    if (link == home + "/.local/state") std::filesystem::remove_all(link);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link's own owner; chown would follow it and give the vault or root's file
    // to the user.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    const std::string log = link == home + "/.local/state" ? *path : link;
    EXPECT_FALSE(SetLogOutputFile(log).ok()) << log;
    ProcessLogger()->Info("not through the link");
    EXPECT_EQ(ReadFile(vault + "/root.log"), "root's\n");
    // Had the folder link been followed, a new quvexd folder would appear in the vault; had the
    // file link been followed, root.log would have grown.
    std::vector<std::string> in_vault;
    for (const auto& e : std::filesystem::directory_iterator(vault)) in_vault.push_back(e.path().filename());
    EXPECT_EQ(in_vault, std::vector<std::string>{"root.log"});
    ASSERT_EQ(stat((vault + "/root.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// A second name of root's file that the user made in their state folder
// (where fs.protected_hardlinks is off) at the log's name: root neither
// takes the file for its log, nor makes it private, nor writes to it.
TEST_F(ProcessLoggerTest, RootTakesNoSecondNameOfItsFileForItsLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string state = dir_ / "state";
  const std::string vault = dir_ / "vault";
  ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
  ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
  WriteFile(vault + "/root.conf", "root's\n");
  // 0644 leaves rights to lose: were the file made private through its second name, it would read
  // 0600 below.
  ASSERT_EQ(chmod((vault + "/root.conf").c_str(), 0644), 0);
  // Root makes the name here; the user could, with the protection off.
  ASSERT_EQ(link((vault + "/root.conf").c_str(), (state + "/old.log").c_str()), 0);
  auto r = SetLogOutputFile(state + "/old.log");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(errors::TextOf(r.error()), HasSubstr("has 2 names (hard links)"));
  ProcessLogger()->Info("not into root's file");
  EXPECT_EQ(ReadFile(vault + "/root.conf"), "root's\n");
  struct stat st {};
  ASSERT_EQ(stat((vault + "/root.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The logs of earlier daemons made private: the second name is left.
  EXPECT_EQ(MakeLogFilesPrivate(state), nullptr);
  ASSERT_EQ(stat((vault + "/root.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LogFileNameTest, LocalStartTime) {
  using namespace std::chrono;
  struct Case {
    std::string tz;
    system_clock::time_point t;
    std::string want;
  };
  // In POSIX TZ strings the sign counts westward: CET-1 is one hour ahead of UTC, so 13:05:09
  // becomes 14:05:09. EST5 is five hours behind, which takes midnight on 1 January back into the
  // previous day, month and year.
  const std::vector<Case> cases = {
      {"CET-1", March7(), "2025-Mar-07_14-05-09.log"},
      {"UTC0", March7(), "2025-Mar-07_13-05-09.log"},
      {"UTC0", sys_days{year{2024} / January / 1}, "2024-Jan-01_00-00-00.log"},
      {"EST5", sys_days{year{2024} / January / 1}, "2023-Dec-31_19-00-00.log"},
      {"UTC0", sys_days{year{2031} / June / 9} + hours{7} + minutes{8} + seconds{3}, "2031-Jun-09_07-08-03.log"},
  };
  for (const auto& c : cases) {
    // LogFileNameAt calls tzset itself, so a changed TZ takes effect on the next call.
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(LogFileNameAt(c.t), c.want) << c.tz;
  }
  // Every month has its English abbreviation.
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  ScopedEnv tz("TZ", "UTC0");
  for (unsigned m = 1; m <= 12; ++m) {
    auto t = sys_days{year{2025} / month{m} / 15};
    EXPECT_EQ(LogFileNameAt(t), std::string("2025-") + months[m - 1] + "-15_00-00-00.log");
  }
}

TEST(GetNewLogFilePathTest, InTheStateDirectoryAndCreatesNothing) {
  TempDir dir;
  ScopedEnv state("XDG_STATE_HOME", dir.path());
  auto p = GetNewLogFilePath();
  ASSERT_TRUE(p.ok()) << errors::TextOf(p.error());
  EXPECT_THAT(*p, MatchesRegex(dir.path() + R"(/quvexd/[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.log)"));
  struct stat st;
  // stat has to fail here: asking for the path must not make the quvexd folder.
  EXPECT_NE(stat((dir / "quvexd").c_str(), &st), 0);
}

}  // namespace
}  // namespace lumetra::logging
