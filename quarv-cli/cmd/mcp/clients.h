#pragma once
// The agent-facing `mcp` commands: `doctor`, `install`, `status` and
// `uninstall`, and what they share. None of them reads or edits an AI
// client's files: each connects to the engine daemon and asks its MCP
// client installer (through the installer client service), which does the
// detection, the reading and every change.
//
// Output channels: results and errors go to standard output; the progress
// displays and their cursor sequences go to standard error, and with
// `--json` there is neither. Colours follow one rule fixed at program start
// (see mcpColoursEnabled), whether or not the output is a terminal.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/columns/columns.h"
#include "quarv-cli/service/mcpclientinstaller/mcpclientinstaller.h"
#include "quarv-cli/service/recipe/display.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::mcpcmd {

using InstallerService = service::mcpclientinstaller::Service;

// ------------------------------------------------------------------ dependencies

// A connected engine client and the function that releases it when the
// command ends.
struct Connection {
  quarvproto::QuarvClient client;
  std::function<Error()> release;
};
using ConnectFunc = std::function<Result<Connection>()>;

struct mcpClientDependencies {
  ConnectFunc connect;
  std::shared_ptr<const InstallerService> service;
};

// The background daemon of the configuration, found or started by the
// autostart client (caller kind of the command line, the start notice not
// printed); the release does nothing.
ConnectFunc defaultMCPConnect();

// ------------------------------------------------------------------ group

// The group with the default dependencies (what the root adds).
std::unique_ptr<cli::Command> newMCPCommand();
// The group over the given dependencies: start, doctor, install, status,
// uninstall.
std::unique_ptr<cli::Command> newMCPCommandWithClients(ConnectFunc connect,
                                                       std::shared_ptr<const InstallerService> service);

std::unique_ptr<cli::Command> newMCPDoctorCmd(const mcpClientDependencies& deps);
std::unique_ptr<cli::Command> newMCPInstallCmd(const mcpClientDependencies& deps);
std::unique_ptr<cli::Command> newMCPStatusCmd(const mcpClientDependencies& deps);
std::unique_ptr<cli::Command> newMCPUninstallCmd(const mcpClientDependencies& deps);

// One subcommand per supported client identifier (ascending), named after
// it, taking no arguments; its run calls `run` with itself and the id.
void addMCPClientCommands(cli::Command& parent, const std::function<std::string(const std::string& id)>& shortText,
                          const std::function<Error(cli::Command&, const std::string& id)>& run);
// The argument check of the agent-facing commands: no arguments, or the
// parser's unknown-command text with suggestions.
Error rejectUnexpectedMCPArguments(const cli::Command& cmd, const std::vector<std::string>& args);
// "\n\nDid you mean this?\n\t<name>\n..." for the available subcommands whose
// names begin with `word` (letter case ignored), or "".
std::string formatMCPClientSuggestions(const cli::Command& cmd, const std::string& word);

// ------------------------------------------------------------------ engine access

struct Listed {
  std::optional<quarvproto::QuarvClient> client;
  ::quarv::MCPClientListing listing;
  std::function<Error()> release;  // always set (a connection without one releases nothing)
};

// How long one call to the daemon may take: a client's commands are cut after
// a few seconds each, so a call past this is stuck and the command ends
// instead of waiting for good.
inline constexpr std::chrono::minutes kMCPCallTimeout{2};

// Connects and asks for one client's status (`clientID` not empty) or the
// whole listing. On a failed call the release runs here and the result is
// the join of both errors.
Result<Listed> connectAndList(const Context& ctx, const ConnectFunc& connect, const InstallerService& service,
                              const std::string& clientID);

// None when every input is none; otherwise one joined error of the others.
Error joinMCPErrors(std::vector<Error> errs);

// ------------------------------------------------------------------ client records

// One client as shown and written in JSON.
struct mcpClientOutput {
  std::string ID;
  std::string Name;
  bool Detected = false;
  std::string RegistrationState;
  std::optional<message::ErrorPayload> RegistrationError;
  std::string ConfigurationPath;
  std::string ExecutablePath;
  std::string Error;
  util::OrderedJSON ToJSON() const;
};

struct mcpClientOperationOutput {
  mcpClientOutput Client;
  std::string Outcome;
  util::OrderedJSON ToJSON() const;
};

struct mcpClientStatusOutput {
  ::quarv::MCPServerLaunchConfiguration Server;
  std::vector<mcpClientOutput> Clients;
  util::OrderedJSON ToJSON() const;
};

