#pragma once
// Test support for the tools: a fake engine served on loopback over a real
// gRPC connection, a client of it, and a target store in a temporary
// configuration directory holding the given "targets.json".

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <memory>
#include <string>

#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::mcpserver::toolimpl::testing {

class FakeEngineConnection {
 public:
  FakeEngineConnection(std::shared_ptr<quarvproto::QuarvServer> fake, const std::string& targets_json)
      : config_dir_("QUVEXD_CONFIG_DIR", home_.path() + "/config/quvexd") {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service_ = quarvproto::RegisterQuarvServer(builder, std::move(fake));
    grpc_ = builder.BuildAndStart();
    deps_.Engine = std::make_shared<const quarvproto::QuarvClient>(std::make_shared<rpc::ClientConn>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials())));
    std::filesystem::create_directories(home_.path() + "/config/quvexd");
    testsupport::WriteFile(home_.path() + "/config/quvexd/targets.json", targets_json);
    deps_.Targets = target::NewDefaultTargetManager();
  }
  ~FakeEngineConnection() { grpc_->Shutdown(); }

  const ToolDependencies& deps() const { return deps_; }

 private:
  testsupport::TempDir home_{"mcp-tools"};
  testsupport::ScopedEnv config_dir_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> grpc_;
  ToolDependencies deps_;
};

}  // namespace lumetra::mcpserver::toolimpl::testing
