#include "quarv-cli/cmd/daemon/daemon.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/flagbinding/flagbinding.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/daemonstate/daemonstate.h"
#include "quarv-cli/service/interrupt/signals.h"
#include "quarv-cli/service/server/server.h"
#include "quarv-engine/daemon/daemon.h"
#include "quarv-engine/grpcconnection/grpcconnection.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/pidfiles/pidfiles.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::daemoncmd {

namespace {

constexpr const char* kBlock = "block";
constexpr const char* kDaemonChild = "daemon-child";
constexpr const char* kForce = "force";

std::string WithProductName(const std::string& text) {
  std::string out = text;
  const std::string name = terminology::GetProductFullName();
  for (size_t pos = out.find("%v"); pos != std::string::npos; pos = out.find("%v", pos + name.size())) {
    out.replace(pos, 2, name);
  }
  return out;
}

// Text of a host and port as a connection address.
std::string ServerAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// A context that ends when the user presses Ctrl-C, while it lives.
class InterruptScope {
 public:
  InterruptScope() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    notifier_.Notify(channel_, {SIGINT});
    watcher_ = std::thread([ch = channel_, cancel = cancel] {
      if (ch->Receive()) cancel();
    });
  }
  ~InterruptScope() {
    notifier_.Stop(channel_);
    channel_->Close();
    watcher_.join();
  }
  const Context& ctx() const { return ctx_; }

 private:
  service::osSignalNotifier notifier_;
  std::shared_ptr<service::SignalChannel> channel_ = std::make_shared<service::SignalChannel>(1);
  Context ctx_ = Context::Background();
  std::thread watcher_;
};

}  // namespace

Error AutostartStarter::RunDaemonChild(const grpcserver::GrpcServerConfig& config) {
  return client_->RunDaemonChild(config);
}

Result<bool> AutostartStarter::StartBackgroundDaemon(const grpcserver::GrpcServerConfig& config) {
  client::StartOutcome out = client_->StartBackgroundDaemon(config);
  if (out.error) return out.error;
  return out.started;
}

Result<bool> AutostartStarter::StartForegroundDaemon(const grpcserver::GrpcServerConfig& config) {
  client::StartOutcome out = client_->StartForegroundDaemon(config);
  if (out.error) return out.error;
  return out.started;
}

Result<quarvproto::QuarvClient> DirectConnector::QuarvClient(const std::string& host, int64_t port) {
  return client::Client().QuarvClient(host, port);
}

Error PidFileShutter::Kill(const std::string& host, int64_t port) { return server::Shutter().Kill(host, port); }

Error PidFileShutter::Shutdown(const quarvproto::QuarvClient& client) { return server::Shutter().Shutdown(client); }

bool DaemonNotResponsive(const Error& err) {
  return errors::Walk(err, [](const Error& e) {
    auto m = std::dynamic_pointer_cast<const message::MessageImpl>(e);
    return m && m->Code() == "engine.grpcconnection.SERVER_DID_NOT_RESPOND";
  });
}

