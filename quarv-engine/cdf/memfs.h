#pragma once
// A file system held in memory: directories, regular files, symbolic links
// and "special" nodes (standing for FIFOs, sockets and devices), each with
// permission bits and an optional numeric owner. Paths are "/"-separated; a
// relative path is taken from the root. Building (the Add functions) must
// not run concurrently with reading.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "quarv-engine/cdf/modelfs.h"

namespace lumetra::cdf {

class MemModelFileSystem final : public ModelFileSystem {
 public:
  // Holds only the root directory "/" (0755, owned by the current user).
  MemModelFileSystem();

  // The current process's real user id: the owner of nodes added without one.
  static uid_t CurrentUser();

  // Each adds or replaces the node at `path`; missing parent directories are
  // made with 0755 and the current user as owner. `owner` nullopt means the
  // node has no Unix owner.
  void AddDir(const std::string& path, mode_t perm = 0755, std::optional<uid_t> owner = CurrentUser());
  void AddFile(const std::string& path, std::string content, mode_t perm = 0644,
               std::optional<uid_t> owner = CurrentUser());
  void AddSpecial(const std::string& path, mode_t perm = 0644, std::optional<uid_t> owner = CurrentUser());
  // A link whose target is absolute or relative to the link's directory.
  void AddSymlink(const std::string& path, std::string target);

  Result<FileStat> Stat(const std::string& path) const override;
  Result<FileStat> Lstat(const std::string& path) const override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override;
  Result<std::string> RealPath(const std::string& path) const override;
  Result<std::string> ReadFile(const std::string& path, int64_t limit) const override;

 private:
  enum class Kind { Dir, File, Special, Symlink };
  struct Node {
    Kind kind = Kind::Dir;
    mode_t perm = 0755;
    std::optional<uid_t> owner;
    std::string data;  // file content or link target
  };

  void Put(const std::string& path, Node node);
  // The path with every link resolved (the last element only when
  // `follow_last`); an errno value when an element is missing (ENOENT), not
  // a directory (ENOTDIR) or links loop (ELOOP).
  Result<std::string> Resolve(const std::string& op, const std::string& path, bool follow_last) const;
  FileStat StatOf(const Node& n) const;

  std::map<std::string, Node> nodes_;  // by clean absolute path
};

}  // namespace lumetra::cdf
