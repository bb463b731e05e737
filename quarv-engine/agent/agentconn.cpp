#include "quarv-engine/agent/agentconn.h"

#include <algorithm>
#include <thread>

#include "api/rpc/rpc.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"

namespace lumetra::agent {

using targetagentproto::TargetAgentClient;

const Error& ErrAgentConnectionLost() {
  static const Error& e = errors::Immortal(errors::New("agent connection lost"));
  return e;
}

// ---------------------------------------------------------------- AgentConn

AgentConn::AgentConn() {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

AgentConn::AgentConn(std::shared_ptr<const TargetAgentClient> client) : AgentConn() { client_ = std::move(client); }

AgentConn::~AgentConn() {
  // A link dropped without Close still ends its lifetime and its tasks.
  if (cancel_) cancel_(nullptr);
  if (tether_) tether_->Close();
  if (logger_) logger_->Close();
}

Error AgentConn::Close() {
  std::call_once(close_once_, [&] { close_err_ = closeBody(); });
  return close_err_;
}

Error AgentConn::closeBody() {
  stopping_.store(true);
  std::vector<Error> failures;
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    ::ShutdownRequest req;
    req.set_force(true);
    const TargetAgentClient* target = control_client_ ? control_client_.get() : client_.get();
    if (target) {
      auto r = target->Shutdown(ctx, req);
      if (!r.ok()) failures.push_back(errors::Wrap("grpc shutdown", r.error()));
    }
    cancel();
  }
  if (tether_) tether_->Close();
  if (logger_) logger_->Close();
  if (cancel_) cancel_(nullptr);
  if (data_cc_) {
    if (Error err = data_cc_->Close()) failures.push_back(errors::Wrap("grpc data conn close", err));
  }
  if (control_cc_) {
    if (Error err = control_cc_->Close()) failures.push_back(errors::Wrap("grpc control conn close", err));
  }
  if (failures.empty()) return nullptr;
  return errors::Wrap("error closing agent connection", errors::Join(std::move(failures)));
}

void AgentConn::AbortWithCause(Error cause) {
  bool expected = false;
  if (!stopping_.compare_exchange_strong(expected, true)) return;
  std::shared_ptr<AgentConn> self = weak_from_this().lock();
  if (!self) {
    abortBody(std::move(cause));
    return;
  }
  // The abort may be asked for from a tether task: it runs on a task of its
  // own so that the asking task never waits for its own tether to close.
  std::thread([self, cause = std::move(cause)] { self->abortBody(cause); }).detach();
}

void AgentConn::abortBody(Error cause) {
  std::call_once(abort_once_, [&] {
    logging::ProcessLogger()->Warn("agent connection abort requested");
    if (cancel_) cancel_(cause ? errors::WrapSentinel(ErrAgentConnectionLost(), cause) : ErrAgentConnectionLost());
    std::function<void(Error)> cb;
    {
      std::lock_guard<std::mutex> lk(mu_);
      cb = on_connection_lost_;
    }
    if (cb) cb(ClassifyAbortCause(cause));
    if (tether_) tether_->Close();
    if (logger_) logger_->Close();
    if (control_cc_) control_cc_->Close();
    if (data_cc_) data_cc_->Close();
  });
}

void AgentConn::OnConnectionLost(std::function<void(Error)> callback) {
  std::lock_guard<std::mutex> lk(mu_);
  on_connection_lost_ = std::move(callback);
}

Context AgentConn::AgentContext() const {
  if (!cancel_) throw std::logic_error("agent.AgentConn invariant violated: nil lifetime context");
  return ctx_;
}

std::pair<Context, CancelCauseFunc> AgentConn::BindContext(const Context& parent) {
  if (!cancel_) throw std::logic_error("agent.AgentConn invariant violated: nil lifetime context");
  auto [child, cancel] = WithCancelCause(parent);
  Context lifetime = ctx_;
  auto remove = lifetime.AfterDone([cancel = cancel, lifetime] { cancel(Cause(lifetime)); });
  child.AfterDone(remove);
  return {child, cancel};
}

std::shared_ptr<AgentConn> NewAgentConn(std::shared_ptr<const TargetAgentClient> client) {
  return std::make_shared<AgentConn>(std::move(client));
}

std::shared_ptr<AgentConn> NewAgentConnForTest(std::shared_ptr<const TargetAgentClient> client,
                                               std::shared_ptr<grpcconnection::ClientConnection> data_cc,
                                               std::shared_ptr<const TargetAgentClient> control_client,
                                               std::shared_ptr<grpcconnection::ClientConnection> control_cc,
                                               std::shared_ptr<AgentTether> tether,
                                               std::shared_ptr<AgentLogger> logger) {
  auto c = std::make_shared<AgentConn>(std::move(client));
  c->data_cc_ = std::move(data_cc);
  c->control_client_ = std::move(control_client);
  c->control_cc_ = std::move(control_cc);
  c->tether_ = std::move(tether);
  c->logger_ = std::move(logger);
  return c;
}

Error ClassifyAbortCause(const Error& cause) {
  if (cause && errors::Is(cause, ErrTetherAckTimeout())) {
    return message::Wrap("engine.agent.connection.ACK_TIMEOUT", cause);
  }
  message::Message m = message::Wrap("engine.agent.connection.TRANSPORT_ERROR", cause);
  std::optional<uint32_t> code;
  errors::Walk(cause, [&](const Error& e) {
    code = e->GrpcStatusCode();
    return code.has_value();
  });
  if (code) m = message::WithMetadata(m, {{"grpcCode", rpc::CodeName(*code)}});
  return m;
}

// ---------------------------------------------------------------- creator

std::vector<grpcconnection::DialOption> AgentDialOptions(const std::string& token) {
  const std::string bearer = "Bearer " + token;
  std::vector<grpcconnection::DialOption> opts;
  opts.push_back(grpcconnection::WithMaxReceiveMessageSize(kMaxAgentReplyBytes));
  if (token.empty()) return opts;
  opts.push_back(grpcconnection::WithUnaryInterceptor(
      [bearer](const Context& ctx, const std::string& method, const rpc::ProtoMessage& req, rpc::ProtoMessage* reply,
               const rpc::UnaryInvoker& invoker) {
        return invoker(rpc::AppendToOutgoingMetadata(ctx, "authorization", bearer), method, req, reply);
      }));
  opts.push_back(grpcconnection::WithStreamInterceptor(
      [bearer](const Context& ctx, const rpc::StreamDesc& desc, const std::string& method,
               const rpc::Streamer& streamer) {
        return streamer(rpc::AppendToOutgoingMetadata(ctx, "authorization", bearer), desc, method);
      }));
  return opts;
}

Result<std::pair<std::shared_ptr<const TargetAgentClient>, std::shared_ptr<grpcconnection::ClientConnection>>>
NewAgentConnection(const grpcconnection::GRPCConnector& connector, int port, const std::string& locality) {
  auto cc = connector.Connect("127.0.0.1", port, std::chrono::seconds(2));
  if (!cc.ok()) {
    return Error(message::WithMetadata(
        message::Wrap("engine.agent.connection_creator.NEW_AGENT_CONNECTION", cc.error()),
        {{"portNum", std::to_string(port)}, {"locality", locality}}));
  }
  auto client = std::make_shared<const TargetAgentClient>((*cc)->Conn());
  return std::make_pair(std::shared_ptr<const TargetAgentClient>(client), *cc);
}

ConnectionFactories DefaultConnectionFactories() {
  ConnectionFactories f;
  f.launch = LaunchAgent;
  f.connect = NewAgentConnection;
  f.newTether = [](std::shared_ptr<const tetherproto::TetherClient> client, ClockDuration every) {
    return NewAgentTether(std::move(client), every);
  };
  f.newLogger = NewAgentLogger;
  f.newConnector = [](std::shared_ptr<conductor::TCPDialer> dialer, std::vector<grpcconnection::DialOption> opts)
      -> std::shared_ptr<grpcconnection::GRPCConnector> {
    return grpcconnection::NewConnector(std::move(dialer), std::move(opts));
  };
  f.agentVersion = CurrentAgentVersion();
  return f;
}

class agentConnectionCreator final : public ConnectionCreator {
 public:
  agentConnectionCreator(std::string tools_dir, ConnectionFactories f)
      : tools_dir_(std::move(tools_dir)), f_(std::move(f)) {}

