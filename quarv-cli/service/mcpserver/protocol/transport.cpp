#include "quarv-cli/service/mcpserver/protocol/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::mcpproto {

FdReader::FdReader(int fd, bool owned) : fd_(fd), owned_(owned) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

FdReader::~FdReader() {
  Close();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return size_t{0};
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = util::RetryOnEINTR([&] { return ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1); });
    if (rc < 0) return util::NewSysError("read", "input", errno);
    if (wake_[0] >= 0 && fds[1].revents) return size_t{0};
    std::lock_guard lk(mu_);
    if (closed_) return size_t{0};
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return util::NewSysError("read", "input", errno);
    }
    return static_cast<size_t>(got);
  }
}

Error FdReader::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (owned_ && fd_ >= 0 && ::close(fd_) != 0) return util::NewSysError("close", "input", errno);
  return nullptr;
}

Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = util::RetryOnEINTR([&] { return ::write(fd_, data.data() + done, data.size() - done); });
    if (n < 0) {
      return util::NewSysError("write", "output", errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string Encode(const Json& value) {
  const std::string raw = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These bytes occur in JSON text only inside strings, so replacing them
  // everywhere keeps the document and its meaning.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace lumetra::mcpproto
