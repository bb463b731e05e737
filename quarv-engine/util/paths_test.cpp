/*
 * Checks path handling as pure input and output tables, with real files only where symbolic links
 * must be resolved. The largest table drives RemapGlobbedPath, which carries the part of a remote
 * path matched by a wildcard over to a local template, and compares either the result or the exact
 * error. The remaining tests pin down splitting, containment, naming and pattern matching one
 * helper at a time. The tests share no state, so they can run in any order.
 */
#include "quarv-engine/util/paths.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"

namespace lumetra::util {
namespace {

namespace fs = std::filesystem;

// A row expects one of three outcomes: a path, a plain error or a catalogue message. The loop
// tells them apart by which of want_key and want_text is filled, so a row must never fill both.
struct RemapCase {
  std::string name;
  std::string local;
  std::string remote;
  std::string base;
  std::string want;                 // result, when no error is expected
  std::string want_key;             // catalogue key of the expected error
  message::Metadata want_metadata;  // its metadata
  std::string want_text;            // text of an expected plain error
};

// Leaves key and text empty, which is what marks the row as a success.
RemapCase Ok(std::string name, std::string local, std::string remote, std::string base, std::string want) {
  return {std::move(name), std::move(local), std::move(remote), std::move(base), std::move(want), "", {}, ""};
}
RemapCase Plain(std::string name, std::string local, std::string remote, std::string base, std::string text) {
  return {std::move(name), std::move(local), std::move(remote), std::move(base), "", "", {}, std::move(text)};
}
RemapCase Msg(std::string name, std::string local, std::string remote, std::string base, std::string key,
              message::Metadata md) {
  return {std::move(name), std::move(local), std::move(remote), std::move(base), "", std::move(key), std::move(md), ""};
}

TEST(RemapGlobbedPathTest, Table) {
  const RemapCase cases[] = {
      Ok("directory per cpu", "captures/*/trace.bin", "/tmp/out/cpu0/trace.bin", "/tmp/out/*/trace.bin",
         "captures/cpu0/trace.bin"),
      Ok("double star", "out/**/x.bin", "/data/a/b/x.bin", "/data/**/x.bin", "out/a/b/x.bin"),
      Ok("double star matching nothing", "out/**/x.bin", "/data/x.bin", "/data/**/x.bin", "out/x.bin"),
      Ok("wildcard after the root", "logs/*.log", "/a.log", "/*.log", "logs/a.log"),
      Ok("wildcard first, relative", "*.txt", "a.txt", "*.txt", "a.txt"),
      Ok("absolute destination", "/srv/in/*.bin", "/t/a.bin", "/t/*.bin", "/srv/in/a.bin"),
      Ok("backslashes are separators", "out\\*.bin", "/t/a.bin", "/t/*.bin", "out/a.bin"),
      Ok("concrete templates compared cleaned", "out/a.txt", "/tmp/./a.txt", "/tmp/a.txt", "out/a.txt"),
      Plain("concrete base, globbed local", "out/*.txt", "/tmp/a.txt", "/tmp/a.txt",
            "remote base is concrete, but local path 'out/*.txt' is globbed"),
      Plain("concrete and different", "out/a.txt", "/tmp/b.txt", "/tmp/a.txt",
            "remote '/tmp/b.txt' and remote base '/tmp/a.txt' are both concrete, but not the same"),
      Plain("local ends in slash", "out/", "/t/a", "/t/*", "'out/' is a directory"),
      Plain("local with question mark first", "out/?.bin", "rel", "/abs/*",
            "'out/?.bin' contains unsupported meta character(s) ('?[]{}')"),
      Plain("meta in remote base", "out/*", "/t/a", "/t/{a,b}",
            "'/t/{a,b}' contains unsupported meta character(s) ('?[]{}')"),
      Plain("remote directory", "out/*", "/t/a/", "/t/*", "'/t/a/' is a directory"),
      Plain("globbed remote path", "out/*", "/t/*", "/t/*", "remote path '/t/*' must be concrete (cannot contain '*')"),
      Msg("relative remote, absolute base", "out/*.bin", "t/a.bin", "/t/*.bin",
          "engine.path_remap.COORDINATE_SPACE_MISMATCH", {{"remotePath", "t/a.bin"}, {"remoteBase", "/t/*.bin"}}),
      Msg("suffix differs", "out/*/b.bin", "/tmp/x/a.bin", "/tmp/*/a.bin", "engine.path_remap.WILDCARD_SUFFIX_MISMATCH",
          {{"localPath", "out/*/b.bin"}, {"remoteBase", "/tmp/*/a.bin"}}),
      Msg("local not globbed", "out/a.bin", "/tmp/x/a.bin", "/tmp/*/a.bin",
          "engine.path_remap.WILDCARD_SUFFIX_MISMATCH", {{"localPath", "out/a.bin"}, {"remoteBase", "/tmp/*/a.bin"}}),
      Msg("no match", "out/*.bin", "/t/a.txt", "/t/*.bin", "engine.path_remap.REMOTE_PATH_PATTERN_MISMATCH",
          {{"remotePath", "/t/a.txt"}, {"remoteBase", "/t/*.bin"}}),
      Msg("traversal through star", "out/*/y.bin", "../y.bin", "*/y.bin", "engine.path_remap.PATH_TRAVERSAL",
          {{"remappedPath", "out/../y.bin"}, {"pathComponent", "../y.bin"}}),
      Msg("traversal through double star", "out/**/y.bin", "../../y.bin", "**/y.bin",
          "engine.path_remap.PATH_TRAVERSAL", {{"remappedPath", "out/../../y.bin"}, {"pathComponent", "../../y.bin"}}),
      Msg("traversal even for absolute destination", "/srv/*/y.bin", "../y.bin", "*/y.bin",
          "engine.path_remap.PATH_TRAVERSAL", {{"remappedPath", "/srv/../y.bin"}, {"pathComponent", "../y.bin"}}),
      Msg("relative destination escapes its base", "../*.bin", "/t/a.bin", "/t/*.bin",
          "engine.path_remap.RELATIVE_TEMPLATE_BASE_ESCAPE",
          {{"remappedPath", "../a.bin"}, {"localTemplate", "../*.bin"}}),
  };
  for (const auto& c : cases) {
    // Names the row in each failure, since all rows fail at the same source lines.
    SCOPED_TRACE(c.name);
    auto r = RemapGlobbedPath(c.local, c.remote, c.base);
    if (c.want_key.empty() && c.want_text.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not
      // dereferenced on success.
      ASSERT_TRUE(r.ok()) << r.error()->Text();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.ok()) << "got " << *r;
    if (!c.want_text.empty()) {
      // A plain error must not carry a catalogue message, even if its text is right.
      EXPECT_EQ(message::IsMessage(r.error()), nullptr);
      EXPECT_EQ(r.error()->Text(), c.want_text);
      continue;
    }
    auto m = message::IsMessage(r.error());
    ASSERT_NE(m, nullptr) << r.error()->Text();
    EXPECT_EQ(m->Code(), c.want_key);
    EXPECT_EQ(m->GetMetadata(), c.want_metadata);
    // Comparing metadata with the row does not show that it fits the catalogue text; this checks
    // the names against the entry's placeholders.
    EXPECT_EQ(message::ValidateMetadataPlaceholders(r.error()), nullptr);
  }
}

// The table compares codes and metadata only. This looks up the catalogue entry and checks that
// both values really end up in the explanation shown to the user.
TEST(RemapGlobbedPathTest, MessageTextNamesThePaths) {
  auto r = RemapGlobbedPath("out/*/y.bin", "../y.bin", "*/y.bin");
  ASSERT_FALSE(r.ok());
  auto [entry, err] = message::LookupMessage(r.error());
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(entry.Message, "The globbed path mapping would write outside the destination path.");
  EXPECT_NE(entry.Explanation.find("`out/../y.bin`"), std::string::npos) << entry.Explanation;
  EXPECT_NE(entry.Explanation.find("`../y.bin`"), std::string::npos) << entry.Explanation;
}

TEST(PathHelpersTest, SplitAtFirstWildcardSegment) {
  struct Case {
    const char* in;
    const char* prefix;
    const char* rest;
    bool found;
  };
  const Case cases[] = {
      {"/tmp/out/*/trace.bin", "/tmp/out", "*/trace.bin", true},
      {"/*.log", "/", "*.log", true},
      {"*.txt", "", "*.txt", true},
      {"a/b**/c", "a", "b**/c", true},
      {"a/b/c", "a/b/c", "", false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no row can pass on output left by the row before.
    std::string prefix, rest;
    EXPECT_EQ(SplitAtFirstWildcardSegment(c.in, &prefix, &rest), c.found) << c.in;
    EXPECT_EQ(prefix, c.prefix) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

// A drive counts as absolute only with a letter, a colon and a separator: 'C:x' is relative to the
// drive's current directory. A parent segment must be exactly '..', so '..b' and 'c..' are
// ordinary names.
TEST(PathHelpersTest, IsAbsolutePathAndParentSegments) {
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_TRUE(IsAbsolutePath("C:/x"));
  EXPECT_TRUE(IsAbsolutePath("C:\\x"));
  EXPECT_FALSE(IsAbsolutePath("C:"));
  EXPECT_FALSE(IsAbsolutePath("C:x"));
  EXPECT_FALSE(IsAbsolutePath("1:/x"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  EXPECT_TRUE(ContainsParentPathSegment("a/../b"));
  EXPECT_TRUE(ContainsParentPathSegment(".."));
  EXPECT_FALSE(ContainsParentPathSegment("a/..b/c.."));
}

// The relation is strict, so a path is not its own child, and it holds on whole segments: '/ab'
// shares only characters with '/a'. Dot segments are folded before comparing, so '/a/b/../c'
// counts as '/a/c' and lies outside '/a/b'. A relative and an absolute path are never related
// here.
TEST(PathHelpersTest, IsChildPath) {
  struct Case {
    const char* parent;
    const char* child;
    bool want;
  };
  const Case cases[] = {
      {"/a", "/a", false},
      {"/a/", "/a", false},
      {"/a", "/a/.", false},
      {"/a", "/a/b", true},
      {"/a", "/ab", false},
      {"/a/b", "/a/bc", false},
      {"/etc/ssh", "/etc/sshd/key", false},
      {"/a/b", "/a", false},
      {"/a/", "/a/b/c", true},
      {"/a", "/a//b/", true},
      {"/a/./b", "/a/b/c", true},
      {"/", "/a", true},
      {"/", "/", false},
      {"a", "a/b", true},
      {"a", "/a/b", false},
      {"/a", "a/b", false},
      {"/a/b", "/a/b/../c", false},
      {"/a/b", "/a/b/c/../d", true},
      {"/a/b", "/a/b/../b/c", true},
      {"..", "a", false},
      {"/a", "/a/..b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsChildPath(c.parent, c.child), c.want) << c.parent << " " << c.child;
}

// What counts is where the path ends up: 'a/../../x' goes down one and up two, so it leaves, while
// 'a/..' lands on the base itself and stays.
TEST(PathHelpersTest, LeavesBase) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"..", true},          {"../x", true},       {"a/../../x", true}, {"./../x", true},
      {"a\\..\\..\\x", true}, {"a/b/../../..", true}, {"", false},          {".", false},
      {"a", false},          {"a/..", false},      {"a/../b", false},   {"..a", false},
      {"a/..b/c..", false},  {"./a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LeavesBase(c.path), c.want) << c.path;
}

TEST(PathHelpersTest, IsPlainName) {
  for (const std::string good : {"demo", "demo.v2", "...", "..a", "a b", ".hidden", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_TRUE(IsPlainName(good)) << good;
  }
  // The explicit lengths keep the NUL bytes; built from a bare literal, the string would stop at
  // 'a', which is a plain name.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/a", "a/", "a\\b", "\\", std::string("a\0b", 3), std::string(1, '\0')}) {
    EXPECT_FALSE(IsPlainName(bad)) << bad;
  }
}

TEST(PathHelpersTest, CanonicalPathResolvesLinks) {
  // mkdtemp overwrites the X characters in place, so the template must be a writable string and
  // holds the real name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "canonical-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // The temporary directory may itself lie behind a link; without resolving it first, the expected
  // paths below could differ from the results.
  const std::string dir = fs::canonical(tmpl).string();
  fs::create_directory(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/link");
  EXPECT_EQ(CanonicalPath(dir + "/link/./"), dir + "/real");
  // 'missing' does not exist, so this path cannot be resolved as a whole: 'missing/..' is folded
  // and 'link' stays as written.
  EXPECT_EQ(CanonicalPath(dir + "/link/missing/../x"), dir + "/link/x");
  EXPECT_EQ(CanonicalPath("rel/x"), (fs::current_path() / "rel/x").string());
  fs::remove_all(dir);
}

TEST(MatchesAnyTest, TriesPatternsInOrder) {
  auto r = MatchesAny("a/b/c.txt", {"*.txt", "**/*.txt"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  auto windows = MatchesAny("a\\b\\c.txt", {"a/*/c.txt"});
  ASSERT_TRUE(windows.ok());
  EXPECT_TRUE(*windows);
  auto cleaned = MatchesAny("./a//b/../c.txt", {"a/c.txt"});
  ASSERT_TRUE(cleaned.ok());
  EXPECT_TRUE(*cleaned);
  // An empty pattern list is a plain no, not an error.
  auto none = MatchesAny("a/b/c.txt", {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // A malformed pattern is an error when it is reached, even if a later one would match. After a
  // match the rest is not looked at, so the same pattern does no harm in second place below.
  auto bad_first = MatchesAny("a/b/c.txt", {"[", "**/*.txt"});
  EXPECT_FALSE(bad_first.ok());
  auto bad_after_match = MatchesAny("a/b/c.txt", {"**/*.txt", "["});
  ASSERT_TRUE(bad_after_match.ok());
  EXPECT_TRUE(*bad_after_match);
}

}  // namespace
}  // namespace lumetra::util
