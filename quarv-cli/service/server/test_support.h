#pragma once
// Fixtures of the daemon runner and client tests: a private set of user
// directories for the whole process (inherited by started daemons), free
// ports and process checks.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::servertest {

// HOME and the XDG directories point into a fresh temporary folder; the
// variables that would redirect the product's directories or the caller
// kind are unset. Everything is restored afterwards.
class UserHome {
 public:
  UserHome() : dir_("quvex-daemon-test") {
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("HOME", dir_.path()));
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", dir_ / "config"));
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("XDG_DATA_HOME", dir_ / "data"));
    env_.emplace_back(std::make_unique<testsupport::ScopedEnv>("XDG_STATE_HOME", dir_ / "state"));
    for (const char* name : {"QUVEXD_CONFIG_DIR", "QUVEXD_DATA_DIR", "LUMETRA_CLIENT_CONTEXT", "TEST_DAEMON_MODE",
                             "TEST_DAEMON_CALL_LOG", "SUDO_UID", "SUDO_GID", "SUDO_USER"}) {
      env_.emplace_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
    }
  }
  const std::string& Path() const { return dir_.path(); }
  std::string ConfigDir() const { return dir_ / "config/quvexd"; }
  std::string StateDir() const { return dir_ / "state/quvexd"; }
  std::string DataDir() const { return dir_ / "data/quvexd"; }
  std::string Join(const std::string& rel) const { return dir_ / rel; }

 private:
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// A port that was free on 127.0.0.1 a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Listens on 127.0.0.1:port while it lives (port 0: any port).
class Listener {
 public:
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Whether a TCP listener could bind 127.0.0.1:port now.
inline bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether a process with this id exists (zombies count as gone).
inline bool ProcessExists(int64_t pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return false;
  return !stat.empty();
}

// Waits up to `limit` for the process to be gone.
inline bool WaitGone(int64_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (ProcessExists(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The number of descriptors this process has open.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace lumetra::servertest
