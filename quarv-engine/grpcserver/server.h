#pragma once
// The engine daemon's server shell: turns a start configuration into a
// running daemon and back into a stopped one.
//
//   grpcserver::GrpcServer server(config, query::ListenTCP);
//   Error err = server.RunBlocking();  // returns once the daemon has stopped
//
// Start-up, in order: logging, the local TLS authority and the server
// certificate, the service handlers behind one interceptor chain, the Arrow
// token, the optional HTTP query endpoint, the listener, the PID file and the
// signal watcher. The daemon then serves until its run context ends (SIGINT,
// SIGTERM, the Shutdown call, a serving failure or the end of the context the
// configuration gives), drains the calls in progress without a time limit and
// undoes the start-up in reverse order.

#include <functional>
#include <memory>
#include <string>

#include "api/rpc/rpc.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/config/grpcserverconfig.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/query/httpquery.h"

namespace lumetra::grpcserver {

// Opens a listening TCP socket for "host:port" and returns its descriptor.
using ListenFunc = query::ListenFunc;

// 32 bytes of the system's cryptographic random source in URL-safe Base64
// without padding (43 characters).
Result<std::string> GenerateArrowToken();

// "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, int64_t port);

// The five interceptor stages of every call, outermost first: client
// context, call start (call id), call logging, panic recovery, and the
// conversion of catalogue messages into statuses with details. `entry` is
// the logger that call loggers derive from.
rpc::ServerOptions NewServerOptions(const logging::FieldLogger& entry);

class GrpcServer {
 public:
  using QuarvServerFactory = std::function<Result<std::shared_ptr<QuarvServer>>(
      const Context& ctx, std::shared_ptr<QuarvServerConfig> config, const std::string& deployment_tools_dir,
      std::function<void()> shutdown_cb)>;

  // `listen` opens the gRPC socket and the HTTP endpoint's socket.
  GrpcServer(GrpcServerConfig config, ListenFunc listen);

  // Sets up logging, serves until the daemon stops and returns the start-up
  // failure, if any (also logged at error level).
  Error RunBlocking();

  // Replaces NewQuarvServer (tests that need handlers of their own).
  void SetQuarvServerFactory(QuarvServerFactory factory) { quarv_factory_ = std::move(factory); }

  const GrpcServerConfig& config() const { return config_; }

 private:
  Error RunServer();
  // Removes what daemons that no longer run left behind: their PID files
  // and the temporary folders of their database instances.
  void RemoveLeftoversOfEndedDaemons();
  Error MakePidFile();
  void DeletePidFile();

  GrpcServerConfig config_;
  ListenFunc listen_;
  QuarvServerFactory quarv_factory_;
};

}  // namespace lumetra::grpcserver
