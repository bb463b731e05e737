#include "quarv-engine/grpcserver/conversion/targetconversion.h"

#include <google/protobuf/text_format.h>

#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::grpcserver {
namespace {

Error UnknownError(const std::string& cause) { return message::Wrap("common.UNKNOWN_ERROR", errors::New(cause)); }

std::string OneLine(const quarv::Target& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(msg, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Error InvalidSSH(const quarv::Target& msg, const std::string& cause) {
  return message::WithMetadata(
      message::Wrap("engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID", errors::New(cause)),
      {{"targetString", OneLine(msg)}});
}

}  // namespace

quarv::SSHHostKeyPolicy HostKeyPolicyToProto(target::HostKeyPolicy p) {
  switch (p) {
    case target::HostKeyPolicy::Ignore: return quarv::SSH_HOST_KEY_POLICY_IGNORE_IF_MISSING;
    case target::HostKeyPolicy::AcceptNew: return quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING;
    case target::HostKeyPolicy::Ask: return quarv::SSH_HOST_KEY_POLICY_ASK_IF_MISSING;
    default: return quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING;
  }
}

target::HostKeyPolicy HostKeyPolicyFromProto(int p) {
  switch (p) {
    case quarv::SSH_HOST_KEY_POLICY_IGNORE_IF_MISSING: return target::HostKeyPolicy::Ignore;
    case quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING: return target::HostKeyPolicy::AcceptNew;
    case quarv::SSH_HOST_KEY_POLICY_ASK_IF_MISSING: return target::HostKeyPolicy::Ask;
    // REJECT_IF_MISSING, ADD_OR_REPLACE_EXISTING (never weakened into
    // replacing a known key) and values of newer peers.
    default: return target::HostKeyPolicy::Strict;
  }
}

Result<target::TargetPtr> TargetFromProto(const quarv::Target* msg) {
  if (!msg) return UnknownError("missing target protobuf");
  switch (msg->connection_case()) {
    case quarv::Target::kAndroidConfig: {
      const auto& a = msg->android_config();
      std::optional<std::string> address;
      if (a.has_device_ip_address()) address = a.device_ip_address();
      return target::TargetPtr(std::make_shared<target::AndroidTarget>(a.serial_number(), std::nullopt, address));
    }
    case quarv::Target::kSshConfig: {
      const auto& s = msg->ssh_config();
      if (s.hosts().empty()) return InvalidSSH(*msg, "no hosts defined");
      // No policy anywhere means strict: a missing field must never weaken
      // host-key checking.
      const target::HostKeyPolicy connection_policy =
          s.has_host_key_policy() ? HostKeyPolicyFromProto(s.host_key_policy()) : target::HostKeyPolicy::Strict;
      std::vector<target::SSHHostConfig> hops;
      hops.reserve(static_cast<size_t>(s.hosts_size()));
      for (const auto& h : s.hosts()) {
        target::SSHHostConfig hop;
        hop.Host = h.host();
        hop.Port = h.port();
        hop.Username = h.username();
        hop.PrivateKeyFilename = h.private_key_filename();
        hop.HostKeyPolicy = h.has_host_key_policy() ? HostKeyPolicyFromProto(h.host_key_policy()) : connection_policy;
        hop.AuthMethod = h.has_auth_method() && h.auth_method() == quarv::SSH_AUTH_METHOD_PASSWORD
                             ? target::SSHAuthMethod::Password
                             : target::SSHAuthMethod::Key;
        hops.push_back(std::move(hop));
      }
      return target::TargetPtr(std::make_shared<target::SSHTarget>(std::move(hops)));
    }
    case quarv::Target::kLocalConfig: return target::TargetPtr(std::make_shared<target::LocalTarget>());
    case quarv::Target::CONNECTION_NOT_SET: break;
  }
  return UnknownError("unsupported target connection type: <nil>");
}

std::optional<quarv::Target> TargetToProto(const target::TargetPtr& t) {
  if (!t) return std::nullopt;
  quarv::Target out;
  if (auto a = std::dynamic_pointer_cast<const target::AndroidTarget>(t)) {
    auto* cfg = out.mutable_android_config();
    cfg->set_serial_number(a->SerialNumber);
    if (a->DeviceIPAddress && !a->DeviceIPAddress->empty()) {
      cfg->set_device_ip_address(*a->DeviceIPAddress);
    } else if (a->LastKnownADBAddress) {
      cfg->set_device_ip_address(*a->LastKnownADBAddress);
    }
    return out;
  }
  if (auto s = std::dynamic_pointer_cast<const target::SSHTarget>(t)) {
    auto* cfg = out.mutable_ssh_config();
    for (const auto& hop : s->Jumps) {
      auto* h = cfg->add_hosts();
      h->set_host(hop.Host);
      h->set_port(hop.Port);
      h->set_username(hop.Username);
      h->set_private_key_filename(hop.PrivateKeyFilename);
      h->set_auth_method(hop.AuthMethod == target::SSHAuthMethod::Password ? quarv::SSH_AUTH_METHOD_PASSWORD
                                                                           : quarv::SSH_AUTH_METHOD_KEY);
      h->set_host_key_policy(HostKeyPolicyToProto(hop.HostKeyPolicy));
    }
    cfg->set_host_key_policy(s->Jumps.empty() ? quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING
                                              : HostKeyPolicyToProto(s->Jumps.front().HostKeyPolicy));
    return out;
  }
  if (std::dynamic_pointer_cast<const target::LocalTarget>(t)) {
    out.mutable_local_config();
    return out;
  }
  return std::nullopt;
}

Result<target::JSONTarget> JSONTargetFromProto(const quarv::Target* msg) {
  auto t = TargetFromProto(msg);
  if (!t.ok()) return t.error();
  auto record = target::JSONTargetFromEngine(*t);
  if (!record.ok()) return record.error();
  return target::JSONTarget{*record};
}

quarv::TargetTestConnection SSHConnectErrorToProto(const Error& err) {
  quarv::TargetTestConnection out;
  if (!err) {
    out.set_status(quarv::CONNECTION_STATUS_OK);
    return out;
  }
  out.set_status(quarv::CONNECTION_STATUS_ERROR);
  if (auto chain = message::BuildErrorChain(err)) *out.mutable_error() = std::move(*chain);
  return out;
}

}  // namespace lumetra::grpcserver
