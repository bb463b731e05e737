// What the agent-facing `mcp` commands share: the per-client subcommands,
// the argument check, the listing call, the client records and their
// words, catalogue texts, error rendering, JSON envelopes and colours.

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "quarv-cli/cmd/mcp/clients.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::mcpcmd {

namespace clientids = mcpclientinstaller::clientids;

namespace {

// These codes are matched letter for letter against codes found in errors: this one in a client
// status, the other three in the message that writeMCPCommandFailureDetails pulls out of an error.
constexpr const char* kUnsupportedVersion = "engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED";
constexpr const char* kCommandFailed = "engine.mcp_registration.CLIENT_COMMAND_FAILED";
constexpr const char* kConfigReadFailed = "engine.mcp_registration.CONFIG_READ_FAILED";
constexpr const char* kConfigWriteFailed = "engine.mcp_registration.CONFIG_WRITE_FAILED";

// Flattens the tree depth-first into out, each parent before its children. A node without a code
// is skipped but its children are still visited, so a coded A above an uncoded node above a coded
// B gives A, B.
void appendMCPCatalogDetails(const std::vector<message::ErrorPayload>& nodes,
                             std::vector<message::ErrorPayload>& out) {
  for (const auto& node : nodes) {
    if (!node.Code.empty()) {
      message::ErrorPayload copy = node;
      // The descendants get entries of their own from the recursion, so the copy drops them;
      // otherwise they would appear twice.
      copy.Children.clear();
      out.push_back(std::move(copy));
    }
    appendMCPCatalogDetails(node.Children, out);
  }
}

// The rule as the environment had it when the program started.
const bool g_colour_at_start = colourRuleFromEnvironment([](const char* name) { return std::getenv(name); });
// -1 means no override, 0 forces colours off and 1 forces them on.
std::atomic<int> g_colour_override{-1};

}  // namespace

// ------------------------------------------------------------------ subcommands and arguments

void addMCPClientCommands(cli::Command& parent, const std::function<std::string(const std::string& id)>& shortText,
                          const std::function<Error(cli::Command&, const std::string& id)>& run) {
  for (const std::string& id : clientids::All()) {
    auto child = std::make_unique<cli::Command>(id);
    child->short_desc = shortText(id);
    child->args = cli::NoArgs();
    // run and id are captured by value because the command is invoked after this function has
    // returned, when the run parameter and the loop's reference are gone.
    child->run = [run, id](cli::Command& c, const std::vector<std::string>&) { return run(c, id); };
    parent.AddCommand(std::move(child));
  }
}

