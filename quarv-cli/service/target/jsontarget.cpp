#include "quarv-cli/service/target/jsontarget.h"

#include <google/protobuf/text_format.h>

#include <memory>

#include "quarv-engine/message/message.h"

namespace lumetra::target {
namespace {

Error UnknownError(const std::string& cause) {
  return message::Wrap("common.UNKNOWN_ERROR", errors::New(cause));
}

// Protocol policies by name; anything not listed (an absent policy, REJECT,
// ADD_OR_REPLACE or a value from a newer peer) is strict.
target::HostKeyPolicy PolicyFromProto(const quarv::SSHConnectionConfig& ssh) {
  if (!ssh.has_host_key_policy()) return HostKeyPolicy::Strict;
  switch (ssh.host_key_policy()) {
    case quarv::SSH_HOST_KEY_POLICY_IGNORE_IF_MISSING: return HostKeyPolicy::Ignore;
    case quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING: return HostKeyPolicy::AcceptNew;
    case quarv::SSH_HOST_KEY_POLICY_ASK_IF_MISSING: return HostKeyPolicy::Ask;
    default: return HostKeyPolicy::Strict;
  }
}

}  // namespace

Result<std::string> DisplayHost(const JSONTarget& target) {
  auto t = EngineTargetFromJSON(target.Value);
  if (!t.ok()) {
    if (!target.Value) return t.error();
    return errors::New("unknown target type: " + target.Value->Type());
  }
  return (*t)->DisplayHost();
}

Result<JSONTarget> JSONTargetFromProto(const quarv::Target* target) {
  if (!target) return UnknownError("missing target protobuf");
  switch (target->connection_case()) {
    case quarv::Target::kAndroidConfig: {
      const auto& a = target->android_config();
      auto out = std::make_shared<JSONAndroidTarget>();
      out->SerialNumber = a.serial_number();
      if (a.has_device_ip_address()) out->DeviceIPAddress = a.device_ip_address();
      return JSONTarget{std::move(out)};
    }
    case quarv::Target::kSshConfig: {
      const auto& s = target->ssh_config();
      if (s.hosts().empty()) {
        google::protobuf::TextFormat::Printer printer;
        printer.SetSingleLineMode(true);
        std::string text;
        printer.PrintToString(*target, &text);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return message::WithMetadata(message::Wrap("engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID",
                                                   errors::New("no hosts defined")),
                                     {{"targetString", text}});
      }
      const target::HostKeyPolicy policy = PolicyFromProto(s);
      auto out = std::make_shared<JSONSSHTarget>();
      for (const auto& h : s.hosts()) {
        JSONSSHHostConfig hop;
        hop.Host = h.host();
        hop.Port = h.port();
        hop.Username = h.username();
        hop.PrivateKeyFilename = h.private_key_filename();
        hop.HostKeyPolicy = policy;
        hop.AuthMethod = h.has_auth_method() && h.auth_method() == quarv::SSH_AUTH_METHOD_PASSWORD
                             ? SSHAuthMethod::Password
                             : SSHAuthMethod::Key;
        out->Jumps.push_back(std::move(hop));
      }
      return JSONTarget{std::move(out)};
    }
    case quarv::Target::kLocalConfig: return JSONTarget{std::make_shared<JSONLocalTarget>()};
    case quarv::Target::CONNECTION_NOT_SET: break;
  }
  return UnknownError("unsupported target connection type: <nil>");
}

}  // namespace lumetra::target