  Result<std::shared_ptr<AgentConn>> NewConnection(const std::string& host_display, const std::string& locality,
                                                   const conductor::TargetPlatform& platform,
                                                   std::shared_ptr<conductor::TCPDialer> dialer) override {
    const std::string agent_dir = GetAgentPath(tools_dir_, locality, platform, f_.agentVersion);
    auto launched = f_.launch(platform, agent_dir, locality);
    if (!launched.ok()) return launched.error();
    return connect(host_display, locality, std::move(dialer), launched->port, launched->token);
  }

 private:
  Result<std::shared_ptr<AgentConn>> connect(const std::string& host_display, const std::string& locality,
                                             std::shared_ptr<conductor::TCPDialer> dialer, int port,
                                             const std::string& token) {
    auto connector = f_.newConnector(std::move(dialer), AgentDialOptions(token));
    auto data = f_.connect(*connector, port, locality);
    if (!data.ok()) return data.error();
    auto conn = NewAgentConn(data->first);
    conn->data_cc_ = data->second;

    auto control = f_.connect(*connector, port, locality);
    if (!control.ok()) {
      conn->Close();
      return control.error();
    }
    conn->control_client_ = control->first;
    conn->control_cc_ = control->second;

    auto tether =
        f_.newTether(std::make_shared<const tetherproto::TetherClient>(control->second->Conn()), kDefaultPulsePeriod);
    std::weak_ptr<AgentConn> weak = conn;
    tether->OnTransportFailure([weak](Error err) {
      if (auto c = weak.lock()) c->AbortWithCause(std::move(err));
    });
    if (Error err = tether->Start()) {
      conn->Close();
      return err;
    }
    conn->tether_ = tether;

    auto logger = f_.newLogger(conn->control_client_, logging::ProcessLogger()->WithFields({}), host_display);
    if (Error err = logger->Start()) {
      conn->Close();
      return err;
    }
    conn->logger_ = logger;
    return conn;
  }

