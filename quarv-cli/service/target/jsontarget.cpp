#include "quarv-cli/service/target/jsontarget.h"

#include <google/protobuf/text_format.h>

#include "quarv-engine/message/message.h"

namespace lumetra::target {
namespace {

constexpr const char* kSSH = "ssh";
constexpr const char* kLocal = "local";
constexpr const char* kAndroid = "android";

std::string PolicyText(HostKeyPolicy p) {
  switch (p) {
    case HostKeyPolicy::Ignore: return "ignore";
    case HostKeyPolicy::Strict: return "strict";
    case HostKeyPolicy::AcceptNew: return "accept-new";
    case HostKeyPolicy::Ask: return "ask";
  }
  return "";
}

HostKeyPolicy PolicyFromText(const std::string& s) {
  if (s == "ignore") return HostKeyPolicy::Ignore;
  if (s == "accept-new") return HostKeyPolicy::AcceptNew;
  if (s == "ask") return HostKeyPolicy::Ask;
  return HostKeyPolicy::Strict;
}

std::string MethodText(SSHAuthMethod m) {
  switch (m) {
    case SSHAuthMethod::Key: return "key";
    case SSHAuthMethod::Password: return "password";
  }
  return "";
}

// Reads a member that must be text when it is there; `found` tells whether
// it held a text.
Error GetText(const util::JSONObjectReader& r, std::string_view name, std::string& out, bool& found) {
  found = false;
  const util::OrderedJSON* v = r.Find(name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return util::detail::TypeMismatch(*v, name, "string");
  out = v->get<std::string>();
  found = true;
  return nullptr;
}

struct HopRecord {
  SSHHop hop;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (auto err = r.Get("host", hop.Host)) return err;
    if (auto err = r.Get("port", hop.Port)) return err;
    if (auto err = r.Get("username", hop.Username)) return err;
    if (auto err = r.Get("private_key_filename", hop.PrivateKeyFilename)) return err;
    std::string text;
    bool found = false;
    if (auto err = GetText(r, "host_key_policy", text, found)) return err;
    hop.Policy = found ? PolicyFromText(text) : HostKeyPolicy::Strict;
    if (auto err = GetText(r, "authentication_method", text, found)) return err;
    hop.AuthMethod = found && text == "password" ? SSHAuthMethod::Password : SSHAuthMethod::Key;
    return nullptr;
  }
};

struct SSHRecord {
  std::optional<std::vector<HopRecord>> jumps;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("jumps", jumps); }
  std::optional<std::vector<SSHHop>> Hops() const {
    if (!jumps) return std::nullopt;
    std::vector<SSHHop> out;
    for (const auto& j : *jumps) out.push_back(j.hop);
    return out;
  }
};

struct AndroidRecord {
  std::string serial;
  std::optional<std::string> last_known;
  std::optional<std::string> device_ip;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (auto err = r.Get("serial_number", serial)) return err;
    if (auto err = r.Get("last_known_adb_address", last_known)) return err;
    return r.Get("device_ip_address", device_ip);
  }
};

// The legacy single-host form written before targets had kinds.
struct LegacyRecord {
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string key;
  Error FromJSON(const util::JSONObjectReader& r) {
    if (auto err = r.Get("host", host)) return err;
    if (auto err = r.Get("port", port)) return err;
    if (auto err = r.Get("user", user)) return err;
    return r.Get("key", key);
  }
};

struct TypeOnly {
  std::string type;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("type", type); }
};

// The kind's object of `value` (null or absent reads as an empty object).
template <typename T>
Error ReadKind(const util::OrderedJSON& value, T& out) {
  if (value.is_null()) return nullptr;
  return util::FromJSONValue(value, out, {}, "value");
}

util::OrderedJSON HopJSON(const SSHHop& h) {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["host"] = h.Host;
  j["port"] = h.Port;
  j["username"] = h.Username;
  j["private_key_filename"] = h.PrivateKeyFilename;
  j["host_key_policy"] = PolicyText(h.Policy);
  j["authentication_method"] = MethodText(h.AuthMethod);
  return j;
}

Error UnknownError(const std::string& cause) {
  return message::Wrap("common.UNKNOWN_ERROR", errors::New(cause));
}

}  // namespace

std::string SSHHop::DisplayString() const {
  std::string out = (Username.empty() ? "<unknown>" : Username) + "@" + (Host.empty() ? "<unknown>" : Host);
  if (Port != 22) out += ":" + std::to_string(Port);
  return out;
}

JSONTarget JSONTarget::SSH(const std::optional<std::vector<SSHHop>>& jumps) {
  util::OrderedJSON value = util::OrderedJSON::object();
  if (jumps) {
    util::OrderedJSON arr = util::OrderedJSON::array();
    for (const auto& h : *jumps) arr.push_back(HopJSON(h));
    value["jumps"] = std::move(arr);
  } else {
    value["jumps"] = nullptr;
  }
  return {kSSH, std::move(value)};
}

