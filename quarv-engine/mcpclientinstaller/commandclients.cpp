// Claude Code and Codex keep their MCP servers themselves; the installer runs
// their own `mcp` subcommands.

#include <algorithm>
#include <sstream>

#include "quarv-engine/mcpclientinstaller/client.h"

namespace lumetra::mcpclientinstaller {

namespace {

// Splits on runs of whitespace, so "mcp   start" gives {"mcp", "start"} and a blank string gives
// an empty list. No quoting is interpreted.
std::vector<std::string> Fields(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The reading of a failed `mcp get`: absent, or unreadable with the output.
stateResult FailedGet(const Error& err, const CommandOutput& output) {
  // Both streams are searched, since the message may come on either one. A match is an ordinary
  // answer, so the result carries no error.
  if (containsAbsent(output.Combined)) return {kStateNotConfigured, {}, nullptr};
  // The client's own words are what a reader of the failure needs, so they
  // stand in the innermost error, where front ends take the detail from.
  return {kStateUnreadable, {}, errors::New(errors::TextOf(err) + ": " + reportedOutput(output.Combined, output.CombinedLeftOut))};
}

// What follows "--" belongs to the server, so an argument that starts with a dash is not taken for
// an option of `mcp add`. With head {"mcp", "add", "x"}, command /abs/quvex and arguments {"mcp",
// "start"}, the client receives: mcp add x -- /abs/quvex mcp start.
std::vector<std::string> WithDefinition(std::vector<std::string> head, const ServerDefinition& def) {
  head.push_back("--");
  head.push_back(def.Command);
  for (const auto& a : def.Args) head.push_back(a);
  return head;
}

// The state is read from the plain text `mcp get` prints. Install and Uninstall take a command
// that succeeded as proof of the new state and do not read it back, unlike codexClient.
class claudeCodeClient final : public client {
 public:
  explicit claudeCodeClient(clientDependencies deps) : dependencies(std::move(deps)) {}

  ClientDiscovery Discovery() const override { return {{"claude"}, claudePaths(dependencies)}; }

  std::pair<resolvedClient, Error> Detect(const Context& ctx) const override {
    std::vector<std::string> candidates = claudePaths(dependencies);
    // On Windows the PATH lookup is done here, because its hit must first be tested for the
    // desktop alias. A hit that passes goes in front of the fixed locations, and the name list
    // stays empty so that detectExecutable is not given the unfiltered name.
    if (dependencies.goos == "windows") {
      auto found = dependencies.lookupPath("claude");
      if (found.ok() && !isClaudeDesktopAlias(*found)) candidates.insert(candidates.begin(), *found);
      return detectExecutable(ctx, {}, candidates, false, dependencies, "");
    }
    return detectExecutable(ctx, {"claude"}, candidates, false, dependencies, "");
  }

  stateResult RegistrationState(const Context& ctx, const ServerDefinition& def,
                                const resolvedClient& rc) const override {
    // Without a detected client there is no executable to ask.
    if (!rc.detected) return {kStateNotConfigured, {}, nullptr};
    auto [output, err] = dependencies.run(ctx, rc.executablePath, {"mcp", "get", def.Name});
    if (err) return FailedGet(err, output);
    auto fields = parseClaudeFields(output.Stdout);
    // A command the client did not print becomes an empty string, which differs from the
    // definition's path, so the state ends as a conflict and not as unreadable.
    const std::string command = fields.count("Command") ? fields["Command"] : "";
    const std::vector<std::string> args = fields.count("Args") ? Fields(fields["Args"]) : std::vector<std::string>{};
    // With false the transport is left out of the comparison, and the environment is passed empty,
    // so a conflict here comes from the command or the arguments.
    auto diffs = registrationDifferences("", command, args, {}, false, def);
    if (!diffs.empty()) return {kStateConflict, std::move(diffs), nullptr};
    return {kStateConfigured, {}, nullptr};
  }

  stateResult Install(const Context& ctx, const ServerDefinition& def, const resolvedClient& rc) const override {
    // Uninstall names the same user scope. The two must agree, or a removal would look elsewhere
    // than where this entry was written.
    auto args = WithDefinition({"mcp", "add", "--transport", "stdio", "--scope", "user", def.Name}, def);
    if (Error err = runClientCommand(ctx, dependencies.run, rc.executablePath, args)) {
      return {kStateUnreadable, {}, err};
    }
    return {kStateConfigured, {}, nullptr};
  }

  stateResult Uninstall(const Context& ctx, const ServerDefinition& def, const resolvedClient& rc) const override {
    if (Error err =
            runClientCommand(ctx, dependencies.run, rc.executablePath, {"mcp", "remove", def.Name, "--scope", "user"})) {
      return {kStateUnreadable, {}, err};
    }
    return {kStateNotConfigured, {}, nullptr};
  }

 private:
  clientDependencies dependencies;
};

struct codexTransport {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  // Decoding stops at the first member that fails; its error ends in RegistrationState as an
  // unreadable state.
  Error FromJSON(const util::JSONObjectReader& r) {
    if (Error err = r.Get("type", Type)) return err;
    if (Error err = r.Get("command", Command)) return err;
    if (Error err = r.Get("args", Args)) return err;
    return r.Get("env", Env);
  }
};

struct codexServerConfiguration {
  codexTransport Transport;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("transport", Transport); }
};

class codexClient final : public client {
 public:
  explicit codexClient(clientDependencies deps) : dependencies(std::move(deps)) {}

