#include "tessan-agent/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/glob.h"

namespace lumetra::fsutil {
namespace {

using testsupport::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string CodeOf(const Error& err) {
  auto m = errors::As<message::MessageImpl>(err);
  return m ? m->Code() : "<not a message: " + errors::TextOf(err) + ">";
}

std::string MetaOf(const Error& err, const std::string& key) {
  auto m = errors::As<message::MessageImpl>(err);
  if (!m) return "";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "" : it->second;
}

std::string Me() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

TEST(Rm, Cases) {
  TempDir dir;
  UnixFSManager fs;
  std::string missing = dir / "missing";
  EXPECT_EQ(fs.Rm(missing, false, true), nullptr);
  EXPECT_EQ(fs.Rm(missing, true, true), nullptr);
  Error err = fs.Rm(missing, false, false);
  EXPECT_EQ(CodeOf(err), "agent.fsutil.RM_STAT_FAILED");
  EXPECT_EQ(MetaOf(err, "path"), missing);
  EXPECT_EQ(CodeOf(fs.Rm(missing, true, false)), "agent.fsutil.RM_STAT_FAILED");

  std::string empty = dir.Mkdir("empty");
  err = fs.Rm(empty, false, true);
  EXPECT_EQ(CodeOf(err), "agent.fsutil.RM_DIR_NON_RECURSIVE");
  EXPECT_EQ(errors::As<message::MessageImpl>(err)->Unwrap(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(empty));

  std::string file = dir.Write("file", "x");
  EXPECT_EQ(fs.Rm(file, false, false), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));

  // A recursive removal removes links, not what they point at.
  std::string keep = dir.Write("keep/k", "k");
  dir.Write("tree/a/b/c", "c");
  ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "tree/a/link").c_str()), 0);
  EXPECT_EQ(fs.Rm(dir / "tree", true, false), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_TRUE(std::filesystem::exists(keep));
}

