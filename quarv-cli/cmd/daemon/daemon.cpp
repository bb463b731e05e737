#include "quarv-cli/cmd/daemon/daemon.h"

#include <ostream>

#include "quarv-cli/cmd/config/config.h"
#include "quarv-cli/cmd/configstore/configstore.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/serverconfig/serverconfig.h"
#include "quarv-engine/grpcserver/server.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/httpquery.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::daemoncmd {

namespace {

constexpr const char* kBlock = "block";
constexpr const char* kDaemonChild = "daemon-child";

std::string WithProductName(const std::string& text) {
  std::string out = text;
  const std::string name = terminology::GetProductFullName();
  for (size_t pos = out.find("%v"); pos != std::string::npos; pos = out.find("%v", pos + name.size())) {
    out.replace(pos, 2, name);
  }
  return out;
}

Error NotAvailable(const std::string& mode) {
  return errors::New("starting the daemon " + mode + " is not available in this build; run `" +
                     terminology::GetProductBinaryName() + " daemon start --block` to serve in the foreground");
}

}  // namespace

Error RunForegroundServer(const grpcserver::GrpcServerConfig& config) {
  grpcserver::GrpcServer server(config, query::ListenTCP);
  if (Error err = server.RunBlocking()) return message::Wrap("cli.service.server.CANNOT_START_NEW_SERVER", err);
  return nullptr;
}

Error ForegroundStarter::RunDaemonChild(const grpcserver::GrpcServerConfig&) {
  return NotAvailable("as a detached child");
}

Result<bool> ForegroundStarter::StartBackgroundDaemon(const grpcserver::GrpcServerConfig&) {
  return NotAvailable("in the background");
}

Result<bool> ForegroundStarter::StartForegroundDaemon(const grpcserver::GrpcServerConfig& config) {
  if (Error err = RunForegroundServer(config)) return err;
  return true;
}

std::unique_ptr<cli::Command> NewDaemonStartCmd(std::shared_ptr<DaemonStarter> starter) {
  auto cmd = std::make_unique<cli::Command>("start");
  cmd->short_desc = WithProductName("Start the %v CLI daemon.");
  cmd->long_desc = WithProductName(
      "Start the %v CLI daemon and leave it running to enable client code to use the CLI functions directly.");
  cmd->annotations[grouping::kGroupAnnotation] = "daemonSub";

  const serverconfig::StartDefaults& defaults = serverconfig::GetStartDefaults();
  auto state_dir = userdirs::StateDir();
  cli::FlagSet& flags = cmd->Flags();
  flags.Bool(kBlock, "b", false,
             "Run the server and block, rather than running the server as a daemon. This causes log messages to be "
             "printed to stdout.");
  flags.Bool(kDaemonChild, "", false, "Run as the detached daemon child.")->hidden = true;
  flags.String(serverconfig::kLogFile, "", "stdout",
               "The path to the log file for the daemon. By default, logs are written to '" +
                   (state_dir.ok() ? *state_dir : std::string()) +
                   "' in daemon mode or to 'stdout' when '--block' is used.");
  flags.String(serverconfig::kLogLevel, "", "info",
               "The logging level to be used by the daemon. Available: 'trace', 'debug', 'info', 'warn', 'error', "
               "'fatal', 'panic'.");
  flags.String(serverconfig::kDataDir, "", defaults.data_dir, "The data directory for local storage.");
  flags.String(serverconfig::kDeploymentToolsDir, "", "", "The directory on the target used to deploy tools.");
  flags.Int(serverconfig::kJobs, "j", defaults.jobs,
            "The number of jobs for the daemon to run in parallel. The default is based on the number of cores "
            "available.");
  flags.Int(serverconfig::kHTTPPort, "", 0,
            "The HTTP listen port for query requests. Use 0 to disable. If enabled, this starts an HTTP server in "
            "addition to the gRPC server. The HTTP server provides access to /query endpoint serving Arrow IPC "
            "responses for query requests.");
  flags.Int(serverconfig::kHTTPChunkBytes, "", serverconfig::kDefaultHTTPChunkBytes,
            "The chunk size in bytes for HTTP query responses.");
  for (const char* key :
       {serverconfig::kLogFile, serverconfig::kLogLevel, serverconfig::kDataDir, serverconfig::kDeploymentToolsDir,
        serverconfig::kJobs, serverconfig::kHTTPPort, serverconfig::kHTTPChunkBytes}) {
    config::ConfigStoreBindFlag(*cmd, key, false);
  }

  cmd->args = cli::NoArgs();
  cmd->run = [starter](cli::Command& c, const std::vector<std::string>&) -> Error {
    const configstore::Store& store = configstore::Global();
    auto port = store.GetInt(serverconfig::kServerPort);
    if (!port.ok()) return port.error();
    if (*port != 0) {
      if (Error err = serverconfig::ValidatePort("--server-port", *port)) return err;
    }
    auto jobs = store.GetInt(serverconfig::kJobs);
    if (!jobs.ok()) return jobs.error();
    if (*jobs <= 0) {
      return errors::New("invalid argument \"" + std::to_string(*jobs) +
                         "\" for \"-j, --jobs\" flag: must be a positive integer");
    }

    const bool daemon_child = c.Flags().Lookup(kDaemonChild)->GetBool();
    const bool block = c.Flags().Lookup(kBlock)->GetBool();
    bool started = false;
    if (daemon_child) {
      auto config = serverconfig::FromConfigStore(store);
      if (!config.ok()) return config.error();
      return starter->RunDaemonChild(*config);
    }
    if (block) {
      auto config = serverconfig::FromConfigStore(store);
      if (!config.ok()) return config.error();
      auto result = starter->StartForegroundDaemon(*config);
      if (!result.ok()) return result.error();
      started = *result;
    } else {
      auto config = serverconfig::FromConfigStoreForBackground(store);
      if (!config.ok()) return config.error();
      auto result = starter->StartBackgroundDaemon(*config);
      if (!result.ok()) return result.error();
      started = *result;
    }

    auto json = store.GetBool(serverconfig::kJSON);
    if (!started && !(json.ok() && *json)) {
      c.OutOrStdout() << WithProductName("%v daemon is already running.\n");
      c.OutOrStdout().flush();
    }
    return nullptr;
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewDaemonCmd(std::shared_ptr<DaemonStarter> starter) {
  auto cmd = std::make_unique<cli::Command>("daemon");
  cmd->short_desc = WithProductName("Manage the %v CLI service as a daemon.");
  cmd->long_desc =
      "This command allows you to manage the gRPC server as a daemon,\n"
      "\trunning in the background. gRPC clients can then interact with the underlying\n"
      "\tengine in a way that adheres to the standards and idioms of multiple programming\n"
      "\tlanguages.";
  cmd->annotations[grouping::kGroupAnnotation] = "daemon";
  cmd->AddCommand(NewDaemonStartCmd(std::move(starter)));
  return cmd;
}

std::unique_ptr<cli::Command> NewDaemonCmd() { return NewDaemonCmd(std::make_shared<ForegroundStarter>()); }

}  // namespace lumetra::daemoncmd
