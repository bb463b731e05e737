#pragma once
// A connector for tests whose fake services answer by themselves: it hands
// out a client of a socket nobody listens on and counts the connections.

#include <grpcpp/grpcpp.h>

#include "quarv-cli/service/client/autostart.h"

namespace lumetra::runcmd::testing {

class NoDaemon final : public client::ClientConnector {
 public:
  Result<quarvproto::QuarvClient> QuarvClient(const grpcserver::GrpcServerConfig&) override {
    ++connects;
    auto channel = grpc::CreateChannel("unix:/nonexistent/quvex.sock", grpc::InsecureChannelCredentials());
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(channel));
  }
  int connects = 0;
};

}  // namespace lumetra::runcmd::testing
