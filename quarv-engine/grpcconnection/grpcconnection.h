#pragma once
// The one place where the engine and the command line open gRPC client
// connections: the address form, the default options every connection carries
// (no transport security unless the caller supplies credentials, the call
// compression of its link, see rpc::LinkCallCompression: none straight to the
// loopback interface, gzip through a dialer or to another host but for a unary
// call whose request is too small to gain from it, see
// rpc::kSmallestCompressedRequest; failed unary calls rebuilt into catalogue
// messages), an optional custom dialer and an optional wait until the
// connection is ready.
//
// The framework has no hook for a dial function. A connection made with one
// points its channel at a private unix socket in a directory only this user
// can enter, and bridges every stream the channel opens there to one fresh
// dial of the address; the dial function sees the address unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/rpc/rpc.h"
#include "quarv-engine/conductor/netconn.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::grpcconnection {

using Duration = std::chrono::milliseconds;

// Opens one byte stream to `address` ("host:port"); ends early with the
// context's error when `ctx` ends first.
using DialFunc =
    std::function<Result<std::shared_ptr<conductor::StreamConn>>(const Context& ctx, const std::string& address)>;

// What the options of a connection configure.
struct DialConfig {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;
  std::vector<rpc::UnaryClientInterceptor> unary;
  std::vector<rpc::StreamClientInterceptor> stream;
};
using DialOption = std::function<void(DialConfig&)>;

// Transport credentials that replace the insecure default.
DialOption WithTransportCredentials(std::shared_ptr<grpc::ChannelCredentials> creds);
// Interceptors appended after the default ones.
DialOption WithUnaryInterceptor(rpc::UnaryClientInterceptor interceptor);
DialOption WithStreamInterceptor(rpc::StreamClientInterceptor interceptor);
// The largest reply message the connection accepts.
DialOption WithMaxReceiveMessageSize(int bytes);

class ForwardingBridge;

// A client connection; it belongs to whoever called Connect. Calls made after
// Close fail with CANCELED "grpc: the client connection is closing".
class ClientConnection {
 public:
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The connection with its interceptors, for typed clients.
  std::shared_ptr<const rpc::ClientConn> Conn() const { return conn_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  // "passthrough:///<address>" with a dial function, else the address.
  const std::string& Target() const { return target_; }
  // The local socket the channel talks to when a dial function is in use.
  std::string ForwardingSocket() const;
  grpc_connectivity_state State(bool try_to_connect) const { return channel_->GetState(try_to_connect); }

  // Stops the bridge and refuses further calls. A second Close answers
  // "grpc: the client connection is closing".
  Error Close();
  bool Closed() const;

 private:
  friend Result<std::shared_ptr<ClientConnection>> Connect(const std::string&, int, Duration, DialFunc,
                                                           const std::vector<DialOption>&);
  ClientConnection() = default;

  struct Shared {
    std::mutex mu;
    bool closed = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const rpc::ClientConn> conn_;
  std::unique_ptr<ForwardingBridge> bridge_;
  std::string target_;
};

// The error of a call on a closed connection.
const Error& ErrClientConnClosing();
// "connection not ready after timeout"
const Error& ErrConnectionNotReady();

// "[host]:port" when the host holds a colon (an IPv6 literal), else
// "host:port".
std::string Address(const std::string& host, int port);

// Opens a client connection. timeout <= 0: returned at once, unconnected;
// otherwise it is READY or the call fails with
// engine.grpcconnection.SERVER_DID_NOT_RESPOND (metadata serverAddress,
// timeout). A connection that cannot be made at all fails with
// engine.grpcconnection.CREATE_CLIENT. Nothing stays open on failure.
Result<std::shared_ptr<ClientConnection>> Connect(const std::string& host, int port, Duration timeout,
                                                  DialFunc dial = nullptr,
                                                  const std::vector<DialOption>& options = {});

// Turns a blocking dialer into a dial function: the dial runs on a task of its
// own; when the context ends first the function returns its error and the
// task closes a connection that still arrives.
DialFunc WrapBlockingDialer(std::shared_ptr<conductor::TCPDialer> dialer);

// Waits until the connection is READY; ErrConnectionNotReady after `timeout`.
Error WaitUntilReady(ClientConnection& conn, Duration timeout);

// Forwarding bridges (connections through a dial function) listen on a
// socket in a private folder named kForwardingDirPrefix + six random
// characters in $TMPDIR (else /tmp), whose "owner" file the bridge's process
// holds locked for as long as the bridge lives.
inline constexpr const char* kForwardingDirPrefix = "lumetra-grpc-";
std::string ForwardingDirectoryBase();
// Removes the bridge folders of this user whose owner file no process holds
// any more (those of a daemon that was killed); gives the removed paths.
// Links and other users' entries are never touched.
std::vector<std::string> RemoveForwardingDirectoriesOfEndedProcesses();

// The platform's short duration text: "2s", "1.5s", "300ms".
std::string ShortDuration(Duration d);

// The maker of client connections that the agent link receives.
class GRPCConnector {
 public:
  virtual ~GRPCConnector() = default;
  virtual Result<std::shared_ptr<ClientConnection>> Connect(const std::string& host, int port,
                                                            Duration timeout) const = 0;
};

// Connects through `Dialer` when there is one, with `Options` after the
// defaults.
class Connector final : public GRPCConnector {
 public:
  std::shared_ptr<conductor::TCPDialer> Dialer;
  std::vector<DialOption> Options;

  Result<std::shared_ptr<ClientConnection>> Connect(const std::string& host, int port,
                                                    Duration timeout) const override;
};

std::shared_ptr<Connector> NewConnector(std::shared_ptr<conductor::TCPDialer> dialer,
                                        std::vector<DialOption> options = {});
std::shared_ptr<Connector> NewLocalConnector(std::vector<DialOption> options = {});

}  // namespace lumetra::grpcconnection
