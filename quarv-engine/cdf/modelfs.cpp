/*
 * Answers the model file-system operations with POSIX calls and keeps no state between them. A
 * failing call becomes a util::NewSysError made from an operation name, the path and an errno
 * value, so errno has to be taken before another call can change it. Stat and Lstat share one
 * conversion from struct stat. ReadFile has the strictest order: find the folder, examine the
 * file, open it, confirm it is the same one, then read under the limit. Callers share a single
 * instance.
 */
#include "quarv-engine/cdf/modelfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

FileStat FromStat(const struct stat& st) {
  FileStat out;
  out.IsDir = S_ISDIR(st.st_mode);
  out.IsSymlink = S_ISLNK(st.st_mode);
  out.IsRegular = S_ISREG(st.st_mode);
  out.Size = static_cast<int64_t>(st.st_size);
  // The mask drops the file-type bits: a regular file's st_mode of 0100640 becomes 0640.
  out.Perm = st.st_mode & 07777;
  out.Owner = st.st_uid;
  out.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

class HostFS final : public ModelFileSystem {
 public:
  Result<FileStat> Stat(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return util::NewSysError("stat", path, errno);
    return FromStat(st);
  }

  Result<FileStat> Lstat(const std::string& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return util::NewSysError("lstat", path, errno);
    return FromStat(st);
  }

  Result<std::string> RealPath(const std::string& path) const override {
    // Given a null buffer, realpath allocates the result with malloc, so the pointer must be
    // released with free; the deleter does this after the text is copied out.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return util::NewSysError("realpath", path, errno);
    return std::string(resolved.get());
  }

  Result<std::string> ReadFile(const std::string& path, int64_t limit) const override {
    // Only a regular file is opened, so a FIFO or a device is never waited
    // on or touched; the opened file is checked again to be the one examined.
    // The folders on the way are found as a user's folders are (no link
    // another user controls is followed), and the file is looked at and
    // opened in the folder that holds it, never through a link there.
    auto found = util::UserFile::Open(path);
    if (!found.ok()) return found.error();
    // A missing folder is reported as ENOENT, just like a missing file, so callers need only one
    // test for absence.
    if (found->FolderMissing()) return util::NewSysError("stat", path, ENOENT);
    struct stat before {};
    if (::fstatat(found->DirFd(), found->Name().c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      return util::NewSysError("stat", path, errno);
    }
    if (S_ISDIR(before.st_mode)) return util::NewSysError("read", path, EISDIR);
    if (!S_ISREG(before.st_mode)) return util::NewSysError("read", path, EINVAL);
    // This refuses an oversized file before opening it. The read loop counts again, because the
    // file can grow after this check.
    if (before.st_size > limit) return util::NewSysError("read", path, EFBIG);
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name since fstatat, and
    // O_NOFOLLOW makes it fail if a link has.
    int fd = ::openat(found->DirFd(), found->Name().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return util::NewSysError("open", path, errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      // close may overwrite errno, so the value is saved first.
      int e = errno;
      ::close(fd);
      return util::NewSysError("stat", path, e);
    }
    // Device and inode number together identify a file; a mismatch means the name was given to
    // another file between the two calls.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
      ::close(fd);
      return util::NewSysError("read", path, EINVAL);
    }
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, buf, sizeof buf); });
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return util::NewSysError("read", path, e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (static_cast<int64_t>(out.size()) > limit) {
        ::close(fd);
        return util::NewSysError("read", path, EFBIG);
      }
    }
    ::close(fd);
    return out;
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return util::NewSysError("open", path, errno);
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (!d) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) return util::NewSysError("readdirent", path, err);
        break;
      }
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = false;
      // Some file systems leave the type unknown. lstat then keeps a link to a directory a
      // non-directory, as the DT_DIR test does; if it fails, the entry is still listed, as a
      // non-directory.
      if (d->d_type == DT_UNKNOWN) {
        struct stat st {};
        std::string full = path + "/" + name;
        if (::lstat(full.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      } else {
        is_dir = d->d_type == DT_DIR;
      }
      out.push_back(DirEntry{std::move(name), is_dir});
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
  }
};

}  // namespace

std::shared_ptr<const ModelFileSystem> HostModelFileSystem() {
  static const std::shared_ptr<const ModelFileSystem> fs = std::make_shared<HostFS>();
  return fs;
}

}  // namespace lumetra::cdf
