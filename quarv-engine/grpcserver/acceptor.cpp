#include "quarv-engine/grpcserver/acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>

#include "quarv-engine/logging/logging.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/fd/accept.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/transport/transport.h"

namespace lumetra::grpcserver {

namespace {

logging::Logger& Log() { return *logging::ProcessLogger(); }

// The bucket of the peers on other hosts: no user id is this large.
constexpr uint64_t kRemotePeers = uint64_t{1} << 40;

// Resets `fd` (a reset, not an orderly end: nothing was read from it).
void Reset(int fd) {
  linger off{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  ::close(fd);
}

}  // namespace

std::vector<uid_t> ServedLocalUsers() {
  std::vector<uid_t> users{::geteuid(), 0};
  if (auto launch = userdirs::LaunchUser()) users.push_back(static_cast<uid_t>(launch->UID));
  return users;
}

size_t ConnectionsPerUserLimit() {
  constexpr rlim_t kKept = 256, kLeast = 16, kMost = 512;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kLeast;
  if (lim.rlim_cur == RLIM_INFINITY) return kMost;
  const rlim_t room = lim.rlim_cur > kKept ? (lim.rlim_cur - kKept) / 4 : 0;
  return static_cast<size_t>(std::clamp(room, kLeast, kMost));
}

struct ConnectionAcceptor::State {
  Options opts;
  HandOver hand_over;
  int wake = -1;
  std::unique_ptr<util::ConnectionAccept> accept;
  std::atomic<bool> stopping{false};

  // A connection handed over: counted while descriptor `fd` still holds
  // the socket it held then.
  struct Held {
    int fd;
    dev_t dev;
    ino_t ino;
  };
  std::map<uint64_t, std::vector<Held>> held;

  enum Refusal { kOtherUser, kUnknownOwner, kOverLimit, kNoDescriptor, kRefusals };
  uint64_t refused[kRefusals] = {};
  std::chrono::steady_clock::time_point last_log{};

  bool Pending() const {
    for (uint64_t n : refused) {
      if (n) return true;
    }
    return false;
  }

  void LogRefusals(bool now) {
    if (!Pending()) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_log < std::chrono::seconds(1)) return;
    static constexpr const char* kLines[kRefusals] = {
        "Refused connections of other users",
        "Refused connections whose peer's owner could not be found",
        "Refused connections of a user who holds as many as the daemon takes",
        "Refused connections while no descriptor was free",
    };
    for (int i = 0; i < kRefusals; ++i) {
      if (refused[i] == 0) continue;
      Log().WithField("refused", static_cast<int64_t>(refused[i])).Warn(kLines[i]);
      refused[i] = 0;
    }
    last_log = t;
  }

  // The bucket connection `c` counts in, or the reason it is refused.
  // Whether the peer is on this host is the kernel's to say, whatever its
  // address; a peer whose socket is not on this host cannot reach a
  // loopback address, so there it is refused too.
  bool Classify(int c, uint64_t* bucket, Refusal* why) const {
    auto owner = transport::PeerSocketOwner(c);
    if (!owner.ok()) {
      *why = kUnknownOwner;
      return false;
    }
    if (!owner->has_value()) {
      if (transport::LocalAddressIsLoopback(c)) {
        *why = kUnknownOwner;
        return false;
      }
      *bucket = kRemotePeers;
      return true;
    }
    const uid_t uid = **owner;
    if (std::find(opts.served_users.begin(), opts.served_users.end(), uid) == opts.served_users.end()) {
      *why = kOtherUser;
      return false;
    }
    *bucket = uid;
    return true;
  }

  // Whether `bucket` may take one more connection, after letting go of the
  // connections whose descriptors no longer hold their sockets.
  bool HasRoom(uint64_t bucket) {
    auto& list = held[bucket];
    if (list.size() < opts.per_user_limit) return true;
    std::erase_if(list, [](const Held& h) {
      struct stat st {};
      return ::fstat(h.fd, &st) != 0 || st.st_dev != h.dev || st.st_ino != h.ino;
    });
    return list.size() < opts.per_user_limit;
  }

  void Take(int c) {
    uint64_t bucket = 0;
    Refusal why = kOtherUser;
    if (!Classify(c, &bucket, &why)) {
      Reset(c);
      ++refused[why];
      return;
    }
    struct stat st {};
    if (!HasRoom(bucket) || ::fstat(c, &st) != 0) {
      Reset(c);
      ++refused[kOverLimit];
      return;
    }
    // Replies are small writes that follow one another: the framework sets
    // this on the sockets it accepts itself.
    int one = 1;
    (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    held[bucket].push_back(Held{c, st.st_dev, st.st_ino});
    hand_over(c);
  }

  void Run(util::ConnectionAccept& accept, const std::function<void(const Error&)>& on_failure) {
    Error failure;
    while (!stopping.load()) {
      const auto next = accept.Wait(wake, Pending() ? 1000 : -1);
      refused[kNoDescriptor] += accept.TakeDropped();
      if (stopping.load()) break;
      if (next.outcome == util::ConnectionAccept::Outcome::kFailed) {
        failure = util::NewSysError("accept", "", next.error);
        break;
      }
      if (next.outcome == util::ConnectionAccept::Outcome::kAccepted) Take(next.fd);
      LogRefusals(false);
    }
    LogRefusals(true);
    if (failure && !stopping.load() && on_failure) on_failure(failure);
  }
};

ConnectionAcceptor::ConnectionAcceptor(int listen_fd, Options options, HandOver hand_over)
    : listen_fd_(listen_fd), state_(std::make_shared<State>()) {
  state_->opts = std::move(options);
  if (state_->opts.per_user_limit == 0) state_->opts.per_user_limit = ConnectionsPerUserLimit();
  state_->hand_over = std::move(hand_over);
}

ConnectionAcceptor::~ConnectionAcceptor() {
  Stop();
  if (state_->wake >= 0) ::close(state_->wake);
}

Error ConnectionAcceptor::Start(std::function<void(const Error&)> on_failure) {
  if (thread_.joinable()) return errors::New("already accepting");
  state_->accept = std::make_unique<util::ConnectionAccept>(listen_fd_, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (const int e = state_->accept->SetupError()) return util::NewSysError("fcntl", "", e);
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state_->wake < 0) return util::NewSysError("eventfd", "", errno);
  auto state = state_;
  thread_ = std::thread([state, on_failure = std::move(on_failure)] { state->Run(*state->accept, on_failure); });
  return nullptr;
}

void ConnectionAcceptor::Stop() {
  if (!state_->stopping.exchange(true) && state_->wake >= 0) {
    uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace lumetra::grpcserver
