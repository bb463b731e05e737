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

// Whether a lock of `mode` taken on another thread waits while `held` lives,
// and is taken once `held` is reset.
void ExpectTheNextWaitsFor(std::optional<MachineLock>& held, const std::string& name, MachineLock::Mode mode) {
  std::atomic<bool> next_held{false};
  std::thread next([&] {
    MachineLock lock(name, mode);
    next_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(next_held.load());
  held.reset();
  next.join();
  EXPECT_TRUE(next_held.load());
}

std::string UniqueName(const char* what) {
  return std::string("machinelock-test-") + what + "-" + std::to_string(::getpid());
}

TEST(MachineLock, AnExclusiveHolderKeepsTheNextWaitingUntilItLetsGo) {
  const std::string name = UniqueName("exclusive");
  std::optional<MachineLock> first;
  first.emplace(name, MachineLock::Mode::kExclusive);
  ExpectTheNextWaitsFor(first, name, MachineLock::Mode::kExclusive);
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
  ExpectTheNextWaitsFor(last, name, MachineLock::Mode::kShared);
  ::unlink(("/tmp/lumetra-test-locks/" + name).c_str());
}

}  // namespace
}  // namespace lumetra::testsupport
