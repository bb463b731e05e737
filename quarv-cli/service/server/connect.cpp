#include "quarv-cli/service/server/connect.h"
#include "quarv-cli/service/server/server.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "quarv-engine/grpcserver/config/durationtext.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::server {

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string FormatDuration(std::chrono::milliseconds d) { return grpcserver::DurationText(d); }

std::string ByteSizeText(int64_t bytes) {
  if (bytes > 0 && bytes % (int64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace {

// The framework fails a call whose reply is over the channel's limit with
// RESOURCE_EXHAUSTED and "Received message larger than max (<size> vs.
// <limit>)". The daemon's own refusal of a request over its receive limit
// reads the same but names the daemon's limit, so only a status naming this
// connection's limit is taken for a reply that was too large.
std::optional<int64_t> OversizedReply(const Error& err, int limit) {
  auto st = rpc::StatusOf(err);
  if (!st || st->CodeNumber() != static_cast<uint32_t>(grpc::StatusCode::RESOURCE_EXHAUSTED)) return std::nullopt;
  unsigned long long size = 0;
  long long named_limit = 0;
  if (std::sscanf(st->Message().c_str(), "Received message larger than max (%llu vs. %lld)", &size, &named_limit) != 2 ||
      named_limit != limit) {
    return std::nullopt;
  }
  return static_cast<int64_t>(size);
}

// Turns a reply over the limit into an error that says so in words. The
// error carries no status, so that the command line prints it as it reads
// rather than the framework's status text.
rpc::UnaryClientInterceptor ReplyLimitInterceptor(int limit) {
  return [limit](const Context& ctx, const std::string& method, const rpc::ProtoMessage& req,
                 rpc::ProtoMessage* reply, const rpc::UnaryInvoker& invoker) -> Error {
    Error err = invoker(ctx, method, req, reply);
    if (!err) return err;
    auto size = OversizedReply(err, limit);
    if (!size) return err;
    return errors::New("the daemon's reply to " + method + " is " + std::to_string(*size) +
                       " bytes, more than the " + ByteSizeText(limit) + " this program accepts");
  };
}

// How long a daemon on this machine that closed a call's connection may
// still hold its port while it ends: the kernel closes a process's
// descriptors only once its memory is gone, which takes a while for a large
// one on a busy machine.
constexpr std::chrono::milliseconds kEndingDaemonHoldsItsPort{5000};

// Whether nothing on this machine holds `port` any more, or stops holding
// it within kEndingDaemonHoldsItsPort.
bool PortReleased(const std::string& host, int64_t port) {
  const auto until = std::chrono::steady_clock::now() + kEndingDaemonHoldsItsPort;
  for (;;) {
    if (!PortBusy(host, port)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Tells in words a call that the connection lost under it: the channel was
// ready when the call began, and the call failed with UNAVAILABLE and no
// message of the daemon's own. The framework's text ("Socket closed") says
// neither who closed it nor what became of the daemon. A daemon on this
// machine whose port nothing holds any more, soon after, has ended. The
// status stays with the error, for the callers that look at it.
class ConnectionLoss {
 public:
  ConnectionLoss(std::shared_ptr<grpc::Channel> channel, std::string host, int64_t port)
      : channel_(std::move(channel)), host_(std::move(host)), port_(port) {}

  bool Ready() const { return channel_->GetState(false) == GRPC_CHANNEL_READY; }

  // `err` of a call that began on a channel that was ready when
  // `was_ready`, told in words when the connection was lost under it.
  Error Told(Error err, bool was_ready) const {
    if (!err || !was_ready || message::IsMessage(err) || rpc::IsEndOfStream(err)) return err;
    auto st = rpc::StatusOf(err);
    if (!st || st->CodeNumber() != static_cast<uint32_t>(grpc::StatusCode::UNAVAILABLE)) return err;
    const std::string daemon = terminology::GetProductFullName() + " daemon at " + JoinHostPort(host_, port_);
    const bool ended = rpc::IsLoopbackHost(host_) && PortReleased(host_, port_);
    const std::string text = ended ? "The " + daemon + " ended before it answered"
                                   : "The connection to the " + daemon + " closed before it answered";
    return errors::WithCauses(text + " (" + st->Message() + ").", {err});
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string host_;
  int64_t port_;
};

rpc::UnaryClientInterceptor ConnectionLostInterceptor(std::shared_ptr<const ConnectionLoss> loss) {
  return [loss = std::move(loss)](const Context& ctx, const std::string& method, const rpc::ProtoMessage& req,
                                  rpc::ProtoMessage* reply, const rpc::UnaryInvoker& invoker) -> Error {
    const bool was_ready = loss->Ready();
    return loss->Told(invoker(ctx, method, req, reply), was_ready);
  };
}

// A stream whose failures are told as ConnectionLoss tells them.
class ConnectionLostStream final : public rpc::ClientStream {
 public:
  ConnectionLostStream(rpc::ClientStreamPtr inner, std::shared_ptr<const ConnectionLoss> loss, bool was_ready)
      : inner_(std::move(inner)), loss_(std::move(loss)), was_ready_(was_ready) {}
  const Context& context() const override { return inner_->context(); }
  Error SendMsg(const rpc::ProtoMessage& msg) override { return loss_->Told(inner_->SendMsg(msg), was_ready_); }
  Error RecvMsg(rpc::ProtoMessage* msg) override { return loss_->Told(inner_->RecvMsg(msg), was_ready_); }
  Error CloseSend() override { return loss_->Told(inner_->CloseSend(), was_ready_); }
  Result<rpc::Metadata> Header() override {
    auto header = inner_->Header();
    if (!header.ok()) return loss_->Told(header.error(), was_ready_);
    return header;
  }
  rpc::Metadata Trailer() override { return inner_->Trailer(); }

 private:
  rpc::ClientStreamPtr inner_;
  std::shared_ptr<const ConnectionLoss> loss_;
  bool was_ready_;
};

rpc::StreamClientInterceptor ConnectionLostStreamInterceptor(std::shared_ptr<const ConnectionLoss> loss) {
  return [loss = std::move(loss)](const Context& ctx, const rpc::StreamDesc& desc, const std::string& method,
                                  const rpc::Streamer& streamer) -> Result<rpc::ClientStreamPtr> {
    const bool was_ready = loss->Ready();
    auto opened = streamer(ctx, desc, method);
    if (!opened.ok()) return loss->Told(opened.error(), was_ready);
    return rpc::ClientStreamPtr(std::make_shared<ConnectionLostStream>(*opened, loss, was_ready));
  };
}

}  // namespace

Result<std::shared_ptr<rpc::ClientConn>> Connect(const std::string& host, int64_t port,
                                                 std::chrono::milliseconds timeout, const ConnectOptions& opts) {
  const std::string address = JoinHostPort(host, port);
  auto create_failed = [&](const std::string& why) -> Error {
    return message::WithMetadata(message::Wrap("engine.grpcconnection.CREATE_CLIENT", errors::New(why)),
                                 {{"serverAddress", address}});
  };

  grpc::ChannelArguments args;
  // None to a daemon on this machine, gzip to one elsewhere.
  args.SetCompressionAlgorithm(rpc::LinkCallCompression(host, false));
  // Each connection gets transports of its own, so that closing one never
  // affects another made with other credentials or to a daemon that has
  // since been replaced on the same port.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The daemon sends replies of any size (a run listing grows with the
  // store); the framework's default receive limit would refuse large ones.
  args.SetMaxReceiveMessageSize(opts.max_reply_bytes);
  if (opts.reconnect_backoff) {
    const int ms = static_cast<int>(std::max<int64_t>(1, opts.reconnect_backoff->count()));
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, ms);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, ms);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, ms * 5 / 2);
  }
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

  auto loss = std::make_shared<const ConnectionLoss>(channel, host, port);
  std::vector<rpc::UnaryClientInterceptor> unary;
  unary.reserve(opts.unary.size() + 3);
  // Outermost, so that what they return is not taken for a failure of
  // unknown kind by the catalogue-error interceptor, and see the daemon's
  // own messages as such.
  unary.push_back(ConnectionLostInterceptor(loss));
  unary.push_back(ReplyLimitInterceptor(opts.max_reply_bytes));
  unary.push_back(message::ErrorHandlingClientInterceptor);
  unary.insert(unary.end(), opts.unary.begin(), opts.unary.end());
  std::vector<rpc::StreamClientInterceptor> stream;
  stream.reserve(opts.stream.size() + 1);
  stream.push_back(ConnectionLostStreamInterceptor(loss));
  stream.insert(stream.end(), opts.stream.begin(), opts.stream.end());
  auto conn = std::make_shared<rpc::ClientConn>(channel, std::move(unary), std::move(stream));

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
