#include "quarv-cli/cmd/configtelemetry/configtelemetry.h"

#include <ostream>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/message.h"

namespace lumetra::configtelemetry {

namespace {

constexpr const char* kTelemetry = "telemetry";
constexpr const char* kCouldNotConnect =
    "Could not connect to the gRPC server. Make sure that the gRPC\n\tserver is running and accessible, check your "
    "network connection, firewall settings, and\n\tserver address, then try again. If the issue persists, contact "
    "support.";

}  // namespace

std::unique_ptr<cli::Command> NewConfigTelemetryCmd(std::shared_ptr<client::ClientConnector> connector, bool set) {
  auto cmd = std::make_unique<cli::Command>(set ? "set" : "get");
  if (set) {
    cmd->short_desc = "Save engine configuration settings.";
    cmd->example = "  quvex config set --telemetry=true\n  quvex config set --telemetry=false";
  } else {
    cmd->short_desc = "Read engine configuration settings.";
    cmd->example = "  quvex config get --telemetry";
  }
  cmd->annotations[grouping::kGroupAnnotation] = "configSub";
  cli::Flag* flag = cmd->Flags().Bool(
      kTelemetry, "", false, set ? "Enable or disable telemetry and save the preference" : "Read the telemetry preference");
  flag->required = true;
  cmd->args = cli::NoArgs();
  cmd->run = [connector, set](cli::Command& c, const std::vector<std::string>&) -> Error {
    auto config = serverconfig::FromConfigStoreForBackground(configstore::Global());
    if (!config.ok()) return clierror::DecorateError(kCouldNotConnect, config.error());
    auto client = connector->QuarvClient(*config);
    if (!client.ok()) return clierror::DecorateError(kCouldNotConnect, client.error());

    bool enabled = false;
    if (set) {
      ::quarv::ProductTelemetryPreference pref;
      enabled = c.Flags().Lookup(kTelemetry)->GetBool();
      pref.set_enabled(enabled);
      if (Error err = client->SetProductTelemetryPreference(c.Ctx(), pref).error()) {
        if (clijson::JSONOutputRequested() || !message::IsMessage(err)) return err;
        return clierror::ShowRefusal(c.OutOrStdout(), err);
      }
    } else {
      auto pref = client->GetProductTelemetryPreference(c.Ctx(), ::google::protobuf::Empty());
      if (!pref.ok()) return pref.error();
      enabled = pref->enabled();
    }

    std::ostream& out = c.OutOrStdout();
    if (clijson::JSONOutputRequested()) return clijson::MarshalJSONCLIResponse(enabled, out);
    out << (enabled ? "true" : "false") << "\n";
    out.flush();
    return nullptr;
  };
  return cmd;
}

std::function<void(cli::Command& config)> ExtendConfig(std::shared_ptr<client::ClientConnector> connector) {
  return [connector](cli::Command& config) {
    config.AddCommand(NewConfigTelemetryCmd(connector, false));
    config.AddCommand(NewConfigTelemetryCmd(connector, true));
  };
}

}  // namespace lumetra::configtelemetry
