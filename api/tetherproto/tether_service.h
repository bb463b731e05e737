#pragma once
// The tether service `tether.Tether` on top of the generated gRPC code: one
// bidirectional method, `Hold`, in which the engine sends pulses and the agent
// acknowledges each of them.

#include <memory>
#include <string>

#include "api/rpc/rpc.h"
#include "api/tetherproto/tether.grpc.pb.h"
#include "api/tetherproto/tether.pb.h"

namespace lumetra::tetherproto {

inline constexpr const char* kServiceName = "tether.Tether";
inline constexpr const char* kSchemaFile = "tetherproto/tether.proto";
// "/tether.Tether/Hold"
extern const char* const kHoldMethod;

using Tether_HoldServer = rpc::ServerReaderWriter<::tether::PulseAck, ::tether::PulseRequest>;
using Tether_HoldClient = rpc::BidiStream<::tether::PulseRequest, ::tether::PulseAck>;

// What the agent implements; every implementation derives from
// UnimplementedTetherServer. The call ends when Hold returns.
class TetherServer {
 public:
  virtual ~TetherServer() = default;
  virtual Error Hold(Tether_HoldServer& stream) = 0;
};

// Answers UNIMPLEMENTED "method Hold not implemented".
class UnimplementedTetherServer : public TetherServer {
 public:
  Error Hold(Tether_HoldServer& stream) override;
};

// Serves `impl` on a server being built through the interceptors of `opts`.
// The returned service must outlive the server.
std::unique_ptr<::grpc::Service> RegisterTetherServer(::grpc::ServerBuilder& builder,
                                                      std::shared_ptr<TetherServer> impl,
                                                      rpc::ServerOptions opts = {});

class TetherClient {
 public:
  explicit TetherClient(std::shared_ptr<const rpc::ClientConn> conn);
  // Opens the call and returns its stream at once; sends nothing and never
  // half-closes: the caller drives both directions.
  Result<std::shared_ptr<Tether_HoldClient>> Hold(const Context& ctx, const rpc::CallOptions& opts = {}) const;

 private:
  std::shared_ptr<const rpc::ClientConn> conn_;
  std::shared_ptr<::tether::Tether::Stub> stub_;
};

}  // namespace lumetra::tetherproto
