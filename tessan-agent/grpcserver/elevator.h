#pragma once
// Privileges of the agent's service: the Elevator, which turns a proof into
// the one current root worker and hands out its client, and the broker that
// the TargetAgent service consults: ElevatePrivileges with its tokens, the
// decision whether a call marked privileged is forwarded to the root worker,
// the forwarding itself, and the root worker's clean-up.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "tessan-agent/grpcserver/api.h"
#include "tessan-agent/privilege/rootworker.h"
#include "tessan-agent/privilege/tokens.h"

namespace lumetra::grpcserver {

inline constexpr const char* kAsPrivilegedKey = "quvex-as-privileged";
inline constexpr const char* kPrivilegeProofTokenKey = "quvex-privilege-proof-token";

class Elevator {
 public:
  // Refuses every mechanism but passwordless sudo; for that one launches a
  // root worker unless one is current.
  Error ElevatePrivileges(const Context& ctx, std::shared_ptr<process::ProcessManager> pm,
                          std::shared_ptr<privilege::AcceptorFactory> af,
                          const privilege::RootWorkerProcessFactory& factory, privilege::ProofMechanism mech);
  std::pair<std::shared_ptr<targetagentproto::TargetAgentClient>, bool> RootWorkerClient();
  void CleanupRootWorker();
  void cleanupRootWorkerAndUnsetIfCurrent(const std::shared_ptr<privilege::RootWorkerProcess>& worker);
  Result<std::shared_ptr<privilege::RootWorkerProcess>> createAndSetNewRootWorker(
      const Context& ctx, std::shared_ptr<process::ProcessManager> pm, std::shared_ptr<privilege::AcceptorFactory> af,
      const privilege::RootWorkerProcessFactory& factory, privilege::ProofMechanism mech);

  // The configuration every new worker starts from (the mechanism is set per
  // launch); tests point `Sudo` and the timings elsewhere.
  privilege::RootWorkerProcessConfig BaseConfig;

 private:
  // Shared with the tasks of each worker, which may outlive the Elevator.
  struct State {
    std::shared_ptr<privilege::RootWorkerProcess> rootWorker;
    std::shared_ptr<targetagentproto::TargetAgentClient> client;
    std::mutex mu;
    void cleanupIfCurrent(const std::shared_ptr<privilege::RootWorkerProcess>& worker);
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

struct TokenSettings {
  std::chrono::nanoseconds TTL = std::chrono::minutes(5);
  std::chrono::nanoseconds AbsoluteTTL = std::chrono::hours(24);
  std::chrono::nanoseconds GCPeriod = std::chrono::seconds(10);
  int KeyLength = 32;
};

// The broker of the agent's service over a token store, the Elevator and the
// privilege check.
class RootWorkerBroker final : public PrivilegeBroker, public std::enable_shared_from_this<RootWorkerBroker> {
 public:
  // Makes the token store; its emptying by collection ends the root worker
  // once no forwarded process still runs.
  static Result<std::shared_ptr<RootWorkerBroker>> New(std::shared_ptr<process::ProcessManager> pm,
                                                      const TokenSettings& tokens = {});
  ~RootWorkerBroker() override;

  Error ElevatePrivileges(const Context& ctx, const ::ElevatePrivilegesRequest& req,
                          ::ElevatePrivilegesResponse* resp) override;
  std::pair<bool, Error> Forward(const Context& ctx, const std::string& method, const ForwardedCall& call) override;
  void ForwardedProcessStarted(int pid) override;
  void ForwardedProcessesReleased(const std::vector<int>& pids) override;
  void CleanupRootWorker() override;

  // Whether a call with this metadata is forwarded; INVALID_TOKEN or
  // INTERNAL_ERROR when it cannot be decided.
  std::pair<bool, Error> shouldProxyToRootWorker(bool as_privileged, const std::string& token);
  // Forward with the metadata already read.
  std::pair<bool, Error> forwardWith(const Context& ctx, bool as_privileged, const std::string& token,
                                     const std::string& method, const ForwardedCall& call);

  std::shared_ptr<process::ProcessManager> Pm;
  std::shared_ptr<privilege::TokenStorage> Tokens;
  std::shared_ptr<systeminfo::PrivilegeChecker> Checker;
  std::shared_ptr<privilege::AcceptorFactory> AcceptorFactory;
  privilege::RootWorkerProcessFactory RootWorkerFactory;
  Elevator elevator;

 private:
  void onTokensEmpty();
  void forwardedProcessEnded(int pid);

  std::mutex trackMu_;
  std::set<int> running_;
  bool closeWhenIdle_ = false;
  Context trackCtx_ = Context::Background();
  Context::CancelFunc cancelTrack_;
};

// Reads the two privilege entries of the call's incoming metadata.
std::pair<bool, std::string> extractMetadata(const Context& ctx);

}  // namespace lumetra::grpcserver
