#include "quarv-engine/grpcserver/conversion/loginconversion.h"

#include "quarv-engine/util/quote/quote.h"

namespace lumetra::grpcserver {
namespace {

std::string Trim(std::string_view s) { return std::string(util::TrimUnicodeSpace(s)); }

// Fields checked in the order a passphrase question needs them: the key
// path names what is asked about, so it is reported before the host.
Error CheckSecretFields(conductor::SecretType type, const std::string& host, const std::string& key_path) {
  if (type == conductor::SecretType::SecretTypePassword) {
    if (host.empty()) return errors::New("missing host for password prompt");
    return nullptr;
  }
  if (key_path.empty()) return errors::New("missing key path for passphrase prompt");
  if (host.empty()) return errors::New("missing host for passphrase prompt");
  return nullptr;
}

Result<conductor::HostKeyPromptConfig> CheckedHostKey(std::string_view host, std::string_view type,
                                                      std::string_view fingerprint,
                                                      const std::vector<std::string>& known_as) {
  conductor::HostKeyPromptConfig out;
  out.Host = Trim(host);
  if (out.Host.empty()) return errors::New("missing host for host key fingerprint prompt");
  out.HostKeyFingerprint = Trim(fingerprint);
  if (out.HostKeyFingerprint.empty()) return errors::New("missing fingerprint for host key fingerprint prompt");
  out.HostKeyType = Trim(type);
  out.KnownAs = trimStrings(known_as);
  return out;
}

}  // namespace

std::vector<std::string> trimStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = Trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Result<auth::TargetLoginServerMessage> PromptConfigToProto(const conductor::PromptConfig& c) {
  auth::TargetLoginServerMessage msg;
  auto* p = msg.mutable_prompt();
  p->set_jump_index(static_cast<uint32_t>(c.JumpIndex));
  p->set_total_jumps(static_cast<uint32_t>(c.TotalJumps));
  p->set_current_attempt(static_cast<uint32_t>(c.CurrentAttempt));
  p->set_max_attempts(static_cast<uint32_t>(c.MaxAttempts));
  p->set_host(Trim(c.Host));
  p->set_username(Trim(c.Username));
  p->set_key_path(Trim(c.KeyPath));
  switch (c.SecretType) {
    case conductor::SecretType::SecretTypePassword: p->set_type(auth::TARGET_LOGIN_PROMPT_TYPE_PASSWORD); break;
    case conductor::SecretType::SecretTypePassphrase: p->set_type(auth::TARGET_LOGIN_PROMPT_TYPE_KEYPASSPHRASE); break;
    default: return errors::New("unsupported secret type for target login prompt");
  }
  if (Error err = CheckSecretFields(c.SecretType, p->host(), p->key_path())) return err;
  return msg;
}

Result<conductor::PromptConfig> ProtoToPromptConfig(const auth::TargetLoginPrompt* p) {
  if (!p) return errors::New("missing prompt");
  conductor::PromptConfig c;
  c.Host = Trim(p->host());
  c.Username = Trim(p->username());
  c.KeyPath = Trim(p->key_path());
  c.JumpIndex = static_cast<int>(p->jump_index());
  c.TotalJumps = static_cast<int>(p->total_jumps());
  c.CurrentAttempt = static_cast<int>(p->current_attempt());
  c.MaxAttempts = static_cast<int>(p->max_attempts());
  switch (p->type()) {
    case auth::TARGET_LOGIN_PROMPT_TYPE_PASSWORD: c.SecretType = conductor::SecretType::SecretTypePassword; break;
    case auth::TARGET_LOGIN_PROMPT_TYPE_KEYPASSPHRASE: c.SecretType = conductor::SecretType::SecretTypePassphrase; break;
    default: return errors::New("unsupported prompt type for target login");
  }
  if (Error err = CheckSecretFields(c.SecretType, c.Host, c.KeyPath)) return err;
  return c;
}

Result<auth::TargetLoginFingerprintPrompt> HostKeyPromptConfigToProto(const conductor::HostKeyPromptConfig& c) {
  auto checked = CheckedHostKey(c.Host, c.HostKeyType, c.HostKeyFingerprint, c.KnownAs);
  if (!checked.ok()) return checked.error();
  auth::TargetLoginFingerprintPrompt out;
  out.set_host(checked->Host);
  out.set_host_key_fingerprint(checked->HostKeyFingerprint);
  out.set_host_key_type(checked->HostKeyType);
  for (const auto& k : checked->KnownAs) out.add_known_as(k);
  return out;
}

Result<conductor::HostKeyPromptConfig> ProtoToHostKeyPromptConfig(const auth::TargetLoginFingerprintPrompt* p) {
  if (!p) return errors::New("missing host key fingerprint prompt");
  return CheckedHostKey(p->host(), p->host_key_type(), p->host_key_fingerprint(),
                        std::vector<std::string>(p->known_as().begin(), p->known_as().end()));
}

}  // namespace lumetra::grpcserver
