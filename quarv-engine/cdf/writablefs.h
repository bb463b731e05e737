#pragma once
// A file system that can also be written: streams for reading and writing,
// directory creation, whole-file writes and removal. Recursive removal is not
// part of it (see quarv-engine/vfsutils).

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "quarv-engine/cdf/modelfs.h"

namespace lumetra::cdf {

class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Up to `n` bytes; 0 at the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The open file's status.
  virtual Result<FileStat> Stat() = 0;
  virtual Error Close() = 0;
};

class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Writes all `n` bytes or fails.
  virtual Error Write(const char* buf, size_t n) = 0;
  virtual Error Close() = 0;
};

class FileSystem : public ModelFileSystem {
 public:
  virtual Result<std::unique_ptr<ReadStream>> Open(const std::string& path) const = 0;
  // `flags` are the open(2) flags (O_WRONLY, O_CREAT, O_EXCL, O_TRUNC, ...);
  // `mode` applies to a file that is created.
  virtual Result<std::unique_ptr<WriteStream>> OpenFile(const std::string& path, int flags, mode_t mode) const = 0;
  // The directory and its missing parents; an existing directory is success.
  virtual Error MkdirAll(const std::string& path, mode_t mode) const = 0;
  // Creates or truncates the file and writes `data`.
  virtual Error WriteFile(const std::string& path, const std::string& data, mode_t mode) const = 0;
  // A file, a symbolic link or an empty directory.
  virtual Error Remove(const std::string& path) const = 0;
  // Any failure to examine the path counts as absence.
  bool Exists(const std::string& path) const { return Stat(path).ok(); }
};

// The host's own file system; errors are util::SysError values.
std::shared_ptr<const FileSystem> HostFileSystem();

}  // namespace lumetra::cdf
