#pragma once
// The contract of the client adapters and the helpers they share: executable
// detection, the client command runner, the failure types of mutations and
// the JSON configuration files that hold a map of MCP servers.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/mcpclientinstaller/manager.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::mcpclientinstaller {

// What every adapter is built with.
struct clientDependencies {
  std::string home;
  std::string goos;
  GetenvFunc getenv;
  LookupPathFunc lookupPath;
  CommandRunner run;
  StatFunc stat;
};

// The result of detection, handed back to the adapter on every later call.
struct resolvedClient {
  bool detected = false;
  std::string executablePath;
  std::string configurationPath;
};

struct ClientDiscovery {
  std::vector<std::string> Commands;
  std::vector<std::string> Paths;
};

// What RegistrationState, Install and Uninstall answer.
struct stateResult {
  mcpclientinstaller::RegistrationState State = kStateUnspecified;
  std::vector<RegistrationDifference> Differences;
  Error Err;
};

class client {
 public:
  virtual ~client() = default;
  virtual std::pair<resolvedClient, Error> Detect(const Context& ctx) const = 0;
  virtual ClientDiscovery Discovery() const = 0;
  virtual stateResult Install(const Context& ctx, const mcpclientinstaller::ServerDefinition& def,
                              const resolvedClient& rc) const = 0;
  virtual stateResult RegistrationState(const Context& ctx, const mcpclientinstaller::ServerDefinition& def,
                                        const resolvedClient& rc) const = 0;
  virtual stateResult Uninstall(const Context& ctx, const mcpclientinstaller::ServerDefinition& def,
                                const resolvedClient& rc) const = 0;
};

// ---- the adapters
std::unique_ptr<client> newClaudeCodeClient(const clientDependencies& deps);
std::unique_ptr<client> newCodexClient(const clientDependencies& deps);
std::unique_ptr<client> newClaudeDesktopClient(const clientDependencies& deps);
std::unique_ptr<client> newCursorClient(const clientDependencies& deps);
std::unique_ptr<client> newAntigravityClient(const clientDependencies& deps);
std::unique_ptr<client> newVSCodeClient(const clientDependencies& deps);

std::vector<std::string> claudePaths(const clientDependencies& deps);
std::vector<std::string> codexPaths(const clientDependencies& deps);
bool isClaudeDesktopAlias(const std::string& path);
std::string claudeDesktopConfigPath(const clientDependencies& deps);
std::vector<std::string> vscodeExecutablePaths(const clientDependencies& deps);
std::string vscodeConfigPath(const clientDependencies& deps);

// ---- failures of mutations

// How much of a failed command's output its failure carries: the end, where
// a command says what went wrong. The failure travels to the front end in
// the reply's metadata, whose size is bounded.
inline constexpr size_t kReportedOutputLimit = 1024;

// `output` when it fits kReportedOutputLimit; otherwise its last bytes
// (whole UTF-8 characters), after a line that says how much was left out,
// counting the `left_out` bytes that came before `output`. Bytes that are
// not UTF-8 are replaced by U+FFFD; what follows the note never exceeds
// kReportedOutputLimit bytes, replacements included.
std::string reportedOutput(const std::string& output, size_t left_out = 0);

// A client's own management command failed. The output kept is what
// reportedOutput leaves of it.
class clientCommandFailure final : public ErrorValue {
 public:
  clientCommandFailure(Error err, const std::string& output, size_t left_out = 0)
      : err(std::move(err)), output(reportedOutput(output, left_out)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {err}; }
  std::string CommandError() const { return errors::TextOf(err); }
  std::string CommandOutput() const { return output; }
  Error err;
  std::string output;
};

// A configuration file could not be changed.
class configurationWriteFailure final : public ErrorValue {
 public:
  explicit configurationWriteFailure(Error err) : err(std::move(err)) {}
  std::string Text() const override { return errors::TextOf(err); }
  std::vector<Error> Causes() const override { return {err}; }
  Error err;
};
Error configurationWriteError(Error err);

// ---- running client commands

inline constexpr size_t kCommandOutputLimit = 65536;
inline constexpr std::chrono::seconds kCommandTimeout{10};

// An in-memory buffer that keeps the last `limit` bytes written (a command
// states its failure at its end) and accepts every write whole.
class limitedBuffer {
 public:
  explicit limitedBuffer(size_t limit = kCommandOutputLimit) : limit(limit) {}
  void Write(std::string_view data);
  const std::string& String() const { return buf; }
  // How many bytes written before String() were let go.
  size_t LeftOut() const { return left_out; }

 private:
  size_t limit;
  size_t left_out = 0;
  std::string buf;
};

std::pair<CommandOutput, Error> runCommand(const Context& ctx, const std::string& executable,
                                           const std::vector<std::string>& args);
