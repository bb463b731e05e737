#include "tessan-agent/filetransfer/filetransfer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/rpc/rpc.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fd/parentdir.h"
#include "quarv-engine/util/fd/rename.h"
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
    const ssize_t w = util::RetryOnEINTR([&] { return ::write(fd, data, n); });
    if (w < 0) {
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

// ---- the record of StoreFile's temporary files

// The room a temporary name takes beyond the part of the destination's name
// it carries: ".", "." and "<pid>-<random>.tmp" (util/fd/rename.h).
constexpr std::size_t kTempNameRoom = 24;

// Whether `base` is a name StoreFile gives its temporary files: the shared
// ".<name>.<pid>-<random>.tmp", or ".<name>.XXXXXX" (six letters or digits)
// of agents before it, which a record they left may still name.
bool TemporaryName(std::string_view base) {
  constexpr std::size_t kLegacySuffixLength = 6;
  if (base.size() > 4 && base.substr(base.size() - 4) == ".tmp") {
    const std::size_t dot = base.rfind('.', base.size() - 5);
    if (dot != std::string_view::npos && dot > 1 && util::TempNameWriter(base, base.substr(1, dot - 1)) > 0) {
      return true;
    }
  }
  if (base.size() < kLegacySuffixLength + 3 || base[0] != '.') return false;
  const std::size_t dot = base.size() - kLegacySuffixLength - 1;
  if (base[dot] != '.') return false;
  for (std::size_t i = dot + 1; i < base.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(base[i])) == 0) return false;
  }
  return true;
}

// The names of the temporary files StoreFile makes, each written (as an
// absolute path ended by a NUL byte) before the file is created, so that a
// killed agent's temporary files can be found by the next agent
// (RemoveRecordedTemporaries). The record exists only while some call holds
// a temporary file: it is made for the first and removed after the last.
// Recording is best effort: when the record cannot be written (a file of
// another user planted under its name, a full disk) the transfer goes on
// without it.
class TemporariesRecord {
 public:
  void SetPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    path_ = path;
    stopped_ = false;
  }

  // Nothing new is noted. A record that still names a held temporary file
  // (of a call a forced stop abandoned) stays until that call lets go of
  // it, or for the next agent when the process ends first.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }

  // Whether names may be noted at all (the path of the record is known).
  bool Active() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !path_.empty();
  }

  // Notes `temp` (absolute) before it is created.
  void Add(const std::string& temp) {
    std::lock_guard<std::mutex> lock(mu_);
    ++live_;
    if (path_.empty() || (stopped_ && fd_ < 0)) return;
    if (fd_ < 0) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
      struct stat st {};
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                      (st.st_mode & 077) != 0)) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) return;
      fd_ = fd;
    }
    std::string entry = temp;
    entry.push_back('\0');
    // One write with O_APPEND: entries are never interleaved.
    util::RetryOnEINTR([&] { return ::write(fd_, entry.data(), entry.size()); });
  }

  // The temporary file noted by Add is gone (renamed or removed).
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_ == 0 || --live_ > 0 || fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  mutable std::mutex mu_;
  std::string path_;
  bool stopped_ = false;
  int fd_ = -1;
  int live_ = 0;
};

TemporariesRecord& Record() {
  static TemporariesRecord* record = new TemporariesRecord();
  return *record;
}

