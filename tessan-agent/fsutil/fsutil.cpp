#include "tessan-agent/fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/parentdir.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/glob.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"
#include "tessan-agent/fsutil/tree/removetree.h"

namespace lumetra::fsutil {
namespace {

Error Plain(const std::string& what, const std::string& path, const Error& cause) {
  return errors::New(what + " " + util::QuoteText(path) + ": " + errors::TextOf(cause));
}

Error PathMessage(const char* key, const std::string& path, Error cause) {
  message::Message m = cause ? message::Wrap(key, std::move(cause)) : message::New(key);
  return message::WithMetadata(m, {{"path", path}});
}

bool IsPermission(int e) { return e == EACCES || e == EPERM; }

// `path` without trailing separators and trailing "/." parts, so that a
// removal names the entry itself: "link/", "link//" and "link/." all name
// the link, which a lookup with the separator would resolve to its target.
// The root and a lone "." stay as they are.
std::string WithoutTrailingSeparators(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
      path.pop_back();
    } else if (path == "/.") {
      path = "/";
    } else {
      return path;
    }
  }
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Closes a directory descriptor of the walk on every way out.
struct DirFd {
  int fd = -1;
  std::string path;  // as messages name it
  std::vector<std::string> names;
  std::size_t next = 0;
  DirFd(int f, std::string p) : fd(f), path(std::move(p)) {}
  DirFd(DirFd&& o) noexcept : fd(o.fd), path(std::move(o.path)), names(std::move(o.names)), next(o.next) { o.fd = -1; }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  DirFd& operator=(DirFd&&) = delete;
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names in the directory open on `fd`, sorted; "." and ".." left out.
std::vector<std::string> SortedEntriesAt(int fd, const std::string& path, Error* err) {
  int e = 0;
  const char* call = "";
  std::vector<std::string> names = SortedNamesAt(fd, &e, &call);
  if (e != 0) *err = util::NewSysError(call, path, e);
  return names;
}

// Walks the directory tree at `root` by descriptors, never by path text: the
// root itself first, then each entry in name order, depth first. Every
// directory below the root is opened relative to its parent's descriptor
// without following a symbolic link, so a directory swapped for a link
// during the walk is never entered, and every change is made through the
// directory's own descriptor (`dir`) or relative to its parent's (`entry`,
// with the entry's name and metadata read without following a link).
// `dir` and `entry` return an error to stop the walk.
template <typename Dir, typename Entry>
Error WalkAt(const std::string& root, Dir&& dir, Entry&& entry) {
  int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (rootFd < 0) return Plain("walk error for path", root, util::NewSysError("open", root, errno));
  std::vector<DirFd> stack;
  stack.emplace_back(rootFd, root);
  auto enter = [&](DirFd& d) -> Error {
    struct stat st {};
    if (::fstat(d.fd, &st) != 0) return Plain("walk error for path", d.path, util::NewSysError("fstat", d.path, errno));
    if (Error err = dir(d.fd, d.path, st)) return err;
    Error err;
    d.names = SortedEntriesAt(d.fd, d.path, &err);
    if (err) return Plain("walk error for path", d.path, err);
    return nullptr;
  };
  if (Error err = enter(stack.back())) return err;
  while (!stack.empty()) {
    DirFd& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    const std::string p = Child(top.path, name);
    struct stat st {};
    if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Plain("walk error for path", p, util::NewSysError("lstat", p, errno));
    if (!S_ISDIR(st.st_mode)) {
      if (Error err = entry(top.fd, name, p, st)) return err;
      continue;
    }
    int fd = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const int e = errno;
      // No longer a directory: a link (or anything else) put in its place
      // since its metadata was read is treated as what it is now.
      if (e == ELOOP || e == ENOTDIR) {
        if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return Plain("walk error for path", p, util::NewSysError("lstat", p, errno));
        if (!S_ISDIR(st.st_mode)) {
          if (Error err = entry(top.fd, name, p, st)) return err;
          continue;
        }
      }
      return Plain("walk error for path", p, util::NewSysError("open", p, e));
    }
    stack.emplace_back(fd, p);
    if (Error err = enter(stack.back())) return err;
  }
  return nullptr;
}

// The entry `name` in `dirFd` itself (a link stays a link), opened so that
// what is looked at is what is changed; -1 with errno on failure.
int OpenEntry(int dirFd, const std::string& name, struct stat* st) {
  const int fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A file that has other names, which may lie outside the tree a recursive
// change was asked for: changing it would change those too.
bool HasOtherLinks(const struct stat& st) { return !S_ISDIR(st.st_mode) && st.st_nlink > 1; }

// Changes the mode of the entry open on `fd` (not a link); 0 or the errno.
int ChmodEntry(int fd, int dirFd, const std::string& name, mode_t mode) {
  // An O_PATH descriptor takes no fchmod; its /proc name reaches the same file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::fchmodat(AT_FDCWD, self.c_str(), mode, 0) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc: by name, never through a link.
  return ::fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The answer of a recursive change that left hard-linked files as they were.
Error LeftUnchanged(const char* what, const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  std::string text = "has other hard links; left unchanged";
  if (paths.size() > 1) text += " (as were " + std::to_string(paths.size() - 1) + " more such files)";
  return Plain(what, paths.front(), errors::New(text));
}

mode_t WritableMode(const struct stat& st) {
  mode_t m = st.st_mode & 0777;
  return S_ISDIR(st.st_mode) ? (m | 0333) : (m | 0222);
}

int64_t Millis(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->gr_name;
}

bool HasGlobMeta(const std::string& s) { return s.find_first_of("*?[{\\") != std::string::npos; }

// The description of the entry `name` in the directory open on `dirFd` (a
// link describes itself), named `path` in the answer.
FileInfo FileInfoAt(int dirFd, const std::string& name, const std::string& path) {
  FileInfo fi;
  fi.Path = path;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fi.Err = util::NewSysError("lstat", path, errno);
    return fi;
  }
  fi.Owner = UserName(st.st_uid);
  fi.Group = GroupName(st.st_gid);
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.Size = st.st_size;
  fi.Mtime = Millis(st.st_mtim);
  fi.Atime = Millis(st.st_atim);
  fi.Ctime = Millis(st.st_ctim);
  fi.Mode = st.st_mode & 0777;
  return fi;
}

// The description of every path that `pattern` matches, walking the file
// system from the longest leading part without glob characters. Directories
// reached through symbolic links are not entered, and the walk keeps its own
// stack, so link loops and deep trees end. Each match is described beneath
// the descriptor of the directory the walk found it in.
std::vector<FileInfo> Glob(const std::string& pattern, const Context& ctx) {
  std::vector<std::string> segs;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = pattern.find('/', start);
    segs.push_back(pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The literal prefix and the depth the rest can reach.
  std::string base;
  std::size_t i = 0;
  bool absolute = !pattern.empty() && pattern[0] == '/';
  if (absolute) {
    base = "/";
    i = 1;
  }
  for (; i < segs.size() && !HasGlobMeta(segs[i]); ++i) {
    if (segs[i].empty()) continue;
    base = base.empty() ? segs[i] : Child(base, segs[i]);
  }
  bool unbounded = pattern.find("**") != std::string::npos;
  std::size_t max_depth = segs.size() - i;
  std::string walk_root = base.empty() ? "." : base;

  std::vector<FileInfo> out;
  // The walk goes by descriptors: each directory is opened relative to the
  // descriptor of the one it was listed in, without following a link, so a
  // directory swapped for a link after it was listed is not entered.
  util::ParentDir top = util::OpenParentDir(walk_root);
  if (!top.fd) return out;
  struct Item {
    std::string path;  // as it should be printed (relative when base is empty)
    std::size_t depth;
    std::shared_ptr<const util::UniqueFd> parent;  // the directory it was found in
    std::string name;                              // its name there
  };
  std::vector<Item> stack{{base, 0, std::make_shared<const util::UniqueFd>(top.fd.release()), top.name}};
  // The call's end is looked at every so many entries: a pattern such as
  // "/**" would otherwise walk the whole file system after its caller left.
  constexpr std::size_t kEndCheckEvery = 256;
  for (std::size_t visited = 0; !stack.empty(); ++visited) {
    if (visited % kEndCheckEvery == 0 && ctx.Done()) break;
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.depth > 0 || !base.empty()) {
      auto m = util::GlobMatch(pattern, it.path);
      if (m.ok() && m.value()) out.push_back(FileInfoAt(it.parent->get(), it.name, it.path));
    }
    if (!unbounded && it.depth >= max_depth) continue;
    auto dir = std::make_shared<const util::UniqueFd>(
        ::openat(it.parent->get(), it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!dir->valid()) continue;  // not a directory (a link to one included), or gone
    it.parent.reset();
    Error err;
    auto names = SortedEntriesAt(dir->get(), it.path, &err);
    for (auto n = names.rbegin(); n != names.rend(); ++n)
      stack.push_back({it.path.empty() ? *n : Child(it.path, *n), it.depth + 1, dir, *n});
  }
  return out;
}

}  // namespace

FileInfo GetFileInfo(const std::string& path) { return FileInfoAt(AT_FDCWD, path, path); }

Result<std::string> UnixFSManager::CreateTempDir() const {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = (env != nullptr && *env != '\0') ? env : "/tmp";
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::uniform_int_distribution<uint32_t> digits(0, 999999999);
  const std::string prefix = terminology::GetAgentBinaryName() + "-";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char num[16];
    std::snprintf(num, sizeof num, "%09u", digits(rng));
    std::string dir = util::JoinPath({tmp, prefix + num});
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return PathMessage("agent.fsutil.CREATE_TEMP_DIR_FAILED", tmp, util::NewSysError("mkdir", dir, errno));
    }
    if (::chmod(dir.c_str(), 0711) != 0)
      return errors::New("chmod error for temp dir " + util::QuoteText(dir) + ": " +
                         errors::TextOf(util::NewSysError("chmod", dir, errno)));
    return dir;
  }
  return PathMessage("agent.fsutil.CREATE_TEMP_DIR_FAILED", tmp,
                     util::NewSysError("mkdir", util::JoinPath({tmp, prefix + "*"}), EEXIST));
}

