#pragma once
// Running the real injector program in tests, perf-data entries that make
// any process of the test look like a JVM to it, and reading what it wrote.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumetra::injector::testing {

#ifdef LUM_TEST_INJECTOR
inline std::string injector_program() { return LUM_TEST_INJECTOR; }
#endif

// The lines of `text`, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How often `text` occurs in `in`.
inline int occurrences(const std::string& in, const std::string& text) {
  int n = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// A "/tmp/hsperfdata_<name>" directory whose files name pids.
class PerfDataDir {
 public:
  explicit PerfDataDir(const std::string& name) : dir_("/tmp/hsperfdata_" + name) {
    std::filesystem::create_directories(dir_);
  }
  ~PerfDataDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PerfDataDir(const PerfDataDir&) = delete;
  PerfDataDir& operator=(const PerfDataDir&) = delete;
  void add(pid_t pid) const { std::ofstream(dir_ + "/" + std::to_string(pid)) << "x"; }
  void remove(pid_t pid) const { ::unlink((dir_ + "/" + std::to_string(pid)).c_str()); }

 private:
  std::string dir_;
};

// The names of the threads of `pid`, and whether each blocks SIGINT.
struct ThreadInfo {
  std::string name;
  bool blocks_sigint = false;
};
inline std::vector<ThreadInfo> threads_of(pid_t pid) {
  std::vector<ThreadInfo> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadInfo info;
    std::ifstream comm(task.path() / "comm");
    // A thread that ended after the listing has neither name nor mask: it
    // is no thread of the program any more.
    if (!std::getline(comm, info.name)) continue;
    std::ifstream status(task.path() / "status");
    bool masked = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) {
        info.blocks_sigint = (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
        masked = true;
      }
    }
    if (!masked) continue;
    threads.push_back(info);
  }
  return threads;
}

}  // namespace lumetra::injector::testing