// Suggests available subcommands whose names start with word, ignoring ASCII case and in sorted
// order. With children "cursor" and "codex", the word "C" lists codex, then cursor. An empty word
// matches every available child; no match gives an empty string, so the result can be appended to
// a message without a check.
std::string formatMCPClientSuggestions(const cli::Command& cmd, const std::string& word) {
  const std::string prefix = util::LowerASCII(word);
  std::vector<std::string> names;
  for (cli::Command* child : cmd.Commands()) {
    if (!child->IsAvailableCommand()) continue;
    // rfind with position 0 can match only at the start of the name, which makes this a prefix
    // test.
    if (util::LowerASCII(child->Name()).rfind(prefix, 0) == 0) names.push_back(child->Name());
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?\n\t";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "\n\t" : "") + names[i];
  return out + "\n";
}

// A null result means there were no arguments. Otherwise only the first argument is named and used
// for suggestions, however many were given.
Error rejectUnexpectedMCPArguments(const cli::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return nullptr;
  return errors::New("unknown command \"" + args[0] + "\" for \"" + cmd.CommandPath() + "\"" +
                     formatMCPClientSuggestions(cmd, args[0]));
}

// ------------------------------------------------------------------ engine access

Error joinMCPErrors(std::vector<Error> errs) { return errors::Join(std::move(errs)); }

// Connects, then lists every client, or asks for just one when clientID is not empty. On success
// the connection stays open and the caller must call Listed::release once finished with the
// client; on failure nothing is left for the caller to release.
Result<Listed> connectAndList(const Context& ctx, const ConnectFunc& connect, const InstallerService& service,
                              const std::string& clientID) {
  auto conn = connect();
  if (!conn.ok()) return conn.error();
  // The connector may supply no release function. A no-op takes its place so that release can be
  // called without testing it, here and by the caller.
  auto release = conn->release ? conn->release : [] { return Error(); };
  // The time limit covers only the listing call, not connecting or what the caller later does with
  // the client.
  auto [call, cancel] = Context::WithTimeout(ctx, kMCPCallTimeout);
  auto listing = clientID.empty() ? service.List(call, conn->client) : service.Get(call, conn->client, clientID);
  cancel();
  // The connection is closed here because the caller gets no Listed to close it with, and the
  // result of closing is reported along with the listing error.
  if (!listing.ok()) return joinMCPErrors({listing.error(), release()});
  Listed out;
  out.client = conn->client;
  out.listing = std::move(*listing);
  out.release = release;
  return out;
}

// ------------------------------------------------------------------ client records

util::OrderedJSON mcpClientOutput::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["id"] = ID;
  j["name"] = Name;
  j["detected"] = Detected;
  j["registration_state"] = RegistrationState;
  // From here on a key is left out when it has no value, while the four above are written for
  // every client, even when empty or false.
  if (RegistrationError) j["registration_error"] = message::ToJSON(*RegistrationError);
  if (!ConfigurationPath.empty()) j["configuration_path"] = ConfigurationPath;
  if (!ExecutablePath.empty()) j["executable_path"] = ExecutablePath;
  // clientOutputWithDiagnostic leaves this field empty, so the key appears only when a command
  // fills it in itself.
  if (!Error.empty()) j["error"] = Error;
  return j;
}

util::OrderedJSON mcpClientOperationOutput::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["client"] = Client.ToJSON();
  if (!Outcome.empty()) j["outcome"] = Outcome;
  return j;
}

// Both "server" and "clients" are written even with nothing in them, as {} and [], so a reader can
// rely on finding the two keys.
util::OrderedJSON mcpClientStatusOutput::ToJSON() const {
  util::OrderedJSON server = util::OrderedJSON::object();
  if (!Server.name().empty()) server["name"] = Server.name();
  if (!Server.command().empty()) server["command"] = Server.command();
  if (Server.args_size() > 0) server["args"] = std::vector<std::string>(Server.args().begin(), Server.args().end());
  util::OrderedJSON clients = util::OrderedJSON::array();
  for (const auto& c : Clients) clients.push_back(c.ToJSON());
  util::OrderedJSON j = util::OrderedJSON::object();
  j["server"] = std::move(server);
  j["clients"] = std::move(clients);
  return j;
}

// Sorts a copy by id and leaves the argument as it was. Entries with equal ids keep their relative
// order.
Statuses sortedMCPClients(const Statuses& clients) {
  Statuses sorted = clients;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.client_id() < b.client_id(); });
  return sorted;
}

std::vector<std::string> clientIDs(const Statuses& clients) {
  std::vector<std::string> ids;
  for (const auto& c : sortedMCPClients(clients)) ids.push_back(c.client_id());
  return ids;
}

// Returns the first match, or null when the id is absent. The pointer refers into listing, so it
// must not be used after the listing is destroyed or changed.
const ::quarv::MCPClientStatus* findClient(const ::quarv::MCPClientListing& listing, const std::string& clientID) {
  for (const auto& s : listing.clients()) {
    if (s.client_id() == clientID) return &s;
  }
  return nullptr;
}

// An error on the status takes precedence over its registration detail; the detail is used only
// when there is no error. Null means the status carries neither.
Error mcpClientDiagnostic(const ::quarv::MCPClientStatus& status) {
  if (status.has_error()) return message::ReconstructFromChain(status.error());
  if (status.has_registration_detail()) return message::ReconstructFromChain(status.registration_detail());
  return nullptr;
}

