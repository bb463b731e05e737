#include "quarv-engine/util/fileutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::util {
namespace {

namespace fs = std::filesystem;

TEST(FileUtilTest, PathExistsAndFileSize) {
  std::string tmpl = (fs::temp_directory_path() / "fileutil-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string file = tmpl + "/f";
  ASSERT_EQ(WriteFileBytes(file, "12345", 0644), nullptr);

  auto yes = PathExists(file);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  auto no = PathExists(tmpl + "/missing");
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
  auto size = FileSize(file);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 5);
  auto missing = FileSize(tmpl + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A file below a regular file cannot exist: an error other than "missing".
  auto notdir = PathExists(file + "/x");
  ASSERT_FALSE(notdir.ok());
  EXPECT_EQ(ErrnoOf(notdir.error()), ENOTDIR);

  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(tmpl.c_str(), 0), 0);
    auto denied = PathExists(file);
    ::chmod(tmpl.c_str(), 0755);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(ErrnoOf(denied.error()), EACCES);
  }
  fs::remove_all(tmpl);
}

TEST(FileUtilTest, ReadSmallFileReportsEveryFailureAsAnError) {
  std::string tmpl = (fs::temp_directory_path() / "fileutil-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string big(20000, 'x');
  ASSERT_EQ(WriteFileBytes(tmpl + "/big", big, 0644), nullptr);
  ASSERT_EQ(WriteFileBytes(tmpl + "/empty", "", 0644), nullptr);

  auto whole = ReadSmallFile(tmpl + "/big");
  ASSERT_TRUE(whole.ok()) << errors::TextOf(whole.error());
  EXPECT_EQ(*whole, big);
  auto empty = ReadSmallFile(tmpl + "/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto exact = ReadSmallFile(tmpl + "/big", big.size());
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), big.size());

  struct Case {
    std::string name, path;
    size_t limit;
    int want_errno;  // 0: not a system error
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"missing", tmpl + "/missing", 1 << 20, ENOENT, "missing"},
      // Opened, then the read itself fails, as a read of /proc/<pid>/cmdline
      // does once the process has gone.
      {"read fails after open", tmpl, 1 << 20, EISDIR, tmpl},
      {"over the limit", tmpl + "/big", big.size() - 1, 0,
       tmpl + "/big is larger than " + std::to_string(big.size() - 1) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = std::string();
    EXPECT_NO_THROW(got = ReadSmallFile(c.path, c.limit));
    ASSERT_FALSE(got.ok());
    if (c.want_errno) { EXPECT_EQ(ErrnoOf(got.error()), c.want_errno); }
    EXPECT_NE(errors::TextOf(got.error()).find(c.want_text), std::string::npos) << errors::TextOf(got.error());
  }

  // A process that has ended: its files fail to read and nothing is thrown.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  Result<std::string> gone = std::string();
  EXPECT_NO_THROW(gone = ReadSmallFile("/proc/" + std::to_string(child) + "/cmdline"));
  EXPECT_FALSE(gone.ok());
  fs::remove_all(tmpl);
}

TEST(FileUtilTest, IsFileOwnedByCurrUser) {
  struct stat st {};
  st.st_uid = ::getuid();
  auto mine = IsFileOwnedByCurrUser(&st);
  EXPECT_EQ(mine.err, nullptr);
  EXPECT_EQ(mine.owner_id, std::to_string(::getuid()));
  EXPECT_EQ(mine.current_id, mine.owner_id);

  st.st_uid = ::getuid() + 1;
  auto other = IsFileOwnedByCurrUser(&st);
  ASSERT_NE(other.err, nullptr);
  EXPECT_EQ(other.err->Text(), "current user does not have permission to access this file");
  EXPECT_EQ(other.owner_id, std::to_string(::getuid() + 1));

  auto none = IsFileOwnedByCurrUser(nullptr);
  ASSERT_NE(none.err, nullptr);
  EXPECT_EQ(none.err->Text(), "unable to retrieve Unix file stats");
  EXPECT_TRUE(none.owner_id.empty());
}

// A file system that opens what it lists and counts the readers still open.
class CountingFS final : public OpenFS {
 public:
  explicit CountingFS(std::vector<std::string> present) : present_(std::move(present)) {}
  Result<std::unique_ptr<Reader>> Open(const std::string& path) const override {
    ++opens;
    for (const auto& p : present_) {
      if (p == path) return std::unique_ptr<Reader>(std::make_unique<Counted>(open_now));
    }
    return NewSysError("open", path, EACCES);
  }
  mutable int opens = 0;
  mutable int open_now = 0;

