#pragma once
// Opening a gRPC connection to the engine daemon and waiting until it is
// ready.
//
//   ConnectOptions opts;
//   opts.tls = client_tls;                       // mutual TLS with the local root
//   auto conn = server::Connect("127.0.0.1", 50051, 3s, opts);
//   quarvproto::QuarvClient client(*conn);
//
// A connection to a daemon on the loopback interface sends its calls
// uncompressed, one to another host gzip-compressed (rpc::LinkCallCompression),
// and its unary calls return
// catalogue messages rebuilt from the statuses the daemon answers with. A
// daemon that does not become ready in time gives
// engine.grpcconnection.SERVER_DID_NOT_RESPOND naming the address and the
// time-out. Replies of up to kMaxDaemonReplyBytes arrive; a larger one fails
// its call with a plain error that names the call and the limit. The
// connection closes when the last holder lets it go.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/rpc/rpc.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::server {

// The largest reply that a connection to the daemon accepts, for every client
// of the daemon in the program (the commands, the MCP server and the
// readiness check all connect through Connect). A run listing grows with the
// number of stored runs, by a few hundred bytes each: the framework's own
// limit of 4 MiB is reached at about 12,000 runs, this one at several
// hundred thousand.
inline constexpr int kMaxDaemonReplyBytes = 256 << 20;

struct ConnectOptions {
  // Mutual TLS settings; without them the connection is plain text.
  std::optional<tlsconfig::ClientTLSConfig> tls;
  // Unary interceptors run inside the catalogue-error interceptor, first
  // outermost.
  std::vector<rpc::UnaryClientInterceptor> unary;
  // Stream interceptors, first outermost.
  std::vector<rpc::StreamClientInterceptor> stream;
  // The largest reply message the connection accepts.
  int max_reply_bytes = kMaxDaemonReplyBytes;
  // The wait before trying again to reach a daemon that did not answer,
  // growing to two and a half times this; unset: the framework's own
  // (one second, growing to two minutes), which can leave a daemon that has
  // just begun to listen unnoticed for seconds.
  std::optional<std::chrono::milliseconds> reconnect_backoff;
};

// `bytes` as a short text: "256 MiB", "64 KiB", "1000 bytes".
std::string ByteSizeText(int64_t bytes);

// "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, int64_t port);

// A duration as a short text with its unit: "3s", "500ms", "1.5s", "2m0s".
std::string FormatDuration(std::chrono::milliseconds d);

// Connects to host:port. With a time-out above zero waits until the
// connection is ready; when the time-out passes first, the connection is
// dropped and the result is engine.grpcconnection.SERVER_DID_NOT_RESPOND
// with metadata serverAddress and timeout. A connection that cannot be
// created gives engine.grpcconnection.CREATE_CLIENT with serverAddress and
// the reason as cause. A call or stream that began on a ready connection
// and lost it (UNAVAILABLE, no message of the daemon's own) fails with
// "The <product> daemon at <address> ended before it answered (<reason>)."
// when nothing on this machine holds the daemon's port any more, and "The
// connection to the ... closed before it answered (...)." otherwise; the
// status stays with the error.
Result<std::shared_ptr<rpc::ClientConn>> Connect(const std::string& host, int64_t port,
                                                 std::chrono::milliseconds timeout, const ConnectOptions& opts);

}  // namespace lumetra::server
