#include "quarv-cli/cmd/configtelemetry/configtelemetry.h"

#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/daemonstate/daemonstate.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/fileutil.h"

namespace lumetra::configtelemetry {

namespace {

constexpr const char* kTelemetry = "telemetry";
constexpr const char* kCouldNotConnect =
    "Could not connect to the gRPC server. Make sure that the gRPC\n\tserver is running and accessible, check your "
    "network connection, firewall settings, and\n\tserver address, then try again. If the issue persists, contact "
    "support.";

constexpr const char* kNotTheDaemonsFile = "cli.cmd.config.CONFIG_FILE_NOT_THE_DAEMONS";

// The configuration file a process of this program was started with, from
// its command line (NUL-separated arguments): the value of --config, else
// the default file. Nothing when the command line is not a daemon's.
std::optional<std::string> DaemonConfigFileOf(const std::string& cmdline, const std::string& default_file) {
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  bool daemon = false, start = false;
  std::optional<std::string> file;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "daemon") daemon = true;
    if (args[i] == "start" && daemon) start = true;
    if (args[i] == "--config" && i + 1 < args.size()) file = args[++i];
    if (args[i].rfind("--config=", 0) == 0) file = args[i].substr(9);
  }
  if (!daemon || !start) return std::nullopt;
  return file ? *file : default_file;
}

// Whether `a` and `b` name one file: the same device and inode when both
// are there, else the same clean path.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return util::CleanPath(a) == util::CleanPath(b);
}

// The preference is saved by the running daemon in the file it was started
// with. A command naming another file (`--config`) is refused, naming the
// daemon's file, unless no daemon runs (one is then started with the file
// named). When the daemon's file cannot be told, the command is refused
// too, since the setting could go anywhere.
Error CheckTheDaemonsFile(const Context& ctx, const grpcserver::GrpcServerConfig& config) {
  const std::string mine = configstore::Global().ConfigFileUsed();
  auto daemon = daemonstate::FindRunningDaemon(ctx);
  if (!daemon.ok()) {
    if (errors::Is(daemon.error(), daemonstate::ErrNoRunningDaemon())) return nullptr;
    return daemon.error();
  }
  const std::string address = daemon->Host + ":" + std::to_string(daemon->ServerPort);
  const auto refuse = [&](const std::string& theirs) -> Error {
    return message::WithMetadata(message::New(kNotTheDaemonsFile),
                                 {{"configFile", mine}, {"daemonConfigFile", theirs}, {"serverAddress", address}});
  };
  // The PID file is named by the configured port (0 for one chosen at
  // start), or the port the daemon listens on.
  std::optional<int64_t> pid;
  for (int64_t port : {static_cast<int64_t>(config.Port), daemon->ServerPort}) {
    auto path = pidfiles::ConstructPidFilePath(config.Host, port);
    if (!path.ok()) continue;
    if (auto got = pidfiles::GetPid(*path); got.ok()) {
      pid = *got;
      break;
    }
  }
  if (!pid) return refuse("unknown: the daemon's process id is not recorded");
  // /proc/<pid>/cmdline is the kernel's own record of the process.
  auto cmdline = util::ReadSmallFile("/proc/" + std::to_string(*pid) + "/cmdline", size_t{1} << 20);
  if (!cmdline.ok()) return refuse("unknown: the daemon's command line cannot be read");
  // Without --config a daemon uses the default file, found as this command
  // finds it.
  std::string default_file;
  if (auto dir = userdirs::ConfigDir(); dir.ok()) {
    default_file = util::JoinPath({*dir, terminology::GetProductBinaryName() + ".yml"});
  }
  auto theirs = DaemonConfigFileOf(*cmdline, default_file);
  if (!theirs) return refuse("unknown: the recorded process is not a daemon");
  if (SameFile(mine, *theirs)) return nullptr;
  return refuse(*theirs);
}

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
    if (set) {
      if (Error err = CheckTheDaemonsFile(c.Ctx(), *config)) {
        if (clijson::JSONOutputRequested() || !message::IsMessage(err)) return err;
        return clierror::ShowRefusal(c.OutOrStdout(), err);
      }
    }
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
