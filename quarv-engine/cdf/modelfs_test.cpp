/*
 * Checks that the host and in-memory file systems behave alike. The fixture builds one tree twice
 * under the same root path, and each fixture test runs its expectations on both through Both(),
 * with the trace naming the one that failed. Errors are compared by errno value, so the in-memory
 * version has to report the same codes as the system calls. The last test covers the in-memory
 * version alone.
 */
#include "quarv-engine/cdf/modelfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "quarv-engine/cdf/memfs.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

// The same small tree on the host and in memory:
//   dir/a.txt ("hello", 0640)   dir/b/c.txt   dir/big (10 bytes)
//   dir/link -> a.txt           dir/dirlink -> b
//   dir/fifo (a FIFO)           dir/loop1 -> loop2 -> loop1
//   dir/dangling -> nowhere
class FileSystems : public ::testing::Test {
 protected:
  // The host half and the memory half must stay in step: an entry added to one but not the other
  // breaks the shared expectations, above all the exact directory listing.
  void SetUp() override {
    root_ = tmp_.path() + "/dir";
    std::filesystem::create_directories(root_ + "/b");
    Write(root_ + "/a.txt", "hello", 0640);
    Write(root_ + "/b/c.txt", "c", 0644);
    Write(root_ + "/big", "0123456789", 0644);
    // Link targets are relative, so they resolve from the folder holding the link, wherever the
    // temporary directory lies.
    std::filesystem::create_symlink("a.txt", root_ + "/link");
    std::filesystem::create_symlink("b", root_ + "/dirlink");
    std::filesystem::create_symlink("loop2", root_ + "/loop1");
    std::filesystem::create_symlink("loop1", root_ + "/loop2");
    std::filesystem::create_symlink("nowhere", root_ + "/dangling");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ + "/b").c_str(), 0755);

    mem_.AddDir(root_, 0755);
    mem_.AddFile(root_ + "/a.txt", "hello", 0640);
    // No AddDir call is made for b; adding a file below it creates it.
    mem_.AddFile(root_ + "/b/c.txt", "c", 0644);
    mem_.AddFile(root_ + "/big", "0123456789", 0644);
    mem_.AddSymlink(root_ + "/link", "a.txt");
    mem_.AddSymlink(root_ + "/dirlink", "b");
    mem_.AddSymlink(root_ + "/loop1", "loop2");
    mem_.AddSymlink(root_ + "/loop2", "loop1");
    mem_.AddSymlink(root_ + "/dangling", "nowhere");
    mem_.AddSpecial(root_ + "/fifo", 0600);
  }

  // The mode is set with chmod after writing because the mode of a newly created file is narrowed
  // by the umask, while the tests expect exact bits such as 0640.
  static void Write(const std::string& path, const std::string& data, mode_t mode) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
  }

  // The raw host pointer stays valid after the temporary shared_ptr is gone, since
  // HostModelFileSystem keeps its own static reference.
  std::vector<std::pair<std::string, const ModelFileSystem*>> Both() const {
    return {{"host", HostModelFileSystem().get()}, {"memory", &mem_}};
  }

  testsupport::TempDir tmp_;
  std::string root_;
  MemModelFileSystem mem_;
};

TEST_F(FileSystems, StatAndLstat) {
  for (const auto& [name, fs] : Both()) {
    SCOPED_TRACE(name);
    auto a = fs->Stat(root_ + "/a.txt");
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->IsRegular);
    EXPECT_FALSE(a->IsDir);
    EXPECT_EQ(a->Size, 5);
    EXPECT_EQ(a->Perm, 0640u);
    ASSERT_TRUE(a->Owner.has_value());
    EXPECT_EQ(*a->Owner, ::getuid());

    auto link = fs->Stat(root_ + "/link");
    ASSERT_TRUE(link.ok());
    EXPECT_TRUE(link->IsRegular) << "Stat follows links";
    auto llink = fs->Lstat(root_ + "/link");
    ASSERT_TRUE(llink.ok());
    EXPECT_TRUE(llink->IsSymlink);
    EXPECT_FALSE(llink->IsRegular);

    auto dirlink = fs->Stat(root_ + "/dirlink");
    ASSERT_TRUE(dirlink.ok());
    EXPECT_TRUE(dirlink->IsDir);
    auto fifo = fs->Stat(root_ + "/fifo");
    ASSERT_TRUE(fifo.ok());
    EXPECT_FALSE(fifo->IsRegular);
    EXPECT_FALSE(fifo->IsDir);

    // Each failure has its own code: a missing name and a link to a missing target give ENOENT, a
    // link cycle gives ELOOP, and a regular file used as a folder gives ENOTDIR. Lstat succeeds on
    // the dangling link because it never looks at the target.
    EXPECT_EQ(util::ErrnoOf(fs->Stat(root_ + "/missing").error()), ENOENT);
    EXPECT_EQ(util::ErrnoOf(fs->Stat(root_ + "/dangling").error()), ENOENT);
    EXPECT_TRUE(fs->Lstat(root_ + "/dangling").ok());
    EXPECT_EQ(util::ErrnoOf(fs->Stat(root_ + "/loop1").error()), ELOOP);
    EXPECT_EQ(util::ErrnoOf(fs->Stat(root_ + "/a.txt/x").error()), ENOTDIR);
    EXPECT_TRUE(fs->Stat(root_ + "/dirlink/c.txt").ok());
    EXPECT_TRUE(fs->Stat(root_ + "/b/../a.txt").ok());
  }
}

