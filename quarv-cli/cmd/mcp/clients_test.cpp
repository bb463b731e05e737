// The agent-facing `mcp` commands through the root command of this process,
// over a fake installer service and a fake connection: argument checks,
// every output form and the exit status.

#include "quarv-cli/cmd/mcp/clients.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/cmd/root.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::mcpcmd {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Listing = ::quarv::MCPClientListing;
using Status = ::quarv::MCPClientStatus;

// Used to build the expected help and progress texts. Other expectations spell the name out, and
// the status table heading has it in capitals, so a change of product name has to be made in those
// literals too.
constexpr const char* kProduct = "Orvane Lumetra";

// ------------------------------------------------------------------ fixtures

::quarv::ErrorChain ChainOf(const Error& err) { return *message::BuildErrorChain(err); }

// Builds a catalogue error from a key and the values for its placeholders. The cause is attached
// only when there is one, so a null cause leaves a message without children, which is what the
// tests that count details rely on.
Error Msg(const std::string& key, const message::Metadata& meta = {}, Error cause = nullptr) {
  message::Message m = message::WithMetadata(message::New(key), meta);
  return cause ? message::WithCause(m, cause) : m;
}

// The state is a plain int so that tests can pass numbers the enumeration does not name, such as
// 7, 9 and 12; a literal 1 stands for "not configured". Paths, error and registration detail stay
// unset, and a test that needs them sets them on the returned value.
Status MakeStatus(const std::string& id, const std::string& name, bool detected, int state) {
  Status s;
  s.set_client_id(id);
  s.set_display_name(name);
  s.set_detected(detected);
  s.set_registration_state(static_cast<::quarv::MCPClientRegistrationState>(state));
  return s;
}

// The conflict the engine reports for an entry whose command and arguments
// differ.
Error Conflict(const std::string& client) {
  // The two mismatches become children of one joined error, and the client name is added to the
  // outer error only. Status and doctor print the outer message as the problem and the children as
  // the "Details" lines.
  return message::WithMetadata(
      message::Join("engine.mcp_registration.CONFIG_CONFLICT",
                    {Msg("engine.mcp_registration.CONFIG_COMMAND_MISMATCH",
                         {{"actual", "/old/quvex"}, {"expected", "/abs/quvex"}}),
                     Msg("engine.mcp_registration.CONFIG_ARGUMENTS_MISMATCH",
                         {{"actual", "[serve]"}, {"expected", "[mcp start]"}})}),
      {{"client", client}});
}

// An installer that answers from a listing and records its calls.
class FakeInstaller final : public InstallerService {
 public:
  // What the default answers of Get and List are made from. Install and Uninstall do not change
  // it, so a later listing still shows the states the test put in.
  Listing listing;
  // An optional replacement for the default answer of the method with the same name. It is
  // consulted after the call has been recorded, so a call that is made to fail still appears in
  // Calls().
  std::function<Result<::quarv::MCPClientInstallResult>(const std::string&)> install;
  std::function<Result<::quarv::MCPClientUninstallResult>(const std::string&)> uninstall;
  std::function<Result<Listing>()> list;
  std::function<Result<Listing>(const std::string&)> get;
  // How long List takes (so that a display draws its running state).
  std::chrono::milliseconds list_delay{0};

  // Fills in the server block that the JSON status output has to repeat: the command "/abs/quvex"
  // with the arguments "mcp" and "start".
  FakeInstaller() {
    listing.mutable_server()->set_name("orvane-lumetra");
    listing.mutable_server()->set_command("/abs/quvex");
    listing.mutable_server()->add_args("mcp");
    listing.mutable_server()->add_args("start");
  }

