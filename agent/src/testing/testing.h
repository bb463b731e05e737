#pragma once
// Test fixtures for the JVMTI agent: child processes with captured output,
// the HotSpot attach request sent by hand, and a jitdump walker written
// from the file format alone (it shares no code with the agent's writer).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"

extern char** environ;

namespace lumetra::agent::testing {

using namespace std::chrono_literals;

inline std::string agent_path() { return LUM_TEST_AGENT; }
inline std::string java_path() { return LUM_TEST_JAVA; }
inline std::string jcmd_path() { return LUM_TEST_JCMD; }
inline std::string classes_dir() { return LUM_TEST_CLASSES; }
inline std::string hot_source() { return LUM_TEST_HOT_SOURCE; }

// A child process whose standard output and error go to files and whose
// standard input is a pipe the test writes to.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out_dir,
        const std::string& tag = "child")
      : out_path_(out_dir + "/" + tag + ".out"), err_path_(out_dir + "/" + tag + ".err") {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Started by posix_spawn: the test process has threads.
    lumetra::testsupport::SpawnSpec spec;
    spec.argv = argv;
    spec.workdir = cwd;
    spec.Dup(in_pipe[0], STDIN_FILENO);
    spec.Open(STDOUT_FILENO, out_path_, O_WRONLY | O_CREAT | O_TRUNC);
    spec.Open(STDERR_FILENO, err_path_, O_WRONLY | O_CREAT | O_TRUNC);
    pid_ = lumetra::testsupport::Spawn(spec);
    if (pid_ < 0) {
      const int err = errno;
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(err));
    }
    ::close(in_pipe[0]);
    stdin_fd_ = in_pipe[1];
  }
  ~Child() {
    close_stdin();
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(stdin_fd_, l.data(), l.size());
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Exit status (or 128 + signal), waiting at most `limit`.
  int wait(std::chrono::milliseconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!waited_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        waited_ = true;
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  std::string out() const { return lumetra::testsupport::ReadFile(out_path_); }
  std::string err() const { return lumetra::testsupport::ReadFile(err_path_); }
  // Waits until standard output holds `text` `count` times.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = 60s, int count = 1) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string o = out();
      int seen = 0;
      for (auto pos = o.find(text); pos != std::string::npos; pos = o.find(text, pos + 1)) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool waited_ = false;
  int status_ = -1;
};

// Runs a program to its end; its exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
inline RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::string& out_dir, const std::string& tag = "run") {
  Child c(argv, cwd, out_dir, tag);
  c.close_stdin();
  RunResult r;
  r.status = c.wait(180s);
  r.out = c.out();
  r.err = c.err();
  return r;
}

// java with the flags that make the JIT report inlining and extra debug
// positions.
inline std::vector<std::string> java_command(const std::vector<std::string>& jvm_flags,
                                             const std::vector<std::string>& program_args) {
  std::vector<std::string> argv = {java_path(), "-Xshare:auto", "-XX:+UnlockDiagnosticVMOptions",
                                   "-XX:+DebugNonSafepoints", "-cp", classes_dir()};
  argv.insert(argv.begin() + 1, jvm_flags.begin(), jvm_flags.end());
  argv.push_back("Hot");
  argv.insert(argv.end(), program_args.begin(), program_args.end());
  return argv;
}

// Sends the HotSpot attach command `load` (path, "true", options) to the JVM
// `pid` whose working directory is `cwd`; returns the reply text.
inline std::string attach_load(pid_t pid, const std::string& cwd, const std::string& library,
                               const std::string& options) {
  const std::string socket_path = "/tmp/.java_pid" + std::to_string(pid);
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) != 0) {
    const std::string trigger = cwd + "/.attach_pid" + std::to_string(pid);
    lumetra::testsupport::WriteFile(trigger, "");
    ::kill(pid, SIGQUIT);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (::stat(socket_path.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::unlink(trigger.c_str());
        throw std::runtime_error("the JVM did not open its attach socket");
      }
      std::this_thread::sleep_for(20ms);
    }
    ::unlink(trigger.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the attach socket failed");
  }
  std::string request;
  for (const std::string& part : {std::string("1"), std::string("load"), library, std::string("true"), options}) {
    request.append(part);
    request.push_back('\0');
  }
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// True while `pid` holds a descriptor open on `path`.
inline bool process_has_open(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code e2;
    if (std::filesystem::read_symlink(entry.path(), e2).string() == path) return true;
  }
  return false;
}

