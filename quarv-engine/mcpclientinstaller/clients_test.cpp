/*
 * Drives the MCP clients through detection, state reading, install and removal on a FakeMachine
 * whose system name, environment, program paths and home files each test sets up. The usual path
 * is to prepare the machine, build a client from Deps(), call Detect, and hand the resolvedClient
 * it returns to the later calls. Clients with a JSON file are judged by the bytes left on disk,
 * command-line clients by the arguments their fake scripts log, and VS Code files also by a
 * separate parser run in Node. The closing tests work on the jsonc document directly and compare
 * what it accepts with the strict JSON reader.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "quarv-engine/mcpclientinstaller/client.h"
#include "quarv-engine/mcpclientinstaller/jsonc.h"
#include "quarv-engine/mcpclientinstaller/testing.h"

namespace lumetra::mcpclientinstaller {
namespace {

using testing::Definition;
using testing::FakeMachine;
using namespace std::chrono_literals;

Context Bg() { return Context::Background(); }

// ---- clients configured through a JSON file

TEST(JSONFileClients, DarwinCursorIsFoundByItsApplicationFolder) {
  FakeMachine m;
  m.goos = "darwin";
  auto d = m.Deps();
  // The fixed /Applications path is outside the test's reach: a stat that
  // sees an empty Cursor.app there stands in for it.
  d.stat = [&](const std::string& p) -> Result<FileInfo> {
    if (p == "/Applications/Cursor.app") return FileInfo{std::filesystem::file_type::directory, 0755};
    // Every other path fails, so the detection below can rest on nothing but the fixed application
    // folder.
    return errors::New("stat " + p + ": missing");
  };
  auto c = newCursorClient(d);
  auto [rc, err] = c->Detect(Bg());
  EXPECT_TRUE(rc.detected);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(rc.configurationPath, m.home() + "/.cursor/mcp.json");
  // A client found by its folder has no program to run: the executable path stays empty, and on
  // darwin Discovery names no commands for Cursor.
  EXPECT_EQ(rc.executablePath, "");
  EXPECT_TRUE(c->Discovery().Commands.empty());
}

TEST(JSONFileClients, LinuxNeedsAnExecutableForCursorButAFolderForAntigravity) {
  FakeMachine m;
  // The name resolves, but to a directory, so a hit on the path alone must not count as an
  // installed Cursor.
  m.path["cursor"] = m.dir.Mkdir("usr/bin/cursor");  // a directory, not a program
  m.dir.Mkdir("home/.gemini/antigravity");
  auto d = m.Deps();
  EXPECT_FALSE(newCursorClient(d)->Detect(Bg()).first.detected);
  auto [rc, err] = newAntigravityClient(d)->Detect(Bg());
  EXPECT_TRUE(rc.detected);
  EXPECT_EQ(err, nullptr);
  // The folder that proves the client is present, .gemini/antigravity, is not the one that holds
  // its configuration, .gemini/config.
  EXPECT_EQ(rc.configurationPath, m.home() + "/.gemini/config/mcp_config.json");
}

TEST(JSONFileClients, ClaudeDesktopConfigurationFolderOnLinux) {
  FakeMachine m;
  const std::string base = m.dir / "xdg";
  m.env["XDG_CONFIG_HOME"] = base;
  // With neither spelling on disk the capitalized folder is the default. Once the lower-case
  // folder alone exists it is chosen instead, so the client's existing folder is used and no
  // second one is started beside it.
  EXPECT_EQ(claudeDesktopConfigPath(m.Deps()), base + "/Claude/claude_desktop_config.json");
  m.dir.Mkdir("xdg/claude");
  EXPECT_EQ(claudeDesktopConfigPath(m.Deps()), base + "/claude/claude_desktop_config.json");
  m.env.erase("XDG_CONFIG_HOME");
  // Without the variable the base falls back to .config under the home folder, where no lower-case
  // folder was made, so the capitalized default returns.
  EXPECT_EQ(claudeDesktopConfigPath(m.Deps()), m.home() + "/.config/Claude/claude_desktop_config.json");
}

TEST(JSONFileClients, ConfiguredEvenWhenTheClientIsAbsent) {
  FakeMachine m;
  // The entry holds the same command and arguments as Definition(), so it counts as ours, while no
  // Cursor program exists on this machine.
  m.dir.Write("home/.cursor/mcp.json",
              R"({"mcpServers":{"orvane-lumetra":{"command":"/abs/quvex","args":["mcp","start"]}}})");
  auto c = newCursorClient(m.Deps());
  auto [rc, err] = c->Detect(Bg());
  EXPECT_FALSE(rc.detected);
  // The state comes from the file at rc.configurationPath, which Detect fills in even when it
  // finds no client. An entry left behind by a removed client is therefore still reported.
  EXPECT_EQ(c->RegistrationState(Bg(), Definition(), rc).State, kStateConfigured);
}

TEST(JSONFileClients, UnknownSystemsDetectNothing) {
  FakeMachine m;
  m.goos = "plan9";
  // This folder is enough for Antigravity on Linux, so a negative answer here comes from the
  // system name and not from an empty home.
  m.dir.Mkdir("home/.gemini/antigravity");
  // The three makers share one signature, which lets the list hold plain function pointers.
  for (auto* make : {newCursorClient, newClaudeDesktopClient, newAntigravityClient}) {
    auto c = make(m.Deps());
    EXPECT_FALSE(c->Detect(Bg()).first.detected);
    EXPECT_TRUE(c->Discovery().Commands.empty());
    EXPECT_TRUE(c->Discovery().Paths.empty());
  }
}

TEST(JSONFileClients, RemovingTheLastServerKeepsEverythingElse) {
  FakeMachine m;
  // The members are deliberately out of byte order and the servers' section exists but is empty,
  // so both the reordering and the fate of the empty section can be seen at the end.
  const std::string cfg = m.dir.Write("home/.cursor/mcp.json",
                                      R"({"theme":{"dark":true},"mcpServers":{},"list":[1,"2"]})");
  auto c = newCursorClient(m.Deps());
  auto rc = c->Detect(Bg()).first;
  auto in = c->Install(Bg(), Definition(), rc);
  EXPECT_EQ(in.State, kStateConfigured);
  auto out = c->Uninstall(Bg(), Definition(), rc);
  EXPECT_EQ(out.State, kStateNotConfigured);
  // The file is rewritten compactly with its root members sorted, so "theme" moves from first to
  // last. The emptied "mcpServers" object stays in place and is not dropped.
  EXPECT_EQ(testsupport::ReadFile(cfg), R"({"list":[1,"2"],"mcpServers":{},"theme":{"dark":true}})");
}

// Values the edit does not touch keep their spelling: numbers beyond what a
// double holds, 1.0, exponents and escapes come back as the file had them,
// in and out of the servers' section.
TEST(JSONFileClients, UntouchedValuesKeepTheirSpelling) {
  const std::string original =
      R"({"zoom": 1.0, "big": 12345678901234567890123, "exp": 1E+5, "name": "caf\u00e9 \"x\"",)"
      R"( "mcpServers": {"other": {"command": "/bin/o", "args": [], "timeout": 30.50}}, "list": [1.10, -0.0]})";
  // The expected text is assembled from pieces because the root members come out as big, exp,
  // list, mcpServers, name, zoom, which puts the servers' section between this part and kept_tail.
  const std::string kept_root =
      R"("big":12345678901234567890123,"exp":1E+5,"list":[1.10,-0.0])";
  // Only white space goes inside a server entry: "command" still precedes "args", so the sorting
  // seen at the root does not reach this level.
  const std::string other = R"("other":{"command":"/bin/o","args":[],"timeout":30.50})";
  const std::string entry = R"("orvane-lumetra":{"command":"/abs/quvex","args":["mcp","start"]})";
  const std::string kept_tail = R"(,"name":"caf\u00e9 \"x\"","zoom":1.0})";
  // A byte order mark, which the strict reading allows, changes nothing
  // but goes.
  for (auto* make : {newCursorClient, newClaudeDesktopClient, newAntigravityClient}) {
    for (const std::string bom : {"", "\xEF\xBB\xBF"}) {
      FakeMachine m;
      auto c = make(m.Deps());
      auto rc = c->Detect(Bg()).first;
      SCOPED_TRACE(rc.configurationPath + (bom.empty() ? "" : " with a byte order mark"));
      // The three clients keep their files in different folders, none of which exists yet on this
      // fresh machine, so the folder is derived from the path Detect reported.
      std::filesystem::create_directories(std::filesystem::path(rc.configurationPath).parent_path());
      testsupport::WriteFile(rc.configurationPath, bom + original);
      auto in = c->Install(Bg(), Definition(), rc);
      ASSERT_EQ(in.State, kStateConfigured) << errors::TextOf(in.Err);
      // The expected text starts at the brace for both inputs, so the byte order mark is gone
      // after the first write. The VS Code client, tested further down, keeps it.
      EXPECT_EQ(testsupport::ReadFile(rc.configurationPath),
                "{" + kept_root + ",\"mcpServers\":{" + entry + "," + other + "}" + kept_tail);
      auto out = c->Uninstall(Bg(), Definition(), rc);
      ASSERT_EQ(out.State, kStateNotConfigured) << errors::TextOf(out.Err);
      // Removal takes out our entry alone. The result differs from the original only in white
      // space, root order and the missing mark, since the install had already normalized those.
      EXPECT_EQ(testsupport::ReadFile(rc.configurationPath),
                "{" + kept_root + ",\"mcpServers\":{" + other + "}" + kept_tail);
    }
  }
}

TEST(JSONFileClients, UnwritableFolderIsAWriteFailure) {
  FakeMachine m;
  // A regular file in the folder's place makes the write fail for any user, whereas permission
  // bits would not stop a test run as root.
  m.dir.Write("home/.cursor", "a file where the folder should be");
  auto c = newCursorClient(m.Deps());
  auto r = c->Install(Bg(), Definition(), c->Detect(Bg()).first);
  // A failed write also ends in the unreadable state, so callers have to look at the error's type
  // to tell it from a file that could not be read.
  EXPECT_EQ(r.State, kStateUnreadable);
  EXPECT_NE(errors::As<configurationWriteFailure>(r.Err), nullptr);
}

// Two clients whose files are links to one file: the second change waits for
// the first, so both entries are there whatever the order. The write hook
// holds the first writer until the second has had every chance to read
// the old file (without the lock it reads the file without the first entry
// and its write drops it).
TEST(JSONFileClients, TwoLinksToOneFileKeepBothEntries) {
  FakeMachine m;
  const std::string real = m.dir.Write("home/dotfiles/mcp.json", "{}");
  std::filesystem::create_directories(m.home() + "/a");
  std::filesystem::create_directories(m.home() + "/b");
  // One link is relative and the other absolute, but both lead to home/dotfiles/mcp.json. A lock
  // keyed by the path as given would see two different files and let both writers in at once.
  ASSERT_EQ(::symlink("../dotfiles/mcp.json", (m.home() + "/a/mcp.json").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), (m.home() + "/b/mcp.json").c_str()), 0);
  std::mutex mu;
  std::condition_variable cv;
  int created = 0;
  // The hook runs on both writer threads and holds references to these locals, so it has to be
  // cleared before they go out of scope.
  util::testhooks::SetAtomicWriteHook([&](std::string_view step, const std::string&) -> Error {
    if (step != "created") return nullptr;
    std::unique_lock<std::mutex> lk(mu);
    if (++created == 1) {
      // Waiting releases mu, so the second writer can enter the hook and raise the count if
      // nothing else holds it back. When the file lock works it cannot get that far, the wait runs
      // out after two seconds, and the first write goes ahead. The test therefore takes about two
      // seconds when it passes.
      cv.wait_for(lk, 2s, [&] { return created > 1; });
    } else {
      cv.notify_all();
    }
    return nullptr;
  });
  ServerDefinition a{"first", "/abs/quvex", {"mcp", "start"}};
  ServerDefinition b{"second", "/abs/quvex", {"mcp", "start"}};
  Error ea, eb;
  // The two calls use different sections of the same file, so a lost update shows as a whole entry
  // missing and not as a clash between names. Each thread writes only its own error, which is read
  // after the join.
  std::thread ta([&] { ea = installJSON(m.home() + "/a/mcp.json", "mcpServers", false, a); });
  std::thread tb([&] { eb = installJSON(m.home() + "/b/mcp.json", "servers", true, b); });
  ta.join();
  tb.join();
  util::testhooks::SetAtomicWriteHook(nullptr);
  EXPECT_EQ(ea, nullptr) << errors::TextOf(ea);
  EXPECT_EQ(eb, nullptr) << errors::TextOf(eb);
  const std::string text = testsupport::ReadFile(real);
  EXPECT_NE(text.find("\"first\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"second\""), std::string::npos) << text;
  // The write must land on the target of the link. A rename onto the link's own path would replace
  // it with a regular file and separate the two clients.
  EXPECT_TRUE(std::filesystem::is_symlink(m.home() + "/a/mcp.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(m.home() + "/b/mcp.json"));
}

// Another program writes the file between the read and the rename (once,
// in place or by a rename of its own): the change is made again on what it
// wrote, and its members stay.
TEST(JSONFileClients, AWriteByAnotherProgramInBetweenIsKept) {
  // The two ways of writing leave different traces: writing in place keeps the file's inode and
  // changes its contents, while a rename puts another inode under the same name. The check for a
  // foreign change has to notice both.
  for (bool by_rename : {false, true}) {
    SCOPED_TRACE(by_rename ? "by rename" : "in place");
    FakeMachine m;
    const std::string cfg = m.dir.Write("home/.cursor/mcp.json", R"({"mcpServers":{}})");
    int writes = 0;
    util::testhooks::SetAtomicWriteHook([&](std::string_view step, const std::string&) -> Error {
      // The "closed" step comes before our rename, which is the last moment at which another
      // program's write can slip in. Testing the step first means writes counts only these
      // moments, and only the first one plants the foreign contents.
      if (step != "closed" || writes++ > 0) return nullptr;
      const std::string theirs = R"({"mcpServers":{"theirs":{"command":"/bin/t","args":[]}},"extra":1})";
      if (by_rename) {
        testsupport::WriteFile(cfg + ".theirs", theirs);
        std::filesystem::rename(cfg + ".theirs", cfg);
      } else {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the foreign text is on disk before the install goes on.
        std::ofstream(cfg, std::ios::trunc) << theirs;
      }
      return nullptr;
    });
    auto c = newCursorClient(m.Deps());
    auto r = c->Install(Bg(), Definition(), c->Detect(Bg()).first);
    util::testhooks::SetAtomicWriteHook(nullptr);
    ASSERT_EQ(r.State, kStateConfigured) << errors::TextOf(r.Err);
    const std::string text = testsupport::ReadFile(cfg);
    EXPECT_NE(text.find("\"theirs\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"extra\":1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"orvane-lumetra\""), std::string::npos) << text;
    // One attempt overtaken by the other program and one repeated on its text. A higher count
    // would mean repeating although nothing had changed again.
    EXPECT_EQ(writes, 2);
  }
}

// ---- Claude Code and Codex through fake command lines

struct Recorder {
  // Holds a reference, so the machine has to outlive the recorder.
  explicit Recorder(FakeMachine& machine) : m(machine) {}
  FakeMachine& m;
  // Path of the log belonging to the latest Program call; Lines reads that one only, so each test
  // uses one recorder for one program.
  std::string log;
  // Creates a shell script that appends its arguments to the log as one line and then picks a
  // branch by that same line. A call that fits no branch prints nothing and exits with 0, which is
  // how the add and remove commands succeed without a branch of their own. Arguments are joined by
  // blanks, so the log cannot show where one containing a blank begins or ends.
  std::string Program(const std::string& name, const std::string& cases) {
    log = m.dir / (name + ".argv");
    return m.Script("bin/" + name, "echo \"$*\" >> '" + log + "'\ncase \"$*\" in\n" + cases + "\nesac");
  }
  // Splits the log at line feeds. Text after the last line feed is left out, which loses nothing
  // here because echo ends each logged call with one.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string data = testsupport::ReadFile(log), line;
    for (char c : data) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
};

TEST(CommandClients, ClaudeCodeCommandLines) {
  FakeMachine m;
  Recorder r{m};
  // The shell's printf turns \t into a real tab, so the Args line reads "mcp", blank, tab, blank,
  // "start". It still has to match the two arguments, which requires splitting at runs of white
  // space and not at single blanks.
  m.path["claude"] = r.Program("claude",
                               "  'mcp get orvane-lumetra') echo 'orvane-lumetra:'; echo '  Command: /abs/quvex';"
                               " printf '  Args: mcp \\t start\\n' ;;");
  auto c = newClaudeCodeClient(m.Deps());
  auto [rc, err] = c->Detect(Bg());
  ASSERT_TRUE(rc.detected);
  EXPECT_EQ(c->RegistrationState(Bg(), Definition(), rc).State, kStateConfigured);
  EXPECT_EQ(c->Install(Bg(), Definition(), rc).State, kStateConfigured);
  // The fake would go on showing the entry if asked, yet the result is not configured: for this
  // client the success of the remove command decides, with no second reading.
  EXPECT_EQ(c->Uninstall(Bg(), Definition(), rc).State, kStateNotConfigured);
  // The log starts with the state query, so Detect found the program without running it, unlike
  // the Codex client below.
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           "mcp get orvane-lumetra",
                           "mcp add --transport stdio --scope user orvane-lumetra -- /abs/quvex mcp start",
                           "mcp remove orvane-lumetra --scope user",
                       }));
}

TEST(CommandClients, CodexCommandLines) {
  FakeMachine m;
  Recorder r{m};
  // The warning goes to standard error while the JSON goes to standard output, so the reply can be
  // parsed only if the two streams are kept apart. A null "env" has to count as no environment at
  // all.
  m.path["codex"] = r.Program("codex",
                              "  '--version') echo 'codex-cli 0.46.0' ;;\n"
                              "  'mcp get orvane-lumetra --json') echo 'WARNING: home under /tmp' >&2;"
                              " echo '{\"name\":\"orvane-lumetra\",\"transport\":{\"type\":\"stdio\",\"command\":"
                              "\"/abs/quvex\",\"args\":[\"mcp\",\"start\"],\"env\":null}}' ;;");
  auto c = newCodexClient(m.Deps());
  auto [rc, err] = c->Detect(Bg());
  ASSERT_TRUE(rc.detected) << errors::TextOf(err);
  EXPECT_EQ(c->RegistrationState(Bg(), Definition(), rc).State, kStateConfigured);
  EXPECT_EQ(c->Install(Bg(), Definition(), rc).State, kStateConfigured);
  // The fake still answers the entry after removal: the re-read shows it.
  EXPECT_EQ(c->Uninstall(Bg(), Definition(), rc).State, kStateConfigured);
  // Detection costs one --version call. After that, both add and remove are followed by a fresh
  // get, whose answer becomes the reported state.
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{
                           "--version",
                           "mcp get orvane-lumetra --json",
                           "mcp add orvane-lumetra -- /abs/quvex mcp start",
                           "mcp get orvane-lumetra --json",
                           "mcp remove orvane-lumetra",
                           "mcp get orvane-lumetra --json",
                       }));
}

TEST(CommandClients, ReadingReplies) {
  struct Case {
    std::string name;
    bool codex;
    std::string script;  // body of the `mcp get` branch
    RegistrationState state;
    // "*" accepts any error, for the case where only its presence matters and not its wording.
    std::string error;  // expected error text, "" for none
    // The differing fields in the order they are reported; empty when the state carries no
    // differences.
    std::vector<RegistrationDifferenceField> fields;
  };
  // The cases mark out how replies are sorted. The "no MCP server" message is recognized in any
  // letter case and on standard error, while another failing exit becomes an error made of the
  // exit status and the output. A reply without a Command line is a conflict over the command, not
  // a failed read. For Codex, "STDIO" differs from "stdio", but a missing type is accepted, as the
  // environment case shows by listing only its own field.
  const std::vector<Case> cases = {
      {"absent in capitals", false, "echo 'NO MCP SERVER found' >&2; exit 1", kStateNotConfigured, "", {}},
      {"other failure", false, "echo 'config corrupt'; exit 2", kStateUnreadable, "exit status 2: config corrupt\n", {}},
      {"no Command line", false, "echo '  Args: mcp start'", kStateConflict, "", {kFieldCommand}},
      {"argument with a space never matches", false, "echo '  Command: /abs/quvex'; echo '  Args: mcp start x'",
       kStateConflict, "", {kFieldArguments}},
      {"codex type in capitals", true,
       "echo '{\"transport\":{\"type\":\"STDIO\",\"command\":\"/abs/quvex\",\"args\":[\"mcp\",\"start\"]}}'",
       kStateConflict, "", {kFieldTransport}},
      {"codex environment", true,
       "echo '{\"transport\":{\"command\":\"/abs/quvex\",\"args\":[\"mcp\",\"start\"],\"env\":{\"T\":\"v\"}}}'",
       kStateConflict, "", {kFieldEnvironment}},
      {"codex not JSON", true, "echo 'nope'", kStateUnreadable, "*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    const std::string name = c.codex ? "codex" : "claude";
    // Detect asks Codex for its version, so that call gets its own answer before the body runs;
    // otherwise a body that fails or prints something else would spoil the detection. Any other
    // call runs the body whatever its arguments are.
    m.path[name] = m.Script("bin/" + name, "if [ \"$1\" = --version ]; then echo 'codex 1'; exit 0; fi\n" + c.script);
    auto client = c.codex ? newCodexClient(m.Deps()) : newClaudeCodeClient(m.Deps());
    auto rc = client->Detect(Bg()).first;
    ASSERT_TRUE(rc.detected);
    auto s = client->RegistrationState(Bg(), Definition(), rc);
    EXPECT_EQ(s.State, c.state);
    if (c.error.empty()) {
      EXPECT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
    } else if (c.error != "*") {
      ASSERT_NE(s.Err, nullptr);
      EXPECT_EQ(s.Err->Text(), c.error);
    } else {
      EXPECT_NE(s.Err, nullptr);
    }
    std::vector<RegistrationDifferenceField> fields;
    for (const auto& d : s.Differences) fields.push_back(d.Field);
    // Compares number and order as well, so an extra difference fails the case too.
    EXPECT_EQ(fields, c.fields);
  }
}

TEST(CommandClients, CodexCandidatesNeedTheMarker) {
  FakeMachine m;
  // The program runs and exits with 0, but its version text lacks what "codex-cli 0.46.0" and
  // "codex 1" share in the tests above, so it is passed over.
  m.path["codex"] = m.Script("bin/codex", "echo 'some other tool 1.0'");
  auto [rc, err] = newCodexClient(m.Deps())->Detect(Bg());
  EXPECT_FALSE(rc.detected);
  // A foreign program of the same name means the client is absent, which is not an error. Asking
  // for the state with this undetected result must not produce one either.
  EXPECT_EQ(err, nullptr);
  EXPECT_FALSE(newCodexClient(m.Deps())->RegistrationState(Bg(), Definition(), rc).Err);
}

TEST(CommandClients, ClaudeDesktopAliasAndCandidates) {
  // The alias is recognized by its WindowsApps folder and file name, with letter case and the
  // direction of the slashes ignored. The same file name in .local\bin is a real program and must
  // not match.
  EXPECT_TRUE(isClaudeDesktopAlias("C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\Claude.EXE"));
  EXPECT_TRUE(isClaudeDesktopAlias("/x/microsoft/windowsapps/claude.exe"));
  EXPECT_FALSE(isClaudeDesktopAlias("C:\\Users\\u\\.local\\bin\\claude.exe"));
  FakeMachine m;
  m.goos = "windows";
  m.env["APPDATA"] = "C:\\Users\\u\\AppData\\Roaming";
  auto d = m.Deps();
  // The machine's own home is a path of the system running the test, so the copy of the
  // dependencies gets a Windows home for the expected paths to be fixed text.
  d.home = "C:\\Users\\u";
  // The separators follow the simulated system, not the one the test runs on, and the order is the
  // order in which the candidates are listed.
  EXPECT_EQ(claudePaths(d), (std::vector<std::string>{"C:\\Users\\u\\.local\\bin\\claude.exe",
                                                       "C:\\Users\\u\\AppData\\Roaming\\npm\\claude.cmd"}));
  // An unset LOCALAPPDATA drops out of the joined path.
  EXPECT_EQ(codexPaths(d)[0], "Programs\\OpenAI\\Codex\\bin\\codex.exe");
}

// ---- VS Code

// Parses every file with the npm package jsonc-parser, an independent reader
// of JSON with comments; returns its standard-JSON form or "ERROR ...".
std::string ParseWithJSONCParser(const std::string& path) {
  // The folder given by the build comes first, so its copy of the package is preferred over one
  // found through the caller's NODE_PATH.
  std::string nodePath = LUM_NODE_MODULES;
  if (const char* extra = std::getenv("NODE_PATH")) nodePath += std::string(":") + extra;
  // The file's path reaches the script as process.argv[1], because node run with -e has no script
  // name in that place. The path is put between single quotes and so must not contain one.
  // Standard error is merged in, which makes a failure of node itself visible in the comparison
  // that fails.
  const std::string cmd = "NODE_PATH='" + nodePath + "' '" LUM_NODE "' -e '" +
                          "const p=require(\"jsonc-parser\");const e=[];"
                          "const v=p.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"),e,"
                          "{allowTrailingComma:true,disallowComments:false});"
                          "console.log(e.length?\"ERROR \"+JSON.stringify(e):JSON.stringify(v))' '" +
                          path + "' 2>&1";
  std::string out;
  // If the command cannot be started the result stays empty, which equals none of the expected
  // texts, so the calling test still fails.
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A machine with a fake VS Code, already detected and ready for use. No configuration file exists
// until a test calls Write or installs something. The client is declared after the machine and is
// therefore destroyed before it.
struct VSCode {
  FakeMachine m;
  std::unique_ptr<client> c;
  resolvedClient rc;
  std::string cfg;
  // The default is the lowest version accepted, so the ordinary tests also stand on that boundary.
  explicit VSCode(const std::string& version = "1.99.0") {
    // The script prints the same three lines whatever it is asked; the version is the first of
    // them.
    m.path["code"] = m.Script("bin/code", "echo '" + version + "'; echo 'abcdef'; echo 'x64'");
    c = newVSCodeClient(m.Deps());
    // Only the result is kept. A test that wants the error of the detection calls Detect again.
    rc = c->Detect(Bg()).first;
    cfg = m.home() + "/.config/Code/User/mcp.json";
  }
  // Writes the file that cfg names, given here relative to the machine's folder.
  std::string Write(const std::string& text) { return m.dir.Write("home/.config/Code/User/mcp.json", text); }
};

TEST(VSCode, VersionRule) {
  // Only the first line counts and its parts are compared as numbers: 1.100.0 passes because 100
  // is above 99, although it sorts before 1.99.0 as text. A suffix such as -insider is allowed.
  EXPECT_EQ(validateVSCodeVersion("1.99.0\nhash\nx64\n"), nullptr);
  EXPECT_EQ(validateVSCodeVersion("1.100.0-insider"), nullptr);
  EXPECT_EQ(validateVSCodeVersion("2.0.0"), nullptr);
  // The leading blanks are trimmed, and the acceptable version on the second line must not rescue
  // the first.
  auto old = errors::As<unsupportedClientVersionError>(validateVSCodeVersion("  1.98.9\n1.99.0"));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->actual, "1.98.9");
  EXPECT_EQ(old->Text(), "VS Code version 1.98.9 does not support MCP servers; version 1.99.0 or later is required");
  EXPECT_EQ(validateVSCodeVersion("1.99")->Text(), "VS Code returned invalid version \"1.99\"");
  EXPECT_EQ(validateVSCodeVersion("1.a.0\n")->Text(), "VS Code returned invalid version \"1.a.0\"");
  EXPECT_NE(validateVSCodeVersion(""), nullptr);
  // A version that is too old still counts as detected and carries the error, so the user can be
  // told to update. Output that is no version at all, as with "1.99" below, is not taken for VS
  // Code.
  VSCode older("1.98.9");
  auto [rc, err] = older.c->Detect(Bg());
  EXPECT_TRUE(rc.detected);
  EXPECT_NE(errors::As<unsupportedClientVersionError>(err), nullptr);
  VSCode garbled("1.99");
  EXPECT_FALSE(garbled.rc.detected);
}

TEST(VSCode, InstallIntoNoFileCreatesPrivateFolderAndFile) {
  VSCode v;
  ASSERT_TRUE(v.rc.detected);
  EXPECT_EQ(v.rc.configurationPath, v.cfg);
  EXPECT_EQ(v.c->RegistrationState(Bg(), Definition(), v.rc).State, kStateNotConfigured);
  auto r = v.c->Install(Bg(), Definition(), v.rc);
  EXPECT_EQ(r.State, kStateConfigured) << errors::TextOf(r.Err);
  // These modes apply to what the install creates, keeping the file to its owner. A file that
  // already exists keeps its own mode, which the next test checks with 0644.
  EXPECT_EQ(testing::ModeOf(v.cfg), 0600u);
  EXPECT_EQ(testing::ModeOf(v.m.home() + "/.config/Code/User"), 0700u);
  // VS Code reads its entries from "servers" and gets a "type" member, where the other JSON files
  // use "mcpServers" and an entry without one.
  EXPECT_EQ(ParseWithJSONCParser(v.cfg),
            R"({"servers":{"orvane-lumetra":{"type":"stdio","command":"/abs/quvex","args":["mcp","start"]}}})");
}

TEST(VSCode, CommentsAndTrailingCommasSurviveInstallAndRemoval) {
  VSCode v;
  // Trailing commas stand at several depths, and a comment follows the comma after "other", right
  // where the new entry has to be inserted. An edit that added its own comma there would make the
  // file invalid.
  const std::string original =
      "// user settings\n"
      "{\n"
      "  /* keep me */\n"
      "  \"servers\": {\n"
      "    \"other\": { \"command\": \"x\", \"args\": [], }, // trailing\n"
      "  },\n"
      "  \"inputs\": [1, 2,],\n"
      "}\n";
  v.Write(original);
  ::chmod(v.cfg.c_str(), 0644);
  auto r = v.c->Install(Bg(), Definition(), v.rc);
  ASSERT_EQ(r.State, kStateConfigured) << errors::TextOf(r.Err);
  const std::string installed = testsupport::ReadFile(v.cfg);
  for (const char* kept : {"// user settings", "/* keep me */", "// trailing", "[1, 2,]"}) {
    EXPECT_NE(installed.find(kept), std::string::npos) << kept << " lost in:\n" << installed;
  }
  EXPECT_EQ(testing::ModeOf(v.cfg), 0644u);
  // The new entry is appended after "other" and the root order is left alone, since this client
  // edits the text in place and does not rewrite the file from parsed values.
  EXPECT_EQ(ParseWithJSONCParser(v.cfg),
            R"({"servers":{"other":{"command":"x","args":[]},"orvane-lumetra":{"type":"stdio","command":"/abs/quvex","args":["mcp","start"]}},"inputs":[1,2]})");
  auto u = v.c->Uninstall(Bg(), Definition(), v.rc);
  ASSERT_EQ(u.State, kStateNotConfigured) << errors::TextOf(u.Err);
  // Removal has to undo exactly the text that was inserted, line break and indentation included,
  // or the bytes would differ.
  EXPECT_EQ(testsupport::ReadFile(v.cfg), original);
  EXPECT_EQ(ParseWithJSONCParser(v.cfg), R"({"servers":{"other":{"command":"x","args":[]}},"inputs":[1,2]})");
}

