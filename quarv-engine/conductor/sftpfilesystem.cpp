#include "quarv-engine/conductor/sftpfilesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::conductor {
namespace {

// A missing path is ENOENT for every caller of the abstraction.
Error FsError(const std::string& op, const std::string& path, const Error& err) {
  if (ssh::IsSftpNotExist(err)) return errors::WithCauses(util::NewSysError(op, path, ENOENT)->Text(), {util::NewSysError(op, path, ENOENT), err});
  if (ssh::IsSftpExist(err)) return errors::WithCauses(util::NewSysError(op, path, EEXIST)->Text(), {util::NewSysError(op, path, EEXIST), err});
  return err;
}

cdf::FileStat StatOf(const ssh::SftpAttributes& a) {
  cdf::FileStat st;
  const uint32_t type = a.Permissions & S_IFMT;
  st.IsDir = type == S_IFDIR;
  st.IsSymlink = type == S_IFLNK;
  st.IsRegular = type == S_IFREG;
  st.Size = static_cast<int64_t>(a.Size);
  st.Perm = static_cast<mode_t>(a.Permissions & 07777);
  if (a.HasUid) st.Owner = static_cast<uid_t>(a.Uid);
  st.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(a.Mtime));
  return st;
}

class SftpReadStream final : public cdf::ReadStream {
 public:
  SftpReadStream(std::unique_ptr<ssh::SftpSession::File> f, std::shared_ptr<ssh::SftpSession> s, std::string path)
      : f_(std::move(f)), s_(std::move(s)), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override { return f_->Read(buf, n); }
  Result<cdf::FileStat> Stat() override {
    auto a = s_->Stat(path_);
    if (!a.ok()) return FsError("stat", path_, a.error());
    return StatOf(*a);
  }
  Error Close() override { return f_->Close(); }

 private:
  std::unique_ptr<ssh::SftpSession::File> f_;
  std::shared_ptr<ssh::SftpSession> s_;
  std::string path_;
};

class SftpWriteStream final : public cdf::WriteStream {
 public:
  SftpWriteStream(std::unique_ptr<ssh::SftpSession::File> f, size_t chunk) : f_(std::move(f)), chunk_(chunk) {}
  Error Write(const char* buf, size_t n) override {
    for (size_t off = 0; off < n; off += chunk_) {
      if (auto err = f_->Write(buf + off, std::min(chunk_, n - off))) return err;
    }
    return nullptr;
  }
  Error Close() override { return f_->Close(); }

 private:
  std::unique_ptr<ssh::SftpSession::File> f_;
  size_t chunk_;
};

}  // namespace

Result<cdf::FileStat> SFTPFileSystem::Stat(const std::string& path) const {
  auto a = sftp_->Stat(path);
  if (!a.ok()) return FsError("stat", path, a.error());
  return StatOf(*a);
}

Result<cdf::FileStat> SFTPFileSystem::Lstat(const std::string& path) const {
  auto a = sftp_->Lstat(path);
  if (!a.ok()) return FsError("lstat", path, a.error());
  return StatOf(*a);
}

Result<std::vector<cdf::DirEntry>> SFTPFileSystem::ReadDir(const std::string& path) const {
  auto entries = sftp_->ReadDir(path);
  if (!entries.ok()) return FsError("open", path, entries.error());
  std::vector<cdf::DirEntry> out;
  for (const auto& e : *entries) out.push_back({e.Name, (e.Permissions & S_IFMT) == S_IFDIR});
  return out;
}

Result<std::string> SFTPFileSystem::RealPath(const std::string& path) const {
  auto st = Stat(path);
  if (!st.ok()) return st.error();
  auto p = sftp_->RealPath(path);
  if (!p.ok()) return FsError("realpath", path, p.error());
  return p;
}

Result<std::string> SFTPFileSystem::ReadFile(const std::string& path, int64_t limit) const {
  auto st = Stat(path);
  if (!st.ok()) return st.error();
  if (st->IsDir) return util::NewSysError("read", path, EISDIR);
  if (!st->IsRegular) return util::NewSysError("read", path, EINVAL);
  if (st->Size > limit) return util::NewSysError("read", path, EFBIG);
  auto data = sftp_->ReadFile(path, limit);
  if (!data.ok()) return FsError("read", path, data.error());
  return data;
}

Result<std::unique_ptr<cdf::ReadStream>> SFTPFileSystem::Open(const std::string& path) const {
  auto f = sftp_->Open(path, O_RDONLY, 0);
  if (!f.ok()) return FsError("open", path, f.error());
  return std::unique_ptr<cdf::ReadStream>(std::make_unique<SftpReadStream>(std::move(*f), sftp_, path));
}

Result<std::unique_ptr<cdf::WriteStream>> SFTPFileSystem::OpenFile(const std::string& path, int flags,
                                                                   mode_t mode) const {
  const bool existed = (flags & O_CREAT) != 0 && (flags & O_EXCL) == 0 && sftp_->Stat(path).ok();
  auto f = sftp_->Open(path, flags, mode);
  if (!f.ok()) return FsError("open", path, f.error());
  if ((flags & O_CREAT) != 0 && !existed) {
    if (auto err = sftp_->Chmod(path, mode & 07777)) return FsError("chmod", path, err);
  }
  return std::unique_ptr<cdf::WriteStream>(std::make_unique<SftpWriteStream>(std::move(*f), sftp_->WriteChunk()));
}

