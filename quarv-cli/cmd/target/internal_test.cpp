// The parts of the target commands that need no process around them: the
// information tables, the column writer and the recording of Android
// bridge addresses in a real target store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "quarv-cli/cmd/target/internal.h"
#include "quarv-cli/cmd/target/target.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-engine/grpcserver/config/trailers.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/target/manager.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::targetcmd {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(FormatTargetInfoTest, SystemTablesAlignAndMissingValuesStayEmpty) {
  quarv::TargetInfoResponse resp;
  auto& sys = *(*resp.mutable_info())["cr-collect-target-info"].mutable_system();
  sys.mutable_os()->set_family(quarv::OS_FAMILY_LINUX);
  sys.mutable_os()->set_description("Ubuntu 24.04");
  sys.mutable_os()->set_kernelversion("6.8.0");
  sys.set_cpu_arch(static_cast<quarv::CpuArch>(1));
  auto* cl = sys.add_clusters();
  cl->set_id(0);
  cl->set_name("little");
  auto* a = sys.add_cpus();
  a->set_core_number(0);
  a->set_cluster_id(0);
  a->set_midr("0x410fd050");
  a->set_name("Cortex-A55");
  auto* b = sys.add_cpus();  // no MIDR, no name
  b->set_core_number(11);
  b->set_cluster_id(1);
  std::ostringstream out;
  formatTargetInfo(out, &resp);
  EXPECT_EQ(out.str(),
            // The row ends with a tab, so its third cell is padded too.
            "OS Family  OS Description  Kernel Version\n"
            "Linux      Ubuntu 24.04    6.8.0  \n"
            "\n"
            "CPU Architecture\n"
            "AArch64\n"
            "\n"
            "cluster_id  cluster_name\n"
            "0           little\n"
            "\n"
            "core_number  cluster_id  midr        name\n"
            "0            0           0x410fd050  Cortex-A55\n"
            "11           1                       \n"
            "\n");
}

TEST(FormatTargetInfoTest, AbsentOSAndAnswerAndUnknownEnums) {
  quarv::TargetInfoResponse resp;
  auto& sys = *(*resp.mutable_info())["x"].mutable_system();
  sys.set_cpu_arch(static_cast<quarv::CpuArch>(77));
  (*resp.mutable_info())["unset"];  // no choice: skipped
  std::ostringstream out;
  formatTargetInfo(out, &resp);
  EXPECT_EQ(out.str(),
            "OS Family  OS Description  Kernel Version\nUnknown                       \n\nCPU Architecture\nUnknown\n\n"
            "cluster_id  cluster_name\n\ncore_number  cluster_id  midr  name\n\n");
  std::ostringstream none;
  formatTargetInfo(none, nullptr);
  EXPECT_THAT(none.str(), HasSubstr("[Code]: common.UNKNOWN_ERROR"));
}

TEST(AlignedWriterTest, WidthsCountCharactersNotBytes) {
  std::ostringstream out;
  internal::AlignedWriter w(out);
  w.Line("ä\tx\tlast");
  w.Line("abc\ty");
  w.Line("");
  w.Flush();
  EXPECT_EQ(out.str(), "ä    x  last\nabc  y\n\n");
}

// A real store in a temporary folder, one Android target in it.
class RecordAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("targets.json");
    store_ = std::make_shared<target::TargetManager>(path_, std::make_shared<target::concreteLocalhostVerifier>());
    ASSERT_EQ(store_->AddTarget("phone", std::make_shared<const target::AndroidTarget>("SER1", "emulator-5554",
                                                                                        std::nullopt)),
              nullptr);
    record_ = std::make_shared<target::AndroidTarget>("SER1", "emulator-5554", std::nullopt);
    // Warnings of the recorder, captured.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    previous_ = logging::ProcessLogger()->GetOutput();
    capture_ = std::make_shared<spdlog::logger>("capture", sink);
    logging::ProcessLogger()->SetOutput(capture_);
  }
  void TearDown() override { logging::ProcessLogger()->SetOutput(previous_); }

  void Record(const rpc::Metadata& trailer) {
    internal::recordAddress(*store_, "phone", *record_, trailer);
    capture_->flush();
  }
  std::optional<std::string> StoredAddress() {
    auto t = store_->GetTarget("phone");
    auto a = std::dynamic_pointer_cast<const target::AndroidTarget>(*t);
    return a ? a->LastKnownADBAddress : std::nullopt;
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::shared_ptr<target::TargetManager> store_;
  std::shared_ptr<target::AndroidTarget> record_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> capture_;
};

