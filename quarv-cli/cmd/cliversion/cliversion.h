#pragma once
// `quvex version`: the version of the command line and of the daemon that
// serves it. The daemon is found, or started, through the daemon client.
//
//   $ quvex version
//   Orvane Lumetra CLI version: 1.4.0
//   Orvane Lumetra daemon version: 1.4.0

#include <memory>
#include <string>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::cliversion {

// Asks a daemon for its version.
class VersionProvider {
 public:
  virtual ~VersionProvider() = default;
  virtual Result<std::string> GetVersion(const quarvproto::QuarvClient& client) = 0;
};

// The daemon's GetVersion call, without a deadline; the call's failure is
// returned unchanged, a reply's `version` otherwise.
class VersionService final : public VersionProvider {
 public:
  Result<std::string> GetVersion(const quarvproto::QuarvClient& client) override;
};

// The data of `version --json`.
struct VersionResponse {
  std::string ClientVersion;  // "cli_version"
  std::string DaemonVersion;  // "daemon_version"
  util::OrderedJSON ToJSON() const;
};

std::unique_ptr<cli::Command> NewVersionCmd(std::shared_ptr<client::ClientConnector> connector,
                                            std::shared_ptr<VersionProvider> versions, std::string cli_version);

}  // namespace lumetra::cliversion
