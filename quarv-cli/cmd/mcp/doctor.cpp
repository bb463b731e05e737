// `mcp doctor <client>`: whether one client is ready to use the MCP server,
// from at most two checks (detection, registration), each failed one with
// its explanation and next step.

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/mcp/clients.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpcmd {

namespace clientids = mcpclientinstaller::clientids;

namespace {

// Both strings go out unchanged as "status" in the JSON, and doctorCheckMarker and doctorCheckLine
// compare against them, so changing one changes the JSON output as well.
constexpr const char* kPass = "pass";
constexpr const char* kFail = "fail";

// Prepends the key prefix shared by this command's texts: Doctor("READY", client) looks up
// "cli.cmd.mcp.doctor.READY".
std::string Doctor(const std::string& reason, const message::Metadata& metadata = {}) {
  return mcpMessageText("cli.cmd.mcp.doctor." + reason, metadata);
}

}  // namespace

// id, status and message are always written. The other keys are left out when unset or empty, so a
// reader of the JSON must treat them as optional.
util::OrderedJSON mcpClientDoctorCheck::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["id"] = ID;
  j["status"] = Status;
  j["message"] = Message;
  if (Diagnostic) j["diagnostic"] = message::ToJSON(*Diagnostic);
  if (!Details.empty()) j["details"] = Details;
  if (!Remediation.empty()) j["remediation"] = Remediation;
  return j;
}

util::OrderedJSON mcpClientDoctorOutput::ToJSON() const {
  util::OrderedJSON checks = util::OrderedJSON::array();
  for (const auto& c : Checks) checks.push_back(c.ToJSON());
  util::OrderedJSON j = util::OrderedJSON::object();
  j["client_id"] = ClientID;
  j["client_name"] = ClientName;
  j["ready"] = Ready;
  j["checks"] = std::move(checks);
  return j;
}

std::unique_ptr<cli::Command> newMCPDoctorCmd(const mcpClientDependencies& deps) {
  const std::string product = terminology::GetProductFullName();
  auto cmd = std::make_unique<cli::Command>("doctor");
  cmd->short_desc = "Check whether an AI coding agent is ready to use the " + product + " MCP server.";
  cmd->long_desc = "Check whether an AI coding agent is ready to use the " + product +
                   " Model Context Protocol (MCP) server.\n\n"
                   "The command checks whether the agent is detected and whether the MCP server is\n"
                   "configured correctly. If a check fails, it explains the problem and suggests a\n"
                   "next step.";
  cmd->annotations[grouping::kGroupAnnotation] = "mcpSub";
  cmd->args = rejectUnexpectedMCPArguments;
  // Without a client subcommand there is nothing to check, so the bare command prints its help.
  cmd->run = [](cli::Command& c, const std::vector<std::string>&) { return c.Help(); };
  // The second callback is stored and runs after this function has returned, so it holds its own
  // copy of deps rather than a reference to the parameter.
  addMCPClientCommands(
      *cmd, [](const std::string& id) { return "Check MCP setup for " + clientids::DisplayName(id) + "."; },
      [deps](cli::Command& c, const std::string& id) { return runMCPDoctor(c, id, deps); });
  return cmd;
}

// Lists the engine's view of one client, turns it into a report and writes it. A failed connection
// or listing is returned at once, before any report exists.
Error runMCPDoctor(cli::Command& cmd, const std::string& clientID, const mcpClientDependencies& deps) {
  auto listed = connectAndList(cmd.Ctx(), deps.connect, *deps.service, clientID);
  if (!listed.ok()) return listed.error();
  Error err;
  // The status points into the listing held by listed, so it must not be used after listed goes
  // out of scope.
  if (const ::quarv::MCPClientStatus* status = findClient(listed->listing, clientID)) {
    err = writeMCPDoctor(cmd, doctorOutput(*status));
  } else {
    // A client that is absent from the listing is an error of the command, not a failed check: no
    // report is written for it.
    err = message::WithMetadata(message::New("engine.mcp_registration.CLIENT_UNKNOWN"), {{"client", clientID}});
  }
  // The release runs whether or not the report succeeded, and its own error is joined to the first
  // one instead of replacing it.
  return joinMCPErrors({err, listed->release()});
}

