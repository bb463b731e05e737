#include "quarv-engine/util/atomicfile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"

#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::util {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "atomicfile-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  auto r = ReadFileBytes(path);
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
  return r.ok() ? *r : std::string();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class HookGuard {
 public:
  explicit HookGuard(testhooks::AtomicWriteHook h) { testhooks::SetAtomicWriteHook(std::move(h)); }
  ~HookGuard() { testhooks::SetAtomicWriteHook(nullptr); }
};

TEST(WriteFileAtomicTest, CreatesFileWithExactModeWhateverTheUmask) {
  TempDir dir;
  UmaskGuard umask(0077);
  const std::string path = dir / "daemon.json";
  ASSERT_EQ(WriteFileAtomic(path, "{\"host\":\"x\"}", 0644), nullptr);
  EXPECT_EQ(Slurp(path), "{\"host\":\"x\"}");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"daemon.json"});
}

TEST(WriteFileAtomicTest, ReplacesContentAndModeOfExistingFile) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  ASSERT_EQ(WriteFileAtomic(path, "old old old old", 0644), nullptr);
  ASSERT_EQ(WriteFileAtomic(path, "new", 0600), nullptr);
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomicTest, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  Error err = WriteFileAtomic(dir / "missing/x.json", "{}", 0644);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(IsNotExist(err)) << err->Text();
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(WriteFileAtomicTest, TemporaryFileIsHiddenBesideTheDestination) {
  TempDir dir;
  std::string seen;
  HookGuard hook([&](std::string_view step, const std::string& temp) -> Error {
    if (step == "created") seen = temp;
    return nullptr;
  });
  ASSERT_EQ(WriteFileAtomic(dir / "metadata.json", "{}", 0644), nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(fs::path(seen).parent_path().string(), dir.path());
  EXPECT_TRUE(std::regex_match(fs::path(seen).filename().string(), std::regex(R"(\.metadata\.json\.[0-9]+\.tmp)")))
      << seen;
  EXPECT_FALSE(fs::exists(seen));
}

// A failure injected after each step before the rename leaves the old file
// byte-identical and removes the temporary file.
TEST(WriteFileAtomicTest, FailureAtAnyStepKeepsOldFileAndLeavesNoTemporary) {
  const std::string old_content = std::string("old\0content\n", 12) + std::string(5000, 'o');
  for (const char* failing : {"created", "chmod", "written", "synced", "closed"}) {
    SCOPED_TRACE(failing);
    TempDir dir;
    const std::string path = dir / "manifest.json";
    ASSERT_EQ(WriteFileAtomic(path, old_content, 0640), nullptr);
    Error injected = errors::New("injected fault");
    bool temp_existed = false;
    {
      HookGuard hook([&](std::string_view step, const std::string& temp) -> Error {
        if (step != failing) return nullptr;
        temp_existed = fs::exists(temp);
        return injected;
      });
      Error err = WriteFileAtomic(path, std::string(100000, 'n'), 0600);
      EXPECT_EQ(err, injected);
    }
    EXPECT_TRUE(temp_existed);
    EXPECT_EQ(Slurp(path), old_content);
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"manifest.json"});
  }
}

// A real write failure midway: the file-size limit makes write() fail with
// EFBIG after part of the data went to the temporary file. Run in a child so
// the limit does not leak into other tests.
TEST(WriteFileAtomicTest, RealWriteFailureMidwayKeepsOldFile) {
  TempDir dir;
  const std::string path = dir / "big.json";
  const std::string old_content = "{\"old\":true}";
  ASSERT_EQ(WriteFileAtomic(path, old_content, 0644), nullptr);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    Error err = WriteFileAtomic(path, std::string(1 << 20, 'x'), 0644);
    if (!err) ::_exit(11);
    if (ErrnoOf(err) != EFBIG) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(path), old_content);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"big.json"});
}

TEST(WriteFileAtomicTest, ReadOnlyDirectoryFailsAndKeepsOldFile) {
  TempDir dir;
  const std::string path = dir / "a.json";
  ASSERT_EQ(WriteFileAtomic(path, "old", 0644), nullptr);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  // Root ignores directory permissions, so the write runs as a plain user.
  bool refused = testsupport::RunUnprivileged([&] {
    Error err = WriteFileAtomic(path, "new", 0644);
    return err != nullptr && ErrnoOf(err) == EACCES;
  });
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_TRUE(refused);
  EXPECT_EQ(Slurp(path), "old");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(WriteFileAtomicTest, ReplacesSymbolicLinkNotItsTarget) {
  TempDir dir;
  const std::string target = dir / "target.json";
  const std::string link = dir / "link.json";
  ASSERT_EQ(WriteFileAtomic(target, "target", 0644), nullptr);
  fs::create_symlink(target, link);
  ASSERT_EQ(WriteFileAtomic(link, "replaced", 0644), nullptr);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(link), "replaced");
  EXPECT_EQ(Slurp(target), "target");
}

TEST(WriteFileAtomicTest, ReaderNeverSeesMixedContent) {
  TempDir dir;
  const std::string path = dir / "state.json";
  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  ASSERT_EQ(WriteFileAtomic(path, a, 0644), nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto r = ReadFileBytes(path);
      if (!r.ok() || !(*r == a || *r == b)) bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(WriteFileAtomic(path, i % 2 ? a : b, 0644), nullptr);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace lumetra::util