// The diagnostic is a separate argument, so a caller can report an error other than the one stored
// in the status; clientOutput passes the status's own.
mcpClientOutput clientOutputWithDiagnostic(const ::quarv::MCPClientStatus& status, const Error& diagnostic) {
  mcpClientOutput o;
  o.ID = status.client_id();
  o.Name = status.display_name();
  o.Detected = status.detected();
  o.RegistrationState = registrationState(status.registration_state());
  o.RegistrationError = clijson::BuildErrorTree(diagnostic);
  if (status.has_configuration_path()) o.ConfigurationPath = status.configuration_path();
  if (status.has_executable_path()) o.ExecutablePath = status.executable_path();
  return o;
}

mcpClientOutput clientOutput(const ::quarv::MCPClientStatus& status) {
  return clientOutputWithDiagnostic(status, mcpClientDiagnostic(status));
}

// Accepts null, so a findClient result can be passed straight in. The test looks at the first code
// errorCode meets, so an unsupported-version code nested below a node with another code does not
// count.
bool mcpClientDetectedButUnsupported(const ::quarv::MCPClientStatus* status) {
  return status && status->detected() && status->has_error() && status->error().has_root() &&
         errorCode(status->error().root()) == kUnsupportedVersion;
}

// Turns an enum name into its output word: "MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED" becomes
// "not_configured". A name without the prefix is lowercased whole.
std::string operationOutcome(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return util::LowerASCII(name);
  return util::LowerASCII(name.substr(prefix.size()));
}

// These words go into the JSON and are also compared in displayRegistrationState and
// summaryRegistrationState, so renaming an enum value affects all three.
std::string registrationState(int state) {
  return operationOutcome(quarvproto::EnumText(static_cast<::quarv::MCPClientRegistrationState>(state)),
                          "MCP_CLIENT_REGISTRATION_STATE_");
}

std::string installOperationOutcome(int outcome) {
  return operationOutcome(quarvproto::EnumText(static_cast<::quarv::MCPClientInstallOutcome>(outcome)),
                          "MCP_CLIENT_INSTALL_OUTCOME_");
}

std::string uninstallOperationOutcome(int outcome) {
  return operationOutcome(quarvproto::EnumText(static_cast<::quarv::MCPClientUninstallOutcome>(outcome)),
                          "MCP_CLIENT_UNINSTALL_OUTCOME_");
}

std::string displayRegistrationState(const std::string& word) {
  if (word == "configured") return mcpMessageText("cli.cmd.mcp.status.STATE_CONFIGURED");
  if (word == "not_configured") return mcpMessageText("cli.cmd.mcp.status.STATE_NOT_CONFIGURED");
  if (word == "conflict") return mcpMessageText("cli.cmd.mcp.status.STATE_CONFLICT");
  if (word == "unreadable") return mcpMessageText("cli.cmd.mcp.status.STATE_UNREADABLE");
  // Any other word, including one from an enum value added later, is shown as the unknown state.
  return mcpMessageText("cli.cmd.mcp.status.STATE_UNKNOWN");
}

std::string summaryRegistrationState(const mcpClientOutput& output) {
  const std::string display = displayRegistrationState(output.RegistrationState);
  // The comparison uses the raw word, not the display text, which comes from the catalogue and may
  // change. These two states get a longer text built from the client id and the state.
  if (output.RegistrationState == "conflict" || output.RegistrationState == "unreadable") {
    return mcpMessageText("cli.cmd.mcp.status.DIAGNOSE", {{"client", output.ID}, {"state", display}});
  }
  return display;
}

// ------------------------------------------------------------------ catalogue texts and error chains

Result<std::string> mcpMessageTextWithMetadata(const std::string& key, const message::Metadata& metadata) {
  message::Message m = message::New(key);
  // A key that yields no message is returned as the text itself and counts as success; only a
  // failed lookup is an error.
  if (!m) return key;
  if (!metadata.empty()) m = message::WithMetadata(m, metadata);
  auto [entry, err] = message::LookupMessage(m);
  if (err) return err;
  return entry.Message;
}