// Creates StoreFile's temporary file beside the destination `name` in the
// directory open on `dir` (whose path is `dir_path`), mode 0600, under the
// writers' shared temporary name, after noting that name in the record;
// the temporary files that killed writers of the same name left there go
// first. Sets `*temp` to its name in that directory and `*temp_path` to its
// path; -1 with errno set on failure (nothing is then held in the record).
// The caller calls Done of the record once the file is gone.
int CreateTemporary(int dir, const std::string& dir_path, std::string base, std::string* temp,
                    std::string* temp_path) {
  // A name near the longest the directory allows gives its temporary file
  // only as much of itself as fits.
  long name_max = ::fpathconf(dir, _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(name_max) - std::min<std::size_t>(name_max, kTempNameRoom);
  if (base.size() > std::min(room, util::kTempNameBaseLimit)) base.resize(std::min(room, util::kTempNameBaseLimit));
  (void)util::SweepDeadTempsAt(dir, base);
  // The record names files absolutely: the next agent may work elsewhere.
  std::string cwd;
  if (!util::IsAbsPath(dir_path) && Record().Active()) cwd = util::AbsPath(".");
  const int fd = util::CreateTempAtNoting(dir, base, temp, [&](const std::string& name, bool failed) {
    if (failed) {
      Record().Done();
      return;
    }
    *temp_path = util::JoinPath({dir_path, name});
    Record().Add(cwd.empty() ? *temp_path : util::JoinPath({cwd, *temp_path}));
  });
  return fd;
}

// Waits until a non-blocking descriptor has something to read or the call
// has ended. The call's end (cancellation, deadline, server stop) is
// signalled on an event descriptor polled beside the file, so it is noticed
// at once, not at the next tick of a timer.
class ReadWaiter {
 public:
  // The callback shares the event descriptor: one that runs on another
  // thread while this waiter goes away still writes to the descriptor it
  // was given, never to a number reused since.
  explicit ReadWaiter(const Context& ctx)
      : ctx_(ctx), event_(std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    if (event_->get() >= 0) {
      remove_ = ctx_.AfterDone([event = event_] {
        const uint64_t one = 1;
        (void)!::write(event->get(), &one, sizeof one);
      });
    }
  }
  ReadWaiter(const ReadWaiter&) = delete;
  ReadWaiter& operator=(const ReadWaiter&) = delete;
  ~ReadWaiter() {
    if (remove_) remove_();
  }

  // Null once `fd` is readable (or has hung up, which the next read
  // reports); the context's error once the call has ended.
  Error Wait(int fd, const std::string& path) {
    const int efd = event_->get();
    for (;;) {
      if (Error err = ctx_.Err()) return err;
      pollfd pfds[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
      // Without an event descriptor the call's end is looked at every
      // tenth of a second.
      const int n = ::poll(pfds, efd >= 0 ? 2 : 1, efd >= 0 ? -1 : 100);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::NewSysError("poll", path, errno);
      }
      if (pfds[0].revents != 0) return nullptr;
    }
  }

 private:
  Context ctx_;
  std::shared_ptr<Fd> event_;
  std::function<void()> remove_;
};

}  // namespace

Error RefuseNul(const std::string& path) {
  if (path.find('\0') == std::string::npos) return nullptr;
  return rpc::NewStatus(grpc::StatusCode::INVALID_ARGUMENT, "invalid path: contains a NUL byte");
}

