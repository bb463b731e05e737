// The SSH test peers are started from test processes that run daemons and
// their threads, and that catch, ignore or block stop signals. The peers must
// start and stop whatever this process's signal state is, and their
// children must run none of this process's code between fork and exec.
#include "quarv-engine/ssh/testing_peers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "quarv-engine/testsupport/childsignals.h"

namespace lumetra::ssh::testing {
namespace {

void Ignore(int) {}

enum class StopSignals { Caught, Ignored, Blocked };

// On top of a daemon's signal set-up: SIGTERM and SIGINT caught by a handler
// that does nothing, ignored, or blocked on the calling thread, while it
// lives.
class StopSignalState {
 public:
  explicit StopSignalState(StopSignals how) {
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], nullptr, &old_[i]);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &old_mask_);
    if (how == StopSignals::Blocked) {
      sigset_t set;
      ::sigemptyset(&set);
      for (int s : kSignals) ::sigaddset(&set, s);
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = how == StopSignals::Caught ? Ignore : SIG_IGN;
    for (int s : kSignals) ::sigaction(s, &sa, nullptr);
  }
  ~StopSignalState() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }

 private:
  static constexpr int kSignals[2] = {SIGTERM, SIGINT};
  struct sigaction old_[2] {};
  sigset_t old_mask_{};
};

// Threads that keep the allocator busy, as a daemon's threads do.
class BusyThreads {
 public:
  BusyThreads() {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
          std::string s(200, 'x');
          s += std::to_string(s.size());
        }
      });
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct SignalCase {
  const char* name;
  StopSignals how;
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class PeerSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(PeerSignals, APythonPeerStartsWithDefaultStopSignalsAndEndsOnSIGTERM) {
  testsupport::TempDir dir("lumetra-peer");
  const std::string script = dir.Write("peer.py", "import os, time\nos.write(1, b'READY\\n')\ntime.sleep(600)\n");
  BusyThreads busy;
  testsupport::DaemonLikeSignals daemon;
  StopSignalState state(GetParam().how);
  pid_t pid = -1;
  ASSERT_TRUE(StartReadyPythonPeer(script, {}, &pid));
  ASSERT_GT(pid, 0);
  const testsupport::SignalMasks masks = testsupport::SignalMasksOf(pid);
  ASSERT_TRUE(masks.read);
  // Python ignores SIGPIPE and SIGXFSZ of its own accord; the stop signals
  // and the daemon's are ours to check.
  const uint64_t ours = testsupport::DaemonLikeSignals::Blocked() | testsupport::DaemonLikeSignals::Ignored() |
                        testsupport::SignalBit(SIGTERM) | testsupport::SignalBit(SIGINT);
  EXPECT_EQ(masks.blocked & ours, 0u) << std::hex << masks.blocked;
  EXPECT_EQ(masks.ignored & ours, 0u) << std::hex << masks.ignored;
  const int status = testsupport::StopChild(pid, std::chrono::seconds(30));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_FALSE(daemon.ForkHandlerRan()) << "the peer's child ran this process's code after fork";
}

TEST_P(PeerSignals, SshdStartsAndStopsAndItsChildRunsNoneOfThisProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  BusyThreads busy;
  testsupport::DaemonLikeSignals daemon;
  StopSignalState state(GetParam().how);
  Sshd sshd;
  ASSERT_TRUE(sshd.Up()) << sshd.Failure();
  EXPECT_EQ(sshd.Failure(), "");
  const pid_t pid = sshd.pid();
  sshd.Stop();
  EXPECT_FALSE(sshd.Up());
  EXPECT_TRUE(PeerEnded(pid));
  EXPECT_FALSE(daemon.ForkHandlerRan()) << "the sshd launcher's child ran this process's code after fork";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, PeerSignals,
                         ::testing::Values(SignalCase{"Caught", StopSignals::Caught},
                                           SignalCase{"Ignored", StopSignals::Ignored},
                                           SignalCase{"Blocked", StopSignals::Blocked}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SshdPeer, ASshdThatCannotStartSaysWhyAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  Sshd sshd("NoSuchSetting yes\n");
  EXPECT_FALSE(sshd.Up());
  EXPECT_NE(sshd.Failure().find("sshd ended"), std::string::npos) << sshd.Failure();
  EXPECT_NE(sshd.Failure().find("NoSuchSetting"), std::string::npos) << sshd.Failure();
}

}  // namespace
}  // namespace lumetra::ssh::testing
