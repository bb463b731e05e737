#include "quarv-cli/cmd/daemon/daemon.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <string_view>
#include <vector>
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
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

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

namespace {

// The value of `name` in a NUL-separated environment block; nullopt when
// the block does not hold it.
std::optional<std::string> EnvironValue(const std::string& block, std::string_view name) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    std::string_view entry(block.data() + at, end - at);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Whether process `pid` runs the very program file this command runs: a
// daemon of another copy of the program is stopped by that copy only.
bool RunsThisProgram(int64_t pid) {
  struct stat theirs {}, mine {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) != 0) return false;
  if (::stat("/proc/self/exe", &mine) != 0) return false;
  return theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino;
}

// Whether process `pid` started with the same home and state folder
// variables as this one (and runs this program): it then chose the state
// folder this command would.
bool SameStateFolderVariables(int64_t pid) {
  if (!RunsThisProgram(pid)) return false;
  auto read = util::ReadSmallFile("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  if (!read.ok()) return false;
  const std::string& block = *read;
  for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
    const char* mine = std::getenv(name);
    auto theirs = EnvironValue(block, name);
    if (mine == nullptr ? theirs.has_value() : (!theirs || *theirs != mine)) return false;
  }
  return true;
}

// Whether `pid` holds an open descriptor on the file dev:ino, named as the
// daemon's lifetime lock.
bool HoldsLifetimeLock(int64_t pid, dev_t dev, ino_t ino) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(fds.c_str());
  if (listing == nullptr) return false;
  bool held = false;
  const std::string suffix = std::string("/") + daemonstate::kLifetimeLockFileName;
  while (struct dirent* e = ::readdir(listing)) {
    if (e->d_name[0] == '.') continue;
    const std::string fd = fds + "/" + e->d_name;
    struct stat st {};
    if (::stat(fd.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) continue;
    char name[4096];
    const ssize_t n = ::readlink(fd.c_str(), name, sizeof name - 1);
    if (n <= 0) continue;
    const std::string_view named(name, static_cast<size_t>(n));
    if (named.size() >= suffix.size() && named.substr(named.size() - suffix.size()) == suffix) {
      held = true;
      break;
    }
  }
  ::closedir(listing);
  return held;
}

// Whether `pid` holds a TCP socket listening on `port` (the kernel's socket
// table of the process's network namespace, matched to its descriptors).
bool ListensOnPort(int64_t pid, int64_t port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    auto text = util::ReadSmallFile(proc + table, 64 << 20);
    if (!text.ok()) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  const std::string fds = proc + "/fd";
  DIR* listing = ::opendir(fds.c_str());
  if (listing == nullptr) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(listing)) {
    if (e->d_name[0] == '.') continue;
    char name[128];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), name, sizeof name - 1);
    if (n <= 0) continue;
    if (std::find(inodes.begin(), inodes.end(), std::string(name, static_cast<size_t>(n))) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// The daemons of this user, started with this process's home and state
// folder variables, that listen on `port`: a daemon on a fixed port takes
// no lifetime lock, and the port is what names it.
std::vector<int64_t> DaemonsServingPort(int64_t port) {
  std::vector<int64_t> found;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return found;
  while (struct dirent* e = ::readdir(procs)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 1) continue;
    if (daemon::IsRunningDaemonOfThisUser(pid) && SameStateFolderVariables(pid) && ListensOnPort(pid, port)) {
      found.push_back(pid);
    }
  }
  ::closedir(procs);
  return found;
}

}  // namespace

std::vector<int64_t> DaemonsHoldingTheirLifetimeLock() {
  // The kernel's table of locks names the process that took each one and
  // the file it is on; the daemon takes its lifetime lock itself at start
  // and holds it until it ends.
  std::vector<int64_t> found;
  auto table = util::ReadSmallFile("/proc/locks", 16 << 20);
  if (!table.ok()) return found;
  std::istringstream locks(*table);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, file;
    int64_t pid = 0;
    if (!(in >> id >> kind) || kind != "FLOCK") continue;  // a waiter's line reads "->" here
    if (!(in >> mode >> access >> pid >> file) || access != "WRITE" || pid <= 1) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long ino = 0;
    char colon1 = 0, colon2 = 0;
    std::istringstream f(file);
    if (!(f >> std::hex >> major_no >> colon1 >> minor_no >> colon2 >> std::dec >> ino) || colon1 != ':' ||
        colon2 != ':') {
      continue;
    }
    if (!daemon::IsRunningDaemonOfThisUser(pid)) continue;
    if (!HoldsLifetimeLock(pid, ::makedev(major_no, minor_no), static_cast<ino_t>(ino))) continue;
    if (!SameStateFolderVariables(pid)) continue;
    if (std::find(found.begin(), found.end(), pid) == found.end()) found.push_back(pid);
  }
  return found;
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