int64_t RunningDaemonPid(const std::string& host, int64_t port) {
  auto path = pidfiles::ConstructPidFilePath(host, port);
  if (!path.ok()) return 0;
  auto pid = pidfiles::GetPid(*path);
  if (!pid.ok() || !daemon::IsRunningDaemonOfThisUser(*pid)) return 0;
  return *pid;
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
    flagbinding::ConfigStoreBindFlag(*cmd, key, false);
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

std::unique_ptr<cli::Command> NewDaemonStopCmd(std::shared_ptr<ClientConnector> connector,
                                               std::shared_ptr<ServerShutter> shutter) {
  auto cmd = std::make_unique<cli::Command>("stop");
  cmd->short_desc = "Stop a running daemon.";
  cmd->long_desc =
      "Shut down a running daemon (background process). The daemon tries\n"
      "\t\tto shut down gracefully, meaning that it waits for all ongoing Remote\n"
      "\t\tProcedure Calls (RPCs) to finish before shutting down, unless you use\n"
      "\t\tthe --force flag. If you include the --force flag in the command, the\n"
      "\t\tdaemon stops all ongoing RPCs without waiting for them to finish and\n"
      "\t\tshuts down immediately.";
  cmd->annotations[grouping::kGroupAnnotation] = "daemonSub";
  cmd->Flags().Bool(kForce, "f", false,
                    "Kill the daemon, interrupting all current RPCs rather than waiting for them to finish.");
  cmd->args = cli::NoArgs();
  cmd->run = [connector, shutter](cli::Command& c, const std::vector<std::string>&) -> Error {
    const configstore::Store& store = configstore::Global();
    auto host = store.GetString(serverconfig::kServerHostname);
    if (!host.ok()) return host.error();
    auto port = store.GetInt(serverconfig::kServerPort);
    if (!port.ok()) return port.error();
    const bool force = c.Flags().Lookup(kForce)->GetBool();
    const bool json = clijson::JSONOutputRequested();

    std::optional<daemonstate::Daemon> record;
    std::string target_host = *host;
    int64_t target_port = *port;
    if (*port == 0) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
      auto found = daemonstate::FindRunningDaemon(ctx);
      cancel();
      if (!found.ok()) {
        if (errors::Is(found.error(), daemonstate::ErrNoRunningDaemon())) {
          if (!json) {
            c.OutOrStdout() << WithProductName("No running %v daemon was found.\n");
            c.OutOrStdout().flush();
          }
          return nullptr;
        }
        return found.error();
      }
      record = *found;
      target_host = found->Host;
      target_port = found->ServerPort;
    }

    Error err;
    if (force) {
      err = shutter->Kill(target_host, target_port);
    } else {
      auto client = connector->QuarvClient(target_host, target_port);
      err = client.ok() ? shutter->Shutdown(*client) : client.error();
    }
    if (err) {
      if (DaemonNotResponsive(err)) {
        // A daemon that does not answer is reported as not responsive. One
        // that runs (its PID file names a daemon of this user) from a program
        // file that is gone has no copy left that would end it on its own, so
        // the answer is an error that names it and says how to end it.
        const int64_t pid = RunningDaemonPid(target_host, target_port);
        if (pid > 0 && daemon::ProgramFileGone(pid)) {
          return message::WithMetadata(message::New("cli.cmd.daemon.stop.DAEMON_NOT_RESPONDING"),
                                       {{"serverAddress", ServerAddress(target_host, target_port)},
                                        {"pid", std::to_string(pid)}});
        }
        return message::WithMetadata(message::New("cli.cmd.daemon.stop.NO_RESPONSIVE_DAEMON"),
                                     {{"serverAddress", ServerAddress(target_host, target_port)}});
      }
      return err;
    }

    if (record) {
      Error waited;
      if (force) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
        waited = daemonstate::RemoveIfStopped(ctx, record->Host, record->ServerPort);
        cancel();
      } else {
        InterruptScope interrupt;
        waited = daemonstate::RemoveIfStopped(interrupt.ctx(), record->Host, record->ServerPort);
      }
      if (waited) return waited;
    }

    // A killed daemon could not remove the folders of its forwarding
    // sockets; no process holds them any more.
    if (force) grpcconnection::RemoveForwardingDirectoriesOfEndedProcesses();
    c.OutOrStdout() << WithProductName("Shutdown of %v gRPC daemon complete.\n");
    c.OutOrStdout().flush();
    return nullptr;
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewDaemonCmd(std::shared_ptr<DaemonStarter> starter,
                                           std::shared_ptr<ClientConnector> connector,
                                           std::shared_ptr<ServerShutter> shutter) {
  auto cmd = std::make_unique<cli::Command>("daemon");
  cmd->short_desc = WithProductName("Manage the %v CLI service as a daemon.");
  cmd->long_desc =
      "This command allows you to manage the gRPC server as a daemon,\n"
      "\trunning in the background. gRPC clients can then interact with the underlying\n"
      "\tengine in a way that adheres to the standards and idioms of multiple programming\n"
      "\tlanguages.";
  cmd->annotations[grouping::kGroupAnnotation] = "daemon";
  cmd->AddCommand(NewDaemonStartCmd(std::move(starter)));
  cmd->AddCommand(NewDaemonStopCmd(std::move(connector), std::move(shutter)));
  return cmd;
}

std::unique_ptr<cli::Command> NewDaemonCmd(std::shared_ptr<DaemonStarter> starter) {
  return NewDaemonCmd(std::move(starter), std::make_shared<DirectConnector>(), std::make_shared<PidFileShutter>());
}

}  // namespace lumetra::daemoncmd
