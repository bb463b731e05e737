/*
 * Exercises Read and Write on real files in a fresh temporary folder for each test, checking exact
 * file text, modes and error keys. The fixture supplies the paths and undoes the process-wide
 * state a test may change: the umask, the extra settings and the atomic-write hook. The locking
 * tests fork, because they need a second process that holds the lock or writes at the same time.
 * Such children leave through _exit, so they never run the fixture's cleanup or the rest of the
 * test program.
 */
#include "quarv-engine/settings/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed so that the modes the tests expect do not depend on the caller: with 022 a file made
    // as 0644 stays 0644, while a umask of 077 would leave 0600.
    old_umask_ = ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "settings-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so `tmpl` holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Two levels below the root and not created here, so a test starts without either folder
    // unless it makes them itself.
    dir_ = root_ + "/config/quvexd";
    path_ = dir_ + "/settings.json";
  }
  void TearDown() override {
    // Both hooks outlive a test, and a failed ASSERT leaves the test body early, so they are reset
    // here and not just at the end of a test.
    testhooks::ClearExtraSettings();
    util::testhooks::SetAtomicWriteHook(nullptr);
    fs::remove_all(root_);
    ::umask(old_umask_);
  }

  void WriteRaw(const std::string& content) {
    fs::create_directories(dir_);
    ASSERT_EQ(util::WriteFileBytes(path_, content, 0644), nullptr);
  }
  std::string Content() const {
    auto r = util::ReadFileBytes(path_);
    return r.ok() ? *r : "<unreadable>";
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
    // directly with a value such as 0644.
    return st.st_mode & 07777;
  }

  Context ctx_ = Context::Background();
  std::string root_, dir_, path_;
  mode_t old_umask_ = 0;
};

// The catalogue key of the first message in the error.
std::string KeyOf(const Error& err) {
  auto m = message::IsMessage(err);
  // An error without a message yields its text instead, so a failed comparison prints what really
  // came back.
  return m ? m->Code() : "<no message: " + errors::TextOf(err) + ">";
}

TEST_F(SettingsTest, ReadWithoutDirectoryCreatesNothing) {
  auto r = Read(ctx_, path_, kProfilingFocus);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(dir_));
}

// With the folder present, Read gets past its early return, takes the lock and finds no file to
// read.
TEST_F(SettingsTest, ReadWithDirectoryButNoFileIsNone) {
  fs::create_directories(dir_);
  auto r = Read(ctx_, path_, kProfilingFocus);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_FALSE(r->has_value());
}

TEST_F(SettingsTest, WriteIntoMissingDirectoryCreatesEverything) {
  ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, json("server")), nullptr);
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ModeOf(path_ + ".lock"), 0644u);
  EXPECT_EQ(ModeOf(path_), 0644u);
  // Compared whole, which also fixes that no newline follows the closing brace.
  EXPECT_EQ(Content(), "{\n  \"profilingFocus\": \"server\"\n}");
  auto r = Read(ctx_, path_, kProfilingFocus);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, json("server"));
  // Only the settings file and its lock: no temporary files left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // directory_iterator gives entries in no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsTest, InvalidValuesAreRefusedBeforeAnyFileIsTouched) {
  // json(nullptr) is a JSON null held in a present optional, so it is checked and refused as a
  // value; std::nullopt is what asks for removal.
  for (const json& bad : {json("desktop"), json(1), json(nullptr), json("Server"), json::array({"server"})}) {
    SCOPED_TRACE(bad.dump());
    Error err = Write(ctx_, path_, kProfilingFocus, bad);
    EXPECT_EQ(KeyOf(err), "engine.settings.INVALID_VALUE");
    EXPECT_EQ(message::IsMessage(err)->GetMetadata(), (message::Metadata{{"name", "profilingFocus"}}));
    EXPECT_FALSE(fs::exists(dir_));
  }
  WriteRaw(R"({"profilingFocus":"mobile"})");
  // The second half repeats the refusal with the folder in place. An unchanged time and the
  // absence of a lock file show that Write returned before it opened or locked anything.
  const auto before = fs::last_write_time(path_);
  EXPECT_EQ(KeyOf(Write(ctx_, path_, kProfilingFocus, json("desktop"))), "engine.settings.INVALID_VALUE");
  EXPECT_EQ(Content(), R"({"profilingFocus":"mobile"})");
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
}

