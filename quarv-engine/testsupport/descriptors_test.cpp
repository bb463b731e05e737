// Taking a process's descriptors while another of its threads runs: the
// descriptors are taken once that thread is at rest, so what it takes on
// its way is its own and exactly the number asked for is left free.
#include "quarv-engine/testsupport/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace lumetra::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorsTaken, WaitsForAThreadOnItsWayToTakeADescriptor) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> started{false}, tried{false};
  int thread_fd = -1, thread_errno = 0;
  // Like an accepting task just started: it runs a while, takes a
  // descriptor and then sleeps until it is woken.
  std::thread busy([&] {
    started = true;
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    thread_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    thread_errno = errno;
    tried = true;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return done; });
  });
  while (!started.load()) std::this_thread::yield();

  std::vector<int> free_ones;
  int after_errno = 0;
  bool ok = false;
  {
    DescriptorsTaken taken(2);
    ok = taken.ok();
    // What the thread took on its way is taken by now.
    while (!tried.load()) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        after_errno = errno;
        break;
      }
      free_ones.push_back(fd);
    }
    for (int fd : free_ones) ::close(fd);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
  }
  cv.notify_all();
  busy.join();
  if (thread_fd >= 0) ::close(thread_fd);

  ASSERT_TRUE(ok);
  EXPECT_GE(thread_fd, 0) << "the thread found no descriptor: " << std::strerror(thread_errno);
  EXPECT_EQ(free_ones.size(), 2u);
  EXPECT_EQ(after_errno, EMFILE);
}

TEST(DescriptorsTaken, GivesTheDescriptorsAndTheLimitBack) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  {
    DescriptorsTaken taken(0);
    ASSERT_TRUE(taken.ok());
    EXPECT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EMFILE);
  }
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace lumetra::testsupport
