#include "quarv-engine/util/atomicfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <optional>
#include <algorithm>
#include <vector>
#include <utility>
#include <functional>

#include <gtest/gtest.h>

#include "quarv-engine/testsupport/testsupport.h"

#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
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
  EXPECT_TRUE(std::regex_match(fs::path(seen).filename().string(), std::regex(R"(\.metadata\.json\.[0-9]+-[0-9]+\.tmp)")))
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

// ---- the user's files

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A link into the user's dotfiles stays a link, whatever its spelling; the
// file it names is replaced in its own directory and keeps its mode.
// Runs `write` in a child process and kills it (kill -9) once its
// temporary file is written, before it is renamed into place: what a
// killed writer leaves. The child's pid goes to `killed`.
void KillWriterOnceWritten(const std::function<void()>& write, pid_t* killed) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    testhooks::SetAtomicWriteHook([&](std::string_view step, const std::string&) -> Error {
      if (step == "written") {
        (void)!::write(ready[1], "w", 1);
        for (;;) ::pause();
      }
      return nullptr;
    });
    write();
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  *killed = writer;
}

// The engine's writers, by path and beneath an open folder: a writer
// killed mid-write (kill -9) leaves its temporary file, and the next write
// of the same file removes it and nothing else: not a writer's that still
// runs, not another file's, not one named otherwise, not a link.
TEST(WriteFileAtomicTest, TemporariesOfKilledWritersAreSweptByTheNextWrite) {
  using Writer = std::function<Error(const std::string& dir, std::string_view data)>;
  const std::vector<std::pair<const char*, Writer>> writers = {
      {"WriteFileAtomic",
       [](const std::string& dir, std::string_view data) { return WriteFileAtomic(dir + "/state.json", data, 0600); }},
      {"WriteFileAtomicAt",
       [](const std::string& dir, std::string_view data) {
         UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
         return WriteFileAtomicAt(fd.get(), dir, "state.json", data, 0600, std::nullopt);
       }},
  };
  for (const auto& [label, write] : writers) {
    SCOPED_TRACE(label);
    TempDir dir;
    testsupport::WriteFile(dir / "state.json", "{}");
    pid_t writer = 0;
    ASSERT_NO_FATAL_FAILURE(KillWriterOnceWritten([&] { (void)write(dir.path(), std::string(1 << 20, 'x')); }, &writer));
    std::vector<std::string> left = Entries(dir.path());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(TempNameWriter(left[0], "state.json"), writer) << left[0];

    const std::string live = TempNameFor("state.json", ::getppid(), 7);  // a writer that still runs
    const std::string other = TempNameFor("other.json", writer, 7);
    const std::string old_style = ".state.json.12345.tmp";
    const std::string linked = TempNameFor("state.json", writer, 8);
    for (const std::string& name : {live, other, old_style}) testsupport::WriteFile(dir / name, "keep");
    ASSERT_EQ(::symlink("state.json", (dir / linked).c_str()), 0);

    ASSERT_EQ(write(dir.path(), "{\"a\":1}"), nullptr);
    std::vector<std::string> want = {live, other, old_style, linked, "state.json"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Entries(dir.path()), want);
    EXPECT_EQ(Slurp(dir / "state.json"), "{\"a\":1}");
  }
}