TEST_F(SettingsTest, UnknownNamesAreRefused) {
  // Names are matched exactly: a change of case or an empty name is as unknown as "theme".
  for (const char* name : {"ProfilingFocus", "profilingfocus", "", "theme"}) {
    SCOPED_TRACE(name);
    Error werr = Write(ctx_, path_, name, json("server"));
    EXPECT_EQ(KeyOf(werr), "engine.settings.INVALID_NAME");
    EXPECT_EQ(message::IsMessage(werr)->GetMetadata(), (message::Metadata{{"name", name}}));
    auto r = Read(ctx_, path_, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(KeyOf(r.error()), "engine.settings.INVALID_NAME");
  }
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SettingsTest, UnknownMembersSurviveWritesAndRemoval) {
  // The members start out of name order with uneven spacing. After the write the top level is
  // sorted, but inside "zeta" the member "b" still precedes "a" and 2.50 keeps its last zero,
  // because that value was carried as text. The angle brackets come out as escapes, which denote
  // the same string.
  WriteRaw(
      "{ \"zeta\" : {\"b\": [1, 2.50, \"<x>\"], \"a\": null},\n \"profilingFocus\": \"mobile\", \"alpha\": true }");
  ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, json("none")), nullptr);
  EXPECT_EQ(Content(),
            "{\n"
            "  \"alpha\": true,\n"
            "  \"profilingFocus\": \"none\",\n"
            "  \"zeta\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      \"\\u003cx\\u003e\"\n"
            "    ],\n"
            "    \"a\": null\n"
            "  }\n"
            "}");
  ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, std::nullopt), nullptr);
  EXPECT_EQ(Content(),
            "{\n  \"alpha\": true,\n  \"zeta\": {\n    \"b\": [\n      1,\n      2.50,\n"
            "      \"\\u003cx\\u003e\"\n    ],\n    \"a\": null\n  }\n}");
  auto r = Read(ctx_, path_, kProfilingFocus);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // Removing what is absent changes nothing.
  ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, std::nullopt), nullptr);
  EXPECT_NE(Content().find("\"alpha\": true"), std::string::npos);
}

TEST_F(SettingsTest, EmptyFileAndBlankFileHoldNoSettings) {
  for (const char* content : {"", " \n\t "}) {
    WriteRaw(content);
    auto r = Read(ctx_, path_, kProfilingFocus);
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    EXPECT_FALSE(r->has_value());
  }
  // The file is blank at this point, so removing an absent name still rewrites it, as an object
  // without members.
  ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, std::nullopt), nullptr);
  EXPECT_EQ(Content(), "{}");
}

TEST_F(SettingsTest, DamagedFileIsReportedAndNeverOverwritten) {
  struct Case {
    const char* content;
    bool has_cause;
  };
  // In turn: an array, an object left open, a string, a bare null and a second value after the
  // object. The null alone parses and has no underlying error, hence its false.
  const Case cases[] = {
      {"[\"profilingFocus\"]", true},
      {"{\"profilingFocus\": \"server\"", true},
      {"\"server\"", true},
      {"null", false},
      {"{\"profilingFocus\": \"server\"} {}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteRaw(c.content);
    auto r = Read(ctx_, path_, kProfilingFocus);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(KeyOf(r.error()), "engine.settings.PARSE_FAILED");
    auto m = message::IsMessage(r.error());
    EXPECT_EQ(m->GetMetadata(), (message::Metadata{{"path", path_}}));
    EXPECT_EQ(m->Unwrap() != nullptr, c.has_cause);

    // Write has to read the old members first, and that step fails before anything is replaced.
    // Treating the text as empty instead would wipe what the user had.
    Error err = Write(ctx_, path_, kProfilingFocus, json("server"));
    EXPECT_EQ(KeyOf(err), "engine.settings.PARSE_FAILED");
    EXPECT_EQ(Content(), c.content);
  }
}

// Write splits the stored members without judging their values, so a bad value blocks reading but
// not its own replacement.
TEST_F(SettingsTest, DisallowedStoredValueCountsAsDamageButCanBeReplaced) {
  WriteRaw(R"({"profilingFocus":"desktop"})");
  auto r = Read(ctx_, path_, kProfilingFocus);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KeyOf(r.error()), "engine.settings.PARSE_FAILED");
  auto m = message::IsMessage(r.error());
  EXPECT_EQ(KeyOf(m->Unwrap()), "engine.settings.INVALID_VALUE");
  // The inner error is reachable through the chain as well as by unwrapping one level.
  EXPECT_TRUE(errors::Is(r.error(), message::New("engine.settings.INVALID_VALUE")));

  ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, json("mobile")), nullptr);
  auto again = Read(ctx_, path_, kProfilingFocus);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, json("mobile"));
}