namespace {

// Ends daemon `pid` by signal (SIGTERM, which it answers by shutting down
// as a Shutdown call would; SIGKILL with `force`) and waits until it has
// ended: without end for a graceful stop (Ctrl-C gives up), 5 s for a kill.
// The process is held by a descriptor first, so that the signal reaches
// the daemon that was checked and no later holder of its number.
Error StopProcess(int64_t pid, bool force) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return util::NewSysError("pidfd_open", std::to_string(pid), errno);
  util::UniqueFd held(pidfd);
  if (!daemon::IsRunningDaemonOfThisUser(pid)) return errors::New("process " + std::to_string(pid) + " is no daemon of this user any more");
  if (::syscall(SYS_pidfd_send_signal, pidfd, force ? SIGKILL : SIGTERM, nullptr, 0) != 0) {
    return util::NewSysError("kill", std::to_string(pid), errno);
  }
  auto wait = [&](const Context& ctx) -> Error {
    for (;;) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) return nullptr;
      if (ctx.Err()) return ctx.Err();
    }
  };
  if (force) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    Error err = wait(ctx);
    cancel();
    if (err) return err;
    grpcconnection::RemoveForwardingDirectoriesOfEndedProcesses();
    return nullptr;
  }
  InterruptScope interrupt;
  return wait(interrupt.ctx());
}

// The answer when the state folder cannot be read because a link another
// user controls is on its way and the kernel's records do not name one
// daemon to end: what was found, and how the user ends the daemon
// themselves (the refusal's own advice, to run the command as the link's
// owner, would not reach root's daemon). Null when `cause` is no such
// refusal.
Error UnreadableStateFolder(const Error& cause, std::vector<int64_t> candidates) {
  auto link = errors::As<util::ForeignLinkError>(cause);
  if (!link) return nullptr;
  auto state_dir = userdirs::StateDir();
  message::Metadata md{{"link", link->Link()},
                       {"owner", std::to_string(link->Owner())},
                       {"stateDir", state_dir.ok() ? *state_dir : link->Link()},
                       {"uid", std::to_string(::geteuid())}};
  if (candidates.empty()) {
    return message::WithMetadata(message::New("cli.cmd.daemon.stop.STATE_FOLDER_LINK_NO_DAEMON"), md);
  }
  std::sort(candidates.begin(), candidates.end());
  std::string listed, args;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string pid = std::to_string(candidates[i]);
    listed += i == 0 ? pid : (i + 1 == candidates.size() ? " and " : ", ") + pid;
    args += (i == 0 ? "" : " ") + pid;
  }
  md["pids"] = listed;
  md["pidArgs"] = args;
  md["count"] = std::to_string(candidates.size());
  return message::WithMetadata(message::New("cli.cmd.daemon.stop.STATE_FOLDER_LINK_SEVERAL_DAEMONS"), md);
}

}  // namespace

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
        // The state folder cannot be read (a link another user swapped in
        // for it, say) while a daemon of this user that chose the same
        // folder still holds its lifetime lock: it is ended by its process.
        const auto held = DaemonsHoldingTheirLifetimeLock();
        if (held.size() == 1) {
          if (auto err = StopProcess(held[0], force)) return errors::Join({found.error(), err});
          c.OutOrStdout() << WithProductName("Shutdown of %v gRPC daemon complete.\n");
          c.OutOrStdout().flush();
          return nullptr;
        }
        // None, or more than one that could be it: none is signalled.
        if (auto told = UnreadableStateFolder(found.error(), held)) return told;
        return found.error();
      }
      record = *found;
      target_host = found->Host;
      target_port = found->ServerPort;
    }

    Error err;
    if (force) {
      err = shutter->Kill(target_host, target_port);
      if (err && !record) {
        // The PID file of a daemon on a fixed port may be unreadable (a link
        // another user swapped in for the state folder): the daemon of this
        // state folder that serves the port is ended by its process.
        if (auto serving = DaemonsServingPort(target_port); serving.size() == 1) {
          Error stopped = StopProcess(serving[0], true);
          err = stopped ? errors::Join({err, stopped}) : nullptr;
        } else if (auto told = UnreadableStateFolder(err, serving)) {
          return told;
        }
      }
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