TEST(WriteUserFileAtomicTest, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link (in home) -> what it holds
  };
  const std::vector<Case> cases = {
      {"absolute", {{"home/mcp.json", "@/dotfiles/mcp.json"}}},
      {"relative", {{"home/mcp.json", "../dotfiles/mcp.json"}}},
      {"relative with dots", {{"home/mcp.json", "./../dotfiles/./mcp.json"}}},
      {"chain", {{"home/mcp.json", "second.json"}, {"home/second.json", "@/dotfiles/mcp.json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "dotfiles");
    const std::string target = dir / "dotfiles/mcp.json";
    testsupport::WriteFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    for (const auto& [link, to] : c.links) {
      fs::create_symlink(to[0] == '@' ? dir.path() + to.substr(1) : to, dir / link);
    }
    const std::string path = dir / "home/mcp.json";
    auto before = ReadUserFile(path);
    ASSERT_TRUE(before.ok()) << errors::TextOf(before.error());
    EXPECT_TRUE(before->exists);
    EXPECT_EQ(before->data, "old");
    EXPECT_EQ(before->mode, 0640u);

    ASSERT_EQ(WriteUserFileAtomic(path, "new", 0600), nullptr);
    for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    EXPECT_EQ(Slurp(target), "new");
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_EQ(Entries(dir / "dotfiles"), std::vector<std::string>{"mcp.json"});
  }
}

TEST(WriteUserFileAtomicTest, ALinkNamingNothingIsRefusedByName) {
  TempDir dir;
  const std::string link = dir / "mcp.json";
  fs::create_symlink(dir / "gone/mcp.json", link);
  const std::string want = link + " is a symbolic link to " + dir.path() + "/gone/mcp.json, which does not exist";
  auto read = ReadUserFile(link);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(errors::TextOf(read.error()), want);
  Error err = WriteUserFileAtomic(link, "{}", 0600);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::TextOf(err), want);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"mcp.json"});

  fs::create_directories(dir / "gone");
  err = WriteUserFileAtomic(link, "{}", 0600);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::TextOf(err), want);
  EXPECT_TRUE(fs::is_empty(dir / "gone"));
}

TEST(WriteUserFileAtomicTest, NewFileTakesTheGivenModeAndMissingFileReadsAsAbsent) {
  TempDir dir;
  UmaskGuard umask(0077);
  const std::string path = dir / "targets.json";
  auto read = ReadUserFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->exists);
  ASSERT_EQ(WriteUserFileAtomic(path, "x", 0644), nullptr);
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(WriteUserFileAtomic(path, "y", 0644), nullptr);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(Slurp(path), "y");
}

// Anything but a regular file is refused before it is read from or written
// over: a FIFO without a writer would otherwise block the call for good.
TEST(WriteUserFileAtomicTest, RefusesAFIFOADeviceADirectoryAndASocket) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "device");
  fs::create_symlink(dir / "fifo", dir / "linked-fifo");
  fs::create_directories(dir / "folder");
  const std::string sock = dir / "sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string name, shown, kind;
  };
  const std::vector<Case> cases = {
      {"fifo", dir / "fifo", "a FIFO"},
      {"linked-fifo", dir / "fifo", "a FIFO"},
      {"device", "/dev/null", "a character device"},
      {"folder", dir / "folder", "a directory"},
      {"sock", sock, "a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    auto read = ReadUserFile(path);
    ASSERT_FALSE(read.ok());
    const std::string read_text = errors::TextOf(read.error());
    EXPECT_NE(read_text.find(" is not a regular file (it is " + c.kind + ")"), std::string::npos) << read_text;
    Error err = WriteUserFileAtomic(path, "{}", 0600);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(errors::TextOf(err), c.shown + " is not a regular file (it is " + c.kind + ")");
  }
  ::close(s);
  EXPECT_EQ(StatOf(dir / "fifo").st_mode & S_IFMT, static_cast<mode_t>(S_IFIFO));
  EXPECT_TRUE(fs::is_symlink(dir / "device"));
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"device", "fifo", "folder", "linked-fifo", "sock"}));
}

// A file its owner made read-only stays as it is, for root too.
TEST(WriteUserFileAtomicTest, RefusesAFileItsOwnerMadeReadOnly) {
  for (mode_t m : {0444, 0400, 0040}) {
    SCOPED_TRACE(m);
    TempDir dir;
    const std::string path = dir / "quvex.yml";
    testsupport::WriteFile(path, "kept: true\n");
    ASSERT_EQ(::chmod(path.c_str(), m), 0);
    Error err = WriteUserFileAtomic(path, "changed: true\n", 0600);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(errors::TextOf(err), path + " is read-only (mode " + (m == 0444 ? "0444" : m == 0400 ? "0400" : "0040") +
                                       "): its owner does not allow it to be changed");
    EXPECT_EQ(ModeOf(path), m);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(Slurp(path), "kept: true\n");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"quvex.yml"});
  }
}