// A file that starts with a byte order mark, or breaks its lines with CR LF,
// is edited and keeps both: every line added breaks as the others do, and
// removing the entry gives back the file byte for byte.
TEST(VSCode, ByteOrderMarkAndCRLFLinesSurviveInstallAndRemoval) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name, original;
    bool same_after_removal;  // false where the install added the servers member itself
  };
  // The third case has no "servers" member, so the install must create it. Removal takes out the
  // entry but not that member, so the original bytes do not come back.
  const std::vector<Case> cases = {
      {"bom", bom + "{\n  \"servers\": {\n    \"other\": {\"command\": \"x\", \"args\": []}\n  }\n}\n", true},
      {"crlf", "{\r\n  \"servers\": {\r\n    \"other\": {\"command\": \"x\", \"args\": []}\r\n  }\r\n}\r\n", true},
      {"bom and crlf, no servers", bom + "{\r\n  \"theme\": 1\r\n}\r\n", false},
      {"crlf, empty servers", "{\r\n  \"servers\": {}\r\n}\r\n", true},
  };
  for (const auto& [name, original, same_after_removal] : cases) {
    SCOPED_TRACE(name);
    VSCode v;
    v.Write(original);
    auto r = v.c->Install(Bg(), Definition(), v.rc);
    ASSERT_EQ(r.State, kStateConfigured) << errors::TextOf(r.Err);
    const std::string installed = testsupport::ReadFile(v.cfg);
    // Compares two yes-or-no answers: the mark must be there if the original had it and must not
    // appear if it had none.
    EXPECT_EQ(installed.compare(0, 3, bom) == 0, original.compare(0, 3, bom) == 0) << installed;
    EXPECT_NE(installed.find("orvane-lumetra"), std::string::npos);
    if (original.find("\r\n") != std::string::npos) {
      // One added line ending in a bare LF is enough to fail, so the inserted text has to take its
      // line breaks from the file.
      for (size_t i = 0; i < installed.size(); ++i) {
        if (installed[i] == '\n') { EXPECT_TRUE(i > 0 && installed[i - 1] == '\r') << "LF alone at " << i << ":\n" << installed; }
      }
    }
    EXPECT_EQ(v.c->RegistrationState(Bg(), Definition(), v.rc).State, kStateConfigured);
    auto u = v.c->Uninstall(Bg(), Definition(), v.rc);
    ASSERT_EQ(u.State, kStateNotConfigured) << errors::TextOf(u.Err);
    const std::string removed = testsupport::ReadFile(v.cfg);
    if (same_after_removal) { EXPECT_EQ(removed, original); }
    EXPECT_EQ(removed.compare(0, 3, bom) == 0, original.compare(0, 3, bom) == 0) << removed;
  }
}

