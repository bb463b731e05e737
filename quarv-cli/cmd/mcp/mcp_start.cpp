// `mcp start`: the command, its termination signals and the production
// runner.

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/mcp/mcp.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/interrupt/signals.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpcmd {

namespace {

// The value stored under this key is a function that reads the cause, not the cause itself,
// because the context is built before any signal has arrived. signalCauseContext writes it and
// ShutdownCause looks it up, so key and function type must stay the same in both.
const std::string kCauseKey = "lumetra.mcp.shutdown-cause";

// The result goes into the signal field of the debug line; a test looks there for
// signal=terminated after SIGTERM.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

// Diagnostics to the command's error stream, flushed line by line.
class StreamWriter final : public mcpproto::Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  Result<size_t> Write(std::string_view data) override {
    // Keeps concurrent diagnostics from mixing within the stream.
    std::lock_guard lk(mu_);
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    out_.flush();
    if (!out_) {
      // Resets the failed state so that a later Write gets its own try instead of failing on this
      // error again.
      out_.clear();
      return errors::New("write error output: stream failed");
    }
    return data.size();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

}  // namespace

Error ShutdownCause(const Context& ctx) {
  if (const std::any* v = ctx.Value(kCauseKey)) {
    // The pointer form of any_cast gives null for another type instead of throwing, so a foreign
    // value under the key reads as no cause.
    if (auto f = std::any_cast<std::function<Error()>>(v)) return (*f)();
  }
  return nullptr;
}

SignalContext signalCauseContext(const Context& parent) {
  // Writing to a closed standard output must fail as an error, not end the
  // process.
  ::signal(SIGPIPE, SIG_IGN);

  struct State {
    std::mutex mu;
    Error cause;
  };
  // Shared, because the detached thread and the reader stored in the context can both outlive this
  // call.
  auto state = std::make_shared<State>();
  auto [cancellable, cancel] = Context::WithCancel(parent);
  std::function<Error()> read_cause = [state] {
    std::lock_guard lk(state->mu);
    return state->cause;
  };
  Context ctx = Context::WithValue(cancellable, kCauseKey, read_cause);

  auto ch = std::make_shared<service::SignalChannel>(1);
  auto notifier = std::make_shared<service::osSignalNotifier>();
  notifier->Notify(ch, {SIGINT, SIGTERM});
  // Also covers a parent that is cancelled without a signal: closing the channel releases the
  // thread below from Receive, and it ends without recording a cause.
  ctx.AfterDone([ch] { ch->Close(); });
  // Reads one signal and ends, so a second one has no further effect while the subscription
  // stands. Being detached, it captures copies only and no reference to a local.
  std::thread([ch, state, cancel = cancel] {
    auto sig = ch->Receive();
    if (!sig) return;
    logging::ProcessLogger()
        ->WithFields({{"component", "mcp"}, {"pid", ::getpid()}, {"ppid", ::getppid()}, {"signal", SignalName(*sig)}})
        .Debug("MCP server received shutdown signal");
    {
      // The cause is stored before cancel(), so code woken by the cancellation already finds it
      // through ShutdownCause.
      std::lock_guard lk(state->mu);
      state->cause = errors::New(kShutdownCause);
    }
    cancel();
  }).detach();

  SignalContext sc;
  sc.ctx = ctx;
  sc.cause = read_cause;
  // Unsubscribes before closing, so that no new signal is directed at a closed channel. The cancel
  // then triggers the AfterDone hook, which closes the channel a second time, so Close has to
  // accept repeated calls.
  sc.stop = [notifier, ch, cancel = cancel] {
    notifier->Stop(ch);
    ch->Close();
    cancel();
  };
  return sc;
}

// Only wires the parts together. The closures hold shared pointers or copies, so the returned
// runner stays usable after this function's locals are gone. One Shutter serves both the client's
// kill callback and the orderly shutdown.
std::shared_ptr<MCPRunner> defaultMCPRunner(bool profiling_focus, bool source_sharing) {
  server::BackgroundRunner background(daemonStartAttachedToParent, /*output=*/nullptr);
  auto shutter = std::make_shared<server::Shutter>();
  auto autostart = std::make_shared<client::AutostartClient>(
      std::make_shared<client::ChildProcessRunner>(background), nullptr,
      [shutter](const std::string& host, int64_t port) { return shutter->Kill(host, port); }, "mcp");
  std::shared_ptr<target::TargetManagerService> targets = target::NewDefaultTargetManager();
  mcpserver::MCPServerOptions options;
  options.ProfilingFocusEnabled = profiling_focus;
  options.SourceSharingAcknowledged = source_sharing;

  auto runner = std::make_shared<engineDaemonRunner>();
  runner->startAndConnect = [autostart](const grpcserver::GrpcServerConfig& config) {
    return autostart->StartAndConnect(config);
  };
  runner->shutdown = [shutter](const quarvproto::QuarvClient& client) { return shutter->Shutdown(client); };
  // The MCP server is built here and not earlier because it needs the client of a daemon that is
  // already connected.
  runner->newProtocol = [targets, options](const quarvproto::QuarvClient& client) -> std::shared_ptr<MCPRunner> {
    return std::make_shared<mcpserver::MCPServer>(std::make_shared<const quarvproto::QuarvClient>(client), targets,
                                                  mcpserver::DefaultToolRegistry(options));
  };
  return runner;
}

std::unique_ptr<cli::Command> newMCPStartCmd(RunnerFactory factory) {
  const std::string product = terminology::GetProductFullName();
  auto cmd = std::make_unique<cli::Command>("start");
  cmd->short_desc = "Start the " + product + " MCP server.";
  cmd->long_desc = "Start the " + product +
                   " Model Context Protocol (MCP) server, so that it's ready to use with an AI coding agent that "
                   "supports MCP.";
  cmd->annotations[grouping::kGroupAnnotation] = "mcpSub";
  cmd->args = cli::ExactArgs(0);
  // The private daemon serves 127.0.0.1 on a port of its own whatever the
  // configured host and port say, so the root's check of those two settings
  // must not keep the server from starting.
  cmd->persistent_pre_run = [](cli::Command&, const std::vector<std::string>&) -> Error { return nullptr; };
  cmd->Flags().Bool("acknowledge-source-sharing", "", false,
                    "Allow MCP tools to add portions of your source code and related profiling data to your model's "
                    "context. This applies only to this MCP server process and is not saved.");
  cmd->run = [factory](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    // Set up before the runner exists, so a signal during daemon startup cancels too, and a closed
    // output is already an ordinary error at the first write.
    SignalContext sc = signalCauseContext(cmd.Ctx());
    auto focus = configstore::Global().GetBool("enable-profiling-focus");
    // A setting that cannot be read counts as off and does not stop the server.
    const bool profiling_focus = focus.ok() && *focus;
    const bool source_sharing = cmd.Flags().Lookup("acknowledge-source-sharing")->GetBool();
    std::shared_ptr<MCPRunner> runner = factory(profiling_focus, source_sharing);

    mcpproto::FdReader in(STDIN_FILENO, /*owned=*/true);
    mcpproto::FdWriter out(STDOUT_FILENO);
    StreamWriter err_out(cmd.ErrOrStderr());
    Error err = runner ? runner->Run(sc.ctx, in, out, err_out) : errors::New("no MCP runner");
    if (err) {
      // Any error of the session gets this prefix, also one that comes long after startup, such as
      // a failed write. It is printed to the error stream because standard output carries the
      // protocol.
      Error wrapped = errors::Wrap("failed to start MCP server", err);
      clijson::HandleCLIError(cmd.ErrOrStderr(), wrapped);
      cmd.ErrOrStderr().flush();
      sc.stop();
      // The joined marker tells the caller that the error has been reported, while the wrapped
      // error still makes the command fail.
      return errors::Join({clijson::ErrCLIErrorAlreadyHandled(), wrapped});
    }
    // A session ended by a signal also comes here when Run returns no error, and then exits with
    // 0.
    sc.stop();
    return nullptr;
  };
  return cmd;
}

}  // namespace lumetra::mcpcmd
