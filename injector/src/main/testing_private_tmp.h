#pragma once
// Tests that start JVMs and watch for them run in a mount namespace of their
// own with an empty /tmp: the JVMs' perf-data files and attach sockets live
// there, so a monitoring injector sees only the test's JVMs, and the JVMs of
// other programs on the machine never see the test's injector.
//
// Including this header adds a global test environment that enters the
// namespace before the first test (the process is still single-threaded
// then). Tests begin with LUM_REQUIRE_PRIVATE_TMP().

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lumetra::injector::testing {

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
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
      failure = std::string("mounting /tmp: ") + std::strerror(errno);
      return;
    }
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