// An object written on one line gets the entry on that line, and removing
// the entry gives the file back byte for byte.
TEST(VSCode, ASingleLineFileComesBackAsItWas) {
  // The third text has a comma after its last server. The install has to fit the entry in beside
  // that comma, and the removal has to leave it where it was.
  for (const std::string& original : {
           std::string(R"({"servers": {"other": {"command": "x", "args": []}}})"),
           std::string("{\"servers\": {\"other\": {\"command\": \"x\", \"args\": []}}, \"inputs\": []}\n"),
           std::string(R"({"servers":{"other":{"command":"x","args":[]},}})"),
       }) {
    SCOPED_TRACE(original);
    VSCode v;
    v.Write(original);
    auto r = v.c->Install(Bg(), Definition(), v.rc);
    ASSERT_EQ(r.State, kStateConfigured) << errors::TextOf(r.Err);
    const std::string installed = testsupport::ReadFile(v.cfg);
    // Equal counts show that no line break was added, while still allowing the line feed that ends
    // the second text.
    EXPECT_EQ(std::count(installed.begin(), installed.end(), '\n'), std::count(original.begin(), original.end(), '\n'))
        << installed;
    auto u = v.c->Uninstall(Bg(), Definition(), v.rc);
    ASSERT_EQ(u.State, kStateNotConfigured) << errors::TextOf(u.Err);
    EXPECT_EQ(testsupport::ReadFile(v.cfg), original);
  }
}

