// `config get/set --telemetry` against an in-process engine service that
// keeps the preference (or refuses to save it).
#include "quarv-cli/cmd/configtelemetry/configtelemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "quarv-cli/cmd/root.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/server/test_support.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::configtelemetry {
namespace {

using ::testing::HasSubstr;

// Keeps the preference in memory. The fields are atomic because gRPC calls the handlers on its own
// threads while the test thread sets and reads them.
class PreferenceService final : public quarvproto::UnimplementedQuarvServer {
 public:
  std::atomic<bool> enabled{true};
  std::atomic<bool> refuse{false};
  std::atomic<int> sets{0};

  Error GetProductTelemetryPreference(const Context&, const ::google::protobuf::Empty&,
                                      ::quarv::ProductTelemetryPreference* resp) override {
    resp->set_enabled(enabled);
    resp->set_configured(true);
    return nullptr;
  }
  Error SetProductTelemetryPreference(const Context&, const ::quarv::ProductTelemetryPreference& req,
                                      ::google::protobuf::Empty*) override {
    // Counted before the refusal, so refused requests count too.
    ++sets;
    if (refuse) {
      // The wrapped error is the cause that a refusal test looks for under `Details:`; `enabled`
      // is left as it was.
      return message::Wrap("engine.product_telemetry.PREFERENCE_UPDATE_FAILED", errors::New("read-only file system"));
    }
    enabled = req.enabled();
    return nullptr;
  }
};

// Leads every command to the connection it was given, whatever address the configuration names, or
// returns `fail` when that is set. `calls` counts both cases and so shows whether a command got as
// far as connecting.
class ServiceConnector final : public client::ClientConnector {
 public:
  explicit ServiceConnector(std::shared_ptr<rpc::ClientConn> conn) : conn_(std::move(conn)) {}
  Error fail;
  int calls = 0;
  Result<quarvproto::QuarvClient> QuarvClient(const grpcserver::GrpcServerConfig&) override {
    ++calls;
    if (fail) return fail;
    return quarvproto::QuarvClient(conn_);
  }

