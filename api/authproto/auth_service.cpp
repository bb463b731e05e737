#include "api/authproto/auth_service.h"

namespace lumetra::authproto {

std::string FullMethod(const std::string& method) { return std::string("/") + kServiceName + "/" + method; }

Error UnimplementedAuthServer::TargetLogin(TargetLoginServer&) {
  return rpc::NewStatus(::grpc::StatusCode::UNIMPLEMENTED, "method TargetLogin not implemented");
}

Error UnimplementedAuthServer::GetArrowToken(const Context&, const ::google::protobuf::Empty&, ::auth::ArrowToken*) {
  return rpc::NewStatus(::grpc::StatusCode::UNIMPLEMENTED, "method GetArrowToken not implemented");
}

namespace {

class AuthServiceAdapter final : public ::auth::Auth::Service {
 public:
  AuthServiceAdapter(std::shared_ptr<AuthServer> impl, rpc::ServerOptions opts)
      : impl_(std::move(impl)), opts_(std::move(opts)) {}

  ::grpc::Status TargetLogin(
      ::grpc::ServerContext* sc,
      ::grpc::ServerReaderWriter<::auth::TargetLoginServerMessage, ::auth::TargetLoginClientMessage>* stream) override {
    static const rpc::StreamServerInfo kInfo{FullMethod("TargetLogin"), true, true};
    return rpc::ServeStream(opts_, sc, kInfo, rpc::RawFromReaderWriter(stream), [&](rpc::ServerStream& s) {
      TargetLoginServer rw(s);
      return impl_->TargetLogin(rw);
    });
  }

  ::grpc::Status GetArrowToken(::grpc::ServerContext* sc, const ::google::protobuf::Empty* req,
                               ::auth::ArrowToken* resp) override {
    static const std::string kFull = FullMethod("GetArrowToken");
    return rpc::ServeUnary(opts_, sc, kFull, *req, resp,
                           [this](const Context& ctx, const rpc::ProtoMessage& r, rpc::ProtoMessage* out) {
                             return impl_->GetArrowToken(ctx, static_cast<const ::google::protobuf::Empty&>(r),
                                                         static_cast<::auth::ArrowToken*>(out));
                           });
  }

 private:
  std::shared_ptr<AuthServer> impl_;
  rpc::ServerOptions opts_;
};

}  // namespace

std::unique_ptr<::grpc::Service> RegisterAuthServer(::grpc::ServerBuilder& builder, std::shared_ptr<AuthServer> impl,
                                                   rpc::ServerOptions opts) {
  auto service = std::make_unique<AuthServiceAdapter>(std::move(impl), std::move(opts));
  builder.RegisterService(service.get());
  return service;
}

AuthClient::AuthClient(std::shared_ptr<const rpc::ClientConn> conn)
    : conn_(std::move(conn)), stub_(::auth::Auth::NewStub(conn_->channel())) {}

Result<std::shared_ptr<TargetLoginClient>> AuthClient::TargetLogin(const Context& ctx,
                                                                   const rpc::CallOptions& opts) const {
  using Stream = ::grpc::ClientReaderWriter<::auth::TargetLoginClientMessage, ::auth::TargetLoginServerMessage>;
  rpc::StreamDesc desc{"TargetLogin", true, true};
  auto opened = conn_->NewStream(
      ctx, desc, FullMethod("TargetLogin"), opts,
      [&](const Context& c, std::shared_ptr<::grpc::ClientContext> cc) -> Result<rpc::ClientStreamPtr> {
        auto rw = stub_->TargetLogin(cc.get());
        return rpc::ClientStreamPtr(
            std::make_shared<rpc::TypedClientStream<::auth::TargetLoginClientMessage, ::auth::TargetLoginServerMessage,
                                                    Stream>>(c, cc, std::move(rw), opts));
      });
  if (!opened.ok()) return opened.error();
  return std::make_shared<TargetLoginClient>(*opened);
}

Result<::auth::ArrowToken> AuthClient::GetArrowToken(const Context& ctx, const ::google::protobuf::Empty& req,
                                                     const rpc::CallOptions& opts) const {
  static const std::string kFull = FullMethod("GetArrowToken");
  ::auth::ArrowToken resp;
  Error err = conn_->Invoke(ctx, kFull, req, &resp, opts,
                            [this](::grpc::ClientContext* cc, const rpc::ProtoMessage& r, rpc::ProtoMessage* out) {
                              return stub_->GetArrowToken(cc, static_cast<const ::google::protobuf::Empty&>(r),
                                                          static_cast<::auth::ArrowToken*>(out));
                            });
  if (err) return err;
  return resp;
}

}  // namespace lumetra::authproto
