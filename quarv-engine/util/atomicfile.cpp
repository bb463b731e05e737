#include "quarv-engine/util/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::util {
namespace {

std::mutex g_hook_mu;
testhooks::AtomicWriteHook g_hook;
std::atomic<bool> g_hook_set{false};

Error RunHook(std::string_view step, const std::string& temp) {
  if (!g_hook_set.load(std::memory_order_acquire)) return nullptr;
  testhooks::AtomicWriteHook hook;
  {
    std::lock_guard<std::mutex> lk(g_hook_mu);
    hook = g_hook;
  }
  return hook ? hook(step, temp) : nullptr;
}

// Turns what the common write-then-rename step reports into this
// library's error: a hook's own error as the hook gave it, a failed call as
// a SysError naming the temporary file (or, for the rename, both names).
struct Placing {
  std::string dir;
  std::string shown;
  Error hook_error;
  Error owner_error;  // set when a change of owner failed

  std::string Temp(const std::string& temp_name) const { return (dir == "/" ? "" : dir) + "/" + temp_name; }

  Error From(const PlaceFailure& f, const std::string& temp_name) {
    if (hook_error) return hook_error;
    if (owner_error) return owner_error;
    const std::string step = f.step;
    if (step == "rename") return NewSysError("rename", Temp(temp_name) + " " + shown, f.err);
    if (step == "syncdir") return NewSysError("sync", dir, f.err);
    return NewSysError(step, temp_name.empty() ? dir + "/.*.tmp" : Temp(temp_name), f.err);
  }
};

// What a file type is called in a refusal.
const char* FileTypeName(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISDIR(m)) return "a directory";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISLNK(m)) return "a symbolic link";
  return "not a regular file";
}

// A file root will not open in another user's folder: its other names may
// be anywhere, a file of root's among them.
Error HardLinked(const std::string& path, nlink_t names) {
  return errors::New(path + " has " + std::to_string(names) +
                     " names (hard links); a file with more than one name in another user's folder is not opened "
                     "for root");
}

// Whether root is opening, in the folder `dirfd`, a file of more than one
// name that another user may have given it.
bool ForeignHardLink(int dirfd, const struct stat& st) {
  if (st.st_nlink <= 1 || !S_ISREG(st.st_mode) || ::geteuid() != 0) return false;
  struct stat folder {};
  return ::fstat(dirfd, &folder) != 0 || folder.st_uid != 0;
}

Error NotRegular(const std::string& path, mode_t m) {
  return errors::New(path + " is not a regular file (it is " + std::string(FileTypeName(m)) + ")");
}

UserFileVersion VersionOf(const struct stat& st) {
  UserFileVersion v;
  v.dev = st.st_dev;
  v.ino = st.st_ino;
  v.size = st.st_size;
  v.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  v.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return v;
}

// The version of the file `name` in `dirfd` now: no file gives zeros.
Result<UserFileVersion> CurrentVersion(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return VersionOf(st);
  if (errno == ENOENT) return UserFileVersion{};
  return NewSysError("stat", shown, errno);
}

std::string OctalMode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Writes `data` to a new temporary file in the open folder `dirfd`, gives it
// `owner` (when set and not already its owner) and `final_mode`, and renames
// it over `base`. On failure nothing but the old file remains. `shown` names
// the destination in errors.
// A check run after each step with the step's name and the temporary
// file's name; an error fails the write at that point.
using StepCheck = std::function<Error(std::string_view step, const std::string& temp_name)>;

