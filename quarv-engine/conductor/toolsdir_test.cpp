#include "quarv-engine/conductor/toolsdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quarv-engine/conductor/test_runner.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::conductor {
namespace {

using testing::CannedRunner;

std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "no message: " + errors::TextOf(err);
}
std::string PathOf(const Error& err) {
  auto m = message::IsMessage(err);
  if (!m || !m->GetMetadata().count("path")) return "";
  return m->GetMetadata().at("path");
}

TEST(ToolsDirTest, DefaultLayoutUnderHome) {
  testsupport::TempDir home;
  testsupport::ScopedEnv env("HOME", home.path());
  LocalCommandRunner r;
  auto got = ResolveToolsBaseDir("", "Linux", r, "host");
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  EXPECT_EQ(*got, home.path() + "/.local/share/quvex/tools");

  // An existing part of the layout that others may write is refused.
  home.Mkdir(".local/share");
  ::chmod((home / ".local").c_str(), 0777);
  auto refused = ResolveToolsBaseDir("", "Linux", r, "host");
  EXPECT_EQ(CodeOf(refused.error()), "engine.tool.target_path.NO_WRITABLE_TOOLS_PATH");
  EXPECT_EQ(PathOf(refused.error()), home / ".local");
}

TEST(ToolsDirTest, RefusalsBeforeAndAfterChecks) {
  CannedRunner none;
  for (const char* base : {"/tmp/quvex/", "/tmp/quvex", "/tmp//quvex/."}) {
    auto got = ResolveToolsBaseDir(base, "Linux", none, "target");
    EXPECT_EQ(CodeOf(got.error()), "engine.tool.target_path.LOCK_DIR_CONFLICT") << base;
  }
  EXPECT_TRUE(none.seen.empty());

  LocalCommandRunner r;
  testsupport::TempDir dir;
  auto missing = ResolveToolsBaseDir(dir / "nope", "Linux", r, "target");
  EXPECT_EQ(CodeOf(missing.error()), "engine.tool.target_path.DIR_MISSING");
  EXPECT_EQ(PathOf(missing.error()), dir / "nope");
  EXPECT_EQ(message::IsMessage(missing.error())->GetMetadata().at("locality"), "target");

  CannedRunner empty_home;
  empty_home.answers["printenv HOME"] = CannedRunner::Ok("\n");
  auto no_home = ResolveToolsBaseDir("~/t", "Linux", empty_home, "host");
  EXPECT_EQ(CodeOf(no_home.error()), "engine.tool.target_path.TARGET_HOME_UNAVAILABLE");
  EXPECT_EQ(PathOf(no_home.error()), "~/t");
}

TEST(ToolsDirTest, ReadOnlyDirectoryAsUnprivilegedUser) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string ro = dir.Mkdir("ro");
  ::chmod(ro.c_str(), 0555);
  bool ok = testsupport::RunUnprivileged([&] {
    LocalCommandRunner r;
    auto got = ResolveToolsBaseDir(ro, "Linux", r, "host");
    return !got.ok() && CodeOf(got.error()) == "engine.tool.target_path.NO_WRITABLE_TOOLS_PATH" &&
           PathOf(got.error()) == ro;
  });
  EXPECT_TRUE(ok);
}

TEST(ToolsDirTest, SharedBaseOwnership) {
  LocalCommandRunner r;
  testsupport::TempDir dir;
  std::string base = dir.Mkdir("shared");
  ::chmod(base.c_str(), 01777);
  std::string q = dir.Mkdir("shared/quvex");

  ::chmod(q.c_str(), 0755);
  auto ok = ResolveToolsBaseDir(base, "Linux", r, "host");
  ASSERT_TRUE(ok.ok()) << errors::TextOf(ok.error());
  EXPECT_EQ(*ok, base + "/quvex/tools");

  ::chmod(q.c_str(), 0777);
  auto open = ResolveToolsBaseDir(base, "Linux", r, "host");
  EXPECT_EQ(CodeOf(open.error()), "engine.tool.target_path.NO_WRITABLE_TOOLS_PATH");
  EXPECT_EQ(PathOf(open.error()), q);
  ::chmod(q.c_str(), 0755);

  if (::geteuid() == 0) {
    // A folder of another user is refused saying whose it is: that user
    // could replace what root deploys below it.
    ASSERT_EQ(::chown(q.c_str(), 65534, 65534), 0);
    auto foreign = ResolveToolsBaseDir(base, "Linux", r, "host");
    EXPECT_EQ(CodeOf(foreign.error()), "engine.tool.target_path.TOOLS_PATH_OF_ANOTHER_USER");
    EXPECT_EQ(PathOf(foreign.error()), q);
    const auto md = message::IsMessage(foreign.error())->GetMetadata();
    EXPECT_EQ(md.at("owner"), "65534");
    EXPECT_EQ(md.at("user"), "0");
    ASSERT_EQ(::chown(q.c_str(), 0, 0), 0);
  }

  ::chmod(base.c_str(), 0777);
  auto no_sticky = ResolveToolsBaseDir(base, "Linux", r, "host");
  EXPECT_EQ(CodeOf(no_sticky.error()), "engine.tool.target_path.NO_WRITABLE_TOOLS_PATH");
  EXPECT_EQ(PathOf(no_sticky.error()), base);
}

