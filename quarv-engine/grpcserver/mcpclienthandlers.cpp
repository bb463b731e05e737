/*
 * Serves the four MCP client calls and translates the installer's statuses, outcomes and errors
 * into protobuf messages and coded engine messages. The handlers work through the installer held
 * in parts_; without one they answer UNIMPLEMENTED. Installer errors pass through
 * mcpClientInstallerError wherever they leave this code, be it as the call's error, inside a
 * client status or inside a result. Registration differences share one conflict message, used both
 * as a status detail and as an error.
 */
#include "quarv-engine/grpcserver/mcpclienthandlers.h"

#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::grpcserver {

namespace mci = mcpclientinstaller;

namespace {

// Forwards each call to a Manager whose ownership it shares, so the handlers depend on the
// MCPClientInstaller interface and not on the Manager itself.
class ManagerInstaller final : public MCPClientInstaller {
 public:
  explicit ManagerInstaller(std::shared_ptr<mci::Manager> m) : m_(std::move(m)) {}
  Result<mci::InstallResult> Install(const Context& ctx, const std::string& id) override {
    return m_->Install(ctx, id);
  }
  std::vector<mci::ClientStatus> List(const Context& ctx) override { return m_->List(ctx); }
  mci::ServerDefinition ServerDefinition() override { return m_->ServerDefinition(); }
  Result<mci::ClientStatus> Status(const Context& ctx, const std::string& id) override { return m_->Status(ctx, id); }
  Result<mci::UninstallResult> Uninstall(const Context& ctx, const std::string& id) override {
    return m_->Uninstall(ctx, id);
  }