Error ReplaceInDirChecked(int dirfd, const std::string& dir, const std::string& base, std::string_view data,
                          mode_t final_mode, const std::optional<FileOwner>& owner, bool can_sync,
                          const std::string& shown, const StepCheck& check, Error* owner_failure = nullptr) {
  Placing placing{dir, shown, nullptr, nullptr};
  std::string last_temp;
  PlaceSteps steps;
  steps.sync_dir = can_sync;
  steps.after = [&](std::string_view step, int fd, const std::string& temp_name) -> int {
    last_temp = temp_name;
    if (step == "created" && owner) {
      // The owner first, then the bits, which a change of owner would clear.
      struct stat mine {};
      if (::fstat(fd, &mine) != 0) return errno;
      if ((mine.st_uid != owner->uid || mine.st_gid != owner->gid) && ::fchown(fd, owner->uid, owner->gid) != 0) {
        Error err = errors::New("cannot keep the owner and group of " + shown + ": " + ErrnoText(errno));
        if (!owner_failure) {
          placing.owner_error = err;
          return ECANCELED;
        }
        *owner_failure = err;
      }
    }
    if ((placing.hook_error = RunHook(step, placing.Temp(temp_name)))) return ECANCELED;
    if (check && (placing.hook_error = check(step, temp_name))) return ECANCELED;
    return 0;
  };
  const PlaceFailure f = ReplaceFileAt(dirfd, base, data, final_mode, steps);
  if (!f) return nullptr;
  return placing.From(f, last_temp);
}

// The engine's own writers: what writers of the same file killed mid-write
// left beside it goes first, as for a user's file.
Error ReplaceInDir(int dirfd, const std::string& dir, const std::string& base, std::string_view data,
                   mode_t final_mode, const std::optional<FileOwner>& owner, bool can_sync, const std::string& shown,
                   Error* owner_failure = nullptr) {
  (void)SweepDeadTempsAt(dirfd, base);
  return ReplaceInDirChecked(dirfd, dir, base, data, final_mode, owner, can_sync, shown, nullptr, owner_failure);
}

}  // namespace

