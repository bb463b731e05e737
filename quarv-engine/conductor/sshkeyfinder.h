#pragma once
// Finds, hop by hop, a private key of the host with which each hop of an SSH
// target accepts a login, by trying real connections. No question is ever
// put to the user during a search.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarv-engine/conductor/secureconnector.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/target/target.h"

namespace lumetra::conductor {

using SSHHopDialFn = std::function<Result<SSHClientPtr>(const Context& ctx, const target::SSHHostConfig& hop,
                                                        const SSHClientPtr& previous, int retry_count,
                                                        const SSHDialInfo& info)>;
using PortCheckFn = std::function<Error(const Context& ctx, const std::string& host, int32_t port)>;

struct SSHKeyFinder {
  SSHHopDialFn Dial;
  std::vector<std::string> HostPrivateKeyPaths;
  std::vector<std::string> HostPrivateKeyDirs;
  PortCheckFn CheckPortConnectivity;  // none skips the reachability probe

  // One key path per hop, in hop order; every client opened is closed
  // before the search returns.
  Result<std::vector<std::string>> FindSSHKeysForTarget(const Context& ctx, const target::SSHTarget& t) const;
};

SSHKeyFinder NewDefaultSSHKeyFinder();
Result<std::vector<std::string>> FindSSHKeysForTarget(const Context& ctx, const target::SSHTarget& t);

// A TCP connection within 3 s ("[host]:port" for a host holding a colon),
// closed at once.
Error checkTCPConnectivity(const Context& ctx, const std::string& host, int32_t port);

Error handleFindKeysDirectErr(const Error& err, const std::string& host, int32_t port);
Error handleFindKeysJumpErr(const Error& err, const std::string& prev_host, const std::string& host, int32_t port);

}  // namespace lumetra::conductor