// Builds the report from the status alone, with no further engine call. A detected, supported
// client in state NOT_CONFIGURED gives a passed detection check, a failed registration check and
// Ready = false.
mcpClientDoctorOutput doctorOutput(const ::quarv::MCPClientStatus& status) {
  const bool unsupported = mcpClientDetectedButUnsupported(&status);
  mcpClientDoctorOutput out;
  out.ClientID = status.client_id();
  out.ClientName = status.display_name();
  out.Checks.push_back(doctorDetectionCheck(status, unsupported));
  // Registration is looked at only once detection has passed, so an undetected or unsupported
  // client gets a single check.
  if (status.detected() && !unsupported) out.Checks.push_back(doctorRegistrationCheck(status));
  // Ready is computed from the status and not from the checks. It has to stay in step with the
  // conditions under which both checks pass, or the verdict would contradict the lines above it.
  out.Ready = status.detected() && !unsupported &&
              status.registration_state() == ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED;
  return out;
}

// Commands come first, each wrapped in a text that marks it as a PATH lookup, then the paths as
// they are.
std::vector<std::string> doctorDiscoveryLocations(const ::quarv::MCPClientStatus& status) {
  std::vector<std::string> lines;
  for (const auto& c : status.discovery_commands()) lines.push_back(Doctor("PATH_COMMAND", {{"command", c}}));
  for (const auto& p : status.discovery_paths()) lines.push_back(p);
  return lines;
}

// Gives one entry or none. An empty list makes both the JSON and the text output drop the
// next-step section.
std::vector<std::string> catalogErrorAdvice(const std::optional<message::ErrorPayload>& diagnostic) {
  if (diagnostic && !diagnostic->Advice.empty()) return {diagnostic->Advice};
  return {};
}

// Takes unsupported from the caller so that this check and Ready rest on the same verdict.
mcpClientDoctorCheck doctorDetectionCheck(const ::quarv::MCPClientStatus& status, bool unsupported) {
  const message::Metadata client = {{"client", status.display_name()}};
  mcpClientDoctorCheck check;
  check.ID = "client_detection";
  if (status.detected() && unsupported) {
    check.Status = kFail;
    check.Message = Doctor("CLIENT_INCOMPATIBLE", client);
    check.Diagnostic = catalogMessagesFromChain(&status.error()).head;
    // The field can be present and still empty, so both are tested to avoid a detail line without
    // a path.
    if (status.has_executable_path() && !status.executable_path().empty()) {
      check.Details.push_back(Doctor("EXECUTABLE_DETAIL", {{"path", status.executable_path()}}));
    }
    if (const std::string code = errorCode(status.error().root()); !code.empty()) {
      check.Details.push_back(mcpMessageText("cli.cmd.mcp.common.ERROR_CODE_DETAIL", {{"code", code}}));
    }
    check.Remediation = catalogErrorAdvice(check.Diagnostic);
  } else if (status.detected()) {
    check.Status = kPass;
    check.Message = Doctor("CLIENT_DETECTED", client);
    if (status.has_executable_path() && !status.executable_path().empty()) {
      check.Details.push_back(Doctor("EXECUTABLE_DETAIL", {{"path", status.executable_path()}}));
    }
    if (status.has_configuration_path() && !status.configuration_path().empty()) {
      check.Details.push_back(Doctor("CONFIGURATION_DETAIL", {{"path", status.configuration_path()}}));
    }
  } else {
    check.Status = kFail;
    check.Message = Doctor("CLIENT_NOT_DETECTED", client);
    // Without an error the diagnostic stays unset, and the report shows just the message, the
    // places searched and the install hint.
    if (status.has_error()) check.Diagnostic = catalogMessagesFromChain(&status.error()).head;
    const auto locations = doctorDiscoveryLocations(status);
    if (!locations.empty()) {
      check.Details.push_back(Doctor("CHECKED"));
      // These two spaces add to the two that writeMCPDoctor puts before each detail, so locations
      // sit four columns in, beneath the CHECKED line.
      for (const auto& l : locations) check.Details.push_back("  " + l);
    }
    // The install hint is used here even when the diagnostic carries advice of its own.
    check.Remediation = {Doctor("INSTALL_CLIENT", client)};
  }
  return check;
}