namespace testhooks {

void SetAtomicWriteHook(AtomicWriteHook hook) {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

}  // namespace testhooks

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirPath(path);
  const std::string base = BasePath(path);
  UniqueFd dirfd(RetryOnEINTR([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!dirfd) return NewSysError("open", path, errno);
  return ReplaceInDir(dirfd.get(), dir, base, data, mode, std::nullopt, true, path);
}

}  // namespace lumetra::util

namespace lumetra::util {

namespace {

constexpr int kMaxLinkHops = 40;

// Whether a link may be followed: it, and the folder that holds it, belong
// to this process's user or to root, and no one else may write that folder:
// neither others nor a group other than root's or this process's own (a
// user's private group, on systems whose umask lets it write; a sticky
// folder lets others add names but not replace this one). Anyone else could
// point the link, at any moment, at a file of ours.
bool LinkIsOurs(const struct stat& link, const struct stat& folder) {
  const uid_t me = ::geteuid();
  auto trusted = [me](uid_t uid) { return uid == me || uid == 0; };
  if (!trusted(link.st_uid) || !trusted(folder.st_uid)) return false;
  if ((folder.st_mode & S_ISVTX) != 0) return true;
  const bool group_may_write = (folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0 && folder.st_gid != ::getegid();
  return (folder.st_mode & S_IWOTH) == 0 && !group_may_write;
}

// Root acts for the user whose link it is and can be run as them instead;
// another user cannot, and is told what would be followed.
Error ForeignLink(const std::string& link, uid_t owner) {
  const uid_t me = ::geteuid();
  const std::string advice = me == 0 ? "run the command as that user instead"
                                     : "only links of your own or of root, in folders nobody else may write, are "
                                       "followed: name the file itself, or a link of your own to it";
  return std::make_shared<ForeignLinkError>(link, owner,
                                            link + " is a symbolic link that user " + std::to_string(owner) +
                                                " controls; it is not followed for user " + std::to_string(me) +
                                                ": " + advice);
}

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Makes the folder `name` in `parent` and, when root makes it in a folder
// of another user, gives it to that user, so that they keep the use of
// their own home.
Error MakeFolder(int parent, const struct stat& parent_st, const std::string& name, mode_t mode,
                 const std::string& shown, bool must_be_new = false) {
  if (::mkdirat(parent, name.c_str(), mode) != 0) {
    if (errno == EEXIST && !must_be_new) return nullptr;
    return NewSysError("mkdir", shown, errno);
  }
  if (::geteuid() != 0 || parent_st.st_uid == 0) return nullptr;
  UniqueFd made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return NewSysError("open", shown, errno);
  if (::fchown(made.get(), parent_st.st_uid, parent_st.st_gid) != 0) return NewSysError("chown", shown, errno);
  return nullptr;
}

}  // namespace

Result<UserFile> UserFile::Open(const std::string& path, const std::optional<mode_t>& make_folders) {
  if (path.empty()) return NewSysError("open", path, ENOENT);
  const bool absolute = path.front() == '/';
  UniqueFd cur(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return NewSysError("open", absolute ? "/" : ".", errno);
  std::string shown_dir = absolute ? "" : ".";
  // The elements still to walk, last first, each marked when it comes from
  // a link's text rather than from the path.
  std::vector<std::pair<std::string, bool>> left;
  {
    std::vector<std::string> given = Elements(path);
    for (auto it = given.rbegin(); it != given.rend(); ++it) left.emplace_back(*it, false);
  }
  if (left.empty()) return errors::New(path + " is not a regular file (it is a directory)");
  std::string last_target;  // what the link last followed names, for messages
  int hops = 0;
  auto shown_of = [&](const std::string& name) { return (shown_dir.empty() ? "" : shown_dir) + "/" + name; };

  while (!left.empty()) {
    const std::string name = left.back().first;
    const bool from_link = left.back().second;
    left.pop_back();
    const bool final = left.empty();
    if (name == "." && !final) continue;
    if (name == "." || name == "..") {
      if (final) return errors::New(path + " is not a regular file (it is a directory)");
      // The folder above the one really reached, not the one the text names.
      UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return NewSysError("open", shown_dir + "/..", errno);
      cur = std::move(up);
      const size_t slash = shown_dir.rfind('/');
      shown_dir = slash == std::string::npos || shown_dir == "." ? shown_dir + "/.." : shown_dir.substr(0, slash);
      continue;
    }
    const std::string shown = shown_of(name);
    struct stat st {};
    if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      if (e != ENOENT) return NewSysError("lstat", shown, e);
      // A link naming nothing is never taken for a missing file, nor made
      // to name something by making its target.
      const bool link_at_the_file =
          std::all_of(left.begin(), left.end(), [](const auto& e) { return e.second; });
      if (from_link && (final || make_folders || link_at_the_file)) {
        return errors::New(path + " is a symbolic link to " + last_target + ", which does not exist");
      }
      if (final) {
        UserFile f;
        f.dir_ = std::move(cur);
        f.dir_path_ = shown_dir.empty() ? "/" : shown_dir;
        f.name_ = name;
        f.shown_ = path;
        f.linked_ = from_link;
        return f;
      }
      if (!make_folders) {
        // No file is there, and none can be written without its folder.
        UserFile f;
        f.shown_ = path;
        f.missing_folder_ = shown;
        return f;
      }
      struct stat parent {};
      if (::fstat(cur.get(), &parent) != 0) return NewSysError("stat", shown_dir, errno);
      if (auto err = MakeFolder(cur.get(), parent, name, *make_folders, shown)) return err;
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return NewSysError("lstat", shown, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return NewSysError("open", path, ELOOP);
      struct stat folder {};
      if (::fstat(cur.get(), &folder) != 0) return NewSysError("stat", shown_dir, errno);
      if (!LinkIsOurs(st, folder)) return ForeignLink(shown, st.st_uid == ::geteuid() ? folder.st_uid : st.st_uid);
      // A link's size can understate its text (the kernel's links under
      // /proc say 64 whatever they name), so the buffer grows until the
      // text fits.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = 0;
      for (;;) {
        n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
        if (n < 0) return NewSysError("readlink", shown, errno);
        if (static_cast<size_t>(n) < target.size()) break;
        if (target.size() > PATH_MAX) return NewSysError("readlink", shown, ENAMETOOLONG);
        target.assign(target.size() * 2, '\0');
      }
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return NewSysError("readlink", shown, ENOENT);
      last_target = target.front() == '/' ? target : (shown_dir.empty() ? "" : shown_dir) + "/" + target;
      // The link's text continues the walk from the folder that holds it;
      // an absolute one starts again at the root.
      std::vector<std::string> more = Elements(target);
      if (final && !more.empty() && (more.back() == "." || more.back() == "..")) {
        return errors::New(path + " is not a regular file (it is a directory)");
      }
      for (auto it = more.rbegin(); it != more.rend(); ++it) left.emplace_back(*it, true);
      if (left.empty()) return errors::New(path + " is not a regular file (it is a directory)");
      if (target.front() == '/') {
        UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) return NewSysError("open", "/", errno);
        cur = std::move(root);
        shown_dir = "";
      }
      continue;
    }
    if (final) {
      UserFile f;
      f.dir_ = std::move(cur);
      f.dir_path_ = shown_dir.empty() ? "/" : shown_dir;
      f.name_ = name;
      f.shown_ = path;
      f.linked_ = from_link;
      return f;
    }
    if (!S_ISDIR(st.st_mode)) return NewSysError("open", shown, ENOTDIR);
    UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return NewSysError("open", shown, errno);
    cur = std::move(next);
    shown_dir = shown;
  }
  return NewSysError("open", path, ENOENT);
}

Error MakeUserFolders(const std::string& path, mode_t mode) {
  auto f = UserFile::Open(path, mode);
  if (!f.ok()) return f.error();
  struct stat st {};
  if (::fstatat(f->DirFd(), f->Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return NewSysError("lstat", f->ResolvedPath(), errno);
    struct stat parent {};
    if (::fstat(f->DirFd(), &parent) != 0) return NewSysError("stat", f->ResolvedPath(), errno);
    if (auto err = MakeFolder(f->DirFd(), parent, f->Name(), mode, f->ResolvedPath())) return err;
    if (::fstatat(f->DirFd(), f->Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return NewSysError("lstat", f->ResolvedPath(), errno);
    }
  }
  if (!S_ISDIR(st.st_mode)) return NewSysError("mkdir", f->ResolvedPath(), ENOTDIR);
  return nullptr;
}

Error MakeNewUserFolder(const std::string& path, mode_t mode) {
  auto f = UserFile::Open(path);
  if (!f.ok()) return f.error();
  if (f->FolderMissing()) return NewSysError("mkdir", path, ENOENT);
  struct stat parent {};
  if (::fstat(f->DirFd(), &parent) != 0) return NewSysError("stat", f->ResolvedPath(), errno);
  return MakeFolder(f->DirFd(), parent, f->Name(), mode, f->ResolvedPath(), /*must_be_new=*/true);
}

Result<UniqueFd> OpenUserFolder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") {
    UniqueFd root(RetryOnEINTR([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!root) return NewSysError("open", "/", errno);
    return root;
  }
  auto f = UserFile::Open(p);
  if (!f.ok()) return f.error();
  if (f->FolderMissing()) return NewSysError("open", path, ENOENT);
  UniqueFd fd(RetryOnEINTR([&] {
    return ::openat(f->DirFd(), f->Name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) {
    const int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(f->DirFd(), f->Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return errors::New(path + " is a symbolic link, which is not followed here");
    }
    return NewSysError("open", path, e);
  }
  return fd;
}

namespace {

// Deeper than anything the engine makes; a tree beyond it is refused rather
// than holding a descriptor per level without end.
constexpr int kMaxRemoveDepth = 256;

Error RemoveTreeAtDepth(int dirfd, const std::string& name, const std::string& shown, int depth) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return nullptr;
  const int e = errno;
  if (e == ENOENT) return nullptr;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? nullptr : NewSysError("lstat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) return NewSysError("unlink", shown, e);
  if (depth >= kMaxRemoveDepth) {
    return errors::New(shown + " holds folders more than " + std::to_string(kMaxRemoveDepth) +
                       " levels deep; it is not removed");
  }
  UniqueFd sub(RetryOnEINTR(
      [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!sub) return errno == ENOENT ? nullptr : NewSysError("open", shown, errno);
  // The names first, then the removals: a folder changed while it is read
  // may skip or repeat entries.
  std::vector<std::string> names;
  {
    UniqueFd walk(RetryOnEINTR([&] { return ::openat(sub.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!walk) return NewSysError("open", shown, errno);
    DIR* d = ::fdopendir(walk.get());
    if (!d) return NewSysError("fdopendir", shown, errno);
    walk.release();
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (!de) {
        const int re = errno;
        if (re != 0) {
          ::closedir(d);
          return NewSysError("readdirent", shown, re);
        }
        break;
      }
      const std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  Error first;
  for (const auto& n : names) {
    if (auto err = RemoveTreeAtDepth(sub.get(), n, shown + "/" + n, depth + 1); err && !first) first = err;
  }
  if (first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return NewSysError("rmdir", shown, errno);
  }
  return nullptr;
}

}  // namespace

Error RemoveTreeAt(int dirfd, const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return errors::New(shown + " is not one entry of its folder");
  }
  return RemoveTreeAtDepth(dirfd, name, shown, 0);
}

std::optional<FileOwner> OwnerForNewIn(int dirfd) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat folder {};
  if (::fstat(dirfd, &folder) != 0 || folder.st_uid == 0) return std::nullopt;
  return FileOwner{folder.st_uid, folder.st_gid};
}

const Error& ErrUserFileChanged() {
  static const Error& err = errors::Immortal(errors::New("the file was changed by another program meanwhile"));
  return err;
}

std::unique_lock<std::mutex> UserFile::LockInProcess() const {
  // One mutex per real file, kept for the life of the process: the folder's
  // device and inode and the name in it.
  static std::mutex* registry_mu = new std::mutex;
  static auto* registry = new std::map<std::tuple<dev_t, ino_t, std::string>, std::unique_ptr<std::mutex>>;
  std::tuple<dev_t, ino_t, std::string> key{0, 0, missing_folder_.empty() ? ResolvedPath() : missing_folder_};
  struct stat folder {};
  if (dir_ && ::fstat(dir_.get(), &folder) == 0) key = {folder.st_dev, folder.st_ino, name_};
  std::mutex* mu = nullptr;
  {
    std::lock_guard<std::mutex> lk(*registry_mu);
    auto& slot = (*registry)[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

Result<UserFileContent> UserFile::Read(size_t limit) const {
  if (!missing_folder_.empty()) {
    read_ = UserFileVersion{};
    return UserFileContent{};
  }
  // The name was found not to be a link; one put there since is refused.
  // Named as the caller named it: a link's target may say little to them.
  UserFileVersion version;
  auto content = ReadNamedFileAt(dir_.get(), shown_, name_, /*follow=*/false, limit, &version);
  if (!content.ok()) {
    return content.error();
  }
  read_ = version;
  if (!content->exists && linked_) {
    return errors::New(shown_ + " was removed while it was being read");
  }
  return content;
}

Error UserFile::Write(std::string_view data, mode_t mode) const {
  if (!missing_folder_.empty()) return NewSysError("open", missing_folder_, ENOENT);
  // A descriptor that can be synced; search rights alone give one that can
  // still create and rename.
  bool can_sync = true;
  UniqueFd dirfd(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd && errno == EACCES) {
    dirfd.reset(::openat(dir_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    can_sync = false;
  }
  if (!dirfd) return NewSysError("open", dir_path_, errno);
  const std::string file = dir_path_ == "/" ? "/" + name_ : dir_path_ + "/" + name_;

  struct stat old {};
  bool exists = false;
  if (::fstatat(dirfd.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    exists = true;
  } else if (errno != ENOENT) {
    return NewSysError("stat", file, errno);
  } else if (linked_) {
    return errors::New(shown_ + " does not exist any more");
  }
  if (exists) {
    if (S_ISLNK(old.st_mode)) return errors::New(file + " became a symbolic link while it was being changed");
    if (!S_ISREG(old.st_mode)) return NotRegular(file, old.st_mode);
    if ((old.st_mode & S_IWUSR) == 0) {
      return errors::New(file + " is read-only (mode " + OctalMode(old.st_mode) +
                         "): its owner does not allow it to be changed");
    }
  }
  // The owner's file stays the owner's: a replacement written by root (or by
  // a member of the file's group) takes the old owner and group. A new file
  // root makes in another user's folder is that user's.
  std::optional<FileOwner> owner;
  if (exists) {
    owner = FileOwner{old.st_uid, old.st_gid};
  } else if (::geteuid() == 0) {
    struct stat folder {};
    if (::fstat(dirfd.get(), &folder) != 0) return NewSysError("stat", dir_path_, errno);
    if (folder.st_uid != 0) owner = FileOwner{folder.st_uid, folder.st_gid};
  }
  // What writers killed mid-write left beside the file goes first.
  (void)SweepDeadTempsAt(dirfd.get(), name_);
  const mode_t final_mode = exists ? (old.st_mode & 07777) : mode;
  // After the temporary file is closed and just before the rename: the file
  // must still be the version read, or a write of another program is lost.
  auto check = [&](std::string_view step, const std::string&) -> Error {
    if (step != "closed" || !read_) return nullptr;
    auto now = CurrentVersion(dirfd.get(), name_, file);
    if (!now.ok()) return now.error();
    if (!(*now == *read_)) return ErrUserFileChanged();
    return nullptr;
  };
  if (auto err = ReplaceInDirChecked(dirfd.get(), dir_path_, name_, data, final_mode, owner, can_sync, file, check)) {
    return err;
  }
  if (auto now = CurrentVersion(dirfd.get(), name_, file); now.ok()) {
    read_ = *now;
  } else {
    read_.reset();
  }
  return nullptr;
}

Result<UniqueFd> UserFile::OpenBeside(const std::string& suffix, mode_t mode, int access) const {
  const std::string name = name_ + suffix;
  const std::string shown = (dir_path_ == "/" ? "" : dir_path_) + "/" + name;
  if (!missing_folder_.empty()) return NewSysError("open", missing_folder_, ENOENT);
  return OpenFileInFolderAt(dir_.get(), name, shown, mode, access);
}

Result<UniqueFd> OpenFileInFolderAt(int dirfd, const std::string& name, const std::string& shown, mode_t mode,
                                    int access) {
  bool made = false;
  UniqueFd fd(RetryOnEINTR([&] {
    return ::openat(dirfd, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
  if (fd) {
    made = true;
  } else if (errno == EEXIST) {
    // An existing file is emptied only once it is known to be one that may
    // be opened (a second name of someone else's file is left whole).
    fd.reset(RetryOnEINTR([&] {
      return ::openat(dirfd, name.c_str(), (access & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
  }
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) return errors::New(shown + " is a symbolic link, which is not followed here");
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return NotRegular(shown, st.st_mode);
    }
    return NewSysError("open", shown, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NewSysError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(shown, st.st_mode);
  if (::geteuid() == 0) {
    struct stat folder {};
    if (::fstat(dirfd, &folder) != 0) return NewSysError("stat", shown, errno);
    if (folder.st_uid != 0) {
      if (!made && st.st_nlink > 1) return HardLinked(shown, st.st_nlink);
      if (made && ::fchown(fd.get(), folder.st_uid, folder.st_gid) != 0) return NewSysError("chown", shown, errno);
    }
  }
  if (!made && (access & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) return NewSysError("truncate", shown, errno);
  return fd;
}

Error RemoveUserFile(const std::string& path) {
  auto dir = OpenUserFolder(DirPath(path));
  if (!dir.ok()) return dir.error();
  if (::unlinkat(dir->get(), BasePath(path).c_str(), 0) != 0) return NewSysError("remove", path, errno);
  return nullptr;
}

Error RefuseSecondNames(int dirfd, const struct stat& st, const std::string& shown) {
  return ForeignHardLink(dirfd, st) ? HardLinked(shown, st.st_nlink) : nullptr;
}

Result<std::string> MakeUniqueFolderAt(int dirfd, const std::string& shown_dir, const std::string& prefix,
                                       mode_t mode) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct stat folder {};
  if (::fstat(dirfd, &folder) != 0) return NewSysError("stat", shown_dir, errno);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = prefix;
    uint32_t r = rename_detail::RandomSuffix();
    uint32_t r2 = rename_detail::RandomSuffix();
    for (int i = 0; i < 6; ++i) {
      name.push_back(kChars[(i < 3 ? r : r2) % (sizeof kChars - 1)]);
      (i < 3 ? r : r2) /= (sizeof kChars - 1);
    }
    const std::string shown = (shown_dir == "/" ? "" : shown_dir) + "/" + name;
    auto err = MakeFolder(dirfd, folder, name, mode, shown, /*must_be_new=*/true);
    if (!err) return name;
    if (ErrnoOf(err) != EEXIST) return err;
  }
  return NewSysError("mkdir", shown_dir + "/" + prefix + "XXXXXX", EEXIST);
}

Result<UserFileContent> ReadUserFile(const std::string& path) {
  auto file = UserFile::Open(path);
  if (!file.ok()) return file.error();
  return file->Read();
}

Error WriteUserFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = UserFile::Open(path);
  if (!file.ok()) return file.error();
  return file->Write(data, mode);
}

}  // namespace lumetra::util

namespace lumetra::util {

Result<UniqueFd> OpenDirBeneath(int base, const std::string& base_path, std::string_view rel, bool create,
                                mode_t mode, const std::optional<FileOwner>& owner, Error* owner_failure) {
  UniqueFd cur(RetryOnEINTR([&] { return ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!cur) return NewSysError("open", base_path, errno);
  std::string shown = base_path;
  size_t at = 0;
  while (at < rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(at, end - at));
    at = end + 1;
    if (name.empty() || name == ".") continue;
    shown += "/" + name;
    if (name == "..") return errors::New(shown + " leaves the folder it is looked up in");
    bool made = false;
    if (create && ::mkdirat(cur.get(), name.c_str(), mode) == 0) {
      made = true;
    } else if (create && errno != EEXIST) {
      return NewSysError("mkdir", shown, errno);
    }
    UniqueFd next(RetryOnEINTR(
        [&] { return ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!next) {
      const int e = errno;
      struct stat st {};
      if ((e == ELOOP || e == ENOTDIR) && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return errors::New(shown + " is a symbolic link, which is not followed here");
        return errors::New(shown + " is not a folder (it is " + std::string(FileTypeName(st.st_mode)) + ")");
      }
      return NewSysError("open", shown, e);
    }
    if (owner) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return NewSysError("stat", shown, errno);
      // A folder made here, or one this process's user made before, becomes
      // the owner's; a folder of anyone else is left as it is.
      if ((made || st.st_uid == ::geteuid()) && (st.st_uid != owner->uid || st.st_gid != owner->gid) &&
          ::fchown(next.get(), owner->uid, owner->gid) != 0) {
        Error err = NewSysError("chown", shown, errno);
        if (!owner_failure) return err;
        *owner_failure = err;
      }
    }
    cur = std::move(next);
  }
  return cur;
}

Result<UserFileContent> ReadFileAt(int dirfd, const std::string& dir_path, const std::string& name, bool follow,
                                   size_t limit) {
  return ReadNamedFileAt(dirfd, dir_path + "/" + name, name, follow, limit);
}

Result<UniqueFd> OpenRegularFileAt(int dirfd, const std::string& shown, const std::string& name, bool follow,
                                   struct stat* st_out) {
  UniqueFd fd(RetryOnEINTR([&] {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  }));
  if (!fd) {
    const int e = errno;
    struct stat st {};
    const bool seen = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (e == ENOENT) {
      // A link naming nothing is not an absent file.
      if (seen && S_ISLNK(st.st_mode)) return errors::New(shown + " is a symbolic link to a file that does not exist");
      return NewSysError("open", shown, ENOENT);
    }
    if (seen) {
      if (S_ISLNK(st.st_mode)) return errors::New(shown + " is a symbolic link, which is not followed here");
      if (!S_ISREG(st.st_mode)) return NotRegular(shown, st.st_mode);
    }
    return NewSysError("open", shown, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NewSysError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return NotRegular(shown, st.st_mode);
  if (ForeignHardLink(dirfd, st)) return HardLinked(shown, st.st_nlink);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (st_out) *st_out = st;
  return fd;
}

Result<UniqueFd> OpenUserFileToRead(const std::string& path, struct stat* st) {
  auto file = UserFile::Open(path);
  if (!file.ok()) return file.error();
  if (file->FolderMissing()) return NewSysError("open", path, ENOENT);
  return OpenRegularFileAt(file->DirFd(), path, file->Name(), /*follow=*/false, st);
}

Result<UserFileContent> ReadNamedFileAt(int dirfd, const std::string& shown, const std::string& name, bool follow,
                                        size_t limit, UserFileVersion* version) {
  UserFileContent out;
  if (version) *version = UserFileVersion{};
  struct stat st {};
  auto opened = OpenRegularFileAt(dirfd, shown, name, follow, &st);
  if (!opened.ok()) {
    if (ErrnoOf(opened.error()) == ENOENT) return out;
    return opened.error();
  }
  const UniqueFd fd = std::move(opened).value();
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return errors::New(shown + " is larger than " + std::to_string(limit) + " bytes");
  }
  // Read in place into room for the size the file has: a large file is
  // neither copied through a buffer nor moved as the text grows. One byte
  // more tells the end without a second allocation; a file that grows
  // meanwhile is read to its end all the same.
  out.data.resize(static_cast<size_t>(st.st_size) + 1);
  // What may be read before the file counts as too large.
  const size_t most = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  size_t got = 0;
  for (;;) {
    if (got == out.data.size()) {
      if (got > limit) return errors::New(shown + " is larger than " + std::to_string(limit) + " bytes");
      out.data.resize(std::min(most, got + std::max<size_t>(got / 2, 65536)));
    }
    const ssize_t n = RetryOnEINTR([&] { return ::read(fd.get(), out.data.data() + got, out.data.size() - got); });
    if (n < 0) return NewSysError("read", shown, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return errors::New(shown + " is larger than " + std::to_string(limit) + " bytes");
  out.data.resize(got);
  out.exists = true;
  out.mode = st.st_mode & 07777;
  if (version) *version = VersionOf(st);
  return out;
}

Error WriteFileAtomicAt(int dirfd, const std::string& dir_path, const std::string& name, std::string_view data,
                        mode_t mode, const std::optional<FileOwner>& owner, Error* owner_failure) {
  return ReplaceInDir(dirfd, dir_path, name, data, mode, owner, true, dir_path + "/" + name, owner_failure);
}

}  // namespace lumetra::util
