#include "tessan-agent/grpcserver/connguard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "quarv-engine/logging/logger.h"

namespace lumetra::grpcserver {

namespace {

// The framework's name of a connection, "fd:<n>", as its descriptor.
int DescriptorOf(const std::string& peer) {
  static const std::string prefix = "fd:";
  if (peer.rfind(prefix, 0) != 0 || peer.size() == prefix.size() || peer.size() > prefix.size() + 9) return -1;
  int fd = 0;
  for (size_t i = prefix.size(); i < peer.size(); ++i) {
    if (peer[i] < '0' || peer[i] > '9') return -1;
    fd = fd * 10 + (peer[i] - '0');
  }
  return fd;
}

}  // namespace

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
      while (watched_.size() >= limit_) {
        auto it = victim();
        if (it == watched_.end()) break;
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

std::map<int, UnauthenticatedConnections::Entry>::iterator UnauthenticatedConnections::victim() {
  auto live = [this](const Due& d) {
    auto it = watched_.find(d.fd);
    return it != watched_.end() && it->second.serial == d.serial ? it : watched_.end();
  };
  // What went before stays out of the walk.
  while (!due_.empty() && live(due_.front()) == watched_.end()) due_.pop_front();
  auto oldest = watched_.end(), idle = watched_.end();
  for (const Due& d : due_) {
    auto it = live(d);
    if (it == watched_.end()) continue;
    if (oldest == watched_.end()) oldest = it;
    // Its one call without the token is made: it is ending anyway.
    if (it->second.called) return it;
    // One that has begun a call may have its token in it; what else a
    // connection has sent says nothing.
    if (idle == watched_.end() && !it->second.begun) idle = it;
  }
  return idle != watched_.end() ? idle : oldest;
}

bool UnauthenticatedConnections::Unauthenticated(const std::string& peer, bool refused, const void* call) {
  const int fd = DescriptorOf(peer);
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    auto it = fd < 0 ? watched_.end() : watched_.find(fd);
    // The same call checked again (by its gate, then by its interceptor).
    if (it != watched_.end() && it->second.called && call != nullptr && it->second.firstCall == call) return false;
    if (refused) {
      ++refusedCalls_;
    } else {
      ++healthChecks_;
    }
    if (it != watched_.end()) {
      if (it->second.called) {
        // The connection has had its one call: the next one, whatever it
        // names, ends it now, before it is served.
        cut(it->second);
        watched_.erase(it);
        ended = true;
      } else {
        // The frame gate ends it once the answer has gone to the peer.
        it->second.called = true;
        it->second.firstCall = call;
      }
    }
  }
  cv_.notify_all();
  return ended;
}

void UnauthenticatedConnections::Authenticated(const std::string& peer) { Authenticated(DescriptorOf(peer)); }

void UnauthenticatedConnections::CallBegun(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = watched_.find(fd); it != watched_.end()) it->second.begun = true;
}

void UnauthenticatedConnections::Authenticated(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  ::close(it->second.copy);
  watched_.erase(it);
}

void UnauthenticatedConnections::Ended(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  // The number may belong to a connection accepted since, which is alive:
  // the copy tells, as it is the same socket.
  pollfd p{it->second.copy, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) return;
  ::close(it->second.copy);
  watched_.erase(it);
}

void UnauthenticatedConnections::RefusedOverLimit() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    ++overLimit_;
  }
  cv_.notify_all();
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
    const bool pending = timedOut > 0 || evicted_ > 0 || refusedCalls_ > 0 || healthChecks_ > 0 || overLimit_ > 0;
    if (pending && now - lastLog >= std::chrono::seconds(1)) {
      int64_t late = timedOut, over = static_cast<int64_t>(evicted_), refused = static_cast<int64_t>(refusedCalls_);
      const int64_t full = static_cast<int64_t>(overLimit_), health = static_cast<int64_t>(healthChecks_);
      healthChecks_ = 0;
      timedOut = 0;
      evicted_ = 0;
      refusedCalls_ = 0;
      overLimit_ = 0;
      lastLog = now;
      lock.unlock();
      if (refused > 0) {
        logging::ProcessLogger()
            ->WithFields({{"refused", refused}})
            .Warn("Refused calls without a valid agent token");
      }
      if (health > 0) {
        logging::ProcessLogger()
            ->WithFields({{"answered", health}})
            .Info("Answered health checks without a valid agent token");
      }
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
      if (full > 0) {
        logging::ProcessLogger()
            ->WithFields({{"refused", full}})
            .Warn("Refused connections: the agent holds as many as it takes");
      }
      lock.lock();
      continue;
    }
    auto wake = due_.empty() ? now + std::chrono::hours(1) : due_.front().at;
    if (pending) wake = std::min(wake, lastLog + std::chrono::seconds(1));
    cv_.wait_until(lock, wake);
  }
}

}  // namespace lumetra::grpcserver
