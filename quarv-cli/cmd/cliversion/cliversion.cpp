/*
 * Builds the `version` command: it reads the configuration, gets a daemon client through the
 * connector, asks the daemon for its version and prints both versions, as text or as a JSON
 * envelope. Each step needs the result of the one before it, and printing comes last, so a failure
 * on the way returns an error with neither version written. The connector and the version source
 * are passed in, which lets a test run the command without a daemon.
 */
#include "quarv-cli/cmd/cliversion/cliversion.h"

#include <ostream>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::cliversion {

Result<std::string> VersionService::GetVersion(const quarvproto::QuarvClient& client) {
  auto reply = client.GetVersion(Context::Background(), ::google::protobuf::Empty());
  if (!reply.ok()) return reply.error();
  return reply->version();
}

util::OrderedJSON VersionResponse::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["cli_version"] = ClientVersion;
  j["daemon_version"] = DaemonVersion;
  return j;
}

std::unique_ptr<cli::Command> NewVersionCmd(std::shared_ptr<client::ClientConnector> connector,
                                            std::shared_ptr<VersionProvider> versions, std::string cli_version) {
  auto cmd = std::make_unique<cli::Command>("version");
  cmd->short_desc = "Print the version of the client (CLI) and server (daemon).";
  cmd->annotations[grouping::kGroupAnnotation] = "version";
  // The captures are copies, so the connector and the version source live as long as the command
  // holds this function, well after NewVersionCmd has returned.
  cmd->run = [connector, versions, cli_version](cli::Command& c, const std::vector<std::string>&) -> Error {
    auto config = serverconfig::FromConfigStoreForBackground(configstore::Global());
    if (!config.ok()) return config.error();
    auto client = connector->QuarvClient(*config);
    if (!client.ok()) return client.error();
    auto daemon_version = versions->GetVersion(*client);
    if (!daemon_version.ok()) {
      // The call's own error is kept as the cause beneath this command's message; configuration
      // and connection errors above are returned as they came.
      return message::WithCause(message::New("cli.cmd.version.GET_VERSION_FAILED"), daemon_version.error());
    }
    std::ostream& out = c.OutOrStdout();
    if (clijson::JSONOutputRequested()) {
      // A failure here is already cli.cmd.common.JSON_MARSHAL_FAILED.
      if (Error err = clijson::MarshalJSONCLIResponse(VersionResponse{cli_version, *daemon_version}, out)) return err;
    } else {
      const std::string& name = terminology::GetProductFullName();
      out << name << " CLI version: " << cli_version << "\n" << name << " daemon version: " << *daemon_version << "\n";
    }
    out.flush();
    return nullptr;
  };
  return cmd;
}

}  // namespace lumetra::cliversion