// Run as root with the user's home, the replacement keeps the user as its
// owner and group, so that the user can still read and change it.
TEST(WriteUserFileAtomicTest, RootKeepsTheOwnerAndGroupOfTheUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can write a file another user owns";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(dir / "home");
  ASSERT_EQ(::chown((dir / "home").c_str(), 65534, 65534), 0);
  const std::string path = dir / "home/mcp.json";
  const std::string link = dir / "home/link.json";
  testsupport::WriteFile(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  fs::create_symlink("mcp.json", link);
  // The link lies in a folder the user may change at will: root does not go
  // through it, but writes the file itself.
  Error through_link = WriteUserFileAtomic(link, "root wrote this", 0644);
  ASSERT_NE(through_link, nullptr);
  EXPECT_NE(errors::TextOf(through_link).find(link + " is a symbolic link that user 65534 controls"),
            std::string::npos)
      << errors::TextOf(through_link);
  EXPECT_EQ(Slurp(path), "old");
  ASSERT_EQ(WriteUserFileAtomic(path, "root wrote this", 0644), nullptr);
  struct stat st = StatOf(path);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(link));
  // The user, not root, reads it and writes it again.
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    auto r = ReadUserFile(link);
    if (!r.ok() || r->data != "root wrote this") return false;
    return WriteUserFileAtomic(link, "the user's again", 0600) == nullptr;
  }));
  EXPECT_EQ(Slurp(path), "the user's again");
  EXPECT_EQ(StatOf(path).st_uid, 65534u);
}

// A writer killed mid-write leaves its temporary file; the next write of the
// same file (through the link that names it) removes it, and nothing else:
// not a writer's that still runs, not another file's, not one named
// otherwise, not a link.
TEST(WriteUserFileAtomicTest, TemporariesOfKilledWritersAreSweptByTheNextWrite) {
  TempDir dir;
  fs::create_directories(dir / "real");
  const std::string real = dir / "real/mcp.json";
  testsupport::WriteFile(real, "{}");
  ASSERT_EQ(::symlink("real/mcp.json", (dir / "mcp.json").c_str()), 0);

  pid_t writer = 0;
  ASSERT_NO_FATAL_FAILURE(KillWriterOnceWritten(
      [&] { (void)WriteUserFileAtomic(dir / "mcp.json", std::string(1 << 20, 'x'), 0600); }, &writer));
  std::vector<std::string> left = Entries(dir / "real");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(TempNameWriter(left[0], "mcp.json"), writer) << left[0];

  const std::string live = TempNameFor("mcp.json", ::getppid(), 7);  // a writer that still runs
  const std::string other = TempNameFor("other.json", writer, 7);
  const std::string old_style = ".mcp.json.12345.tmp";
  const std::string linked = TempNameFor("mcp.json", writer, 8);
  for (const std::string& name : {live, other, old_style}) testsupport::WriteFile(dir / "real/" + name, "keep");
  ASSERT_EQ(::symlink("mcp.json", (dir / "real/" + linked).c_str()), 0);

  ASSERT_EQ(WriteUserFileAtomic(dir / "mcp.json", "{\"a\":1}", 0600), nullptr);
  std::vector<std::string> want = {live, other, old_style, linked, "mcp.json"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(dir / "real"), want);
  EXPECT_EQ(Slurp(real), "{\"a\":1}");
  EXPECT_TRUE(fs::is_symlink(dir / "mcp.json"));
}

// The failure table of WriteFileAtomic, through a link: the file the link
// names is byte-identical and no temporary file stays in either directory.
TEST(WriteUserFileAtomicTest, FailureAtAnyStepKeepsTheLinkedFile) {
  const std::string old_content = std::string("old\0content\n", 12) + std::string(5000, 'o');
  for (const char* failing : {"created", "chmod", "written", "synced", "closed"}) {
    SCOPED_TRACE(failing);
    TempDir dir;
    fs::create_directories(dir / "real");
    const std::string target = dir / "real/settings.json";
    testsupport::WriteFile(target, old_content);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_symlink(target, dir / "settings.json");
    Error injected = errors::New("injected fault");
    std::string temp_seen;
    {
      HookGuard hook([&](std::string_view step, const std::string& temp) -> Error {
        if (step != failing) return nullptr;
        temp_seen = temp;
        return injected;
      });
      EXPECT_EQ(WriteUserFileAtomic(dir / "settings.json", std::string(100000, 'n'), 0600), injected);
    }
    EXPECT_EQ(DirPath(temp_seen), dir / "real");
    EXPECT_EQ(Slurp(target), old_content);
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"real", "settings.json"}));
  }
}