mcpClientDoctorCheck doctorRegistrationCheck(const ::quarv::MCPClientStatus& status) {
  mcpClientDoctorCheck check;
  check.ID = "mcp_registration";
  const ::quarv::ErrorChain* error = status.has_error() ? &status.error() : nullptr;
  switch (status.registration_state()) {
    case ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED:
      check.Status = kFail;
      check.Message = Doctor("MCP_NOT_CONFIGURED");
      // The next step is a command to type, so it is built from the client id and not from the
      // display name.
      check.Remediation = {"quvex mcp install " + status.client_id()};
      break;
    case ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED:
      check.Status = kPass;
      check.Message = Doctor("MCP_CONFIGURED");
      break;
    case ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFLICT: {
      check.Status = kFail;
      check.Message = Doctor("MCP_CONFLICT");
      // A conflict is described by the registration detail, not by the status error that the
      // default case reads.
      CatalogMessages messages =
          catalogMessagesFromChain(status.has_registration_detail() ? &status.registration_detail() : nullptr);
      check.Diagnostic = messages.head;
      if (!messages.details.empty()) {
        check.Details.push_back(mcpMessageText("cli.cmd.common.DETAILS_HEADING"));
        for (const auto& d : messages.details) check.Details.push_back("  " + d.Message);
      }
      check.Remediation = catalogErrorAdvice(check.Diagnostic);
      break;
    }
    // Takes UNREADABLE and any state without a case of its own, so a state added later is reported
    // as a failure until it is handled here.
    default:
      check.Status = kFail;
      check.Message = Doctor(status.registration_state() == ::quarv::MCP_CLIENT_REGISTRATION_STATE_UNREADABLE
                                 ? "MCP_UNREADABLE"
                                 : "MCP_UNKNOWN");
      check.Diagnostic = catalogMessagesFromChain(error).head;
      check.Details = errorChainDetails(error);
      check.Remediation = catalogErrorAdvice(check.Diagnostic);
      break;
  }
  return check;
}

// A status that is neither pass nor fail gets a plain dash. The two check builders above set only
// pass or fail.
std::string doctorCheckMarker(const std::string& status) {
  if (status == kPass) return colourText("\u2713", {kBold, kGreen});
  if (status == kFail) return colourText("\u2717", {kBold, kRed});
  return "\u2013";
}

std::string doctorCheckLine(const mcpClientDoctorCheck& check) {
  const bool emphasised = check.Status == kPass || check.Status == kFail;
  return doctorCheckMarker(check.Status) + " " + (emphasised ? colourText(check.Message, {kBold}) : check.Message);
}

// Writes the report as JSON or as text. In both forms a client that is not ready makes the command
// return an error.
Error writeMCPDoctor(cli::Command& cmd, const mcpClientDoctorOutput& output) {
  if (mcpJSONOutput()) {
    Error failed;
    if (!output.Ready) {
      failed = message::WithMetadata(message::New("cli.cmd.mcp.doctor.FAILED"),
                                     {{"client", output.ClientName}, {"clientId", output.ClientID}});
    }
    return writeMCPJSON(cmd, output.ToJSON(), failed);
  }
  const message::Metadata client = {{"client", output.ClientName}};
  std::ostream& out = cmd.OutOrStdout();
  out << Doctor("HEADING", client) << "\n\n";
  for (const auto& check : output.Checks) {
    out << doctorCheckLine(check) << "\n";
    // Advice is not printed from the diagnostic here. It appears in the text output only if the
    // check copied it into Remediation.
    if (check.Diagnostic) {
      out << "  " << Doctor("ERROR_CONTEXT", {{"message", check.Diagnostic->Message}}) << "\n";
      if (!check.Diagnostic->Explanation.empty()) {
        out << "  " << Doctor("EXPLANATION_CONTEXT", {{"explanation", check.Diagnostic->Explanation}}) << "\n";
      }
    }
    for (const auto& d : check.Details) out << "  " << d << "\n";
    if (!check.Remediation.empty()) {
      out << "  " << Doctor("NEXT_STEP") << "\n";
      for (const auto& r : check.Remediation) out << "    " << r << "\n";
    }
  }
  out << "\n";
  if (!output.Ready) {
    out << colourText(Doctor("NOT_READY", client), {kRed}) << "\n";
    out.flush();
    // The report already tells the user what is wrong, so this error signals failure without a
    // message of its own to add.
    return clijson::ErrCLIErrorAlreadyHandled();
  }
  out << colourText(Doctor("READY", client), {kGreen}) << "\n";
  out.flush();
  return nullptr;
}

}  // namespace lumetra::mcpcmd
