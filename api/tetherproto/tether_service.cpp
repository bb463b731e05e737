#include "api/tetherproto/tether_service.h"

namespace lumetra::tetherproto {

const char* const kHoldMethod = "/tether.Tether/Hold";

Error UnimplementedTetherServer::Hold(Tether_HoldServer&) {
  return rpc::NewStatus(::grpc::StatusCode::UNIMPLEMENTED, "method Hold not implemented");
}

namespace {

class TetherServiceAdapter final : public ::tether::Tether::Service {
 public:
  TetherServiceAdapter(std::shared_ptr<TetherServer> impl, rpc::ServerOptions opts)
      : impl_(std::move(impl)), opts_(std::move(opts)) {}

  ::grpc::Status Hold(::grpc::ServerContext* sc,
                      ::grpc::ServerReaderWriter<::tether::PulseAck, ::tether::PulseRequest>* stream) override {
    static const rpc::StreamServerInfo kInfo{kHoldMethod, true, true};
    return rpc::ServeStream(opts_, sc, kInfo, rpc::RawFromReaderWriter(stream), [&](rpc::ServerStream& s) {
      Tether_HoldServer rw(s);
      return impl_->Hold(rw);
    });
  }

 private:
  std::shared_ptr<TetherServer> impl_;
  rpc::ServerOptions opts_;
};

}  // namespace

std::unique_ptr<::grpc::Service> RegisterTetherServer(::grpc::ServerBuilder& builder,
                                                      std::shared_ptr<TetherServer> impl, rpc::ServerOptions opts) {
  auto service = std::make_unique<TetherServiceAdapter>(std::move(impl), std::move(opts));
  builder.RegisterService(service.get());
  return service;
}

TetherClient::TetherClient(std::shared_ptr<const rpc::ClientConn> conn)
    : conn_(std::move(conn)), stub_(::tether::Tether::NewStub(conn_->channel())) {}

Result<std::shared_ptr<Tether_HoldClient>> TetherClient::Hold(const Context& ctx, const rpc::CallOptions& opts) const {
  using Stream = ::grpc::ClientReaderWriter<::tether::PulseRequest, ::tether::PulseAck>;
  rpc::StreamDesc desc{"Hold", true, true};
  auto opened = conn_->NewStream(
      ctx, desc, kHoldMethod, opts,
      [&](const Context& c, std::shared_ptr<::grpc::ClientContext> cc) -> Result<rpc::ClientStreamPtr> {
        auto rw = stub_->Hold(cc.get());
        return rpc::ClientStreamPtr(
            std::make_shared<rpc::TypedClientStream<::tether::PulseRequest, ::tether::PulseAck, Stream>>(
                c, cc, std::move(rw), opts));
      });
  if (!opened.ok()) return opened.error();
  return std::make_shared<Tether_HoldClient>(*opened);
}

}  // namespace lumetra::tetherproto
