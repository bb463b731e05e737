#include "quarv-engine/logging/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::logging {

Result<std::shared_ptr<LogFile>> LogFile::OpenNew(const std::string& name, int flags, mode_t mode) {
  // Whatever holds the name already (a file, a link, a FIFO of another
  // user) is never opened: EEXIST, so that the caller takes another name.
  // The name is one of the working folder, which this process chose.
  if (name.empty() || name.find('/') != std::string::npos) {
    return util::NewSysError("open", name, EINVAL);
  }
  const int fd = util::RetryOnEINTR(
      [&] { return ::openat(AT_FDCWD, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return util::NewSysError("open", name, errno);
  return std::shared_ptr<LogFile>(new LogFile(fd, name, true));
}

std::shared_ptr<LogFile> LogFile::Adopt(int fd, std::string path) {
  return std::shared_ptr<LogFile>(new LogFile(fd, std::move(path), true));
}

std::shared_ptr<LogFile> LogFile::Borrow(int fd, std::string name) {
  return std::shared_ptr<LogFile>(new LogFile(fd, std::move(name), false));
}

LogFile::~LogFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Error LogFile::Write(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return errors::New("write " + path_ + ": file already closed");
  while (!data.empty()) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::write(fd_, data.data(), data.size()); });
    if (n < 0) {
      return util::NewSysError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Error LogFile::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0) return errors::New("close " + path_ + ": file already closed");
  int fd = fd_;
  fd_ = -1;
  if (!owned_) return nullptr;
  if (::close(fd) != 0 && errno != EINTR) return util::NewSysError("close", path_, errno);
  return nullptr;
}

int LogFile::Fd() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fd_;
}

}  // namespace lumetra::logging