// The user's settings.json, a link into their dotfiles (relative, or in a
// linked folder): a write edits the file the link names, which keeps its
// mode, and the link stays.
TEST_F(SettingsTest, WriteKeepsALinkedSettingsFileALink) {
  struct Case {
    const char* name;
    bool folder_linked;
    std::string file_link;
  };
  // A leading '@' stands for the test root. All three links lead to the same file: from
  // config/quvexd, "../../dotfiles" climbs to the root first, while in the linked folder ".." is
  // taken from dotfiles/quvexd, so "../settings.json" is dotfiles/settings.json.
  const std::vector<Case> cases = {
      {"absolute", false, "@/dotfiles/settings.json"},
      {"relative", false, "../../dotfiles/settings.json"},
      {"relative in a linked folder", true, "../settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case lays out its own links, so the previous layout is cleared first.
    fs::remove_all(root_ + "/config");
    fs::remove_all(root_ + "/dotfiles");
    fs::create_directories(root_ + "/dotfiles/quvexd");
    const std::string real = root_ + "/dotfiles/settings.json";
    ASSERT_EQ(util::WriteFileBytes(real, R"({"other":1})", 0600), nullptr);
    fs::create_directories(root_ + "/config");
    if (c.folder_linked) {
      fs::create_symlink(root_ + "/dotfiles/quvexd", dir_);
    } else {
      fs::create_directories(dir_);
    }
    fs::create_symlink(c.file_link[0] == '@' ? root_ + c.file_link.substr(1) : c.file_link, path_);
    ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, json("server")), nullptr);
    EXPECT_TRUE(fs::is_symlink(path_));
    auto text = util::ReadFileBytes(real);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"profilingFocus\": \"server\""), std::string::npos) << *text;
    EXPECT_NE(text->find("\"other\": 1"), std::string::npos) << *text;
    // The mode 0600 survives although Write passes 0644, which would apply to a file newly made.
    EXPECT_EQ(ModeOf(real), 0600u);
  }
}

TEST_F(SettingsTest, UnreadableFileIsReadFailed) {
  // A directory where the file should be cannot be read as a file.
  fs::create_directories(path_);
  auto r = Read(ctx_, path_, kProfilingFocus);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KeyOf(r.error()), "engine.settings.READ_FAILED");
  EXPECT_NE(message::IsMessage(r.error())->Unwrap(), nullptr);
  // Write reports READ_FAILED too, since it fails while fetching the old members and never reaches
  // the replacement.
  EXPECT_EQ(KeyOf(Write(ctx_, path_, kProfilingFocus, json("server"))), "engine.settings.READ_FAILED");
}

TEST_F(SettingsTest, DirectoryThatCannotBeCreatedIsWriteFailed) {
  fs::create_directories(root_ + "/config");
  // A plain file sits where the settings folder belongs, so neither the folder nor the lock inside
  // it can be made.
  ASSERT_EQ(util::WriteFileBytes(dir_, "a file, not a directory", 0644), nullptr);
  Error err = Write(ctx_, path_, kProfilingFocus, json("server"));
  EXPECT_EQ(KeyOf(err), "engine.settings.WRITE_FAILED");
  EXPECT_EQ(message::IsMessage(err)->GetMetadata(), (message::Metadata{{"path", path_}}));
}