  // Without a hook this returns the server block plus the clients whose identifier matches. An
  // identifier the listing lacks gives a successful result with no clients, not an error; the "is
  // not supported" tests depend on the command handling that empty answer.
  Result<Listing> Get(const Context&, const quarvproto::QuarvClient&, const std::string& id) const override {
    Record("get " + id);
    if (get) return get(id);
    Listing one;
    *one.mutable_server() = listing.server();
    for (const auto& s : listing.clients()) {
      if (s.client_id() == id) *one.add_clients() = s;
    }
    return one;
  }
  // The default answer is a fresh installation whose display name is simply the identifier. Tests
  // that compare the name or want another outcome set the hook.
  Result<::quarv::MCPClientInstallResult> Install(const Context&, const quarvproto::QuarvClient&,
                                                  const std::string& id) const override {
    Record("install " + id);
    if (install) return install(id);
    ::quarv::MCPClientInstallResult r;
    r.set_outcome(::quarv::MCP_CLIENT_INSTALL_OUTCOME_INSTALLED);
    *r.mutable_status() = MakeStatus(id, id, true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
    return r;
  }
  Result<Listing> List(const Context&, const quarvproto::QuarvClient&) const override {
    Record("list");
    // The delay comes before the hook, so a listing that is made to fail can be slowed down as
    // well. The call has been recorded by then.
    std::this_thread::sleep_for(list_delay);
    if (list) return list();
    return listing;
  }
  Result<::quarv::MCPClientUninstallResult> Uninstall(const Context&, const quarvproto::QuarvClient&,
                                                      const std::string& id) const override {
    Record("uninstall " + id);
    if (uninstall) return uninstall(id);
    ::quarv::MCPClientUninstallResult r;
    r.set_outcome(::quarv::MCP_CLIENT_UNINSTALL_OUTCOME_REMOVED);
    *r.mutable_status() = MakeStatus(id, id, true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
    return r;
  }

  void Add(const Status& s) { *listing.add_clients() = s; }
  // The calls in the order they arrived, sorted when they ran side by side.
  std::vector<std::string> Calls() const {
    // Returns a copy made under the lock, in order of arrival. Where calls may overlap, as with
    // --all, the test sorts what follows the leading "list" itself before comparing.
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Const because the service methods are const, hence the mutable members. The lock is needed
  // because installs under --all can arrive from several threads at once.
  void Record(const std::string& call) const {
    std::lock_guard lk(mu_);
    calls_.push_back(call);
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

// Drives the whole command line in process. Run builds a fresh root command around the current
// fake installer and a fake connector, then returns the exit status and both streams. A test
// prepares installer_, connect_error_ and release_error_ before a run and reads the counters after
// it; the counters add up over the runs of one test, since googletest creates a new fixture object
// per test.
class MCPCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the start defaults, whose paths lie under the same temporary directory.
    clitest::IsolateUserDirectories(env_, dir_);
    serverconfig::SetStartDefaultsForTest({2, dir_.Join("data/quvexd"), dir_.Join("config/quvexd"), "/t/tools"});
    cmd::testhooks::ResetConfig();
    // Forces colours off so that exact comparisons hold no escape sequences, whatever the
    // environment of the test process. Tests about colour switch them on themselves.
    setMCPColoursForTesting(false);
    installer_ = std::make_shared<FakeInstaller>();
  }
  void TearDown() override {
    // The colour setting and the start defaults are process-wide, so they are put back here;
    // otherwise a test that ends with colours on would affect the ones after it.
    setMCPColoursForTesting(std::nullopt);
    cmd::testhooks::ResetConfig();
    serverconfig::SetStartDefaultsForTest({});
  }

  using Output = clitest::Output;

  // Runs one command line, given without the program name. It can be called repeatedly in a test:
  // the root command and the streams are new each time, while the fake installer and the counters
  // carry over.
  Output Run(const std::vector<std::string>& args) {
    cmd::CommandGroups groups;
    // A copy of the shared pointer, so the command built for this run keeps its installer alive
    // and does not depend on the member, which tests replace between runs.
    auto installer = installer_;
    groups.groups.push_back([this, installer] {
      return newMCPCommandWithClients(
          [this]() -> Result<Connection> {
            // Counts attempts, including the ones that fail on the next line. A count of zero
            // therefore proves that a command was refused before it tried to connect.
            ++connects_;
            // A failed connect returns no Connection and so no release function, which is why
            // releases_ stays at zero in the connection failure test.
            if (connect_error_) return connect_error_;
            // The release result is fixed at the moment of connecting, so release_error_ has to be
            // set before Run is called.
            Error release = release_error_;
            return Connection{Client(), [this, release] {
                                ++releases_;
                                return release;
                              }};
          },
          installer);
    });
    auto root = cmd::NewRootCmd(groups);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns Output.
    EXPECT_TRUE(root.ok());
    std::ostringstream out, err;
    (*root)->SetOut(&out);
    (*root)->SetErr(&err);
    Output o;
    o.code = cmd::Execute(**root, args);
    o.out = out.str();
    o.err = err.str();
    // Tests mix runs with and without --json, so the process-wide configuration is reset after a
    // run as well as in SetUp.
    cmd::testhooks::ResetConfig();
    return o;
  }

  // A client on a channel nothing is asked over.
  static quarvproto::QuarvClient Client() {
    // One channel shared by the runs of the process. gRPC channels connect lazily, so creating it
    // opens no connection, and the fake installer ignores the client it is given.
    static auto channel = grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials());
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(channel));
  }

  // Checks that standard output holds exactly one newline before parsing it, so stray text on a
  // line of its own is caught. The ordered JSON type keeps the keys as printed, which lets tests
  // compare dump() and thereby pin the key order.
  static nlohmann::ordered_json Envelope(const Output& o) {
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    return nlohmann::ordered_json::parse(o.out);
  }

  // Renders the catalogue entry of an error at the given indent, for use inside an expected text.
  // The wording then comes from the same catalogue as the output, so a comparison through Entry
  // tests placement and indentation but not the wording; tests that care about the wording add a
  // literal.
  static std::string Entry(const Error& err, int indent) {
    return message::LookupMessage(err).first.StringWithIndent(indent);
  }

  // Declared before env_, so it is destroyed after it: the directory still exists while the
  // environment object is being torn down.
  clitest::TempDir dir_;
  clitest::ScopedEnv env_;
  std::shared_ptr<FakeInstaller> installer_;
  // Attempts to connect, successful or not, and calls of the release function. A run that connects
  // is expected to add one to both.
  std::atomic<int> connects_{0}, releases_{0};
  // Null means success. connect_error_ makes the connector fail; release_error_ is what the
  // release function returns.
  Error connect_error_, release_error_;
};

// ------------------------------------------------------------------ group and arguments

TEST_F(MCPCommands, GroupAndArgumentChecks) {
  // With help set, out is only the beginning of the text and a list of commands must follow.
  // Otherwise out has to match standard output exactly.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact, or the start of the help text
    bool help = false;
  };
  // Pins how suggestions are chosen: "claude" offers both claude-code and claude-desktop, "v"
  // offers vscode, and "CODEX" offers codex regardless of case. "cursr" is one letter short of
  // cursor but not a prefix of it, and gets no suggestion. A word after a valid client is reported
  // against that client's own command, "quvex mcp status cursor".
  const std::vector<Case> cases = {
      {{"mcp"}, 0, std::string("Set up the ") + kProduct + " Model Context Protocol (MCP) server", true},
      {{"mcp", "install"}, 0, std::string("Install the ") + kProduct + " Model Context Protocol (MCP) server", true},
      {{"mcp", "uninstall"}, 0, std::string("Remove the ") + kProduct + " Model Context Protocol (MCP) server", true},
      {{"mcp", "doctor"}, 0, "Check whether an AI coding agent is ready", true},
      {{"mcp", "extra"}, 1, "unknown command \"extra\" for \"quvex mcp\"\n"},
      {{"mcp", "install", "claude"},
       1,
       "unknown command \"claude\" for \"quvex mcp install\"\n\nDid you mean this?\n\tclaude-code\n\tclaude-desktop\n\n"},
      {{"mcp", "uninstall", "CODEX"},
       1,
       "unknown command \"CODEX\" for \"quvex mcp uninstall\"\n\nDid you mean this?\n\tcodex\n\n"},
      {{"mcp", "doctor", "cursr"}, 1, "unknown command \"cursr\" for \"quvex mcp doctor\"\n"},
      {{"mcp", "status", "v"}, 1, "unknown command \"v\" for \"quvex mcp status\"\n\nDid you mean this?\n\tvscode\n\n"},
      {{"mcp", "status", "cursor", "extra"}, 1, "unknown command \"extra\" for \"quvex mcp status cursor\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Output o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    // Both kinds are read from standard output: the message about an unknown command is expected
    // there too, not on standard error.
    if (c.help) {
      EXPECT_THAT(o.out, StartsWith(c.out));
      EXPECT_THAT(o.out, HasSubstr("Available Commands:"));
    } else {
      EXPECT_EQ(o.out, c.out);
    }
  }
  // Neither the four help texts nor the six refusals above may reach the connector or the
  // installer.
  EXPECT_EQ(connects_.load(), 0);
  EXPECT_TRUE(installer_->Calls().empty());

  // The group lists its subcommands; each client command has one per client.
  Output help = Run({"mcp", "--help"});
  // The blanks around the name tie the match to a row of the command list. Without them "install"
  // would also be found inside "uninstall".
  for (const char* sub : {"start", "doctor", "install", "status", "uninstall"}) {
    EXPECT_THAT(help.out, HasSubstr(std::string("  ") + sub + " ")) << sub;
  }
  Output install = Run({"mcp", "install", "--help"});
  EXPECT_THAT(install.out, HasSubstr("Install the MCP server for Claude Code."));
  EXPECT_THAT(install.out, HasSubstr("Install the MCP server for VS Code."));
  EXPECT_THAT(install.out, HasSubstr("--all"));
}

TEST_F(MCPCommands, AClientTogetherWithAllIsRefusedBeforeAnyConnection) {
  // Tries the flag after the client and before it, as text and as JSON. With --json the refusal
  // still exits with 1 but arrives inside the envelope.
  for (const std::string cmd : {"install", "uninstall"}) {
    Output o = Run({"mcp", cmd, "cursor", "--all"});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.out, HasSubstr("[Code]: cli.cmd.mcp.common.CLIENT_AND_ALL"));
    Output j = Run({"--json", "mcp", cmd, "--all", "cursor"});
    EXPECT_EQ(j.code, 1);
    EXPECT_EQ(Envelope(j)["error"]["message_code"], "cli.cmd.mcp.common.CLIENT_AND_ALL");
  }
  EXPECT_EQ(connects_.load(), 0);
}

// ------------------------------------------------------------------ status

