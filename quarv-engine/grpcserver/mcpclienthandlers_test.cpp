// The MCP client handlers through a daemon in the test's process, whose home
// is a temporary folder; the AI clients are configuration files there and
// small fake programs on PATH.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/grpcserver/mcpclienthandlers.h"
#include "quarv-engine/mcpclientinstaller/client.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::grpcserver {
namespace {

using testing::Code;
using testing::TestDaemon;
namespace mci = mcpclientinstaller;

Context Bg() { return Context::Background(); }

// The errors a catalogue message was joined from, in order (plain wrapper
// nodes that a trip over the wire may add are looked through).
std::vector<Error> JoinedCauses(const Error& e) {
  // Gives an empty list both for an error that holds no message and for a message that wraps
  // nothing, so a size check fails cleanly in either case.
  auto m = message::IsMessage(e);
  if (!m || !m->Unwrap()) return {};
  // Tests the node itself by its dynamic type. The loop below relies on this to stop at a message,
  // which may have a single cause of its own that must not be taken for the joined one.
  auto isMessage = [](const Error& x) { return std::dynamic_pointer_cast<const message::MessageImpl>(x) != nullptr; };
  Error node = m->Unwrap();
  while (!isMessage(node) && node->Causes().size() == 1) node = node->Causes()[0];
  // A message or a leaf is the one cause. What is left has two or more causes, since the loop has
  // already gone through nodes with exactly one. A conflict over command and environment thus
  // gives two entries, and a wrapped plain error gives one.
  if (isMessage(node) || node->Causes().empty()) return {node};
  return node->Causes();
}

// Failures come back as marker strings, so a mismatch shows up in the EXPECT_EQ output. "(absent)"
// also lets a test assert that a key was left out, which differs from a key with an empty value.
std::string Meta(const Error& e, const std::string& key) {
  auto m = message::IsMessage(e);
  if (!m) return "(no message)";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "(absent)" : it->second;
}

// Each test gets its own daemon and home folder. PATH is process-wide, and the daemon sees the
// changed value because it runs inside the test's process.
class MCPClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members are constructed before SetUp runs, so PATH already points at the home's bin
    // folder when the daemon starts.
    d.Start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null client.
    ASSERT_NE(d.quarv, nullptr);
  }
  // A program on PATH (in a folder of the daemon's home).
  void FakeProgram(const std::string& name, const std::string& body) {
    // Tests call this after SetUp has started the daemon, so they rely on programs being looked up
    // when a request comes in. The execute bit set below is needed for the script to be found and
    // run.
    const std::string p = d.dir.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::string Home() const { return d.dir.path(); }

  // Must stay declared before path_, whose initializer reads d.dir; members are initialized in
  // order of declaration and destroyed in reverse.
  TestDaemon d;
  // The slash binds tighter than the plus, so the folder is joined first and the system folders
  // are appended. With bin in front, a fake program wins over an installed one of the same name.
  testsupport::ScopedEnv path_{"PATH", d.dir / "bin" + ":/usr/bin:/bin"};
};

// Nothing is written to the home here, and no fake program is made. The test therefore needs a
// machine with no `cursor` in /usr/bin or /bin, which stay on PATH.
TEST_F(MCPClients, StatusOfCursorWithTheServerLaunchConfiguration) {
  auto r = d.Quarv().GetMCPClientStatus(Bg(), [] {
    quarv::GetMCPClientStatusRequest q;
    q.set_client_id("cursor");
    return q;
  }());
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->server().name(), "orvane-lumetra");
  // The daemon shares this process, so the expected command is the path of the test binary itself.
  EXPECT_EQ(r->server().command(), *packages::ExecutablePath());
  EXPECT_EQ(std::vector<std::string>(r->server().args().begin(), r->server().args().end()),
            (std::vector<std::string>{"mcp", "start"}));
  ASSERT_EQ(r->clients_size(), 1);
  const auto& s = r->clients(0);
  EXPECT_EQ(s.client_id(), "cursor");
  EXPECT_EQ(s.display_name(), "Cursor");
  EXPECT_FALSE(s.detected());
  EXPECT_EQ(s.registration_state(), quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  EXPECT_FALSE(s.has_executable_path());
  // The path is reported although no file exists there yet.
  EXPECT_EQ(s.configuration_path(), Home() + "/.cursor/mcp.json");
  EXPECT_FALSE(s.has_error());
  EXPECT_FALSE(s.has_registration_detail());
}