TEST_F(SettingsTest, FailedReplaceKeepsOldFile) {
  WriteRaw(R"({"profilingFocus":"mobile","other":1})");
  Error injected = errors::New("disk went away");
  // The hook fails the replacement at the step named "synced". It refers to the local `injected`,
  // so it is removed right after the call.
  util::testhooks::SetAtomicWriteHook(
      [&](std::string_view step, const std::string&) -> Error { return step == "synced" ? injected : nullptr; });
  Error err = Write(ctx_, path_, kProfilingFocus, json("server"));
  util::testhooks::SetAtomicWriteHook(nullptr);
  EXPECT_EQ(KeyOf(err), "engine.settings.WRITE_FAILED");
  // The injected error must remain findable as the cause beneath WRITE_FAILED.
  EXPECT_TRUE(errors::Is(err, injected));
  EXPECT_EQ(Content(), R"({"profilingFocus":"mobile","other":1})");
}

TEST_F(SettingsTest, EndedContextTouchesNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Compared with the plain cancellation error: it comes back without a settings key or path
  // around it.
  EXPECT_EQ(Write(ctx, path_, kProfilingFocus, json("server")), errors::Canceled());
  EXPECT_FALSE(fs::exists(dir_));
  auto r = Read(ctx, path_, kProfilingFocus);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errors::Canceled());
}

TEST_F(SettingsTest, NumbersComeBackAsFloatingPoint) {
  testhooks::AddExtraSetting("counter", [](const json& v) { return v.is_number(); });
  // The integer is stored as 3, because Write encodes the caller's value as it is; the conversion
  // to 3.0 happens on the way back in Read.
  ASSERT_EQ(Write(ctx_, path_, "counter", json(3)), nullptr);
  EXPECT_EQ(Content(), "{\n  \"counter\": 3\n}");
  auto r = Read(ctx_, path_, "counter");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->is_number_float());
  EXPECT_EQ((*r)->get<double>(), 3.0);
}

// Holds the exclusive lock in another process until told to let go.
class LockHolder {
 public:
  // Two pipes order the processes: the child sends a byte on `ready` once it has the lock, then
  // blocks on `release`. When the constructor returns after a good start, the lock is held.
  explicit LockHolder(const std::string& lock_path) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      // The child keeps its own copy of the write end of this pipe, so it is the byte sent by the
      // destructor that wakes it. Its exit then closes the descriptor and with it drops the lock.
      if (::read(release[0], &c, 1) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    // The parent has closed its write end by now, so if the child exits without the lock this read
    // returns 0 and fails the check instead of waiting for ever.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~LockHolder() {
    char c = 1;
    EXPECT_EQ(::write(release_fd_, &c, 1), 1);
    ::close(release_fd_);
    int status = 0;
    // Waiting for the child ensures that the lock is gone before the test goes on, and leaves no
    // zombie behind.
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

TEST_F(SettingsTest, WaitsForLockHeldByAnotherProcessUntilContextEnds) {
  // Makes the folder, which LockHolder needs for opening the lock file, and gives the later
  // comparison its content.
  ASSERT_EQ(Write(ctx_, path_, kProfilingFocus, json("server")), nullptr);
  const std::string before = Content();
  {
    LockHolder holder(path_ + ".lock");
    // The clock is read before the deadline is set, so a late start of the
    // read cannot make the wait look shorter than it was.
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(80));
    auto r = Read(ctx, path_, kProfilingFocus);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), errors::DeadlineExceeded());
    // Set 10 ms below the 80 ms timeout to allow some slack; a Read that gave up at its first try
    // would return far sooner.
    EXPECT_GE(waited, std::chrono::milliseconds(70));

    auto [wctx, wcancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    // The deadline passes while Write waits for the lock, before it has read or replaced anything.
    EXPECT_EQ(Write(wctx, path_, kProfilingFocus, json("mobile")), errors::DeadlineExceeded());
    EXPECT_EQ(Content(), before);
    cancel();
    wcancel();
  }
  // The holder is gone with the block above, so the same read now gets the lock.
  auto r = Read(ctx_, path_, kProfilingFocus);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, json("server"));
}

