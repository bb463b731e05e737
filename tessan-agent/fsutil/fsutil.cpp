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
#include <random>
#include <system_error>
#include <utility>

#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/glob.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"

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

std::vector<std::string> SortedEntries(const std::string& dir, Error* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *err = util::NewSysError("open", dir, errno);
    return names;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  if (errno != 0) *err = util::NewSysError("readdirent", dir, errno);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Visits `root` (described by `root_st`, its metadata through a link) and,
// when it is a directory, every entry below it: each directory before its
// entries, entries in name order, depth first, without following symbolic
// links below the root. Uses an explicit stack, not recursion. `visit`
// returns an error to stop the walk.
template <typename Visit>
Error Walk(const std::string& root, const struct stat& root_st, Visit&& visit) {
  if (Error err = visit(root, root_st)) return err;
  if (!S_ISDIR(root_st.st_mode)) return nullptr;
  std::vector<std::string> stack;
  auto push_children = [&](const std::string& dir) -> Error {
    Error err;
    auto names = SortedEntries(dir, &err);
    if (err) return Plain("walk error for path", dir, err);
    for (auto it = names.rbegin(); it != names.rend(); ++it) stack.push_back(Child(dir, *it));
    return nullptr;
  };
  if (Error err = push_children(root)) return err;
  while (!stack.empty()) {
    std::string p = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Plain("walk error for path", p, util::NewSysError("lstat", p, errno));
    if (Error err = visit(p, st)) return err;
    if (S_ISDIR(st.st_mode)) {
      if (Error err = push_children(p)) return err;
    }
  }
  return nullptr;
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

// Every path that `pattern` matches, walking the file system from the
// longest leading part without glob characters. Directories reached through
// symbolic links are not entered, and the walk keeps its own stack, so link
// loops and deep trees end.
std::vector<std::string> Glob(const std::string& pattern) {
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

  std::vector<std::string> out;
  struct Item {
    std::string path;  // as it should be printed (relative when base is empty)
    std::size_t depth;
  };
  std::vector<Item> stack{{base, 0}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.depth > 0 || !base.empty()) {
      auto m = util::GlobMatch(pattern, it.path);
      if (m.ok() && m.value()) out.push_back(it.path);
    }
    if (!unbounded && it.depth >= max_depth) continue;
    std::string fs_path = it.path.empty() ? walk_root : it.path;
    struct stat st {};
    if (::lstat(fs_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Error err;
    auto names = SortedEntries(fs_path, &err);
    for (auto n = names.rbegin(); n != names.rend(); ++n)
      stack.push_back({it.path.empty() ? *n : Child(it.path, *n), it.depth + 1});
  }
  return out;
}

}  // namespace

FileInfo GetFileInfo(const std::string& path) {
  FileInfo fi;
  fi.Path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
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
  if (::mkdir(path.c_str(), 0755) != 0)
    return PathMessage("agent.fsutil.MKDIR_FAILED", path, util::NewSysError("mkdir", path, errno));
  return nullptr;
}

Error UnixFSManager::Rm(const std::string& path, bool recursive, bool force) const {
  // Only the entry the path names is removed: a link is removed, never
  // entered, whatever separators follow its name. A path with trailing
  // separators must still name a directory (or a link to one), as before.
  const std::string entry = WithoutTrailingSeparators(path);
  if (!(force && recursive) || entry != path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      int e = errno;
      if (force && e == ENOENT) return nullptr;
      return PathMessage("agent.fsutil.RM_STAT_FAILED", path, util::NewSysError("stat", path, e));
    }
    if (S_ISDIR(st.st_mode) && !recursive) return PathMessage("agent.fsutil.RM_DIR_NON_RECURSIVE", path, nullptr);
  }
  int e = 0;
  std::string failed = path;
  if (recursive) {
    std::error_code ec;
    std::filesystem::remove_all(entry, ec);
    e = ec.value();
  } else if (::unlink(entry.c_str()) != 0) {
    e = errno;
  }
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
  auto change = [](const std::string& p, const struct stat& s) -> Error {
    if (S_ISLNK(s.st_mode)) return nullptr;
    if (::chmod(p.c_str(), WritableMode(s)) != 0)
      return Plain("chmod error for path", p, util::NewSysError("chmod", p, errno));
    return nullptr;
  };
  if (!recursive || !S_ISDIR(st.st_mode)) return change(path, st);
  return Walk(path, st, change);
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
  auto change = [&](const std::string& p, const struct stat& s, bool top) -> Error {
    int r = (!top && S_ISLNK(s.st_mode)) ? ::lchown(p.c_str(), uid, gid) : ::chown(p.c_str(), uid, gid);
    if (r != 0) return Plain("chown error for path", p, util::NewSysError("chown", p, errno));
    return nullptr;
  };
  struct stat st {};
  if (!recursive) return change(path, st, true);
  if (::stat(path.c_str(), &st) != 0) return Plain("stat error for path", path, util::NewSysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return change(path, st, true);
  return Walk(path, st, [&](const std::string& p, const struct stat& s) { return change(p, s, p == path); });
}

std::vector<FileInfo> UnixFSManager::ListFiles(const std::string& pattern) const {
  if (!HasGlobMeta(pattern)) return {GetFileInfo(pattern)};
  if (Error err = util::ValidateGlob(pattern)) {
    FileInfo fi;
    fi.Path = pattern;
    fi.Err = err;
    return {fi};
  }
  auto matches = Glob(pattern);
  if (matches.empty()) {
    FileInfo fi;
    fi.Path = pattern;
    fi.Err = errors::New("file does not exist");
    return {fi};
  }
  std::vector<FileInfo> out;
  out.reserve(matches.size());
  for (const auto& m : matches) out.push_back(GetFileInfo(m));
  return out;
}

}  // namespace lumetra::fsutil
