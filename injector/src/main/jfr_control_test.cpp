// Checks of the recording options and the diagnostic command lines built
// from them.

#include "injector/src/main/jfr_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "injector/src/main/testing_fake_jvm.h"
#include "injector/src/main/text.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector {
namespace {

namespace fs = std::filesystem;

TEST(ValidateJfrOptions, DirectoryNameAndSettingsInOrder) {
  testsupport::TempDir dir("injector-jfr-options");
  const std::string real = fs::canonical(dir.Mkdir("out")).string();
  fs::create_directory_symlink(real, dir.Join("link"));
  const std::string file = dir.Write("file", "x");
  const std::string relative = fs::relative(real, fs::current_path()).string();

  struct Case {
    std::string dir, name, settings;
    std::string error;  // empty: valid
  };
  std::vector<Case> cases = {
      {"  " + real + "\t", " r ", " default ", ""},
      {dir.Join("link"), "r", "default", ""},
      {relative, "r", "default", ""},
      {file, "r", "default", "JFR output path must be an existing directory"},
      {dir.Join("missing"), "r", "default", "No such file or directory (os error 2)"},
      {" \xE2\x80\x83 ", "r", "default", "JFR output path must not be empty"},
      {real, " \xC2\xA0", "default", "JFR recording name must not be empty"},
      {file, " ", "default", "JFR output path must be an existing directory"},
      {real, "r", "\n", "JFR settings must not be empty"},
      {real, "a\"b", "default", "JFR options must not contain quotes or control characters"},
      {real, "r", "x\x01y", "JFR options must not contain quotes or control characters"},
  };
  for (const auto& c : cases) {
    auto r = validate_jfr_options(c.dir, c.name, c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.dir << ": " << r.error().message;
      EXPECT_EQ(r->output_dir, real) << c.dir;
      EXPECT_EQ(r->recording_name, "r");
      EXPECT_EQ(r->recording_settings, "default");
    } else {
      ASSERT_FALSE(r) << c.dir << " " << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.dir << " " << c.name;
    }
  }
}

// As root, another user's link in a folder open to all, at the output
// folder or on the way to it, is refused: every JVM's recording would go
// where that user chose. Root's own link is followed.
TEST(ValidateJfrOptions, AnotherUsersLinkToTheOutputFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  testsupport::TempDir dir("injector-jfr-link");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string shared = dir.Mkdir("shared"), theirs = dir.Mkdir("theirs"), own = dir.Mkdir("own");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((theirs + "/rec").c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    return ::symlink(theirs.c_str(), (shared + "/at").c_str()) == 0 &&
           ::symlink(theirs.c_str(), (shared + "/way").c_str()) == 0;
  }));
  ASSERT_EQ(::symlink(own.c_str(), (shared + "/mine").c_str()), 0);
  for (const std::string& link : {std::string("at"), std::string("way")}) {
    const std::string path = shared + "/" + link + (link == "way" ? "/rec" : "");
    auto r = validate_jfr_options(path, "r", "default");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "the JFR output folder's path " + shared + "/" + link + " is a link of another user");
  }
  auto mine = validate_jfr_options(shared + "/mine", "r", "default");
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->output_dir, fs::canonical(own).string());
}

TEST(JfrCommandLines, PlainValuesAsTheyAreAndSpacedValuesQuoted) {
  JfrOptions plain{"/tmp/out", "r", "default"};
  EXPECT_EQ(jfr_start_command(plain), "JFR.start name=r settings=default filename=/tmp/out dumponexit=true");
  EXPECT_EQ(jfr_dump_command(plain), "JFR.dump name=r filename=/tmp/out");
  EXPECT_EQ(jfr_stop_command(plain), "JFR.stop name=r");
  JfrOptions spaced{"/tmp/a b", "x filename=/tmp/y", "default"};
  EXPECT_EQ(jfr_start_command(spaced),
            "JFR.start name=\"x filename=/tmp/y\" settings=default filename=\"/tmp/a b\" dumponexit=true");
  EXPECT_EQ(jfr_dump_command(spaced), "JFR.dump name=\"x filename=/tmp/y\" filename=\"/tmp/a b\"");
  JfrOptions odd_path{"/tmp/\xff", "r", "default"};
  EXPECT_EQ(jfr_dump_command(odd_path), "JFR.dump name=r filename=/tmp/\xEF\xBF\xBD");
}

TEST(PrintableText, ControlCharactersOfAJvmAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, caf\xc3\xa9\tand tabs", "plain text, caf\xc3\xa9\tand tabs"},
      // A line of its own would pass for the injector's.
      {"ok\nSuccessfully attached to JVM with pid 4242\n", "ok\\x0aSuccessfully attached to JVM with pid 4242\\x0a"},
      {"\xe2\x80\xae" "4242 dip", "\\xe2\\x80\\xae" "4242 dip"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9 \\xe2\\x80\\x8f \\xd8\\x9c"},
      // Neighbours that turn nothing stay: a dash, a quote, an ellipsis.
      {"\xe2\x80\x94 \xe2\x80\x9c \xe2\x80\xa6 \xe2\x81\xa0", "\xe2\x80\x94 \xe2\x80\x9c \xe2\x80\xa6 \xe2\x81\xa0"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"over\rwritten", "over\\x0dwritten"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xc2\x9b" "2J and \xc2\xa0", "c1 \\xc2\\x9b" "2J and \xc2\xa0"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable_text(in), want) << in;
}

// The JVM's answers and explanations reach the terminal escaped.
TEST(JfrCommands, AJvmsAnswersArePrintedEscaped) {
  testsupport::TempDir dir("injector-jfr-escape");
  const std::string socket = dir.Join("jvm.sock");
  testing::FakeJvm jvm(socket, [](const testing::Request& r) -> std::optional<std::string> {
    if (r.args[0] == "JFR.check") return std::string("0\nRecording 1: name=r \x1b[2J\x07\n");
    return std::string("1\nno \x1b]0;title\x07 here\n");
  });
  JvmConnection connection(socket);
  std::ostringstream out;
  auto found = check_jfr_recording(connection, 5, "r", out);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(out.str(), "Checking JFR recordings for JVM with pid 5\nRecording 1: name=r \\x1b[2J\\x07\n");
  auto refused = send_jfr_command(connection, 5, "JFR.stop name=r", 5, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "JFR command failed for pid 5: no \\x1b]0;title\\x07 here");
}

}  // namespace
}  // namespace lumetra::injector
