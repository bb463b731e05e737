#include "quarv-engine/util/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::util {

Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return NewSysError("stat", path, errno);
}

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return NewSysError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = RetryOnEINTR([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return NewSysError("read", path, errno);
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return errors::New(path + " is larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// A reader that owns its descriptor.
class OwnedFdReader final : public Reader {
 public:
  explicit OwnedFdReader(int fd) : fd_(fd), reader_(fd) {}
  ReadResult Read(char* buf, size_t len) override { return reader_.Read(buf, len); }

 private:
  UniqueFd fd_;
  FdReader reader_;
};

class HostFS final : public OpenFS {
 public:
  Result<std::unique_ptr<Reader>> Open(const std::string& path) const override {
    const int fd = RetryOnEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return NewSysError("open", path, errno);
    return std::unique_ptr<Reader>(std::make_unique<OwnedFdReader>(fd));
  }
};

}  // namespace

const OpenFS& HostOpenFS() {
  static const HostFS fs;
  return fs;
}

bool IsFileAccessible(const OpenFS& fs, const std::string& path) {
  auto file = fs.Open(path);
  return file.ok() && *file != nullptr;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return NewSysError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

OwnershipCheck IsFileOwnedByCurrUser(const struct stat* info) {
  if (!info) return {"", "", errors::New("unable to retrieve Unix file stats")};
  OwnershipCheck out{std::to_string(info->st_uid), std::to_string(::getuid()), nullptr};
  if (out.owner_id != out.current_id) {
    out.err = errors::New("current user does not have permission to access this file");
  }
  return out;
}

bool IsLowDiskSpace(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    auto se = std::dynamic_pointer_cast<const SysError>(e);
    return se && (se->Errno() == ENOSPC || se->Errno() == EDQUOT);
  });
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return NewSysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirPath(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return NewSysError("mkdir", dir, e);
  }
  return nullptr;
}

}  // namespace lumetra::util
