// The telemetry ID and markers through the real daemon, run by root with
// another user's home (as under `sudo -E`): what it makes there is the
// user's, and it follows no link the user plants.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-engine/testsupport/spawn.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::producttelemetry {
namespace {

namespace fs = std::filesystem;

// The tests expect this user and group as st_uid and st_gid on each entry the daemon makes, so
// both must differ from root's 0 for the checks to mean anything.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

class TelemetryDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp before quvex_ is made. TearDown still runs after a skip, which is
    // why it tests the pointer first.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
    ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
    quvex_ = std::make_unique<clitest::PrivateQuvex>(QUVEX_BINARY, base_.Join("q"));
    // The user's home, its state folder theirs; the daemon's own files are
    // not what this test looks at.
    home_ = quvex_->root() + "/home";
    fs::create_directories(home_ + "/.local/state");
    for (const std::string& p : {quvex_->root(), home_}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    // create_directories ran as root, so each level is handed over by itself. The orvane folder is
    // left out on purpose: the daemon has to make it, and its owner is then checked.
    for (const std::string& p : {home_, home_ + "/.local", home_ + "/.local/state"}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kGroup), 0) << p;
    }
    ASSERT_EQ(::mkdir(vault_.c_str(), 0700), 0);
    testsupport::WriteFile(secret_, "root's");
    // The probe runs as the second user. It fails when a folder above base_ shuts that user out,
    // and the tests could then prove nothing about their home.
    if (!testsupport::RunUnprivileged([&] { return ::access(home_.c_str(), W_OK) == 0; })) {
      GTEST_SKIP() << "the second user cannot reach the temporary folder";
    }
    // The daemon starts after the home and the vault are in place, and the client connects last,
    // since it needs the running daemon's port.
    auto start = quvex_->Run({"daemon", "start"});
    ASSERT_EQ(start.code, 0) << start.out << start.err;
    auto client = client::Client().QuarvClient("127.0.0.1", quvex_->port());
    ASSERT_TRUE(client.ok()) << errors::TextOf(client.error());
    client_.emplace(std::move(*client));
  }
  void TearDown() override {
    if (quvex_) quvex_->StopAndRemove();
  }

  testsupport::TempDir base_{"telemetry-daemon"};
  std::unique_ptr<clitest::PrivateQuvex> quvex_;
  std::string home_;
  // vault_ and secret_ are computed from base_ while the fixture is constructed, so base_ must
  // stay declared above them. home_ has to wait for SetUp because it lies below quvex_'s root.
  const std::string vault_ = base_.Join("vault");
  const std::string secret_ = vault_ + "/secret";
  std::optional<quarvproto::QuarvClient> client_;
};

TEST_F(TelemetryDaemon, TheIDAndMarkersRootMakesInTheUsersHomeAreTheirs) {
  auto id = client_->GetOrCreateProductTelemetryUserId(Context::Background(), google::protobuf::Empty());
  ASSERT_TRUE(id.ok()) << errors::TextOf(id.error());
  // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(id->value().size(), 36u);
  ::quarv::ProductTelemetryUserClassification marks;
  marks.set_is_orvane_internal(true);
  marks.set_is_core_dev(true);
  auto marked = client_->SetProductTelemetryMarkers(Context::Background(), marks);
  ASSERT_TRUE(marked.ok()) << errors::TextOf(marked.error());
  const std::string dir = home_ + "/.local/state/orvane/lumetra";
  for (const std::string& p : {home_ + "/.local/state/orvane", dir, dir + "/telemetry-user-id",
                              dir + "/orvane-internal-marker", dir + "/core-developer-marker"}) {
    struct stat st {};
    // lstat looks at the entry itself, so a link in its place would be judged by its own owner and
    // not by its target's.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kUser) << p;
    EXPECT_EQ(st.st_gid, kGroup) << p;
  }
  EXPECT_EQ(testsupport::ReadFile(dir + "/telemetry-user-id"), id->value() + "\n");
}

TEST_F(TelemetryDaemon, ALinkTheUserPlantsIsNotFollowed) {
  const std::string dir = home_ + "/.local/state/orvane/lumetra";
  // The test's gRPC client has threads by now: the user's part is a program.
  ASSERT_TRUE(testsupport::RunUnprivilegedProgram(
      {"/bin/sh", "-c", "mkdir -p \"$1\" && ln -s \"$2\" \"$1/orvane-internal-marker\" && ln -s \"$2\" \"$1/telemetry-user-id\"",
       "sh", dir, secret_}));
  ::quarv::ProductTelemetryUserClassification marks;
  marks.set_is_orvane_internal(true);
  EXPECT_FALSE(client_->SetProductTelemetryMarkers(Context::Background(), marks).ok());
  EXPECT_FALSE(client_->GetOrCreateProductTelemetryUserId(Context::Background(), google::protobuf::Empty()).ok());
  // Reading the classification still succeeds with the link in place, but the linked name does not
  // count as an internal marker.
  auto c = client_->GetProductTelemetryUserClassification(Context::Background(), google::protobuf::Empty());
  ASSERT_TRUE(c.ok()) << errors::TextOf(c.error());
  EXPECT_FALSE(c->is_orvane_internal());
  EXPECT_EQ(testsupport::ReadFile(secret_), "root's");
  struct stat st {};
  ASSERT_EQ(::stat(secret_.c_str(), &st), 0);
  // The owner is checked besides the content, because a chown that went through the link would
  // leave the text as it was.
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace lumetra::producttelemetry
