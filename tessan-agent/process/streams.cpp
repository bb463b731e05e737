#include "tessan-agent/process/streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/parentdir.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::process {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `data` to `fd`; a closed reader is EPIPE, never SIGPIPE.
int writeAll(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!data.empty()) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE) {
    // Take the SIGPIPE this thread caused before unblocking.
    timespec zero{0, 0};
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace

Result<std::shared_ptr<streamHandle>> newStreamHandle(RedirectMode mode, const std::string& path) {
  std::shared_ptr<streamHandle> h(new streamHandle());
  const bool pipe = mode == RedirectMode::STREAM || mode == RedirectMode::BOTH;
  const bool file = mode == RedirectMode::FILE || mode == RedirectMode::BOTH;
  int fds[2] = {-1, -1};
  if (pipe && ::pipe2(fds, O_CLOEXEC) != 0) return util::NewSysError("pipe", "", errno);
  if (file) {
    // The file is made here and opened this once, in the directory the path
    // names at this moment: a name that exists by now (a file or a link
    // planted since the check) is refused, never opened or truncated. A
    // terminal never becomes the agent's controlling terminal. In BOTH mode
    // the agent also reads the file back for the stream, through this same
    // open file.
    util::ParentDir dir = util::OpenParentDir(path);
    const int access = mode == RedirectMode::BOTH ? O_RDWR : O_WRONLY;
    h->file = dir.fd ? util::RetryOnEINTR([&] {
      return ::openat(dir.fd.get(), dir.name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      0666);
    })
                     : -1;
    if (h->file < 0) {
      int e = dir.fd ? errno : dir.err;
      closeFd(fds[0]);
      closeFd(fds[1]);
      return util::NewSysError("open", path, e);
    }
  }
  if (mode == RedirectMode::STREAM) {
    h->reader = fds[0];
    h->writer = fds[1];
  } else if (mode == RedirectMode::BOTH) {
    // A second descriptor of the one open file: the drain reads it at
    // offsets of its own while the copier appends through the first.
    h->follow = ::fcntl(h->file, F_DUPFD_CLOEXEC, 0);
    if (h->follow < 0) {
      int e = errno;
      closeFd(fds[0]);
      closeFd(fds[1]);
      closeFd(h->file);
      return util::NewSysError("open", path, e);
    }
    h->writer = fds[1];
    int from = fds[0];
    h->copier_ = std::thread([raw = h.get(), from] { raw->copy(from); });
  }
  return h;
}

void streamHandle::copy(int from) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(from, buf.data(), buf.size()); });
    if (n <= 0) break;
    int fd;
    {
      std::lock_guard<std::mutex> lock(closeMu_);
      fd = file;
    }
    if (fd < 0 || writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))) != 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      copied_ += static_cast<size_t>(n);
    }
    cv_.notify_all();
  }
  // Closing the read end makes the process's further writes fail.
  ::close(from);
  {
    std::lock_guard<std::mutex> lock(closeMu_);
    closeFd(file);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    copyDone_ = true;
  }
  cv_.notify_all();
}

streamHandle::~streamHandle() {
  close();
  if (copier_.joinable()) copier_.join();
  closeFd(follow);
}

int streamHandle::writerTarget() const {
  if (writer >= 0) return writer;
  return file;
}

void streamHandle::closeWriters() {
  std::lock_guard<std::mutex> lock(closeMu_);
  closeFd(writer);
  // In BOTH mode the copier closes the file when the output has ended.
  if (!copier_.joinable()) closeFd(file);
}

void streamHandle::close() {
  closeWriters();
  if (copier_.joinable()) {
    copier_.join();
    std::lock_guard<std::mutex> lock(closeMu_);
    closeFd(file);
  }
  std::lock_guard<std::mutex> lock(closeMu_);
  closeFd(reader);
}