Error CommonFileTransferManager::RetrieveFile(const ::FileRequest& req,
                                              targetagentproto::TargetAgent_RetrieveFileServer& stream) {
  if (Error err = RefuseNul(req.path())) return err;
  const std::string path = util::CleanPath(req.path());
  // Opened without waiting: a FIFO (or a device whose open blocks) would
  // otherwise hold this call's thread in open(), where no cancellation and no
  // server stop can reach it.
  // A terminal never becomes the agent's controlling terminal by being read:
  // its hang-up would then end the agent.
  // The file is looked up in the directory its path names now, as every
  // file call of the agent does.
  util::ParentDir dir = util::OpenParentDir(path);
  if (!dir.fd) return errors::Wrap("failed to open file", util::NewSysError("open", path, dir.err));
  Fd fd(::openat(dir.fd.get(), dir.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errors::Wrap("failed to open file", util::NewSysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::Wrap("failed to open file", util::NewSysError("stat", path, errno));
  // Directories go on to the read, which reports them as such.
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISDIR(st.st_mode))
    return errors::New("not a regular file: " + path);
  // The descriptor stays non-blocking: a character device with nothing to
  // read (a terminal, a pty) answers "try again", and the call then waits
  // for input or for its own end, whichever comes first (ReadWaiter).
  // Regular files and directories ignore the flag.
  // The file is read straight into the message's bytes: no copy between the
  // read and the serialisation of the chunk.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::size_t size =
      req.chunk_size() == 0 ? kChunkSize : std::min<std::size_t>(req.chunk_size(), kMaxChunkSize);
  // A regular file is sent as far as it reached when the call began: one
  // that grows meanwhile (a log being written) would otherwise keep the call
  // going until its deadline. Files whose size says nothing of their
  // content (those of /proc report none) are read to their end.
  const bool bounded = S_ISREG(st.st_mode) && st.st_size > 0;
  std::size_t left = bounded ? static_cast<std::size_t>(st.st_size) : 0;
  std::unique_ptr<ReadWaiter> waiter;
  ::FileContent chunk;
  std::string& content = *chunk.mutable_content();
  for (;;) {
    if (Error err = stream.context().Err()) return err;
    if (bounded && left == 0) return nullptr;
    const std::size_t want = bounded ? std::min(size, left) : size;
    content.resize(want);
    ssize_t n = ::read(fd.get(), content.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waiter) waiter = std::make_unique<ReadWaiter>(stream.context());
        if (Error err = waiter->Wait(fd.get(), path)) {
          if (Error ended = stream.context().Err()) return ended;
          return errors::Wrap("file read error", err);
        }
        continue;
      }
      return errors::Wrap("file read error", util::NewSysError("read", path, errno));
    }
    if (n == 0) return nullptr;
    content.resize(static_cast<std::size_t>(n));
    if (bounded) left -= static_cast<std::size_t>(n);
    if (Error err = stream.Send(chunk)) return errors::Wrap("failed to send chunk", err);
  }
}

namespace {

Error SharedFileRefused(const std::string& path) {
  return errors::Wrap("failed to open file",
                      errors::New("open " + path + ": has other hard links; appending through it is refused"));
}

}  // namespace