// A real write failure midway (the file-size limit stands in for a full
// disk): the file a link names is byte-identical, with no temporary file
// left beside it.
TEST(WriteUserFileAtomicTest, RealWriteFailureMidwayKeepsTheLinkedFile) {
  TempDir dir;
  fs::create_directories(dir / "real");
  const std::string target = dir / "real/mcp.json";
  const std::string old_content = "{\"servers\":{}}\n";
  testsupport::WriteFile(target, old_content);
  fs::create_symlink(target, dir / "mcp.json");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      4096, 4096
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    Error err = WriteUserFileAtomic(dir / "mcp.json", std::string(1 << 20, 'x'), 0600);
    if (!err) ::_exit(11);
    if (ErrnoOf(err) != EFBIG) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp(target), old_content);
  EXPECT_TRUE(fs::is_symlink(dir / "mcp.json"));
  EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"mcp.json"});
}

// A second user who may write the file but cannot give a replacement its
// owner is refused, rather than making the file their own.
TEST(WriteUserFileAtomicTest, ASecondUserCannotTakeOverAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the file of one user in a folder of another";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(dir / "shared");
  ASSERT_EQ(::chown((dir / "shared").c_str(), 65534, 65534), 0);
  const std::string path = dir / "shared/settings.json";
  testsupport::WriteFile(path, "root's");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    Error err = WriteUserFileAtomic(path, "nobody's", 0600);
    return err != nullptr &&
           errors::TextOf(err).find("cannot keep the owner and group of " + path) != std::string::npos;
  }));
  EXPECT_EQ(Slurp(path), "root's");
  EXPECT_EQ(StatOf(path).st_uid, 0u);
  EXPECT_EQ(Entries(dir / "shared"), std::vector<std::string>{"settings.json"});
}

// A relative link is read against the folder it really lies in: with the
// folder itself a link, "../shared/mcp.json" names a file beside the
// folder's target, not one beside the folder link's own path.
// A file is read whole, byte for byte, whatever its size against the read
// size and the limit; one byte over the limit is refused by name.
TEST(UserFileTest, ReadsTheWholeFileUpToItsLimit) {
  TempDir dir;
  const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, (size_t{1} << 20) + 3}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
    testsupport::WriteFile(dir / "f.json", data);
    for (size_t limit : {size + 1, size}) {
      auto read = ReadFileAt(fd.get(), dir.path(), "f.json", false, limit);
      ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
      EXPECT_TRUE(read->exists);
      EXPECT_TRUE(read->data == data) << read->data.size() << " bytes read";
    }
    if (size == 0) continue;
    auto over = ReadFileAt(fd.get(), dir.path(), "f.json", false, size - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(errors::TextOf(over.error()), dir / "f.json" + " is larger than " + std::to_string(size - 1) + " bytes");
  }
}

// The kernel's links under /proc report a size of 64 whatever they name; a
// folder reached through one, however long its real path, is still found.
TEST(UserFileTest, AFolderReachedThroughADescriptorLinkOfAnyLengthIsFound) {
  TempDir dir;
  for (size_t length : {size_t{1}, size_t{40}, size_t{200}, size_t{1000}}) {
    SCOPED_TRACE(length);
    std::string folder = dir.path();
    for (size_t left = length; left > 0;) {
      const size_t part = std::min<size_t>(left, 200);
      folder += "/" + std::string(part, 'd');
      left -= part;
    }
    fs::create_directories(folder);
    testsupport::WriteFile(folder + "/f.json", "inside");
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get()) + "/f.json";
    auto read = ReadUserFile(path);
    ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
    EXPECT_EQ(read->data, "inside");
    ASSERT_EQ(WriteUserFileAtomic(path, "written", 0600), nullptr);
    EXPECT_EQ(Slurp(folder + "/f.json"), "written");
    fs::remove_all(dir / std::string(std::min<size_t>(length, 200), 'd'));
  }
}

