#pragma once
// Putting a finished file in place: the one write-then-rename step and the
// one rename that never replaces what is at the destination. Every writer
// of the tree goes through these, the engine's own writers included, so
// that a temporary file is named, filled, synced and renamed one way.
//
// Failures are errno values (0 is success) so that the libraries that know
// nothing of the engine's errors can use them; `step` names the call that
// failed for the message.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "quarv-engine/util/fd/fd.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace lumetra::util {

// The call that failed, for the message: "open", "write", "sync", "rename",
// "syncdir" (the folder's sync after the rename: the file is in place)…
struct PlaceFailure {
  int err = 0;
  const char* step = "";
  explicit operator bool() const { return err != 0; }
};

namespace rename_detail {

inline int RenameAt2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

inline uint32_t RandomSuffix() {
  thread_local std::mt19937 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), static_cast<unsigned>(::getpid())};
    return std::mt19937(seq);
  }());
  return static_cast<uint32_t>(rng());
}

}  // namespace rename_detail

// Moves `from` (in the folder `from_dir`, or AT_FDCWD) to `to` (in
// `to_dir`) only when nothing has that name, not even a dangling link:
// EEXIST then, and both names stay as they were. A file system without the
// exclusive rename (EINVAL, ENOSYS, ENOTSUP) gets a hard link under the new
// name, which also refuses a taken name, and the old name is then removed;
// a folder cannot be moved that way and fails with the link's error. It
// never falls back to a rename that replaces. `rename2` stands for the
// renameat2 system call (tests pass one that acts as an old file system).
template <typename Rename2>
int RenameNoReplaceAtWith(Rename2&& rename2, int from_dir, const char* from, int to_dir, const char* to) {
  if (rename2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
    const int l = errno;
    struct stat st {};
    if (l != EPERM || ::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return l;
    // A folder has no second name: an empty folder made under the new name
    // holds it, and the rename then replaces only that folder of ours.
    if (::mkdirat(to_dir, to, 0700) != 0) return errno;
    if (::renameat(from_dir, from, to_dir, to) != 0) {
      const int r = errno;
      ::unlinkat(to_dir, to, AT_REMOVEDIR);
      return r;
    }
    return 0;
  }
  if (::unlinkat(from_dir, from, 0) != 0) {
    // Both names now hold the file; take back the new one so that the
    // caller sees a move that did not happen rather than a copy.
    const int u = errno;
    ::unlinkat(to_dir, to, 0);
    return u;
  }
  return 0;
}

inline int RenameNoReplaceAt(int from_dir, const char* from, int to_dir, const char* to) {
  return RenameNoReplaceAtWith(rename_detail::RenameAt2, from_dir, from, to_dir, to);
}

inline int RenameNoReplace(const std::string& from, const std::string& to) {
  return RenameNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

// The name of a writer's temporary file for `base`: ".<base>.<pid>-<random>.tmp".
// The writer's process id in it lets a later run tell a temporary file
// whose writer is gone (killed mid-write) from one still being written.
inline std::string TempNameFor(std::string_view base, long pid, uint32_t random) {
  std::string name = ".";
  name.append(base);
  name += '.';
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(random);
  name += ".tmp";
  return name;
}

// The writer's process id when `name` is a temporary name TempNameFor made
// for `base`, and 0 otherwise.
inline long TempNameWriter(std::string_view name, std::string_view base) {
  const std::string_view suffix = ".tmp";
  if (name.size() < base.size() + 2 + suffix.size() || name[0] != '.') return 0;
  if (name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return 0;
  if (name.substr(name.size() - suffix.size()) != suffix) return 0;
  std::string_view mid = name.substr(base.size() + 2, name.size() - base.size() - 2 - suffix.size());
  const size_t dash = mid.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == mid.size()) return 0;
  long pid = 0;
  for (size_t i = 0; i < mid.size(); ++i) {
    const char c = mid[i];
    if (i == dash) continue;
    if (c < '0' || c > '9') return 0;
    if (i < dash) {
      if (pid > 100000000) return 0;
      pid = pid * 10 + (c - '0');
    }
  }
  return pid;
}

// The longest part of a final name a temporary name carries: the rest of
// the temporary name (writer, random digits, ".tmp") still fits in the
// longest file name of the usual file systems.
inline constexpr std::size_t kTempNameBaseLimit = 200;

namespace rename_detail {

// Removes the folder `name` of `dir_fd` and everything in it, never
// following a link (a link in it is removed, not what it names).
inline bool RemoveTreeAt(int dir_fd, const char* name, int depth = 0) {
  if (depth > 64) return false;
  const int fd =
      RetryOnEINTR([&] { return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      ok = RemoveTreeAt(dirfd(dir), e->d_name, depth + 1) && ok;
    } else if (::unlinkat(dirfd(dir), e->d_name, 0) != 0) {
      ok = false;
    }
  }
  ::closedir(dir);
  return ok && ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

// The sweep of SweepDeadTempsAt (regular files) and SweepDeadTempDirsAt
// (folders, with what is in them).
inline int SweepDeadAt(int dir_fd, std::string_view base, bool folders) {
  const int fd = RetryOnEINTR([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const long pid = TempNameWriter(e->d_name, base);
    if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (folders ? (S_ISDIR(st.st_mode) && RemoveTreeAt(dirfd(dir), e->d_name))
                : (S_ISREG(st.st_mode) && ::unlinkat(dirfd(dir), e->d_name, 0) == 0)) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace rename_detail

// Removes from the folder `dir_fd` the temporary files named for `base` by
// TempNameFor whose writer no longer runs (a writer killed mid-write leaves
// its file behind): regular files only, never a link, and nothing of a
// writer that still runs or that this process cannot ask about. Returns how
// many were removed.
inline int SweepDeadTempsAt(int dir_fd, std::string_view base) {
  return rename_detail::SweepDeadAt(dir_fd, base, /*folders=*/false);
}

// SweepDeadTempsAt for the temporary folders MakeTempDirAt makes: a folder
// of a writer that no longer runs goes with everything in it (links in it
// are removed, never followed). Returns how many were removed.
inline int SweepDeadTempDirsAt(int dir_fd, std::string_view base) {
  return rename_detail::SweepDeadAt(dir_fd, base, /*folders=*/true);
}

// Creates the temporary file for `base` in the folder `dir_fd` exclusively,
// never through a link, with mode 0600; `*name` is its name there. `note`
// is called with each name just before a file of that name is made
// (`failed` false) and again when that file could not be made (`failed`
// true), so that a writer can record the names of its temporary files where
// a later run finds them. A descriptor, or -1 with errno set.
template <typename Note>
int CreateTempAtNoting(int dir_fd, std::string_view base, std::string* name, Note&& note) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    *name = TempNameFor(base, static_cast<long>(::getpid()), rename_detail::RandomSuffix());
    note(*name, /*failed=*/false);
    const int fd = RetryOnEINTR(
        [&] { return ::openat(dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd >= 0) return fd;
    const int e = errno;
    note(*name, /*failed=*/true);
    errno = e;
    if (e != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

inline int CreateTempAt(int dir_fd, std::string_view base, std::string* name) {
  return CreateTempAtNoting(dir_fd, base, name, [](const std::string&, bool) {});
}

// Makes the temporary folder for `base` in the folder `dir_fd` with `mode`
// under a name TempNameFor gives (so that SweepDeadTempDirsAt can tell a
// dead writer's folder); `*name` is its name there. 0, or the errno of the
// failure.
inline int MakeTempDirAt(int dir_fd, std::string_view base, mode_t mode, std::string* name) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    *name = TempNameFor(base, static_cast<long>(::getpid()), rename_detail::RandomSuffix());
    if (::mkdirat(dir_fd, name->c_str(), mode) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Removes the temporary folder `name` of `dir_fd` (one MakeTempDirAt made)
// with everything in it, never following a link in it. Whether it went.
inline bool RemoveTempDirAt(int dir_fd, const std::string& name) {
  return rename_detail::RemoveTreeAt(dir_fd, name.c_str());
}

// Writes all of `data` to `fd`: 0 or the errno of the failed write.
inline int WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEINTR([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// What a writer does beyond the common steps. `after` is called after each
// step with its name ("created", "chmod", "written", "synced", "closed"),
// the open temporary file (-1 once closed) and its name; a nonzero return
// fails the write at that point with that value.
struct PlaceSteps {
  std::function<int(std::string_view step, int fd, const std::string& temp_name)> after;
  bool sync_dir = true;  // fsync the folder after the rename
  bool no_replace = false;  // fail with EEXIST rather than replace an existing name
};

// The last step of every write-then-rename, after the temporary file
// `temp_name` of `dir_fd` is written and synced: renamed onto `name` in one
// step (a link at `name` is replaced, never followed; with `no_replace` only
// a free name is taken, EEXIST otherwise), then the folder synced so that the
// rename lasts (`sync_dir`; skipped for an O_PATH descriptor or a file system
// that cannot sync folders). On a failed rename the temporary file is still
// there for the caller to remove.
inline PlaceFailure RenameIntoPlaceAt(int dir_fd, const std::string& temp_name, const std::string& name,
                                      bool no_replace = false, bool sync_dir = true) {
  if (no_replace) {
    if (int e = RenameNoReplaceAt(dir_fd, temp_name.c_str(), dir_fd, name.c_str())) return {e, "rename"};
  } else if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) {
    return {errno, "rename"};
  }
  if (sync_dir) {
    UniqueFd d(RetryOnEINTR([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (d && ::fsync(d.get()) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) return {errno, "syncdir"};
  }
  return {};
}

// Replaces (or creates) `name` in the folder `dir_fd` with `data`: a new
// temporary file beside it is filled, given `mode` whatever the umask,
// synced, closed and renamed onto `name` in one step, so that a reader sees
// the old or the new content, never a mixture. A link at `name` is replaced,
// never followed. On any failure the old file is as it was and no temporary
// file remains.
inline PlaceFailure ReplaceFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode,
                                  const PlaceSteps& steps = {}) {
  std::string temp;
  UniqueFd fd(CreateTempAt(dir_fd, name, &temp));
  if (!fd) return {errno, "open"};
  auto fail = [&](PlaceFailure f) {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return f;
  };
  auto after = [&](std::string_view step) {
    return steps.after ? steps.after(step, fd.valid() ? fd.get() : -1, temp) : 0;
  };
  if (int e = after("created")) return fail({e, "created"});
  if (::fchmod(fd.get(), mode) != 0) return fail({errno, "chmod"});
  if (int e = after("chmod")) return fail({e, "chmod"});
  if (int e = WriteAllFd(fd.get(), data)) return fail({e, "write"});
  if (int e = after("written")) return fail({e, "written"});
  if (::fsync(fd.get()) != 0) return fail({errno, "sync"});
  if (int e = after("synced")) return fail({e, "synced"});
  if (int e = fd.Close()) return fail({e, "close"});
  if (int e = after("closed")) return fail({e, "closed"});
  const PlaceFailure placed = RenameIntoPlaceAt(dir_fd, temp, name, steps.no_replace, steps.sync_dir);
  if (placed && std::string_view(placed.step) == "rename") return fail(placed);
  return placed;
}

// ReplaceFileAt for a path: the folder is the path's own (the current one
// for a bare name), opened once.
inline PlaceFailure ReplaceFile(const std::string& path, std::string_view data, mode_t mode,
                                const PlaceSteps& steps = {}) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return {EISDIR, "open"};
  UniqueFd d(RetryOnEINTR([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!d) return {errno, "open"};
  return ReplaceFileAt(d.get(), base, data, mode, steps);
}

}  // namespace lumetra::util
