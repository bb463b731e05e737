#pragma once
// A hostile attach listener for tests: it reads each request and answers
// with a script's reply, which may be endless (a flood of output, a status
// line that never ends) or dripped a byte at a time. It runs on a thread of
// the test, or as a process of another user that passes for a JVM: its own
// perf-data file and its own socket at the attach path.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "injector/src/main/testing_fake_jvm.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector::testing {

struct HostileReply {
  enum class Kind {
    Text,           // `text`, then the end of the stream
    Flood,          // `text`, then output lines without end, as fast as they are read
    EndlessStatus,  // digits without end and no line feed
    Drip,           // `text`, then one byte every 300 ms for good
    Sized,          // `text`, then `length` bytes of output lines, then the end
  };
  Kind kind = Kind::Text;
  std::string text;
  std::size_t length = 0;
};
using HostileScript = std::function<HostileReply(const Request&)>;

inline HostileReply Flood() { return {HostileReply::Kind::Flood, "0\n"}; }
inline HostileReply EndlessStatus() { return {HostileReply::Kind::EndlessStatus, ""}; }
inline HostileReply Drip(std::string first = "0\n") { return {HostileReply::Kind::Drip, std::move(first)}; }
inline HostileReply Text(std::string text) { return {HostileReply::Kind::Text, std::move(text)}; }
// `status` and a line feed, then `length` bytes of output, none of it kept
// by the listener.
inline HostileReply Sized(const std::string& status, std::size_t length) {
  return {HostileReply::Kind::Sized, status + "\n", length};
}

inline int listen_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Serves `listener` until `stop` is set; every connection stays open for as
// long as its reply goes on, and all are closed at the end.
inline void serve_hostile(int listener, const HostileScript& script, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    std::string request;
    int zeros = 0;
    bool answering = false;
    HostileReply reply;
    std::size_t sent = 0;  // of reply.text
    std::size_t sized = 0;  // of reply.length
  };
  const std::string flood_chunk = [] {
    std::string line(1023, 'a');
    line.push_back('\n');
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += line;
    return chunk;
  }();
  const std::string digits(65536, '1');
  std::vector<Conn> conns;
  auto next_drip = Clock::now();
  while (!stop.load()) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& c : conns) {
      const bool writes = c.answering && c.reply.kind != HostileReply::Kind::Drip;
      fds.push_back({c.fd, static_cast<short>(writes ? POLLOUT : (c.answering ? 0 : POLLIN)), 0});
    }
    ::poll(fds.data(), fds.size(), 50);
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) conns.push_back({fd, {}, 0, false, {}, 0, 0});
    }
    const bool drip_now = Clock::now() >= next_drip;
    if (drip_now) next_drip = Clock::now() + std::chrono::milliseconds(300);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      bool done = false;
      if (!c.answering) {
        char buf[256];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) done = true;
        for (ssize_t k = 0; k < n && c.zeros < 5; ++k) {
          c.request.push_back(buf[k]);
          c.zeros += buf[k] == '\0';
        }
        if (c.zeros == 5) {
          std::vector<std::string> fields;
          std::string field;
          for (char b : c.request) {
            if (b == '\0') {
              fields.push_back(field);
              field.clear();
            } else {
              field.push_back(b);
            }
          }
          Request r;
          r.command = fields[1];
          r.args.assign(fields.begin() + 2, fields.end());
          c.reply = script(r);
          c.answering = true;
        }
      } else if (c.sent < c.reply.text.size()) {
        const ssize_t n = ::send(c.fd, c.reply.text.data() + c.sent, c.reply.kind == HostileReply::Kind::Drip
                                                                         ? std::size_t{1}
                                                                         : c.reply.text.size() - c.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) done = true;
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        if (c.reply.kind == HostileReply::Kind::Text && c.sent == c.reply.text.size()) done = true;
      } else {
        switch (c.reply.kind) {
          case HostileReply::Kind::Text: done = true; break;
          case HostileReply::Kind::Flood:
          case HostileReply::Kind::EndlessStatus: {
            const std::string& chunk = c.reply.kind == HostileReply::Kind::Flood ? flood_chunk : digits;
            const ssize_t n = ::send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) done = true;
            break;
          }
          case HostileReply::Kind::Sized: {
            const std::size_t n = std::min(flood_chunk.size(), c.reply.length - c.sized);
            const ssize_t sent = n == 0 ? 0 : ::send(c.fd, flood_chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN) done = true;
            if (sent > 0) c.sized += static_cast<std::size_t>(sent);
            if (c.sized == c.reply.length) done = true;
            break;
          }
          case HostileReply::Kind::Drip:
            if (drip_now && ::send(c.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) done = true;
            break;
        }
      }
      if (done) {
        ::close(c.fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      }
    }
  }
  for (const auto& c : conns) ::close(c.fd);
}

