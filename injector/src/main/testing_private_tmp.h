#pragma once
// Tests that start JVMs and watch for them run in a mount namespace of their
// own with an empty /tmp: the JVMs' perf-data files and attach sockets live
// there, so a monitoring injector sees only the test's JVMs, and the JVMs of
// other programs on the machine never see the test's injector.
//
// The checkout may itself lie under /tmp (a clone made there, a CI folder):
// the source and build trees, the JDK and the temporary-directory root the
// test was given stay reachable at their own paths, bound from the machine's
// /tmp into the empty one. Only the top level of /tmp (the perf-data
// directories, the attach sockets and triggers) is the test's own.
//
// Including this header adds a global test environment that enters the
// namespace before the first test (the process is still single-threaded
// then). Tests begin with LUM_REQUIRE_PRIVATE_TMP().

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace lumetra::injector::testing {

// The folders under /tmp that the tests' programs need to keep (relative to
// /tmp, outermost only): those of `paths` that lie under /tmp.
inline std::vector<std::filesystem::path> folders_kept_under_tmp(const std::vector<std::string>& paths) {
  std::vector<std::filesystem::path> kept;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    std::error_code ec;
    std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
    if (ec) continue;
    if (!std::filesystem::is_directory(full, ec)) full = full.parent_path();
    const std::filesystem::path relative = full.lexically_relative("/tmp");
    if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
    kept.push_back(relative);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::filesystem::path> outermost;
  for (const auto& folder : kept) {
    const bool inside = !outermost.empty() && [&] {
      const auto rel = folder.lexically_relative(outermost.back());
      return !rel.empty() && *rel.begin() != "..";
    }();
    if (!inside) outermost.push_back(folder);
  }
  return outermost;
}

inline std::string& private_tmp_failure() {
  static std::string failure = "the private /tmp was not set up";
  return failure;
}

class PrivateTmpEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string& failure = private_tmp_failure();
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Nothing mounted here may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("making / private: ") + std::strerror(errno);
      return;
    }
    std::vector<std::string> needed = {LUMETRA_SOURCE_DIR, LUMETRA_BINARY_DIR};
#ifdef LUM_TEST_JAVA
    needed.push_back(std::filesystem::path(LUM_TEST_JAVA).parent_path().parent_path().string());
#endif
    if (const char* tmpdir = std::getenv("TMPDIR")) needed.push_back(tmpdir);
    const std::vector<std::filesystem::path> kept = folders_kept_under_tmp(needed);
    // The machine's /tmp, still reachable through this descriptor once the
    // empty one covers it.
    const int machine_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (machine_tmp < 0) {
      failure = std::string("opening /tmp: ") + std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      failure = std::string("mounting /tmp: ") + std::strerror(errno);
      ::close(machine_tmp);
      return;
    }
    for (const auto& folder : kept) {
      const std::string from = "/proc/self/fd/" + std::to_string(machine_tmp) + "/" + folder.string();
      const std::filesystem::path to = std::filesystem::path("/tmp") / folder;
      std::error_code ec;
      std::filesystem::create_directories(to, ec);
      if (ec || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        failure = "keeping " + to.string() + " in the private /tmp: " + (ec ? ec.message() : std::strerror(errno));
        ::close(machine_tmp);
        return;
      }
    }
    ::close(machine_tmp);
    failure.clear();
  }
};

inline ::testing::Environment* const kPrivateTmpEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpEnvironment);

#define LUM_REQUIRE_PRIVATE_TMP()                                                                          \
  do {                                                                                                    \
    if (!::lumetra::injector::testing::private_tmp_failure().empty()) {                                   \
      GTEST_SKIP() << "needs a mount namespace of its own: " << ::lumetra::injector::testing::private_tmp_failure(); \
    }                                                                                                     \
  } while (0)

}  // namespace lumetra::injector::testing
