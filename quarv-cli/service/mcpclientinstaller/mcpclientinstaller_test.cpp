// The installer client service against a daemon served in the test's
// process, whose home is a temporary folder and whose PATH holds only the
// fake client programs a test writes.

#include "quarv-cli/service/mcpclientinstaller/mcpclientinstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::service::mcpclientinstaller {
namespace {

using grpcserver::testing::Code;
using grpcserver::testing::TestDaemon;

// Member order matters: path_ is built from d.dir, so d must be declared first, and in destruction
// PATH is put back before the daemon and its folder go. The daemon starts in SetUp, after all
// members exist, so it already runs with the replaced PATH.
class InstallerService : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Start();
    // A fatal failure here keeps the test body from running, so the tests can use the client
    // without checking it.
    ASSERT_NE(d.quarv, nullptr);
  }
  // The execute permission is part of the fake: a script without it cannot be run as a program.
  void FakeProgram(const std::string& name, const std::string& body) {
    const std::string p = d.dir.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  TestDaemon d;
  testsupport::ScopedEnv path_{"PATH", d.dir / "bin"};
  GRPCService service;
  Context bg = Context::Background();
};

TEST_F(InstallerService, ListOfAMachineWithoutClientsHoldsTheServerAndSixStatuses) {
  auto listing = service.List(bg, d.Quarv());
  ASSERT_TRUE(listing.ok()) << listing.error()->Text();
  EXPECT_EQ(listing->server().name(), "orvane-lumetra");
  EXPECT_FALSE(listing->server().command().empty());
  EXPECT_EQ(std::vector<std::string>(listing->server().args().begin(), listing->server().args().end()),
            (std::vector<std::string>{"mcp", "start"}));
  // The set makes the comparison independent of the order in which the daemon lists the clients.
  std::set<std::string> ids;
  for (const auto& s : listing->clients()) {
    ids.insert(s.client_id());
    // No fake program has been written in this test, so PATH offers nothing to detect.
    EXPECT_FALSE(s.detected()) << s.client_id();
  }
  EXPECT_EQ(ids, (std::set<std::string>{"antigravity", "claude-code", "claude-desktop", "codex", "cursor", "vscode"}));
}

TEST_F(InstallerService, GetPassesTheIdentifierUnchanged) {
  auto cursor = service.Get(bg, d.Quarv(), "cursor");
  ASSERT_TRUE(cursor.ok()) << cursor.error()->Text();
  ASSERT_EQ(cursor->clients_size(), 1);
  EXPECT_EQ(cursor->clients(0).client_id(), "cursor");
  EXPECT_EQ(cursor->server().name(), "orvane-lumetra");

  // No case folding on the way: the engine sees "CURSOR" and refuses it.
  for (const std::string id : {"CURSOR", "nope"}) {
    auto unknown = service.Get(bg, d.Quarv(), id);
    ASSERT_FALSE(unknown.ok()) << id;
    EXPECT_EQ(Code(unknown.error()), "engine.mcp_registration.CLIENT_UNKNOWN");
    auto m = message::IsMessage(unknown.error());
    ASSERT_NE(m, nullptr);
    // The refusal repeats the identifier as the engine received it, which shows that neither the
    // service nor the call altered it.
    EXPECT_EQ(m->GetMetadata().at("client"), id);
  }
}

TEST_F(InstallerService, InstallAndUninstallAnswerTheOutcomeAndTheStatusAfterwards) {
  // The fake must exist before the call, since Install is refused for a client that is not on
  // PATH, as the last test shows.
  FakeProgram("cursor", "exit 0");
  auto in = service.Install(bg, d.Quarv(), "cursor");
  ASSERT_TRUE(in.ok()) << in.error()->Text();
  EXPECT_EQ(in->outcome(), ::quarv::MCP_CLIENT_INSTALL_OUTCOME_INSTALLED);
  EXPECT_EQ(in->status().registration_state(), ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
  // The same request gets another outcome because the first one left its registration behind; the
  // four calls of this test depend on their order.
  auto again = service.Install(bg, d.Quarv(), "cursor");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome(), ::quarv::MCP_CLIENT_INSTALL_OUTCOME_ALREADY_CONFIGURED);

  auto out = service.Uninstall(bg, d.Quarv(), "cursor");
  ASSERT_TRUE(out.ok()) << out.error()->Text();
  EXPECT_EQ(out->outcome(), ::quarv::MCP_CLIENT_UNINSTALL_OUTCOME_REMOVED);
  EXPECT_EQ(out->status().registration_state(), ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  // Nothing is left to remove, and that still counts as success with an outcome of its own, not as
  // an error.
  auto absent = service.Uninstall(bg, d.Quarv(), "cursor");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->outcome(), ::quarv::MCP_CLIENT_UNINSTALL_OUTCOME_ALREADY_ABSENT);
}

TEST_F(InstallerService, EngineRefusalsComeBackAsTheirCatalogueMessages) {
  // Cursor is not on PATH: installing into it is the engine's refusal.
  auto in = service.Install(bg, d.Quarv(), "cursor");
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(Code(in.error()), "engine.mcp_registration.CLIENT_UNAVAILABLE");
  // This name is not among the six supported identifiers, so the code is CLIENT_UNKNOWN, whereas
  // the supported but missing cursor above gives CLIENT_UNAVAILABLE.
  auto out = service.Uninstall(bg, d.Quarv(), "zed");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(Code(out.error()), "engine.mcp_registration.CLIENT_UNKNOWN");
}

}  // namespace
}  // namespace lumetra::service::mcpclientinstaller
