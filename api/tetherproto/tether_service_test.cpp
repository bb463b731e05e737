// The tether schema and the Hold conversation through a real server.
#include "api/tetherproto/tether_service.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

namespace lumetra::tetherproto {
namespace {

TEST(TetherSchema, HoldStreamsBothWays) {
  const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kSchemaFile);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "tether");
  EXPECT_EQ(f->dependency_count(), 0);
  ASSERT_EQ(f->message_type_count(), 2);
  EXPECT_EQ(f->message_type(0)->full_name(), "tether.PulseRequest");
  EXPECT_EQ(f->message_type(1)->full_name(), "tether.PulseAck");
  ASSERT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->service(0)->full_name(), kServiceName);
  ASSERT_EQ(f->service(0)->method_count(), 1);
  const auto* m = f->service(0)->method(0);
  EXPECT_EQ(m->name(), "Hold");
  EXPECT_TRUE(m->client_streaming());
  EXPECT_TRUE(m->server_streaming());
  EXPECT_EQ(std::string(kHoldMethod), "/tether.Tether/Hold");
  EXPECT_EQ(::tether::PulseRequest().SerializeAsString(), "");
  EXPECT_EQ(::tether::PulseAck().SerializeAsString(), "");
}

// Acknowledges every pulse, ends cleanly at the client's end of stream.
class Acker final : public UnimplementedTetherServer {
 public:
  Error Hold(Tether_HoldServer& stream) override {
    for (;;) {
      auto p = stream.Recv();
      if (!p.ok()) return rpc::IsEndOfStream(p.error()) ? nullptr : p.error();
      if (Error err = stream.Send(::tether::PulseAck())) return err;
    }
  }
};

struct Loopback {
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<TetherClient> client;

  Loopback(std::shared_ptr<TetherServer> impl, rpc::ServerOptions opts = {}) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = RegisterTetherServer(b, std::move(impl), std::move(opts));
    server = b.BuildAndStart();
    client = std::make_unique<TetherClient>(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
  }
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }
};

TEST(TetherService, EveryPulseGetsOneAckAndTheStreamIsBidirectional) {
  rpc::StreamServerInfo seen;
  rpc::ServerOptions opts;
  opts.stream = {[&](rpc::ServerStream& s, const rpc::StreamServerInfo& info, const rpc::StreamHandler& next) {
    seen = info;
    return next(s);
  }};
  Loopback lb(std::make_shared<Acker>(), opts);
  auto hold = lb.client->Hold(Context::Background());
  ASSERT_TRUE(hold.ok());
  for (int i = 0; i < 5; ++i) ASSERT_EQ((*hold)->Send(::tether::PulseRequest()), nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*hold)->Recv().ok()) << i;
  ASSERT_EQ((*hold)->CloseSend(), nullptr);
  EXPECT_TRUE(rpc::IsEndOfStream((*hold)->Recv().error()));
  EXPECT_EQ(seen.full_method, "/tether.Tether/Hold");
  EXPECT_TRUE(seen.is_client_stream);
  EXPECT_TRUE(seen.is_server_stream);
}

TEST(TetherService, UnimplementedHold) {
  Loopback lb(std::make_shared<UnimplementedTetherServer>());
  auto hold = lb.client->Hold(Context::Background());
  ASSERT_TRUE(hold.ok());
  auto r = (*hold)->Recv();
  auto st = rpc::StatusOf(r.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st->Message(), "method Hold not implemented");
}

}  // namespace
}  // namespace lumetra::tetherproto