Error CommonFileTransferManager::StoreFile(targetagentproto::TargetAgent_StoreFileServer& stream) {
  auto first = stream.Recv();
  if (!first.ok()) return errors::Wrap("failed to receive OpenFileRequest", first.error());
  if (first.value().item_case() != ::StoreRequest::kOpen) return errors::New("first message must be OpenFileRequest");
  const ::OpenFileRequest& open = first.value().open();
  if (Error err = RefuseNul(open.path())) return err;
  const std::string path = util::CleanPath(open.path());

  if (!Busy().Claim(path)) return errors::New("another transfer is already writing \"" + path + "\"");
  util::ScopeCleaner release([&] { Busy().Release(path); });

  // The new content replaces the name the caller gave, never what a symbolic
  // link there points to: a link planted at the destination is replaced by
  // the new regular file and its target stays as it was. Only the last
  // element is looked at this way; the directories above resolve as usual,
  // once: the directory found now is where the old file is read, the
  // temporary file made, owned, renamed and removed, even when a directory
  // above is swapped for a link meanwhile.
  util::ParentDir dir = util::OpenParentDir(path);
  // A missing parent directory is reported against the destination.
  if (!dir.fd) return errors::Wrap("failed to open file", util::NewSysError("open", path, dir.err));
  const int dfd = dir.fd.get();
  const char* name = dir.name.c_str();
  struct stat st {};
  bool exists = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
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
  // A regular file with other names may be another user's file linked
  // here: it passes on neither its content nor its owner and mode, as a
  // symbolic link does not.
  const bool shared = regular && st.st_nlink > 1;
  if (shared && open.append()) return SharedFileRefused(path);
  if (regular && ::faccessat(dfd, name, W_OK, AT_EACCESS) != 0)
    return errors::Wrap("failed to open file", util::NewSysError("open", path, errno));

  std::string temp, temp_path;
  Fd tmp(CreateTemporary(dfd, dir.dir, dir.name, &temp, &temp_path));  // created 0600
  if (tmp.get() < 0) {
    int e = errno;
    return errors::Wrap("failed to open file", util::NewSysError("open", path, e));
  }
  bool renamed = false;
  util::ScopeCleaner remove_temp([&] {
    if (!renamed) ::unlinkat(dfd, temp.c_str(), 0);
    Record().Done();
  });

  if (regular && open.append()) {
    // The old content comes only from the regular file the path itself
    // names; a link swapped in since the check above makes the open fail.
    Fd src(::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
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
    if (now.st_nlink > 1) return SharedFileRefused(path);
    st = now;
    std::vector<char> buf(kChunkSize);
    for (;;) {
      const ssize_t n = util::RetryOnEINTR([&] { return ::read(src.get(), buf.data(), buf.size()); });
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
  const bool inherits = regular && !shared;
  mode_t mode = inherits ? (st.st_mode & 07777) : (0644 & ~CurrentUmask());
  if (inherits && ::geteuid() == 0 && ::fchown(tmp.get(), st.st_uid, st.st_gid) != 0)
    return errors::Wrap("failed to write content", util::NewSysError("chown", path, errno));
  if (::fchmod(tmp.get(), mode) != 0)
    return errors::Wrap("failed to write content", util::NewSysError("chmod", path, errno));
  if (::fsync(tmp.get()) != 0) return errors::Wrap("failed to write content", util::NewSysError("sync", path, errno));
  if (tmp.Close() != 0) return errors::Wrap("failed to write content", util::NewSysError("close", path, errno));
  // The rename lasts only once the folder is synced too.
  const util::PlaceFailure placed = util::RenameIntoPlaceAt(dfd, temp, dir.name);
  if (placed && std::string_view(placed.step) == "rename")
    return errors::Wrap("failed to write content", util::NewSysError("rename", path, placed.err));
  renamed = true;
  if (placed) return errors::Wrap("failed to write content", util::NewSysError("sync", dir.dir, placed.err));
  return stream.SendAndClose(targetagentproto::Empty());
}

void RecordTemporariesIn(const std::string& record_path) { Record().SetPath(record_path); }

void StopRecordingTemporaries() { Record().Stop(); }

Error RemoveRecordedTemporaries(const std::string& record_path, std::chrono::system_clock::time_point before,
                                std::vector<std::string>* removed) {
  Fd fd(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return util::NewSysError("open", record_path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::NewSysError("stat", record_path, errno);
  // Only a record this user wrote and nobody else could have is believed.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return errors::New("record of temporary files " + record_path + ": not a private file of this user");
  std::string text;
  std::vector<char> buf(kChunkSize);
  for (;;) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return util::NewSysError("read", record_path, errno);
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  fd.Close();

  std::vector<Error> errs;
  std::set<std::string> seen;
  std::size_t start = 0;
  // An entry cut short by the kill has no NUL after it and is left out.
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string temp = text.substr(start, end - start);
    if (!seen.insert(temp).second) continue;
    const std::string base = util::BasePath(temp);
    if (!util::IsAbsPath(temp) || util::CleanPath(temp) != temp || !TemporaryName(base)) continue;
    const std::string dir = util::DirPath(temp);
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) continue;
    struct stat t {};
    if (::fstatat(dfd.get(), base.c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Still the file StoreFile made: a regular file of this user, last
    // written before this agent began.
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(t.st_mtim.tv_nsec)));
    if (!S_ISREG(t.st_mode) || t.st_uid != ::geteuid() || mtime >= before) continue;
    if (::unlinkat(dfd.get(), base.c_str(), 0) != 0) {
      if (errno != ENOENT) errs.push_back(util::NewSysError("remove", temp, errno));
      continue;
    }
    if (removed) removed->push_back(temp);
  }
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT)
    errs.push_back(util::NewSysError("remove", record_path, errno));
  return errors::Join(std::move(errs));
}

}  // namespace lumetra::filetransfer