// An empty "servers" object written "{}" gets the entry between its braces
// and no line breaks, and removing the entry gives the file back.
TEST(VSCode, AnEmptyServersObjectKeepsItsStyle) {
  for (const std::string& original : {
           std::string(R"({"servers": {}})"),
           std::string("{\"servers\": {}}\n"),
           std::string("{\n  \"servers\": {},\n  \"inputs\": []\n}\n"),
           std::string("{\n  \"servers\": { }\n}\n"),
           std::string("{\"servers\": {\t}, \"a\": 1}"),
       }) {
    SCOPED_TRACE(original);
    VSCode v;
    v.Write(original);
    auto r = v.c->Install(Bg(), Definition(), v.rc);
    ASSERT_EQ(r.State, kStateConfigured) << errors::TextOf(r.Err);
    const std::string installed = testsupport::ReadFile(v.cfg);
    EXPECT_EQ(std::count(installed.begin(), installed.end(), '\n'), std::count(original.begin(), original.end(), '\n'))
        << installed;
    // The name follows the brace directly, so a blank or tab that stood between the braces is
    // replaced and not kept in front of the entry.
    EXPECT_NE(installed.find("{\"orvane-lumetra\": {"), std::string::npos) << installed;
    auto u = v.c->Uninstall(Bg(), Definition(), v.rc);
    ASSERT_EQ(u.State, kStateNotConfigured) << errors::TextOf(u.Err);
    const std::string removed = testsupport::ReadFile(v.cfg);
    std::string expected = original;
    // Both patterns are three bytes long, which is the length replaced. The white space between
    // the braces was given up by the install, so "{ }" comes back as "{}" while the rest of the
    // file is unchanged.
    for (const char* blank : {"{ }", "{\t}"}) {
      if (auto at = expected.find(blank); at != std::string::npos) expected.replace(at, 3, "{}");
    }
    EXPECT_EQ(removed, expected);
  }
}

