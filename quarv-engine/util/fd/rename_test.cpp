#include "quarv-engine/util/fd/rename.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

class Folder {
 public:
  Folder() {
    std::string tmpl = std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") + "/renameXXXXXX";
    path_ = ::mkdtemp(tmpl.data());
    fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
};

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LinkText(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A renameat2 that acts as a file system without the exclusive flag does.
struct OldFileSystem {
  int err;
  int operator()(int, const char*, int, const char*, unsigned) const {
    errno = err;
    return -1;
  }
};

enum class At { nothing, file, link_to_file, dangling_link, folder };

// Every way of moving without replacing: the kernel's exclusive rename and
// the fallback a file system without it takes, over each kind of name at the
// destination. A taken name fails with EEXIST and leaves both names as they
// were; a free one gets the file and the old name goes.
TEST(RenameNoReplaceTest, NeverReplacesWhateverIsAtTheDestination) {
  struct Case {
    const char* name;
    int fallback;  // 0: the real system call; else the errno the old file system gives
    At at;
    int want;
  };
  const Case cases[] = {
      {"free name", 0, At::nothing, 0},
      {"file", 0, At::file, EEXIST},
      {"link to a file", 0, At::link_to_file, EEXIST},
      {"dangling link", 0, At::dangling_link, EEXIST},
      {"folder", 0, At::folder, EEXIST},
      {"EINVAL: free name", EINVAL, At::nothing, 0},
      {"EINVAL: file", EINVAL, At::file, EEXIST},
      {"EINVAL: dangling link", EINVAL, At::dangling_link, EEXIST},
      {"ENOSYS: link to a file", ENOSYS, At::link_to_file, EEXIST},
      {"ENOSYS: free name", ENOSYS, At::nothing, 0},
      {"ENOTSUP: file", ENOTSUP, At::file, EEXIST},
      {"ENOTSUP: free name", ENOTSUP, At::nothing, 0},
      {"ENOTSUP: folder", ENOTSUP, At::folder, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir;
    Put(dir / "new", "new content");
    Put(dir / "victim", "victim content");
    switch (c.at) {
      case At::nothing: break;
      case At::file: Put(dir / "dest", "old content"); break;
      case At::link_to_file: ASSERT_EQ(::symlink("victim", (dir / "dest").c_str()), 0); break;
      case At::dangling_link: ASSERT_EQ(::symlink("missing", (dir / "dest").c_str()), 0); break;
      case At::folder: ASSERT_EQ(::mkdir((dir / "dest").c_str(), 0700), 0); break;
    }
    const int got = c.fallback == 0
                        ? RenameNoReplaceAt(dir.fd(), "new", dir.fd(), "dest")
                        : RenameNoReplaceAtWith(OldFileSystem{c.fallback}, dir.fd(), "new", dir.fd(), "dest");
    EXPECT_EQ(got, c.want) << std::strerror(got);
    EXPECT_EQ(Get(dir / "victim"), "victim content");
    if (c.want == 0) {
      EXPECT_EQ(Get(dir / "dest"), "new content");
      EXPECT_EQ(access((dir / "new").c_str(), F_OK), -1) << "the old name stays";
      continue;
    }
    EXPECT_EQ(Get(dir / "new"), "new content");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "dest").c_str(), &st), 0);
    switch (c.at) {
      case At::file: EXPECT_EQ(Get(dir / "dest"), "old content"); break;
      case At::link_to_file: EXPECT_EQ(LinkText(dir / "dest"), "victim"); break;
      case At::dangling_link: EXPECT_EQ(LinkText(dir / "dest"), "missing"); break;
      case At::folder: EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
      case At::nothing: break;
    }
  }
}

// Errors that say nothing about the file system's support are returned as
// they are: no second attempt, least of all a replacing one.
TEST(RenameNoReplaceTest, OtherFailuresDoNotFallBack) {
  for (int err : {EXDEV, EPERM, EACCES, EIO}) {
    SCOPED_TRACE(std::strerror(err));
    Folder dir;
    Put(dir / "new", "new content");
    EXPECT_EQ(RenameNoReplaceAtWith(OldFileSystem{err}, dir.fd(), "new", dir.fd(), "dest"), err);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"new"});
  }
}

