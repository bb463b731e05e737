#pragma once
// The engine's side of running agent calls as root: a proof token obtained
// once from the agent, attached to every privileged call, and obtained anew
// when the agent rejects it.

#include <memory>
#include <shared_mutex>
#include <string>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/tool/privilegesession.h"

namespace lumetra::tool::privilege {

inline constexpr const char* kAsPrivilegedKey = "quvex-as-privileged";
inline constexpr const char* kProofTokenKey = "quvex-privilege-proof-token";
inline constexpr int kMaxAttempts = 3;

class PrivilegeSessionImpl final : public PrivilegeSession {
 public:
  // `targetOS` is the locality's OS word ("Linux", "Android", ...).
  PrivilegeSessionImpl(std::shared_ptr<const targetagentproto::TargetAgentClient> client, std::string targetOS)
      : client_(std::move(client)), targetOS_(std::move(targetOS)) {}

  // Runs `call` with a privileged context; re-elevates and retries, at most
  // three attempts in all, while the agent rejects the token.
  Error Invoke(const Context& ctx, const std::string& request, const Call& call) override;

  // The context of a privileged call: the two metadata pairs appended.
  Result<Context> withElevatedPrivileges(const Context& ctx, const std::string& request);
  // Asks the agent for a token and keeps it;
  // engine.tool.service.ELEVATE_PRIVILEGES_FAILED with "request" on failure.
  Result<std::string> elevatePrivileges(const Context& ctx, const std::string& request);
  std::string getToken() const;
  void setToken(const std::string& token);

 private:
  std::shared_ptr<const targetagentproto::TargetAgentClient> client_;
  std::string targetOS_;
  std::string token_;
  mutable std::shared_mutex tokenMu_;
};

// Whether the agent rejected the call's privilege proof token.
bool isInvalidTokenError(const Error& err);

}  // namespace lumetra::tool::privilege