Error UnixFSManager::Mkdir(const std::string& path) const {
  // Made in the directory the path names now (see OpenParentDir).
  util::ParentDir dir = util::OpenParentDir(WithoutTrailingSeparators(path));
  const int e = !dir.fd ? dir.err : ::mkdirat(dir.fd.get(), dir.name.c_str(), 0755) != 0 ? errno : 0;
  if (e != 0) return PathMessage("agent.fsutil.MKDIR_FAILED", path, util::NewSysError("mkdir", path, e));
  return nullptr;
}

Error UnixFSManager::Rm(const std::string& path, bool recursive, bool force) const {
  // Only the entry the path names is removed: a link is removed, never
  // entered, whatever separators follow its name. A path with trailing
  // separators must still name a directory (or a link to one), as before.
  const std::string entry = WithoutTrailingSeparators(path);
  // The entry is looked at and removed in the directory its path names
  // now, even when a directory above is swapped for a link meanwhile.
  util::ParentDir dir = util::OpenParentDir(entry);
  if (!(force && recursive) || entry != path) {
    struct stat st {};
    int e = !dir.fd ? dir.err : ::fstatat(dir.fd.get(), dir.name.c_str(), &st, 0) != 0 ? errno : 0;
    // Trailing separators name a directory (or a link to one).
    if (e == 0 && entry != path && !S_ISDIR(st.st_mode)) e = ENOTDIR;
    if (e != 0) {
      if (force && e == ENOENT) return nullptr;
      return PathMessage("agent.fsutil.RM_STAT_FAILED", path, util::NewSysError("stat", path, e));
    }
    if (S_ISDIR(st.st_mode) && !recursive) return PathMessage("agent.fsutil.RM_DIR_NON_RECURSIVE", path, nullptr);
  }
  int e = !dir.fd ? dir.err : 0;
  std::string failed = path;
  if (e == 0 && recursive) {
    e = RemoveTreeAt(dir.fd.get(), dir.name);
  } else if (e == 0 && ::unlinkat(dir.fd.get(), dir.name.c_str(), 0) != 0) {
    e = errno;
  }
  // Nothing there is what a recursive removal wanted.
  if (recursive && e == ENOENT) e = 0;
  if (e == 0) return nullptr;
  Error cause = util::NewSysError(recursive ? "unlinkat" : "remove", failed, e);
  if (IsPermission(e)) {
    return message::WithMetadata(message::Wrap("agent.fsutil.COMMON_PERMISSION_ERROR", cause),
                                 {{"path", path}, {"operation", "remove"}});
  }
  if (force && e == ENOENT) return nullptr;
  return PathMessage("agent.fsutil.RM_FAILED", path, cause);
}

