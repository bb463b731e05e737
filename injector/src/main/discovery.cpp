#include "injector/src/main/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "injector/src/main/text.h"
#include "jni/src/jvmti/utf8.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::injector {

namespace {

constexpr std::string_view kPerfDataPrefix = "hsperfdata_";

class Dir {
 public:
  explicit Dir(const std::string& path) : d_(::opendir(path.c_str())) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// The next entry other than "." and "..", nullptr at the end; errno tells a
// failed read from the end.
dirent* next_entry(DIR* d) {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) return nullptr;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") return e;
  }
}

std::string proc_path(std::int32_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + rest; }

// A listening attach socket: a socket owned by the process's user or root.
// The JVM makes the socket itself, so a link at its name is somebody else's
// plant and never followed.
bool socket_ready(const std::string& socket_path, std::int32_t pid) {
  struct stat s {};
  if (::lstat(socket_path.c_str(), &s) != 0 || !S_ISSOCK(s.st_mode)) return false;
  struct stat p {};
  if (::stat(proc_path(pid, "").c_str(), &p) != 0) return false;
  return s.st_uid == 0 || s.st_uid == p.st_uid;
}

bool socket_present(const std::string& socket_path) {
  struct stat s {};
  return ::lstat(socket_path.c_str(), &s) == 0;
}

// The user, groups and thread group of a process, from its status.
struct ProcessIds {
  uid_t uid = 0;
  std::set<gid_t> groups;
  std::int32_t tgid = 0;
  // The pid as the process's own pid namespace numbers it, by which the
  // JVM names its socket and looks for the trigger.
  std::int32_t own_pid = 0;
};

std::optional<ProcessIds> process_ids(std::int32_t pid) {
  std::ifstream status(proc_path(pid, "/status"));
  ProcessIds ids;
  bool have_uid = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    if (line.rfind("Uid:", 0) == 0) {
      unsigned long real = 0, effective = 0;
      if (!(fields >> real >> effective)) return std::nullopt;
      ids.uid = static_cast<uid_t>(effective);
      have_uid = true;
    } else if (line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) {
      for (unsigned long gid; fields >> gid;) ids.groups.insert(static_cast<gid_t>(gid));
    } else if (line.rfind("Tgid:", 0) == 0) {
      if (!(fields >> ids.tgid)) return std::nullopt;
    } else if (line.rfind("NSpid:", 0) == 0) {
      // Outermost namespace first, the process's own last.
      for (std::int32_t nested; fields >> nested;) ids.own_pid = nested;
    }
  }
  if (!have_uid || ids.tgid <= 0) return std::nullopt;
  if (ids.own_pid <= 0) ids.own_pid = pid;  // a kernel that does not say
  return ids;
}