TEST(VSCode, RemovingTheOnlyServerLeavesAnEmptyObject) {
  VSCode v;
  // The command is spelled "/abs/./quvex", yet the entry counts as configured, so paths are
  // compared after cleaning and not as text. The comment and trailing commas inside the entry show
  // that removal also copes with one formatted by hand.
  v.Write("{\n  \"servers\": {\n    \"orvane-lumetra\": {\n      // ours\n      \"type\": \"stdio\",\n"
          "      \"command\": \"/abs/./quvex\",\n      \"args\": [\"mcp\", \"start\",],\n    },\n  },\n  \"x\": 1\n}\n");
  EXPECT_EQ(v.c->RegistrationState(Bg(), Definition(), v.rc).State, kStateConfigured);
  auto u = v.c->Uninstall(Bg(), Definition(), v.rc);
  ASSERT_EQ(u.State, kStateNotConfigured) << errors::TextOf(u.Err);
  EXPECT_EQ(ParseWithJSONCParser(v.cfg), R"({"servers":{},"x":1})");
}

TEST(VSCode, ServersMemberShapes) {
  {
    VSCode v;
    // A null section is treated as having no servers, and the install puts an object in its place,
    // ahead of "a". The comment after the comma must not disturb that.
    v.Write("{\"servers\": null, // none yet\n\"a\": 1}");
    EXPECT_EQ(v.c->RegistrationState(Bg(), Definition(), v.rc).State, kStateNotConfigured);
    ASSERT_EQ(v.c->Install(Bg(), Definition(), v.rc).State, kStateConfigured);
    EXPECT_EQ(ParseWithJSONCParser(v.cfg),
              R"({"servers":{"orvane-lumetra":{"type":"stdio","command":"/abs/quvex","args":["mcp","start"]}},"a":1})");
  }
  {
    VSCode v;
    // Unlike null, an array is a value of the wrong kind and is reported as unreadable.
    v.Write("{\"servers\": []}");
    auto s = v.c->RegistrationState(Bg(), Definition(), v.rc);
    EXPECT_EQ(s.State, kStateUnreadable);
    EXPECT_EQ(errors::TextOf(s.Err), "MCP client server configuration is not a JSON object");
  }
  {
    VSCode v;
    v.Write("[]");
    auto s = v.c->RegistrationState(Bg(), Definition(), v.rc);
    EXPECT_EQ(s.State, kStateUnreadable);
    EXPECT_EQ(errors::TextOf(s.Err), "MCP client configuration is not a JSON object");
    // Here the install fails before there is anything to write, but the error has the same type as
    // a failed write, so callers handle both alike.
    auto i = v.c->Install(Bg(), Definition(), v.rc);
    EXPECT_EQ(i.State, kStateUnreadable);
    EXPECT_NE(errors::As<configurationWriteFailure>(i.Err), nullptr);
  }
  {
    VSCode v;
    v.Write("{\"servers\": {\"orvane-lumetra\": {\"type\": \"sse\", \"command\": \"/abs/quvex\", \"args\": [\"mcp\", "
            "\"start\"], \"env\": {}}}}");
    auto s = v.c->RegistrationState(Bg(), Definition(), v.rc);
    EXPECT_EQ(s.State, kStateConflict);
    ASSERT_EQ(s.Differences.size(), 1u);  // an empty env is no difference
    EXPECT_EQ(s.Differences[0].Field, kFieldTransport);
    // An entry of the same name with other settings is not taken over: the install returns an
    // error for the caller to act on.
    auto i = v.c->Install(Bg(), Definition(), v.rc);
    EXPECT_EQ(errors::TextOf(i.Err), "MCP server \"orvane-lumetra\" has a conflicting configuration");
  }
}

