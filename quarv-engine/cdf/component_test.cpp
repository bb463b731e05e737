/*
 * Exercises component reading against real files in a temporary directory, with compressed input
 * made by the zstd command-line tool, which must therefore be on the PATH. The tests cover plain
 * and compressed content, the memory limit, several frames in one file, damaged data, missing
 * files and links planted by another user. The last ones check match paths, type texts and the
 * shared error values without touching the disk.
 */
#include "quarv-engine/cdf/component.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quarv-engine/cdf/test_tempdir.h"
#include "quarv-engine/testsupport/seconduser.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compresses `src` with the zstd command-line tool into `dst`.
void ZstdCompress(const std::string& src, const std::string& dst, const std::string& extra = "") {
  std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
  std::string cmd = "zstd -q -f " + extra + " -o '" + dst + "' '" + src + "'";
  // ASSERT_EQ needs a function that returns void, which is why the helper gives no result. On
  // failure it leaves this helper, not the test that called it.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Gives 688890 bytes, more than ten of the 64 KiB chunks ReadAll uses, so reading it whole takes
// many rounds of its loop.
std::string SampleContent() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + " of the sample component\n";
  return s;
}

TEST(ComponentTest, ReadAllPlainFile) {
  testing::TempDir dir;
  Component c{{"t", "1"}, "a.txt", dir.Write("a.txt", "hello\n"), false};
  auto got = c.ReadAll();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "hello\n");
}

// A small compressed file from another machine that inflates to more than
// the limit fails with an error naming the component instead of filling the
// memory.
TEST(ComponentTest, ReadAllStopsAtItsLimit) {
  testing::TempDir dir;
  const std::string bomb = dir.Join("tool/x/0/zeros.bin.zst");
  std::filesystem::create_directories(dir.Join("tool/x/0"));
  // One byte over the default limit, 268435457 zeros, is piped straight into zstd, so the large
  // content is never written to disk.
  const std::string cmd = "head -c " + std::to_string(kMaxComponentReadBytes + 1) + " /dev/zero | zstd -q -f -o '" +
                          bomb + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Confirms that the archive is under 1 MiB, so a check of the file's size could not explain the
  // failure expected below.
  ASSERT_LT(std::filesystem::file_size(bomb), 1u << 20);
  Component c{{"x", "1.0"}, "tool/x/0/zeros.bin", bomb, true};
  auto got = c.ReadAll();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Text(), "component \"tool/x/0/zeros.bin\" is larger than 268435456 bytes, the most that "
                                 "is read into memory at once");

  // A caller's own limit, exactly met and exceeded, plain and compressed.
  const std::string content = SampleContent();
  std::string src = dir.Write("plain.txt", content);
  ZstdCompress(src, dir.Join("packed.txt.zst"));
  for (const Component& comp : {Component{{"t", "1"}, "plain.txt", src, false},
                                Component{{"t", "1"}, "packed.txt", dir.Join("packed.txt.zst"), true}}) {
    SCOPED_TRACE(comp.RelativePath);
    // A limit equal to the content's length must pass: the last chunk then fills the remaining
    // room exactly, and the next read reports the end.
    auto exact = comp.ReadAll(content.size());
    ASSERT_TRUE(exact.ok()) << exact.error()->Text();
    EXPECT_EQ(*exact, content);
    // One byte less makes the last chunk larger than the room left, which must fail for the plain
    // and the compressed file alike.
    auto over = comp.ReadAll(content.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_NE(over.error()->Text().find("\"" + comp.RelativePath + "\" is larger than"), std::string::npos);
  }
}

TEST(ComponentTest, ReadsFileCompressedByTheZstdTool) {
  testing::TempDir dir;
  const std::string content = SampleContent();
  std::string src = dir.Write("src/data.bin", content);
  // With --no-check the frame carries no content checksum, so the reader must recognise its end
  // without one.
  ZstdCompress(src, dir.Join("tool/x/0/data.bin.zst"), "--no-check");
  Component c{{"x", "1.0"}, "tool/x/0/data.bin", dir.Join("tool/x/0/data.bin.zst"), true};
  auto got = c.ReadAll();
  ASSERT_TRUE(got.ok()) << got.error()->Text();
  EXPECT_EQ(*got, content);
}

TEST(ComponentTest, StreamsSeveralFramesInSmallReads) {
  testing::TempDir dir;
  std::string a = dir.Write("a", SampleContent());
  std::string b = dir.Write("b", "second frame\n");
  ZstdCompress(a, dir.Join("a.zst"));
  ZstdCompress(b, dir.Join("b.zst"));
  // Zstandard frames may simply be joined, and the result decodes to the joined contents. The
  // reader must go on after the first frame is complete.
  dir.Write("both.zst", ReadFile(dir.Join("a.zst")) + ReadFile(dir.Join("b.zst")));

  Component c{{"x", "1"}, "both", dir.Join("both.zst"), true};
  auto stream = c.Open();
  ASSERT_TRUE(stream.ok()) << stream.error()->Text();
  std::string got;
  // Seven bytes are far less than the decoder produces at a time, so it has to keep output between
  // calls, even after the file has been read to its end.
  char buf[7];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error()->Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ((*stream)->Close(), nullptr);
  EXPECT_EQ(got, SampleContent() + "second frame\n");
}