// A link named with trailing separators is removed itself: the directory it
// points to, and what that holds, stay.
TEST(Rm, LinkWithTrailingSeparatorsIsRemovedNotEntered) {
  struct Case {
    std::string suffix;
    bool recursive, force;
  };
  const std::vector<Case> cases = {
      {"/", true, false},  {"//", true, false}, {"/.", true, false}, {"/./", true, false},
      {"/", true, true},   {"//", true, true},  {"/.", true, true},  {"/.//.", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("link" + c.suffix + (c.force ? " forced" : ""));
    TempDir dir;
    std::string kept = dir.Write("target/sub/kept", "k");
    std::string top = dir.Write("target/top", "t");
    std::string link = dir / "link";
    ASSERT_EQ(::symlink((dir / "target").c_str(), link.c_str()), 0);
    EXPECT_EQ(UnixFSManager().Rm(link + c.suffix, c.recursive, c.force), nullptr);
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is still there";
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(std::filesystem::exists(top));
  }

  // Without recursion the link's directory is refused, as without the
  // separator; a file named with a trailing separator is not a directory.
  TempDir dir;
  dir.Write("target/top", "t");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(CodeOf(UnixFSManager().Rm(dir / "link/", false, false)), "agent.fsutil.RM_DIR_NON_RECURSIVE");
  std::string file = dir.Write("file", "f");
  for (bool force : {false, true}) {
    EXPECT_EQ(CodeOf(UnixFSManager().Rm(file + "/", true, force)), "agent.fsutil.RM_STAT_FAILED");
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  // A real directory named with trailing separators goes with what it holds.
  dir.Write("plain/inner/f", "f");
  EXPECT_EQ(UnixFSManager().Rm(dir / "plain/./", true, false), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "plain"));
}

TEST(Rm, PermissionRefusal) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string locked = dir.Mkdir("locked");
  std::string file = dir.Write("locked/f", "x");
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  bool ok = testsupport::RunUnprivileged([&] {
    Error err = UnixFSManager().Rm(file, false, false);
    return CodeOf(err) == "agent.fsutil.COMMON_PERMISSION_ERROR" && MetaOf(err, "operation") == "remove" &&
           MetaOf(err, "path") == file;
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(std::filesystem::exists(file));
  ::chmod(locked.c_str(), 0755);
}

TEST(MakeWritable, Modes) {
  TempDir dir;
  UnixFSManager fs;
  struct Case {
    std::string name;
    bool is_dir;
    mode_t before, after;
  };
  std::vector<Case> cases = {
      {"ro-file", false, 0400, 0622},
      {"ro-dir", true, 0500, 0733},
      {"setuid", false, 04755, 0777},
      {"plain", false, 0644, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = c.is_dir ? dir.Mkdir(c.name) : dir.Write(c.name, "x");
    ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
    for (bool recursive : {false, true}) {
      ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
      EXPECT_EQ(fs.MakeWritable(p, recursive), nullptr);
      EXPECT_EQ(ModeOf(p), c.after);
    }
  }
  Error err = fs.MakeWritable(dir / "missing", false);
  EXPECT_EQ(errors::TextOf(err), "stat error for path \"" + dir / "missing" + "\": stat " + dir / "missing" +
                                     ": no such file or directory");
  // The path in quotes is escaped as every message quotes texts: a carriage
  // return as \r, a byte that is no UTF-8 as \x.., printable UTF-8 as it is.
  const std::string odd = dir / "cr\rnon-utf8\xff-caf\xc3\xa9";
  err = fs.MakeWritable(odd, false);
  const std::string quoted = "\"" + dir / "cr\\rnon-utf8\\xff-caf\xc3\xa9" + "\"";
  EXPECT_EQ(errors::TextOf(err).rfind("stat error for path " + quoted + ": ", 0), 0u) << errors::TextOf(err);
}

TEST(MakeWritable, RecursiveLeavesLinkTargetsAlone) {
  TempDir dir;
  UnixFSManager fs;
  std::string outside = dir.Write("outside", "o");
  ASSERT_EQ(::chmod(outside.c_str(), 0400), 0);
  std::string inner = dir.Write("tree/sub/f", "f");
  ASSERT_EQ(::chmod(inner.c_str(), 0400), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir / "tree/sub/link").c_str()), 0);
  ASSERT_EQ(::chmod((dir / "tree/sub").c_str(), 0500), 0);
  EXPECT_EQ(fs.MakeWritable(dir / "tree", true), nullptr);
  EXPECT_EQ(ModeOf(dir / "tree/sub"), 0733u);
  EXPECT_EQ(ModeOf(inner), 0622u);
  EXPECT_EQ(ModeOf(outside), 0400u);
}

TEST(CreateTempDir, TwoDistinctPrivateDirectories) {
  TempDir tmp;
  testsupport::ScopedEnv env("TMPDIR", tmp.path());
  UnixFSManager fs;
  auto a = fs.CreateTempDir();
  auto b = fs.CreateTempDir();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  for (const auto& d : {a.value(), b.value()}) {
    EXPECT_EQ(std::filesystem::path(d).parent_path().string(), tmp.path());
    EXPECT_TRUE(std::regex_match(std::filesystem::path(d).filename().string(), std::regex("quvex-agent-[0-9]{9}")))
        << d;
    EXPECT_EQ(ModeOf(d), 0711u);
  }

  testsupport::ScopedEnv bad("TMPDIR", tmp / "missing");
  auto c = fs.CreateTempDir();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(CodeOf(c.error()), "agent.fsutil.CREATE_TEMP_DIR_FAILED");
  EXPECT_EQ(MetaOf(c.error(), "path"), tmp / "missing");
}

TEST(Mkdir, OneLevelOnly) {
  TempDir dir;
  UnixFSManager fs;
  mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs.Mkdir(dir / "d"), nullptr);
  EXPECT_EQ(ModeOf(dir / "d"), 0755 & ~mask);
  Error err = fs.Mkdir(dir / "d");
  EXPECT_EQ(CodeOf(err), "agent.fsutil.MKDIR_FAILED");
  EXPECT_EQ(MetaOf(err, "path"), dir / "d");
  EXPECT_EQ(CodeOf(fs.Mkdir(dir / "x/y")), "agent.fsutil.MKDIR_FAILED");
}

// A file of the tree that has another name (possibly outside the tree) is
// left as it is by a recursive change, and the answer names it; the rest of
// the tree is changed.
TEST(RecursiveChanges, LeaveHardLinkedFilesAloneAndSaySo) {
  TempDir dir;
  UnixFSManager fs;
  const std::string outside = dir.Write("outside", "o");
  ASSERT_EQ(::chmod(outside.c_str(), 0400), 0);
  const std::string plain = dir.Write("tree/sub/plain", "p");
  ASSERT_EQ(::chmod(plain.c_str(), 0400), 0);
  const std::string linked = dir / "tree/sub/linked";
  ASSERT_EQ(::link(outside.c_str(), linked.c_str()), 0);

  Error err = fs.MakeWritable(dir / "tree", true);
  EXPECT_EQ(errors::TextOf(err),
            "chmod error for path \"" + linked + "\": has other hard links; left unchanged");
  EXPECT_EQ(ModeOf(outside), 0400u);
  EXPECT_EQ(ModeOf(plain), 0622u);

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner to another user needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(::link(outside.c_str(), (dir / "tree/second").c_str()), 0);
  err = fs.Chown(dir / "tree", "nobody", true);
  EXPECT_EQ(errors::TextOf(err), "chown error for path \"" + dir / "tree/second" +
                                     "\": has other hard links; left unchanged (as were 1 more such files)");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

// A recursive removal goes by descriptors: a link in the tree is removed,
// never entered, and what it points to stays.
TEST(Rm, RecursiveRemovesLinksNotTheirTargets) {
  TempDir dir;
  UnixFSManager fs;
  const std::string keep = dir.Write("outside/keep", "k");
  dir.Write("tree/a/b/f", "f");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "toplink").c_str()), 0);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    EXPECT_EQ(fs.Rm(dir / "toplink", true, force), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "toplink"));
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "toplink").c_str()), 0);
  }
  EXPECT_EQ(fs.Rm(dir / "tree", true, false), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_TRUE(std::filesystem::exists(keep));
  EXPECT_EQ(fs.Rm(dir / "tree", true, true), nullptr) << "a missing tree counts as removed";
  EXPECT_EQ(fs.Rm(dir / "missing/deeper", true, true), nullptr);
}