TEST_F(FileSystems, ReadDirInNameOrder) {
  for (const auto& [name, fs] : Both()) {
    SCOPED_TRACE(name);
    auto entries = fs->ReadDir(root_);
    ASSERT_TRUE(entries.ok());
    std::vector<std::string> names;
    // The slash marks entries reported as directories, so the one comparison below checks names,
    // order and kind. dirlink must appear without it.
    for (const auto& e : *entries) names.push_back(e.Name + (e.IsDir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b/", "big", "dangling", "dirlink", "fifo", "link", "loop1",
                                               "loop2"}));
    EXPECT_FALSE(fs->ReadDir(root_ + "/a.txt").ok());
    EXPECT_EQ(util::ErrnoOf(fs->ReadDir(root_ + "/missing").error()), ENOENT);
  }
}

TEST_F(FileSystems, RealPathResolvesLinks) {
  for (const auto& [name, fs] : Both()) {
    SCOPED_TRACE(name);
    // The temporary directory may itself sit behind a link on the host.
    auto base = fs->RealPath(root_);
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(*fs->RealPath(root_ + "/link"), *base + "/a.txt");
    EXPECT_EQ(*fs->RealPath(root_ + "/dirlink/c.txt"), *base + "/b/c.txt");
    EXPECT_EQ(*fs->RealPath(root_ + "/b/./../link"), *base + "/a.txt");
    EXPECT_EQ(util::ErrnoOf(fs->RealPath(root_ + "/dangling").error()), ENOENT);
  }
}

TEST_F(FileSystems, ReadFileOnlyReadsBoundedRegularFiles) {
  for (const auto& [name, fs] : Both()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*fs->ReadFile(root_ + "/a.txt", 100), "hello");
    EXPECT_EQ(*fs->ReadFile(root_ + "/link", 100), "hello");
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
    EXPECT_EQ(*fs->ReadFile(root_ + "/big", 10), "0123456789");
    EXPECT_EQ(util::ErrnoOf(fs->ReadFile(root_ + "/big", 9).error()), EFBIG);
    EXPECT_EQ(util::ErrnoOf(fs->ReadFile(root_ + "/b", 100).error()), EISDIR);
    // A FIFO without a writer would block an open or a read: it is refused.
    EXPECT_EQ(util::ErrnoOf(fs->ReadFile(root_ + "/fifo", 100).error()), EINVAL);
    EXPECT_EQ(util::ErrnoOf(fs->ReadFile(root_ + "/missing", 100).error()), ENOENT);
  }
}

TEST(MemModelFileSystem, NodesWithoutOwnersAndReplacement) {
  MemModelFileSystem fs;
  // The explicit nullopt makes a node without an owner; the fixture's files leave that argument
  // out and are expected to belong to the current user.
  fs.AddFile("/x/y/z", "1", 0600, std::nullopt);
  auto st = fs.Stat("x/y/z");
  ASSERT_TRUE(st.ok()) << "a relative path starts at the root";
  EXPECT_FALSE(st->Owner.has_value());
  EXPECT_EQ(st->Perm, 0600u);
  EXPECT_TRUE(fs.Stat("/x/y")->IsDir) << "parents are made";
  // Adding a file at an existing path replaces its content, so the size goes from 1 to 2.
  fs.AddFile("/x/y/z", "22");
  EXPECT_EQ(fs.Stat("/x/y/z")->Size, 2);
  fs.AddSymlink("/abs", "/x/y");
  EXPECT_EQ(*fs.RealPath("/abs/z"), "/x/y/z");
  auto entries = fs.ReadDir("/");
  ASSERT_TRUE(entries.ok());
  // The root holds just abs and x, listed by name although x was created first.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Name, "abs");
  EXPECT_EQ((*entries)[1].Name, "x");
}

}  // namespace
}  // namespace lumetra::cdf
