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

#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::servertest {

using testsupport::CanBind;
using testsupport::FreePort;
using testsupport::Listener;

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




// Whether a process with this id exists (zombies count as gone).
inline bool ProcessExists(int64_t pid) {
  if (pid <= 0) return false;
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return util::ProcessRuns(static_cast<pid_t>(pid));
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