std::pair<CommandOutput, Error> runCommandWithTimeout(const Context& ctx, std::chrono::milliseconds timeout,
                                                      const std::string& executable,
                                                      const std::vector<std::string>& args);
Error runClientCommand(const Context& ctx, const CommandRunner& run, const std::string& executable,
                       const std::vector<std::string>& args);

// ---- detection

using versionValidator = std::function<Error(const std::string& output)>;
std::pair<resolvedClient, Error> detectExecutableWithVersionValidator(
    const Context& ctx, const std::vector<std::string>& commands, const std::vector<std::string>& candidates,
    bool verifyVersion, const clientDependencies& deps, const std::string& marker, const versionValidator& validator);
std::pair<resolvedClient, Error> detectExecutable(const Context& ctx, const std::vector<std::string>& commands,
                                                  const std::vector<std::string>& candidates, bool verifyVersion,
                                                  const clientDependencies& deps, const std::string& marker);
resolvedClient resolvedExecutable(const clientDependencies& deps, const std::string& path);
bool anyPathExists(const StatFunc& stat, const std::vector<std::string>& paths);
bool executablePathsEqual(const std::string& a, const std::string& b);
bool containsAbsent(const std::string& output);
std::map<std::string, std::string> parseClaudeFields(const std::string& output);
// Text without surrounding ASCII white space; ASCII letters in lower case.
std::string trimSpace(const std::string& s);
// Whether `s` holds nothing but ASCII white space.
bool isBlank(std::string_view s);
std::string lowerASCII(std::string s);
// Joins path elements the way the given system does.
std::string joinPath(const std::string& goos, const std::vector<std::string>& parts);

// ---- JSON configuration files

struct jsonServerEntry {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
};

namespace jsonc {
class Document;
}

// Where a value is written in a configuration file's text.
struct textSpan {
  size_t start = 0;
  size_t end = 0;
};

// A member of the servers' section: as the file writes it, or a value that
// takes its place.
struct sectionMember {
  textSpan written;
  std::optional<util::OrderedJSON> value;
};

// A configuration file as read: its text and where each member of its root
// and of its servers' section is written (the last of a name winning), so
// that a write gives back every value it does not change as the file spells
// it (a number keeps its digits, whatever a JSON number can hold) without
// holding the file in any other form.
struct jsonConfig {
  std::map<std::string, textSpan> root;
  std::map<std::string, sectionMember> section;
  mode_t mode = 0600;
  // The text read; null when there was none (or only white space).
  std::shared_ptr<const jsonc::Document> document;
  // The file as it was found when read; the write goes to the same file in
  // the same folder.
  std::shared_ptr<util::UserFile> file;
  // Held from the read to the write: no other change of the same file in
  // this process comes in between.
  std::shared_ptr<std::unique_lock<std::mutex>> held;
  // The text of a span of the file.
  std::string_view Text(textSpan span) const;
};

// Runs `change` (a read, an edit and a write of a user's file) again while
// its write finds the file changed by another program since its read, a
// few times at most; the last result otherwise.
Error changeUserFile(const std::function<Error()>& change);
// Reads the configuration; with `makeFolders` the file's missing folders are
// made first (0700, see util::UserFile::Open).
Result<jsonConfig> readJSONConfig(const std::string& path, const std::string& section, bool makeFolders = false);
stateResult jsonRegistrationState(const std::string& path, const std::string& section, bool checkTransport,
                                  const mcpclientinstaller::ServerDefinition& def);
std::vector<RegistrationDifference> registrationDifferences(const std::string& type, const std::string& command,
                                                            const std::vector<std::string>& args,
                                                            const std::map<std::string, std::string>& env,
                                                            bool checkTransport,
                                                            const mcpclientinstaller::ServerDefinition& def);
std::string formatArguments(const std::optional<std::vector<std::string>>& args);
std::string environmentVariableNames(const std::map<std::string, std::string>& env);
Error installJSON(const std::string& path, const std::string& section, bool writeTransport,
                  const mcpclientinstaller::ServerDefinition& def);
Error uninstallJSON(const std::string& path, const std::string& section, const std::string& name);
std::vector<std::string> cloneStrings(const std::vector<std::string>& in);

// ---- VS Code

Error validateVSCodeVersion(const std::string& output);
struct vscodeVersion {
  int major = 0, minor = 0, patch = 0;
};
Result<vscodeVersion> parseVSCodeVersion(const std::string& output);
std::string escapeJSONPointer(const std::string& s);

// ---- installer errors

std::shared_ptr<InstallerError> installerError(ErrorKind kind, const std::string& id, Error cause);
std::shared_ptr<InstallerError> detectionInstallerError(const std::string& id, Error cause);
std::shared_ptr<InstallerError> mutationInstallerError(const std::string& id, Error cause);

}  // namespace lumetra::mcpclientinstaller