// A file not yet made in a folder reached through a link is read as
// missing and written in the folder the link names; a link at the file's
// own name that names nothing is still refused.
TEST(UserFileTest, ANewFileInALinkedFolderIsMadeInTheRealFolder) {
  TempDir dir;
  fs::create_directories(dir / "dotfiles/cursor");
  fs::create_symlink(dir / "dotfiles/cursor", dir / ".cursor");
  const std::string path = dir / ".cursor/mcp.json";
  auto file = UserFile::Open(path);
  ASSERT_TRUE(file.ok()) << errors::TextOf(file.error());
  auto read = file->Read(1 << 20);
  ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
  EXPECT_FALSE(read->exists);
  ASSERT_EQ(file->Write("{}", 0600), nullptr);
  EXPECT_EQ(Slurp(dir / "dotfiles/cursor/mcp.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(dir / ".cursor"));

  fs::create_symlink("gone.json", dir / "dotfiles/cursor/dangling.json");
  EXPECT_EQ(WriteUserFileAtomic(dir / ".cursor/dangling.json", "x", 0600) == nullptr, false);
  EXPECT_FALSE(fs::exists(dir / "dotfiles/cursor/gone.json"));
}

TEST(UserFileTest, RelativeLinksInALinkedFolderNameTheFileBesideTheRealFolder) {
  struct Case {
    const char* name;
    std::string folder_link;  // home/.cursor holds this ('@' is the test folder)
    std::string file_link;    // dotfiles/cursor/mcp.json holds this
  };
  const std::vector<Case> cases = {
      {"absolute folder link", "@/dotfiles/cursor", "../shared/mcp.json"},
      {"relative folder link", "../dotfiles/cursor", "../shared/mcp.json"},
      {"dots in the file link", "../dotfiles/cursor", "./../shared/./mcp.json"},
      {"folder link through a linked folder", "../dotfiles/alias", "../shared/mcp.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "home/shared");
    fs::create_directories(dir / "dotfiles/cursor");
    fs::create_directories(dir / "dotfiles/shared");
    fs::create_symlink("cursor", dir / "dotfiles/alias");
    const std::string real = dir / "dotfiles/shared/mcp.json";
    const std::string decoy = dir / "home/shared/mcp.json";
    testsupport::WriteFile(real, "real");
    testsupport::WriteFile(decoy, "decoy");
    fs::create_symlink(c.folder_link[0] == '@' ? dir.path() + c.folder_link.substr(1) : c.folder_link,
                       dir / "home/.cursor");
    fs::create_symlink(c.file_link, dir / "dotfiles/cursor/mcp.json");
    const std::string path = dir / "home/.cursor/mcp.json";

    auto read = ReadUserFile(path);
    ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
    EXPECT_EQ(read->data, "real");
    ASSERT_EQ(WriteUserFileAtomic(path, "written", 0600), nullptr);
    EXPECT_EQ(Slurp(real), "written");
    EXPECT_EQ(Slurp(decoy), "decoy");
    EXPECT_TRUE(fs::is_symlink(dir / "home/.cursor"));
    EXPECT_TRUE(fs::is_symlink(dir / "dotfiles/cursor/mcp.json"));
    EXPECT_EQ(Entries(dir / "home/shared"), std::vector<std::string>{"mcp.json"});
    EXPECT_EQ(Entries(dir / "dotfiles/shared"), std::vector<std::string>{"mcp.json"});
  }
}

// Root with a user's paths (sudo -E, or a root shell that kept HOME): no
// link that user can change is followed, whatever it names and however it
// is spelled, so nothing of root's or of a third user's is read or replaced.
class ForeignHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(home());
    ASSERT_EQ(::chown(home().c_str(), 65534, 65534), 0);
    fs::create_directories(dir_ / "vault");
    ASSERT_EQ(::chmod((dir_ / "vault").c_str(), 0700), 0);
    testsupport::WriteFile(root_file(), "root:x:0:0::/root:/bin/sh\n");
    ASSERT_EQ(::chmod(root_file().c_str(), 0600), 0);
    testsupport::WriteFile(empty_root_file(), "");
    ASSERT_EQ(::chmod(empty_root_file().c_str(), 0644), 0);
    // A third user's private file in a folder the home's user cannot enter.
    fs::create_directories(dir_ / "third");
    testsupport::WriteFile(third_file(), "third's");
    ASSERT_EQ(::chown(third_file().c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(third_file().c_str(), 0600), 0);
    ASSERT_EQ(::chown((dir_ / "third").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod((dir_ / "third").c_str(), 0700), 0);
  }
  std::string home() const { return dir_ / "home"; }
  std::string root_file() const { return dir_ / "vault/secret"; }
  std::string empty_root_file() const { return dir_ / "vault/empty"; }
  std::string third_file() const { return dir_ / "third/private.json"; }
  // Plants `link` holding `to` as the home's user.
  void Plant(const std::string& link, const std::string& to) {
    ASSERT_TRUE(testsupport::RunUnprivileged([&] {
      std::error_code ec;
      fs::create_directories(fs::path(link).parent_path(), ec);
      return !ec && ::symlink(to.c_str(), link.c_str()) == 0;
    }));
  }
  void ExpectVictimsUntouched() {
    EXPECT_EQ(Slurp(root_file()), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(StatOf(root_file()).st_uid, 0u);
    EXPECT_EQ(ModeOf(root_file()), 0600u);
    EXPECT_EQ(Slurp(empty_root_file()), "");
    EXPECT_EQ(StatOf(empty_root_file()).st_uid, 0u);
    EXPECT_EQ(Slurp(third_file()), "third's");
    EXPECT_EQ(StatOf(third_file()).st_uid, 4242u);
    EXPECT_EQ(Entries(dir_ / "vault"), (std::vector<std::string>{"empty", "secret"}));
    EXPECT_EQ(Entries(dir_ / "third"), std::vector<std::string>{"private.json"});
  }
  TempDir dir_;
};

TEST_F(ForeignHomeTest, LinksTheUserPlantsAreRefusedInEverySpelling) {
  struct Case {
    const char* name;
    std::string link;  // relative to the home
    std::string to;    // what the user's link holds
    std::string path;  // what root is asked to edit, relative to the home
  };
  const std::vector<Case> cases = {
      {"file link to root's file", "mcp.json", root_file(), "mcp.json"},
      {"file link to an empty root file", "mcp.json", empty_root_file(), "mcp.json"},
      {"file link to a third user's file", "mcp.json", third_file(), "mcp.json"},
      {"relative file link", "mcp.json", "../vault/secret", "mcp.json"},
      {"relative with dots", "mcp.json", "./../vault/./secret", "mcp.json"},
      {"folder link", ".cursor", dir_ / "vault", ".cursor/secret"},
      {"relative folder link", ".cursor", "../third", ".cursor/private.json"},
      {"nested folder link", ".config/quvexd", "../../vault", ".config/quvexd/secret"},
      {"link to a link", "a.json", "b.json", "a.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home())) fs::remove_all(e.path(), ec);
    Plant(home() + "/" + c.link, c.to);
    if (std::string(c.name) == "link to a link") Plant(home() + "/b.json", root_file());
    const std::string path = home() + "/" + c.path;
    auto read = ReadUserFile(path);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_NE(errors::TextOf(read.error()).find("that user 65534 controls"), std::string::npos)
        << errors::TextOf(read.error());
    Error err = WriteUserFileAtomic(path, "{\"mcpServers\":{}}", 0600);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(errors::TextOf(err).find("that user 65534 controls"), std::string::npos) << errors::TextOf(err);
    ExpectVictimsUntouched();
  }
}

TEST_F(ForeignHomeTest, ALinkSwappedInBetweenTheReadAndTheWriteIsNotFollowed) {
  const std::string path = home() + "/mcp.json";
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    testsupport::WriteFile(path, "{}");
    return true;
  }));
  auto read = ReadUserFile(path);
  ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
  // The user swaps the file for a link to root's while root edits it.
  ASSERT_TRUE(testsupport::RunUnprivileged([&] { return ::unlink(path.c_str()) == 0; }));
  Plant(path, root_file());
  Error err = WriteUserFileAtomic(path, "root:x:0:0::/root:/bin/sh\nmallory::0:0::/:/bin/sh\n", 0600);
  EXPECT_NE(err, nullptr);
  ExpectVictimsUntouched();
}

TEST_F(ForeignHomeTest, OneUserFileWritesIntoTheFolderItRead) {
  const std::string folder = home() + "/.cursor";
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    fs::create_directories(folder);
    testsupport::WriteFile(folder + "/mcp.json", "{}");
    return true;
  }));
  auto file = UserFile::Open(folder + "/mcp.json");
  ASSERT_TRUE(file.ok()) << errors::TextOf(file.error());
  auto read = file->Read();
  ASSERT_TRUE(read.ok());
  // The folder is swapped for a link to root's folder between the two steps.
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    return ::rename(folder.c_str(), (folder + ".moved").c_str()) == 0 &&
           ::symlink((dir_ / "vault").c_str(), folder.c_str()) == 0;
  }));
  ASSERT_EQ(file->Write("{\"mcpServers\":{}}", 0600), nullptr);
  ExpectVictimsUntouched();
  EXPECT_EQ(Slurp(folder + ".moved/mcp.json"), "{\"mcpServers\":{}}");
  EXPECT_EQ(StatOf(folder + ".moved/mcp.json").st_uid, 65534u);
}

