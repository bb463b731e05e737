/*
 * Decides whether a daemon runs from two facts: whether the lifetime lock file is locked, and what
 * the JSON record says. Both locks are opened by OpenLockFile and tried by TryLock;
 * AcquireStateLock repeats the attempt, AcquireLifetimeLock makes one. FindRunningDaemon and
 * RemoveIfStopped take the state lock first, then judge the record by the lifetime lock, and give
 * the state lock back on every way out. The locks are advisory, so this holds only among processes
 * that take them in the same order.
 */
#include "quarv-cli/service/daemonstate/daemonstate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::daemonstate {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr auto kRetryInterval = std::chrono::milliseconds(100);


// The state directory, created (0700) when missing. Under a user's home it
// is that user's whoever makes it (root under sudo with the user's HOME
// kept), so that their own commands can use it afterwards.
Result<std::string> EnsureStateDir() {
  auto dir = userdirs::StateDir();
  if (!dir.ok()) return dir.error();
  if (auto err = util::MakeUserFolders(*dir, kDirMode)) return err;
  return *dir;
}

// A lock file, open, with mode 0600.
struct LockFile {
  util::UniqueFd fd;
  std::string path;
};

// Opens the lock file (making it when missing, never through a link of
// another user; one root makes in a user's folder is that user's) and sets
// its mode.
Result<LockFile> OpenLockFile(const char* name) {
  auto dir = EnsureStateDir();
  if (!dir.ok()) return dir.error();
  std::string path = util::JoinPath({*dir, name});
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return file.error();
  auto fd = file->OpenBeside("", kFileMode);
  if (!fd.ok()) return fd.error();
  // Set on the open descriptor at every use: the mode given at creation is cut by the umask and
  // does not touch a file that is already there.
  if (::fchmod(fd->get(), kFileMode) != 0) return util::NewSysError("chmod", path, errno);
  return LockFile{std::move(fd).value(), std::move(path)};
}

// Exactly one of the three is set, so a caller can tell a lock in use (wait or report) from a
// failing call (give up).
struct TryResult {
  bool held = false;
  bool busy = false;
  Error err;
};

// One non-blocking attempt at an exclusive lock on the open lock file.
TryResult TryLock(const LockFile& file) {
  // With LOCK_NB a taken lock fails with EWOULDBLOCK at once, so the waiting stays with the
  // caller, who can end it through a context.
  if (util::RetryOnEINTR([&] { return ::flock(file.fd.get(), LOCK_EX | LOCK_NB); }) == 0) return {true, false, nullptr};
  if (errno == EWOULDBLOCK) return {false, true, nullptr};
  return {false, false, util::NewSysError("flock", file.path, errno)};
}

bool IsDecodeError(const Error& err) {
  // Everything the JSON reader reports (syntax, a member of the wrong type,
  // a number that does not fit) is a decoding failure of the record; only
  // operating-system errors are not.
  return err && util::ErrnoOf(err) == 0;
}

}  // namespace

// Built once, on the first call, and returned by reference, so callers can compare against the
// same error object each time.
const Error& ErrInvalidDaemonMetadata() {
  static const Error& err = errors::Immortal(errors::New("invalid daemon metadata"));
  return err;
}

const Error& ErrNoRunningDaemon() {
  static const Error& err = errors::Immortal(errors::New("no running daemon"));
  return err;
}

const Error& ErrDaemonAlreadyRunning() {
  static const Error& err = errors::Immortal(errors::New("daemon is already running"));
  return err;
}

// ---------------------------------------------------------------- record

Error Daemon::validate() const {
  if (Host.empty()) return errors::New("host must not be empty");
  // The port has 64 bits, so 65536 arrives here as it is and is refused instead of wrapping to 0.
  if (ServerPort < 1 || ServerPort > 65535) return errors::New("server port must be between 1 and 65535");
  return nullptr;
}

util::OrderedJSON Daemon::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["host"] = Host;
  j["server_port"] = ServerPort;
  return j;
}

Error Daemon::FromJSON(const util::JSONObjectReader& r) {
  // A missing member is no error here: the field keeps its default (empty or 0), which validate
  // then refuses.
  if (auto err = r.Get("host", Host)) return err;
  return r.Get("server_port", ServerPort);
}

Result<Daemon> Store::Read() const {
  // Read as the user's file it is: a link another user controls (root with
  // that user's state folder) is refused before anything is read through it.
  auto file = util::UserFile::Open(path_);
  if (!file.ok()) return file.error();
  // A folder at this path is reported as EISDIR. That error carries an errno, so FindRunningDaemon
  // passes it on instead of removing the entry as a broken record. When fstatat fails, the read
  // below reports the reason.
  if (struct stat st {}; file->DirFd() >= 0 &&
                         ::fstatat(file->DirFd(), file->Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode)) {
    return util::NewSysError("read", path_, EISDIR);
  }
  auto content = file->Read();
  if (!content.ok()) return content.error();
  if (!content->exists) return util::NewSysError("open", path_, ENOENT);
  const std::string& data = content->data;
  Daemon d;
  if (!data.empty()) {
    auto decoded = util::DecodeJSON<Daemon>(data);
    if (!decoded.ok()) {
      // The sentinel goes around the reason: errors::Is finds it, and the text still names the
      // cause.
      if (IsDecodeError(decoded.error())) return errors::WrapSentinel(ErrInvalidDaemonMetadata(), decoded.error());
      return decoded.error();
    }
    d = std::move(decoded).value();
  }
  if (auto err = d.validate()) return errors::WrapSentinel(ErrInvalidDaemonMetadata(), err);
  return d;
}