  std::string tools_dir_;
  ConnectionFactories f_;
};

std::shared_ptr<ConnectionCreator> NewConnectionCreator(const std::string& tools_dir) {
  return std::make_shared<agentConnectionCreator>(tools_dir, DefaultConnectionFactories());
}

std::shared_ptr<ConnectionCreator> NewConnectionCreatorWith(const std::string& tools_dir,
                                                            ConnectionFactories factories) {
  return std::make_shared<agentConnectionCreator>(tools_dir, std::move(factories));
}

// ---------------------------------------------------------------- checks and retrieval

Error CheckAgentClientConn(const Context& ctx, AgentConn& conn) {
  auto client = conn.Client();
  if (!client) return errors::New("health check for agent gRPC connection failed: no client");
  auto version = client->GetVersion(ctx, google::protobuf::Empty());
  if (!version.ok()) return errors::Wrap("health check for agent gRPC connection failed", version.error());
  return nullptr;
}

Result<std::string> RetrieveFileToMemory(const Context& ctx, const targetagentproto::TargetAgentClient& client,
                                         const std::string& path, bool compress, int64_t size_hint,
                                         const RetrieveProgress& progress) {
  FileRequest req;
  req.set_path(path);
  rpc::CallOptions opts;
  if (compress) opts.compression = "gzip";
  auto stream = client.RetrieveFile(ctx, req, opts);
  if (!stream.ok()) return stream.error();
  std::string out;
  if (size_hint > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(size_hint, int64_t{64} << 20)));
  for (;;) {
    if (Error err = ctx.Err()) return err;
    auto chunk = (*stream)->Recv();
    if (!chunk.ok()) {
      if (rpc::IsEndOfStream(chunk.error())) break;
      if (Error err = ctx.Err()) return err;
      return Error(errors::Wrap("recv chunk", chunk.error()));
    }
    const std::string& bytes = chunk->content();
    if (progress) progress(bytes);
    if (Error err = ctx.Err()) return err;
    out += bytes;
  }
  return out;
}

}  // namespace lumetra::agent