TEST(ToolsDirTest, AwkwardBaseIsOnePath) {
  LocalCommandRunner r;
  testsupport::TempDir dir;
  std::string base = dir.Mkdir("a b'c");
  auto got = ResolveToolsBaseDir(base, "Linux", r, "host");
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  EXPECT_EQ(*got, base + "/quvex/tools");
}

TEST(ToolsDirTest, CommandsSentForLinuxAndAndroid) {
  CannedRunner r;
  r.answers["test -e '/data/local/tmp'"] = CannedRunner::Ok("");
  r.answers["test -w '/data/local/tmp'"] = CannedRunner::Ok("");
  r.answers["id -u"] = CannedRunner::Ok("2000\n");
  r.answers["stat -c '%u %a' '/data/local/tmp'"] = CannedRunner::Ok("2000 771\n");
  r.answers["stat -c '%u %a' '/data/local/tmp/quvex'"] = CannedRunner::Exit(1);
  r.answers["test -e '/data/local/tmp/quvex'"] = CannedRunner::Exit(1);
  auto got = ResolveToolsBaseDir("", "Android", r, "target");
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  EXPECT_EQ(*got, "/data/local/tmp/quvex/tools");
  EXPECT_EQ(r.seen.at(0), "test -e '/data/local/tmp'");

  CannedRunner bsd;
  EXPECT_EQ(*ResolveToolsBaseDir("/x", "FreeBSD", bsd, "target"), "/x");
  EXPECT_TRUE(bsd.seen.empty());
  EXPECT_EQ(CodeOf(GetHomeDir("FreeBSD", bsd).error()), "engine.common.UNSUPPORTED_TARGET_OS");
}

TEST(ToolsDirTest, WindowsStrings) {
  const std::string ps = "powershell -NoProfile -NoLogo -WindowStyle Hidden -Command ";
  CannedRunner r;
  r.answers[ps + "\"echo $env:LOCALAPPDATA\""] = CannedRunner::Ok("C:\\Users\\u\\AppData\\Local\r\n");
  r.answers[ps + "\"if (Test-Path 'C:/Users/u/AppData/Local') { exit 0 } else { exit 1 }\""] = CannedRunner::Ok("");
  r.answers[ps +
            "\"$p = 'C:/Users/u/AppData/Local'; $tmp = Join-Path $p 'quvex-writecheck.tmp'; try { Set-Content "
            "-Path $tmp -Value '' -ErrorAction Stop; Remove-Item $tmp -Force; exit 0 } catch { exit 1 }\""] =
      CannedRunner::Ok("");
  auto got = ResolveToolsBaseDir("", "Windows", r, "target");
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  EXPECT_EQ(*got, "C:/Users/u/AppData/Local/quvex/tools");

  CannedRunner none;
  EXPECT_EQ(CodeOf(ResolveToolsBaseDir("C:\\tmp\\quvex", "Windows", none, "target").error()),
            "engine.tool.target_path.LOCK_DIR_CONFLICT");
  EXPECT_EQ(CodeOf(ResolveToolsBaseDir("D:/tmp/quvex/", "Windows", none, "target").error()),
            "engine.tool.target_path.LOCK_DIR_CONFLICT");
  EXPECT_TRUE(none.seen.empty());

  CannedRunner blank;
  blank.answers[ps + "\"echo $env:LOCALAPPDATA\""] = CannedRunner::Ok("  \r\n");
  EXPECT_EQ(CodeOf(ResolveToolsBaseDir("", "Windows", blank, "target").error()),
            "engine.tool.target_path.WIN_LOCALAPPDATA_UNAVAILABLE");
  EXPECT_EQ(windowsExpand("~/t", "C:/Users/u"), "C:/Users/u/t");
  EXPECT_EQ(windowsExpand("D:\\t", "C:/x"), "D:\\t");
  EXPECT_EQ(posixExpand("~x", "/home/u"), "/home/u/x");
  EXPECT_EQ(posixExpand("t", "/home/u"), "/home/u/t");
}

