// The SSH test peers are started from test processes that run daemons and
// their threads, and that catch, ignore or block stop signals. The peers must
// start and stop whatever this process's signal state is, and their
// children must run none of this process's code between fork and exec.
#include "quarv-engine/ssh/testing_peers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <thread>

namespace lumetra::ssh::testing {
namespace {

std::atomic<int> g_fork_report{-1};

// Runs in every child that fork() makes of this process.
void ReportFork() {
  const int fd = g_fork_report.load();
  if (fd >= 0) {
    const char c = 'f';
    ssize_t n = ::write(fd, &c, 1);
    (void)n;
  }
}

// While it lives, every fork() of this process writes a byte to a pipe.
class ForkReports {
 public:
  ForkReports() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, ReportFork);
    (void)registered;
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0) g_fork_report = fds_[1];
  }
  ~ForkReports() {
    g_fork_report = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Count() const {
    int n = 0;
    char buf[64];
    for (ssize_t got; (got = ::read(fds_[0], buf, sizeof buf)) > 0;) n += static_cast<int>(got);
    return n;
  }

 private:
  int fds_[2] = {-1, -1};
};

void Ignore(int) {}

enum class StopSignals { Caught, Ignored, Blocked };

// SIGTERM and SIGINT caught by a handler that does nothing (as a daemon's
// signal watcher does), ignored, or blocked on the calling thread, while it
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

// A signal mask line ("SigBlk", "SigIgn", ...) of /proc/<pid>/status.
uint64_t StatusMask(pid_t pid, const std::string& field) {
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~uint64_t{0};
}

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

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
  ForkReports forks;
  BusyThreads busy;
  StopSignalState state(GetParam().how);
  pid_t pid = -1;
  ASSERT_TRUE(StartReadyPythonPeer(script, {}, &pid));
  ASSERT_GT(pid, 0);
  for (int s : {SIGTERM, SIGINT}) {
    EXPECT_EQ(StatusMask(pid, "SigBlk") & Bit(s), 0u) << strsignal(s) << " is blocked in the peer";
    EXPECT_EQ(StatusMask(pid, "SigIgn") & Bit(s), 0u) << strsignal(s) << " is ignored by the peer";
  }
  const int status = StopPeer(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_EQ(forks.Count(), 0) << "the peer's child ran this process's code after fork";
}

TEST_P(PeerSignals, SshdStartsAndStopsAndItsChildRunsNoneOfThisProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd needs root";
  ForkReports forks;
  BusyThreads busy;
  StopSignalState state(GetParam().how);
  Sshd sshd;
  ASSERT_TRUE(sshd.Up()) << sshd.Failure();
  EXPECT_EQ(sshd.Failure(), "");
  const pid_t pid = sshd.pid();
  sshd.Stop();
  EXPECT_FALSE(sshd.Up());
  EXPECT_TRUE(PeerEnded(pid));
  EXPECT_EQ(forks.Count(), 0) << "the sshd launcher's child ran this process's code after fork";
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