using Statuses = std::vector<::quarv::MCPClientStatus>;

// Sorted by client_id in byte order; the identifiers of that order.
Statuses sortedMCPClients(const Statuses& clients);
std::vector<std::string> clientIDs(const Statuses& clients);
// The listing's entry of `clientID`, or null.
const ::quarv::MCPClientStatus* findClient(const ::quarv::MCPClientListing& listing, const std::string& clientID);

// The status's error chain, else its registration detail, rebuilt; none
// without either.
Error mcpClientDiagnostic(const ::quarv::MCPClientStatus& status);
mcpClientOutput clientOutputWithDiagnostic(const ::quarv::MCPClientStatus& status, const Error& diagnostic);
mcpClientOutput clientOutput(const ::quarv::MCPClientStatus& status);
// Detected, and the first code of its error chain is the unsupported-version
// message.
bool mcpClientDetectedButUnsupported(const ::quarv::MCPClientStatus* status);

// State and outcome words: the enumerator name without its prefix, in lower
// case; the decimal digits for a number outside the enumeration.
std::string registrationState(int state);
std::string installOperationOutcome(int outcome);
std::string uninstallOperationOutcome(int outcome);
std::string operationOutcome(const std::string& name, const std::string& prefix);
// The catalogue text of a state word ("unknown" for words without one).
std::string displayRegistrationState(const std::string& word);
// The display word, with the doctor hint for conflicts and unreadable
// configurations.
std::string summaryRegistrationState(const mcpClientOutput& output);

// ------------------------------------------------------------------ catalogue texts and error chains

// The catalogue message text of `key` filled from `metadata`; the key itself
// for a key that names no message.
Result<std::string> mcpMessageTextWithMetadata(const std::string& key, const message::Metadata& metadata = {});
// The text, or the key when the lookup fails.
std::string mcpMessageText(const std::string& key, const message::Metadata& metadata = {});

// The first non-empty message code of the node and its children, depth first.
std::string errorCode(const ::quarv::ErrorNode& node);
// The node reached from `node` while a node has exactly one child.
const ::quarv::ErrorNode& innermostErrorNode(const ::quarv::ErrorNode& node);
// "Error code: ..." and "Detail: ..." of a chain, each when present.
std::vector<std::string> errorChainDetails(const ::quarv::ErrorChain* chain);

struct CatalogMessages {
  // The root's node without its children, when the root has a code.
  std::optional<message::ErrorPayload> head;
  // The nodes with a code below the root, in pre-order.
  std::vector<message::ErrorPayload> details;
};
CatalogMessages mcpCatalogMessagesFromError(const Error& err);
CatalogMessages catalogMessagesFromChain(const ::quarv::ErrorChain* chain);

// ------------------------------------------------------------------ text and JSON output

// The error as the command line prints errors, at `indent`, then its nested
// catalogue messages under "Details:".
void writeMCPErrorWithDetailsAndIndent(std::ostream& out, const Error& err, int indent);
// For a failed client command: its error and its output, raw. For a client
// file that could not be read or changed: the innermost error (which file,
// and why) under "Details:".
void writeMCPCommandFailureDetails(std::ostream& out, const Error& err);
void writeMCPRawErrorDetail(std::ostream& out, const std::string& labelKey, const std::string& text);
// With `--json` the envelope of an empty list; otherwise the key's text.
Error writeMCPInfo(cli::Command& cmd, const std::string& key);
// One envelope on the command's standard output; then the write's failure,
// else `err` marked as printed (none without it).
Error writeMCPJSON(cli::Command& cmd, const util::OrderedJSON& data, const Error& err);
bool mcpJSONOutput();

// The colour rule: off for TERM=dumb; otherwise off when NO_COLOR is set
// to something other than "0", unless FORCE_COLOR is set to something other
// than "0" and "false"; otherwise on.
bool colourRuleFromEnvironment(const std::function<const char*(const char*)>& getenv);
// The rule as evaluated at program start (a test may override it).
bool mcpColoursEnabled();
void setMCPColoursForTesting(std::optional<bool> enabled);
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kBold = "\x1b[1m";
// The text wrapped in the sequences and the reset when colours are on and
// the text is not empty; the text alone otherwise.
std::string colourText(const std::string& text, const std::vector<const char*>& sgr);

// ------------------------------------------------------------------ install and uninstall

struct operationResponse {
  ::quarv::MCPClientStatus status;
  std::string outcome;
};
using operationFunc =
    std::function<Result<operationResponse>(const Context&, const quarvproto::QuarvClient&, const std::string& id)>;
