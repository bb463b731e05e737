// Claude Desktop, Cursor and Antigravity read their MCP servers from a JSON
// file whose member "mcpServers" maps names to launch entries; the installer
// finds the application on disk and edits that file.

#include "quarv-engine/mcpclientinstaller/client.h"

namespace lumetra::mcpclientinstaller {

namespace {

// Reading, adding and removing all pass this one key, so the entry that Install writes is the one
// RegistrationState looks for.
constexpr const char* kSection = "mcpServers";

// An unlisted goos gives an empty list, which leaves detection by path with nothing to look for.
std::vector<std::string> claudeDesktopApplicationPaths(const clientDependencies& d) {
  if (d.goos == "darwin") return {"/Applications/Claude.app", joinPath(d.goos, {d.home, "Applications", "Claude.app"})};
  if (d.goos == "windows") {
    return {joinPath(d.goos, {d.getenv("LOCALAPPDATA"), "Microsoft", "WindowsApps", "claude.exe"}),
            joinPath(d.goos, {d.getenv("LOCALAPPDATA"), "Programs", "Claude", "Claude.exe"})};
  }
  if (d.goos == "linux") return {"/usr/bin/claude-desktop", "/usr/local/bin/claude-desktop"};
  return {};
}

std::vector<std::string> cursorApplicationPaths(const clientDependencies& d) {
  if (d.goos == "darwin") return {"/Applications/Cursor.app", joinPath(d.goos, {d.home, "Applications", "Cursor.app"})};
  if (d.goos == "windows") {
    return {joinPath(d.goos, {d.getenv("LOCALAPPDATA"), "Programs", "cursor", "Cursor.exe"}),
            joinPath(d.goos, {d.getenv("ProgramFiles"), "Cursor", "Cursor.exe"})};
  }
  if (d.goos == "linux") return {"/usr/bin/cursor", "/usr/local/bin/cursor"};
  return {};
}

std::vector<std::string> antigravityApplicationPaths(const clientDependencies& d) {
  if (d.goos == "darwin") {
    return {"/Applications/Antigravity.app", joinPath(d.goos, {d.home, "Applications", "Antigravity.app"})};
  }
  if (d.goos == "windows") {
    const std::string local = d.getenv("LOCALAPPDATA");
    return {joinPath(d.goos, {local, "agy", "bin", "agy.exe"}),
            joinPath(d.goos, {local, "Programs", "antigravity-ide", "Antigravity IDE.exe"}),
            joinPath(d.goos, {local, "Programs", "Antigravity", "Antigravity.exe"})};
  }
  // Here a directory in the home stands for the application, not an executable; with home "/h" it
  // is "/h/.gemini/antigravity".
  if (d.goos == "linux") return {joinPath(d.goos, {d.home, ".gemini", "antigravity"})};
  return {};
}

// Candidates in order of preference. The list must not be empty, because claudeDesktopConfigPath
// falls back to its first element; so an unlisted goos takes the XDG branch instead of returning
// nothing.
std::vector<std::string> claudeDesktopConfigDirectories(const clientDependencies& d) {
  if (d.goos == "darwin") return {joinPath(d.goos, {d.home, "Library", "Application Support", "Claude"})};
  if (d.goos == "windows") return {joinPath(d.goos, {d.getenv("APPDATA"), "Claude"})};
  std::string base = d.getenv("XDG_CONFIG_HOME");
  // An unset and an empty XDG_CONFIG_HOME are treated alike: home "/h" then gives
  // "/h/.config/Claude" and "/h/.config/claude".
  if (base.empty()) base = joinPath(d.goos, {d.home, ".config"});
  return {joinPath(d.goos, {base, "Claude"}), joinPath(d.goos, {base, "claude"})};
}

// The shared behaviour: detection by executable or by presence, and the
// edits of the "mcpServers" file.
class jsonFileClient : public client {
 public:
  // executableOS is the one goos on which command is looked up as an executable; on other systems
  // the existence of an application path decides. The parameter applicationPaths hides the member
  // of the same name, so code added to the body would see the moved-from argument.
  jsonFileClient(clientDependencies deps, std::vector<std::string> applicationPaths, std::string executableOS,
                 std::string command)
      : dependencies(std::move(deps)),
        applicationPaths(std::move(applicationPaths)),
        executableOS_(std::move(executableOS)),
        command_(std::move(command)) {}

  // Names the command just on the system where Detect looks it up, so that what is shown to the
  // user matches what was tried.
  ClientDiscovery Discovery() const override {
    ClientDiscovery d;
    if (dependencies.goos == executableOS_) d.Commands = {command_};
    d.Paths = cloneStrings(applicationPaths);
    return d;
  }

