#include "injector/src/main/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "injector/src/main/text.h"
#include "jni/src/jvmti/utf8.h"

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

bool has_write_bit(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 && (s.st_mode & 0222) != 0;
}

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

Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return InjectorError::system(errno);
  return Ok();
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
      if (!pid) continue;
      // A JVM writes its own file; a file naming another user's process is
      // somebody else's plant.
      struct stat ps {};
      if (*pid > 0 && ::stat(proc_path(*pid, "").c_str(), &ps) == 0 && ps.st_uid != fs.st_uid) continue;
      pids.insert(*pid);
    }
  }
  return pids;
}

Result<JvmConnection> attach_to_jvm(std::int32_t pid, const AttachWait& wait, std::ostream* out) {
  const std::string socket_path = proc_path(pid, "/root/tmp/.java_pid" + std::to_string(pid));
  const auto not_found = [] { return InjectorError::make(ErrorKind::NotFound, "Socket file not found"); };
  if (pid <= 0) return InjectorError::make(ErrorKind::NotFound, "Unable to find writable directory");
  if (socket_present(socket_path)) {
    if (!socket_ready(socket_path, pid)) return not_found();
    return JvmConnection(socket_path, out);
  }

  std::string trigger_dir;
  for (const std::string& candidate : {proc_path(pid, "/cwd"), proc_path(pid, "/root/tmp")}) {
    if (has_write_bit(candidate)) {
      trigger_dir = candidate;
      break;
    }
  }
  if (trigger_dir.empty()) return InjectorError::make(ErrorKind::NotFound, "Unable to find writable directory");
  if (auto caught = check_catches_sigquit(pid); !caught) return caught.error();

  // The directory may be writable by others: whatever sits at the trigger's
  // name is removed (a link, never its target) and the file is created anew
  // without following links.
  const std::string trigger = trigger_dir + "/.attach_pid" + std::to_string(pid);
  if (::unlink(trigger.c_str()) != 0 && errno != ENOENT) return InjectorError::system(errno);
  const int fd = ::open(trigger.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InjectorError::system(errno);
  ::close(fd);

  ::kill(pid, SIGQUIT);
  for (int i = 0; i < wait.tries; ++i) {
    std::this_thread::sleep_for(wait.interval);
    if (socket_present(socket_path)) {
      if (auto removed = remove_file(trigger); !removed) return removed.error();
      if (!socket_ready(socket_path, pid)) return not_found();
      return JvmConnection(socket_path, out);
    }
  }
  if (auto removed = remove_file(trigger); !removed) return removed.error();
  return not_found();
}

}  // namespace lumetra::injector