Error UnixFSManager::MakeWritable(const std::string& path, bool recursive) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Plain("stat error for path", path, util::NewSysError("stat", path, errno));
  auto chmodError = [](const std::string& p, int e) {
    return Plain("chmod error for path", p, util::NewSysError("chmod", p, e));
  };
  if (!recursive || !S_ISDIR(st.st_mode)) {
    if (::chmod(path.c_str(), WritableMode(st)) != 0) return chmodError(path, errno);
    return nullptr;
  }
  std::vector<std::string> shared;
  Error err = WalkAt(
      path,
      [&](int fd, const std::string& p, const struct stat& s) -> Error {
        if (::fchmod(fd, WritableMode(s)) != 0) return chmodError(p, errno);
        return nullptr;
      },
      [&](int dirFd, const std::string& name, const std::string& p, const struct stat& s) -> Error {
        if (S_ISLNK(s.st_mode)) return nullptr;
        struct stat now {};
        util::UniqueFd fd(OpenEntry(dirFd, name, &now));
        if (!fd) return chmodError(p, errno);
        // Turned into a link since it was looked at: links stay as they are.
        if (S_ISLNK(now.st_mode)) return nullptr;
        if (HasOtherLinks(now)) {
          shared.push_back(p);
          return nullptr;
        }
        if (int e = ChmodEntry(fd.get(), dirFd, name, WritableMode(now)); e != 0) return chmodError(p, e);
        return nullptr;
      });
  if (err) return err;
  return LeftUnchanged("chmod error for path", shared);
}

