#include "quarv-engine/testsupport/machinelock.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace lumetra::testsupport {
namespace {

// flock treats each opened file on its own, so two lock objects of one
// process exclude each other as two processes do.
std::string UniqueName(const char* what) {
  return std::string("machinelock-test-") + what + "-" + std::to_string(::getpid());
}

TEST(MachineLock, AnExclusiveHolderKeepsTheNextWaitingUntilItLetsGo) {
  const std::string name = UniqueName("exclusive");
  std::optional<MachineLock> first;
  first.emplace(name, MachineLock::Mode::kExclusive);
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    MachineLock lock(name, MachineLock::Mode::kExclusive);
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held.load());
  first.reset();
  second.join();
  EXPECT_TRUE(second_held.load());
  ::unlink(("/tmp/lumetra-test-locks/" + name).c_str());
}

TEST(MachineLock, ASharedHolderIsExclusiveOnlyWhenNoOtherHoldsIt) {
  const std::string name = UniqueName("shared");
  {
    MachineLock a(name, MachineLock::Mode::kShared);
    MachineLock b(name, MachineLock::Mode::kShared);  // shared holders do not wait for each other
    EXPECT_FALSE(b.TryExclusive());
  }
  std::optional<MachineLock> last;
  last.emplace(name, MachineLock::Mode::kShared);
  EXPECT_TRUE(last->TryExclusive());
  // Now held exclusively: another shared holder has to wait.
  std::atomic<bool> other_held{false};
  std::thread other([&] {
    MachineLock lock(name, MachineLock::Mode::kShared);
    other_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(other_held.load());
  last.reset();
  other.join();
  EXPECT_TRUE(other_held.load());
  ::unlink(("/tmp/lumetra-test-locks/" + name).c_str());
}

}  // namespace
}  // namespace lumetra::testsupport
