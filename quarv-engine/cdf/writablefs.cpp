/*
 * Opens, creates, writes and removes host files by first resolving the folder through the util
 * helpers and then acting on a bare name inside it, while status, listings, real paths and
 * whole-file reads go straight to the shared model file system. A successful open hands its
 * descriptor to a stream, which from then on owns it and keeps the path only for error texts. The
 * file system object holds no state that changes between calls, so one shared instance serves the
 * process.
 */
#include "quarv-engine/cdf/writablefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

class HostReadStream final : public ReadStream {
 public:
  HostReadStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A count below `n` is normal and is not retried here; only a read interrupted by a signal is.
    const ssize_t r = util::RetryOnEINTR([&] { return ::read(fd_.get(), buf, n); });
    if (r < 0) return util::NewSysError("read", path_, errno);
    return static_cast<size_t>(r);
  }
  Result<FileStat> Stat() override {
    // Asking through the descriptor, such as /proc/self/fd/7, gives the status of the file that is
    // open even if its path has since been renamed or replaced. The error is rebuilt so that it
    // names the caller's path and not the /proc entry.
    auto st = HostFileSystem()->Stat("/proc/self/fd/" + std::to_string(fd_.get()));
    if (!st.ok()) return util::NewSysError("stat", path_, util::ErrnoOf(st.error()));
    return st;
  }
  Error Close() override {
    if (int e = fd_.Close()) return util::NewSysError("close", path_, e);
    return nullptr;
  }

 private:
  util::UniqueFd fd_;
  std::string path_;
};

class HostWriteStream final : public WriteStream {
 public:
  HostWriteStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Error Write(const char* buf, size_t n) override {
    while (n > 0) {
      // write(2) may take only part of the data: with 10 bytes and 4 taken, `buf` moves on by 4
      // and `n` drops to 6. On failure, bytes written earlier stay in the file.
      const ssize_t w = util::RetryOnEINTR([&] { return ::write(fd_.get(), buf, n); });
      if (w < 0) return util::NewSysError("write", path_, errno);
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return nullptr;
  }
  Error Close() override {
    if (int e = fd_.Close()) return util::NewSysError("close", path_, e);
    return nullptr;
  }

 private:
  util::UniqueFd fd_;
  std::string path_;
};

class HostWritableFS final : public FileSystem {
 public:
  Result<FileStat> Stat(const std::string& path) const override { return base_->Stat(path); }
  Result<FileStat> Lstat(const std::string& path) const override { return base_->Lstat(path); }
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override { return base_->ReadDir(path); }
  Result<std::string> RealPath(const std::string& path) const override { return base_->RealPath(path); }
  Result<std::string> ReadFile(const std::string& path, int64_t limit) const override {
    return base_->ReadFile(path, limit);
  }

  // Every file is found as a file of the user's (util::UserFile: no link
  // another user controls is followed on the way or at the file, which
  // matters where root acts in a folder of theirs) and opened in the folder
  // really holding it, never through a link there.
  Result<std::unique_ptr<ReadStream>> Open(const std::string& path) const override {
    auto fd = util::OpenUserFileToRead(path);
    if (!fd.ok()) return fd.error();
    return std::unique_ptr<ReadStream>(std::make_unique<HostReadStream>(fd->release(), path));
  }
  Result<std::unique_ptr<WriteStream>> OpenFile(const std::string& path, int flags, mode_t mode) const override {
    auto file = util::UserFile::Open(path);
    if (!file.ok()) return file.error();
    if (file->FolderMissing()) return util::NewSysError("open", path, ENOENT);
    const int dir = file->DirFd();
    const char* name = file->Name().c_str();
    struct stat before {};
    // Noted before the open, because after O_CREAT nothing tells a new file from an old one. A
    // dangling link counts as existing, since links are not followed.
    const bool existed = ::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
    // O_NOFOLLOW fails on a link at the name itself, and O_NONBLOCK keeps the open from waiting on
    // a FIFO that has no reader.
    util::UniqueFd fd(util::RetryOnEINTR(
        [&] { return ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode); }));
    if (!fd) {
      const int e = errno;
      if (e == ELOOP && existed && S_ISLNK(before.st_mode)) {
        return errors::New(path + " is a symbolic link, which is not followed here");
      }
      return util::NewSysError("open", path, e);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return util::NewSysError("stat", path, errno);
    // Judged on the open descriptor, so the answer is about the very object the stream will write
    // to.
    if (!S_ISREG(st.st_mode)) return errors::New(path + " is not a regular file");
    if (existed) {
      if (auto err = util::RefuseSecondNames(dir, st, path)) return err;
    } else if (auto owner = util::OwnerForNewIn(dir)) {
      // What root makes in another user's folder is that user's.
      if (::fchown(fd.get(), owner->uid, owner->gid) != 0) return util::NewSysError("chown", path, errno);
    }
    // Non-blocking mode was wanted for the open alone; other status flags such as O_APPEND are
    // kept.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return std::unique_ptr<WriteStream>(std::make_unique<HostWriteStream>(fd.release(), path));
  }
  Error MkdirAll(const std::string& path, mode_t mode) const override { return util::MakeUserFolders(path, mode); }
  Error WriteFile(const std::string& path, const std::string& data, mode_t mode) const override {
    auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!f.ok()) return f.error();
    // The file is closed even after a failed write, and the write error wins because it came
    // first.
    Error werr = (*f)->Write(data.data(), data.size());
    Error cerr = (*f)->Close();
    return werr ? werr : cerr;
  }
  Error Remove(const std::string& path) const override {
    auto dir = util::OpenUserFolder(util::DirPath(path));
    if (!dir.ok()) return dir.error();
    const std::string name = util::BasePath(path);
    if (::unlinkat(dir->get(), name.c_str(), 0) == 0) return nullptr;
    int e = errno;
    // Linux reports EISDIR for a folder and POSIX names EPERM, so both lead to a second try as a
    // folder. A full folder then yields ENOTEMPTY, while ENOTDIR means it was no folder and the
    // first error stands.
    if (e == EISDIR || e == EPERM) {
      if (::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) == 0) return nullptr;
      int e2 = errno;
      if (e2 != ENOTDIR) e = e2;
    }
    return util::NewSysError("remove", path, e);
  }

 private:
  std::shared_ptr<const ModelFileSystem> base_ = HostModelFileSystem();
};

}  // namespace

std::shared_ptr<const FileSystem> HostFileSystem() {
  static const std::shared_ptr<const FileSystem> fs = std::make_shared<HostWritableFS>();
  return fs;
}

}  // namespace lumetra::cdf
