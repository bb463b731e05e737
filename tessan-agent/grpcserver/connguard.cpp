#include "tessan-agent/grpcserver/connguard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "quarv-engine/logging/logger.h"

namespace lumetra::grpcserver {

UnauthenticatedConnections::UnauthenticatedConnections(std::chrono::steady_clock::duration grace, size_t limit)
    : grace_(grace), limit_(limit == 0 ? 1 : limit) {
  thread_ = std::thread([this] { run(); });
}

UnauthenticatedConnections::~UnauthenticatedConnections() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void UnauthenticatedConnections::cut(const Entry& e) {
  // Shutting the socket down ends the framework's connection, which then
  // closes its own descriptor.
  ::shutdown(e.copy, SHUT_RDWR);
  ::close(e.copy);
}

void UnauthenticatedConnections::Accepted(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) {
      if (copy >= 0) ::close(copy);
      return;
    }
    // The number was used by a connection that has ended since.
    if (auto it = watched_.find(fd); it != watched_.end()) {
      cut(it->second);
      watched_.erase(it);
    }
    if (copy < 0) {
      // No descriptor to spare: this connection cannot be watched, and the
      // agent can take no more of them.
      ::shutdown(fd, SHUT_RDWR);
      ++evicted_;
    } else {
      while (watched_.size() >= limit_ && !due_.empty()) {
        Due oldest = due_.front();
        due_.pop_front();
        auto it = watched_.find(oldest.fd);
        if (it == watched_.end() || it->second.serial != oldest.serial) continue;
        cut(it->second);
        watched_.erase(it);
        ++evicted_;
      }
      Entry e{copy, nextSerial_++};
      watched_[fd] = e;
      due_.push_back({std::chrono::steady_clock::now() + grace_, fd, e.serial});
    }
  }
  cv_.notify_all();
}

void UnauthenticatedConnections::Authenticated(const std::string& peer) {
  static const std::string prefix = "fd:";
  if (peer.rfind(prefix, 0) != 0 || peer.size() == prefix.size() || peer.size() > prefix.size() + 9) return;
  int fd = 0;
  for (size_t i = prefix.size(); i < peer.size(); ++i) {
    if (peer[i] < '0' || peer[i] > '9') return;
    fd = fd * 10 + (peer[i] - '0');
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  ::close(it->second.copy);
  watched_.erase(it);
}

void UnauthenticatedConnections::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [fd, e] : watched_) ::close(e.copy);
    watched_.clear();
    due_.clear();
  }
  cv_.notify_all();
}

size_t UnauthenticatedConnections::Watched() {
  std::lock_guard<std::mutex> lock(mu_);
  return watched_.size();
}

void UnauthenticatedConnections::run() {
  std::unique_lock<std::mutex> lock(mu_);
  // Closed connections are logged as counts, at most once a second.
  int64_t timedOut = 0;
  auto lastLog = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (!stopped_) {
    const auto now = std::chrono::steady_clock::now();
    while (!due_.empty() && due_.front().at <= now) {
      Due d = due_.front();
      due_.pop_front();
      auto it = watched_.find(d.fd);
      if (it == watched_.end() || it->second.serial != d.serial) continue;
      cut(it->second);
      watched_.erase(it);
      ++timedOut;
    }
    if ((timedOut > 0 || evicted_ > 0) && now - lastLog >= std::chrono::seconds(1)) {
      int64_t late = timedOut, over = static_cast<int64_t>(evicted_);
      timedOut = 0;
      evicted_ = 0;
      lastLog = now;
      lock.unlock();
      if (late > 0) {
        logging::ProcessLogger()
            ->WithFields({{"closed", late}})
            .Info("Closed connections that sent no authenticated call in time");
      }
      if (over > 0) {
        logging::ProcessLogger()
            ->WithFields({{"closed", over}})
            .Warn("Closed connections without an authenticated call: too many of them");
      }
      lock.lock();
      continue;
    }
    auto wake = due_.empty() ? now + std::chrono::hours(1) : due_.front().at;
    if (timedOut > 0 || evicted_ > 0) wake = std::min(wake, lastLog + std::chrono::seconds(1));
    cv_.wait_until(lock, wake);
  }
}

}  // namespace lumetra::grpcserver
