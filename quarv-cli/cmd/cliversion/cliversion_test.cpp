// The `version` command inside a command tree, with a daemon client and a
// version source that the tests control.
#include "quarv-cli/cmd/cliversion/cliversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "quarv-cli/cmd/root.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/server/test_support.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::cliversion {
namespace {

using ::testing::HasSubstr;

// Notes the configuration before it looks at `fail`, so a refused attempt is counted too. The
// client it returns sits on a gRPC channel, which is created without connecting, and FakeVersions
// ignores the client, so nothing has to listen on the port.
class FakeConnector final : public client::ClientConnector {
 public:
  std::vector<grpcserver::GrpcServerConfig> configs;
  Error fail;
  Result<quarvproto::QuarvClient> QuarvClient(const grpcserver::GrpcServerConfig& c) override {
    configs.push_back(c);
    if (fail) return fail;
    return quarvproto::QuarvClient(
        std::make_shared<rpc::ClientConn>(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials())));
  }
};

class FakeVersions final : public VersionProvider {
 public:
  // A Result rather than a string, so that a test can put an Error in its place and make the call
  // fail.
  Result<std::string> version = std::string("2.5.0");
  Result<std::string> GetVersion(const quarvproto::QuarvClient&) override { return version; }
};

// Runs the command through the whole tree, so flags, configuration and error printing take part;
// the two fakes replace just the connection and the call.
class VersionCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverconfig::SetStartDefaultsForTest({2, home_.DataDir(), home_.ConfigDir(), "/t/tools"});
    cmd::testhooks::ResetConfig();
  }
  void TearDown() override {
    cmd::testhooks::ResetConfig();
    serverconfig::SetStartDefaultsForTest({});
  }

  // Empties `out_` first, so after several runs in one test it holds the text of the last one. The
  // configuration is reset after Execute, so the next command line does not start from this one's
  // flags.
  int Run(const std::vector<std::string>& args) {
    cmd::CommandGroups groups;
    groups.version = [this] { return NewVersionCmd(connector_, versions_, "2.4.0"); };
    auto root = cmd::NewRootCmd(groups);
    EXPECT_TRUE(root.ok());
    out_.str("");
    (*root)->SetOut(&out_);
    int code = cmd::Execute(**root, args);
    cmd::testhooks::ResetConfig();
    return code;
  }

  servertest::UserHome home_;
  std::ostringstream out_;
  std::shared_ptr<FakeConnector> connector_ = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeVersions> versions_ = std::make_shared<FakeVersions>();
};

TEST_F(VersionCmdTest, CommandAttributes) {
  auto cmd = NewVersionCmd(connector_, versions_, "1");
  EXPECT_EQ(cmd->Name(), "version");
  EXPECT_EQ(cmd->short_desc, "Print the version of the client (CLI) and server (daemon).");
  EXPECT_EQ(cmd->annotations.at("GroupAnnotation"), "version");
}

TEST_F(VersionCmdTest, PrintsBothVersionsAsTextOrEnvelope) {
  const std::string name = terminology::GetProductFullName();
  ASSERT_EQ(Run({"version"}), 0) << out_.str();
  EXPECT_EQ(out_.str(), name + " CLI version: 2.4.0\n" + name + " daemon version: 2.5.0\n");

  ASSERT_EQ(Run({"version", "--json"}), 0) << out_.str();
  auto envelope = nlohmann::json::parse(out_.str());
  EXPECT_EQ(envelope["code"], "0");
  EXPECT_EQ(envelope["data"], (nlohmann::json{{"cli_version", "2.4.0"}, {"daemon_version", "2.5.0"}}));
  std::vector<std::string> keys;
  for (auto it = envelope.begin(); it != envelope.end(); ++it) keys.push_back(it.key());
  // The envelope has the same four keys on success, so a reader finds `error` there even when
  // nothing failed.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("code", "error", "data", "grpc_info"));
}

TEST_F(VersionCmdTest, TheDaemonIsAskedWithTheBackgroundConfiguration) {
  ASSERT_EQ(Run({"version", "-p", "50777"}), 0);
  ASSERT_EQ(connector_->configs.size(), 1u);
  const auto& c = connector_->configs[0];
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.Port, 50777);
  EXPECT_NE(c.LogPath, "stdout") << "a daemon started from here logs to a file";
  EXPECT_THAT(c.LogPath, ::testing::StartsWith(home_.StateDir() + "/"));
}

TEST_F(VersionCmdTest, ARemoteHostNeedsAnExplicitPort) {
  EXPECT_EQ(Run({"version", "-s", "10.0.0.5"}), 1);
  EXPECT_THAT(out_.str(), HasSubstr("10.0.0.5"));
  // The refusal comes before the connector is asked. The count of 1 after the second run therefore
  // belongs to that run alone.
  EXPECT_TRUE(connector_->configs.empty());
  EXPECT_EQ(Run({"version", "-s", "10.0.0.5", "-p", "50051"}), 0) << out_.str();
  ASSERT_EQ(connector_->configs.size(), 1u);
  EXPECT_EQ(connector_->configs[0].Host, "10.0.0.5");
}

// A connector failure is printed unchanged, while a failed call appears under the command's own
// message code and not under SERVER_DID_NOT_RESPOND.
TEST_F(VersionCmdTest, FailuresOfTheClientAndOfTheCall) {
  connector_->fail = errors::New("no running daemon");
  EXPECT_EQ(Run({"version"}), 1);
  EXPECT_EQ(out_.str(), "no running daemon\n");

  // The connector has to succeed again, or the run would end before it reaches GetVersion.
  connector_->fail = nullptr;
  versions_->version = Error(message::New("engine.grpcconnection.SERVER_DID_NOT_RESPOND"));
  EXPECT_EQ(Run({"version", "--json"}), 1);
  auto envelope = nlohmann::json::parse(out_.str());
  EXPECT_EQ(envelope["code"], "-1");
  EXPECT_EQ(envelope["error"]["message_code"], "cli.cmd.version.GET_VERSION_FAILED");
}

}  // namespace
}  // namespace lumetra::cliversion