JSONTarget JSONTarget::Local() { return {kLocal, util::OrderedJSON::object()}; }

JSONTarget JSONTarget::Android(const std::string& serial, const std::optional<std::string>& last_known_adb_address,
                               const std::optional<std::string>& device_ip_address) {
  util::OrderedJSON value = util::OrderedJSON::object();
  value["serial_number"] = serial;
  if (last_known_adb_address) value["last_known_adb_address"] = *last_known_adb_address;
  if (device_ip_address) value["device_ip_address"] = *device_ip_address;
  return {kAndroid, std::move(value)};
}

util::OrderedJSON JSONTarget::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["type"] = Type;
  j["value"] = Value;
  return j;
}

Error JSONTarget::UnmarshalJSONValue(const util::OrderedJSON& json) {
  if (json.is_null()) return nullptr;
  TypeOnly t;
  if (auto err = util::FromJSONValue(json, t)) return err;
  const util::OrderedJSON* raw_value = util::FindMember(json, "value");
  const util::OrderedJSON value = raw_value ? *raw_value : util::OrderedJSON(nullptr);
  if (t.type.empty()) {
    LegacyRecord legacy;
    if (auto err = util::FromJSONValue(json, legacy)) return err;
    SSHHop hop;
    hop.Host = legacy.host;
    hop.Port = legacy.port;
    hop.Username = legacy.user;
    hop.PrivateKeyFilename = legacy.key;
    *this = SSH(std::vector<SSHHop>{hop});
    return nullptr;
  }
  if (t.type == kSSH) {
    SSHRecord r;
    if (auto err = ReadKind(value, r)) return err;
    *this = SSH(r.Hops());
    return nullptr;
  }
  if (t.type == kLocal) {
    if (!value.is_null() && !value.is_object()) return util::detail::TypeMismatch(value, "value", "object");
    *this = Local();
    return nullptr;
  }
  if (t.type == kAndroid) {
    AndroidRecord r;
    if (auto err = ReadKind(value, r)) return err;
    *this = Android(r.serial, r.last_known, r.device_ip);
    return nullptr;
  }
  return errors::New("unrecognized target type: '" + t.type + "'");
}

Result<std::string> DisplayHost(const JSONTarget& target) {
  if (target.Type == kSSH) {
    SSHRecord r;
    if (auto err = ReadKind(target.Value, r)) return err;
    auto hops = r.Hops();
    // Without hops, an all-empty hop is shown.
    SSHHop last = hops && !hops->empty() ? hops->back() : SSHHop{};
    return last.DisplayString();
  }
  if (target.Type == kLocal) return std::string("localhost");
  if (target.Type == kAndroid) {
    AndroidRecord r;
    if (auto err = ReadKind(target.Value, r)) return err;
    return r.serial.empty() ? std::string("<unknown>") : r.serial;
  }
  return errors::New("unknown target type: " + (target.Type.empty() ? std::string("nil") : target.Type));
}

Result<JSONTarget> JSONTargetFromProto(const quarv::Target* target) {
  if (!target) return UnknownError("missing target protobuf");
  switch (target->connection_case()) {
    case quarv::Target::kAndroidConfig: {
      const auto& a = target->android_config();
      std::optional<std::string> ip;
      if (a.has_device_ip_address()) ip = a.device_ip_address();
      return JSONTarget::Android(a.serial_number(), std::nullopt, ip);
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
      HostKeyPolicy policy;
      switch (s.host_key_policy()) {
        case quarv::SSH_HOST_KEY_POLICY_IGNORE_IF_MISSING: policy = HostKeyPolicy::Ignore; break;
        case quarv::SSH_HOST_KEY_POLICY_ADD_IF_MISSING: policy = HostKeyPolicy::AcceptNew; break;
        case quarv::SSH_HOST_KEY_POLICY_ASK_IF_MISSING: policy = HostKeyPolicy::Ask; break;
        default: policy = HostKeyPolicy::Strict; break;
      }
      std::vector<SSHHop> hops;
      for (const auto& h : s.hosts()) {
        SSHHop hop;
        hop.Host = h.host();
        hop.Port = h.port();
        hop.Username = h.username();
        hop.PrivateKeyFilename = h.private_key_filename();
        hop.Policy = policy;
        hop.AuthMethod = h.has_auth_method() && h.auth_method() == quarv::SSH_AUTH_METHOD_PASSWORD
                             ? SSHAuthMethod::Password
                             : SSHAuthMethod::Key;
        hops.push_back(std::move(hop));
      }
      return JSONTarget::SSH(hops);
    }
    case quarv::Target::kLocalConfig: return JSONTarget::Local();
    case quarv::Target::CONNECTION_NOT_SET: break;
  }
  return UnknownError("unsupported target connection type: <nil>");
}

}  // namespace lumetra::target