 private:
  std::shared_ptr<mci::Manager> m_;
};

quarv::MCPClientRegistrationState StateToProto(mci::RegistrationState s) {
  switch (s) {
    case mci::kStateNotConfigured:
      return quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED;
    case mci::kStateConfigured:
      return quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED;
    case mci::kStateConflict:
      return quarv::MCP_CLIENT_REGISTRATION_STATE_CONFLICT;
    case mci::kStateUnreadable:
      return quarv::MCP_CLIENT_REGISTRATION_STATE_UNREADABLE;
    // A state without a counterpart in the API is reported as unspecified instead of failing the
    // whole status.
    default:
      return quarv::MCP_CLIENT_REGISTRATION_STATE_UNSPECIFIED;
  }
}

const char* DifferenceKey(mci::RegistrationDifferenceField f) {
  switch (f) {
    case mci::kFieldCommand:
      return "engine.mcp_registration.CONFIG_COMMAND_MISMATCH";
    case mci::kFieldArguments:
      return "engine.mcp_registration.CONFIG_ARGUMENTS_MISMATCH";
    case mci::kFieldTransport:
      return "engine.mcp_registration.CONFIG_TRANSPORT_MISMATCH";
    case mci::kFieldEnvironment:
      return "engine.mcp_registration.CONFIG_ENVIRONMENT_MISMATCH";
    // Null means that there is no message for this field, so callers have to test the key before
    // building a message from it.
    default:
      return nullptr;
  }
}

quarv::MCPServerLaunchConfiguration LaunchConfiguration(MCPClientInstaller& installer) {
  auto def = installer.ServerDefinition();
  quarv::MCPServerLaunchConfiguration out;
  out.set_name(def.Name);
  out.set_command(def.Command);
  for (const auto& a : def.Args) out.add_args(a);
  return out;
}

// Returns the status that gRPC clients expect for a method the server does not offer, so a daemon
// without an installer looks like one without these calls.
Error NoInstaller(const char* method) {
  return rpc::NewStatus(grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented");
}

}  // namespace

std::shared_ptr<MCPClientInstaller> NewManagerInstaller(std::shared_ptr<mci::Manager> manager) {
  return std::make_shared<ManagerInstaller>(std::move(manager));
}

quarv::MCPClientStatus mcpClientStatusToProto(const mci::ClientStatus& s) {
  quarv::MCPClientStatus out;
  out.set_client_id(s.ID);
  out.set_display_name(mci::clientids::DisplayName(s.ID));
  out.set_detected(s.Detected);
  out.set_registration_state(StateToProto(s.State));
  for (const auto& c : s.DiscoveryCommands) out.add_discovery_commands(c);
  for (const auto& p : s.DiscoveryPaths) out.add_discovery_paths(p);
  // Empty paths leave the field unset.
  if (!s.ExecutablePath.empty()) out.set_executable_path(s.ExecutablePath);
  if (!s.ConfigurationPath.empty()) out.set_configuration_path(s.ConfigurationPath);
  // The detail depends on the recorded differences, not on the registration state.
  if (auto detail = mcpClientRegistrationDetail(s)) *out.mutable_registration_detail() = *detail;
  // A problem with one client travels inside its own status, so ListMCPClients can still report
  // the others.
  if (s.Err) {
    if (Error converted = mcpClientInstallerError(s.Err)) {
      if (auto chain = message::BuildErrorChain(converted)) *out.mutable_error() = *chain;
    }
  }
  return out;
}

std::optional<quarv::ErrorChain> mcpClientRegistrationDetail(const mci::ClientStatus& s) {
  // Without this check a client with no differences would be reported with a conflict message that
  // has no causes.
  if (s.RegistrationDifferences.empty()) return std::nullopt;
  auto m = mcpClientRegistrationConflictMessage(mci::clientids::DisplayName(s.ID), s.RegistrationDifferences, nullptr);
  return message::BuildErrorChain(m);
}

// Builds one cause for each difference, in the order given, and puts `additional` last. A command
// and a transport difference plus an additional error thus give three causes under one
// CONFIG_CONFLICT.
message::Message mcpClientRegistrationConflictMessage(const std::string& displayName,
                                                      const std::vector<mci::RegistrationDifference>& differences,
                                                      const Error& additional) {
  std::vector<Error> causes;
  for (const auto& d : differences) {
    const char* key = DifferenceKey(d.Field);
    // A field without a key adds no cause, but the conflict itself is still reported.
    if (!key) continue;
    causes.push_back(message::WithMetadata(message::New(key), {{"actual", d.Actual}, {"expected", d.Expected}}));
  }
  // Null is allowed and adds nothing; a plain status detail passes it.
  if (additional) causes.push_back(additional);
  return message::WithMetadata(message::Join("engine.mcp_registration.CONFIG_CONFLICT", std::move(causes)),
                               {{"client", displayName}});
}

quarv::MCPClientInstallResult mcpClientInstallResultToProto(const mci::InstallResult& r) {
  quarv::MCPClientInstallResult out;
  switch (r.Outcome) {
    case mci::kInstalled:
      out.set_outcome(quarv::MCP_CLIENT_INSTALL_OUTCOME_INSTALLED);
      break;
    case mci::kAlreadyConfigured:
      out.set_outcome(quarv::MCP_CLIENT_INSTALL_OUTCOME_ALREADY_CONFIGURED);
      break;
    // An outcome without a counterpart becomes unspecified, and the client status is still filled
    // in.
    default:
      out.set_outcome(quarv::MCP_CLIENT_INSTALL_OUTCOME_UNSPECIFIED);
  }
  *out.mutable_status() = mcpClientStatusToProto(r.Status);
  return out;
}

// Mirrors the install conversion: the outcome says whether something was removed or was already
// absent, and the status describes the client as the installer reported it.
quarv::MCPClientUninstallResult mcpClientUninstallResultToProto(const mci::UninstallResult& r) {
  quarv::MCPClientUninstallResult out;
  switch (r.Outcome) {
    case mci::kRemoved:
      out.set_outcome(quarv::MCP_CLIENT_UNINSTALL_OUTCOME_REMOVED);
      break;
    case mci::kAlreadyAbsent:
      out.set_outcome(quarv::MCP_CLIENT_UNINSTALL_OUTCOME_ALREADY_ABSENT);
      break;
    default:
      out.set_outcome(quarv::MCP_CLIENT_UNINSTALL_OUTCOME_UNSPECIFIED);
  }
  *out.mutable_status() = mcpClientStatusToProto(r.Status);
  return out;
}

// Picks a message key by the kind of the installer error and keeps the underlying error as the
// cause. An error that holds no InstallerError comes back unchanged, so callers can pass in
// whatever the installer returned.
Error mcpClientInstallerError(const Error& err) {
  auto ie = errors::As<mci::InstallerError>(err);
  if (!ie) return err;
  const std::string name = mci::clientids::DisplayName(ie->ClientID);
  message::Metadata md{{"client", name}};
  const char* key = nullptr;
  switch (ie->Kind) {
    case mci::ErrorKind::UnknownClient:
      key = "engine.mcp_registration.CLIENT_UNKNOWN";
      // An unknown client is named by its id instead of its display name.
      md["client"] = ie->ClientID;
      break;
    case mci::ErrorKind::ClientUnavailable:
      key = "engine.mcp_registration.CLIENT_UNAVAILABLE";
      break;
    case mci::ErrorKind::ClientVersionUnsupported:
      key = "engine.mcp_registration.CLIENT_VERSION_UNSUPPORTED";
      // For example, a client found at 1.2 where 2.0 is needed reports both values, so the reader
      // can see how far the upgrade has to go.
      md["version"] = ie->ActualVersion;
      md["minimumVersion"] = ie->MinimumVersion;
      break;
    case mci::ErrorKind::ConfigurationRead:
      key = "engine.mcp_registration.CONFIG_READ_FAILED";
      break;
    case mci::ErrorKind::ConfigurationWrite:
      key = "engine.mcp_registration.CONFIG_WRITE_FAILED";
      break;
    case mci::ErrorKind::ClientCommand:
      key = "engine.mcp_registration.CLIENT_COMMAND_FAILED";
      // The output travels once, beside the message (mcpClientCommandOutput),
      // never in the message: a status carries it several times in headers
      // of bounded size. The cause is the command's own error, without it.
      if (!ie->CommandError.empty()) md["commandError"] = ie->CommandError;
      // An empty CommandError adds neither metadata nor a cause, which avoids a chain ending in a
      // blank error.
      return message::WithCause(message::WithMetadata(message::New(key), md),
                                ie->CommandError.empty() ? nullptr : errors::New(ie->CommandError));
    case mci::ErrorKind::Conflict:
      // The installer's own error goes last, so that its cause (if any) and
      // its text travel with the differences.
      return mcpClientRegistrationConflictMessage(name, ie->RegistrationDifferences, ie);
    // A kind without a key keeps the installer's own error instead of being given a misleading
    // message.
    default:
      return err;
  }
  // Only the kinds that left the switch through `break` get here, and each of them has set the
  // key. A new case has to set it too, because New is called without a null check.
  return message::WithCause(message::WithMetadata(message::New(key), md), ie->Err);
}

// Gives the command's output for ClientCommand errors and an empty string for everything else. It
// needs the error as the installer returned it: the converted message no longer carries the
// output.
std::string mcpClientCommandOutput(const Error& err) {
  auto ie = errors::As<mci::InstallerError>(err);
  if (!ie || ie->Kind != mci::ErrorKind::ClientCommand) return {};
  return ie->CommandOutput;
}

namespace {

// A failed operation for a caller that reads failures from the result.
template <typename R>
void SetFailure(const Error& err, R* resp) {
  // Takes the unconverted error, because the output on the next line can only be read from that.
  // The outcome and the status of the result are left untouched.
  if (auto chain = message::BuildErrorChain(mcpClientInstallerError(err))) *resp->mutable_failure() = *chain;
  if (std::string output = mcpClientCommandOutput(err); !output.empty()) resp->set_command_output(std::move(output));
}

}  // namespace

// ---- the handlers

Error QuarvServer::ListMCPClients(const Context& ctx, const ::google::protobuf::Empty&,
                                  ::quarv::MCPClientListing* resp) {
  // The installer is optional, so each handler tests it before anything else.
  if (!parts_.MCPClients) return NoInstaller("ListMCPClients");
  *resp->mutable_server() = LaunchConfiguration(*parts_.MCPClients);
  // The clients appear in the order in which the installer lists them.
  for (const auto& s : parts_.MCPClients->List(ctx)) *resp->add_clients() = mcpClientStatusToProto(s);
  return nullptr;
}

Error QuarvServer::GetMCPClientStatus(const Context& ctx, const ::quarv::GetMCPClientStatusRequest& req,
                                      ::quarv::MCPClientListing* resp) {
  if (!parts_.MCPClients) return NoInstaller("GetMCPClientStatus");
  auto s = parts_.MCPClients->Status(ctx, req.client_id());
  // Returns before the response is touched, so a failed lookup does not leave a half-filled
  // listing. On success the listing has exactly one client.
  if (!s.ok()) return mcpClientInstallerError(s.error());
  *resp->mutable_server() = LaunchConfiguration(*parts_.MCPClients);
  *resp->add_clients() = mcpClientStatusToProto(*s);
  return nullptr;
}

Error QuarvServer::InstallMCPClient(const Context& ctx, const ::quarv::InstallMCPClientRequest& req,
                                    ::quarv::MCPClientInstallResult* resp) {
  if (!parts_.MCPClients) return NoInstaller("InstallMCPClient");
  auto r = parts_.MCPClients->Install(ctx, req.client_id());
  // A caller that sets failure_in_result gets a successful call with the failure and the command
  // output inside the result. Other callers get the converted message as the call's error. This
  // test has to come before the plain error return, which would otherwise take both cases.
  if (!r.ok() && req.failure_in_result()) {
    SetFailure(r.error(), resp);
    return nullptr;
  }
  if (!r.ok()) return mcpClientInstallerError(r.error());
  *resp = mcpClientInstallResultToProto(*r);
  return nullptr;
}

Error QuarvServer::UninstallMCPClient(const Context& ctx, const ::quarv::UninstallMCPClientRequest& req,
                                      ::quarv::MCPClientUninstallResult* resp) {
  if (!parts_.MCPClients) return NoInstaller("UninstallMCPClient");
  auto r = parts_.MCPClients->Uninstall(ctx, req.client_id());
  // Follows the same rule as InstallMCPClient: the request decides whether a failure is part of
  // the result or the error of the call.
  if (!r.ok() && req.failure_in_result()) {
    SetFailure(r.error(), resp);
    return nullptr;
  }
  if (!r.ok()) return mcpClientInstallerError(r.error());
  *resp = mcpClientUninstallResultToProto(*r);
  return nullptr;
}

}  // namespace lumetra::grpcserver