// The fallback moves a folder (which cannot have a second name) only onto a
// free name, its content with it.
TEST(RenameNoReplaceTest, FallbackMovesAFolderOnlyOntoAFreeName) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "free");
    Folder dir;
    ASSERT_EQ(::mkdir((dir / "made").c_str(), 0700), 0);
    Put(dir / "made/inside", "inside");
    if (taken) {
      ASSERT_EQ(::mkdir((dir / "dest").c_str(), 0700), 0);
    }
    const int got = RenameNoReplaceAtWith(OldFileSystem{EINVAL}, dir.fd(), "made", dir.fd(), "dest");
    if (taken) {
      EXPECT_EQ(got, EEXIST);
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"dest", "made"}));
      EXPECT_EQ(Names(dir / "dest"), std::vector<std::string>{});
      EXPECT_EQ(Get(dir / "made/inside"), "inside");
    } else {
      EXPECT_EQ(got, 0) << std::strerror(got);
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"dest"});
      EXPECT_EQ(Get(dir / "dest/inside"), "inside");
    }
  }
}

TEST(TempNameTest, WriterIsReadBackOnlyFromOurOwnNames) {
  EXPECT_EQ(TempNameWriter(TempNameFor("a.json", 1234, 99), "a.json"), 1234);
  struct Case {
    const char* name;
    const char* base;
    long want;
  };
  const Case cases[] = {
      {".a.json.77-1.tmp", "a.json", 77},
      {".a.json.77-1.tmp", "b.json", 0},
      {".a.json.77.tmp", "a.json", 0},
      {".a.json.-1.tmp", "a.json", 0},
      {".a.json.77-.tmp", "a.json", 0},
      {".a.json.7x-1.tmp", "a.json", 0},
      {".a.json.77-1.tmp~", "a.json", 0},
      {"a.json.77-1.tmp", "a.json", 0},
      {".a.json.99999999999-1.tmp", "a.json", 0},
      {".a.json", "a.json", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TempNameWriter(c.name, c.base), c.want) << c.name;
}

TEST(ReplaceFileTest, ReplacesAndLeavesNoTemporaryOnEveryOutcome) {
  Folder dir;
  Put(dir / "f", "old");
  ASSERT_FALSE(ReplaceFile(dir / "f", "new", 0640));
  EXPECT_EQ(Get(dir / "f"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});

  // A failure after any step keeps the old content and removes the temporary file.
  for (const char* step : {"created", "chmod", "written", "synced", "closed"}) {
    SCOPED_TRACE(step);
    PlaceSteps steps;
    std::string seen;
    steps.after = [&](std::string_view s, int, const std::string& temp) {
      seen = temp;
      return s == step ? EIO : 0;
    };
    const PlaceFailure f = ReplaceFileAt(dir.fd(), "f", "lost", 0600, steps);
    EXPECT_EQ(f.err, EIO);
    EXPECT_STREQ(f.step, step);
    EXPECT_EQ(TempNameWriter(seen, "f"), static_cast<long>(::getpid())) << seen;
    EXPECT_EQ(Get(dir / "f"), "new");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
  }

  // Without replacing: a taken name is refused, a free one is made.
  PlaceSteps exclusive;
  exclusive.no_replace = true;
  const PlaceFailure taken = ReplaceFileAt(dir.fd(), "f", "lost", 0600, exclusive);
  EXPECT_EQ(taken.err, EEXIST);
  EXPECT_STREQ(taken.step, "rename");
  EXPECT_EQ(Get(dir / "f"), "new");
  ASSERT_FALSE(ReplaceFileAt(dir.fd(), "g", "made", 0600, exclusive));
  EXPECT_EQ(Get(dir / "g"), "made");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"f", "g"}));
}

