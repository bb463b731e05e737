#include "quarv-cli/service/interrupt/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "quarv-cli/service/interrupt/terminal.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::service {
namespace {

// The write end of the pipe through which the handler passes signal numbers
// to the delivering task.
std::atomic<int> g_wakeup_fd{-1};

extern "C" void OnSignal(int sig) {
  int saved_errno = errno;
  int fd = g_wakeup_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe drops the signal, as a full channel does.
    ssize_t n = write(fd, &b, 1);
    (void)n;
  }
  errno = saved_errno;
}

// One table for the whole process: which channels want which signal, and the
// handling each signal had before it was first asked for.
class SignalTable {
 public:
  static SignalTable& Get() {
    static auto* t = new SignalTable();  // lives for the whole process
    return *t;
  }

  void Notify(std::shared_ptr<SignalChannel> ch, const std::vector<int>& signals) {
    std::lock_guard<std::mutex> lk(mu_);
    startLocked();
    for (int sig : signals) {
      if (!saved_.count(sig)) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        struct sigaction old;
        if (sigaction(sig, &sa, &old) != 0) continue;
        saved_[sig] = old;
      }
      auto& chans = handlers_[sig];
      if (std::find(chans.begin(), chans.end(), ch) == chans.end()) chans.push_back(ch);
    }
  }

  void Reset(const std::vector<int>& signals) {
    std::vector<int> unwanted;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int sig : signals) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
      }
      // Signals that arrived before the default came back still reach the
      // channels that asked for them.
      unwanted = drainLocked();
      for (int sig : signals) {
        handlers_.erase(sig);
        saved_.erase(sig);
      }
    }
    raiseAgain(unwanted);
  }

  void Stop(const std::shared_ptr<SignalChannel>& ch) {
    std::vector<int> unwanted;
    {
      std::lock_guard<std::mutex> lk(mu_);
      unwanted = drainLocked();
      stopLocked(ch);
    }
    raiseAgain(unwanted);
  }

 private:
  void stopLocked(const std::shared_ptr<SignalChannel>& ch) {
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      auto& chans = it->second;
      chans.erase(std::remove(chans.begin(), chans.end(), ch), chans.end());
      if (!chans.empty()) {
        ++it;
        continue;
      }
      int sig = it->first;
      if (auto s = saved_.find(sig); s != saved_.end()) {
        sigaction(sig, &s->second, nullptr);
        saved_.erase(s);
      }
      it = handlers_.erase(it);
    }
  }

  void startLocked() {
    if (started_) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    g_wakeup_fd.store(fds[1]);
    started_ = true;
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      struct pollfd p{read_fd_, POLLIN, 0};
      int r = poll(&p, 1, -1);
      if (r < 0 && errno != EINTR) return;
      std::vector<int> unwanted;
      {
        std::lock_guard<std::mutex> lk(mu_);
        unwanted = drainLocked();
      }
      raiseAgain(unwanted);
    }
  }

  // Reads every signal number waiting in the pipe and offers it to the
  // channels of that signal, without waiting for room. A number whose signal
  // no channel wants any more comes from a handler that was still running
  // when Reset or Stop put the signal's handling back (it had not written
  // yet when they read the pipe); those numbers are returned, to be sent
  // again under the handling that is back.
  std::vector<int> drainLocked() {
    std::vector<int> unwanted;
    if (read_fd_ < 0) return unwanted;
    unsigned char buf[64];
    for (;;) {
      ssize_t n = util::RetryOnEINTR([&] { return read(read_fd_, buf, sizeof buf); });
      if (n <= 0) return unwanted;
      for (ssize_t i = 0; i < n; ++i) {
        auto it = handlers_.find(buf[i]);
        if (it == handlers_.end()) {
          if (std::find(unwanted.begin(), unwanted.end(), buf[i]) == unwanted.end()) unwanted.push_back(buf[i]);
          continue;
        }
        for (auto& ch : it->second) ch->TrySend(buf[i]);
      }
    }
  }

  // Outside the table's lock: the handling now in place may be the default
  // action, which can end the process at once, or a handler of the program's
  // own.
  static void raiseAgain(const std::vector<int>& signals) {
    for (int sig : signals) kill(getpid(), sig);
  }

  std::mutex mu_;
  bool started_ = false;
  int read_fd_ = -1;
  std::map<int, std::vector<std::shared_ptr<SignalChannel>>> handlers_;
  std::map<int, struct sigaction> saved_;
};

}  // namespace

void osSignalNotifier::Notify(std::shared_ptr<SignalChannel> ch, const std::vector<int>& signals) {
  SignalTable::Get().Notify(std::move(ch), signals);
}

void osSignalNotifier::Reset(const std::vector<int>& signals) {
  RestoreTerminalMode();
  SignalTable::Get().Reset(signals);
}

Error osSignalNotifier::Signal(int signal) {
  RestoreTerminalMode();
  if (kill(getpid(), signal) != 0) {
    return errors::New(std::string("os: signal process: ") + std::strerror(errno));
  }
  return nullptr;
}

void osSignalNotifier::Stop(const std::shared_ptr<SignalChannel>& ch) { SignalTable::Get().Stop(ch); }

void RunSignalHandlerForTest(int signal) { OnSignal(signal); }

}  // namespace lumetra::service
