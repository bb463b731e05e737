#pragma once
// The file-system operations a run model reads through: examining a path
// (following links or not), listing a directory in name order, resolving a
// path and reading a bounded file. The host's own file system is the default;
// an in-memory one (memfs.h) stands in for it where a test or a caller needs
// files that are not on disk.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::cdf {

struct FileStat {
  bool IsDir = false;
  bool IsSymlink = false;  // only from Lstat
  bool IsRegular = false;  // a plain file (not a directory, link, FIFO, socket or device)
  int64_t Size = 0;
  mode_t Perm = 0;              // permission bits with set-id and sticky bits (mode & 07777)
  std::optional<uid_t> Owner;  // numeric owner; absent where the file system has no Unix owners
  std::chrono::system_clock::time_point ModTime{};  // last modification; the epoch where unknown
};

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a link to a directory is not a directory here
};

class ModelFileSystem {
 public:
  virtual ~ModelFileSystem() = default;
  // Follows symbolic links.
  virtual Result<FileStat> Stat(const std::string& path) const = 0;
  // Does not follow a final symbolic link.
  virtual Result<FileStat> Lstat(const std::string& path) const = 0;
  // The entries other than "." and "..", sorted by name (byte order).
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) const = 0;
  // The absolute path with every symbolic link resolved and "." and ".."
  // folded away; fails like Stat for a path that does not exist.
  virtual Result<std::string> RealPath(const std::string& path) const = 0;
  // The whole content of a regular file (links followed). Anything else
  // fails without being opened for long: a directory with EISDIR, a FIFO,
  // socket or device with EINVAL. A file of more than `limit` bytes fails
  // with EFBIG.
  virtual Result<std::string> ReadFile(const std::string& path, int64_t limit) const = 0;
};

// The host's file system. Errors are util::SysError values, so a missing
// path passes util::IsNotExist.
std::shared_ptr<const ModelFileSystem> HostModelFileSystem();

// Visits `root` and then, depth first in name order, everything below it
// without following symbolic links. `visit` gets the path relative to the
// root's `rel` prefix ("" for the root itself unless `rel` is given) and
// whether it is a directory; an error it returns stops the walk and is
// returned. A failure to examine or list a directory is returned as is.
template <typename F>
Error WalkModelTree(const ModelFileSystem& fs, const std::string& root, const std::string& rel, F&& visit);

namespace modelfs_detail {
template <typename F>
Error WalkDir(const ModelFileSystem& fs, const std::string& dir, const std::string& rel, F& visit) {
  auto entries = fs.ReadDir(dir);
  if (!entries.ok()) return entries.error();
  for (const auto& e : *entries) {
    std::string child = dir + "/" + e.Name;
    std::string child_rel = rel.empty() ? e.Name : rel + "/" + e.Name;
    if (auto err = visit(child_rel, e.IsDir)) return err;
    if (e.IsDir) {
      if (auto err = WalkDir(fs, child, child_rel, visit)) return err;
    }
  }
  return nullptr;
}
}  // namespace modelfs_detail

template <typename F>
Error WalkModelTree(const ModelFileSystem& fs, const std::string& root, const std::string& rel, F&& visit) {
  auto st = fs.Lstat(root);
  if (!st.ok()) return st.error();
  bool is_dir = st->IsDir && !st->IsSymlink;
  if (auto err = visit(rel, is_dir)) return err;
  if (!is_dir) return nullptr;
  return modelfs_detail::WalkDir(fs, root, rel, visit);
}

}  // namespace lumetra::cdf