TEST_F(RecordAddressTest, TheLastTrailerValueIsStoredAndShared) {
  const std::string key = grpcserver::kResolvedADBAddressTrailer;
  Record({{key, "10.0.0.9:5555"}, {key, "10.0.0.7:5555"}});
  EXPECT_EQ(StoredAddress(), "10.0.0.7:5555");
  EXPECT_EQ(record_->LastKnownADBAddress, "10.0.0.7:5555");
  EXPECT_EQ(log_.str(), "");
}

TEST_F(RecordAddressTest, NoTrailerAndAnUnchangedAddressWriteNothing) {
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  const std::string content = testsupport::ReadFile(path_);
  // Make a rewrite visible even within the same second.
  fs::last_write_time(path_, fs::last_write_time(path_) - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(path_);
  Record({});
  Record({{"other-key", "x"}});
  Record({{grpcserver::kResolvedADBAddressTrailer, "emulator-5554"}});
  EXPECT_EQ(fs::last_write_time(path_), stamp);
  EXPECT_EQ(testsupport::ReadFile(path_), content);
}

TEST_F(RecordAddressTest, ATargetChangedMeanwhileIsLeftAloneWithAWarning) {
  // Another process gave the name a different device during the call.
  target::UpdateTargetFields fields;
  fields.UpdatedTarget = std::make_shared<const target::AndroidTarget>("SER2", std::nullopt, std::nullopt);
  ASSERT_EQ(store_->UpdateTarget("phone", fields), nullptr);
  const std::string content = testsupport::ReadFile(path_);
  Record({{grpcserver::kResolvedADBAddressTrailer, "10.0.0.7:5555"}});
  EXPECT_EQ(testsupport::ReadFile(path_), content);
  EXPECT_EQ(record_->LastKnownADBAddress, "emulator-5554");
  EXPECT_THAT(log_.str(), HasSubstr("Skipped persisting the resolved Android ADB address because target \\\"phone\\\" "
                                    "changed during the RPC"));
}

// A daemon whose key search answers with fixed paths.
class KeySearchDaemon final : public quarvproto::UnimplementedQuarvServer {
 public:
  explicit KeySearchDaemon(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  Error FindSSHKeysForTarget(const Context&, const quarv::Target& req, quarv::SSHKeyResponse* resp) override {
    hops_asked = req.ssh_config().hosts_size();
    for (const auto& p : paths_) resp->mutable_private_key_paths()->add_values(p);
    return nullptr;
  }
  int hops_asked = -1;

 private:
  std::vector<std::string> paths_;
};

class FixedConnector final : public client::ClientConnector {
 public:
  explicit FixedConnector(std::shared_ptr<grpc::Channel> ch) : ch_(std::move(ch)) {}
  Result<quarvproto::QuarvClient> QuarvClient(const grpcserver::GrpcServerConfig&) override {
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(ch_));
  }

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

TEST(FindKeysTest, AShortAnswerChangesNoHopAndFails) {
  serverconfig::RegisterDefaults(configstore::Global());
  for (size_t answered : {0u, 1u, 2u}) {
    SCOPED_TRACE(answered);
    std::vector<std::string> paths = {"/k/a", "/k/b"};
    paths.resize(answered);
    auto daemon = std::make_shared<KeySearchDaemon>(paths);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    auto service = quarvproto::RegisterQuarvServer(builder, daemon);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server && port > 0);
    FixedConnector connector(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

    target::SSHHostConfig gw, board;
    gw.Host = "gw", gw.Port = 22, gw.Username = "ops", gw.PrivateKeyFilename = "/old/gw";
    board.Host = "board", board.Port = 22, board.Username = "root";
    std::vector<target::SSHHostConfig> hops = {gw, board};
    Error err = internal::FindKeys(connector, hops);
    EXPECT_EQ(daemon->hops_asked, 2);
    if (answered < 2) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Text(), "the daemon found private keys for " + std::to_string(answered) + " of 2 hops");
      EXPECT_EQ(hops[0].PrivateKeyFilename, "/old/gw");
      EXPECT_EQ(hops[1].PrivateKeyFilename, "");
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(hops[0].PrivateKeyFilename, "/k/a");
      EXPECT_EQ(hops[1].PrivateKeyFilename, "/k/b");
    }
    server->Shutdown();
  }
}

}  // namespace
}  // namespace lumetra::targetcmd
