#include "quarv-engine/cdf/writablefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::cdf {
namespace {

class HostReadStream final : public ReadStream {
 public:
  HostReadStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const ssize_t r = util::RetryOnEINTR([&] { return ::read(fd_.get(), buf, n); });
    if (r < 0) return util::NewSysError("read", path_, errno);
    return static_cast<size_t>(r);
  }
  Result<FileStat> Stat() override {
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

  Result<std::unique_ptr<ReadStream>> Open(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return util::NewSysError("open", path, errno);
    return std::unique_ptr<ReadStream>(std::make_unique<HostReadStream>(fd, path));
  }
  Result<std::unique_ptr<WriteStream>> OpenFile(const std::string& path, int flags, mode_t mode) const override {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return util::NewSysError("open", path, errno);
    return std::unique_ptr<WriteStream>(std::make_unique<HostWriteStream>(fd, path));
  }
  Error MkdirAll(const std::string& path, mode_t mode) const override {
    auto st = Stat(path);
    if (st.ok()) {
      if (st->IsDir) return nullptr;
      return util::NewSysError("mkdir", path, ENOTDIR);
    }
    std::string parent = util::DirPath(path);
    if (parent != path && parent != "." && parent != "/") {
      if (auto err = MkdirAll(parent, mode)) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST && Stat(path).ok() && Stat(path)->IsDir) return nullptr;
      return util::NewSysError("mkdir", path, e);
    }
    return nullptr;
  }
  Error WriteFile(const std::string& path, const std::string& data, mode_t mode) const override {
    auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!f.ok()) return f.error();
    Error werr = (*f)->Write(data.data(), data.size());
    Error cerr = (*f)->Close();
    return werr ? werr : cerr;
  }
  Error Remove(const std::string& path) const override {
    if (::unlink(path.c_str()) == 0) return nullptr;
    int e = errno;
    if (e == EISDIR || e == EPERM) {
      if (::rmdir(path.c_str()) == 0) return nullptr;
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
