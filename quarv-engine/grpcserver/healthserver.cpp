#include "quarv-engine/grpcserver/healthserver.h"

namespace lumetra::grpcserver {

namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;

class HealthServiceAdapter final : public ::grpc::health::v1::Health::Service {
 public:
  HealthServiceAdapter(std::shared_ptr<HealthServer> impl, rpc::ServerOptions opts)
      : impl_(std::move(impl)), opts_(std::move(opts)) {}

  ::grpc::Status Check(::grpc::ServerContext* sc, const HealthCheckRequest* req, HealthCheckResponse* resp) override {
    static const std::string kFull = std::string("/") + kHealthServiceName + "/Check";
    return rpc::ServeUnary(
        opts_, sc, kFull, *req, resp, [this](const Context& ctx, const rpc::ProtoMessage& r, rpc::ProtoMessage* out) {
          return impl_->Check(ctx, static_cast<const HealthCheckRequest&>(r), static_cast<HealthCheckResponse*>(out));
        });
  }

 private:
  std::shared_ptr<HealthServer> impl_;
  rpc::ServerOptions opts_;
};

}  // namespace

Error HealthServer::Check(const Context&, const HealthCheckRequest&, HealthCheckResponse* resp) {
  resp->set_status(HealthCheckResponse::SERVING);
  return nullptr;
}

std::unique_ptr<::grpc::Service> RegisterHealthServer(::grpc::ServerBuilder& builder,
                                                      std::shared_ptr<HealthServer> impl, rpc::ServerOptions opts) {
  auto service = std::make_unique<HealthServiceAdapter>(std::move(impl), std::move(opts));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace lumetra::grpcserver