  // Fills in the configuration path on both branches, even when the client is missing or detection
  // gave an error, because status() reads the registration from that path regardless.
  std::pair<resolvedClient, Error> Detect(const Context& ctx) const override {
    const std::string config = configPath();
    if (dependencies.goos == executableOS_) {
      auto [rc, err] = detectExecutable(ctx, {command_}, applicationPaths, false, dependencies, "");
      rc.configurationPath = config;
      return {rc, err};
    }
    resolvedClient rc;
    // Absence is no error here: detected stays false with a null error, and prepareOperation turns
    // that into ClientUnavailable. The executable path stays unset.
    rc.detected = anyPathExists(dependencies.stat, applicationPaths);
    rc.configurationPath = config;
    return {rc, nullptr};
  }

  // Reads the file named in rc and does not ask configPath() again, so one operation keeps to the
  // file picked at detection.
  stateResult RegistrationState(const Context&, const ServerDefinition& def,
                                const resolvedClient& rc) const override {
    return jsonRegistrationState(rc.configurationPath, kSection, false, def);
  }

  // Reads the file back after the edit instead of assuming success; Manager::Install accepts the
  // result only if that reading says kStateConfigured.
  stateResult Install(const Context&, const ServerDefinition& def, const resolvedClient& rc) const override {
    if (Error err = installJSON(rc.configurationPath, kSection, false, def)) {
      return {kStateUnreadable, {}, configurationWriteError(err)};
    }
    return jsonRegistrationState(rc.configurationPath, kSection, false, def);
  }

  // Removes by name alone, without comparing the entry to def. Manager::Uninstall relies on
  // prepareOperation having refused a conflicting entry first.
  stateResult Uninstall(const Context&, const ServerDefinition& def, const resolvedClient& rc) const override {
    if (Error err = uninstallJSON(rc.configurationPath, kSection, def.Name)) {
      return {kStateUnreadable, {}, configurationWriteError(err)};
    }
    return jsonRegistrationState(rc.configurationPath, kSection, false, def);
  }

 protected:
  // Must not be called from this class's constructor: the derived part, including its stored path,
  // does not exist yet at that point.
  virtual std::string configPath() const = 0;
  clientDependencies dependencies;
  std::vector<std::string> applicationPaths;

 private:
  std::string executableOS_;
  std::string command_;
};

// Stores no path, unlike the two classes below, since the choice depends on which directories
// exist at the time of the call.
class claudeDesktopClient final : public jsonFileClient {
 public:
  explicit claudeDesktopClient(const clientDependencies& d)
      : jsonFileClient(d, claudeDesktopApplicationPaths(d), "linux", "claude-desktop") {}

 protected:
  // Chosen anew on every detection.
  std::string configPath() const override { return claudeDesktopConfigPath(dependencies); }
};

// The file is at the same place under the home on every system, so its path is worked out once.
class cursorClient final : public jsonFileClient {
 public:
  explicit cursorClient(const clientDependencies& d)
      : jsonFileClient(d, cursorApplicationPaths(d), "linux", "cursor"),
        configPath_(joinPath(d.goos, {d.home, ".cursor", "mcp.json"})) {}

 protected:
  std::string configPath() const override { return configPath_; }

 private:
  std::string configPath_;
};

// Looked up as a command on Windows; on macOS and Linux one of the application paths has to exist.
class antigravityClient final : public jsonFileClient {
 public:
  explicit antigravityClient(const clientDependencies& d)
      : jsonFileClient(d, antigravityApplicationPaths(d), "windows", "agy"),
        configPath_(joinPath(d.goos, {d.home, ".gemini", "config", "mcp_config.json"})) {}

 protected:
  std::string configPath() const override { return configPath_; }

 private:
  std::string configPath_;
};

}  // namespace

// Takes the first candidate directory that stat can read; a stat error of whatever kind counts as
// absent. If just "/h/.config/claude" exists, the file is
// "/h/.config/claude/claude_desktop_config.json"; if neither spelling exists, it is the one under
// "/h/.config/Claude".
std::string claudeDesktopConfigPath(const clientDependencies& d) {
  const auto dirs = claudeDesktopConfigDirectories(d);
  for (const auto& dir : dirs) {
    if (d.stat(dir).ok()) return joinPath(d.goos, {dir, "claude_desktop_config.json"});
  }
  return joinPath(d.goos, {dirs.front(), "claude_desktop_config.json"});
}

std::unique_ptr<client> newClaudeDesktopClient(const clientDependencies& d) {
  return std::make_unique<claudeDesktopClient>(d);
}
std::unique_ptr<client> newCursorClient(const clientDependencies& d) { return std::make_unique<cursorClient>(d); }
std::unique_ptr<client> newAntigravityClient(const clientDependencies& d) {
  return std::make_unique<antigravityClient>(d);
}

}  // namespace lumetra::mcpclientinstaller
