#pragma once
// The daemon's HTTP query endpoint: SQL queries on a render session over
// plain HTTP for front ends that cannot speak gRPC (a browser page). It has
// one path, /query:
//
//   OPTIONS /query                                   CORS preflight, 204
//   GET     /query?session_id=<id>&sql=<sql>         Authorization: Bearer <token>
//   POST    /query?session_id=<id>   body: <sql>     Authorization: Bearer <token>
//
// A query answers 200 with the result as an Apache Arrow IPC stream, copied
// chunk by chunk (never held whole); a failure answers a JSON body
// {"error": <error tree>}. The bearer token is the daemon's Arrow token,
// which clients obtain over the authenticated gRPC connection.
//
// Neither the token nor the SQL text is ever logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/runner.h"

namespace lumetra::query {

// Opens a listening socket for `network` ("tcp") and `address` ("host:port";
// an IPv6 host may be bracketed) and returns its descriptor, which the
// caller then owns.
using ListenFunc = std::function<Result<int>(const std::string& network, const std::string& address)>;

// The platform's TCP listen: binds (with address reuse) and listens. An
// empty host listens on every interface; port 0 picks a free port. Fails
// like "listen tcp 127.0.0.1:8080: bind: address already in use".
Result<int> ListenTCP(const std::string& network, const std::string& address);

// True when `header` is "Bearer " followed by exactly `token`, compared
// without an early exit; always false for an empty token.
bool ValidBearerToken(std::string_view header, std::string_view token);

inline constexpr int64_t kDefaultChunkBytes = 1048576;

struct HTTPQueryServerOptions {
  std::string Addr;        // "host:port"
  int64_t ChunkBytes = 0;  // copy buffer per answer; 0 or less: 1 MiB
  std::shared_ptr<QueryRunner> Executor;
  std::string BearerToken;
  ListenFunc Listen;  // ListenTCP when empty
  // How long running requests may go on once the run context has ended.
  std::chrono::milliseconds ShutdownGrace{5000};
  // How long a request's header may take, from the moment its first byte
  // can be read to its end, however the client spaces its bytes.
  std::chrono::milliseconds ReadHeaderTimeout{30000};
};

class HTTPQueryServer {
 public:
  explicit HTTPQueryServer(HTTPQueryServerOptions options);
  // Stops serving (as when the run context ends) and waits for the tasks.
  ~HTTPQueryServer();
  HTTPQueryServer(const HTTPQueryServer&) = delete;
  HTTPQueryServer& operator=(const HTTPQueryServer&) = delete;

  // Binds the listening socket now (a failure is returned as "http server
  // failed to listen: <cause>" and nothing is started), then serves in the
  // background until `run_ctx` ends. A serving failure is logged and calls
  // `cancel`, ending the run. When `run_ctx` ends the server stops accepting
  // connections and gives running requests the shutdown grace period.
  Error Start(const Context& run_ctx, Context::CancelFunc cancel);

  // The bound address ("host:port", IPv6 hosts bracketed) and port, once
  // started.
  std::string Address() const;
  int Port() const;

  // Blocks until the server has stopped and its tasks have ended.
  void Wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumetra::query