TEST(ComponentTest, BadCompressedDataFailsToRead) {
  testing::TempDir dir;
  std::string src = dir.Write("src", SampleContent());
  ZstdCompress(src, dir.Join("good.zst"));
  std::string good = ReadFile(dir.Join("good.zst"));

  struct Case {
    std::string name, bytes;
  };
  // Plain text fails at the start of the first frame. Cutting 9 bytes leaves a frame that never
  // completes, and the empty file has no frame at all. In the last case a complete frame is
  // followed by bytes that do not begin another one, so content already decoded must not count as
  // success.
  const Case cases[] = {
      {"plain text", "this is not zstd at all"},
      {"truncated", good.substr(0, good.size() - 9)},
      {"empty", ""},
      {"trailing garbage", good + "garbage!"},
  };
  for (const auto& c : cases) {
    Component comp{{"x", "1"}, "data", dir.Write(c.name + ".zst", c.bytes), true};
    auto got = comp.ReadAll();
    ASSERT_FALSE(got.ok()) << c.name;
    // Both the decoder's own errors and the reader's check at the end of the data carry this
    // prefix.
    EXPECT_NE(got.error()->Text().find("zstd"), std::string::npos) << c.name << ": " << got.error()->Text();
  }
}

TEST(ComponentTest, MissingFileGivesTheHostOpenError) {
  testing::TempDir dir;
  // The compressed case must give the same host error, because the file is opened before a decoder
  // is created.
  for (bool compressed : {false, true}) {
    Component c{{"x", "1"}, "nope", dir.Join(compressed ? "nope.zst" : "nope"), compressed};
    auto opened = c.Open();
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(util::IsNotExist(opened.error())) << opened.error()->Text();
    auto all = c.ReadAll();
    ASSERT_FALSE(all.ok());
    EXPECT_TRUE(util::IsNotExist(all.error()));
  }
}

// Root reading a component of a run in another user's store takes no link
// that user planted for the file or for a folder on the way to a file only
// root may read.
TEST(ComponentTest, RootReadsThroughNoLinkOfAnotherUser) {
  // Only root can give a link to another user and could read the secret file without the link
  // being refused, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user's links";
  constexpr uid_t kUser = testsupport::kSecondUser;
  testing::TempDir dir;
  testsupport::RootVaultAndUserRun tree;
  // A fatal failure in the helper ends only the helper, so this macro is needed to stop the test
  // before it uses a half-built tree.
  ASSERT_NO_FATAL_FAILURE(testsupport::MakeRootVaultAndUserRun(dir, "secret.txt", "root only\n", &tree));
  const std::string secret = tree.secret;
  const std::string run = tree.run;
  struct Case {
    const char* name;
    std::string link, target, read;
  };
  // The first link stands at the file's own name, where O_NOFOLLOW refuses it. The second replaces
  // a folder on the way, which the folder lookup before the open must refuse.
  for (const Case& c : {Case{"file", run + "/a.txt", secret, run + "/a.txt"},
                        Case{"folder", run + "/tool", dir.Join("vault"), run + "/tool/secret.txt"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    // lchown changes the owner of the link itself, where chown would change the target's.
    ASSERT_EQ(::lchown(c.link.c_str(), kUser, kUser), 0);
    Component component{{"t", "1"}, "a.txt", c.read, false};
    auto got = component.ReadAll();
    EXPECT_FALSE(got.ok()) << "read through the user's link: " << (got.ok() ? *got : "");
  }
}

TEST(ComponentTest, GlobPath) {
  struct Case {
    Component c;
    std::string suffix, want;
  };
  // The suffix goes at the end of a plain path but before ".zst" of a compressed one, so "*"
  // matches "data1.zst" and the like. The third path is marked compressed yet lacks the ending,
  // which is then added.
  const Case cases[] = {
      {{{}, "a.txt", "/r/a.txt", false}, ".idx", "/r/a.txt.idx"},
      {{{}, "tool/x/0/data", "/r/tool/x/0/data.zst", true}, "*", "/r/tool/x/0/data*.zst"},
      {{{}, "odd", "/r/odd", true}, "-1", "/r/odd-1.zst"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.GlobPath(c.suffix), c.want);
}

TEST(ComponentTest, TypeNamesAndForms) {
  EXPECT_TRUE(IsLogComponentType("log-text"));
  EXPECT_TRUE(IsLogComponentType("log-json"));
  // Near misses must fail: the comparison is exact in case, length and trailing spaces.
  for (const char* name : {"log", "LOG-TEXT", "log-json ", ""}) EXPECT_FALSE(IsLogComponentType(name)) << name;

  // The space stays although the version is empty.
  EXPECT_EQ(UnknownComponentType().String(), "{unknown }");
  EXPECT_EQ((ComponentType{"a", "1.0"}).String(), "{a 1.0}");
  EXPECT_EQ(DetailedTypeList({{"a", "1.0"}, {"b", "2"}}), "[{Name:a SchemaVersion:1.0} {Name:b SchemaVersion:2}]");
  // Versions are compared as text, so "1.0" and "1.0.0" differ.
  EXPECT_NE((ComponentType{"a", "1.0"}), (ComponentType{"a", "1.0.0"}));

  EXPECT_EQ(ComponentNotFound()->Text(), "component not found");
  EXPECT_EQ(ComponentPendingTransfer()->Text(), "component pending transfer");
  // Two layers of wrapping show that the search goes through the whole chain, not just one level.
  Error wrapped = errors::Wrap("outer", errors::Wrap("inner", ComponentPendingTransfer()));
  EXPECT_TRUE(errors::Is(wrapped, ComponentPendingTransfer()));
  EXPECT_FALSE(errors::Is(wrapped, ComponentNotFound()));
}

}  // namespace
}  // namespace lumetra::cdf
