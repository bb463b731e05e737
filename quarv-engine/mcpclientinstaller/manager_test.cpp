/*
 * Tests the Manager through its public calls, with FakeMachine standing in for the home, the PATH
 * look-up and the command runner. Clients are played by small shell scripts or, where timing or
 * exact output matters, by a lambda set as m.run. Settings of the machine are made before
 * NewManager() is called, and results are judged by outcome, error kind and what is left in files
 * or logs. The two concurrency tests use bounded waits, so a wrong order shows as a failed
 * expectation and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"
#include "quarv-engine/mcpclientinstaller/manager.h"
#include "quarv-engine/mcpclientinstaller/testing.h"

namespace lumetra::mcpclientinstaller {
namespace {

using testing::FakeMachine;
using namespace std::chrono_literals;

Context Bg() { return Context::Background(); }

// Null when the chain holds no InstallerError, so tests that read its fields should check it
// first.
std::shared_ptr<const InstallerError> AsInstallerError(const Error& e) { return errors::As<InstallerError>(e); }

// Pins the sorted order of the ids and the fallback: an unknown id is its own display name.
TEST(ClientIDs, TableAndDisplayNames) {
  EXPECT_EQ(clientids::All(),
            (std::vector<std::string>{"antigravity", "claude-code", "claude-desktop", "codex", "cursor", "vscode"}));
  EXPECT_EQ(clientids::DisplayName("vscode"), "VS Code");
  EXPECT_EQ(clientids::DisplayName("claude-desktop"), "Claude Desktop");
  EXPECT_EQ(clientids::DisplayName("nope"), "nope");
}

// Each failing call also leaves the later arguments empty, so the message shows which check ran
// first.
TEST(Manager, ConstructionChecksInOrder) {
  // Answers "" for every name, which keeps the host's environment out of the test.
  auto none = [](const std::string&) { return std::string(); };
  auto r1 = NewWithConfig("", "", {}, "", "linux", none, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error()->Text(), "MCP server name is empty");
  auto r2 = NewWithConfig("n", "", {}, "", "linux", none, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error()->Text(), "MCP server command is empty");
  auto r3 = NewWithConfig("n", "c", {}, "", "linux", none, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error()->Text(), "home directory is empty");
  // The "." segment shows that the stored command is normalised, not just copied.
  auto ok = NewWithConfig("n", "/abs/./bin/quvex", {"mcp"}, "/h", "linux", none, nullptr, nullptr, nullptr);
  ASSERT_TRUE(ok.ok());
  auto def = (*ok)->ServerDefinition();
  EXPECT_EQ(def.Command, "/abs/bin/quvex");
  EXPECT_EQ(def.Args, std::vector<std::string>{"mcp"});
}

// Install and Uninstall are tried too because they look up a mutex before the client; an id
// without one must still end in UnknownClient.
TEST(Manager, UnknownClientIsKindOneWithoutCause) {
  FakeMachine m;
  auto mgr = *m.NewManager();
  auto s = mgr->Status(Bg(), "nope");
  ASSERT_FALSE(s.ok());
  auto ie = AsInstallerError(s.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Kind, ErrorKind::UnknownClient);
  EXPECT_EQ(ie->Err, nullptr);
  EXPECT_EQ(s.error()->Text(), "MCP client nope: operation failed");
  EXPECT_EQ(AsInstallerError(mgr->Install(Bg(), "nope").error())->Kind, ErrorKind::UnknownClient);
  EXPECT_EQ(AsInstallerError(mgr->Uninstall(Bg(), "nope").error())->Kind, ErrorKind::UnknownClient);
}

// Being absent is a plain status, not an error: Err stays null and the configuration path is
// filled in. The same absence does become an error once an install is asked for.
TEST(Manager, MissingCursorIsNotDetectedAndNotConfigured) {
  FakeMachine m;
  auto s = (*m.NewManager())->Status(Bg(), "cursor");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->Detected);
  EXPECT_EQ(s->State, kStateNotConfigured);
  EXPECT_EQ(s->Err, nullptr);
  EXPECT_EQ(s->ConfigurationPath, m.home() + "/.cursor/mcp.json");
  EXPECT_EQ(s->DiscoveryCommands, std::vector<std::string>{"cursor"});
  EXPECT_EQ(s->DiscoveryPaths, (std::vector<std::string>{"/usr/bin/cursor", "/usr/local/bin/cursor"}));
  // Installing into a client that is not there is refused.
  auto r = (*m.NewManager())->Install(Bg(), "cursor");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(AsInstallerError(r.error())->Kind, ErrorKind::ClientUnavailable);
}

// A fake `claude` that records its arguments and answers `mcp get` from a
// state file.
std::string FakeClaude(FakeMachine& m) {
  const std::string log = m.dir / "claude.log";
  const std::string state = m.dir / "claude.state";
  // A test can plant an entry by writing the state file, since "mcp get" prints it as it is. The
  // add branch takes word 7 as the name and word 9 as the command, so it depends on the order in
  // which the adapter passes its arguments.
  return m.Script("bin/claude", "echo \"$*\" >> '" + log + "'\n" +
                                    "case \"$1 $2\" in\n"
                                    "  'mcp get') if [ -f '" + state + "' ]; then cat '" + state +
                                    "'; else echo \"No MCP server found with name: $3\" >&2; exit 1; fi ;;\n"
                                    "  'mcp add') printf '%s:\\n  Command: %s\\n  Args: mcp start\\n' \"$7\" \"$9\" > '" +
                                    state + "' ;;\n"
                                    "  'mcp remove') rm -f '" + state + "' ;;\n"
                                    "esac");
}

// The planted entry agrees with the definition in command and arguments, so Install should stop
// after prepareOperation.
TEST(Manager, InstallOverAMatchingEntryChangesNothing) {
  FakeMachine m;
  m.path["claude"] = FakeClaude(m);
  testsupport::WriteFile(m.dir / "claude.state", "orvane-lumetra:\n  Command: /abs/quvex\n  Args: mcp start\n");
  auto r = (*m.NewManager())->Install(Bg(), "claude-code");
  ASSERT_TRUE(r.ok()) << r.error()->Text();
  EXPECT_EQ(r->Outcome, kAlreadyConfigured);
  EXPECT_EQ(r->Status.State, kStateConfigured);
  // One logged line proves that no add was run and that the early return reads nothing a second
  // time.
  EXPECT_EQ(testsupport::ReadFile(m.dir / "claude.log"), "mcp get orvane-lumetra\n");
}

// Compares the file's hash after both operations, since a refusal that still rewrote the file
// would otherwise go unnoticed.
TEST(Manager, ConflictingEntryIsNeitherOverwrittenNorRemoved) {
  FakeMachine m;
  m.path["cursor"] = m.Script("bin/cursor", "exit 0");
  const std::string cfg = m.dir.Write(
      "home/.cursor/mcp.json", R"({"mcpServers":{"orvane-lumetra":{"command":"/other/quvex","args":["mcp","start"]}}})");
  const std::string before = testing::Sha256(cfg);
  auto mgr = *m.NewManager();
  for (bool uninstall : {false, true}) {
    Error err = uninstall ? mgr->Uninstall(Bg(), "cursor").error() : mgr->Install(Bg(), "cursor").error();
    auto ie = AsInstallerError(err);
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->Kind, ErrorKind::Conflict);
    // The planted arguments "mcp" and "start" match the definition, so the command is the one
    // difference.
    ASSERT_EQ(ie->RegistrationDifferences.size(), 1u);
    EXPECT_EQ(ie->RegistrationDifferences[0].Field, kFieldCommand);
    EXPECT_EQ(testing::Sha256(cfg), before);
  }
  auto s = mgr->Status(Bg(), "cursor");
  EXPECT_TRUE(s->Detected);
  EXPECT_EQ(s->State, kStateConflict);
}

// One Manager serves all the calls, so the changing answers must come from the file and not from a
// remembered state.
TEST(Manager, CursorInstallAndUninstallRoundTrip) {
  FakeMachine m;
  m.path["cursor"] = m.Script("bin/cursor", "exit 0");
  auto mgr = *m.NewManager();
  auto in = mgr->Install(Bg(), "cursor");
  ASSERT_TRUE(in.ok()) << in.error()->Text();
  EXPECT_EQ(in->Outcome, kInstalled);
  EXPECT_EQ(in->Status.ExecutablePath, m.dir / "bin/cursor");
  EXPECT_EQ(mgr->Status(Bg(), "cursor")->State, kStateConfigured);
  auto out = mgr->Uninstall(Bg(), "cursor");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Outcome, kRemoved);
  // Removing an entry that is already gone is a success with its own outcome, not an error.
  auto again = mgr->Uninstall(Bg(), "cursor");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Outcome, kAlreadyAbsent);
}

// "mcp add" matches no branch of the script's case, so the shell exits with 0 and stores nothing.
// The blank in '--version ' is needed because the script joins "$1 $2" and the second word is
// empty.
TEST(Manager, AdapterSuccessWithoutTheEntryIsACommandFailure) {
  FakeMachine m;
  // A Codex whose add succeeds but whose get never finds the entry.
  m.path["codex"] = m.Script("bin/codex",
                             "case \"$1 $2\" in\n"
                             "  '--version ') echo 'codex-cli 0.50.0' ;;\n"
                             "  'mcp get') echo 'No MCP server named orvane-lumetra found.'; exit 1 ;;\n"
                             "esac");
  auto r = (*m.NewManager())->Install(Bg(), "codex");
  ASSERT_FALSE(r.ok());
  auto ie = AsInstallerError(r.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Kind, ErrorKind::ClientCommand);
  ASSERT_NE(ie->Err, nullptr);
  EXPECT_EQ(ie->Err->Text(), "client completed without updating the MCP server registration");
}

// The get has to answer that no server was found, or Install would stop at the read and not reach
// the add. The add's exit code 4 and its error output must then appear in the InstallerError.
TEST(Manager, FailedClientCommandIsKindSevenWithItsOutput) {
  FakeMachine m;
  m.path["claude"] = m.Script("bin/claude",
                              "case \"$1 $2\" in\n"
                              "  'mcp get') echo 'No MCP server found' >&2; exit 1 ;;\n"
                              "  'mcp add') echo 'cannot write settings' >&2; exit 4 ;;\n"
                              "esac");
  auto r = (*m.NewManager())->Install(Bg(), "claude-code");
  auto ie = AsInstallerError(r.error());
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Kind, ErrorKind::ClientCommand);
  EXPECT_EQ(ie->CommandError, "exit status 4");
  // The output is passed on untrimmed, with its line end.
  EXPECT_EQ(ie->CommandOutput, "cannot write settings\n");
}

TEST(Manager, ListRunsEveryClientAtOnce) {
  FakeMachine m;
  m.path["claude"] = m.Script("bin/claude", "exit 0");
  m.path["codex"] = m.Script("bin/codex", "exit 0");
  m.path["code"] = m.Script("bin/code", "exit 0");
  // Each command waits until three are running together (Claude Code's get,
  // Codex's and VS Code's version checks), which only parallel tasks reach;
  // the wait is bounded so a sequential List fails instead of hanging.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  m.run = [&](const Context&, const std::string& exe, const std::vector<std::string>& args) {
    std::unique_lock<std::mutex> lock(mu);
    // Keeps the highest number of commands seen inside the runner together; running itself falls
    // again as they leave.
    peak = std::max(peak, ++running);
    cv.notify_all();
    // Waits on peak and not on running: once three have met, peak stays at 3 or more, so slow
    // wakers and later commands pass at once even though running has dropped. The wait releases
    // mu, which lets the other commands in.
    cv.wait_for(lock, 5s, [&] { return peak >= 3; });
    --running;
    CommandOutput out;
    // VS Code gets exactly the minimum version, 1.99.0, which counts as supported.
    if (args == std::vector<std::string>{"--version"}) out.Stdout = exe.find("codex") != std::string::npos ? "codex 1" : "1.99.0";
    if (exe.find("codex") != std::string::npos && args.size() > 1) out.Stdout = "{}";
    return std::pair<CommandOutput, Error>{out, nullptr};
  };
  auto list = (*m.NewManager())->List(Bg());
  ASSERT_EQ(list.size(), 6u);
  std::set<std::string> ids;
  // Statuses arrive in the order the tasks finish, so the ids are gathered in a set; six distinct
  // ids also show that no client was reported twice.
  for (const auto& s : list) ids.insert(s.ID);
  EXPECT_EQ(ids.size(), 6u);
  // Can be read without the mutex, because List has joined its threads before returning.
  EXPECT_GE(peak, 3);
}

// The version refusal depends on the operation: prepareOperation lets an old client through for an
// uninstall.
TEST(Manager, OldVSCodeRefusesInstallButAllowsRemoval) {
  FakeMachine m;
  m.path["code"] = m.Script("bin/code", "exit 0");
  m.run = [](const Context&, const std::string&, const std::vector<std::string>& args) {
    CommandOutput out;
    // Three lines, of which the first is the version; 1.98.9 is just below the minimum 1.99.0.
    if (args == std::vector<std::string>{"--version"}) out.Stdout = "1.98.9\nabc\nx64\n";
    return std::pair<CommandOutput, Error>{out, nullptr};
  };
  auto mgr = *m.NewManager();
  auto s = mgr->Status(Bg(), "vscode");
  EXPECT_TRUE(s->Detected);
  EXPECT_EQ(AsInstallerError(s->Err)->Kind, ErrorKind::ClientVersionUnsupported);
  auto r = mgr->Install(Bg(), "vscode");
  ASSERT_FALSE(r.ok());
  auto ie = AsInstallerError(r.error());
  EXPECT_EQ(ie->Kind, ErrorKind::ClientVersionUnsupported);
  EXPECT_EQ(ie->ActualVersion, "1.98.9");
  EXPECT_EQ(ie->MinimumVersion, "1.99.0");
  // With no entry present, the old version must not turn the uninstall into an error.
  auto absent = mgr->Uninstall(Bg(), "vscode");
  ASSERT_TRUE(absent.ok()) << absent.error()->Text();
  EXPECT_EQ(absent->Outcome, kAlreadyAbsent);
  // The entry is written by hand because Install refuses this version.
  const std::string cfg = m.dir.Write("home/.config/Code/User/mcp.json",
                                      R"({"servers":{"orvane-lumetra":{"command":"/abs/quvex","args":["mcp","start"]}}})");
  auto removed = mgr->Uninstall(Bg(), "vscode");
  ASSERT_TRUE(removed.ok()) << removed.error()->Text();
  EXPECT_EQ(removed->Outcome, kRemoved);
  // The entry goes but its "servers" object stays, now empty.
  EXPECT_EQ(nlohmann::json::parse(testsupport::ReadFile(cfg))["servers"], nlohmann::json::object());
}


// The fake client is slow to add and reports the entry only afterwards. Without the per-client
// mutex, both installs could read "not found" and both would report kInstalled.
TEST(Manager, MutationsOfOneClientRunOneAtATime) {
  FakeMachine m;
  m.path["claude"] = m.Script("bin/claude", "exit 0");
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool configured = false;
  m.run = [&](const Context&, const std::string&, const std::vector<std::string>& args) {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    cv.notify_all();
    CommandOutput out;
    // Needs at least two argument words in every call, which "mcp get" and "mcp add" have.
    if (args[1] == "get") {
      if (!configured) {
        out.Combined = "No MCP server found";
        return std::pair<CommandOutput, Error>{out, errors::New("exit status 1")};
      }
      out.Stdout = "  Command: /abs/quvex\n  Args: mcp start\n";
    } else if (args[1] == "add") {
      // While the add runs, a second unserialised install would start its
      // own commands; give it the chance.
      const int seen = started;
      // Releases mu while waiting. When installs are serialised nobody else starts a command, so
      // the full 300 ms pass and then the entry appears; a command started meanwhile ends the wait
      // early, while configured is still false.
      cv.wait_for(lock, 300ms, [&] { return started > seen; });
      configured = true;
    }
    return std::pair<CommandOutput, Error>{out, nullptr};
  };
  auto mgr = *m.NewManager();
  // Starting from an error means that a thread which assigned nothing fails the checks below.
  Result<InstallResult> a = errors::New("not run"), b = errors::New("not run");
  std::thread t1([&] { a = mgr->Install(Bg(), "claude-code"); });
  std::thread t2([&] { b = mgr->Install(Bg(), "claude-code"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error()->Text();
  ASSERT_TRUE(b.ok()) << b.error()->Text();
  // Either thread may get the mutex first, so the outcomes are compared without order: the first
  // installs, the second finds the entry at its get.
  std::multiset<Outcome> outcomes = {a->Outcome, b->Outcome};
  EXPECT_EQ(outcomes, (std::multiset<Outcome>{kInstalled, kAlreadyConfigured}));
}

}  // namespace
}  // namespace lumetra::mcpclientinstaller