Error streamHandle::drain(StreamChunkSender& sender) {
  char buf[kStreamChunkSize];
  lumetra::Context ctx = sender.Context();
  const bool following = follow >= 0;
  int fd = following ? follow : reader;
  off_t followed = 0;
  Error result;
  for (;;) {
    if (Error err = ctx.Err()) {
      result = err;
      break;
    }
    size_t seen = 0;
    bool done = false;
    if (following) {
      std::lock_guard<std::mutex> lock(mu_);
      seen = copied_;
      done = copyDone_;
    }
    // The followed file shares its offset with the copier's writes: it is
    // read at an offset of the drain's own.
    ssize_t n = following ? ::pread(fd, buf, sizeof buf, followed) : ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (following) followed += n;
      if (Error err = sender.Send(StreamChunk{std::string_view(buf, static_cast<size_t>(n))})) {
        result = err;
        break;
      }
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      result = ctx.Err() ? ctx.Err() : util::NewSysError("read", "", e);
      break;
    }
    if (!following || done) break;  // the end
    std::unique_lock<std::mutex> lock(mu_);
    // Waits for more file content; a cancelled receiver is noticed within 100 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return copied_ != seen || copyDone_; });
  }
  if (following) {
    closeFd(follow);
  } else {
    std::lock_guard<std::mutex> lock(closeMu_);
    closeFd(reader);
  }
  return result;
}

Error drainStream(streamHandle& h, const std::string& name, StreamChunkSender& sender) {
  (void)name;
  if (!h.markUsed()) return errors::New("stream already consumed");
  return h.drain(sender);
}

Result<std::shared_ptr<redirectHandle>> newRedirectHandle(int mode) {
  if (mode != static_cast<int>(StdinMode::NONE) && mode != static_cast<int>(StdinMode::BUFFER)) {
    return errors::New("unsupported redirect mode: " + std::to_string(mode));
  }
  std::shared_ptr<redirectHandle> h(new redirectHandle());
  if (mode == static_cast<int>(StdinMode::BUFFER)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Wrap("error creating pipe", util::NewSysError("pipe", "", errno));
    h->pr = fds[0];
    h->pw = fds[1];
    h->hasPipe_ = true;
  }
  return h;
}

Error redirectHandle::write(std::string_view data) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || pw < 0) return util::NewSysError("write", "|1", EBADF);
    // A copy of the write end keeps the pipe open for this write even when
    // the process's end closes the handle meanwhile.
    fd = ::dup(pw);
    if (fd < 0) return util::NewSysError("dup", "", errno);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  int err = writeAll(fd, data);
  ::close(fd);
  if (err != 0) return util::NewSysError("write", "|1", err);
  return nullptr;
}

Error redirectHandle::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  std::vector<std::string> failures;
  if (pw >= 0 && ::close(pw) != 0) failures.push_back(util::ErrnoText(errno));
  if (pr >= 0 && ::close(pr) != 0) failures.push_back(util::ErrnoText(errno));
  pw = pr = -1;
  if (failures.empty()) return nullptr;
  std::string text = "error closing redirect handle: [";
  for (size_t i = 0; i < failures.size(); ++i) text += (i ? " " : "") + failures[i];
  return errors::New(text + "]");
}

Error validateFilePath(const std::string& path) {
  if (path.empty() || path == ".") return errors::New("file path must be non-empty: " + path);
  // The system would read the name only up to the NUL and create another file.
  if (path.find('\0') != std::string::npos) return errors::New("file path contains a NUL character");
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (parent.empty()) parent = ".";
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return errors::New("directory does not exist: " + parent);
  if (!S_ISDIR(st.st_mode)) return errors::New("path is not a directory: " + parent);
  if (::lstat(path.c_str(), &st) == 0) return errors::New("file already exists: " + path);
  if (errno != ENOENT) return errors::Wrap("error checking file", util::NewSysError("stat", path, errno));
  return nullptr;
}

}  // namespace lumetra::process