TEST_F(MCPClients, ListingHoldsEveryClient) {
  auto r = d.Quarv().ListMCPClients(Bg(), {});
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->server().name(), "orvane-lumetra");
  // A set makes the comparison independent of the listing's order. Adding a client means extending
  // the list below and also the count of 6 expected by the test with the real daemon process.
  std::set<std::string> ids;
  for (const auto& s : r->clients()) ids.insert(s.client_id());
  EXPECT_EQ(ids, (std::set<std::string>{"antigravity", "claude-code", "claude-desktop", "codex", "cursor", "vscode"}));
}

TEST_F(MCPClients, UnknownClientIsNamedAsRequested) {
  quarv::InstallMCPClientRequest q;
  q.set_client_id("nope");
  auto r = d.Quarv().InstallMCPClient(Bg(), q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.mcp_registration.CLIENT_UNKNOWN");
  // An unknown id has no display name to show, so the message carries the id as sent; for a known
  // client the same key holds a name such as "Cursor".
  EXPECT_EQ(Meta(r.error(), "client"), "nope");
}

TEST_F(MCPClients, ConflictingCursorEntryIsDetailedAndRefused) {
  // The args equal the expected ones while the command and the environment differ, so exactly two
  // differences should be reported.
  const std::string cfg = d.dir.Write(
      ".cursor/mcp.json",
      R"({"mcpServers":{"orvane-lumetra":{"command":"/old/quvex","args":["mcp","start"],"env":{"TOKEN":"s3cret"}}}})");
  quarv::GetMCPClientStatusRequest q;
  q.set_client_id("cursor");
  auto r = d.Quarv().GetMCPClientStatus(Bg(), q);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  const auto& s = r->clients(0);
  EXPECT_EQ(s.registration_state(), quarv::MCP_CLIENT_REGISTRATION_STATE_CONFLICT);
  ASSERT_TRUE(s.has_registration_detail());
  Error detail = message::ReconstructFromChain(s.registration_detail());
  EXPECT_EQ(Code(detail), "engine.mcp_registration.CONFIG_CONFLICT");
  EXPECT_EQ(Meta(detail, "client"), "Cursor");
  auto causes = JoinedCauses(detail);
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(Code(causes[0]), "engine.mcp_registration.CONFIG_COMMAND_MISMATCH");
  EXPECT_EQ(Meta(causes[0], "actual"), "/old/quvex");
  EXPECT_EQ(Meta(causes[0], "expected"), *packages::ExecutablePath());
  EXPECT_EQ(Code(causes[1]), "engine.mcp_registration.CONFIG_ENVIRONMENT_MISMATCH");
  // Just the variable's name is reported, not its value; "none" stands on the expected side
  // because the server definition asks for no environment.
  EXPECT_EQ(Meta(causes[1], "actual"), "TOKEN");
  EXPECT_EQ(Meta(causes[1], "expected"), "none");
  EXPECT_EQ(detail->Text().find("s3cret"), std::string::npos);

  // With Cursor present, installing over the entry is refused with the same
  // message, the installer's own error last; the file is left alone.
  FakeProgram("cursor", "exit 0");
  const std::string before = testsupport::ReadFile(cfg);
  quarv::InstallMCPClientRequest iq;
  iq.set_client_id("cursor");
  auto ir = d.Quarv().InstallMCPClient(Bg(), iq);
  ASSERT_FALSE(ir.ok());
  EXPECT_EQ(Code(ir.error()), "engine.mcp_registration.CONFIG_CONFLICT");
  EXPECT_EQ(Meta(ir.error(), "client"), "Cursor");
  auto icauses = JoinedCauses(ir.error());
  // The two differences of the status detail plus the installer's own error, which a status does
  // not have.
  ASSERT_EQ(icauses.size(), 3u);
  EXPECT_EQ(Code(icauses[0]), "engine.mcp_registration.CONFIG_COMMAND_MISMATCH");
  EXPECT_EQ(Code(icauses[1]), "engine.mcp_registration.CONFIG_ENVIRONMENT_MISMATCH");
  EXPECT_EQ(icauses[2]->Text(), "MCP client Cursor: operation failed");
  EXPECT_EQ(testsupport::ReadFile(cfg), before);
}

// Runs the whole cycle with each step done twice. A repeated install or uninstall is a success
// with its own outcome, not an error.
TEST_F(MCPClients, InstallAndUninstallCursorThroughTheDaemon) {
  FakeProgram("cursor", "exit 0");
  quarv::InstallMCPClientRequest iq;
  iq.set_client_id("cursor");
  auto ir = d.Quarv().InstallMCPClient(Bg(), iq);
  ASSERT_TRUE(ir.ok()) << ir.error()->Text();
  EXPECT_EQ(ir->outcome(), quarv::MCP_CLIENT_INSTALL_OUTCOME_INSTALLED);
  EXPECT_EQ(ir->status().registration_state(), quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
  EXPECT_EQ(ir->status().executable_path(), d.dir / "bin/cursor");
  // Reads the file itself, so the check does not rest on the daemon's answer alone. On this
  // non-const document a missing key yields null, which fails the comparison below.
  auto doc = nlohmann::json::parse(testsupport::ReadFile(Home() + "/.cursor/mcp.json"));
  EXPECT_EQ(doc["mcpServers"]["orvane-lumetra"]["command"], *packages::ExecutablePath());
  auto again = d.Quarv().InstallMCPClient(Bg(), iq);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome(), quarv::MCP_CLIENT_INSTALL_OUTCOME_ALREADY_CONFIGURED);
  quarv::UninstallMCPClientRequest uq;
  uq.set_client_id("cursor");
  auto ur = d.Quarv().UninstallMCPClient(Bg(), uq);
  ASSERT_TRUE(ur.ok()) << ur.error()->Text();
  EXPECT_EQ(ur->outcome(), quarv::MCP_CLIENT_UNINSTALL_OUTCOME_REMOVED);
  EXPECT_EQ(ur->status().registration_state(), quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  auto absent = d.Quarv().UninstallMCPClient(Bg(), uq);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->outcome(), quarv::MCP_CLIENT_UNINSTALL_OUTCOME_ALREADY_ABSENT);
}

TEST_F(MCPClients, FailedClientCommandWithoutOutput) {
  // `mcp get` reports that nothing is registered, which lets the install go on to `mcp add`; that
  // one exits with 5 and prints nothing. Other subcommands match no case and exit with 0.
  FakeProgram("claude",
              "case \"$1 $2\" in\n"
              "  'mcp get') echo 'No MCP server found with name: orvane-lumetra' >&2; exit 1 ;;\n"
              "  'mcp add') exit 5 ;;\n"
              "esac");
  quarv::InstallMCPClientRequest q;
  q.set_client_id("claude-code");
  auto r = d.Quarv().InstallMCPClient(Bg(), q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.mcp_registration.CLIENT_COMMAND_FAILED");
  EXPECT_EQ(Meta(r.error(), "client"), "Claude Code");
  EXPECT_EQ(Meta(r.error(), "commandError"), "exit status 5");
  EXPECT_EQ(Meta(r.error(), "commandOutput"), "(absent)");
}

// A client command that says a lot before it fails: the end of what it said
// reaches the caller once, in the result (bounded, with a line saying so),
// never in the status, whose headers are bounded; the same for a failing
// `mcp get`.
TEST_F(MCPClients, LongOutputOfAFailedClientCommandReachesTheCaller) {
  // The script keeps no state, so both installs below take the same path. `mcp add` writes 400
  // numbered lines to standard output and its last line to standard error, 7126 bytes together. A
  // file named broken in the home switches `mcp get` from "not found" to a noisy failure.
  FakeProgram("claude",
              "case \"$1 $2\" in\n"
              "  'mcp get') if [ -f \"$HOME/broken\" ]; then i=0; while [ $i -lt 300 ]; do echo \"get noise $i\"; "
              "i=$((i+1)); done; echo 'claude: settings.json is corrupt' >&2; exit 2; fi\n"
              "    echo 'No MCP server found with name: orvane-lumetra' >&2; exit 1 ;;\n"
              "  'mcp add') i=0; while [ $i -lt 400 ]; do echo \"progress line $i\"; i=$((i+1)); done\n"
              "    echo 'claude: cannot write ~/.claude.json' >&2; exit 5 ;;\n"
              "esac");
  quarv::InstallMCPClientRequest q;
  q.set_client_id("claude-code");
  // A caller that does not read failures from the result gets the status,
  // without the output.
  auto r = d.Quarv().InstallMCPClient(Bg(), q);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.mcp_registration.CLIENT_COMMAND_FAILED") << errors::TextOf(r.error());
  EXPECT_EQ(Meta(r.error(), "commandError"), "exit status 5");
  EXPECT_EQ(Meta(r.error(), "commandOutput"), "(absent)");
  EXPECT_EQ(errors::TextOf(r.error()).find("progress line"), std::string::npos) << errors::TextOf(r.error());

  q.set_failure_in_result(true);
  auto in = d.Quarv().InstallMCPClient(Bg(), q);
  // With the flag set, an ok call no longer means an installed client: the caller has to look at
  // the failure field, and the outcome stays unspecified.
  ASSERT_TRUE(in.ok()) << in.error()->Text();
  EXPECT_EQ(in->outcome(), quarv::MCP_CLIENT_INSTALL_OUTCOME_UNSPECIFIED);
  ASSERT_TRUE(in->has_failure());
  Error failure = message::ReconstructFromChain(in->failure());
  EXPECT_EQ(Code(failure), "engine.mcp_registration.CLIENT_COMMAND_FAILED");
  EXPECT_EQ(Meta(failure, "commandError"), "exit status 5");
  EXPECT_EQ(Meta(failure, "commandOutput"), "(absent)");
  // DebugString prints the nested fields too, so the output is shown to be missing from the whole
  // chain and not just from its top message.
  EXPECT_EQ(in->failure().DebugString().find("progress line"), std::string::npos);
  const std::string output = in->command_output();
  // rfind with position 0 is a prefix test: the note about the cut comes before the kept text.
  EXPECT_EQ(output.rfind("[the first ", 0), 0u) << output;
  EXPECT_NE(output.find(" bytes of the output are left out]\n"), std::string::npos);
  EXPECT_NE(output.find("progress line 399\nclaude: cannot write ~/.claude.json\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("progress line 0\n"), std::string::npos);
  // With 1024 of the 7126 bytes kept, the note names 6102 and is 50 bytes long, which makes 1074
  // in all.
  EXPECT_LE(output.size(), 1100u);  // the last KiB and the line about the rest

  // From here on `mcp get` fails, which turns the status unreadable while the call itself
  // succeeds.
  d.dir.Write("broken", "");
  quarv::GetMCPClientStatusRequest g;
  g.set_client_id("claude-code");
  auto s = d.Quarv().GetMCPClientStatus(Bg(), g);
  ASSERT_TRUE(s.ok()) << errors::TextOf(s.error());
  ASSERT_EQ(s->clients_size(), 1);
  EXPECT_EQ(s->clients(0).registration_state(), quarv::MCP_CLIENT_REGISTRATION_STATE_UNREADABLE);
  const std::string shown = s->clients(0).error().DebugString();
  EXPECT_NE(shown.find("claude: settings.json is corrupt"), std::string::npos) << shown;
  // DebugString escapes a newline as a backslash and an n, so the search text has to hold the
  // escaped form.
  EXPECT_EQ(shown.find("get noise 0\\n"), std::string::npos) << shown;
}

TEST_F(MCPClients, UnreadableConfigurationIsAStatusNotAFailedCall) {
  d.dir.Write(".cursor/mcp.json", "{not json");
  quarv::GetMCPClientStatusRequest q;
  q.set_client_id("cursor");
  auto r = d.Quarv().GetMCPClientStatus(Bg(), q);
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  // The failure sits in the client's own status, so callers must check the state and the error
  // even when the call is ok.
  const auto& s = r->clients(0);
  EXPECT_EQ(s.registration_state(), quarv::MCP_CLIENT_REGISTRATION_STATE_UNREADABLE);
  ASSERT_TRUE(s.has_error());
  Error e = message::ReconstructFromChain(s.error());
  EXPECT_EQ(Code(e), "engine.mcp_registration.CONFIG_READ_FAILED");
  EXPECT_EQ(Meta(e, "client"), "Cursor");
}

// The conversions on their own, for the values no daemon call produces.
TEST(MCPClientConversions, ErrorKindsAndValueMappings) {
  // The two version numbers travel in the wrapped cause, from which the conversion takes the
  // message's metadata; the id "vscode" becomes the display name.
  auto version = mci::installerError(mci::ErrorKind::ClientVersionUnsupported, "vscode",
                                     std::make_shared<mci::unsupportedClientVersionError>("1.98.9", "1.99.0"));
  Error v = mcpClientInstallerError(version);
  EXPECT_EQ(Code(v), "engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED");
  EXPECT_EQ(Meta(v, "client"), "VS Code");
  EXPECT_EQ(Meta(v, "version"), "1.98.9");
  EXPECT_EQ(Meta(v, "minimumVersion"), "1.99.0");
  Error plain = errors::New("context canceled");
  // Errors are shared pointers, so this asks for the very same object back, not an equal copy.
  EXPECT_EQ(mcpClientInstallerError(plain), plain);
  Error write = mcpClientInstallerError(mci::installerError(mci::ErrorKind::ConfigurationWrite, "antigravity",
                                                            errors::New("disk full")));
  EXPECT_EQ(Code(write), "engine.mcp_registration.CONFIG_WRITE_FAILED");
  EXPECT_EQ(Meta(write, "client"), "Antigravity");
  // The original error stays reachable as the message's cause.
  EXPECT_EQ(message::IsMessage(write)->Unwrap()->Text(), "disk full");

  mci::ClientStatus s;
  // An id that belongs to no known client serves as its own display name.
  s.ID = "zed";
  s.State = 9;
  // The detail is built from these differences even though state 9 is no known state and maps to
  // unspecified.
  s.RegistrationDifferences = {{7, "a", "b"}, {mci::kFieldTransport, "sse", "stdio"}};
  auto p = mcpClientStatusToProto(s);
  EXPECT_EQ(p.display_name(), "zed");
  EXPECT_EQ(p.registration_state(), quarv::MCP_CLIENT_REGISTRATION_STATE_UNSPECIFIED);
  Error detail = message::ReconstructFromChain(p.registration_detail());
  auto causes = JoinedCauses(detail);
  ASSERT_EQ(causes.size(), 1u);  // the unknown field adds nothing
  EXPECT_EQ(Code(causes[0]), "engine.mcp_registration.CONFIG_TRANSPORT_MISMATCH");

  mci::InstallResult ir;
  // A number outside the known outcomes maps to unspecified instead of being passed through.
  ir.Outcome = 3;
  EXPECT_EQ(mcpClientInstallResultToProto(ir).outcome(), quarv::MCP_CLIENT_INSTALL_OUTCOME_UNSPECIFIED);
  mci::UninstallResult ur;
  ur.Outcome = mci::kAlreadyAbsent;
  EXPECT_EQ(mcpClientUninstallResultToProto(ur).outcome(), quarv::MCP_CLIENT_UNINSTALL_OUTCOME_ALREADY_ABSENT);
}

}  // namespace
}  // namespace lumetra::grpcserver
