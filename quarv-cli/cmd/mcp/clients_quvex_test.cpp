// The agent-facing `mcp` commands through the real `quvex` and the daemon it
// starts, with a home of the test's own and the AI clients as small fake
// programs on PATH and configuration files in that home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lumetra::clitest::Output;
using lumetra::testsupport::ReadFile;
using lumetra::testsupport::WriteFile;

// Claude Code keeps its one entry in a file beside the script.
constexpr const char* kClaude = R"sh(state="$HOME/claude-entry"
case "$1 $2" in
  'mcp get')
    if [ -f "$state" ]; then
      printf 'orvane-lumetra:\n  Scope: User config\n  Type: stdio\n  Command: %s\n  Args: mcp start\n' "$(cat "$state")"
    else
      echo 'No MCP server found with name: orvane-lumetra' >&2; exit 1
    fi ;;
  'mcp add') printf '%s' "$9" > "$state" ;;
  'mcp remove') rm -f "$state" ;;
esac)sh";

// Codex answers its version, has no entry, and cannot add one.
constexpr const char* kFailingCodex = R"sh(if [ "$1" = --version ]; then echo 'codex-cli 0.50.0'; exit 0; fi
case "$1 $2" in
  'mcp get') echo 'Error: No MCP server named orvane-lumetra found.' >&2; exit 1 ;;
  'mcp add') echo 'codex: configuration is locked'; exit 3 ;;
esac)sh";

class MCPClientCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    env_["PATH"] = Home() + "/bin:/usr/bin:/bin";
    env_["NO_COLOR"] = "1";
    fs::create_directories(Home() + "/bin");
    fs::create_directories(Home() + "/.cursor");
    port_ = std::to_string(lumetra::testsupport::FreePort());
    exe_ = fs::canonical(QUVEX_BINARY).string();
  }
  void TearDown() override { Run({"daemon", "stop", "--force"}); }

  std::string Home() const { return dir_.Join("home"); }
  std::string CursorFile() const { return Home() + "/.cursor/mcp.json"; }

  // quvex on the test's daemon port, with env_ changed by `env` (an empty
  // value removes a variable).
  Output Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    lumetra::clitest::RunOptions o;
    o.workdir = dir_.Join("work");
    o.env = env_;
    for (const auto& [k, v] : env) {
      if (v.empty())
        o.env.erase(k);
      else
        o.env[k] = v;
    }
    o.close_stdin = true;
    o.scratch = dir_.path();
    std::vector<std::string> all = {"-p", port_};
    all.insert(all.end(), args.begin(), args.end());
    return lumetra::clitest::RunProgram(QUVEX_BINARY, all, o);
  }

  void Program(const std::string& name, const std::string& body) {
    const std::string p = Home() + "/bin/" + name;
    WriteFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  static nlohmann::json Envelope(const Output& r) {
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  lumetra::clitest::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string port_;
  std::string exe_;
};

TEST_F(MCPClientCommands, InstallStatusAndUninstallCursorKeepTheFileIntact) {
  Program("cursor", "exit 0");
  WriteFile(CursorFile(), R"({"theme":"dark","mcpServers":{"other":{"command":"/bin/other","args":["x"]}}})");

  Output in = Run({"mcp", "install", "cursor"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  EXPECT_EQ(in.out, "");
  EXPECT_THAT(in.err, EndsWith("Adding Orvane Lumetra MCP to cursor - done\n"));
  auto doc = nlohmann::json::parse(ReadFile(CursorFile()));
  EXPECT_EQ(doc["mcpServers"]["orvane-lumetra"], nlohmann::json({{"command", exe_}, {"args", {"mcp", "start"}}}));
  EXPECT_EQ(doc["mcpServers"]["other"], nlohmann::json({{"command", "/bin/other"}, {"args", {"x"}}}));
  EXPECT_EQ(doc["theme"], "dark");

  Output status = Run({"mcp", "status", "cursor"});
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(status.out, "Client:                     Cursor\n"
                        "Client ID:                  cursor\n"
                        "Detected:                   true\n"
                        "Executable:                 " + Home() + "/bin/cursor\n"
                        "Configuration file:         " + CursorFile() + " (auto-detected)\n"
                        "Orvane Lumetra MCP status:  \u2713 configured\n");
  EXPECT_EQ(status.err, "");

  Output again = Run({"--json", "mcp", "install", "cursor"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "");
  auto j = Envelope(again);
  EXPECT_EQ(j["data"][0]["outcome"], "already_configured");
  EXPECT_EQ(j["data"][0]["client"]["registration_state"], "configured");

  Output out = Run({"mcp", "uninstall", "cursor"});
  ASSERT_EQ(out.code, 0) << out.out;
  EXPECT_THAT(out.err, EndsWith("Removing Orvane Lumetra MCP from cursor - done\n"));
  doc = nlohmann::json::parse(ReadFile(CursorFile()));
  EXPECT_FALSE(doc["mcpServers"].contains("orvane-lumetra"));
  EXPECT_EQ(doc["mcpServers"]["other"], nlohmann::json({{"command", "/bin/other"}, {"args", {"x"}}}));
  EXPECT_EQ(doc["theme"], "dark");
  Output absent = Run({"--json", "mcp", "uninstall", "cursor"});
  EXPECT_EQ(Envelope(absent)["data"][0]["outcome"], "already_absent");
}

TEST_F(MCPClientCommands, StatusOverviewJSONAndColours) {
  Program("cursor", "exit 0");
  Program("claude", kClaude);
  Output j = Run({"mcp", "status", "--json"});
  ASSERT_EQ(j.code, 0) << j.out << j.err;
  EXPECT_EQ(j.err, "");
  auto e = Envelope(j);
  EXPECT_EQ(e["code"], "0");
  EXPECT_EQ(e["data"]["server"], nlohmann::json({{"name", "orvane-lumetra"}, {"command", exe_}, {"args", {"mcp", "start"}}}));
  std::vector<std::string> ids;
  for (const auto& c : e["data"]["clients"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"antigravity", "claude-code", "claude-desktop", "codex", "cursor", "vscode"}));
  EXPECT_EQ(e["data"]["clients"][4]["detected"], true);
  EXPECT_EQ(e["data"]["clients"][4]["registration_state"], "not_configured");

  WriteFile(CursorFile(), R"({"mcpServers":{"orvane-lumetra":{"command":"/old/quvex","args":["mcp","start"]}}})");
  Output text = Run({"mcp", "status"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "  CLIENT       ORVANE LUMETRA MCP\n"
            "\u2013 claude-code  not configured\n"
            "\u2717 cursor       conflict - run \"quvex mcp doctor cursor\" to diagnose\n"
            "\n"
            "Supported MCP clients not detected:\n"
            "  antigravity\n"
            "  claude-desktop\n"
            "  codex\n"
            "  vscode\n"
            "\n"
            "Run \"quvex mcp doctor <client>\" for setup instructions.\n");
  EXPECT_THAT(text.err, EndsWith("Detected MCP clients:\n"));

  // Colours: off through the environment only; a file as output keeps them.
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  Output dumb = Run({"mcp", "status"}, {{"NO_COLOR", ""}, {"TERM", "dumb"}});
  EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos) << dumb.out;
  Output coloured = Run({"mcp", "status"}, {{"NO_COLOR", ""}});
  EXPECT_THAT(coloured.out, HasSubstr("\x1b[31m\u2717\x1b[0m cursor"));
  Output forced = Run({"mcp", "status"}, {{"FORCE_COLOR", "1"}});
  EXPECT_THAT(forced.out, HasSubstr("\x1b[31m\u2717\x1b[0m cursor"));
}

TEST_F(MCPClientCommands, StatusOfOneClientShowsConflictsAndParserErrors) {
  Program("cursor", "exit 0");
  WriteFile(CursorFile(), R"({"mcpServers":{"orvane-lumetra":{"command":"/old/quvex","args":["serve"]}}})");
  Output conflict = Run({"mcp", "status", "cursor"});
  EXPECT_EQ(conflict.code, 0) << conflict.out;
  EXPECT_THAT(conflict.out, HasSubstr("Orvane Lumetra MCP status:  \u2717 conflict\n"
                                      "  [Error]: The MCP client `Cursor` already has a different `orvane-lumetra` "
                                      "server configuration.\n"));
  EXPECT_THAT(conflict.out, HasSubstr("  [Code]: engine.mcp_registration.CONFIG_CONFLICT\n  Details:\n"
                                      "    The configured MCP command is `/old/quvex`; expected `" + exe_ + "`.\n"
                                      "    The configured MCP arguments are `"));
  EXPECT_EQ(conflict.err, "");

  WriteFile(CursorFile(), "{not json");
  Output broken = Run({"mcp", "status", "cursor"});
  EXPECT_EQ(broken.code, 0) << broken.out;
  EXPECT_THAT(broken.out, HasSubstr("Orvane Lumetra MCP status:  \u2717 unreadable\n"));
  EXPECT_THAT(broken.out, HasSubstr("  [Code]: engine.mcp_registration.CONFIG_READ_FAILED\n"));
  EXPECT_THAT(broken.out, HasSubstr("  Details:\n    Could not parse JSON: "));

  Output unknown = Run({"mcp", "status", "cursor", "extra"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "unknown command \"extra\" for \"quvex mcp status cursor\"\n");
}

TEST_F(MCPClientCommands, InstallAllReportsTheFailingClientCommand) {
  Program("claude", kClaude);
  Program("codex", kFailingCodex);
  Output j = Run({"--json", "mcp", "install", "--all"});
  EXPECT_EQ(j.code, 1) << j.out << j.err;
  EXPECT_EQ(j.err, "");
  auto e = Envelope(j);
  EXPECT_EQ(e["code"], "-1");
  EXPECT_EQ(e["error"]["message_code"], "engine.mcp_registration.CLIENT_COMMAND_FAILED");
  EXPECT_EQ(e["error"]["metadata"]["commandError"], "exit status 3");
  ASSERT_EQ(e["data"].size(), 2u);
  EXPECT_EQ(e["data"][0]["client"]["id"], "claude-code");
  EXPECT_EQ(e["data"][0]["outcome"], "installed");
  const auto& failed = e["data"][1];
  EXPECT_EQ(failed["client"]["id"], "codex");
  EXPECT_EQ(failed["client"]["name"], "");
  EXPECT_EQ(failed["client"]["detected"], false);
  EXPECT_EQ(failed["client"]["registration_state"], "");
  EXPECT_THAT(failed["client"]["error"].get<std::string>(),
              StartsWith("engine.mcp_registration.CLIENT_COMMAND_FAILED: "));
  EXPECT_FALSE(failed.contains("outcome"));
  EXPECT_EQ(ReadFile(Home() + "/claude-entry"), exe_);

  ASSERT_EQ(Run({"mcp", "uninstall", "claude-code"}).code, 0);
  Output text = Run({"mcp", "install", "--all"});
  EXPECT_EQ(text.code, 1);
  EXPECT_THAT(text.err, HasSubstr("Adding Orvane Lumetra MCP to claude-code - done\n"));
  EXPECT_THAT(text.err, HasSubstr("Adding Orvane Lumetra MCP to codex - failed\n"));
  EXPECT_THAT(text.out, StartsWith("codex:\n  [Error]: The MCP client `Codex` could not update its server "
                                   "configuration.\n"));
  EXPECT_THAT(text.out, EndsWith("  [Code]: engine.mcp_registration.CLIENT_COMMAND_FAILED\n"
                                 "  Command error:\nexit status 3\n"
                                 "  Command output:\ncodex: configuration is locked\n\n"));
  EXPECT_THAT(text.out, Not(HasSubstr("claude-code")));
}

TEST_F(MCPClientCommands, NothingToInstallOrRemove) {
  Output in = Run({"mcp", "install", "--all"});
  EXPECT_EQ(in.code, 0) << in.out << in.err;
  EXPECT_EQ(in.out, "No MCP clients are available for installation.\n");
  EXPECT_THAT(in.err, HasSubstr("Detecting available MCP clients..."));
  EXPECT_THAT(in.err, EndsWith("\x1b[A\x1b[K"));
  Output out = Run({"mcp", "uninstall", "--all"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "No MCP clients are available for removal.\n");
  EXPECT_THAT(out.err, HasSubstr("Detecting configured MCP clients..."));
  Output j = Run({"mcp", "install", "--all", "--json"});
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(j.err, "");
  auto e = Envelope(j);
  EXPECT_EQ(e["code"], "0");
  EXPECT_EQ(e["data"], nlohmann::json::array());
}

TEST_F(MCPClientCommands, DoctorThroughTheDaemon) {
  // Not there: one check, even though the file holds the entry.
  WriteFile(CursorFile(), R"({"mcpServers":{"orvane-lumetra":{"command":")" + exe_ + R"(","args":["mcp","start"]}}})");
  Output missing = Run({"mcp", "doctor", "cursor"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out,
            "Checking Cursor MCP setup...\n\n"
            "\u2717 MCP client: Cursor was not detected.\n"
            "  Checked:\n    cursor on PATH\n    /usr/bin/cursor\n    /usr/local/bin/cursor\n"
            "  Next step:\n    Install Cursor in one of the locations above.\n"
            "\nCursor is not ready to use Orvane Lumetra MCP.\n");
  // In red when colours are on.
  Output red = Run({"mcp", "doctor", "cursor"}, {{"NO_COLOR", ""}});
  EXPECT_THAT(red.out, EndsWith("\x1b[31mCursor is not ready to use Orvane Lumetra MCP.\x1b[0m\n"));

  Program("cursor", "exit 0");
  Output ready = Run({"mcp", "doctor", "cursor"});
  EXPECT_EQ(ready.code, 0) << ready.out;
  EXPECT_EQ(ready.out, "Checking Cursor MCP setup...\n\n"
                       "\u2713 MCP client: Cursor was detected.\n"
                       "  Executable: " + Home() + "/bin/cursor\n"
                       "  Configuration file: " + CursorFile() + " (auto-detected)\n"
                       "\u2713 Orvane Lumetra MCP: configured.\n"
                       "\nCursor is ready to use Orvane Lumetra MCP.\n");

  WriteFile(CursorFile(), "{}");
  Output absent = Run({"mcp", "doctor", "cursor"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_THAT(absent.out, HasSubstr("\u2717 Orvane Lumetra MCP: not configured.\n  Next step:\n"
                                    "    quvex mcp install cursor\n"));

  WriteFile(CursorFile(), R"({"mcpServers":{"orvane-lumetra":{"command":"/old/quvex","args":["serve"]}}})");
  Output conflict = Run({"mcp", "doctor", "cursor"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_THAT(conflict.out, HasSubstr("  Details:\n    The configured MCP command is `/old/quvex`; expected `" +
                                      exe_ + "`.\n    The configured MCP arguments are `"));
  EXPECT_THAT(conflict.out, HasSubstr("  Next step:\n    Review the client's MCP configuration and remove or rename "
                                      "the existing `orvane-lumetra` entry before trying again.\n"));

  WriteFile(CursorFile(), "{not json");
  Output broken = Run({"mcp", "doctor", "cursor"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.out, HasSubstr("  Error code: engine.mcp_registration.CONFIG_READ_FAILED\n  Detail: "));

  Program("code", "echo 1.98.2; echo 0123abc; echo x64");
  Output old = Run({"mcp", "doctor", "vscode"});
  EXPECT_EQ(old.code, 1);
  EXPECT_THAT(old.out, HasSubstr("\u2717 MCP client: VS Code is not compatible.\n"
                                 "  Error: The installed MCP client `VS Code` is not compatible.\n"));
  EXPECT_THAT(old.out, HasSubstr("  Executable: " + Home() + "/bin/code\n"
                                 "  Error code: engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED\n"
                                 "  Next step:\n    Update VS Code to version `1.99.0` or later, then try again.\n"));
  EXPECT_THAT(old.out, Not(HasSubstr("Orvane Lumetra MCP:")));  // no registration check

  Output j = Run({"--json", "mcp", "doctor", "vscode"});
  EXPECT_EQ(j.code, 1);
  EXPECT_EQ(j.err, "");
  auto e = Envelope(j);
  EXPECT_EQ(e["code"], "-1");
  EXPECT_EQ(e["error"]["message_code"], "cli.cmd.mcp.doctor.FAILED");
  EXPECT_EQ(e["data"]["client_id"], "vscode");
  EXPECT_EQ(e["data"]["ready"], false);
  EXPECT_EQ(e["data"]["checks"][0]["diagnostic"]["message_code"], "engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED");

  Output help = Run({"mcp", "doctor"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("Check MCP setup for VS Code."));
}

// The AI clients that keep their servers in a JSON file of the home, each
// made detectable the way this machine finds it.
struct FileClient {
  std::string id;
  std::string file;  // below the home
  std::string program;
  std::string program_body;
  std::string presence;  // a folder whose presence detects the client
};

std::vector<FileClient> FileClients() {
  return {
      {"cursor", ".cursor/mcp.json", "cursor", "exit 0", ""},
      {"vscode", ".config/Code/User/mcp.json", "code", "echo 1.104.0; echo 0123abc; echo x64", ""},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", "claude-desktop", "exit 0", ""},
      {"antigravity", ".gemini/config/mcp_config.json", "", "", ".gemini/antigravity"},
  };
}

// A client's file that is a link into the user's dotfiles stays a link: the
// file it names is edited in place of it, keeps its mode and the rest of its
// content, and a link naming nothing is refused by name.
TEST_F(MCPClientCommands, InstallAndUninstallEditTheFileALinkNames) {
  for (const auto& c : FileClients()) {
    SCOPED_TRACE(c.id);
    if (!c.program.empty()) Program(c.program, c.program_body);
    if (!c.presence.empty()) fs::create_directories(Home() + "/" + c.presence);
    const std::string path = Home() + "/" + c.file;
    const std::string target = Home() + "/dotfiles/" + c.id + ".json";
    fs::create_directories(fs::path(path).parent_path());
    fs::create_directories(Home() + "/dotfiles");
    WriteFile(target, R"({"theme":"dark"})");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_symlink("../dotfiles/" + c.id + ".json", path);
    if (c.file.find('/') != c.file.rfind('/')) {
      fs::remove(path);
      fs::create_symlink(target, path);
    }

    Output in = Run({"mcp", "install", c.id});
    ASSERT_EQ(in.code, 0) << in.out << in.err;
    EXPECT_TRUE(fs::is_symlink(path));
    auto doc = nlohmann::json::parse(ReadFile(target));
    EXPECT_EQ(doc["theme"], "dark");
    const char* section = c.id == "vscode" ? "servers" : "mcpServers";
    EXPECT_EQ(doc[section]["orvane-lumetra"]["command"], exe_) << doc.dump();
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));

    Output status = Run({"mcp", "status", c.id});
    EXPECT_THAT(status.out, HasSubstr("status:  \u2713 configured\n")) << status.out;

    Output out = Run({"mcp", "uninstall", c.id});
    ASSERT_EQ(out.code, 0) << out.out << out.err;
    EXPECT_TRUE(fs::is_symlink(path));
    doc = nlohmann::json::parse(ReadFile(target));
    EXPECT_FALSE(doc[section].contains("orvane-lumetra")) << doc.dump();
    EXPECT_EQ(doc["theme"], "dark");

    fs::remove(target);
    Output dangling = Run({"mcp", "install", c.id});
    EXPECT_EQ(dangling.code, 1) << dangling.out << dangling.err;
    EXPECT_THAT(dangling.out, HasSubstr(path + " is a symbolic link to ")) << dangling.out;
    EXPECT_THAT(dangling.out, HasSubstr(c.id + ".json, which does not exist"));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_FALSE(fs::exists(target));
  }
}

// A FIFO (or a device) at a client's path is refused at once by every
// command that reads it, and does not block the commands after it.
TEST_F(MCPClientCommands, AFIFOOrADeviceAtTheClientsPathIsRefusedWithoutWaiting) {
  Program("cursor", "exit 0");
  ASSERT_EQ(::mkfifo(CursorFile().c_str(), 0600), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Output in = Run({"mcp", "install", "cursor"});
    EXPECT_EQ(in.code, 1) << in.out << in.err;
    EXPECT_THAT(in.out, HasSubstr(CursorFile() + " is not a regular file (it is a FIFO)"));
    Output status = Run({"mcp", "status", "cursor"});
    EXPECT_THAT(status.out, HasSubstr("\u2717 unreadable\n")) << status.out;
    EXPECT_THAT(status.out, HasSubstr("is not a regular file (it is a FIFO)"));
    Output doctor = Run({"mcp", "doctor", "cursor"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_THAT(doctor.out, HasSubstr("is not a regular file (it is a FIFO)")) << doctor.out;
    Output out = Run({"mcp", "uninstall", "cursor"});
    EXPECT_EQ(out.code, 1);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(CursorFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  fs::remove(CursorFile());
  fs::create_symlink("/dev/zero", CursorFile());
  Output device = Run({"mcp", "install", "cursor"});
  EXPECT_EQ(device.code, 1);
  EXPECT_THAT(device.out, HasSubstr(CursorFile() + " is not a regular file (it is a character device)")) << device.out;
  fs::remove(CursorFile());
  ASSERT_EQ(Run({"mcp", "install", "cursor"}).code, 0);
}

// A file its owner made read-only is left alone, with a message that says
// why; a writable one keeps its mode.
TEST_F(MCPClientCommands, AReadOnlyClientFileIsRefused) {
  Program("cursor", "exit 0");
  const std::string original = R"({"mcpServers":{}})";
  WriteFile(CursorFile(), original);
  ASSERT_EQ(::chmod(CursorFile().c_str(), 0444), 0);
  Output in = Run({"mcp", "install", "cursor"});
  EXPECT_EQ(in.code, 1) << in.out << in.err;
  EXPECT_THAT(in.out, HasSubstr(CursorFile() + " is read-only (mode 0444): its owner does not allow it to be changed"));
  EXPECT_EQ(ReadFile(CursorFile()), original);
  EXPECT_EQ(fs::status(CursorFile()).permissions(), fs::perms(0444));
}

// Run as root with the user's home, an install keeps the user's file the
// user's: owner, group and mode stay, so that the user can still read it.
TEST_F(MCPClientCommands, RootKeepsTheOwnerOfTheUsersClientFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  Program("cursor", "exit 0");
  const uid_t user = 65534;
  WriteFile(CursorFile(), R"({"theme":"dark"})");
  ASSERT_EQ(::chown(CursorFile().c_str(), user, user), 0);
  ASSERT_EQ(::chmod(CursorFile().c_str(), 0600), 0);
  Output in = Run({"mcp", "install", "cursor"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  struct stat st {};
  ASSERT_EQ(::stat(CursorFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, user);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(ReadFile(CursorFile()), HasSubstr("orvane-lumetra"));
  Output out = Run({"mcp", "uninstall", "cursor"});
  ASSERT_EQ(out.code, 0) << out.out << out.err;
  ASSERT_EQ(::stat(CursorFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
}

// A client file of 100,000 nested lists is unreadable to status, doctor
// and install alike, and the daemon that read it goes on serving.
TEST_F(MCPClientCommands, ADeeplyNestedClientFileLeavesTheDaemonRunning) {
  Program("cursor", "exit 0");
  const std::string deep = "{\"mcpServers\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  WriteFile(CursorFile(), deep);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mcp", "status", "cursor"}, {"mcp", "doctor", "cursor"}, {"mcp", "install", "cursor"}}) {
    SCOPED_TRACE(args[1]);
    Output r = Run(args);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Socket closed"))) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("nesting deeper than 512 levels")) << r.out << r.err;
  }
  EXPECT_EQ(ReadFile(CursorFile()), deep);
  // A later request is served as usual.
  WriteFile(CursorFile(), "{}");
  Output in = Run({"mcp", "install", "cursor"});
  EXPECT_EQ(in.code, 0) << in.out << in.err;
}

// A client folder linked into the dotfiles whose file is a relative link:
// the link is read from the folder it really lies in, so the entry lands in
// the file the client reads, and a file of the same name beside the folder
// link is left alone.
TEST_F(MCPClientCommands, ARelativeLinkInALinkedClientFolderEditsTheFileItNames) {
  Program("cursor", "exit 0");
  fs::remove_all(Home() + "/.cursor");
  const std::string dotfiles = Home() + "/dotfiles";
  fs::create_directories(dotfiles + "/cursor");
  fs::create_directories(dotfiles + "/shared");
  fs::create_directories(Home() + "/shared");
  WriteFile(dotfiles + "/shared/mcp.json", R"({"theme":"dark"})");
  WriteFile(Home() + "/shared/mcp.json", "{}");
  fs::create_symlink("dotfiles/cursor", Home() + "/.cursor");
  fs::create_symlink("../shared/mcp.json", dotfiles + "/cursor/mcp.json");

  Output in = Run({"mcp", "install", "cursor"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  auto doc = nlohmann::json::parse(ReadFile(dotfiles + "/shared/mcp.json"));
  EXPECT_EQ(doc["mcpServers"]["orvane-lumetra"]["command"], exe_) << doc.dump();
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(ReadFile(Home() + "/shared/mcp.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(dotfiles + "/cursor/mcp.json"));
  Output status = Run({"mcp", "status", "cursor"});
  EXPECT_THAT(status.out, HasSubstr("status:  \u2713 configured\n")) << status.out;
}

// Root with the user's home (sudo -E): no link the user planted is
// followed, so no file of root's is read or rewritten; the folders and files
// root makes in that home are the user's.
TEST_F(MCPClientCommands, RootWithTheUsersHomeFollowsNoLinkTheUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
  Program("cursor", "exit 0");
  const uid_t user = 65534;
  const std::string vault = dir_.Join("vault");
  fs::create_directories(vault);
  ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
  const std::string secret = vault + "/mcp.json";
  const std::string original = "root:x:0:0::/root:/bin/sh\n";
  WriteFile(secret, original);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string link;  // in the home
    std::string to;
  };
  const std::vector<Case> cases = {
      {"file link", ".cursor/mcp.json", secret},
      {"relative file link", ".cursor/mcp.json", "../../vault/mcp.json"},
      {"folder link", ".cursor", vault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() + "/.cursor");
    if (c.link != ".cursor") fs::create_directories(Home() + "/.cursor");
    fs::create_symlink(c.to, Home() + "/" + c.link);
    ASSERT_EQ(::chown(Home().c_str(), user, user), 0);
    if (c.link != ".cursor") { ASSERT_EQ(::chown((Home() + "/.cursor").c_str(), user, user), 0); }
    ASSERT_EQ(::lchown((Home() + "/" + c.link).c_str(), user, user), 0);
    Output in = Run({"mcp", "install", "cursor"});
    EXPECT_EQ(in.code, 1) << in.out << in.err;
    EXPECT_THAT(in.out, HasSubstr("is a symbolic link that user 65534 controls")) << in.out;
    EXPECT_EQ(ReadFile(secret), original);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  fs::create_directories(Home() + "/.gemini/antigravity");
  ASSERT_EQ(::chown((Home() + "/.gemini").c_str(), user, user), 0);
  Output in = Run({"mcp", "install", "antigravity"});
  ASSERT_EQ(in.code, 0) << in.out << in.err;
  for (const std::string& p : {Home() + "/.gemini/config", Home() + "/.gemini/config/mcp_config.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user) << p;
  }
}

// Output past the 64 KiB a command's capture keeps: its end is what the
// user sees, with the number of bytes left out counted from its start, and
// a byte that is not UTF-8 is shown as U+FFFD.
TEST_F(MCPClientCommands, AFailingClientCommandsLastLineSurvivesAHugeOutput) {
  Program("codex", R"sh(if [ "$1" = --version ]; then echo 'codex-cli 0.50.0'; exit 0; fi
case "$1 $2" in
  'mcp get') echo 'Error: No MCP server named orvane-lumetra found.' >&2; exit 1 ;;
  'mcp add') head -c 70000 /dev/zero | tr '\0' 'x'; printf '\nbad \377 byte\ncodex: configuration is locked\n'; exit 3 ;;
esac)sh");
  Output in = Run({"mcp", "install", "codex"});
  EXPECT_EQ(in.code, 1) << in.out << in.err;
  // The replaced byte takes three: two more bytes of the start are left out
  // for what is shown to stay within 1,024 bytes.
  const size_t total = 70000 + 1 + 11 + 31;
  EXPECT_THAT(in.out, HasSubstr("[the first " + std::to_string(total - 1024 + 2) + " bytes of the output are left out]\n"))
      << in.out.substr(0, 2000);
  EXPECT_THAT(in.out, EndsWith("bad \xef\xbf\xbd byte\ncodex: configuration is locked\n\n")) << in.out.substr(0, 2000);
}

// Outputs whose escaped or replaced spelling is several times their size:
// each reaches the user whole (or its end after the note), in text and in
// JSON, with the failure's own status and no transport error.
TEST_F(MCPClientCommands, AFailingClientCommandsOutputArrivesOnceWhateverItsBytes) {
  auto times = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string output;
    std::string shown;  // what follows "Command output:"
  };
  const std::vector<Case> cases = {
      {"1,020 bytes of CJK", times("\xe6\xbc\xa2\xe5\xad\x97", 170), times("\xe6\xbc\xa2\xe5\xad\x97", 170)},
      {"1,000 bytes of emoji", times("\xf0\x9f\x98\x80", 250), times("\xf0\x9f\x98\x80", 250)},
      {"2,000 bytes of short lines", times("xyz\n", 499) + "end\n",
       "[the first 976 bytes of the output are left out]\n" + times("xyz\n", 255) + "end\n"},
      {"an invalid byte", "bad \377 byte\n", "bad " + fffd + " byte\n"},
      {"1,024 invalid bytes", std::string(1024, '\377'),
       "[the first 683 bytes of the output are left out]\n" + times(fffd, 341)},
  };
  Program("codex", R"sh(if [ "$1" = --version ]; then echo 'codex-cli 0.50.0'; exit 0; fi
case "$1 $2" in
  'mcp get') echo 'Error: No MCP server named orvane-lumetra found.' >&2; exit 1 ;;
  'mcp add') cat "$HOME/said"; exit 3 ;;
esac)sh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Home() + "/said", c.output);
    Output in = Run({"mcp", "install", "codex"});
    EXPECT_EQ(in.code, 1) << in.out << in.err;
    EXPECT_THAT(in.out + in.err, Not(HasSubstr("metadata")));
    const std::string tail = c.shown.back() == '\n' ? c.shown : c.shown + "\n";
    EXPECT_THAT(in.out, HasSubstr("  [Code]: engine.mcp_registration.CLIENT_COMMAND_FAILED\n")) << in.out;
    EXPECT_THAT(in.out, EndsWith("  Command error:\nexit status 3\n  Command output:\n" + tail + "\n")) << in.out;

    Output j = Run({"--json", "mcp", "install", "codex"});
    EXPECT_EQ(j.code, 1);
    auto e = Envelope(j);
    EXPECT_EQ(e["error"]["message_code"], "engine.mcp_registration.CLIENT_COMMAND_FAILED") << j.out;
    EXPECT_EQ(e["error"]["metadata"]["commandError"], "exit status 3") << j.out;
    EXPECT_EQ(e["error"]["metadata"]["commandOutput"], c.shown) << j.out;
    EXPECT_EQ(e["grpc_info"]["grpc_code"], "FailedPrecondition") << j.out;
    EXPECT_EQ(e["data"][0]["client"]["id"], "codex") << j.out;
  }
}

// A client command that says kilobytes before it fails: the user still gets
// "Command error" and "Command output", the output's end with a line saying
// what was left out; a failing `mcp get` shows the client's own words.
TEST_F(MCPClientCommands, ALongFailingClientCommandStillShowsItsOutput) {
  Program("codex", R"sh(if [ "$1" = --version ]; then echo 'codex-cli 0.50.0'; exit 0; fi
case "$1 $2" in
  'mcp get') if [ -f "$HOME/broken" ]; then echo 'Error: ~/.codex/config.toml: invalid table at line 3' >&2; exit 1; fi
    echo 'Error: No MCP server named orvane-lumetra found.' >&2; exit 1 ;;
  'mcp add') i=0; while [ $i -lt 200 ]; do echo "codex: migrating profile $i of 200"; i=$((i+1)); done
    echo 'codex: configuration is locked' >&2; exit 3 ;;
esac)sh");
  Output in = Run({"mcp", "install", "codex"});
  EXPECT_EQ(in.code, 1) << in.out << in.err;
  EXPECT_THAT(in.out, Not(HasSubstr("metadata")));
  EXPECT_THAT(in.out, HasSubstr("  [Code]: engine.mcp_registration.CLIENT_COMMAND_FAILED\n"
                                "  Command error:\nexit status 3\n"
                                "  Command output:\n[the first "));
  EXPECT_THAT(in.out, HasSubstr(" bytes of the output are left out]\n"));
  EXPECT_THAT(in.out, EndsWith("codex: migrating profile 199 of 200\ncodex: configuration is locked\n\n"));
  EXPECT_THAT(in.out, Not(HasSubstr("profile 0 of 200")));

  Output j = Run({"--json", "mcp", "install", "codex"});
  EXPECT_EQ(j.code, 1);
  auto e = Envelope(j);
  EXPECT_EQ(e["error"]["message_code"], "engine.mcp_registration.CLIENT_COMMAND_FAILED") << j.out;
  EXPECT_EQ(e["error"]["metadata"]["commandError"], "exit status 3");
  EXPECT_THAT(e["error"]["metadata"]["commandOutput"].get<std::string>(),
              EndsWith("codex: configuration is locked\n"));

  WriteFile(Home() + "/broken", "");
  Output status = Run({"mcp", "status", "codex"});
  EXPECT_THAT(status.out, HasSubstr("\u2717 unreadable\n")) << status.out;
  EXPECT_THAT(status.out, HasSubstr("Error: ~/.codex/config.toml: invalid table at line 3")) << status.out;
}

// Every mcp client command with --json: one envelope line on standard
// output, nothing drawn on standard error, and the exit status of the rule.
TEST_F(MCPClientCommands, JSONSweep) {
  Program("cursor", "exit 0");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error_code;
  };
  const std::vector<Case> cases = {
      {{"mcp", "status"}, 0, ""},
      {{"mcp", "status", "cursor"}, 0, ""},
      {{"mcp", "install", "cursor"}, 0, ""},
      {{"mcp", "doctor", "cursor"}, 0, ""},
      {{"mcp", "install", "--all"}, 0, ""},
      {{"mcp", "uninstall", "--all"}, 0, ""},
      {{"mcp", "uninstall", "cursor"}, 0, ""},
      {{"mcp", "doctor", "cursor"}, 1, "cli.cmd.mcp.doctor.FAILED"},
      {{"mcp", "install", "codex"}, 1, "engine.mcp_registration.CLIENT_UNAVAILABLE"},
      {{"mcp", "install", "cursor", "--all"}, 1, "cli.cmd.mcp.common.CLIENT_AND_ALL"},
      {{"mcp", "install", "claude"}, 1, ""},
      {{"mcp", "status", "cursor", "extra"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output r = Run(args, {{"NO_COLOR", ""}});
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.err, "");
    auto e = Envelope(r);
    EXPECT_EQ(e["code"], c.code == 0 ? "0" : "-1");
    for (const char* key : {"code", "error", "data", "grpc_info"}) EXPECT_TRUE(e.contains(key)) << key;
    if (!c.error_code.empty()) {
      EXPECT_EQ(e["error"]["message_code"], c.error_code);
    }
  }
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The memory this machine can still hand out, in KiB (MemAvailable).
long AvailableKiB() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::stol(line.substr(13));
  }
  return -1;
}

// Whether `after` is `before` with one span inserted somewhere; the span
// in `inserted`.
bool OneInsertion(const std::string& before, const std::string& after, std::string& inserted) {
  if (after.size() < before.size()) return false;
  size_t prefix = 0;
  while (prefix < before.size() && before[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < before.size() - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  if (prefix + suffix != before.size()) return false;
  inserted = after.substr(prefix, after.size() - before.size());
  return true;
}

// A client's file of some tens of MB: what the client keeps beside its
// servers (the bulk), then a few thousand servers. Strict JSON, compact and
// in name order for the clients whose file is rewritten that way; with
// comments and trailing commas for VS Code, whose file is edited in place.
std::string LargeClientFile(bool jsonc, size_t bulk_bytes) {
  std::string out;
  out.reserve(bulk_bytes + (size_t{2} << 20));
  const std::string nl = jsonc ? "\n" : "", sp = jsonc ? " " : "";
  out += jsonc ? "// kept by hand\n{\n  \"inputs\": [\n" : "{\"history\":[";
  for (size_t i = 0; out.size() < bulk_bytes; ++i) {
    if (i > 0) out += "," + nl;
    if (jsonc) out += "    /* entry " + std::to_string(i) + " */ ";
    out += "{\"id\":" + sp + std::to_string(i) + ",\"path\":" + sp + "\"/home/u/project-" + std::to_string(i) +
           "\",\"when\":" + sp + "1.50E+3,\"big\":" + sp + "123456789012345678901234567890,\"tags\":[\"a\",\"b\",{\"x\":" +
           sp + "[1,2,3]}]}";
  }
  out += jsonc ? ",\n  ],\n  \"servers\": {\n" : "],\"mcpServers\":{";
  for (int i = 0; i < 5000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%05d", i);
    if (jsonc) {
      out += "    \"" + std::string(name) + "\": {\"command\": \"/bin/s\", \"args\": [\"--n\", \"" + std::to_string(i) +
             "\"]}, // server " + std::to_string(i) + "\n";
    } else {
      if (i > 0) out += ",";
      out += "\"" + std::string(name) + "\":{\"command\":\"/bin/s\",\"args\":[\"--n\",\"" + std::to_string(i) + "\"]}";
    }
  }
  out += jsonc ? "  },\n}\n" : "},\"theme\":\"dark\"}";
  return out;
}

// A client kind whose file the large-file checks use.
struct LargeFileClient {
  std::string id, file, program, program_body;
  bool jsonc;
  // The size of what the client keeps beside its servers.
  size_t bulk = size_t{16} << 20;
};

// Installing into, and reading, a client's file of tens of MB costs the
// daemon a small multiple of the file's size (it once kept some twenty
// copies of it in different forms), and the install changes nothing in the
// file but the entry it adds.
class MCPLargeClientFile : public MCPClientCommands {
 protected:
  void Check(const LargeFileClient& c) {
    // Peak growth of the daemon's resident memory allowed, in file sizes:
    // an install holds the text read and the text it writes; a look holds
    // little more than the text read (read in place, not grown into).
    constexpr double kInstallMultiple = 4, kLookMultiple = 2;
    const long available = AvailableKiB();
    if (available >= 0 && available < (4L << 20)) {
      GTEST_SKIP() << "needs some 4 GiB of free memory, " << available / 1024 << " MiB available";
    }
    // Freed memory goes back at once, as without the address sanitizer
    // (whose quarantine would keep every freed copy resident).
    std::string asan = env_.count("ASAN_OPTIONS") ? env_["ASAN_OPTIONS"] + ":" : "";
    env_["ASAN_OPTIONS"] = asan + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    const std::string pid_name = "quvexd_127-0-0-1_" + port_ + ".pid";
    auto daemon_pid = [&]() -> pid_t {
      for (const auto& e : fs::recursive_directory_iterator(dir_.path(), fs::directory_options::skip_permission_denied)) {
        if (e.path().filename() != pid_name) continue;
        std::ifstream in(e.path());
        long pid = 0;
        if (in >> pid) return static_cast<pid_t>(pid);
      }
      return 0;
    };
    Program(c.program, c.program_body);
    const std::string path = Home() + "/" + c.file;
    fs::create_directories(fs::path(path).parent_path());
    const std::string original = LargeClientFile(c.jsonc, c.bulk);
    const double size_kib = static_cast<double>(original.size()) / 1024;
    // The peak of one command in a fresh daemon, started by a first look
    // at a small file.
    auto growth = [&](const std::vector<std::string>& args, const std::string& content) {
      const double allowed = args[1] == "install" ? kInstallMultiple : kLookMultiple;
      Run({"daemon", "stop", "--force"});
      WriteFile(path, "{}");
      Output started = Run({"mcp", "status", c.id});
      EXPECT_EQ(started.code, 0) << started.out << started.err;
      const pid_t pid = daemon_pid();
      EXPECT_GT(pid, 0);
      WriteFile(path, content);
      // Writing 5 to clear_refs starts a new peak window at the present
      // resident size; where the kernel refuses, the peak since the start
      // stands, which only makes the growth look larger.
      { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
      const long before = StatusKiB(pid, "VmRSS");
      Output r = Run(args);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      const long peak = StatusKiB(pid, "VmHWM");
      EXPECT_GT(before, 0);
      EXPECT_EQ(daemon_pid(), pid) << "the daemon was restarted";
      const double multiple = static_cast<double>(peak - before) / size_kib;
      RecordProperty(c.id + "_" + args[1] + "_growth_in_file_sizes", std::to_string(multiple));
      std::printf("%s %s: resident %ld KiB, peak %ld KiB: %.2f times the file's %.0f KiB\n", c.id.c_str(),
                  args[1].c_str(), before, peak, multiple, size_kib);
      std::fflush(stdout);
      EXPECT_LT(multiple, allowed) << args[1] << ": resident memory went from " << before << " KiB to a peak of "
                                     << peak << " KiB for a file of " << size_kib << " KiB";
      return r;
    };
    growth({"mcp", "install", c.id}, original);
    const std::string after = ReadFile(path);
    std::string inserted;
    EXPECT_TRUE(OneInsertion(original, after, inserted)) << "the file changed outside the new entry";
    EXPECT_THAT(inserted, HasSubstr("orvane-lumetra\""));
    EXPECT_THAT(inserted, HasSubstr(exe_));
    EXPECT_LT(inserted.size(), 400u) << inserted.substr(0, 400);
    Output status = growth({"mcp", "status", c.id}, after);
    EXPECT_THAT(status.out, HasSubstr("status:  \u2713 configured\n")) << status.out;
    growth({"mcp", "doctor", c.id}, after);
    EXPECT_EQ(ReadFile(path), after);
  }
};

TEST_F(MCPLargeClientFile, Cursor) { Check({"cursor", ".cursor/mcp.json", "cursor", "exit 0", false}); }

TEST_F(MCPLargeClientFile, ClaudeDesktop) {
  Check({"claude-desktop", ".config/Claude/claude_desktop_config.json", "claude-desktop", "exit 0", false});
}

TEST_F(MCPLargeClientFile, VSCode) {
  // The size of a file that once took the install past the command line's
  // deadline.
  Check({"vscode", ".config/Code/User/mcp.json", "code", "echo 1.104.0; echo 0123abc; echo x64", true,
         size_t{66} << 20});
}
}  // namespace
