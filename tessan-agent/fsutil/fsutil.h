#pragma once
// File-system operations of the agent: temporary and plain directories,
// removal, making files writable for other users, ownership changes and
// file listings with glob patterns.

#include <cstdint>
#include <string>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::fsutil {

struct FileInfo {
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t Mtime = 0;  // milliseconds since the epoch
  int64_t Atime = 0;
  int64_t Ctime = 0;
  std::string Owner;  // empty when the user id has no name
  std::string Group;  // empty when the group id has no name
  uint32_t Mode = 0;  // the nine permission bits
  Error Err;          // when set, only Path is meaningful
};

class UnixFSManager {
 public:
  Error Chown(const std::string& path, const std::string& owner, bool recursive) const;
  // A new 0711 directory "quvex-agent-<nine digits>" in $TMPDIR or /tmp.
  Result<std::string> CreateTempDir() const;
  // One entry per path the pattern names; never empty. The walk of a glob
  // pattern stops once `ctx` has ended; what was found by then is listed.
  std::vector<FileInfo> ListFiles(const std::string& pattern, const Context& ctx = Context::Background()) const;
  Error MakeWritable(const std::string& path, bool recursive) const;
  Error Mkdir(const std::string& path) const;
  Error Rm(const std::string& path, bool recursive, bool force) const;
};

// The description of one path; a symbolic link describes itself.
FileInfo GetFileInfo(const std::string& path);

}  // namespace lumetra::fsutil
