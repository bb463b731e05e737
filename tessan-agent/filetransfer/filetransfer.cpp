#include "tessan-agent/filetransfer/filetransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/rpc/rpc.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/scopecleaner.h"

namespace lumetra::filetransfer {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error WriteAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return util::NewSysError("write", path, errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return nullptr;
}

// The process's file-creation mask, read without changing it (umask() would
// race with other threads creating files).
mode_t CurrentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// Destinations that a StoreFile call is writing at the moment.
class BusyPaths {
 public:
  bool Claim(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_.insert(path).second;
  }
  void Release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.erase(path);
  }

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

BusyPaths& Busy() {
  static BusyPaths* busy = new BusyPaths();
  return *busy;
}

}  // namespace

Error CommonFileTransferManager::RetrieveFile(const ::FileRequest& req,
                                              targetagentproto::TargetAgent_RetrieveFileServer& stream) {
  const std::string path = util::CleanPath(req.path());
  // Opened without waiting: a FIFO (or a device whose open blocks) would
  // otherwise hold this call's thread in open(), where no cancellation and no
  // server stop can reach it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errors::Wrap("failed to open file", util::NewSysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::Wrap("failed to open file", util::NewSysError("stat", path, errno));
  // Directories go on to the read, which reports them as such.
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISDIR(st.st_mode))
    return errors::New("not a regular file: " + path);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return errors::Wrap("failed to open file", util::NewSysError("fcntl", path, errno));
  // The file is read straight into the message's bytes: no copy between the
  // read and the serialisation of the chunk.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::size_t size =
      req.chunk_size() == 0 ? kChunkSize : std::min<std::size_t>(req.chunk_size(), kMaxChunkSize);
  ::FileContent chunk;
  std::string& content = *chunk.mutable_content();
  for (;;) {
    if (Error err = stream.context().Err()) return err;
    content.resize(size);
    ssize_t n = ::read(fd.get(), content.data(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Wrap("file read error", util::NewSysError("read", path, errno));
    }
    if (n == 0) return nullptr;
    content.resize(static_cast<std::size_t>(n));
    if (Error err = stream.Send(chunk)) return errors::Wrap("failed to send chunk", err);
  }
}

Error CommonFileTransferManager::StoreFile(targetagentproto::TargetAgent_StoreFileServer& stream) {
  auto first = stream.Recv();
  if (!first.ok()) return errors::Wrap("failed to receive OpenFileRequest", first.error());
  if (first.value().item_case() != ::StoreRequest::kOpen) return errors::New("first message must be OpenFileRequest");
  const ::OpenFileRequest& open = first.value().open();
  const std::string path = util::CleanPath(open.path());

  if (!Busy().Claim(path)) return errors::New("another transfer is already writing \"" + path + "\"");
  util::ScopeCleaner release([&] { Busy().Release(path); });

  // The new content replaces the name the caller gave, never what a symbolic
  // link there points to: a link planted at the destination is replaced by
  // the new regular file and its target stays as it was. Only the last
  // element is looked at this way; the directories above resolve as usual.
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errors::Wrap("failed to open file", util::NewSysError("open", path, errno));
  const bool link = exists && S_ISLNK(st.st_mode);
  const bool regular = exists && S_ISREG(st.st_mode);
  if (exists && S_ISDIR(st.st_mode))
    return errors::Wrap("failed to open file", util::NewSysError("open", path, EISDIR));
  if (exists && !regular && !link)
    return errors::Wrap("failed to open file", util::NewSysError("open", path, EINVAL));
  if (link && open.append()) {
    return errors::Wrap("failed to open file",
                        errors::New("open " + path + ": is a symbolic link; appending through it is refused"));
  }
  if (regular && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return errors::Wrap("failed to open file", util::NewSysError("open", path, errno));

  std::string temp = util::DirPath(path) + "/." + util::BasePath(path) + ".XXXXXX";
  Fd tmp(::mkostemp(temp.data(), O_CLOEXEC));  // created 0600
  if (tmp.get() < 0) {
    int e = errno;
    // A missing parent directory is reported against the destination.
    return errors::Wrap("failed to open file", util::NewSysError("open", path, e));
  }
  bool renamed = false;
  util::ScopeCleaner remove_temp([&] {
    if (!renamed) ::unlink(temp.c_str());
  });

  if (regular && open.append()) {
    // The old content comes only from the regular file the path itself
    // names; a link swapped in since the check above makes the open fail.
    Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (src.get() < 0) {
      int e = errno;
      if (e == ELOOP) {
        return errors::Wrap("failed to open file",
                            errors::New("open " + path + ": is a symbolic link; appending through it is refused"));
      }
      return errors::Wrap("failed to open file", util::NewSysError("open", path, e));
    }
    struct stat now {};
    if (::fstat(src.get(), &now) != 0) return errors::Wrap("failed to open file", util::NewSysError("stat", path, errno));
    if (!S_ISREG(now.st_mode)) return errors::Wrap("failed to open file", util::NewSysError("open", path, EINVAL));
    st = now;
    std::vector<char> buf(kChunkSize);
    for (;;) {
      ssize_t n = ::read(src.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::Wrap("failed to open file", util::NewSysError("read", path, errno));
      if (n == 0) break;
      if (Error err = WriteAll(tmp.get(), buf.data(), static_cast<std::size_t>(n), path))
        return errors::Wrap("failed to open file", err);
    }
  }

  for (;;) {
    auto next = stream.Recv();
    if (!next.ok()) {
      if (!rpc::IsEndOfStream(next.error())) return next.error();
      break;
    }
    if (next.value().item_case() != ::StoreRequest::kContent)
      return errors::New("unexpected StoreRequest item, expected Content");
    const std::string& content = next.value().content();
    if (Error err = WriteAll(tmp.get(), content.data(), content.size(), path))
      return errors::Wrap("failed to write content", err);
  }

  // The client has sent everything: give the file its final mode and owner,
  // make it durable and put it in place. A replaced regular file passes on
  // its mode and owner; a replaced link passes on nothing of its target.
  mode_t mode = regular ? (st.st_mode & 07777) : (0644 & ~CurrentUmask());
  if (regular && ::geteuid() == 0 && ::fchown(tmp.get(), st.st_uid, st.st_gid) != 0)
    return errors::Wrap("failed to write content", util::NewSysError("chown", path, errno));
  if (::fchmod(tmp.get(), mode) != 0)
    return errors::Wrap("failed to write content", util::NewSysError("chmod", path, errno));
  if (::fsync(tmp.get()) != 0) return errors::Wrap("failed to write content", util::NewSysError("sync", path, errno));
  if (tmp.Close() != 0) return errors::Wrap("failed to write content", util::NewSysError("close", path, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return errors::Wrap("failed to write content", util::NewSysError("rename", path, errno));
  renamed = true;
  return stream.SendAndClose(targetagentproto::Empty());
}

}  // namespace lumetra::filetransfer