TEST_F(ForeignHomeTest, FoldersAndFilesRootMakesInTheHomeAreTheUsers) {
  auto file = UserFile::Open(home() + "/.gemini/config/settings.json", mode_t{0700});
  ASSERT_TRUE(file.ok()) << errors::TextOf(file.error());
  ASSERT_EQ(file->Write("{}", 0600), nullptr);
  for (const std::string& p : {home() + "/.gemini", home() + "/.gemini/config",
                               home() + "/.gemini/config/settings.json"}) {
    EXPECT_EQ(StatOf(p).st_uid, 65534u) << p;
    EXPECT_EQ(StatOf(p).st_gid, 65534u) << p;
  }
  EXPECT_EQ(ModeOf(home() + "/.gemini/config"), 0700u);
  // The user goes on using them without root.
  EXPECT_TRUE(testsupport::RunUnprivileged([&] {
    return WriteUserFileAtomic(home() + "/.gemini/config/settings.json", "{\"a\":1}", 0600) == nullptr &&
           WriteUserFileAtomic(home() + "/.gemini/config/other.json", "{}", 0600) == nullptr;
  }));
  // Root's own folders stay root's.
  auto own = UserFile::Open(dir_ / "vault/sub/x.json", mode_t{0700});
  ASSERT_TRUE(own.ok()) << errors::TextOf(own.error());
  EXPECT_EQ(StatOf(dir_ / "vault/sub").st_uid, 0u);
}