// ---- jitdump walker ---------------------------------------------------------

struct WalkedEntry {
  std::uint64_t addr = 0;
  std::uint32_t line = 0;
  std::uint32_t discrim = 0;
  std::string file;
};

struct WalkedRecord {
  std::uint32_t id = 0;
  std::uint32_t total_size = 0;
  std::uint64_t timestamp = 0;
  std::size_t offset = 0;
  // JIT_CODE_LOAD
  std::uint32_t pid = 0, tid = 0;
  std::uint64_t vma = 0, code_addr = 0, code_size = 0, code_index = 0;
  std::string name;
  // debug-info records
  std::vector<WalkedEntry> entries;
};

struct WalkedFile {
  std::uint32_t magic = 0, version = 0, header_size = 0, elf_mach = 0, pad = 0, pid = 0;
  std::uint64_t timestamp = 0, flags = 0;
  std::vector<WalkedRecord> records;
  bool tiles = false;  // the records cover the file exactly
};

class ByteReader {
 public:
  explicit ByteReader(const std::string& b) : b_(b) {}
  bool has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  template <class T>
  T get(std::size_t at) const {
    if (!has(at, sizeof(T))) throw std::runtime_error("read past the end");
    T v;
    std::memcpy(&v, b_.data() + at, sizeof(T));
    return v;
  }
  std::string cstr(std::size_t at, std::size_t limit) const {
    std::string s;
    while (at < limit && at < b_.size() && b_[at] != '\0') s.push_back(b_[at++]);
    if (at >= limit || at >= b_.size()) throw std::runtime_error("unterminated text");
    return s;
  }

 private:
  const std::string& b_;
};

inline WalkedFile walk_jitdump(const std::string& bytes) {
  ByteReader r(bytes);
  WalkedFile f;
  f.magic = r.get<std::uint32_t>(0);
  f.version = r.get<std::uint32_t>(4);
  f.header_size = r.get<std::uint32_t>(8);
  f.elf_mach = r.get<std::uint32_t>(12);
  f.pad = r.get<std::uint32_t>(16);
  f.pid = r.get<std::uint32_t>(20);
  f.timestamp = r.get<std::uint64_t>(24);
  f.flags = r.get<std::uint64_t>(32);
  std::size_t at = f.header_size;
  while (r.has(at, 16)) {
    WalkedRecord rec;
    rec.offset = at;
    rec.id = r.get<std::uint32_t>(at);
    rec.total_size = r.get<std::uint32_t>(at + 4);
    rec.timestamp = r.get<std::uint64_t>(at + 8);
    if (rec.total_size < 16 || !r.has(at, rec.total_size)) break;
    const std::size_t end = at + rec.total_size;
    if (rec.id == 0) {
      rec.pid = r.get<std::uint32_t>(at + 16);
      rec.tid = r.get<std::uint32_t>(at + 20);
      rec.vma = r.get<std::uint64_t>(at + 24);
      rec.code_addr = r.get<std::uint64_t>(at + 32);
      rec.code_size = r.get<std::uint64_t>(at + 40);
      rec.code_index = r.get<std::uint64_t>(at + 48);
      rec.name = r.cstr(at + 56, end);
    } else if (rec.id == 2 || rec.id == 0xFFFFFFFF) {
      rec.code_addr = r.get<std::uint64_t>(at + 16);
      const auto n = r.get<std::uint64_t>(at + 24);
      std::size_t p = at + 32;
      for (std::uint64_t i = 0; i < n; ++i) {
        WalkedEntry e;
        e.addr = r.get<std::uint64_t>(p);
        e.line = r.get<std::uint32_t>(p + 8);
        e.discrim = r.get<std::uint32_t>(p + 12);
        e.file = r.cstr(p + 16, end);
        p += 17 + e.file.size();
        rec.entries.push_back(std::move(e));
      }
      if (p != end) break;
    }
    f.records.push_back(std::move(rec));
    at = end;
  }
  f.tiles = at == bytes.size();
  return f;
}

}  // namespace lumetra::agent::testing