TEST(VSCode, NamesWithSlashAndTildeAreEscaped) {
  // In a JSON pointer "/" separates levels and "~" starts an escape, so they become "~1" and "~0".
  // The tilde has to be replaced first: the other way round, the "~1" made from a slash would turn
  // into "~01".
  EXPECT_EQ(escapeJSONPointer("a/b~c"), "a~1b~0c");
  VSCode v;
  v.Write("{\"servers\": {\"x\": {\"command\": \"y\"}}}");
  auto def = Definition();
  // Both characters would mislead an unescaped pointer: the slash would look for a member "team",
  // and the literal "~1" would be read as another slash. Escaped, the name is "team~1quvex~01".
  def.Name = "team/quvex~1";
  ASSERT_EQ(v.c->Install(Bg(), def, v.rc).State, kStateConfigured);
  EXPECT_EQ(ParseWithJSONCParser(v.cfg),
            R"({"servers":{"x":{"command":"y"},"team/quvex~1":{"type":"stdio","command":"/abs/quvex","args":["mcp","start"]}}})");
  ASSERT_EQ(v.c->Uninstall(Bg(), def, v.rc).State, kStateNotConfigured);
  EXPECT_EQ(ParseWithJSONCParser(v.cfg), R"({"servers":{"x":{"command":"y"}}})");
}

