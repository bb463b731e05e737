#pragma once
// File operations on a target: look-ups, directory trees, empty files and
// copies from the host.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::conductor {

// Permission bits plus a directory flag in the highest bit.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 0x80000000u;

// A plain file-information record.
class targetFileInfo {
 public:
  targetFileInfo() = default;
  targetFileInfo(std::string name, int64_t size, FileMode mode, std::chrono::system_clock::time_point mod_time)
      : name_(std::move(name)), size_(size), mode_(mode), modTime_(mod_time) {}
  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  FileMode Mode() const { return mode_; }
  std::chrono::system_clock::time_point ModTime() const { return modTime_; }
  bool IsDir() const { return (mode_ & kModeDir) != 0; }
  const void* Sys() const { return nullptr; }

 private:
  std::string name_;
  int64_t size_ = 0;
  FileMode mode_ = 0;
  std::chrono::system_clock::time_point modTime_{};
};
using FileInfo = targetFileInfo;

using ReportProgress = std::function<void(int64_t transferred, int64_t total, std::chrono::steady_clock::time_point)>;

struct ReportProgressRequest {
  ReportProgress Callback;
  std::chrono::steady_clock::duration Interval{};
};

class TargetFilesystem {
 public:
  virtual ~TargetFilesystem() = default;
  virtual Error CopyFromHost(const std::string& host_path, const std::string& target_path,
                             const std::vector<ReportProgressRequest>& requests) = 0;
  virtual Error CreateDirTree(const std::string& path, FileMode mode) = 0;
  virtual Error CreateEmptyFile(const std::string& path, FileMode mode) = 0;
  virtual Result<FileInfo> FileStat(const std::string& path) = 0;
  virtual Error RemoveDirTree(const std::string& path) = 0;
};

}  // namespace lumetra::conductor

#include <memory>
#include <optional>

#include "quarv-engine/cdf/writablefs.h"

namespace lumetra::conductor {

// A reader that counts what passes through it and reports progress to each
// request, rate-limited by the request's interval until the copy completes.
class ProgressReadIntercept {
 public:
  ProgressReadIntercept(cdf::ReadStream* src, int64_t size, std::vector<ReportProgressRequest> requests);
  Result<size_t> Read(char* buf, size_t n);
  int64_t Transferred() const { return transferred_; }

 private:
  cdf::ReadStream* src_;
  int64_t transferred_ = 0;
  int64_t size_ = 0;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> lastUpdates_;
  std::vector<ReportProgressRequest> progUpdates_;
};

// Copies one file between file systems. The destination is created
// exclusively with 0744 and never overwritten; when a later step fails the
// file this call created is removed again.
Error CopyFile(const std::string& src_path, const cdf::FileSystem& src_fs, const std::string& dst_path,
               const cdf::FileSystem& dst_fs, const std::vector<ReportProgressRequest>& requests);

// The target file system over two file-system abstractions (for the local
// target both are the host's own).
class genericTargetFilesystem : public TargetFilesystem {
 public:
  genericTargetFilesystem(std::shared_ptr<const cdf::FileSystem> target_fs,
                          std::shared_ptr<const cdf::FileSystem> host_fs)
      : targetFS(std::move(target_fs)), hostFS(std::move(host_fs)) {}
  Error CopyFromHost(const std::string& host_path, const std::string& target_path,
                     const std::vector<ReportProgressRequest>& requests) override;
  Error CreateDirTree(const std::string& path, FileMode mode) override;
  Error CreateEmptyFile(const std::string& path, FileMode mode) override;
  Result<FileInfo> FileStat(const std::string& path) override;
  Error RemoveDirTree(const std::string& path) override;

  std::shared_ptr<const cdf::FileSystem> targetFS;
  std::shared_ptr<const cdf::FileSystem> hostFS;
};

// Reads whole files of the host.
struct FileHandler {
  std::shared_ptr<const cdf::FileSystem> HostFS;
  Result<std::string> ReadHostFile(const std::string& path) const;
};

}  // namespace lumetra::conductor
