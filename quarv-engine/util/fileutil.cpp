#include "quarv-engine/util/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/atomicfile.h"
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

namespace {

// Opens `path` for reading as a user's file is found (util::UserFile: no
// link another user controls on the way or at the file), in the folder
// really holding it and never through a link there; a regular file with
// more than one name in another user's folder is refused to root. Any kind
// of file is opened (the kernel's files under /proc, a device).
Result<UniqueFd> OpenToRead(const std::string& path) {
  auto found = UserFile::Open(path);
  if (!found.ok()) return found.error();
  if (found->FolderMissing()) return NewSysError("open", path, ENOENT);
  UniqueFd fd(RetryOnEINTR(
      [&] { return ::openat(found->DirFd(), found->Name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return NewSysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NewSysError("stat", path, errno);
  if (auto err = RefuseSecondNames(found->DirFd(), st, path)) return err;
  return fd;
}

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  auto opened = OpenToRead(path);
  if (!opened.ok()) return opened.error();
  const UniqueFd fd = std::move(opened).value();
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
    auto fd = OpenToRead(path);
    if (!fd.ok()) return fd.error();
    return std::unique_ptr<Reader>(std::make_unique<OwnedFdReader>(fd->release()));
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
  // Made as a user's folders are: no link another user controls is followed
  // on the way, and root gives what it makes in another user's folder to
  // that user.
  const std::string clean = CleanPath(dir);
  if (clean == "/" || clean == ".") return nullptr;
  return MakeUserFolders(clean, mode);
}

}  // namespace lumetra::util