// A Windows tools directory goes into `-Command "…"` between PowerShell's
// single quotes: a character that could end the quoting, be expanded by the
// command line or PowerShell, or change what the command does is refused
// before any command runs; the rest reaches PowerShell quoted.
TEST(ToolsDirTest, WindowsPathsThePowerShellLineCannotCarryAreRefused) {
  struct Case {
    std::string path;
    std::string character;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"C:\\tools\\a\"; Remove-Item -Recurse C:\\ #", "U+0022"},
      {"C:\\tools\\\"", "U+0022"},
      {"C:\\tools\\`$(calc)", "U+0060"},
      {"C:\\tools\\$(calc)", "U+0024"},
      {"C:\\tools\\$env:TEMP", "U+0024"},
      {"C:\\tools\\%USERPROFILE%", "U+0025"},
      {"C:\\tools\\a!b!", "U+0021"},
      {"C:\\tools\\a\nRemove-Item x", "U+000A"},
      {"C:\\tools\\a\rb", "U+000D"},
      {"C:\\tools\\a\tb", "U+0009"},
      {"C:\\tools\\[ab]", "U+005B"},
      {"C:\\tools\\a*", "U+002A"},
      {"C:\\tools\\a|b", "U+007C"},
      {"C:\\tools\\a>b", "U+003E"},
      {"C:\\tools\\\xe2\x80\x9c" "q\xe2\x80\x9d", "U+201C"},
      {"C:\\tools\\\xe2\x80\x9eq", "U+201E"},
      {"C:\\tools\\\xc2\x85x", "U+0085"},
      {"C:\\tools\\bad\xff", "U+FFFD"},
      {"C:\\tools\\cut\xe2\x80", "U+FFFD"},
      {"C:\\tools\\over\xc0\xaf", "U+FFFD"},
      // Accepted: the single quote is doubled inside the quoting, the rest
      // means nothing there.
      {"C:\\Users\\O'Brien\\tools", ""},
      {"C:\\tools\\a;b & c ^d", ""},
      {"C:\\tools\\(x86),v=1+2@#~{y}", ""},
      {"D:/tools/\xc3\x9c" "bung/\xe5\xb7\xa5\xe5\x85\xb7", ""},
      {"C:\\tools\\\xe2\x80\x98q\xe2\x80\x99", ""},
  };
  const std::string ps = "powershell -NoProfile -NoLogo -WindowStyle Hidden -Command ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CannedRunner r;
    auto got = ResolveToolsBaseDir(c.path, "Windows", r, "target");
    ASSERT_FALSE(got.ok());
    if (!c.character.empty()) {
      EXPECT_EQ(CodeOf(got.error()), "engine.tool.target_path.UNSAFE_WINDOWS_PATH");
      EXPECT_EQ(PathOf(got.error()), c.path);
      const auto m = message::IsMessage(got.error());
      EXPECT_EQ(m && m->GetMetadata().count("character") ? m->GetMetadata().at("character") : "", c.character);
      EXPECT_TRUE(r.seen.empty()) << r.seen.front();
      continue;
    }
    // No answer is canned: the first check ran, with the path quoted.
    EXPECT_EQ(CodeOf(got.error()), "engine.tool.target_path.DIR_MISSING");
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0], ps + "\"if (Test-Path " + util::QuotePowerShell(c.path) + ") { exit 0 } else { exit 1 }\"");
  }
  // A home the target names is checked as well.
  CannedRunner home;
  home.answers[ps + "\"echo $env:LOCALAPPDATA\""] = CannedRunner::Ok("C:\\Users\\a\"b\\AppData\\Local\r\n");
  auto got = ResolveToolsBaseDir("", "Windows", home, "target");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), "engine.tool.target_path.UNSAFE_WINDOWS_PATH");
  EXPECT_EQ(home.seen.size(), 1u);
}

}  // namespace
}  // namespace lumetra::conductor