TEST(VSCode, NothingIsWrittenWhenTheStateIsAlreadyRight) {
  VSCode v;
  // The entry has no "type", which still matches, so the install has no reason to add one.
  v.Write("{\"servers\": {\"orvane-lumetra\": {\"command\": \"/abs/quvex\", \"args\": [\"mcp\", \"start\"]}}}");
  struct stat before {};
  ::stat(v.cfg.c_str(), &before);
  const std::string text = testsupport::ReadFile(v.cfg);
  // File times can be coarse, so a rewrite straight after the first stat might carry the same time
  // and go unnoticed. The pause makes it show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(v.c->Install(Bg(), Definition(), v.rc).State, kStateConfigured);
  auto other = Definition();
  // Removing a name that is not there succeeds and must not touch the file either.
  other.Name = "absent";
  EXPECT_EQ(v.c->Uninstall(Bg(), other, v.rc).State, kStateNotConfigured);
  struct stat after {};
  ::stat(v.cfg.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A rewrite through a new file and a rename would change the inode even with identical contents,
  // so this catches what comparing the text cannot.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testsupport::ReadFile(v.cfg), text);
}

TEST(JSONC, PatchesAndPointers) {
  auto doc = jsonc::Document::Parse("{\"a\": [1, 2], \"b\": {}}");
  ASSERT_TRUE(doc.ok());
  // The operations apply in order: "-" appends, giving [1,2,3], and adding at index 0 shifts the
  // rest, giving [0,1,2,3].
  ASSERT_EQ(doc->ApplyPatch(R"([{"op":"add","path":"/a/-","value":3},{"op":"add","path":"/a/0","value":0}])"), nullptr);
  // Index 1 refers to the array as the previous patch left it, so the removal takes the 1 and
  // leaves [0,2,3].
  ASSERT_EQ(doc->ApplyPatch(R"([{"op":"add","path":"/b/k","value":{"x":[]}},{"op":"remove","path":"/a/1"}])"), nullptr);
  auto std = doc->ToStandard(doc->Root());
  EXPECT_EQ(std->dump(), R"({"a":[0,2,3],"b":{"k":{"x":[]}}})");
  // Removing something that does not exist is an error and not a silent success. The "move" below
  // is refused as well.
  EXPECT_NE(doc->ApplyPatch(R"([{"op":"remove","path":"/missing"}])"), nullptr);
  EXPECT_NE(doc->ApplyPatch(R"([{"op":"move","path":"/a"}])"), nullptr);
  // Comments are allowed but have to be closed; a missing colon and text after the value are
  // refused too.
  EXPECT_FALSE(jsonc::Document::Parse("{\"a\": 1 /* open").ok());
  EXPECT_FALSE(jsonc::Document::Parse("{\"a\" 1}").ok());
  EXPECT_FALSE(jsonc::Document::Parse("{} x").ok());
}

// Every string and number the strict reading takes, and only those, passes
// the document's own checks of them, wherever they stand: in a listed
// value, below a folded one, or as a member name.
TEST(JSONC, TokensAreRefusedExactlyAsTheStrictReadingRefusesThem) {
  // Near misses of the literals, number forms from other languages, and strings with bad escapes
  // or raw control characters, mixed with a few valid tokens.
  std::vector<std::string> tokens = {"null", "true", "false", "nul", "True", "nulll", "NaN", "Infinity", "-Infinity",
                                     "0x10", "1_000", "\"\\x41\"", "\"\\'\"", "\"\\U0041\"", "\"\\u00e9\"",
                                     "\"\\u00E9\"", "\"\\u00g9\"", "\"\\u12\"", "\"tab\there\"", "\"del\x7F\"",
                                     "\"nul\\u0000\""};
  // Numbers: every spelling of up to five of these characters.
  const std::string numberChars = "-019.eE+";
  // Starts from the empty spelling and grows by one character a round. Eight characters give 8 +
  // 64 + 512 + 4096 + 32768 = 37448 spellings.
  std::vector<std::string> numbers = {""};
  for (int len = 1; len <= 5; ++len) {
    std::vector<std::string> longer;
    for (const auto& n : numbers) {
      // Only the spellings of the previous length are extended, so none is made twice. The new
      // ones go into a separate list because appending to numbers inside this loop would
      // invalidate its iterators.
      if (n.size() + 1 != static_cast<size_t>(len)) continue;
      for (char c : numberChars) longer.push_back(n + c);
    }
    numbers.insert(numbers.end(), longer.begin(), longer.end());
  }
  for (const auto& n : numbers) {
    if (!n.empty()) tokens.push_back(n);
  }
  // Numbers too large for a double, and the largest that are not.
  for (const char* big : {"1e309", "-1e309", "1.8e308", "1.7e308", "1E+400", "1e-400"}) tokens.push_back(big);
  // A double reaches about 1.797e308, so 309 nines are too large while 308 nines, just under
  // 1e308, still fit. The last token shows that a fraction does not hide an integer part that is
  // too long.
  tokens.push_back(std::string(309, '9'));
  tokens.push_back(std::string(308, '9'));
  tokens.push_back(std::string(400, '9') + ".5");
  // Strings: every sequence of up to three of these pieces between quotes
  // (escapes cut short, lone and paired surrogates, overlong, surrogate and
  // out-of-range UTF-8, a control character).
  const std::vector<std::string> pieces = {"a",      "\\",         "\\u",          "d83d",         "\\ud83d",
                                           "\\ude00", "\\n",        "\\/",          "\xC3\xA9",     "\xC3",
                                           "\xA9",    "\xC0\xAF",   "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                           "\xF0\x9F\x98\x80", "\x01"};
  std::vector<std::string> bodies = {""};
  for (size_t from = 0, len = 1; len <= 3; ++len) {
    const size_t to = bodies.size();
    for (size_t i = from; i < to; ++i) {
      for (const auto& p : pieces) bodies.push_back(bodies[i] + p);
    }
    from = to;
  }
  for (const auto& b : bodies) tokens.push_back("\"" + b + "\"");
  size_t accepted = 0, refused = 0;
  for (const auto& tok : tokens) {
    // The strict reader's verdict is the expected value, so the test demands agreement and does
    // not itself list which tokens are valid.
    const bool strict = util::ParseJSON("[" + tok + "]").ok();
    strict ? ++accepted : ++refused;
    SCOPED_TRACE(tok);
    EXPECT_EQ(jsonc::Document::Parse("[" + tok + "]").ok(), strict);
    // The token sits two levels down here, and the comment at the end, which the strict reader
    // would not take, must not change the verdict.
    EXPECT_EQ(jsonc::Document::Parse("{\"a\": {\"b\": [1, " + tok + "]}} // after").ok(), strict);
    // Only a string can be a member name, so the other tokens skip this. The name is tried at the
    // root and again inside an array.
    if (tok[0] == '"') {
      EXPECT_EQ(jsonc::Document::Parse("{" + tok + ": 1}").ok(), strict);
      EXPECT_EQ(jsonc::Document::Parse("{\"a\": [{" + tok + ": 1}]}").ok(), strict);
    }
  }
  // Both sides of the line are well represented.
  EXPECT_GT(accepted, 1000u);
  // Without these bounds the test could pass with a strict reader that refused, or accepted,
  // nearly everything.
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace lumetra::mcpclientinstaller