// A second name of root's file that the user made in their folder (where
// fs.protected_hardlinks is off), at a user file's name or at a lock file's:
// root reads nothing through it and opens no lock on it (so neither
// changes its mode nor appends to it); the user's own file with one name
// is read and opened as before.
TEST_F(ForeignHomeTest, ASecondNameOfRootsFileIsNeitherReadNorOpened) {
  const std::string folder = home() + "/.config/quvexd";
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    fs::create_directories(folder);
    testsupport::WriteFile(folder + "/mine.json", "{}");
    return true;
  }));
  for (const std::string name : {"targets.json", "daemon.json.lock", "daemon.running.lock"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::link(root_file().c_str(), (folder + "/" + name).c_str()), 0);
  }
  auto read = ReadUserFile(folder + "/targets.json");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(errors::TextOf(read.error()).find("has 4 names (hard links)"), std::string::npos)
      << errors::TextOf(read.error());
  EXPECT_EQ(errors::TextOf(read.error()).find("root:x"), std::string::npos);
  auto daemon = UserFile::Open(folder + "/daemon.json");
  ASSERT_TRUE(daemon.ok()) << errors::TextOf(daemon.error());
  for (int access : {O_RDONLY, O_RDWR, O_WRONLY | O_APPEND}) {
    auto lock = daemon->OpenBeside(".lock", 0600, access);
    EXPECT_FALSE(lock.ok());
  }
  auto dir = OpenUserFolder(folder);
  ASSERT_TRUE(dir.ok()) << errors::TextOf(dir.error());
  EXPECT_FALSE(OpenFileInFolderAt(dir->get(), "daemon.running.lock", folder + "/daemon.running.lock", 0600,
                                  O_RDWR)
                   .ok());
  ExpectVictimsUntouched();
  // The user's own files are read and opened.
  auto mine = ReadUserFile(folder + "/mine.json");
  ASSERT_TRUE(mine.ok()) << errors::TextOf(mine.error());
  EXPECT_EQ(mine->data, "{}");
  auto lock = OpenFileInFolderAt(dir->get(), "state.lock", folder + "/state.lock", 0600, O_RDWR);
  ASSERT_TRUE(lock.ok()) << errors::TextOf(lock.error());
  EXPECT_EQ(StatOf(folder + "/state.lock").st_uid, 65534u);
  ASSERT_TRUE(OpenFileInFolderAt(dir->get(), "state.lock", folder + "/state.lock", 0600, O_RDWR).ok());
}