 private:
  class Counted final : public Reader {
   public:
    explicit Counted(int& n) : n_(n) { ++n_; }
    ~Counted() override { --n_; }
    ReadResult Read(char*, size_t) override { return {0, true, nullptr}; }

   private:
    int& n_;
  };
  std::vector<std::string> present_;
};

TEST(FileUtilTest, IsFileAccessibleOpensAndClosesThroughTheGivenFileSystem) {
  CountingFS fs({"/there"});
  EXPECT_TRUE(IsFileAccessible(fs, "/there"));
  EXPECT_FALSE(IsFileAccessible(fs, "/denied"));
  EXPECT_EQ(fs.opens, 2);
  EXPECT_EQ(fs.open_now, 0) << "the opened file must be closed again";

  testsupport::TempDir dir;
  const std::string file = dir.Write("f", "x");
  EXPECT_TRUE(IsFileAccessible(HostOpenFS(), file));
  EXPECT_FALSE(IsFileAccessible(HostOpenFS(), dir / "missing"));
  EXPECT_FALSE(IsFileAccessible(HostOpenFS(), dir / "f/below-a-file"));
}

TEST(FileUtilTest, IsLowDiskSpaceLooksThroughWrapping) {
  Error full = errors::Wrap("saving run", errors::Wrap("writing manifest", NewSysError("write", "/x", ENOSPC)));
  EXPECT_TRUE(IsLowDiskSpace(full));
  EXPECT_TRUE(IsLowDiskSpace(NewSysError("write", "/x", EDQUOT)));
  EXPECT_FALSE(IsLowDiskSpace(NewSysError("write", "/x", EIO)));
  EXPECT_FALSE(IsLowDiskSpace(errors::New("no space left on device")));
  EXPECT_FALSE(IsLowDiskSpace(nullptr));
}

// The general readers and writers as root in another user's folder: each
// refuses the user's link (at the file, at a folder on the way, relative
// or absolute) and a second name of root's file, and leaves root's folder
// as it was; what it makes there is the user's.
TEST(FileUtilTest, TheGeneralReadersAndWritersFollowNoLinkOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's folder";
  constexpr uid_t kUser = 65534;
  testsupport::TempDir tmp("fileutil-user");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp.path() + "/home", vault = tmp.path() + "/vault", secret = vault + "/secret";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  testsupport::WriteFile(secret, "root's");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  auto vault_untouched = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(testsupport::ReadFile(secret), "root's");
  };
  struct Call {
    const char* name;
    std::function<bool(const std::string& path)> done;  // whether the call did what it was asked
  };
  const std::vector<Call> calls = {
      {"ReadSmallFile", [](const std::string& p) { return ReadSmallFile(p).ok(); }},
      {"the host's OpenFS", [](const std::string& p) { return IsFileAccessible(HostOpenFS(), p); }},
      {"ReadFileBytes", [](const std::string& p) { return ReadFileBytes(p).ok(); }},
      {"WriteFileBytes", [](const std::string& p) { return WriteFileBytes(p, "planted", 0644) == nullptr; }},
      {"MkdirAll", [](const std::string& p) { return MkdirAll(p + "/made", 0755) == nullptr; }},
  };
  struct Place {
    const char* name;
    std::string path;
    std::function<void()> plant;
  };
  auto user_links = [&](const std::string& target, const std::string& link) {
    std::error_code ec;
    fs::remove(link, ec);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
  };
  const std::vector<Place> places = {
      {"a link at the file", home + "/f", [&] { user_links(secret, home + "/f"); }},
      {"a link at a folder on the way", home + "/d/secret", [&] { user_links(vault, home + "/d"); }},
      {"a relative link at a folder", home + "/r/secret", [&] { user_links("../vault", home + "/r"); }},
      {"a second name", home + "/hard",
       [&] {
         std::error_code ec;
         fs::remove(home + "/hard", ec);
         ASSERT_EQ(::link(secret.c_str(), (home + "/hard").c_str()), 0);
       }},
  };
  for (const Place& at : places) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(at.name) + ": " + c.name);
      at.plant();
      EXPECT_FALSE(c.done(at.path));
      vault_untouched();
    }
  }
  // In the user's own folder every call works, and what root made is theirs.
  const std::string own = home + "/own";
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string("the user's folder: ") + c.name);
    std::error_code ec;
    fs::remove(own, ec);
    if (std::string(c.name) != "MkdirAll") testsupport::WriteFile(own, "user's");
    EXPECT_TRUE(c.done(own));
  }
  for (const std::string& made : {own, own + "/made"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kUser) << made;
  }
}

}  // namespace
}  // namespace lumetra::util