Error SFTPFileSystem::MkdirAll(const std::string& path, mode_t mode) const {
  auto st = sftp_->Stat(path);
  if (st.ok()) {
    if ((st->Permissions & S_IFMT) == S_IFDIR) return nullptr;
    return util::NewSysError("mkdir", path, ENOTDIR);
  }
  std::string parent = util::DirPath(path);
  if (!parent.empty() && parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (auto err = sftp_->Mkdir(path, mode & 07777)) {
    // Someone else may have made it meanwhile.
    auto again = sftp_->Stat(path);
    if (again.ok() && (again->Permissions & S_IFMT) == S_IFDIR) return nullptr;
    return FsError("mkdir", path, err);
  }
  if (auto err = sftp_->Chmod(path, mode & 07777)) return FsError("chmod", path, err);
  return nullptr;
}

Error SFTPFileSystem::WriteFile(const std::string& path, const std::string& data, mode_t mode) const {
  auto f = sftp_->Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode & 07777);
  if (!f.ok()) return FsError("open", path, f.error());
  if (auto err = sftp_->Chmod(path, mode & 07777)) return FsError("chmod", path, err);
  SftpWriteStream w(std::move(*f), sftp_->WriteChunk());
  if (!data.empty()) {
    if (auto err = w.Write(data.data(), data.size())) return err;
  }
  return w.Close();
}

Error SFTPFileSystem::Remove(const std::string& path) const {
  auto st = sftp_->Lstat(path);
  if (!st.ok()) return FsError("remove", path, st.error());
  Error err = (st->Permissions & S_IFMT) == S_IFDIR ? sftp_->Rmdir(path) : sftp_->Unlink(path);
  return err ? FsError("remove", path, err) : nullptr;
}

Error CopyFileSFTP(const std::string& src_path, const cdf::FileSystem& src_fs, const std::string& dst_path,
                   const cdf::FileSystem& dst_fs, ssh::SftpSession& sftp,
                   const std::vector<ReportProgressRequest>& requests) {
  message::Metadata md = {{"srcFilePath", src_path}, {"dstFilePath", dst_path}};
  auto fail = [&](const char* key, const Error& cause, message::Metadata extra = {}) -> Error {
    auto all = md;
    all.insert(extra.begin(), extra.end());
    return message::WithCause(message::WithMetadata(message::New(key), all), cause);
  };

  auto src = src_fs.Open(src_path);
  if (!src.ok()) return fail("engine.conductor.file_transfer.OPEN_SRC_FILE", src.error());
  struct CloseSrc {
    cdf::ReadStream* s;
    ~CloseSrc() { s->Close(); }
  } close_src{src->get()};

  auto dst = sftp.Open(dst_path, O_WRONLY | O_CREAT | O_EXCL, 0744);
  if (!dst.ok()) {
    if (ssh::IsSftpExist(dst.error()) || dst_fs.Exists(dst_path)) {
      return errors::New("destination file " + dst_path + " already exists. Will not move file");
    }
    return fail("engine.conductor.file_transfer.CREATE_DEST_FILE", dst.error(), {{"parentDir", util::DirPath(dst_path)}});
  }
  // From here on the destination is ours: a failure removes it, so that a
  // retry is not refused as "already exists".
  auto discard = [&](Error err) {
    (*dst)->Close();
    sftp.Unlink(dst_path);
    return err;
  };
  if (auto err = sftp.Chmod(dst_path, 0744)) {
    return discard(fail("engine.conductor.file_transfer.CREATE_DEST_FILE", err, {{"parentDir", util::DirPath(dst_path)}}));
  }
  auto st = (*src)->Stat();
  if (!st.ok()) return discard(fail("common.UNKNOWN_ERROR", st.error()));

  ProgressReadIntercept in(src->get(), st->Size, requests);
  // The session waits for each write's status before the next, so the
  // largest request the server takes means the fewest round trips.
  std::vector<char> buf(sftp.WriteChunk());
  Error copy_err;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n.ok()) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto err = (*dst)->Write(buf.data(), *n)) {
      copy_err = err;
      break;
    }
  }
  if (copy_err) return discard(fail("engine.conductor.file_transfer.COPY_CONTENTS", copy_err));
  if (auto err = (*dst)->Close()) {
    return discard(fail("engine.conductor.file_transfer.COPY_CONTENTS", err));
  }
  return nullptr;
}

SFTPTargetFilesystem::SFTPTargetFilesystem(std::shared_ptr<ssh::SftpSession> sftp,
                                           std::shared_ptr<const cdf::FileSystem> host_fs)
    : genericTargetFilesystem(std::make_shared<SFTPFileSystem>(sftp), std::move(host_fs)), sftpClient(std::move(sftp)) {}

Error SFTPTargetFilesystem::CopyFromHost(const std::string& host_path, const std::string& target_path,
                                         const std::vector<ReportProgressRequest>& requests) {
  return CopyFileSFTP(host_path, *hostFS, target_path, *targetFS, *sftpClient, requests);
}

}  // namespace lumetra::conductor
