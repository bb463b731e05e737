#include "tessan-agent/cmd/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tessan-agent/cmd/agent.h"
#include "tessan-agent/filetransfer/filetransfer.h"
#include "tessan-agent/grpcserver/interceptors.h"
#include "tessan-agent/grpcserver/logbuffer.h"
#include "tessan-agent/grpcserver/server.h"
#include "tessan-agent/privilege/rootworker.h"
#include "tessan-agent/rpcclient/rpcclient.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/scopecleaner.h"

namespace lumetra::agentcmd {

namespace {
std::mutex g_setupMu;
bool g_hookInstalled = false;
}  // namespace

Error setupLogging(bool console, const std::shared_ptr<logging::LogFile>& out,
                   const std::shared_ptr<logging::LogFile>& err_out) {
  if (Error err = openProcessLog(console, out, err_out, LogWrites::kQueued)) return err;
  std::lock_guard<std::mutex> lock(g_setupMu);
  if (!g_hookInstalled) {
    g_hookInstalled = true;
    logging::ProcessLogger()->AddHook(std::make_shared<grpcserver::LogBufferHook>(grpcserver::ProcessLogBuffer()));
  }
  return nullptr;
}

namespace {

// Runs `fn` on a task of its own and waits for its result.
Error RunOnTask(const std::function<Error()>& fn) {
  auto fut = std::async(std::launch::async, fn);
  return fut.get();
}

ServerFactory FactoryWith(grpcserver::ServerOptions options) {
  return [options](const grpcserver::TransportConfig& cfg, std::shared_ptr<grpcserver::LogBuffer> buffer,
                   std::shared_ptr<grpcserver::PortWriter> writer) -> Result<std::unique_ptr<grpcserver::Server>> {
    auto s = grpcserver::NewServer(cfg, std::move(buffer), std::move(writer), options);
    if (!s.ok()) return s.error();
    return std::unique_ptr<grpcserver::Server>(std::move(*s));
  };
}

// Port and token from a port file: the port on the first line, the token on
// the second.
Error ReadPortFile(const std::string& path, int* port, std::string* token) {
  std::ifstream in(path);
  if (!in) return errors::Wrap("failed to read port file " + path, util::NewSysError("open", path, errno));
  std::string portLine, tokenLine;
  std::getline(in, portLine);
  std::getline(in, tokenLine);
  try {
    size_t used = 0;
    *port = std::stoi(portLine, &used);
    if (used != portLine.size()) throw std::invalid_argument("trailing text");
  } catch (const std::exception&) {
    return errors::New("invalid port file " + path + ": no port on its first line");
  }
  *token = tokenLine;
  return nullptr;
}

}  // namespace

Error startControllerAgent(const std::string& host, int port, const std::string& port_file_dir,
                           const StartTuning& tuning) {
  // What killed agents left in the port-file directory goes before this
  // agent adds its own files there.
  grpcserver::RemoveLeftoversOfDeadAgents(port_file_dir, std::chrono::system_clock::now());
  filetransfer::RecordTemporariesIn(grpcserver::TemporariesRecordPath(port_file_dir));
  util::ScopeCleaner stopRecording([] { filetransfer::StopRecordingTemporaries(); });
  auto token = grpcserver::NewAgentToken();
  if (!token.ok()) {
    logging::ProcessLogger()->WithError(token.error()).Error("Failed to initialize server");
    return token.error();
  }
  auto writer = std::make_shared<grpcserver::CompositePortWriter>(std::vector<std::shared_ptr<grpcserver::PortWriter>>{
      grpcserver::NewFilePortWriter(port_file_dir, *token), std::make_shared<grpcserver::LoggingPortWriter>(),
      std::make_shared<grpcserver::TerminalPortWriter>(nullptr, *token)});
  grpcserver::ServerOptions options;
  options.Token = *token;
  options.TetherDeadline = tuning.TetherDeadline;
  options.FirstTetherDeadline = tuning.FirstTetherDeadline;
  options.Drain = tuning.Drain;
  options.LockRoot = tuning.LockRoot;
  options.Tokens.TTL = tuning.TokenTTL;
  options.Tokens.GCPeriod = tuning.TokenGCPeriod;
  auto agent = NewAgent(grpcserver::TCPTransportConfig{host, port}, FactoryWith(options), "controller",
                        grpcserver::ProcessLogBuffer(), writer);
  if (!agent.ok()) {
    logging::ProcessLogger()->WithError(agent.error()).Error("Failed to initialize server");
    return agent.error();
  }
  Error err = (*agent)->Run();
  // The process ends next; tasks still running (calls abandoned by a hard
  // stop) are not waited for, so the server is never taken down here.
  (void)agent->release();
  return err;
}

Result<int> connectToParentSocket(const std::string& path) {
  auto fail = [&](Error cause) -> Error { return errors::Wrap("failed to dial parent socket at " + path, cause); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return fail(errors::New("dial unix: missing address"));
  if (path.size() >= sizeof addr.sun_path) return fail(errors::New("dial unix " + path + ": path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(util::NewSysError("socket", path, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      int e = errno;
      ::close(fd);
      return fail(util::NewSysError("connect", path, e));
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int n = util::RetryOnEINTR([&] { return ::poll(&pfd, 1, 5000); });
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      ::close(fd);
      return fail(n == 0 ? errors::New("dial unix " + path + ": i/o timeout")
                         : util::NewSysError("connect", path, soerr ? soerr : errno));
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Error startRootWorkerAgent(const std::string& socket_path, bool transport_logging, const std::string& tmpdir) {
  // Only the fixed allow-list of the agent's environment, and what sudo set
  // itself, reaches what the root worker runs.
  privilege::SanitizeRootWorkerEnvironment();
  if (!tmpdir.empty() && tmpdir[0] == '/') ::setenv("TMPDIR", tmpdir.c_str(), 1);
  auto conn = connectToParentSocket(socket_path);
  if (!conn.ok()) {
    logging::ProcessLogger()->WithError(conn.error()).Error("Failed to connect to parent socket");
    return conn.error();
  }
  auto agent = NewAgent(grpcserver::EstablishedConnTransportConfig{*conn, transport_logging},
                        FactoryWith(grpcserver::ServerOptions{}), "root-worker", grpcserver::ProcessLogBuffer(),
                        std::make_shared<grpcserver::NullPortWriter>());
  if (!agent.ok()) {
    logging::ProcessLogger()->WithError(agent.error()).Error("Failed to initialize server");
    return agent.error();
  }
  Error err = (*agent)->Run();
  (void)agent->release();
  if (err) {
    logging::ProcessLogger()->WithError(err).Error("Root worker server failed to run");
    return err;
  }
  return nullptr;
}

Result<std::pair<std::string, std::string>> parseRequest(const std::string& request) {
  auto eq = request.find('=');
  if (eq == std::string::npos) return errors::New("invalid request format, expected MethodName={json}");
  return std::make_pair(request.substr(0, eq), request.substr(eq + 1));
}

Error ExecuteRootCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string product = terminology::GetProductFullName();
  CLI::App root(fmt::format("Start the {} agent on the selected port", product), terminology::GetAgentBinaryName());
  std::string host = "127.0.0.1";
  int port = 50051;
  root.add_option("--host", host, "gRPC server host")->capture_default_str();
  root.add_option("-p,--port", port, "gRPC server port")->capture_default_str();

  CLI::App* startCmd = root.add_subcommand("start", fmt::format("Start the {} agent on the selected port", product));
  std::string startHost = "127.0.0.1";
  int startPort = 0;
  bool consoleLog = false;
  std::string portFileDir;
  StartTuning tuning;
  int64_t tetherMs = tuning.TetherDeadline.count(), firstTetherMs = tuning.FirstTetherDeadline.count(),
          drainMs = tuning.Drain.count(), tokenTtlMs = tuning.TokenTTL.count(),
          tokenGcMs = tuning.TokenGCPeriod.count();
  startCmd->add_option("--host", startHost, "gRPC server host")->capture_default_str();
  startCmd->add_option("-p,--port", startPort, "gRPC server port")->capture_default_str();
  startCmd->add_flag("--console-log", consoleLog, "Write logs to console instead of a file");
  startCmd->add_option("--port-file-dir", portFileDir,
                       "Directory to write the port number file to (default: system temp directory)");
  // Timing and the lock directory, for tests.
  startCmd->add_option("--tether-deadline-ms", tetherMs)->group("");
  startCmd->add_option("--first-tether-deadline-ms", firstTetherMs)->group("");
  startCmd->add_option("--drain-ms", drainMs)->group("");
  startCmd->add_option("--lock-root", tuning.LockRoot)->group("");
  startCmd->add_option("--privilege-token-ttl-ms", tokenTtlMs)->group("");
  startCmd->add_option("--privilege-token-gc-period-ms", tokenGcMs)->group("");

  CLI::App* invokeCmd = root.add_subcommand("invoke-rpc", "Invoke a gRPC call and output the JSON response");
  int invokePort = 50051;
  std::string request;
  std::string invokePortFile;
  invokeCmd->add_option("-p,--port", invokePort, "gRPC server port")->capture_default_str();
  invokeCmd->add_option("--request", request, "RPC request in the form MethodName={json}")->required();
  invokeCmd->add_option("--port-file", invokePortFile,
                        "Port file of the agent to call (its port and access token); otherwise the token is read "
                        "from QUVEX_AGENT_TOKEN");

  CLI::App* rootWorkerCmd =
      root.add_subcommand("start-root-worker", fmt::format("Start the root worker for the {} agent.", product));
  rootWorkerCmd->footer(fmt::format(
      "Start the root worker for the {} agent, communicating via gRPC-over-pipe. This command must be run as root.",
      product));
  std::string ipcSocket;
  bool transportLogging = false;
  rootWorkerCmd->add_option("--ipc-socket", ipcSocket, "Path to the IPC socket for communication.");
  std::string workerTmpdir;
  rootWorkerCmd->add_option("--tmpdir", workerTmpdir, "The agent's temporary directory (TMPDIR)")->group("");
  rootWorkerCmd->add_flag("--transport-logging", transportLogging, "Enable logging for the transport layer.");

  GroupControllerCommand gc;
  addGroupControllerCommand(root, product, gc);
  CLI::App* gcCmd = gc.app;

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    CLI::App* shown = &root;
    for (CLI::App* sub : {startCmd, invokeCmd, rootWorkerCmd, gcCmd}) {
      if (root.got_subcommand(sub)) shown = sub;
    }
    out << shown->help();
    return nullptr;
  } catch (const CLI::ParseError& e) {
    if (!root.got_subcommand(gcCmd)) err << "Error: " << e.what() << "\n";
    return errors::New(e.what());
  }

  if (root.got_subcommand(gcCmd)) return runGroupControllerCommand(gc);
  if (root.got_subcommand(startCmd)) {
    if (Error e = setupLogging(consoleLog, logging::LogFile::Borrow(1, "stdout"), logging::LogFile::Borrow(2, "stderr")))
      return e;
    tuning.TetherDeadline = std::chrono::milliseconds(tetherMs);
    tuning.FirstTetherDeadline = std::chrono::milliseconds(firstTetherMs);
    tuning.Drain = std::chrono::milliseconds(drainMs);
    tuning.TokenTTL = std::chrono::milliseconds(tokenTtlMs);
    tuning.TokenGCPeriod = std::chrono::milliseconds(tokenGcMs);
    return RunOnTask([&] { return startControllerAgent(startHost, startPort, portFileDir, tuning); });
  }
  if (root.got_subcommand(rootWorkerCmd)) {
    if (Error e = setupLogging(true, logging::LogFile::Borrow(1, "stdout"))) return e;
    return RunOnTask([&] { return startRootWorkerAgent(ipcSocket, transportLogging, workerTmpdir); });
  }
  if (root.got_subcommand(invokeCmd)) {
    auto parsed = parseRequest(request);
    if (!parsed.ok()) return parsed.error();
    std::string token;
    if (!invokePortFile.empty()) {
      if (Error e = ReadPortFile(invokePortFile, &invokePort, &token)) return e;
    } else if (const char* env = std::getenv("QUVEX_AGENT_TOKEN")) {
      token = env;
    }
    auto handler = rpcclient::NewRPCHandler(rpcclient::getRPCHandlers(), parsed->first);
    if (!handler.ok()) return handler.error();
    auto text = rpcclient::InvokeRPC(*handler, invokePort, rpcclient::ConcreteClientSupplier, parsed->second, token);
    if (!text.ok()) return text.error();
    out << *text << "\n";
    out.flush();
    return nullptr;
  }
  out << root.help();
  return nullptr;
}

}  // namespace lumetra::agentcmd