TEST_F(MCPCommands, StatusOverviewSortsDetectedClientsAndListsTheOthers) {
  // Added out of order on purpose: the table must come out sorted by identifier, with the
  // undetected clients in a sorted list of their own below it.
  installer_->Add(MakeStatus("vscode", "VS Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFLICT));
  installer_->Add(MakeStatus("antigravity", "Antigravity", false, 1));
  installer_->Add(MakeStatus("codex", "Codex", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED));
  installer_->Add(MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED));
  installer_->Add(MakeStatus("claude-code", "Claude Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_UNREADABLE));
  // The table shows such a number as "unknown" with a dash. The JSON output prints the number
  // itself, as the status JSON test checks with 9.
  installer_->Add(MakeStatus("claude-desktop", "Claude Desktop", true, 7));  // outside the enumeration
  installer_->Add(MakeStatus("zed", "Zed", false, 1));
  // Long enough for the display to draw at least one running frame, which the check for the bar
  // character after "Detecting MCP clients..." needs.
  installer_->list_delay = std::chrono::milliseconds(150);
  Output o = Run({"mcp", "status"});
  EXPECT_EQ(o.code, 0) << o.out;
  // The first column is as wide as its longest entry plus two blanks: claude-desktop has 14
  // characters, so the second column starts 16 after the start of the names. Conflict and
  // unreadable get the cross and a hint to run doctor; not configured and unknown get the dash.
  EXPECT_EQ(o.out,
            "  CLIENT          ORVANE LUMETRA MCP\n"
            "\u2717 claude-code     unreadable - run \"quvex mcp doctor claude-code\" to diagnose\n"
            "\u2013 claude-desktop  unknown\n"
            "\u2013 codex           not configured\n"
            "\u2713 cursor          configured\n"
            "\u2717 vscode          conflict - run \"quvex mcp doctor vscode\" to diagnose\n"
            "\n"
            "Supported MCP clients not detected:\n"
            "  antigravity\n"
            "  zed\n"
            "\n"
            "Run \"quvex mcp doctor <client>\" for setup instructions.\n");
  // The detection line turns into the heading and stays.
  EXPECT_THAT(o.err, HasSubstr("Detecting MCP clients... \u2551"));
  EXPECT_THAT(o.err, EndsWith("Detected MCP clients:\n"));
  // The sequence moves the cursor up a line and erases it. The overview must not use it, since its
  // detection line stays as the heading; the case with nothing eligible expects exactly this
  // sequence.
  EXPECT_THAT(o.err, Not(HasSubstr("\x1b[A\x1b[K")));
  EXPECT_EQ(installer_->Calls(), (std::vector<std::string>{"list"}));
  EXPECT_EQ(releases_.load(), 1);

  // Every client detected: no second section.
  installer_ = std::make_shared<FakeInstaller>();
  installer_->Add(MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED));
  // "CLIENT" and "cursor" are both six characters long, so the second column moves in to eight.
  EXPECT_EQ(Run({"mcp", "status"}).out, "  CLIENT  ORVANE LUMETRA MCP\n\u2713 cursor  configured\n");
}

TEST_F(MCPCommands, StatusWithoutDetectedClients) {
  // Added in reverse order to show that the undetected list is sorted. With nothing detected the
  // table still prints its heading.
  for (const char* id : {"codex", "antigravity"}) installer_->Add(MakeStatus(id, id, false, 1));
  Output o = Run({"mcp", "status"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "  CLIENT  ORVANE LUMETRA MCP\n\nSupported MCP clients not detected:\n  antigravity\n  codex\n\n"
            "Run \"quvex mcp doctor <client>\" for setup instructions.\n");
}

TEST_F(MCPCommands, StatusJSONHasTheServerAndClientsSortedWithTheirWords) {
  installer_->Add(MakeStatus("vscode", "VS Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED));
  // 9 has no name in the enumeration and has to come out as the string "9", not as a number and
  // not as "unknown".
  Status cursor = MakeStatus("cursor", "Cursor", true, 9);
  cursor.set_configuration_path("/h/.cursor/mcp.json");
  cursor.set_executable_path("/h/bin/cursor");
  installer_->Add(cursor);
  // Not detected, yet carrying an error: the JSON must keep it as registration_error, with the
  // underlying cause as an uncoded child.
  Status codex = MakeStatus("codex", "Codex", false, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  *codex.mutable_error() = ChainOf(Msg("engine.mcp_registration.CLIENT_UNAVAILABLE", {{"client", "Codex"}},
                                       errors::New("exec: permission denied")));
  installer_->Add(codex);
  Output o = Run({"mcp", "status", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");  // no display with --json
  auto j = Envelope(o);
  // The envelope's code is a string: "0" for success, "-1" for failure.
  EXPECT_EQ(j["code"], "0");
  EXPECT_EQ(j["data"]["server"], nlohmann::ordered_json::parse(
                                     R"({"name":"orvane-lumetra","command":"/abs/quvex","args":["mcp","start"]})"));
  const auto& clients = j["data"]["clients"];
  ASSERT_EQ(clients.size(), 3u);
  // Sorted by identifier, codex, cursor, vscode, although they were added the other way round.
  EXPECT_EQ(clients[0]["id"], "codex");
  EXPECT_EQ(clients[0]["detected"], false);
  EXPECT_EQ(clients[0]["registration_state"], "not_configured");
  EXPECT_EQ(clients[0]["registration_error"]["message_code"], "engine.mcp_registration.CLIENT_UNAVAILABLE");
  EXPECT_EQ(clients[0]["registration_error"]["children"][0]["message"], "exec: permission denied");
  // Paths that were never set are left out instead of being printed as empty strings.
  EXPECT_FALSE(clients[0].contains("configuration_path"));
  // Compares the serialized text, so the order of the keys counts, and so does the absence of
  // registration_error for a client without an error.
  EXPECT_EQ(clients[1].dump(),
            R"({"id":"cursor","name":"Cursor","detected":true,"registration_state":"9",)"
            R"("configuration_path":"/h/.cursor/mcp.json","executable_path":"/h/bin/cursor"})");
  EXPECT_EQ(clients[2]["id"], "vscode");
  EXPECT_EQ(clients[2]["registration_state"], "configured");

  // One client in JSON: the same shape with only that client.
  Output one = Run({"--json", "mcp", "status", "vscode"});
  auto k = Envelope(one);
  ASSERT_EQ(k["data"]["clients"].size(), 1u);
  EXPECT_EQ(k["data"]["clients"][0]["id"], "vscode");
  EXPECT_EQ(k["data"]["server"]["name"], "orvane-lumetra");
  // The overview asks for the listing once; a named client is fetched by identifier without
  // listing.
  EXPECT_EQ(installer_->Calls(), (std::vector<std::string>{"list", "get vscode"}));
}

TEST_F(MCPCommands, StatusOfOneClientAlignsItsFieldsAndShowsTheDiagnostic) {
  Status cursor = MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFLICT);
  cursor.set_executable_path("/h/bin/cursor");
  cursor.set_configuration_path("/h/.cursor/mcp.json");
  // For a conflict the diagnostic travels in registration_detail, not in the error field that an
  // unreadable configuration uses.
  const Error conflict = Conflict("Cursor");
  *cursor.mutable_registration_detail() = ChainOf(conflict);
  installer_->Add(cursor);
  Output o = Run({"mcp", "status", "cursor"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.err, "");  // no detection line for one client
  // The command sees only the error chain, not the original error, so the expected text is built
  // from an error rebuilt from that same chain.
  const Error rebuilt = message::ReconstructFromChain(cursor.registration_detail());
  // Values line up two blanks after the longest label: "Orvane Lumetra MCP status:" has 26
  // characters, so they start at column 28. The children of the conflict follow at four blanks,
  // filled in from their "actual" and "expected" values.
  EXPECT_EQ(o.out,
            "Client:                     Cursor\n"
            "Client ID:                  cursor\n"
            "Detected:                   true\n"
            "Executable:                 /h/bin/cursor\n"
            "Configuration file:         /h/.cursor/mcp.json (auto-detected)\n"
            "Orvane Lumetra MCP status:  \u2717 conflict\n" +
                Entry(rebuilt, 2) +
                "\n  Details:\n"
                "    The configured MCP command is `/old/quvex`; expected `/abs/quvex`.\n"
                "    The configured MCP arguments are `[serve]`; expected `[mcp start]`.\n");
  // A literal piece of the wording, because the block above takes its text from the catalogue
  // through Entry and would follow a change there.
  EXPECT_THAT(o.out, HasSubstr("  [Error]: The MCP client `Cursor` already has a different `orvane-lumetra` server"));
  EXPECT_EQ(installer_->Calls(), (std::vector<std::string>{"get cursor"}));

  // A client without a diagnostic ends after its status line.
  installer_ = std::make_shared<FakeInstaller>();
  installer_->Add(MakeStatus("codex", "Codex", false, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED));
  // With no executable or configuration path set, those two lines are missing altogether, while
  // the column of values stays where it was.
  EXPECT_EQ(Run({"mcp", "status", "codex"}).out,
            "Client:                     Codex\nClient ID:                  codex\nDetected:                   false\n"
            "Orvane Lumetra MCP status:  \u2013 not configured\n");
}

TEST_F(MCPCommands, StatusOfAnUnreadableConfigurationShowsTheParserText) {
  // The innermost text of the chain. It ends up below "Details:", after the coded message that
  // wraps it.
  const std::string parser = "JSON parse error at line 1, column 2: unexpected 'n'";
  Status cursor = MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_UNREADABLE);
  cursor.set_configuration_path("/h/.cursor/mcp.json");
  *cursor.mutable_error() =
      ChainOf(Msg("engine.mcp_registration.CONFIG_READ_FAILED", {{"client", "Cursor"}}, errors::New(parser)));
  installer_->Add(cursor);
  Output o = Run({"mcp", "status", "cursor"});
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, HasSubstr("  [Code]: engine.mcp_registration.CONFIG_READ_FAILED\n"));
  // The client has a configuration path ending in .json, and the parser text is introduced with
  // "Could not parse JSON: ".
  EXPECT_THAT(o.out, EndsWith("  Details:\n    Could not parse JSON: " + parser + "\n"));

  // Without a configuration path the text follows the four blanks unchanged.
  cursor.clear_configuration_path();
  installer_ = std::make_shared<FakeInstaller>();
  installer_->Add(cursor);
  EXPECT_THAT(Run({"mcp", "status", "cursor"}).out, EndsWith("  Details:\n    " + parser + "\n"));
}

TEST_F(MCPCommands, StatusFailuresAndUnknownClients) {
  // The listing does not hold the client asked for.
  Output missing = Run({"mcp", "status", "cursor"});
  // The fake answers with an empty listing and no error; the command itself has to turn that into
  // a failure.
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.out, StartsWith("[Error]: The MCP client `cursor` is not supported.\n"));

  // A failed listing ends the detection line as failed and releases.
  installer_->list = [] { return Result<Listing>(Msg("engine.mcp_registration.CLIENT_UNKNOWN", {{"client", "x"}})); };
  // Set together with the failing listing: the listing error must still come first in the output.
  release_error_ = errors::New("release failed");
  Output failed = Run({"mcp", "status"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, EndsWith("Detecting MCP clients... failed\n"));
  EXPECT_THAT(failed.out, StartsWith("[Error]: The MCP client `x` is not supported."));
  // One release from the run for the missing client and one from the failed listing. An error from
  // the service must not skip the release.
  EXPECT_EQ(releases_.load(), 2);

  // A connection failure is printed as it is.
  connect_error_ = errors::New("no daemon here");
  Output unreachable = Run({"mcp", "status", "cursor"});
  EXPECT_EQ(unreachable.code, 1);
  EXPECT_EQ(unreachable.out, "no daemon here\n");
}

TEST_F(MCPCommands, ColoursFollowTheRuleNotTheTerminal) {
  installer_->Add(MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED));
  installer_->Add(MakeStatus("vscode", "VS Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFLICT));
  // Standard output is a string stream here, so colours can only come from this setting and not
  // from the detection of a terminal.
  setMCPColoursForTesting(true);
  Output on = Run({"mcp", "status"});
  // Only the symbol is wrapped, green for configured and red for conflict, each followed by a
  // reset before the identifier.
  EXPECT_THAT(on.out, HasSubstr("\x1b[32m\u2713\x1b[0m cursor"));
  EXPECT_THAT(on.out, HasSubstr("\x1b[31m\u2717\x1b[0m vscode"));
  // The colour sequences do not count towards the column widths.
  EXPECT_THAT(on.out, HasSubstr(" vscode  conflict"));
  setMCPColoursForTesting(false);
  Output off = Run({"mcp", "status"});
  // Even a single escape character anywhere in the output fails the test.
  EXPECT_EQ(off.out.find('\x1b'), std::string::npos) << off.out;
}

TEST(ColourRule, EnvironmentTable) {
  struct Case {
    std::map<std::string, std::string> env;
    bool on;
  };
  // The order of precedence, as the rows fix it: TERM=dumb switches colours off even with
  // FORCE_COLOR=1. Next, FORCE_COLOR=1 beats NO_COLOR=1, while "0" and "false" do not count as
  // forcing. NO_COLOR works only with a value other than empty or "0". FORCE_COLOR=0 by itself
  // does not switch colours off.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"TERM", "xterm"}}, true},
      {{{"TERM", "dumb"}}, false},
      {{{"TERM", "dumb"}, {"FORCE_COLOR", "1"}}, false},
      {{{"NO_COLOR", "1"}}, false},
      {{{"NO_COLOR", ""}}, true},
      {{{"NO_COLOR", "0"}}, true},
      {{{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}}, true},
      {{{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}}, false},
      {{{"NO_COLOR", "1"}, {"FORCE_COLOR", "false"}}, false},
      {{{"FORCE_COLOR", "0"}}, true},
  };
  for (const auto& c : cases) {
    // The lookup hands out pointers into these strings, so the map has to outlive the call. Like
    // getenv it returns null for a missing name, which keeps an unset NO_COLOR apart from one set
    // to the empty string.
    auto env = c.env;
    EXPECT_EQ(colourRuleFromEnvironment([&env](const char* name) -> const char* {
                auto it = env.find(name);
                return it == env.end() ? nullptr : it->second.c_str();
              }),
              c.on)
        << ::testing::PrintToString(c.env);
  }
}

// ------------------------------------------------------------------ install and uninstall

// claude-code and codex can be installed into; cursor is configured; vscode
// is too old; antigravity is not there.
void AddMixedClients(FakeInstaller& f, int vscode_state) {
  // The listing is deliberately unsorted. The state of vscode is left to the caller: "not
  // configured" makes its version the only thing against installing, and "configured" makes it a
  // candidate for removal in spite of its version error.
  f.Add(MakeStatus("codex", "Codex", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED));
  f.Add(MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED));
  Status vscode = MakeStatus("vscode", "VS Code", true, vscode_state);
  *vscode.mutable_error() = ChainOf(Msg("engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED",
                                        {{"client", "VS Code"}, {"version", "1.98.0"}, {"minimumVersion", "1.99.0"}}));
  f.Add(vscode);
  f.Add(MakeStatus("antigravity", "Antigravity", false, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED));
  f.Add(MakeStatus("claude-code", "Claude Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED));
}

// The metadata feeds the "Command error:" and "Command output:" sections of the text form, while
// the attached cause appears in the one-line error of the JSON form. An empty output lets a test
// check that its section is dropped.
Error CommandFailed(const std::string& client, const std::string& output) {
  return Msg("engine.mcp_registration.CLIENT_COMMAND_FAILED",
             {{"client", client}, {"commandError", "exit status 3"}, {"commandOutput", output}},
             errors::New("MCP client " + client + ": operation failed"));
}

TEST_F(MCPCommands, InstallAllTakesTheEligibleClientsAndReportsTheFailedOne) {
  AddMixedClients(*installer_, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  const Error failure = CommandFailed("Codex", "codex: configuration is locked");
  installer_->install = [failure](const std::string& id) -> Result<::quarv::MCPClientInstallResult> {
    // codex fails while claude-code succeeds, so one run shows that a failure neither stops the
    // other client nor hides behind its success.
    if (id == "codex") return failure;
    ::quarv::MCPClientInstallResult r;
    r.set_outcome(::quarv::MCP_CLIENT_INSTALL_OUTCOME_INSTALLED);
    *r.mutable_status() = MakeStatus(id, "Claude Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
    return r;
  };
  Output o = Run({"mcp", "install", "--all"});
  EXPECT_EQ(o.code, 1);
  auto calls = installer_->Calls();
  // The listing has to come first and is left in place. The installs may arrive in either order,
  // so only they are sorted.
  std::sort(calls.begin() + 1, calls.end());
  // cursor is already configured, vscode is too old and antigravity was not detected, so from five
  // clients only two are installed.
  EXPECT_EQ(calls, (std::vector<std::string>{"list", "install claude-code", "install codex"}));
  EXPECT_THAT(o.err, HasSubstr("Detecting available MCP clients..."));
  EXPECT_THAT(o.err, HasSubstr(std::string("Adding ") + kProduct + " MCP to claude-code - done\n"));
  EXPECT_THAT(o.err, HasSubstr(std::string("Adding ") + kProduct + " MCP to codex - failed\n"));
  // Standard output reports the failed client only; the success shows just in the progress lines.
  // The command's own texts are printed without indentation, and a newline is added to output that
  // lacks one.
  EXPECT_EQ(o.out, "codex:\n" + Entry(failure, 2) +
                       "\n"
                       "  Command error:\nexit status 3\n"
                       "  Command output:\ncodex: configuration is locked\n"
                       "\n");
  EXPECT_EQ(releases_.load(), 1);
}

TEST_F(MCPCommands, InstallAllJSONKeepsRequestOrderAndCombinesFailures) {
  AddMixedClients(*installer_, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  // The first client answers last; the results still follow the request.
  installer_->install = [](const std::string& id) -> Result<::quarv::MCPClientInstallResult> {
    // Makes claude-code finish after codex when both are in flight, so results collected in order
    // of completion would come out reversed.
    if (id == "claude-code") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (id == "codex") return CommandFailed("Codex", "locked\n");
    ::quarv::MCPClientInstallResult r;
    r.set_outcome(::quarv::MCP_CLIENT_INSTALL_OUTCOME_ALREADY_CONFIGURED);
    *r.mutable_status() = MakeStatus(id, "Claude Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
    return r;
  };
  Output o = Run({"--json", "mcp", "install", "--all"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  auto j = Envelope(o);
  EXPECT_EQ(j["code"], "-1");
  // A single failure is passed through with its own code; two or more are joined, as the second
  // half of the test shows.
  EXPECT_EQ(j["error"]["message_code"], "engine.mcp_registration.CLIENT_COMMAND_FAILED");  // the one failure itself
  ASSERT_EQ(j["data"].size(), 2u);
  EXPECT_EQ(j["data"][0]["client"]["id"], "claude-code");
  EXPECT_EQ(j["data"][0]["outcome"], "already_configured");
  // No status came back for the failed client, so its entry holds the identifier with an empty
  // name and state, and has no outcome. The error is one string made of the code and the text of
  // the cause.
  EXPECT_EQ(j["data"][1].dump(),
            R"({"client":{"id":"codex","name":"","detected":false,"registration_state":"",)"
            R"("error":"engine.mcp_registration.CLIENT_COMMAND_FAILED: MCP client Codex: operation failed"}})");

  // Two failures: one joined error, in identifier order.
  installer_->install = [](const std::string& id) -> Result<::quarv::MCPClientInstallResult> {
    if (id == "claude-code") {
      // The slower client fails too, so the order of the joined children must come from the
      // identifiers and not from who failed first.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return Msg("engine.mcp_registration.CONFIG_WRITE_FAILED", {{"client", "Claude Code"}});
    }
    return CommandFailed("Codex", "");
  };
  Output two = Run({"--json", "mcp", "install", "--all"});
  EXPECT_EQ(two.code, 1);
  auto k = Envelope(two);
  // The error that joins the two failures has no code of its own, so the codes have to be read
  // from its children.
  EXPECT_EQ(k["error"]["message_code"], "");
  ASSERT_EQ(k["error"]["children"].size(), 2u);
  EXPECT_EQ(k["error"]["children"][0]["message_code"], "engine.mcp_registration.CONFIG_WRITE_FAILED");
  EXPECT_EQ(k["error"]["children"][1]["message_code"], "engine.mcp_registration.CLIENT_COMMAND_FAILED");

  // The same two in text: both blocks in identifier order; no command
  // sections for empty command texts.
  Output text = Run({"mcp", "install", "--all"});
  EXPECT_EQ(text.code, 1);
  const auto a = text.out.find("claude-code:\n"), b = text.out.find("codex:\n");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // codex reported an empty command output: the error section is printed, directly followed by the
  // blank line that ends the block.
  EXPECT_THAT(text.out, HasSubstr("  Command error:\nexit status 3\n\n"));
  EXPECT_THAT(text.out, Not(HasSubstr("Command output:")));
}

TEST_F(MCPCommands, UninstallAllTakesConfiguredClientsWithoutTheVersionTest) {
  // Here vscode is configured but still carries the error for an unsupported version. Removal must
  // go by the state alone, so a client that has become too old can still be cleaned up.
  AddMixedClients(*installer_, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
  Output o = Run({"mcp", "uninstall", "--all"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "");  // a successful run prints nothing
  auto calls = installer_->Calls();
  std::sort(calls.begin() + 1, calls.end());
  // The two clients that are not configured, codex and claude-code, and the undetected antigravity
  // are left out.
  EXPECT_EQ(calls, (std::vector<std::string>{"list", "uninstall cursor", "uninstall vscode"}));
  EXPECT_THAT(o.err, HasSubstr(std::string("Removing ") + kProduct + " MCP from vscode - done"));

  // install --all leaves the too-old client alone although it is not
  // configured.
  installer_ = std::make_shared<FakeInstaller>();
  AddMixedClients(*installer_, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  Output in = Run({"mcp", "install", "--all"});
  EXPECT_EQ(in.code, 0);
  // vscode is detected and not configured, so its version error is the only thing that keeps it
  // out.
  EXPECT_THAT(installer_->Calls(), Not(::testing::Contains("install vscode")));
}

TEST_F(MCPCommands, NothingEligibleErasesTheDetectionLine) {
  installer_->Add(MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED));
  // Gives the display time to draw a running frame, so the test also covers erasing a line that
  // was really shown.
  installer_->list_delay = std::chrono::milliseconds(150);
  Output o = Run({"mcp", "install", "--all"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "No MCP clients are available for installation.\n");
  EXPECT_THAT(o.err, HasSubstr("Detecting available MCP clients... \u2551"));
  // The line is finished with a newline first and then removed by moving up one line and erasing
  // it, which leaves only the sentence on standard output visible in a terminal.
  EXPECT_THAT(o.err, EndsWith("Detecting available MCP clients...\n\x1b[A\x1b[K"));
  Output none = Run({"mcp", "uninstall", "--all"});
  // The same client is not eligible for installing but is for removing, and a successful removal
  // prints nothing on standard output.
  EXPECT_EQ(none.out, "");  // cursor is configured, so it is removed
  // An empty listing leaves nothing to remove, which gives the removal wording of the message.
  installer_ = std::make_shared<FakeInstaller>();
  Output removal = Run({"mcp", "uninstall", "--all"});
  EXPECT_EQ(removal.out, "No MCP clients are available for removal.\n");

  Output j = Run({"--json", "mcp", "install", "--all"});
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(j.err, "");
  auto e = Envelope(j);
  EXPECT_EQ(e["code"], "0");
  // An empty array and not null, so a reader of the JSON can loop over the data without a special
  // case.
  EXPECT_EQ(e["data"], nlohmann::ordered_json::array());
}

TEST_F(MCPCommands, OneNamedClientIsSentWithoutListingAndReleased) {
  // Supplies a display name that differs from the identifier, to show that the JSON takes the name
  // from the returned status.
  installer_->install = [](const std::string& id) -> Result<::quarv::MCPClientInstallResult> {
    ::quarv::MCPClientInstallResult r;
    r.set_outcome(::quarv::MCP_CLIENT_INSTALL_OUTCOME_ALREADY_CONFIGURED);
    *r.mutable_status() = MakeStatus(id, "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
    return r;
  };
  Output o = Run({"mcp", "install", "cursor"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  // No "list" before it: a named client is sent straight to the service, without the eligibility
  // filter that --all applies.
  EXPECT_EQ(installer_->Calls(), (std::vector<std::string>{"install cursor"}));
  EXPECT_THAT(o.err, EndsWith(std::string("Adding ") + kProduct + " MCP to cursor - done\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("Detecting")));

  Output j = Run({"mcp", "install", "cursor", "--json"});
  auto e = Envelope(j);
  // The data is an array even for one client, the same shape as with --all.
  EXPECT_EQ(e["data"][0]["outcome"], "already_configured");
  EXPECT_EQ(e["data"][0]["client"]["name"], "Cursor");
  EXPECT_EQ(e["data"][0]["client"]["registration_state"], "configured");

  Output u = Run({"--json", "mcp", "uninstall", "cursor"});
  EXPECT_EQ(Envelope(u)["data"][0]["outcome"], "removed");
  // Three runs so far, text, JSON and uninstall, and one release for each.
  EXPECT_EQ(releases_.load(), 3);

  // A release failure is joined to the command's result.
  release_error_ = errors::New("release failed");
  Output r = Run({"mcp", "uninstall", "cursor"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("release failed"));
}

TEST_F(MCPCommands, ConnectionFailures) {
  connect_error_ = errors::New("daemon unreachable");
  Output one = Run({"mcp", "install", "cursor"});
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.out, "daemon unreachable\n");
  // For a named client the connection is made before the progress display starts. With --all the
  // detection line is already up when connecting fails, so it has to end as "failed".
  EXPECT_EQ(one.err, "");  // before any display
  Output all = Run({"mcp", "install", "--all"});
  EXPECT_EQ(all.code, 1);
  EXPECT_THAT(all.err, EndsWith("Detecting available MCP clients... failed\n"));
  EXPECT_EQ(all.out, "daemon unreachable\n");
  // No Connection was ever handed out, so there is nothing to release.
  EXPECT_EQ(releases_.load(), 0);
}

// ------------------------------------------------------------------ doctor

Status NotDetectedCursor() {
  // Has a configuration path as well, which the doctor texts must not mention for an undetected
  // client. They list the command, as "cursor on PATH", and then the two paths.
  Status s = MakeStatus("cursor", "Cursor", false, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  s.set_configuration_path("/h/.cursor/mcp.json");
  s.add_discovery_commands("cursor");
  s.add_discovery_paths("/usr/bin/cursor");
  s.add_discovery_paths("/usr/local/bin/cursor");
  return s;
}

TEST_F(MCPCommands, DoctorTexts) {
  struct Case {
    std::string name;
    Status status;
    int code;
    std::string out;
  };
  // The base for the cases below, which copy it and change only the state and its diagnostic, so
  // their "detected" part stays the same.
  Status configured = MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED);
  configured.set_executable_path("/h/bin/cursor");
  configured.set_configuration_path("/h/.cursor/mcp.json");
  Status absent = configured;
  absent.set_registration_state(::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  Status conflict = configured;
  conflict.set_registration_state(::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFLICT);
  *conflict.mutable_registration_detail() = ChainOf(Conflict("Cursor"));
  Status unreadable = configured;
  unreadable.set_registration_state(::quarv::MCP_CLIENT_REGISTRATION_STATE_UNREADABLE);
  *unreadable.mutable_error() = ChainOf(Msg("engine.mcp_registration.CONFIG_READ_FAILED", {{"client", "Cursor"}},
                                            errors::New("invalid character 'n' looking for beginning of value")));
  Status unknown = configured;
  unknown.set_registration_state(static_cast<::quarv::MCPClientRegistrationState>(12));
  // With neither commands nor paths to look for, the "Checked:" list has to disappear while the
  // next step stays.
  Status bare = MakeStatus("cursor", "Cursor", false, 1);  // no locations at all
  const std::string checking = "Checking Cursor MCP setup...\n\n";
  const std::string detected =
      "\u2713 MCP client: Cursor was detected.\n  Executable: /h/bin/cursor\n"
      "  Configuration file: /h/.cursor/mcp.json (auto-detected)\n";
  const std::string notReady = "\nCursor is not ready to use Orvane Lumetra MCP.\n";
  // The texts share one shape: a heading, the detection check, the registration check and a
  // verdict. A failed detection ends the checks, so those cases have no registration line. Only
  // "ready" exits with 0, and the unknown state is the one failure here that offers no next step.
  const std::vector<Case> cases = {
      {"not detected", NotDetectedCursor(), 1,
       checking +
           "\u2717 MCP client: Cursor was not detected.\n"
           "  Checked:\n    cursor on PATH\n    /usr/bin/cursor\n    /usr/local/bin/cursor\n"
           "  Next step:\n    Install Cursor in one of the locations above.\n" +
           notReady},
      {"no locations", bare, 1,
       checking +
           "\u2717 MCP client: Cursor was not detected.\n"
           "  Next step:\n    Install Cursor in one of the locations above.\n" +
           notReady},
      {"ready", configured, 0,
       checking + detected + "\u2713 Orvane Lumetra MCP: configured.\n\nCursor is ready to use Orvane Lumetra MCP.\n"},
      {"not configured", absent, 1,
       checking + detected +
           "\u2717 Orvane Lumetra MCP: not configured.\n  Next step:\n    quvex mcp install cursor\n" + notReady},
      {"conflict", conflict, 1,
       checking + detected +
           "\u2717 Orvane Lumetra MCP: the existing configuration conflicts with this installation.\n"
           "  Error: The MCP client `Cursor` already has a different `orvane-lumetra` server configuration.\n"
           "  Explanation: Orvane Lumetra does not overwrite or remove an existing server configuration that it "
           "cannot identify as the current Orvane Lumetra MCP server.\n"
           "  Details:\n"
           "    The configured MCP command is `/old/quvex`; expected `/abs/quvex`.\n"
           "    The configured MCP arguments are `[serve]`; expected `[mcp start]`.\n"
           "  Next step:\n"
           "    Review the client's MCP configuration and remove or rename the existing `orvane-lumetra` entry "
           "before trying again.\n" +
           notReady},
      {"unreadable", unreadable, 1,
       checking + detected +
           "\u2717 Orvane Lumetra MCP: the client configuration could not be read.\n"
           "  Error: Orvane Lumetra cannot read the MCP configuration for `Cursor`.\n"
           "  Explanation: The client configuration is inaccessible or is not valid for the expected configuration "
           "format.\n"
           "  Error code: engine.mcp_registration.CONFIG_READ_FAILED\n"
           "  Detail: invalid character 'n' looking for beginning of value\n"
           "  Next step:\n    Check the client configuration file and its permissions, then try again.\n" +
           notReady},
      {"unknown state", unknown, 1,
       checking + detected + "\u2717 Orvane Lumetra MCP: status could not be determined.\n" + notReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so that the call log checked below holds exactly the one "get cursor"
    // of this run.
    installer_ = std::make_shared<FakeInstaller>();
    installer_->Add(c.status);
    Output o = Run({"mcp", "doctor", "cursor"});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(installer_->Calls(), (std::vector<std::string>{"get cursor"}));
  }
}

TEST_F(MCPCommands, DoctorOfAClientTooOld) {
  // The state is "not configured" too, but the version error takes precedence: the client is
  // reported as not compatible and no registration check follows. Both version numbers in the
  // expected text come from the metadata of that error.
  Status vscode = MakeStatus("vscode", "VS Code", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED);
  vscode.set_executable_path("/h/bin/code");
  *vscode.mutable_error() = ChainOf(Msg("engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED",
                                        {{"client", "VS Code"}, {"version", "1.98.2"}, {"minimumVersion", "1.99.0"}}));
  installer_->Add(vscode);
  Output o = Run({"mcp", "doctor", "vscode"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out,
            "Checking VS Code MCP setup...\n\n"
            "\u2717 MCP client: VS Code is not compatible.\n"
            "  Error: The installed MCP client `VS Code` is not compatible.\n"
            "  Explanation: VS Code version `1.98.2` does not support MCP servers. Version `1.99.0` or later is "
            "required.\n"
            "  Executable: /h/bin/code\n"
            "  Error code: engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED\n"
            "  Next step:\n    Update VS Code to version `1.99.0` or later, then try again.\n"
            "\nVS Code is not ready to use Orvane Lumetra MCP.\n");
}

TEST_F(MCPCommands, DoctorJSONAndColours) {
  installer_->Add(NotDetectedCursor());
  Output o = Run({"--json", "mcp", "doctor", "cursor"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "");
  auto j = Envelope(o);  // one line, nothing else
  // A failed diagnosis fills both halves of the envelope: the error gives the verdict and the
  // advice, and the data still carries the individual checks.
  EXPECT_EQ(j["code"], "-1");
  EXPECT_EQ(j["error"]["message_code"], "cli.cmd.mcp.doctor.FAILED");
  EXPECT_EQ(j["error"]["message"], "Cursor is not ready to use Orvane Lumetra MCP.");
  EXPECT_EQ(j["error"]["advice"],
            "Follow the next step shown for each failed check, then run `quvex mcp doctor cursor` again.");
  // One check only, since detection failed. The places searched keep their two leading blanks
  // inside the details strings, and the next step appears as remediation.
  EXPECT_EQ(j["data"].dump(),
            R"({"client_id":"cursor","client_name":"Cursor","ready":false,"checks":[{"id":"client_detection",)"
            R"("status":"fail","message":"MCP client: Cursor was not detected.","details":["Checked:",)"
            R"("  cursor on PATH","  /usr/bin/cursor","  /usr/local/bin/cursor"],)"
            R"("remediation":["Install Cursor in one of the locations above."]}]})");

  // Ready: code "0" and no error.
  installer_ = std::make_shared<FakeInstaller>();
  installer_->Add(MakeStatus("cursor", "Cursor", true, ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED));
  Output ready = Run({"--json", "mcp", "doctor", "cursor"});
  EXPECT_EQ(ready.code, 0);
  auto k = Envelope(ready);
  EXPECT_EQ(k["code"], "0");
  EXPECT_EQ(k["data"]["ready"], true);
  // Detection and registration; the second check is made only when the first one passes.
  EXPECT_EQ(k["data"]["checks"].size(), 2u);

  // Turned on after the JSON runs. TearDown takes the setting back.
  setMCPColoursForTesting(true);
  installer_ = std::make_shared<FakeInstaller>();
  installer_->Add(NotDetectedCursor());
  Output coloured = Run({"mcp", "doctor", "cursor"});
  // The symbol is bold and red, the title of the check bold, and each is reset on its own. The
  // closing verdict is red only.
  EXPECT_THAT(coloured.out, HasSubstr("\x1b[1m\x1b[31m\u2717\x1b[0m \x1b[1mMCP client: Cursor was not detected."
                                      "\x1b[0m\n"));
  EXPECT_THAT(coloured.out, EndsWith("\x1b[31mCursor is not ready to use Orvane Lumetra MCP.\x1b[0m\n"));
}

TEST_F(MCPCommands, DoctorForAClientTheListingLacks) {
  Output o = Run({"mcp", "doctor", "codex"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, StartsWith("[Error]: The MCP client `codex` is not supported.\n"));
  // The connection is released although the command fails on the empty answer.
  EXPECT_EQ(releases_.load(), 1);
}

// ------------------------------------------------------------------ shared helpers

TEST(MCPOutput, CatalogueMessagesOfAnErrorTree) {
  // A plain root with coded children, one of them nested below a plain node.
  Error tree = errors::Join({Msg("engine.mcp_registration.CONFIG_READ_FAILED", {{"client", "A"}}),
                             errors::WithCauses("plain", {Msg("engine.mcp_registration.CONFIG_WRITE_FAILED",
                                                              {{"client", "B"}},
                                                              Msg("engine.mcp_registration.CLIENT_UNKNOWN",
                                                                  {{"client", "c"}}))})});
  // Flattens the tree depth first and keeps only nodes with a code. The root and the "plain" node
  // have none, so the head stays empty and their coded descendants move up into details.
  CatalogMessages m = mcpCatalogMessagesFromError(tree);
  EXPECT_FALSE(m.head);
  std::vector<std::string> codes;
  for (const auto& d : m.details) {
    codes.push_back(d.Code);
    // Nested messages are listed separately, so an entry that kept its children would lead to the
    // same message being printed twice.
    EXPECT_TRUE(d.Children.empty());
  }
  EXPECT_THAT(codes, ElementsAre("engine.mcp_registration.CONFIG_READ_FAILED",
                                 "engine.mcp_registration.CONFIG_WRITE_FAILED",
                                 "engine.mcp_registration.CLIENT_UNKNOWN"));
  EXPECT_FALSE(mcpCatalogMessagesFromError(nullptr).head);
  EXPECT_TRUE(mcpCatalogMessagesFromError(nullptr).details.empty());

  CatalogMessages coded = mcpCatalogMessagesFromError(Conflict("Cursor"));
  ASSERT_TRUE(coded.head);
  // A root with a code becomes the head, again without children, and its two mismatches are the
  // details.
  EXPECT_EQ(coded.head->Code, "engine.mcp_registration.CONFIG_CONFLICT");
  EXPECT_TRUE(coded.head->Children.empty());
  EXPECT_EQ(coded.details.size(), 2u);

  // Printed at indent 2: the block, then the nested messages at 4.
  std::ostringstream out;
  writeMCPErrorWithDetailsAndIndent(out, Conflict("Cursor"), 2);
  EXPECT_THAT(out.str(), StartsWith("  [Error]: The MCP client `Cursor` already has"));
  EXPECT_THAT(out.str(), EndsWith("  [Code]: engine.mcp_registration.CONFIG_CONFLICT\n  Details:\n"
                                  "    The configured MCP command is `/old/quvex`; expected `/abs/quvex`.\n"
                                  "    The configured MCP arguments are `[serve]`; expected `[mcp start]`.\n"));
  std::ostringstream plain;
  writeMCPErrorWithDetailsAndIndent(plain, errors::New("boom"), 2);
  // An error without catalogue messages is printed as its indented text, with no label and no
  // "Details:" heading.
  EXPECT_EQ(plain.str(), "  boom\n");
}

TEST(MCPOutput, ChainDetailsCodesAndRawOutput) {
  ::quarv::ErrorChain chain = ChainOf(Msg("engine.mcp_registration.CONFIG_READ_FAILED", {{"client", "A"}},
                                          errors::New("deep text")));
  // The code comes from the coded message, and the detail is the text at the end of the chain of
  // single children: message, then "deep text".
  EXPECT_THAT(errorChainDetails(&chain),
              ElementsAre("Error code: engine.mcp_registration.CONFIG_READ_FAILED", "Detail: deep text"));
  EXPECT_TRUE(errorChainDetails(nullptr).empty());
  // A root without a code finds the first code of its children.
  ::quarv::ErrorNode root;
  root.set_error("outer");
  // Put in front of the coded child to show that the search passes over a node without a code
  // instead of stopping at it.
  root.add_children()->set_error("first, no code");
  root.add_children()->mutable_message()->set_code("x.SECOND");
  EXPECT_EQ(errorCode(root), "x.SECOND");
  ::quarv::ErrorChain two;
  *two.mutable_root() = root;
  // Two children: the deepest single-child node is the root itself.
  EXPECT_THAT(errorChainDetails(&two), ElementsAre("Error code: x.SECOND", "Detail: outer"));

  std::ostringstream raw;
  // Covers the three endings: text without a final newline gets one, text that has one is left
  // alone, and empty text prints nothing, not even the label.
  writeMCPRawErrorDetail(raw, "engine.mcp_registration.CLIENT_COMMAND_OUTPUT_LABEL", "line\nno break");
  writeMCPRawErrorDetail(raw, "engine.mcp_registration.CLIENT_COMMAND_OUTPUT_LABEL", "ends\n");
  writeMCPRawErrorDetail(raw, "engine.mcp_registration.CLIENT_COMMAND_OUTPUT_LABEL", "");
  EXPECT_EQ(raw.str(), "  Command output:\nline\nno break\n  Command output:\nends\n");
  std::ostringstream none;
  // Two reasons to print nothing: the right code without command texts, and command text under a
  // code that is not a command failure.
  writeMCPCommandFailureDetails(none, Msg("engine.mcp_registration.CLIENT_COMMAND_FAILED", {{"client", "A"}}));
  writeMCPCommandFailureDetails(none, Msg("engine.mcp_registration.CONFIG_WRITE_FAILED", {{"commandError", "x"}}));
  EXPECT_EQ(none.str(), "");
}

TEST(MCPOutput, WordsOfStatesAndOutcomes) {
  // Known numbers become lower-case words, and numbers outside the enumeration become their
  // decimal text, as with 42 here and 5 for an install outcome.
  EXPECT_EQ(registrationState(0), "unspecified");
  EXPECT_EQ(registrationState(1), "not_configured");
  EXPECT_EQ(registrationState(4), "unreadable");
  EXPECT_EQ(registrationState(42), "42");
  EXPECT_EQ(installOperationOutcome(1), "installed");
  EXPECT_EQ(installOperationOutcome(2), "already_configured");
  EXPECT_EQ(installOperationOutcome(0), "unspecified");
  EXPECT_EQ(installOperationOutcome(5), "5");
  EXPECT_EQ(uninstallOperationOutcome(1), "removed");
  EXPECT_EQ(uninstallOperationOutcome(2), "already_absent");
  // A name that does not begin with the prefix is only turned into lower case, with nothing cut
  // off.
  EXPECT_EQ(operationOutcome("OTHER_NAME", "MCP_"), "other_name");
  mcpClientOutput o;
  o.ID = "cursor";
  o.RegistrationState = "not_configured";
  // For people the underscore becomes a blank. Unreadable also gets the hint to run doctor, which
  // is built from the ID set above, so that has to be filled in first.
  EXPECT_EQ(summaryRegistrationState(o), "not configured");
  o.RegistrationState = "unreadable";
  EXPECT_EQ(summaryRegistrationState(o), "unreadable - run \"quvex mcp doctor cursor\" to diagnose");
  EXPECT_EQ(displayRegistrationState("unspecified"), "unknown");
  // A key without dots comes back unchanged.
  EXPECT_EQ(mcpMessageText("nodots"), "nodots");
}

}  // namespace
}  // namespace lumetra::mcpcmd