// Never fails: when the lookup does, the key itself is the text. Callers that must notice a
// missing text use mcpMessageTextWithMetadata.
std::string mcpMessageText(const std::string& key, const message::Metadata& metadata) {
  auto text = mcpMessageTextWithMetadata(key, metadata);
  return text.ok() ? *text : key;
}

// Returns the first code found depth-first. A node's own code wins over those below it, and an
// earlier child's whole subtree is searched before the next child.
std::string errorCode(const ::quarv::ErrorNode& node) {
  if (node.has_message() && !node.message().code().empty()) return node.message().code();
  for (const auto& child : node.children()) {
    std::string code = errorCode(child);
    if (!code.empty()) return code;
  }
  return "";
}

// Follows single children down and stops at a leaf or at the first node with several children,
// where no one cause stands out. The reference points into the given tree.
const ::quarv::ErrorNode& innermostErrorNode(const ::quarv::ErrorNode& node) {
  const ::quarv::ErrorNode* n = &node;
  while (n->children_size() == 1) n = &n->children(0);
  return *n;
}

// Gives at most two lines, taken from opposite ends of the chain: the code nearest the root and
// the error text of the innermost node.
std::vector<std::string> errorChainDetails(const ::quarv::ErrorChain* chain) {
  if (!chain || !chain->has_root()) return {};
  std::vector<std::string> lines;
  const std::string code = errorCode(chain->root());
  if (!code.empty()) lines.push_back(mcpMessageText("cli.cmd.mcp.common.ERROR_CODE_DETAIL", {{"code", code}}));
  const std::string& detail = innermostErrorNode(chain->root()).error();
  if (!detail.empty()) lines.push_back(mcpMessageText("cli.cmd.mcp.common.TECHNICAL_DETAIL", {{"detail", detail}}));
  return lines;
}

CatalogMessages mcpCatalogMessagesFromError(const Error& err) {
  CatalogMessages out;
  auto tree = clijson::BuildErrorTree(err);
  if (!tree) return out;
  // A root without a code leaves head unset, but the coded nodes beneath it are still collected as
  // details.
  if (!tree->Code.empty()) {
    message::ErrorPayload head = *tree;
    head.Children.clear();
    out.head = std::move(head);
  }
  appendMCPCatalogDetails(tree->Children, out.details);
  return out;
}

CatalogMessages catalogMessagesFromChain(const ::quarv::ErrorChain* chain) {
  return mcpCatalogMessagesFromError(chain ? message::ReconstructFromChain(chain) : nullptr);
}

// ------------------------------------------------------------------ text and JSON output

void writeMCPErrorWithDetailsAndIndent(std::ostream& out, const Error& err, int indent) {
  clijson::HandlePlaintextCLIErrorWithIndent(out, err, indent);
  const CatalogMessages messages = mcpCatalogMessagesFromError(err);
  if (messages.details.empty()) return;
  // Clamping comes before the cast, since a negative indent converted to size_t would ask for an
  // enormous string.
  const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
  // If the heading cannot be looked up it is skipped, and the details are still printed.
  if (auto heading = mcpMessageTextWithMetadata("cli.cmd.common.DETAILS_HEADING"); heading.ok()) {
    out << pad << *heading << "\n";
  }
  for (const auto& d : messages.details) out << pad << "  " << d.Message << "\n";
}

void writeMCPRawErrorDetail(std::ostream& out, const std::string& labelKey, const std::string& text) {
  if (text.empty()) return;
  if (auto label = mcpMessageTextWithMetadata(labelKey); label.ok()) out << "  " << *label << "\n";
  // The text is written as it came, without indentation, and gets a newline only if it does not
  // already end in one.
  out << text;
  if (text.back() != '\n') out << "\n";
}

