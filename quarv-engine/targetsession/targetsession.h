#pragma once
// Target sessions: the engine's one long-lived link to each target, with its
// transport connection, the platform identified over it, the tools directory
// and one agent connection per locality ("target" or "host").

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/conductor/adb/adb.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/netconn.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/target.h"

namespace lumetra::conductor {
struct PromptProviders;
}

namespace lumetra::targetsession {

inline constexpr const char* kLocalityTarget = "target";
inline constexpr const char* kLocalityHost = "host";

struct ConnectOptions {
  // How to ask the user for secrets and about unknown host keys; none asks
  // nothing.
  std::shared_ptr<const conductor::PromptProviders> PromptProviders;
  conductor::PlatformGate PlatformGate = conductor::kTargetGate;
};

// An open transport to a target.
class TargetConnection {
 public:
  virtual ~TargetConnection() = default;
  virtual Error CheckHealth() = 0;
  virtual Error Close() = 0;
  virtual std::shared_ptr<conductor::CommandRunner> CommandRunner() = 0;
  // None for the local host: agents are reached on the loopback address.
  virtual std::shared_ptr<conductor::TCPDialer> Dialer() = 0;
  virtual std::shared_ptr<conductor::TargetFilesystem> Filesystem() = 0;
};

class TargetSession {
 public:
  virtual ~TargetSession() = default;
  virtual Error Close() = 0;
  virtual Error CloseTargetAgent() = 0;
  virtual Result<std::shared_ptr<TargetConnection>> Connect(const Context& ctx,
                                                            const std::vector<ConnectOptions>& options = {}) = 0;
  virtual std::string ResolveToolsDir() = 0;
  virtual Result<std::shared_ptr<agent::AgentConn>> TargetAgent(const Context& ctx) = 0;
  virtual Result<conductor::TargetPlatform> TargetPlatform() = 0;
};

class TargetSessionProvider {
 public:
  virtual ~TargetSessionProvider() = default;
  virtual Result<std::shared_ptr<targetsession::TargetSession>> HostSession() = 0;
  virtual Error Shutdown() = 0;
  virtual Result<std::shared_ptr<targetsession::TargetSession>> TargetSession(const target::TargetPtr& target) = 0;
};

// The replaceable steps of a session (tests substitute them).
using resolveToolsDir = std::function<Result<std::string>(const std::string& base, const conductor::OS& os,
                                                          conductor::CommandRunner& runner,
                                                          const std::string& locality)>;
// Opens an SSH transport, its SFTP client included.
using sshConnect = std::function<Result<std::shared_ptr<TargetConnection>>(
    const Context& ctx, const target::SSHTarget& target, const conductor::PromptProviders* prompts)>;
using androidConnect = std::function<Result<std::shared_ptr<conductor::ADBClient>>(
    const Context& ctx, const target::AndroidTarget& target)>;
using createTargetPlatform = std::function<Result<conductor::TargetPlatform>(
    conductor::CommandRunner& runner, conductor::TargetFilesystem& fs, conductor::PlatformGate gate,
    const std::string& kind_hint)>;

struct ProviderOptions {
  std::string ToolsDir;
  std::shared_ptr<conductor::ADBRunner> ADBRunner;
  std::shared_ptr<agent::ConnectionCreator> AgentConnectionCreator;
  // The daemon's life: its end cancels connects in flight and adb children.
  Context Life = Context::Background();
  // Steps left empty take the production ones.
  sshConnect SSHConnect;
  androidConnect AndroidConnect;
  createTargetPlatform PlatformCreator;
  resolveToolsDir ToolsDirResolver;
};

// The daemon's provider.
std::shared_ptr<TargetSessionProvider> NewTargetSessionProvider(ProviderOptions options);

// The connection of the local host.
std::shared_ptr<TargetConnection> NewLocalTargetConnection();
// The connection of an Android device over its bridge client.
std::shared_ptr<TargetConnection> NewAndroidTargetConnection(std::shared_ptr<conductor::ADBClient> client);

}  // namespace lumetra::targetsession
