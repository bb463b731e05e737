#include "tessan-agent/cmd/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::agentcmd {

namespace {
int g_sigWrite = -1;

// A hang-up is not a stop: an agent that a terminal's hang-up reaches (say,
// through the session the engine started it in) keeps serving. A handler
// rather than SIG_IGN, so that processes the agent starts begin with the
// default action.
void OnHangup(int) {}

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe means a signal is already waiting: this one is dropped.
  (void)!::write(g_sigWrite, &b, 1);
  errno = saved;
}
}  // namespace

// SIGINT and SIGTERM as bytes on a pipe with room for one; SIGHUP caught
// and let pass.
class SignalQueue {
 public:
  SignalQueue() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = p[0];
    write_ = p[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
    g_sigWrite = write_;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    struct sigaction hup {};
    hup.sa_handler = OnHangup;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &hup, &oldHup_);
  }
  ~SignalQueue() {
    if (read_ < 0) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    g_sigWrite = -1;
    ::close(read_);
    ::close(write_);
  }
  // True when a signal arrived within `timeout`.
  bool Wait(std::chrono::milliseconds timeout) {
    if (read_ < 0) {
      std::this_thread::sleep_for(timeout);
      return false;
    }
    pollfd pfd{read_, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    if (n <= 0) return false;
    unsigned char b;
    return ::read(read_, &b, 1) == 1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
};

Agent::~Agent() = default;

Result<std::unique_ptr<Agent>> NewAgent(const grpcserver::TransportConfig& cfg, const ServerFactory& factory,
                                        std::string mode_name, std::shared_ptr<grpcserver::LogBuffer> buffer,
                                        std::shared_ptr<grpcserver::PortWriter> port_writer) {
  if (!port_writer) port_writer = std::make_shared<grpcserver::NullPortWriter>();
  auto server = factory(cfg, std::move(buffer), std::move(port_writer));
  if (!server.ok()) return server.error();
  std::unique_ptr<Agent> a(new Agent());
  a->server_ = std::move(*server);
  a->modeName_ = std::move(mode_name);
  a->sigChan_ = std::make_unique<SignalQueue>();
  return a;
}

Error Agent::Run() {
  auto log = logging::ProcessLogger();
  log->Infof("Starting {} agent in mode: {}", terminology::GetProductFullName(), modeName_);
  std::shared_future<Error> served = server_->Start();
  isStarted_.store(true);
  for (;;) {
    if (sigChan_->Wait(std::chrono::milliseconds(50))) {
      log->Info("Shutdown signal received");
      server_->Stop(false);
      log->Info("Server stopped");
      return nullptr;
    }
    if (served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      Error err = served.get();
      if (err) {
        log->WithError(err).Error("Server died with error");
        return err;
      }
      return nullptr;
    }
  }
}

}  // namespace lumetra::agentcmd