void writeMCPCommandFailureDetails(std::ostream& out, const Error& err) {
  message::Message m = message::IsMessage(err);
  if (m && (m->Code() == kConfigReadFailed || m->Code() == kConfigWriteFailed)) {
    // Which file and why, as `mcp status` shows it: the innermost error.
    Error inner = m->Unwrap();
    while (inner && inner->Causes().size() == 1) inner = inner->Causes()[0];
    // inner is null when the message wraps nothing. The detail is then empty, and not even the
    // heading is printed.
    const std::string detail = inner ? errors::TextOf(inner) : std::string();
    if (detail.empty()) return;
    if (auto heading = mcpMessageTextWithMetadata("cli.cmd.common.DETAILS_HEADING"); heading.ok()) {
      out << "  " << *heading << "\n";
    }
    out << "    " << detail << "\n";
    return;
  }
  // Errors with any other code add no output here.
  if (!m || m->Code() != kCommandFailed) return;
  // A missing key reads as an empty string, which writeMCPRawErrorDetail skips together with its
  // label.
  auto value = [&](const std::string& key) {
    auto it = m->GetMetadata().find(key);
    return it == m->GetMetadata().end() ? std::string() : it->second;
  };
  writeMCPRawErrorDetail(out, "engine.mcp_registration.CLIENT_COMMAND_ERROR_LABEL", value("commandError"));
  writeMCPRawErrorDetail(out, "engine.mcp_registration.CLIENT_COMMAND_OUTPUT_LABEL", value("commandOutput"));
}

bool mcpJSONOutput() { return clijson::JSONOutputRequested(); }

// A failure to write the JSON is returned in place of err. Otherwise err comes back marked as
// handled, or null if there was none, so the command still reports failure after its envelope is
// written.
Error writeMCPJSON(cli::Command& cmd, const util::OrderedJSON& data, const Error& err) {
  if (Error failed = clijson::MarshalJSONCLIResponseValue(data, cmd.OutOrStdout(), err, "")) return failed;
  return err ? clijson::MarkErrorHandled(err) : nullptr;
}

Error writeMCPInfo(cli::Command& cmd, const std::string& key) {
  // In JSON mode the data is an empty array and the key is never looked up.
  if (mcpJSONOutput()) return writeMCPJSON(cmd, util::OrderedJSON::array(), nullptr);
  auto text = mcpMessageTextWithMetadata(key);
  if (!text.ok()) return text.error();
  cmd.OutOrStdout() << *text << "\n";
  cmd.OutOrStdout().flush();
  return nullptr;
}

// ------------------------------------------------------------------ colours

bool colourRuleFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  // An unset variable reads as an empty string, so unset and empty are treated alike below.
  auto value = [&](const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  // Checked first, so a dumb terminal gets no colours even with FORCE_COLOR set.
  if (value("TERM") == "dumb") return false;
  const std::string no_colour = value("NO_COLOR");
  if (!no_colour.empty() && no_colour != "0") {
    // FORCE_COLOR is consulted only when NO_COLOR is in effect. NO_COLOR=1 with FORCE_COLOR=1
    // gives colours, and with FORCE_COLOR=false it does not; NO_COLOR=0 counts as not set.
    const std::string force = value("FORCE_COLOR");
    return !force.empty() && force != "0" && force != "false";
  }
  return true;
}

// Without an override the answer is the one worked out at program start, so later changes to the
// environment have no effect.
bool mcpColoursEnabled() {
  const int o = g_colour_override.load();
  return o < 0 ? g_colour_at_start : o == 1;
}

// Passing nullopt removes the override and brings back the start-up rule.
void setMCPColoursForTesting(std::optional<bool> enabled) { g_colour_override = enabled ? (*enabled ? 1 : 0) : -1; }

// Puts all the codes before the text and one reset after it. The reset ends every attribute, so
// colouring a string that already contains coloured text loses the outer colour after the inner
// part. Empty text stays empty, with no stray codes.
std::string colourText(const std::string& text, const std::vector<const char*>& sgr) {
  if (text.empty() || sgr.empty() || !mcpColoursEnabled()) return text;
  std::string out;
  for (const char* s : sgr) out += s;
  return out + text + "\x1b[0m";
}

}  // namespace lumetra::mcpcmd