// Two processes each change their own setting many times. Every write must
// survive the other process's concurrent read-modify-write: right after its
// own write a process must read back exactly what it wrote.
TEST_F(SettingsTest, ConcurrentWritersInTwoProcessesKeepBothSettings) {
  auto any_number = [](const json& v) { return v.is_number(); };
  // Registered before the forks so that both children inherit the names.
  testhooks::AddExtraSetting("writerA", any_number);
  testhooks::AddExtraSetting("writerB", any_number);
  constexpr int kRounds = 60;
  auto run = [&](const char* name) -> int {
    for (int i = 1; i <= kRounds; ++i) {
      // Without the exclusive lock, A could read {A:5, B:7}, B could store 8, and A would then put
      // 7 back; B's next read would see 7 and return 2. Code 1 means that the write itself failed.
      if (Write(Context::Background(), path_, name, json(i))) return 1;
      auto r = Read(Context::Background(), path_, name);
      if (!r.ok() || !r->has_value() || (*r)->get<double>() != i) return 2;
    }
    return 0;
  };
  // No folder exists yet, so the two children may also compete to create it and the lock file.
  pid_t a = ::fork();
  if (a == 0) ::_exit(run("writerA"));
  pid_t b = ::fork();
  if (b == 0) ::_exit(run("writerB"));
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << (pid == a ? "A" : "B");
  }
  // Both final values, 60 each, must be in the one file: the last writer has to have kept the
  // other's last value.
  for (const char* name : {"writerA", "writerB"}) {
    auto r = Read(ctx_, path_, name);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value()) << name;
    EXPECT_EQ((*r)->get<double>(), kRounds) << name;
  }
}

}  // namespace
// Root with the user's HOME kept: the lock beside the user's settings is a
// link the user planted (to a file of root's, or naming nothing) or a second
// name of a file of root's: root neither makes, locks nor changes anything
// of its own through it, and the user's settings file is left unwritten.
TEST_F(SettingsTest, RootTakesNoLockThroughTheUsersLinkOrSecondName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  // mkdtemp makes the folder 0700, which would keep the other user out of everything below it.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  fs::create_directories(dir_);
  // The folders go to user 65534 while the process stays root, which gives the setting of root
  // working in someone else's home.
  for (const std::string& p : {root_ + "/config", dir_}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const std::string vault = root_ + "/vault";
  fs::create_directories(vault);
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  ASSERT_EQ(util::WriteFileBytes(vault + "/secret", "root's", 0600), nullptr);
  const std::string lock = path_ + ".lock";
  struct Case {
    std::string name;
    std::function<int()> plant;
  };
  const std::vector<Case> cases = {
      {"link to root's file", [&] { return ::symlink((vault + "/secret").c_str(), lock.c_str()); }},
      {"link naming nothing", [&] { return ::symlink((vault + "/made").c_str(), lock.c_str()); }},
      {"second name of root's file", [&] { return ::link((vault + "/secret").c_str(), lock.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link or name itself, not the file it leads to.
    fs::remove(lock);
    ASSERT_EQ(c.plant(), 0);
    // A hard link shares its inode with root's file, so changing its owner would change that file
    // as well. For the symbolic links, lchown alters just the link.
    if (c.name != "second name of root's file") {
      ASSERT_EQ(::lchown(lock.c_str(), 65534, 65534), 0);
    }
    EXPECT_NE(Write(ctx_, path_, kProfilingFocus, nlohmann::json("server")), nullptr);
    EXPECT_FALSE(fs::exists(path_));
    // symlink_status looks at the name itself, so anything made at the link's target would be
    // noticed, even another dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(vault + "/made")));
    EXPECT_EQ(ModeOf(vault + "/secret"), 0600u);
    auto secret = util::ReadFileBytes(vault + "/secret");
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(*secret, "root's");
  }
}

}  // namespace lumetra::settings
