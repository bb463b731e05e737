#pragma once
// Small fixtures shared by the host programs' tests: environment variables set
// for one scope, a private temporary directory, whole-file reads.

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumetra::testsupport {

// Sets (or, with nullopt, unsets) one environment variable and restores the
// old value when the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh 0700 directory under the system temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lumetra-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  std::string operator/(const std::string& rel) const { return Join(rel); }
  // Writes `data` to the relative path (parents created); returns the full
  // path. Throws when the file cannot be written whole (a full disk), so a
  // test never goes on with a fixture shorter than it asked for.
  std::string Write(const std::string& rel, const std::string& data) const;
  // Creates the relative directory (and parents); returns the full path.
  std::string Mkdir(const std::string& rel) const {
    std::string full = Join(rel);
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  std::string path_;
};

// `name` spelled in capitals: a spelling of another case, for tests that a
// name (a run ID, lower-case hex) is taken only as it is spelled. A name
// without a letter reads the same in capitals; its first character is then
// a capital letter instead, so that the spelling still differs.
inline std::string OtherCaseOf(const std::string& name) {
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == name && !upper.empty()) upper.front() = 'A';
  return upper;
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty when the two byte strings are equal; otherwise their sizes and the
// first byte where they differ. For comparing file contents of megabytes,
// whose whole text would bury the failure.
inline std::string BytesDiffer(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::string out = "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
                    "; first difference at byte " + std::to_string(at);
  auto byte = [](const std::string& s, size_t i) {
    return i < s.size() ? std::to_string(static_cast<unsigned char>(s[i])) : std::string("(end)");
  };
  return out + " (got " + byte(got, at) + ", want " + byte(want, at) + ")";
}

// Writes the whole file; throws when it cannot (no such folder, a full disk).
inline void WriteFile(const std::string& path, const std::string& data) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    const int err = errno;
    throw std::runtime_error("cannot write " + path + ": " + (err != 0 ? std::strerror(err) : "stream failed"));
  }
}

inline std::string TempDir::Write(const std::string& rel, const std::string& data) const {
  std::string full = Join(rel);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  WriteFile(full, data);
  return full;
}

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The ids of this process's threads, its /proc/self/task entries (the
// sanitizer runtime's own thread among them). None when the kernel's list
// could not be read whole.
inline std::optional<std::vector<pid_t>> ThreadIdsOfThisProcess() {
  std::error_code ec;
  std::vector<pid_t> ids;
  // Stepped without exceptions.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t tid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    ids.push_back(tid);
  }
  if (ec) return std::nullopt;
  return ids;
}

// The number of threads of this process (its /proc/self/task entries) that
// run its code. ThreadSanitizer's runtime starts a thread of its own when the
// process creates its first thread, and keeps it: with it, one thread more
// than the main one is the runtime's alone (any thread of ours would have
// started it too). It holds none of our locks, and the runtime itself makes
// a fork safe from it.
// 0 when the list could not be read: a caller that needs one thread alone
// refuses.
inline size_t ThreadsOfThisProcess() {
  const std::optional<std::vector<pid_t>> ids = ThreadIdsOfThisProcess();
  size_t n = ids ? ids->size() : 0;
  if (kThreadSanitizer && n >= 2) --n;
  return n;
}

// Runs `body` in a forked child that has dropped root privileges (to the
// unprivileged uid/gid 65534 when started as root), so permission checks
// apply even when the tests run as root. Returns true when the child ran
// `body` and it returned true. Paths the body uses must be reachable by that
// user.
//
// The body is this process's own code run after fork, which is sound only
// in a process of one thread: a lock another thread held at the fork (the
// allocator's, a logger's) stays held in the child for ever. With other
// threads it refuses: it says so on standard error and aborts the test
// program (a false would read as the body's answer), rather than risk a
// child that never ends.
inline bool RunUnprivileged(const std::function<bool()>& body) {
  if (const size_t threads = ThreadsOfThisProcess(); threads != 1) {
    std::fprintf(stderr, "RunUnprivileged: refused in a process of %zu threads\n", threads);
    std::abort();
  }
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lumetra::testsupport
