#include "quarv-cli/service/server/connect.h"

#include <grpcpp/grpcpp.h>

#include "quarv-engine/grpcserver/authserver.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::server {

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string FormatDuration(std::chrono::milliseconds d) { return grpcserver::DurationText(d); }

Result<std::shared_ptr<rpc::ClientConn>> Connect(const std::string& host, int64_t port,
                                                 std::chrono::milliseconds timeout, const ConnectOptions& opts) {
  const std::string address = JoinHostPort(host, port);
  auto create_failed = [&](const std::string& why) -> Error {
    return message::WithMetadata(message::Wrap("engine.grpcconnection.CREATE_CLIENT", errors::New(why)),
                                 {{"serverAddress", address}});
  };

  grpc::ChannelArguments args;
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // Each connection gets transports of its own, so that closing one never
  // affects another made with other credentials or to a daemon that has
  // since been replaced on the same port.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (opts.tls) {
    creds = tlsconfig::GrpcChannelCredentials(*opts.tls);
    tlsconfig::ApplyServerName(*opts.tls, &args);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  if (!creds) return create_failed("transport credentials could not be created");
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(address, creds, args);
  if (!channel) return create_failed("channel could not be created");

  std::vector<rpc::UnaryClientInterceptor> unary;
  unary.reserve(opts.unary.size() + 1);
  unary.push_back(message::ErrorHandlingClientInterceptor);
  unary.insert(unary.end(), opts.unary.begin(), opts.unary.end());
  auto conn = std::make_shared<rpc::ClientConn>(channel, std::move(unary), opts.stream);

  if (timeout.count() > 0) {
    const auto deadline = std::chrono::system_clock::now() + timeout;
    if (!channel->WaitForConnected(deadline)) {
      return message::WithMetadata(message::New("engine.grpcconnection.SERVER_DID_NOT_RESPOND"),
                                   {{"serverAddress", address}, {"timeout", FormatDuration(timeout)}});
    }
  }
  return conn;
}

}  // namespace lumetra::server
