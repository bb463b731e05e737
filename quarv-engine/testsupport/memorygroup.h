#pragma once
// A memory cgroup of a test's own, below the memory cgroup this process is
// in (util::OwnMemoryGroup, which the render workers use too): the
// test process moves into it with Enter, so that everything it starts (a
// daemon among them) shares one memory limit and the group's count of OOM
// kills tells whether the kernel had to kill one of them. Ready() is false,
// with the reason, where no such group can be made (not root, no writable
// cgroup file system); the test then skips.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quarv-engine/util/memorygroup.h"

namespace lumetra::testsupport {

class MemoryGroup {
 public:
  // A group that may hold `limit` bytes, swap included where the kernel
  // accounts it.
  explicit MemoryGroup(int64_t limit) {
    const std::string name = "lumetra-test-" + std::to_string(::getpid());
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto own = util::OwnMemoryGroup();
    if (!own) {
      reason_ = "no memory cgroup controller is available to this process";
      return;
    }
    parent_ = own->dir;
    kind_ = own->kind;
    limit_file_ = own->limit_file;
    swap_file_ = own->swap_file;
    dir_ = parent_ + "/" + name;
    if (!fs::create_directory(dir_, ec) && ec) {
      reason_ = "cannot make a memory cgroup below " + parent_ + ": " + ec.message();
      dir_.clear();
      return;
    }
    if (!Write(dir_ + "/" + limit_file_, std::to_string(limit))) {
      reason_ = "cannot set the limit of " + dir_;
      return;
    }
    // Swap is limited to nothing more where the kernel accounts it (v1
    // counts memory and swap together).
    if (fs::exists(dir_ + "/" + swap_file_, ec)) {
      (void)Write(dir_ + "/" + swap_file_, kind_ == util::MemoryGroupDirectory::Kind::kV2 ? "0" : std::to_string(limit));
    }
    ready_ = true;
  }

  ~MemoryGroup() {
    if (dir_.empty()) return;
    Leave();
    // What is still in the group (a daemon a failed test left) goes.
    for (int round = 0; round < 100; ++round) {
      std::istringstream procs(Read(dir_ + "/cgroup.procs"));
      bool any = false;
      for (pid_t pid; procs >> pid;) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (!any && ::rmdir(dir_.c_str()) == 0) return;
      ::usleep(50000);
    }
  }

  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }

  // Moves this process into the group; what it starts from now on is there
  // too.
  bool Enter() { return ready_ && Write(dir_ + "/cgroup.procs", std::to_string(::getpid())); }
  // Moves this process back to where it was.
  void Leave() { (void)Write(parent_ + "/cgroup.procs", std::to_string(::getpid())); }

  // How many processes of the group the kernel's OOM killer ended.
  int64_t OomKills() const {
    return dir_.empty() ? 0 : static_cast<int64_t>(util::MemoryGroupOomKills(util::MemoryGroupAt(dir_, kind_)));
  }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }

  std::string parent_, dir_, limit_file_, swap_file_, reason_;
  util::MemoryGroupDirectory::Kind kind_ = util::MemoryGroupDirectory::Kind::kV2;
  bool ready_ = false;
};

}  // namespace lumetra::testsupport