Error UnixFSManager::Chown(const std::string& path, const std::string& owner, bool recursive) const {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    Error cause = rc != 0 ? util::NewSysError("getpwnam", owner, rc) : errors::New("unknown user " + owner);
    return Plain("lookup error for user", owner, cause);
  }
  uid_t uid = found->pw_uid;
  gid_t gid = found->pw_gid;
  auto chownError = [](const std::string& p, int e) {
    return Plain("chown error for path", p, util::NewSysError("chown", p, e));
  };
  struct stat st {};
  if (recursive) {
    if (::stat(path.c_str(), &st) != 0)
      return Plain("stat error for path", path, util::NewSysError("stat", path, errno));
  }
  if (!recursive || !S_ISDIR(st.st_mode)) {
    if (::chown(path.c_str(), uid, gid) != 0) return chownError(path, errno);
    return nullptr;
  }
  std::vector<std::string> shared;
  Error err = WalkAt(
      path,
      [&](int fd, const std::string& p, const struct stat&) -> Error {
        if (::fchown(fd, uid, gid) != 0) return chownError(p, errno);
        return nullptr;
      },
      // A link below the named path is changed itself, never its target.
      [&](int dirFd, const std::string& name, const std::string& p, const struct stat&) -> Error {
        struct stat now {};
        util::UniqueFd fd(OpenEntry(dirFd, name, &now));
        if (!fd) return chownError(p, errno);
        if (HasOtherLinks(now)) {
          shared.push_back(p);
          return nullptr;
        }
        if (::fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) return chownError(p, errno);
        return nullptr;
      });
  if (err) return err;
  return LeftUnchanged("chown error for path", shared);
}

std::vector<FileInfo> UnixFSManager::ListFiles(const std::string& pattern, const Context& ctx) const {
  if (!HasGlobMeta(pattern)) return {GetFileInfo(pattern)};
  if (Error err = util::ValidateGlob(pattern)) {
    FileInfo fi;
    fi.Path = pattern;
    fi.Err = err;
    return {fi};
  }
  auto matches = Glob(pattern, ctx);
  if (matches.empty()) {
    FileInfo fi;
    fi.Path = pattern;
    fi.Err = errors::New("file does not exist");
    return {fi};
  }
  return matches;
}

}  // namespace lumetra::fsutil
