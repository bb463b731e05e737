#pragma once
// The file-system operations a run model reads through: examining a path
// (following links or not) and listing a directory in name order. The host's
// own file system is the default; tests can substitute their own.

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::cdf {

struct FileStat {
  bool IsDir = false;
  bool IsSymlink = false;  // only from Lstat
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