 private:
  std::shared_ptr<rpc::ClientConn> conn_;
};

// Starts a server on a free local port for each test and runs whole command lines against it.
// Members are destroyed in reverse order, so the server goes before the registered service, which
// it uses but does not own.
class ConfigTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverconfig::SetStartDefaultsForTest({2, home_.DataDir(), home_.ConfigDir(), "/t/tools"});
    // Called before a test, after each run and at the end, so that settings of one run do not
    // reach the next.
    cmd::testhooks::ResetConfig();
    rpc::ServerOptions opts;
    // Server and client each get their message interceptor: the command shows an error as a
    // refusal only if message::IsMessage holds for what the client returns.
    opts.unary = {message::ErrorHandlingServerInterceptor};
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose; gRPC writes the number to `port` in BuildAndStart, so it is
    // read only after that and is still 0 if binding failed.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    registered_ = quarvproto::RegisterQuarvServer(builder, service_, opts);
    server_ = builder.BuildAndStart();
    ASSERT_GT(port, 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    connector_ = std::make_shared<ServiceConnector>(std::make_shared<rpc::ClientConn>(
        channel, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  }
  void TearDown() override {
    server_->Shutdown();
    cmd::testhooks::ResetConfig();
    serverconfig::SetStartDefaultsForTest({});
  }

  // Runs one command line and returns its exit code, leaving the output, error text included, in
  // `out_`. The root is built anew each time, so flags set in one run do not carry over; the
  // preference in `service_` does.
  int Run(const std::vector<std::string>& args) {
    cmd::CommandGroups groups;
    groups.extend_config = ExtendConfig(connector_);
    auto root = cmd::NewRootCmd(groups);
    EXPECT_TRUE(root.ok());
    out_.str("");
    (*root)->SetOut(&out_);
    int code = cmd::Execute(**root, args);
    cmd::testhooks::ResetConfig();
    return code;
  }

  servertest::UserHome home_;
  std::shared_ptr<PreferenceService> service_ = std::make_shared<PreferenceService>();
  std::unique_ptr<grpc::Service> registered_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<ServiceConnector> connector_;
  std::ostringstream out_;
};

TEST_F(ConfigTelemetryTest, CommandAttributes) {
  auto get = NewConfigTelemetryCmd(connector_, false);
  auto set = NewConfigTelemetryCmd(connector_, true);
  EXPECT_EQ(get->Name(), "get");
  EXPECT_EQ(get->short_desc, "Read engine configuration settings.");
  EXPECT_EQ(get->example, "  quvex config get --telemetry");
  EXPECT_EQ(set->Name(), "set");
  EXPECT_EQ(set->short_desc, "Save engine configuration settings.");
  EXPECT_EQ(set->example, "  quvex config set --telemetry=true\n  quvex config set --telemetry=false");
  for (auto* c : {get.get(), set.get()}) {
    EXPECT_EQ(c->annotations.at("GroupAnnotation"), "configSub");
    cli::Flag* f = c->Flags().Lookup("telemetry");
    ASSERT_NE(f, nullptr);
    // `get` never reads the flag's value; being required, the flag only says which setting is
    // wanted.
    EXPECT_TRUE(f->required);
    EXPECT_EQ(f->DefaultValue(), false);
  }
  EXPECT_EQ(get->Flags().Lookup("telemetry")->Usage(), "Read the telemetry preference");
  EXPECT_EQ(set->Flags().Lookup("telemetry")->Usage(), "Enable or disable telemetry and save the preference");
}

TEST_F(ConfigTelemetryTest, SetThenGetShowTheDaemonsValue) {
  ASSERT_EQ(Run({"config", "set", "--telemetry=false"}), 0) << out_.str();
  EXPECT_EQ(out_.str(), "false\n");
  EXPECT_FALSE(service_->enabled);
  // The shown value is the daemon's, not the flag's (which is true here).
  ASSERT_EQ(Run({"config", "get", "--telemetry"}), 0) << out_.str();
  EXPECT_EQ(out_.str(), "false\n");

  // A bare --telemetry means true, which differs from the false saved above, so the run shows a
  // real change.
  ASSERT_EQ(Run({"config", "set", "--telemetry", "--json"}), 0) << out_.str();
  auto envelope = nlohmann::json::parse(out_.str());
  EXPECT_EQ(envelope["code"], "0");
  EXPECT_EQ(envelope["data"], true);
  ASSERT_EQ(Run({"config", "get", "--telemetry", "--json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str())["data"], true);
}

TEST_F(ConfigTelemetryTest, ParserErrorsComeBeforeTheDaemon) {
  EXPECT_EQ(Run({"config", "get"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("required flag(s) \"telemetry\" not set"));
  // A bool flag does not take the next word as its value, so `extra` is a positional argument,
  // which NoArgs refuses.
  EXPECT_EQ(Run({"config", "set", "--telemetry", "extra"}), 1);
  // Both errors arise before the command's run function, where the connector is used.
  EXPECT_EQ(connector_->calls, 0);
}

TEST_F(ConfigTelemetryTest, NoDaemonGivesTheConnectionAdvice) {
  // The connector's error is joined to the general advice, so both texts are expected.
  connector_->fail = errors::New("no running daemon");
  EXPECT_EQ(Run({"config", "get", "--telemetry"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("Could not connect to the gRPC server. Make sure that the gRPC\n\tserver is running"));
  EXPECT_THAT(out_.str(), HasSubstr("no running daemon"));
  EXPECT_EQ(service_->sets, 0);
}

TEST_F(ConfigTelemetryTest, ARefusedSaveIsTheDaemonsMessage) {
  service_->refuse = true;
  EXPECT_EQ(Run({"config", "set", "--telemetry=false"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("[Error]"));
  EXPECT_THAT(out_.str(), HasSubstr("engine.product_telemetry.PREFERENCE_UPDATE_FAILED"));
  // The command returns at the refusal, before it prints the value.
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("false\n")));
  EXPECT_TRUE(service_->enabled);
}

// The reason of a refusal shows in the text output too, not only with
// --json, and once in each.
TEST_F(ConfigTelemetryTest, ARefusedSaveShowsItsReasonInTextAndJSON) {
  service_->refuse = true;
  EXPECT_EQ(Run({"config", "set", "--telemetry=false"}), 1);
  const std::string text = out_.str();
  EXPECT_THAT(text, HasSubstr("engine.product_telemetry.PREFERENCE_UPDATE_FAILED"));
  EXPECT_THAT(text, HasSubstr("Details:\n  read-only file system\n"));
  // First and last occurrence at the same place means exactly one; the check above rules out that
  // both are npos.
  EXPECT_EQ(text.find("read-only file system"), text.rfind("read-only file system")) << text;
  EXPECT_EQ(text.find("[Error]"), text.rfind("[Error]")) << text;
  EXPECT_EQ(Run({"config", "set", "--telemetry=false", "--json"}), 1);
  auto j = nlohmann::json::parse(out_.str());
  // With --json the command returns the error itself instead of calling ShowRefusal, so code and
  // reason must both come through in the JSON output.
  EXPECT_EQ(j["error"]["message_code"], "engine.product_telemetry.PREFERENCE_UPDATE_FAILED");
  EXPECT_THAT(j.dump(), HasSubstr("read-only file system"));
}

}  // namespace
}  // namespace lumetra::configtelemetry