TEST(Chown, ToCurrentUserAndUnknownUser) {
  TempDir dir;
  UnixFSManager fs;
  dir.Write("tree/a/f", "f");
  ASSERT_EQ(::symlink("/nonexistent-target", (dir / "tree/a/dangling").c_str()), 0);
  EXPECT_EQ(fs.Chown(dir / "tree", Me(), true), nullptr);  // a dangling link is changed itself
  EXPECT_EQ(fs.Chown(dir / "tree/a/f", Me(), false), nullptr);
  Error err = fs.Chown(dir / "tree", "no-such-user-lumetra", false);
  EXPECT_EQ(errors::TextOf(err).rfind("lookup error for user \"no-such-user-lumetra\": ", 0), 0u)
      << errors::TextOf(err);
  err = fs.Chown(dir / "missing", Me(), false);
  EXPECT_EQ(errors::TextOf(err).rfind("chown error for path \"" + dir / "missing" + "\": ", 0), 0u);
}

std::vector<std::string> Paths(const std::vector<FileInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& fi : infos) out.push_back(fi.Path);
  return out;
}

TEST(ListFiles, PlainPathsAndMisses) {
  UnixFSManager fs;
  auto missing = fs.ListFiles("/missing-lumetra-path");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Path, "/missing-lumetra-path");
  EXPECT_EQ(errors::TextOf(missing[0].Err), "lstat /missing-lumetra-path: no such file or directory");

  TempDir dir;
  for (const std::string& pattern : {std::string("*.none"), dir / "*.none"}) {
    auto none = fs.ListFiles(pattern);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].Path, pattern);
    EXPECT_EQ(errors::TextOf(none[0].Err), "file does not exist");
  }
  auto bad = fs.ListFiles(dir / "[");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].Path, dir / "[");
  EXPECT_TRUE(errors::Is(bad[0].Err, util::ErrBadPattern()));
}

TEST(ListFiles, DescribesEntries) {
  TempDir dir;
  UnixFSManager fs;
  std::string f = dir.Write("f", "12345");
  ASSERT_EQ(::chmod(f.c_str(), 04640), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  auto got = fs.ListFiles(f);
  ASSERT_EQ(got.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(got[0].Err, nullptr);
  EXPECT_FALSE(got[0].IsDir);
  EXPECT_EQ(got[0].Size, 5);
  EXPECT_EQ(got[0].Mode, 0640u);
  EXPECT_EQ(got[0].Owner, Me());
  EXPECT_EQ(got[0].Mtime, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(got[0].Ctime, st.st_ctim.tv_sec * 1000 + st.st_ctim.tv_nsec / 1000000);

  auto link = fs.ListFiles(dir / "link");
  ASSERT_EQ(link.size(), 1u);
  EXPECT_FALSE(link[0].IsDir);
  EXPECT_EQ(link[0].Mode, 0777u);
  EXPECT_EQ(link[0].Size, static_cast<int64_t>(dir.path().size()));
  auto self = fs.ListFiles(dir.path());
  EXPECT_TRUE(self[0].IsDir);
}

TEST(ListFiles, GlobsWithoutFollowingLinkLoops) {
  TempDir dir;
  UnixFSManager fs;
  dir.Write("a/x.txt", "");
  dir.Write("a/b/y.txt", "");
  dir.Write("a/b/z.log", "");
  dir.Write("c/w.txt", "");
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "a/b/loop").c_str()), 0);
  EXPECT_EQ(Paths(fs.ListFiles(dir / "**/*.txt")),
            (std::vector<std::string>{dir / "a/b/y.txt", dir / "a/x.txt", dir / "c/w.txt"}));
  EXPECT_EQ(Paths(fs.ListFiles(dir / "{a,c}/*.txt")), (std::vector<std::string>{dir / "a/x.txt", dir / "c/w.txt"}));
  EXPECT_EQ(Paths(fs.ListFiles(dir / "a/b/*")),
            (std::vector<std::string>{dir / "a/b/loop", dir / "a/b/y.txt", dir / "a/b/z.log"}));
  EXPECT_EQ(Paths(fs.ListFiles(dir / "a/?.txt")), (std::vector<std::string>{dir / "a/x.txt"}));

  // A very deep tree does not exhaust the stack.
  std::string deep = dir.path();
  for (int i = 0; i < 300; ++i) deep += "/d";
  std::filesystem::create_directories(deep);
  testsupport::WriteFile(deep + "/end.txt", "");
  auto found = fs.ListFiles(dir / "**/end.txt");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, deep + "/end.txt");
}

}  // namespace
}  // namespace lumetra::fsutil