  ClientDiscovery Discovery() const override { return {{"codex"}, codexPaths(dependencies)}; }

  std::pair<resolvedClient, Error> Detect(const Context& ctx) const override {
    // Unlike for Claude Code, a candidate is also asked for its version, and the answer must
    // contain "codex" for it to be accepted.
    return detectExecutable(ctx, {"codex"}, codexPaths(dependencies), true, dependencies, "codex");
  }

  stateResult RegistrationState(const Context& ctx, const ServerDefinition& def,
                                const resolvedClient& rc) const override {
    if (!rc.detected) return {kStateNotConfigured, {}, nullptr};
    auto [output, err] = dependencies.run(ctx, rc.executablePath, {"mcp", "get", def.Name, "--json"});
    if (err) return FailedGet(err, output);
    // The reply is read from standard output alone: warnings on standard
    // error must not spoil the JSON.
    auto decoded = util::DecodeJSON<codexServerConfiguration>(output.Stdout);
    if (!decoded.ok()) return {kStateUnreadable, {}, decoded.error()};
    const auto& t = decoded->Transport;
    // Transport and environment are compared too: a registration with the right command and
    // arguments but an extra environment variable is still a conflict.
    auto diffs = registrationDifferences(t.Type, t.Command, t.Args, t.Env, true, def);
    if (!diffs.empty()) return {kStateConflict, std::move(diffs), nullptr};
    return {kStateConfigured, {}, nullptr};
  }

  stateResult Install(const Context& ctx, const ServerDefinition& def, const resolvedClient& rc) const override {
    if (Error err =
            runClientCommand(ctx, dependencies.run, rc.executablePath, WithDefinition({"mcp", "add", def.Name}, def))) {
      return {kStateUnreadable, {}, err};
    }
    // A successful `mcp add` does not settle the result: the entry is read back, so a conflict or
    // an unreadable state can still be returned.
    return RegistrationState(ctx, def, rc);
  }

  stateResult Uninstall(const Context& ctx, const ServerDefinition& def, const resolvedClient& rc) const override {
    if (Error err = runClientCommand(ctx, dependencies.run, rc.executablePath, {"mcp", "remove", def.Name})) {
      return {kStateUnreadable, {}, err};
    }
    // After a removal `mcp get` normally fails with an absence message, which FailedGet turns into
    // the not-configured state. If an entry still answers, its actual state is returned.
    return RegistrationState(ctx, def, rc);
  }

 private:
  clientDependencies dependencies;
};

}  // namespace

// Discovery and Detect share this list, and its order is the order of trial. The system comes from
// d.goos, not from the build, so Windows paths can be produced on another system.
std::vector<std::string> claudePaths(const clientDependencies& d) {
  if (d.goos == "windows") {
    return {joinPath(d.goos, {d.home, ".local", "bin", "claude.exe"}),
            joinPath(d.goos, {d.getenv("APPDATA"), "npm", "claude.cmd"})};
  }
  return {joinPath(d.goos, {d.home, ".claude", "local", "claude"}), "/usr/local/bin/claude",
          joinPath(d.goos, {d.home, ".npm-global", "bin", "claude"})};
}

std::vector<std::string> codexPaths(const clientDependencies& d) {
  if (d.goos == "windows") {
    return {joinPath(d.goos, {d.getenv("LOCALAPPDATA"), "Programs", "OpenAI", "Codex", "bin", "codex.exe"}),
            joinPath(d.goos, {d.getenv("APPDATA"), "npm", "codex.cmd"})};
  }
  return {joinPath(d.goos, {d.home, ".local", "bin", "codex"}), joinPath(d.goos, {d.home, ".npm-global", "bin", "codex"}),
          "/usr/local/bin/codex", "/opt/homebrew/bin/codex"};
}

// Compares the end of the path without regard to case or slash direction:
// C:\Users\me\AppData\Local\Microsoft\WindowsApps\Claude.exe becomes
// c:/users/me/appdata/local/microsoft/windowsapps/claude.exe and matches.
bool isClaudeDesktopAlias(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  p = lowerASCII(p);
  const std::string suffix = "/microsoft/windowsapps/claude.exe";
  // The length is tested first because the unsigned subtraction would wrap around for a path
  // shorter than the suffix.
  return p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The client holds its own copy of the dependencies, so replacing a member of the caller's struct
// later does not affect it.
std::unique_ptr<client> newClaudeCodeClient(const clientDependencies& deps) {
  return std::make_unique<claudeCodeClient>(deps);
}
std::unique_ptr<client> newCodexClient(const clientDependencies& deps) { return std::make_unique<codexClient>(deps); }

}  // namespace lumetra::mcpclientinstaller
