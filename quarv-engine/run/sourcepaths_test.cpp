/*
 * Tests the suffix table, the search through real temporary directories and the JSON file with its
 * component registration. The search tests build two host directories, A and B, below one
 * temporary directory and check both the path returned and the found flag. Links, a FIFO and an
 * oversized file are created for real, because the code under test decides by what the file system
 * reports.
 */
#include "quarv-engine/run/sourcepaths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/test_support.h"

namespace lumetra::run {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// The cases cover both separators, cleaning of "." and "..", leading ".." elements, and inputs
// that leave no element at all. A drive prefix such as "C:" stays an ordinary first element.
TEST(SourceSuffixes, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"/home/u/src/app/main.c", {"home/u/src/app/main.c", "u/src/app/main.c", "src/app/main.c", "app/main.c", "main.c"}},
      {"C:\\work\\app\\main.c", {"C:/work/app/main.c", "work/app/main.c", "app/main.c", "main.c"}},
      {"//a//./b/../c.c", {"a/c.c", "c.c"}},
      {"/", {}},
      {"\\\\", {}},
      {"", {}},
      {"../../outside/secret.c", {"outside/secret.c", "secret.c"}},
      {"main.c", {"main.c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeToSuffixes(c.in), c.want) << c.in;
}

// A and B are only names below the temporary directory; a test creates the ones it needs, so a
// host path may also be missing.
class SourceSearchTest : public ::testing::Test {
 protected:
  std::string A() const { return dir_.path() + "/A"; }
  std::string B() const { return dir_.path() + "/B"; }
  TempDir dir_;
};

TEST_F(SourceSearchTest, HostPathOrderBeatsSuffixLength) {
  WriteFile(A() + "/main.c", "a");
  WriteFile(B() + "/app/main.c", "b");
  // A holds only the shortest suffix, "main.c", while B holds the longer "app/main.c". A still
  // wins because all suffixes are tried in one host path before the next, and the empty entry is
  // skipped.
  auto [hit, found] = SearchSourceFile({"", A(), B()}, "/x/app/main.c");
  EXPECT_TRUE(found);
  EXPECT_EQ(hit, A() + "/main.c");
  // Within one host path the longer suffix is preferred.
  WriteFile(A() + "/app/main.c", "a2");
  EXPECT_EQ(SearchSourceFile({A()}, "/x/app/main.c").first, A() + "/app/main.c");
}

TEST_F(SourceSearchTest, NothingToSearchGivesTheSourcePathBack) {
  WriteFile(A() + "/main.c", "a");
  auto [hit, found] = SearchSourceFile({A()}, "/");
  EXPECT_FALSE(found);
  EXPECT_EQ(hit, "/");
  // Here there are suffixes to try, but none exists in A, so the recorded path comes back
  // unchanged.
  EXPECT_EQ(SearchSourceFile({A()}, "/nowhere/other.c"), std::make_pair(std::string("/nowhere/other.c"), false));
}

TEST_F(SourceSearchTest, NeverLeavesTheHostDirectory) {
  WriteFile(dir_.path() + "/outside/secret.c", "secret");
  fs::create_directories(A());
  // Without its ".." elements the path leaves "outside/secret.c" and "secret.c", and A is still
  // empty at this point. The links below must be created after this check.
  EXPECT_FALSE(SearchSourceFile({A()}, "../../outside/secret.c").second);
  EXPECT_FALSE(SearchSourceFile({A() + "/sub"}, "../outside/secret.c").second);
  // A link inside A pointing outside A is not a hit, neither as the file nor
  // as a directory on the way.
  fs::create_symlink(dir_.path() + "/outside/secret.c", A() + "/secret.c");
  fs::create_symlink(dir_.path() + "/outside", A() + "/lib");
  EXPECT_FALSE(SearchSourceFile({A()}, "/x/secret.c").second);
  // Reached through the linked directory, the file itself is no link, so this covers the branch
  // for ordinary candidates as well as the link "secret.c" tried after it.
  EXPECT_FALSE(SearchSourceFile({A()}, "/x/lib/secret.c").second);
  // A link that stays inside is followed and returned resolved.
  WriteFile(A() + "/real/inner.c", "i");
  fs::create_symlink(A() + "/real/inner.c", A() + "/inner.c");
  auto [hit, found] = SearchSourceFile({A()}, "/y/inner.c");
  EXPECT_TRUE(found);
  // The expected path is made canonical too, since the temporary directory may itself lie behind a
  // link. Ordinary files are compared with the joined path instead.
  EXPECT_EQ(hit, fs::canonical(A() + "/real/inner.c").string());
}

TEST_F(SourceSearchTest, DanglingLinkFailsThatHostPathOnly) {
  fs::create_directories(A());
  // The link names a file that is never created, so resolving it fails and ends the search in A; B
  // must still be tried.
  fs::create_symlink(A() + "/gone.c", A() + "/main.c");
  WriteFile(B() + "/main.c", "b");
  auto [hit, found] = SearchSourceFile({A(), B()}, "/src/main.c");
  EXPECT_TRUE(found);
  EXPECT_EQ(hit, B() + "/main.c");
}

TEST_F(SourceSearchTest, HugeFilesAndFifosAreNotSources) {
  fs::create_directories(A());
  int fd = ::open((A() + "/big.c").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The size check reads the logical length, 68157440 bytes against a limit of 67108864, so no
  // data has to be written.
  ASSERT_EQ(::ftruncate(fd, kMaxSourceFileSize + 1024 * 1024), 0);  // sparse 65 MiB
  ::close(fd);
  // The search only looks at the file type and never opens the FIFO, so it cannot block waiting
  // for a writer.
  ASSERT_EQ(::mkfifo((A() + "/pipe.c").c_str(), 0644), 0);
  EXPECT_FALSE(SearchSourceFile({A()}, "/x/big.c").second);
  EXPECT_FALSE(SearchSourceFile({A()}, "/x/pipe.c").second);
  // A directory counts as a hit too.
  fs::create_directories(A() + "/dir.c");
  EXPECT_TRUE(SearchSourceFile({A()}, "/x/dir.c").second);
}

TEST(SourceCodeFile, WriteReadAndInitialComponent) {
  TempDir dir;
  std::string path = dir.path() + "/source-code.json";
  // A record without a list is written as null, while the emptied list further down is written as
  // []; the two must stay distinct in the file.
  ASSERT_EQ(WriteHostSourceCodePath(path, HostSourceCodePath{}), nullptr);
  EXPECT_EQ(ReadFile(path), R"({"paths":null})");
  ASSERT_EQ(WriteHostSourceCodePath(path, HostSourceCodePath{std::vector<std::string>{"/a", "b"}}), nullptr);
  auto [rec, err] = ReadHostSourceCodePath(path);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(rec.Paths, (std::vector<std::string>{"/a", "b"}));

  auto [none, missing] = ReadHostSourceCodePath(dir.path() + "/missing.json");
  ASSERT_NE(missing, nullptr);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the prefix.
  EXPECT_EQ(missing->Text().rfind("failed to read host source code path: ", 0), 0u);
  EXPECT_FALSE(none.Paths.has_value());

  RunBuilder builder(RunID{"0123456789ab"}, dir.path(), dir.path() + "/0123456789ab");
  // The run directory is made beforehand; the last case leaves it out to force a write failure.
  std::filesystem::create_directories(builder.RunPath());
  ASSERT_EQ(CreateInitialHostSourceCodePath(builder, HostSourceCodePath{std::vector<std::string>{}}), nullptr);
  ASSERT_EQ(builder.ComponentCount(), 1u);
  EXPECT_EQ(builder.ComponentAt(0).Type.Name, "source-code");
  EXPECT_EQ(builder.ComponentAt(0).Type.SchemaVersion, "1.0");
  EXPECT_EQ(ReadFile(builder.RunPath() + "/source-code.json"), R"({"paths":[]})");

  RunBuilder nowhere(RunID{"0123456789ac"}, dir.path(), dir.path() + "/missing/dir");
  Error werr = CreateInitialHostSourceCodePath(nowhere, HostSourceCodePath{});
  ASSERT_NE(werr, nullptr);
  // Both prefixes must appear, outer one first, because each function wraps the error it passes
  // on.
  EXPECT_EQ(werr->Text().rfind("failed to write initial host source code path: failed to write host source code path: ", 0),
            0u);
}

}  // namespace
}  // namespace lumetra::run