// On a thread of the test, at `path`.
class HostileListener {
 public:
  HostileListener(const std::string& path, HostileScript script) : path_(path) {
    listener_ = listen_at(path);
    if (listener_ < 0) throw std::runtime_error("hostile listener cannot listen at " + path);
    thread_ = std::thread([this, script = std::move(script)] { serve_hostile(listener_, script, stop_); });
  }
  ~HostileListener() { Stop(); }
  // Ends the service and closes every connection.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A process of the unprivileged user 65534 that passes for a JVM of its
// own: it catches SIGQUIT, drops /tmp/hsperfdata_<name>/<pid> and listens on
// /tmp/.java_pid<pid>, as that user. Needs root; `pid()` is -1 when it could
// not be started. Its body is this process's code run after fork, sound
// only in a process of one thread (a lock another thread held at the fork
// stays held in the child): with other threads the test program aborts,
// saying so.
class HostileJvmProcess {
 public:
  HostileJvmProcess(const std::string& user_name, HostileScript script) {
    if (const size_t threads = lumetra::testsupport::ThreadsOfThisProcess(); threads != 1) {
      std::fprintf(stderr, "HostileJvmProcess: refused in a process of %zu threads\n", threads);
      std::abort();
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      struct sigaction quit {};
      quit.sa_handler = [](int) {};
      ::sigaction(SIGQUIT, &quit, nullptr);
      const std::string dir = "/tmp/hsperfdata_" + user_name;
      ::mkdir(dir.c_str(), 0755);
      const std::string me = std::to_string(::getpid());
      const int perf = ::open((dir + "/" + me).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const int listener = listen_at("/tmp/.java_pid" + me);
      if (perf < 0 || listener < 0) ::_exit(4);
      ::close(perf);
      (void)!::write(ready[1], "r", 1);
      ::close(ready[1]);
      std::atomic<bool> never{false};
      serve_hostile(listener, script, never);
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    if (pid_ < 0 || ::read(ready[0], &c, 1) != 1) {
      if (pid_ > 0) Kill();
      pid_ = -1;
    }
    ::close(ready[0]);
    perf_file_ = "/tmp/hsperfdata_" + user_name + "/" + std::to_string(pid_);
  }
  ~HostileJvmProcess() { Kill(); }
  HostileJvmProcess(const HostileJvmProcess&) = delete;
  HostileJvmProcess& operator=(const HostileJvmProcess&) = delete;
  pid_t pid() const { return pid_; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::unlink(perf_file_.c_str());
    ::unlink(("/tmp/.java_pid" + std::to_string(pid_)).c_str());
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string perf_file_;
};


// `count` processes of the unprivileged user 65534, each of which passes
// for a JVM of its own as `HostileJvmProcess` does and serves its socket
// with `script`, all children of one leader process of that user. The
// leader ends them (and waits for them) when the test closes its control
// pipe or ends. Needs root and a process of one thread; `pids()` is empty
// when they could not all be started.
class HostileJvmProcesses {
 public:
  HostileJvmProcesses(const std::string& user_name, std::size_t count, HostileScript script) {
    if (const size_t threads = lumetra::testsupport::ThreadsOfThisProcess(); threads != 1) {
      std::fprintf(stderr, "HostileJvmProcesses: refused in a process of %zu threads\n", threads);
      std::abort();
    }
    dir_ = "/tmp/hsperfdata_" + user_name;
    int ready[2], control[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    leader_ = ::fork();
    if (leader_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::mkdir(dir_.c_str(), 0755);
      std::vector<pid_t> children;
      for (std::size_t i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
          ::close(control[0]);
          struct sigaction quit {};
          quit.sa_handler = [](int) {};
          ::sigaction(SIGQUIT, &quit, nullptr);
          const std::int32_t me = static_cast<std::int32_t>(::getpid());
          const int perf =
              ::open((dir_ + "/" + std::to_string(me)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          const int listener = listen_at("/tmp/.java_pid" + std::to_string(me));
          const std::int32_t said = perf >= 0 && listener >= 0 ? me : -1;
          if (perf >= 0) ::close(perf);
          (void)!::write(ready[1], &said, sizeof said);
          ::close(ready[1]);
          if (said < 0) ::_exit(4);
          std::atomic<bool> never{false};
          serve_hostile(listener, script, never);
          ::_exit(0);
        }
        if (child > 0) children.push_back(child);
      }
      ::close(ready[1]);
      char c = 0;
      while (::read(control[0], &c, 1) != 0 && errno == EINTR) {
      }
      for (pid_t child : children) ::kill(child, SIGKILL);
      for (pid_t child : children) {
        int st = 0;
        ::waitpid(child, &st, 0);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(control[0]);
    control_ = control[1];
    for (std::size_t i = 0; leader_ > 0 && i < count; ++i) {
      std::int32_t pid = -1;
      if (::read(ready[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid) || pid < 0) break;
      pids_.push_back(pid);
    }
    ::close(ready[0]);
    if (pids_.size() != count) Kill();
  }
  ~HostileJvmProcesses() { Kill(); }
  HostileJvmProcesses(const HostileJvmProcesses&) = delete;
  HostileJvmProcesses& operator=(const HostileJvmProcesses&) = delete;
  const std::vector<std::int32_t>& pids() const { return pids_; }
  void Kill() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (leader_ > 0) {
      int st = 0;
      ::waitpid(leader_, &st, 0);
    }
    leader_ = -1;
    for (std::int32_t pid : pids_) {
      ::unlink((dir_ + "/" + std::to_string(pid)).c_str());
      ::unlink(("/tmp/.java_pid" + std::to_string(pid)).c_str());
    }
    pids_.clear();
  }

 private:
  pid_t leader_ = -1;
  int control_ = -1;
  std::string dir_;
  std::vector<std::int32_t> pids_;
};

}  // namespace lumetra::injector::testing
