// `mcp status`: every supported client with its registration, or one client
// in detail with its paths and the error behind a problem.

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/mcp/clients.h"
#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/text.h"

namespace lumetra::mcpcmd {

namespace clientids = mcpclientinstaller::clientids;
using service::columns::AlignedWriter;

namespace {

// The check and cross serve twice: statusMarker writes them into plain text, and
// colourMCPStatusMarkers later finds them there by their bytes. Both must use these same
// constants, or the colour is lost.
constexpr const char* kCheck = "\u2713";  // ✓
constexpr const char* kCross = "\u2717";  // ✗
constexpr const char* kDash = "\u2013";   // –

}  // namespace

// Both callbacks capture `deps` by value, because they run after this function has returned. The
// bare command passes no id, while a client subcommand passes exactly one; runMCPStatus tells the
// two apart by that count.
std::unique_ptr<cli::Command> newMCPStatusCmd(const mcpClientDependencies& deps) {
  const std::string product = terminology::GetProductFullName();
  auto cmd = std::make_unique<cli::Command>("status");
  cmd->short_desc = "Show " + product + " MCP server registration status.";
  cmd->long_desc = "Show the " + product +
                   " Model Context Protocol (MCP) server registration status.\n\n"
                   "Specify an agent to show its configuration and error details.";
  cmd->annotations[grouping::kGroupAnnotation] = "mcpSub";
  cmd->args = rejectUnexpectedMCPArguments;
  cmd->run = [deps](cli::Command& c, const std::vector<std::string>&) { return runMCPStatus(c, {}, deps); };
  addMCPClientCommands(
      *cmd, [](const std::string& id) { return "Show MCP status for " + clientids::DisplayName(id) + "."; },
      [deps](cli::Command& c, const std::string& id) { return runMCPStatus(c, {id}, deps); });
  return cmd;
}

// Only a list of exactly one id selects a client; an empty or longer list shows them all. An empty
// id string also counts as no selection.
Error runMCPStatus(cli::Command& cmd, const std::vector<std::string>& ids, const mcpClientDependencies& deps) {
  const std::string id = ids.size() == 1 ? ids[0] : "";
  auto listed = connectAndListWithProgress(cmd, deps, id, "cli.cmd.mcp.status.PROGRESS", /*keepHeading=*/true);
  if (!listed.ok()) return listed.error();
  const auto& listing = listed->listing;
  Error err;
  if (!id.empty()) {
    const ::quarv::MCPClientStatus* found = findClient(listing, id);
    if (!found) {
      // The error is kept in `err` instead of being returned, so that the release at the end still
      // runs.
      err = message::WithMetadata(message::New("engine.mcp_registration.CLIENT_UNKNOWN"), {{"client", id}});
    } else if (mcpJSONOutput()) {
      // JSON for one client goes through the list writer with a single element, so scripts get the
      // same record shape as for the full list.
      err = writeMCPStatus(cmd, listing.server(), {*found});
    } else {
      err = writeMCPClientStatus(cmd, *found);
    }
  } else {
    err = writeMCPStatus(cmd, listing.server(), Statuses(listing.clients().begin(), listing.clients().end()));
  }
  // Release comes last because `listing` refers into `listed`. It runs even when writing failed,
  // and joining keeps both errors.
  return joinMCPErrors({err, listed->release()});
}

// The dash is the fallback: a state word not named here, even a new one, gets it.
std::string statusMarker(const std::string& word) {
  if (word == "configured") return kCheck;
  if (word == "conflict" || word == "unreadable") return kCross;
  return kDash;
}

Error writeMCPStatus(cli::Command& cmd, const ::quarv::MCPServerLaunchConfiguration& server,
                     const Statuses& statuses) {
  std::vector<mcpClientOutput> outputs;
  // Sorting happens before the JSON branch, so both output forms list clients in the same order.
  for (const auto& s : sortedMCPClients(statuses)) outputs.push_back(clientOutput(s));
  if (mcpJSONOutput()) {
    mcpClientStatusOutput record{server, outputs};
    return writeMCPJSON(cmd, record.ToJSON(), nullptr);
  }
  // These pointers refer into `outputs`, which must not grow or move from here on. Each group
  // keeps the sorted order.
  std::vector<const mcpClientOutput*> detected, undetected;
  for (const auto& o : outputs) (o.Detected ? detected : undetected).push_back(&o);

  std::ostringstream buffer;
  AlignedWriter columns(buffer, /*elastic=*/true);
  // The marker and its blank take the place of the header's two blanks, so
  // that identifiers line up under the column title.
  columns.Write("  " + mcpMessageText("cli.cmd.mcp.status.CLIENT_COLUMN") + "\t" +
                util::UpperASCII(terminology::GetProductFullName()) + " MCP\n");
  for (const auto* o : detected) {
    columns.Write(statusMarker(o->RegistrationState) + " " + o->ID + "\t" + summaryRegistrationState(*o) + "\n");
  }
  // With every client detected, the heading and the setup hint are both left out.
  if (!undetected.empty()) {
    columns.Write("\n" + mcpMessageText("cli.cmd.mcp.status.UNDETECTED_HEADING") + "\n");
    for (const auto* o : undetected) columns.Write("  " + o->ID + "\n");
    columns.Write("\n" + mcpMessageText("cli.cmd.mcp.status.SETUP_HINT") + "\n");
  }
  return writeMCPStatusOutput(cmd.OutOrStdout(), columns, buffer);
}

Error writeMCPClientStatus(cli::Command& cmd, const ::quarv::MCPClientStatus& status) {
  // Computed once and used twice: in the output record here and in the error block below.
  const Error diagnostic = mcpClientDiagnostic(status);
  const mcpClientOutput o = clientOutputWithDiagnostic(status, diagnostic);
  std::ostringstream buffer;
  AlignedWriter columns(buffer, /*elastic=*/true);
  columns.Write(mcpMessageText("cli.cmd.mcp.status.CLIENT_FIELD", {{"value", o.Name}}) + "\n");
  columns.Write(mcpMessageText("cli.cmd.mcp.status.CLIENT_ID_FIELD", {{"value", o.ID}}) + "\n");
  columns.Write(mcpMessageText("cli.cmd.mcp.status.DETECTED_FIELD", {{"value", o.Detected ? "true" : "false"}}) +
                "\n");
  if (!o.ExecutablePath.empty()) {
    columns.Write(mcpMessageText("cli.cmd.mcp.status.EXECUTABLE_FIELD", {{"path", o.ExecutablePath}}) + "\n");
  }
  if (!o.ConfigurationPath.empty()) {
    columns.Write(mcpMessageText("cli.cmd.mcp.status.CONFIGURATION_FIELD", {{"path", o.ConfigurationPath}}) + "\n");
  }
  columns.Write(mcpMessageText("cli.cmd.mcp.status.REGISTRATION_FIELD",
                               {{"marker", statusMarker(o.RegistrationState)},
                                {"state", displayRegistrationState(o.RegistrationState)}}) +
                "\n");
  // The error block below is written straight to `buffer`, bypassing `columns`. Without this
  // flush, lines still held for alignment could land after it.
  columns.Flush();
  if (!buffer) return errors::New("write status output: buffer failed");
  if (diagnostic) {
    writeMCPErrorWithDetailsAndIndent(buffer, diagnostic, 2);
    const std::string detail = mcpClientTechnicalDetail(status);
    if (!detail.empty()) {
      buffer << "  " << mcpMessageText("cli.cmd.common.DETAILS_HEADING") << "\n";
      buffer << "    " << detail << "\n";
    }
  }
  return writeMCPRenderedOutput(cmd.OutOrStdout(), buffer.str());
}

// The flush must precede the check and the read, since `columns` may still hold text that has not
// reached `buffer`.
Error writeMCPStatusOutput(std::ostream& out, AlignedWriter& columns, const std::ostringstream& buffer) {
  columns.Flush();
  if (!buffer) return errors::New("write status output: buffer failed");
  return writeMCPRenderedOutput(out, buffer.str());
}

Error writeMCPRenderedOutput(std::ostream& out, const std::string& text) {
  // Colouring comes after alignment, so whatever colourText adds cannot count towards column
  // widths.
  out << colourMCPStatusMarkers(text);
  // Flushing before the test brings out a write error, such as a full disk, that stream buffering
  // would otherwise hide.
  out.flush();
  if (!out) return errors::New("write status output: stream failed");
  return nullptr;
}

// Replaces each check and cross anywhere in the text, not just at the start of a row. The dash
// stays as it is.
std::string colourMCPStatusMarkers(const std::string& text) {
  const util::Replacer markers({{kCheck, colourText(kCheck, {kGreen})}, {kCross, colourText(kCross, {kRed})}});
  return markers.Replace(text);
}

std::string mcpClientTechnicalDetail(const ::quarv::MCPClientStatus& status) {
  if (!status.has_error() || !status.error().has_root()) return "";
  const std::string& text = innermostErrorNode(status.error().root()).error();
  // The match is case-sensitive. With a configuration path set, "invalid JSON" is wrapped in the
  // parse message; without a path, or as "invalid json", it is returned unchanged.
  if (status.has_configuration_path() && !status.configuration_path().empty() &&
      text.find("JSON") != std::string::npos) {
    return mcpMessageText("cli.cmd.mcp.status.JSON_PARSE_DETAIL", {{"detail", text}});
  }
  return text;
}

}  // namespace lumetra::mcpcmd