// The user's folder opened and removed through descriptors: a link the user
// planted on the way is refused with its owner named; a link inside what is
// removed goes itself, and what it names stays.
// The refusal says what to do: root can run the command as the link's
// user; another user is told which links are followed.
TEST_F(ForeignHomeTest, TheRefusalAdvisesWhatTheCallerCanDo) {
  Plant(home() + "/mcp.json", root_file());
  auto as_root = ReadUserFile(home() + "/mcp.json");
  ASSERT_FALSE(as_root.ok());
  EXPECT_NE(errors::TextOf(as_root.error()).find("run the command as that user instead"), std::string::npos);
  // A third user meets the home user's link in a folder they may read.
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(3);
    auto r = ReadUserFile(home() + "/mcp.json");
    const std::string text = r.ok() ? "" : errors::TextOf(r.error());
    const bool advised = text.find("that user 65534 controls") != std::string::npos &&
                         text.find("run the command as that user") == std::string::npos &&
                         text.find("name the file itself, or a link of your own to it") != std::string::npos;
    ::_exit(advised ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Root's own link in root's folder that another group may write: a member
// of that group could point it anywhere, so it is refused as another
// user's link is; in a folder only root's group may write it is followed.
TEST_F(ForeignHomeTest, ALinkInAFolderAnotherGroupMayWriteIsNotFollowed) {
  const std::string shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::symlink(root_file().c_str(), (shared + "/settings.json").c_str()), 0);
  struct Case {
    gid_t group;
    mode_t mode;
    bool followed;
  };
  for (const Case& c : std::vector<Case>{{4242, 0775, false}, {4242, 0755, true}, {0, 0775, true}, {4242, 01777, true}}) {
    SCOPED_TRACE(std::to_string(c.group) + " " + std::to_string(c.mode));
    ASSERT_EQ(::chown(shared.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    auto read = ReadUserFile(shared + "/settings.json");
    EXPECT_EQ(read.ok(), c.followed) << (read.ok() ? std::string() : errors::TextOf(read.error()));
  }
  ExpectVictimsUntouched();
}

TEST_F(ForeignHomeTest, FoldersAreOpenedAndRemovedFollowingNoLinkOfTheUser) {
  Plant(home() + "/.local/share", dir_ / "vault");
  auto refused = OpenUserFolder(home() + "/.local/share");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(errors::TextOf(refused.error()).find("that user 65534 controls"), std::string::npos)
      << errors::TextOf(refused.error());
  EXPECT_FALSE(OpenUserFolder(home() + "/.local/share/sub").ok());
  auto missing = OpenUserFolder(home() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  const std::string tree = home() + "/tree";
  ASSERT_TRUE(testsupport::RunUnprivileged([&] {
    fs::create_directories(tree + "/a/b");
    testsupport::WriteFile(tree + "/a/b/f", "x");
    return ::symlink((dir_ / "vault").c_str(), (tree + "/a/linked").c_str()) == 0 &&
           ::symlink(root_file().c_str(), (tree + "/file-link").c_str()) == 0;
  }));
  auto home_fd = OpenUserFolder(home());
  ASSERT_TRUE(home_fd.ok()) << errors::TextOf(home_fd.error());
  EXPECT_EQ(RemoveTreeAt(home_fd->get(), "tree", tree), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(RemoveTreeAt(home_fd->get(), "tree", tree), nullptr);
  EXPECT_NE(RemoveTreeAt(home_fd->get(), "../vault", tree), nullptr);
  ExpectVictimsUntouched();
}

}  // namespace
}  // namespace lumetra::util