Error Store::Write(const std::string& host, int64_t port) const {
  Daemon d{host, port};
  if (auto err = d.validate()) return errors::WrapSentinel(ErrInvalidDaemonMetadata(), err);
  if (auto err = util::MakeUserFolders(util::DirPath(path_), kDirMode)) return err;
  auto data = util::EncodeJSON(d);
  if (!data.ok()) return data.error();
  return util::WriteUserFileAtomic(path_, *data, kFileMode);
}

Error Store::Remove() const {
  if (Error gone = util::RemoveUserFile(path_); gone && !util::IsNotExist(gone)) return gone;
  return nullptr;
}

// Only works out the path; the directory may not exist until Write makes it.
Result<Store> NewStore() {
  auto dir = userdirs::StateDir();
  if (!dir.ok()) return dir.error();
  return Store(util::JoinPath({*dir, kDaemonFileName}));
}

// ---------------------------------------------------------------- locks

Lock::Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  // Without this check a self-move would release the very lock it is meant to keep.
  if (this != &other) {
    (void)Release();
    // The source is left with -1, so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

Error Lock::Release() {
  if (fd_ < 0) return nullptr;
  Error err;
  if (::flock(fd_, LOCK_UN) != 0) err = util::NewSysError("flock", path_, errno);
  ::close(fd_);  // closing drops the lock in any case
  // Cleared even when the unlock failed; a second Release or the destructor could otherwise close
  // a descriptor number that has been reused since.
  fd_ = -1;
  return err;
}

Result<Lock> AcquireStateLock(const Context& ctx) {
  auto file = OpenLockFile(kStateLockFileName);
  if (!file.ok()) return file.error();
  for (;;) {
    // The attempt comes before the wait, so a free lock is taken even when the context has already
    // ended.
    TryResult t = TryLock(*file);
    if (t.err) return t.err;
    // The Lock takes over the descriptor; were it left in the LockFile, it would be closed on
    // return and the lock lost.
    if (t.held) return Lock(file->fd.release(), file->path);
    if (ctx.WaitFor(kRetryInterval)) return ctx.Err();
  }
}

Result<Lock> AcquireLifetimeLock() {
  auto file = OpenLockFile(kLifetimeLockFileName);
  if (!file.ok()) return file.error();
  TryResult t = TryLock(*file);
  if (t.err) return t.err;
  if (t.busy) return ErrDaemonAlreadyRunning();
  return Lock(file->fd.release(), file->path);
}

// An flock belongs to the open file and each call opens anew, so a lock held elsewhere in this
// same process counts as held too.
Result<bool> LifetimeLockHeld() {
  auto lock = AcquireLifetimeLock();
  if (!lock.ok()) {
    if (errors::Is(lock.error(), ErrDaemonAlreadyRunning())) return true;
    return lock.error();
  }
  if (auto err = lock->Release()) return err;
  return false;
}

// ---------------------------------------------------------------- discovery

Result<Daemon> FindRunningDaemon(const Context& ctx) {
  auto state = AcquireStateLock(ctx);
  if (!state.ok()) return state.error();
  auto store = NewStore();
  if (!store.ok()) {
    (void)state->Release();
    return store.error();
  }
  auto held = LifetimeLockHeld();
  if (!held.ok()) {
    (void)state->Release();
    return held.error();
  }
  auto record = store->Read();
  if (!record.ok()) {
    const Error read_err = record.error();
    // Only a missing or invalid record may be treated as a leftover. After another failure, such
    // as EACCES, the file may be good, so it stays.
    if (!util::IsNotExist(read_err) && !errors::Is(read_err, ErrInvalidDaemonMetadata())) {
      (void)state->Release();
      return read_err;
    }
    if (*held) {
      Error released = state->Release();
      return errors::Join(
          {errors::Wrap("daemon is running but its metadata is unavailable", read_err), released});
    }
    // The lock is free, so the record is a dead daemon's. The read error is reported only if the
    // clean-up fails as well.
    Error removed = store->Remove();
    Error released = state->Release();
    if (removed || released) return errors::Join({read_err, removed, released});
    return ErrNoRunningDaemon();
  }
  if (*held) {
    if (auto err = state->Release()) return err;
    return record;
  }
  Error removed = store->Remove();
  Error released = state->Release();
  if (removed || released) return errors::Join({removed, released});
  return ErrNoRunningDaemon();
}

Error RemoveIfStopped(const Context& ctx, const std::string& host, int64_t port) {
  auto store = NewStore();
  if (!store.ok()) return store.error();
  for (;;) {
    auto state = AcquireStateLock(ctx);
    if (!state.ok()) return state.error();
    auto record = store->Read();
    if (!record.ok()) {
      if (util::IsNotExist(record.error())) return state->Release();
      Error released = state->Release();
      return errors::Join({record.error(), released});
    }
    // Another address means that another daemon has written the record since. The host is compared
    // as text.
    if (record->Host != host || record->ServerPort != port) return state->Release();

    // Getting this lock shows that the daemon has ended, and holding it through Remove keeps a new
    // daemon from starting and losing its fresh record.
    auto lifetime = AcquireLifetimeLock();
    if (lifetime.ok()) {
      Error removed = store->Remove();
      Error released_lifetime = lifetime->Release();
      Error released_state = state->Release();
      return errors::Join({removed, released_lifetime, released_state});
    }
    if (!errors::Is(lifetime.error(), ErrDaemonAlreadyRunning())) {
      Error released = state->Release();
      return errors::Join({lifetime.error(), released});
    }
    // The daemon is still alive: let others in while it winds down.
    if (auto err = state->Release()) return err;
    // The pause is made without the state lock, and the next round reads the record anew because
    // it may have changed meanwhile.
    if (ctx.WaitFor(kRetryInterval)) return ctx.Err();
  }
}

}  // namespace lumetra::daemonstate