struct operationResult {
  mcpClientOperationOutput output;
  Error err;
};

operationFunc mcpInstallOperation(std::shared_ptr<const InstallerService> service);
operationFunc mcpUninstallOperation(std::shared_ptr<const InstallerService> service);

Error runMCPInstall(cli::Command& cmd, const std::vector<std::string>& ids, const mcpClientDependencies& deps);
Error runMCPUninstall(cli::Command& cmd, const std::vector<std::string>& ids, const mcpClientDependencies& deps);
Error runMCPOperations(cli::Command& cmd, const quarvproto::QuarvClient& client, const std::vector<std::string>& ids,
                       const operationFunc& operation, const std::string& progressKey);
// connectAndList with the detection line on standard error while it runs
// (none for one identifier and with `--json`).
Result<Listed> connectAndListWithProgress(cli::Command& cmd, const mcpClientDependencies& deps,
                                          const std::string& clientID, const std::string& progressKey,
                                          bool keepHeading);

// A running display: its lines by index. Empty (no display) with `--json`.
struct mcpProgress {
  std::unique_ptr<service::recipe::ProgressDisplay> display;
  std::vector<std::shared_ptr<service::recipe::Tracker>> lines;
  // The end signal: returns once the drawing task has drawn its last state.
  void Wait() const {
    if (display) display->Wait();
  }
};

Result<mcpProgress> startMCPProgress(cli::Command& cmd, const std::vector<std::string>& ids, const std::string& key);
Result<mcpProgress> startMCPStatusProgress(cli::Command& cmd, const std::string& key);
Result<mcpProgress> startMCPProgressWriter(cli::Command& cmd, const std::vector<std::string>& labels,
                                           const std::string& key, bool autoStop, const std::string& doneText,
                                           const std::string& errorText, const std::string& separator);
service::recipe::DisplayOptions configureMCPProgressWriter(bool autoStop, const std::string& doneText,
                                                           const std::string& errorText,
                                                           const std::string& separator);
void markMCPProgressComplete(const std::vector<std::shared_ptr<service::recipe::Tracker>>& lines, size_t index,
                             bool failed);

// ------------------------------------------------------------------ status

Error runMCPStatus(cli::Command& cmd, const std::vector<std::string>& ids, const mcpClientDependencies& deps);
Error writeMCPStatus(cli::Command& cmd, const ::quarv::MCPServerLaunchConfiguration& server, const Statuses& statuses);
Error writeMCPClientStatus(cli::Command& cmd, const ::quarv::MCPClientStatus& status);
Error writeMCPStatusOutput(std::ostream& out, service::columns::AlignedWriter& columns,
                           const std::ostringstream& buffer);
Error writeMCPRenderedOutput(std::ostream& out, const std::string& text);
std::string colourMCPStatusMarkers(const std::string& text);
std::string mcpClientTechnicalDetail(const ::quarv::MCPClientStatus& status);
// The marker of a state word: ✓, ✗ or –.
std::string statusMarker(const std::string& word);

// ------------------------------------------------------------------ doctor

struct mcpClientDoctorCheck {
  std::string ID;
  std::string Status;
  std::string Message;
  std::optional<message::ErrorPayload> Diagnostic;
  std::vector<std::string> Details;
  std::vector<std::string> Remediation;
  util::OrderedJSON ToJSON() const;
};

struct mcpClientDoctorOutput {
  std::string ClientID;
  std::string ClientName;
  bool Ready = false;
  std::vector<mcpClientDoctorCheck> Checks;
  util::OrderedJSON ToJSON() const;
};

Error runMCPDoctor(cli::Command& cmd, const std::string& clientID, const mcpClientDependencies& deps);
mcpClientDoctorOutput doctorOutput(const ::quarv::MCPClientStatus& status);
mcpClientDoctorCheck doctorDetectionCheck(const ::quarv::MCPClientStatus& status, bool unsupported);
mcpClientDoctorCheck doctorRegistrationCheck(const ::quarv::MCPClientStatus& status);
std::vector<std::string> doctorDiscoveryLocations(const ::quarv::MCPClientStatus& status);
std::string doctorCheckLine(const mcpClientDoctorCheck& check);
std::string doctorCheckMarker(const std::string& status);
std::vector<std::string> catalogErrorAdvice(const std::optional<message::ErrorPayload>& diagnostic);
Error writeMCPDoctor(cli::Command& cmd, const mcpClientDoctorOutput& output);

}  // namespace lumetra::mcpcmd