// Whether the process's user may create files in the folder `st`
// describes, by the folder's owner, group and mode.
bool owner_may_write(const struct stat& st, const ProcessIds& ids) {
  if (ids.uid == 0) return true;
  if (st.st_uid == ids.uid) return (st.st_mode & S_IWUSR) != 0;
  if (ids.groups.count(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

// The trigger files made and not yet removed, by their folder and name, so
// that an interrupt removes them too.
struct PendingTriggers {
  std::mutex mutex;
  std::map<std::pair<int, std::string>, bool> files;
};

PendingTriggers& pending_triggers() {
  static PendingTriggers* triggers = new PendingTriggers;
  return *triggers;
}

// A trigger file made in an open folder: removed when this ends, whichever
// way the attach goes.
class TriggerFile {
 public:
  // Makes the file `name` in `folder` anew and enters it, in one step under
  // the lock, so that an interrupt finds every file made: whatever sits at
  // the name is removed (a link, never its target) and the file is created
  // without following links. Made as root, it is given to `owner`.
  static Result<std::unique_ptr<TriggerFile>> create(util::UniqueFd folder, const std::string& name, uid_t owner) {
    std::lock_guard<std::mutex> lock(pending_triggers().mutex);
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return InjectorError::system(errno);
    const util::UniqueFd file(
        ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return InjectorError::system(errno);
    pending_triggers().files[{folder.get(), name}] = true;
    std::unique_ptr<TriggerFile> trigger(new TriggerFile(std::move(folder), name));
    if (::geteuid() == 0 && ::fchown(file.get(), owner, static_cast<gid_t>(-1)) != 0) {
      const int error = errno;
      (void)::unlinkat(trigger->folder_.get(), name.c_str(), 0);
      pending_triggers().files.erase({trigger->folder_.get(), name});
      return InjectorError::system(error);
    }
    return trigger;
  }
  ~TriggerFile() { (void)remove(); }
  TriggerFile(const TriggerFile&) = delete;
  TriggerFile& operator=(const TriggerFile&) = delete;

  Status remove() {
    std::lock_guard<std::mutex> lock(pending_triggers().mutex);
    auto at = pending_triggers().files.find({folder_.get(), name_});
    if (at == pending_triggers().files.end()) return Ok();
    pending_triggers().files.erase(at);
    if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) return InjectorError::system(errno);
    return Ok();
  }

 private:
  TriggerFile(util::UniqueFd folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

  util::UniqueFd folder_;
  std::string name_;
};

Status check_catches_sigquit(std::int32_t pid) {
  std::ifstream status(proc_path(pid, "/status"));
  std::string line;
  while (status && std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    std::istringstream mask_text(line.substr(7));
    unsigned long long mask = 0;
    if (!(mask_text >> std::hex >> mask)) break;
    if ((mask & (1ULL << (SIGQUIT - 1))) != 0) return Ok();
    return InjectorError::make(ErrorKind::Other,
                               "process " + std::to_string(pid) + " does not catch SIGQUIT and cannot be attached");
  }
  return InjectorError::make(ErrorKind::Other, "could not read the signal mask of process " + std::to_string(pid));
}

}  // namespace

Result<std::set<std::int32_t>> scan_jvms(const std::filesystem::path& root) {
  Dir top(root.string());
  if (!top.get()) return InjectorError::system(errno);
  std::set<std::int32_t> pids;
  while (dirent* e = next_entry(top.get())) {
    const std::string name = e->d_name;
    const std::string dir = (root / name).string();
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) continue;
    if ((ds.st_mode & 0222) == 0) continue;
    if (jvmti::check_utf8(name) || name.size() < kPerfDataPrefix.size() ||
        name.compare(0, kPerfDataPrefix.size(), kPerfDataPrefix) != 0) {
      continue;
    }
    Dir perf(dir);
    if (!perf.get()) return InjectorError::system(errno);
    for (;;) {
      dirent* f = next_entry(perf.get());
      if (!f) {
        if (errno != 0) return InjectorError::system(errno);
        break;
      }
      const std::string file_name = f->d_name;
      // A JVM writes a plain file; a link could lend any file's owner to
      // the check below.
      struct stat fs {};
      if (::lstat((dir + "/" + file_name).c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
      if (jvmti::check_utf8(file_name)) continue;
      auto pid = parse_i32(file_name);
      // No JVM has a pid of 0 or below: such a name is nobody's JVM, and
      // would only fail its attach again after every scan.
      if (!pid || *pid <= 0) continue;
      // A JVM writes its own file; a file naming another user's process is
      // somebody else's plant.
      // A file naming no process (one that ended, or a planted name) is
      // no JVM to report.
      struct stat ps {};
      if (::stat(proc_path(*pid, "").c_str(), &ps) != 0 || ps.st_uid != fs.st_uid) continue;
      // A JVM's file names its process; a thread's id also resolves under
      // /proc, and would let one process pass for as many JVMs as it has
      // threads.
      const auto ids = process_ids(*pid);
      if (!ids || ids->tgid != *pid) continue;
      pids.insert(*pid);
    }
  }
  return pids;
}

Result<JvmConnection> attach_to_jvm(std::int32_t pid, const AttachWait& wait, std::ostream* out) {
  const auto not_found = [] { return InjectorError::make(ErrorKind::NotFound, "Socket file not found"); };
  if (pid <= 0) return InjectorError::make(ErrorKind::NotFound, "Unable to find writable directory");
  // The JVM's socket is served by the JVM's process as the JVM's user, and
  // every exchange checks that it is.
  const auto ids = process_ids(pid);
  if (!ids) return InjectorError::make(ErrorKind::NotFound, "Unable to find writable directory");
  // A JVM in a container names its socket and trigger by its pid there.
  const std::string own_pid = std::to_string(ids->own_pid);
  const std::string socket_path = proc_path(pid, "/root/tmp/.java_pid" + own_pid);
  const auto started = process_start_time(ids->tgid);
  if (!started) return InjectorError::make(ErrorKind::NotFound, "Unable to find writable directory");
  const JvmPeer peer{ids->tgid, static_cast<std::uint32_t>(ids->uid), *started};
  if (socket_present(socket_path)) {
    if (!socket_ready(socket_path, pid)) return not_found();
    return JvmConnection(socket_path, peer, out);
  }

  // The trigger goes where the JVM's own user may create files: its working
  // folder, else its /tmp. A folder only others may write to is never
  // touched, and the file is made as the JVM's user's.
  util::UniqueFd folder;
  for (const std::string& candidate : {proc_path(pid, "/cwd"), proc_path(pid, "/root/tmp")}) {
    util::UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && owner_may_write(st, *ids)) {
      folder = std::move(fd);
      break;
    }
  }
  if (!folder) return InjectorError::make(ErrorKind::NotFound, "Unable to find writable directory");
  if (auto caught = check_catches_sigquit(pid); !caught) return caught.error();

  auto made = TriggerFile::create(std::move(folder), ".attach_pid" + own_pid, ids->uid);
  if (!made) return made.error();
  TriggerFile& trigger = **made;

  ::kill(pid, SIGQUIT);
  for (int i = 0; i < wait.tries; ++i) {
    std::this_thread::sleep_for(wait.interval);
    if (socket_present(socket_path)) {
      if (auto removed = trigger.remove(); !removed) return removed.error();
      if (!socket_ready(socket_path, pid)) return not_found();
      return JvmConnection(socket_path, peer, out);
    }
  }
  if (auto removed = trigger.remove(); !removed) return removed.error();
  return not_found();
}

void remove_pending_attach_triggers() {
  PendingTriggers& triggers = pending_triggers();
  // Taken for good: the process is about to end.
  triggers.mutex.lock();
  for (const auto& [at, pending] : triggers.files) ::unlinkat(at.first, at.second.c_str(), 0);
  triggers.files.clear();
}

}  // namespace lumetra::injector
