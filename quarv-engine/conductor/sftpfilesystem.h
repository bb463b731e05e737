#pragma once
// The file system of an SSH target: a file-system abstraction over the
// connection's SFTP session, the target file system built on it, and the
// copy from the host that writes through the SFTP session.

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/ssh/client.h"

namespace lumetra::conductor {

// A file system over an SFTP session. Modes given to MkdirAll, OpenFile (for
// a created file) and WriteFile are set on the remote entry explicitly, so
// the server's creation mask does not apply. A missing path fails with a
// util::SysError carrying ENOENT.
class SFTPFileSystem final : public cdf::FileSystem {
 public:
  explicit SFTPFileSystem(std::shared_ptr<ssh::SftpSession> sftp) : sftp_(std::move(sftp)) {}
  Result<cdf::FileStat> Stat(const std::string& path) const override;
  Result<cdf::FileStat> Lstat(const std::string& path) const override;
  Result<std::vector<cdf::DirEntry>> ReadDir(const std::string& path) const override;
  Result<std::string> RealPath(const std::string& path) const override;
  Result<std::string> ReadFile(const std::string& path, int64_t limit) const override;
  Result<std::unique_ptr<cdf::ReadStream>> Open(const std::string& path) const override;
  Result<std::unique_ptr<cdf::WriteStream>> OpenFile(const std::string& path, int flags, mode_t mode) const override;
  Error MkdirAll(const std::string& path, mode_t mode) const override;
  Error WriteFile(const std::string& path, const std::string& data, mode_t mode) const override;
  Error Remove(const std::string& path) const override;

 private:
  std::shared_ptr<ssh::SftpSession> sftp_;
};

// Copies a host file to the target through the SFTP session: the source is
// opened first (a missing source creates nothing), the destination is
// created exclusively and set to 0744, and a failure after its creation
// removes it again. `dst_fs` only tells whether the destination exists.
Error CopyFileSFTP(const std::string& src_path, const cdf::FileSystem& src_fs, const std::string& dst_path,
                   const cdf::FileSystem& dst_fs, ssh::SftpSession& sftp,
                   const std::vector<ReportProgressRequest>& requests);

// The target file system of an SSH target.
class SFTPTargetFilesystem final : public genericTargetFilesystem {
 public:
  SFTPTargetFilesystem(std::shared_ptr<ssh::SftpSession> sftp, std::shared_ptr<const cdf::FileSystem> host_fs);
  Error CopyFromHost(const std::string& host_path, const std::string& target_path,
                     const std::vector<ReportProgressRequest>& requests) override;

  std::shared_ptr<ssh::SftpSession> sftpClient;
};

}  // namespace lumetra::conductor