// A link at the name is replaced by the file, never followed: the writers
// of a user's files resolve the link first and write in its target's folder.
TEST(ReplaceFileTest, ALinkAtTheNameIsReplacedNotFollowed) {
  Folder dir;
  Put(dir / "victim", "victim");
  ASSERT_EQ(::symlink("victim", (dir / "f").c_str()), 0);
  ASSERT_FALSE(ReplaceFile(dir / "f", "new", 0600));
  EXPECT_EQ(Get(dir / "victim"), "victim");
  EXPECT_EQ(LinkText(dir / "f"), "");
  EXPECT_EQ(Get(dir / "f"), "new");
  EXPECT_EQ(ReplaceFile(dir / "missing/f", "x", 0600).err, ENOENT);
}

// A process id that no process has: a child that has ended and been reaped.
long DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The sweep of dead writers' temporary files and folders: each removes only
// its own kind, of a writer that no longer runs, under the base it is given;
// a folder goes with everything in it, a link in it is removed, never
// followed.
TEST(SweepDeadTempsTest, RemovesOnlyWhatDeadWritersLeftOfItsKind) {
  Folder dir;
  const long dead = DeadPid();
  const std::string dead_file = TempNameFor("out", dead, 1);
  const std::string dead_folder = TempNameFor("out", dead, 2);
  const std::string live_file = TempNameFor("out", ::getppid(), 3);
  const std::string live_folder = TempNameFor("out", ::getppid(), 4);
  const std::string other_base = TempNameFor("other", dead, 5);
  const std::string dead_link = TempNameFor("out", dead, 6);
  Put(dir / "outside", "keep");
  for (const std::string& f : {dead_file, live_file, other_base}) Put(dir / f, "partial");
  for (const std::string& d : {dead_folder, live_folder}) {
    ASSERT_EQ(::mkdir((dir / d).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / d + "/inner").c_str(), 0700), 0);
    Put(dir / d + "/inner/data", "partial");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / d + "/inner/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / d + "/up").c_str()), 0);
  }
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / dead_link).c_str()), 0);

  EXPECT_EQ(SweepDeadTempsAt(dir.fd(), "out"), 1);
  EXPECT_EQ(SweepDeadTempDirsAt(dir.fd(), "out"), 1);
  std::vector<std::string> want = {live_file, live_folder, other_base, dead_link, "outside"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
  EXPECT_EQ(Get(dir / "outside"), "keep");
  EXPECT_EQ(Get(dir / live_folder + "/inner/data"), "partial");
}

// The folder MakeTempDirAt makes carries this writer's process id, and
// CreateTempAtNoting names each file before it is made and again when it
// could not be.
TEST(SweepDeadTempsTest, TemporaryFoldersAndNotedFilesCarryTheWriter) {
  Folder dir;
  std::string name;
  ASSERT_EQ(MakeTempDirAt(dir.fd(), "staging", 0750, &name), 0);
  EXPECT_EQ(TempNameWriter(name, "staging"), static_cast<long>(::getpid()));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(SweepDeadTempDirsAt(dir.fd(), "staging"), 0);  // this writer runs

  std::vector<std::pair<std::string, bool>> noted;
  std::string file;
  UniqueFd fd(CreateTempAtNoting(dir.fd(), "f", &file, [&](const std::string& n, bool failed) {
    noted.emplace_back(n, failed);
  }));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(noted, (std::vector<std::pair<std::string, bool>>{{file, false}}));
  EXPECT_EQ(TempNameWriter(file, "f"), static_cast<long>(::getpid()));

  noted.clear();
  Folder gone;
  UniqueFd missing(::open(gone.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::rmdir(gone.path().c_str()), 0);
  EXPECT_EQ(CreateTempAtNoting(missing.get(), "f", &file, [&](const std::string& n, bool failed) {
    noted.emplace_back(n, failed);
  }), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(noted, (std::vector<std::pair<std::string, bool>>{{file, false}, {file, true}}));
}

}  // namespace
}  // namespace lumetra::util
