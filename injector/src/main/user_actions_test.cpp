// The user-actions records, their timestamps and the file they go to.

#include "injector/src/main/user_actions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

sys_time<nanoseconds> instant(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(FormatTimestamp, FractionOnlyWhenThereAreNanosecondsWithoutTrailingZeros) {
  struct Case {
    sys_time<nanoseconds> at;
    std::string text;
  };
  const std::vector<Case> cases = {
      {instant(2024, 6, 19, 15, 22, 45, 0), "2024-06-19T15:22:45Z"},
      {instant(2024, 6, 19, 15, 22, 45, 500'000'000), "2024-06-19T15:22:45.5Z"},
      {instant(2024, 6, 19, 15, 22, 45, 123'456'789), "2024-06-19T15:22:45.123456789Z"},
      {instant(2024, 6, 19, 15, 22, 45, 1), "2024-06-19T15:22:45.000000001Z"},
      {instant(2024, 6, 19, 15, 22, 45, 120'000'000), "2024-06-19T15:22:45.12Z"},
      {instant(1970, 1, 1, 0, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {instant(2000, 2, 29, 23, 59, 59, 999'999'999), "2000-02-29T23:59:59.999999999Z"},
      {instant(1969, 12, 31, 23, 59, 59, 250'000'000), "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.at), c.text);
}

TEST(UserActionRecord, MembersInOrderAndJsonStringEscapes) {
  const UserAction must{UserActionCode::MustAddPreserveFramePointerOption, "-XX:+PreserveFramePointer", "-Xmx1g", 42};
  EXPECT_EQ(user_action_record_text("2024-06-19T15:22:45Z", must),
            R"({"timestamp":"2024-06-19T15:22:45Z","code":"MustAddPreserveFramePointerOption",)"
            R"("payload":{"pid":42,"must_add":"-XX:+PreserveFramePointer","actual_jvm_args":"-Xmx1g"}})");
  const UserAction should{UserActionCode::ShouldAddEnableDynamicAgentLoading, "-XX:+EnableDynamicAgentLoading",
                          "a\"b\\c\td\n\b\f\r\x01\x1f\x7f\xc3\xa9", -7};
  EXPECT_EQ(user_action_record_text("T", should),
            R"({"timestamp":"T","code":"ShouldAddEnableDynamicAgentLoading",)"
            R"("payload":{"pid":-7,"should_add":"-XX:+EnableDynamicAgentLoading",)"
            "\"actual_jvm_args\":\"a\\\"b\\\\c\\td\\n\\b\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"}}");
}

class UserActionsFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"injector-user-actions"};
};

TEST_F(UserActionsFileTest, AppendsAfterEarlierLinesAndCreatesWithoutWorldWrite) {
  const std::string path = dir_.Join("ua.jsonl");
  const mode_t old_mask = ::umask(0);
  auto created = open_user_actions_file(path);
  ::umask(old_mask);
  ASSERT_TRUE(std::holds_alternative<int>(created)) << std::get<UserActionError>(created).message();
  ::close(std::get<int>(created));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The records carry the JVMs' arguments: only the injector's user reads them.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  testsupport::WriteFile(path, "earlier line\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto opened = open_user_actions_file(path);
  ASSERT_TRUE(std::holds_alternative<int>(opened));
  const int fd = std::get<int>(opened);
  const UserAction a{UserActionCode::MustAddPreserveFramePointerOption, "-XX:+PreserveFramePointer", "x", 1};
  const UserAction b{UserActionCode::ShouldAddEnableDynamicAgentLoading, "-XX:+EnableDynamicAgentLoading", "x", 1};
  EXPECT_FALSE(write_user_action_record(fd, "T", a));
  EXPECT_FALSE(write_user_action_record(fd, "T", b));
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFile(path),
            "earlier line\n" + user_action_record_text("T", a) + "\n" + user_action_record_text("T", b) + "\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What somebody else plants at the path is refused without a byte written
// and without waiting: a FIFO, with or without a reader, a second name of
// another file, a file of another user, a folder.
TEST_F(UserActionsFileTest, PlantedEntriesAreRefused) {
  const std::string other = dir_.Write("other", "keep me\n");
  int reader = -1;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string error;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"fifo without a reader", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
       "No such device or address (os error 6)"},
      {"fifo with a reader",
       [&](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       "not a regular file"},
      {"second name of another file", [&](const std::string& p) { ASSERT_EQ(::link(other.c_str(), p.c_str()), 0); },
       "the file has more than one name"},
      {"file of another user",
       [](const std::string& p) {
         testsupport::WriteFile(p, "theirs\n");
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "the file belongs to another user", true},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string path = dir_.Join("planted-" + std::to_string(&c - cases.data()));
    c.plant(path);
    auto opened = open_user_actions_file(path);
    if (reader >= 0) ::close(reader);
    reader = -1;
    ASSERT_TRUE(std::holds_alternative<UserActionError>(opened)) << "opened";
    EXPECT_EQ(std::get<UserActionError>(opened).message(),
              "could not open user actions file '" + path + "' due to " + c.error);
  }
  EXPECT_EQ(testsupport::ReadFile(other), "keep me\n");
}

TEST_F(UserActionsFileTest, ALinkAtThePathIsNotFollowed) {
  const std::string target = dir_.Write("target", "keep me\n");
  const std::string link = dir_.Join("ua.jsonl");
  fs::create_symlink(target, link);
  auto opened = open_user_actions_file(link);
  ASSERT_TRUE(std::holds_alternative<UserActionError>(opened));
  const auto& e = std::get<UserActionError>(opened);
  EXPECT_EQ(e.kind, UserActionError::Kind::OpenFile);
  EXPECT_EQ(e.message(),
            "could not open user actions file '" + link + "' due to Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(testsupport::ReadFile(target), "keep me\n");

  // A dangling link would have been created through.
  const std::string nowhere = dir_.Join("nowhere");
  fs::create_symlink(nowhere, dir_.Join("dangling"));
  EXPECT_TRUE(std::holds_alternative<UserActionError>(open_user_actions_file(dir_.Join("dangling"))));
  EXPECT_FALSE(fs::exists(nowhere));

  auto in_missing_dir = open_user_actions_file(dir_.Join("no/such/ua.jsonl"));
  ASSERT_TRUE(std::holds_alternative<UserActionError>(in_missing_dir));
  EXPECT_EQ(std::get<UserActionError>(in_missing_dir).message(),
            "could not open user actions file '" + dir_.Join("no/such/ua.jsonl") +
                "' due to No such file or directory (os error 2)");
}

// As root, in a folder open to all, another user's link on the way to the
// file leads to a folder of theirs: root makes no file there. Root's own
// link is followed.
TEST_F(UserActionsFileTest, AnotherUsersLinkOnTheWayToTheFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const std::string shared = dir_.Mkdir("shared"), victim = dir_.Mkdir("victim"), own = dir_.Mkdir("own");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    return ::symlink(victim.c_str(), (shared + "/theirs").c_str()) == 0 &&
           ::symlink(shared.c_str(), (shared + "/loop").c_str()) == 0;
  }));
  ASSERT_EQ(::symlink(own.c_str(), (shared + "/mine").c_str()), 0);
  for (const std::string link : {"theirs", "loop"}) {
    const std::string path = shared + "/" + link + "/ua.jsonl";
    auto opened = open_user_actions_file(path);
    ASSERT_TRUE(std::holds_alternative<UserActionError>(opened)) << path;
    EXPECT_EQ(std::get<UserActionError>(opened).message(),
              "could not open user actions file '" + path + "' due to the user actions file's path " + shared + "/" +
                  link + " is a link of another user");
  }
  EXPECT_TRUE(fs::is_empty(victim));
  auto mine = open_user_actions_file(shared + "/mine/ua.jsonl");
  ASSERT_TRUE(std::holds_alternative<int>(mine)) << std::get<UserActionError>(mine).message();
  ::close(std::get<int>(mine));
  EXPECT_TRUE(fs::exists(own + "/ua.jsonl"));
}

TEST(UserActionErrors, MessagesOfTheFourKinds) {
  EXPECT_EQ(UserActionError::properties_line(2, "oops").message(),
            "problem reading jvm properties, expected '=' separator not present on line 2: oops");
  EXPECT_EQ(UserActionError::json(InjectorError::system(ENOSPC)).message(),
            "problem converting to json, No space left on device (os error 28)");
  EXPECT_EQ(UserActionError::open_file("/x", InjectorError::system(EACCES)).message(),
            "could not open user actions file '/x' due to Permission denied (os error 13)");
  EXPECT_EQ(UserActionError::io("writing user action record", InjectorError::system(EIO)).message(),
            "io error when writing user action record, Input/output error (os error 5)");
}

TEST(UserActionRecordWrite, AFailedWriteIsAJsonError) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const UserAction a{UserActionCode::MustAddPreserveFramePointerOption, "-XX:+PreserveFramePointer", "x", 1};
  auto failed = write_user_action_record(full, "T", a);
  ::close(full);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, UserActionError::Kind::Json);
  EXPECT_EQ(failed->message(), "problem converting to json, No space left on device (os error 28)");
}

}  // namespace
}  // namespace lumetra::injector
