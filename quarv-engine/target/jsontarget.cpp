#include "quarv-engine/target/jsontarget.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "quarv-engine/message/message.h"

namespace lumetra::target {
namespace {

// Reads a member that must be text when it is there and not null; `found`
// tells whether it held a text.
Error GetText(const util::JSONObjectReader& r, std::string_view name, std::string& out, bool& found) {
  found = false;
  const util::OrderedJSON* v = r.Find(name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return util::detail::TypeMismatch(*v, name, "string");
  out = v->get<std::string>();
  found = true;
  return nullptr;
}

// Any name but "ignore", "accept-new" and "ask" is strict, so a misspelt
// or future policy never weakens host-key checking.
target::HostKeyPolicy PolicyFromName(const std::string& name) {
  const auto& table = HostKeyPolicyByName();
  auto it = table.find(name);
  return it == table.end() ? HostKeyPolicy::Strict : it->second;
}

SSHAuthMethod MethodFromName(const std::string& name) {
  const auto& table = SSHAuthMethodByName();
  auto it = table.find(name);
  return it == table.end() ? SSHAuthMethod::Key : it->second;
}

template <typename E>
std::string NameOf(const std::map<E, std::string>& table, E value) {
  auto it = table.find(value);
  return it == table.end() ? std::string() : it->second;
}

// The kind's object: absent or null reads as an empty one.
template <typename T>
Error ReadKind(const util::OrderedJSON* value, T& out) {
  if (!value || value->is_null()) return nullptr;
  return util::FromJSONValue(*value, out, {}, "value");
}

struct TypeOnly {
  std::string type;
  Error FromJSON(const util::JSONObjectReader& r) { return r.Get("type", type); }
};

// The readable name of a value's dynamic type.
template <typename T>
std::string DynamicTypeName(const T& value) {
  const char* mangled = typeid(value).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  const std::string ns = "lumetra::";
  if (out.compare(0, ns.size(), ns) == 0) out = out.substr(ns.size());
  const std::string own = "target::";
  if (out.compare(0, own.size(), own) == 0) out = "target." + out.substr(own.size());
  return out;
}

JSONSSHHostConfig HopToJSON(const SSHHostConfig& h) {
  return JSONSSHHostConfig{h.Host, h.Port, h.Username, h.PrivateKeyFilename, h.HostKeyPolicy, h.AuthMethod};
}

SSHHostConfig HopFromJSON(const JSONSSHHostConfig& h) {
  return SSHHostConfig{h.Host, h.Port, h.Username, h.PrivateKeyFilename, h.HostKeyPolicy, h.AuthMethod};
}

}  // namespace

// ---- kind records ----

util::OrderedJSON JSONSSHHostConfig::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["host"] = Host;
  j["port"] = Port;
  j["username"] = Username;
  j["private_key_filename"] = PrivateKeyFilename;
  j["host_key_policy"] = NameOf(HostKeyPolicyNames(), HostKeyPolicy);
  j["authentication_method"] = NameOf(SSHAuthMethodNames(), AuthMethod);
  return j;
}

Error JSONSSHHostConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("host", Host)) return err;
  if (auto err = r.Get("port", Port)) return err;
  if (auto err = r.Get("username", Username)) return err;
  if (auto err = r.Get("private_key_filename", PrivateKeyFilename)) return err;
  std::string text;
  bool found = false;
  if (auto err = GetText(r, "host_key_policy", text, found)) return err;
  HostKeyPolicy = found ? PolicyFromName(text) : HostKeyPolicy::Strict;
  if (auto err = GetText(r, "authentication_method", text, found)) return err;
  AuthMethod = found ? MethodFromName(text) : SSHAuthMethod::Key;
  return nullptr;
}

util::OrderedJSON JSONSSHTarget::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["jumps"] = Jumps.empty() ? util::OrderedJSON(nullptr) : util::ToJSONValue(Jumps);
  return j;
}

Error JSONSSHTarget::FromJSON(const util::JSONObjectReader& r) { return r.Get("jumps", Jumps); }

util::OrderedJSON JSONAndroidTarget::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["serial_number"] = SerialNumber;
  if (LastKnownADBAddress) j["last_known_adb_address"] = *LastKnownADBAddress;
  if (DeviceIPAddress) j["device_ip_address"] = *DeviceIPAddress;
  return j;
}

Error JSONAndroidTarget::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("serial_number", SerialNumber)) return err;
  if (auto err = r.Get("last_known_adb_address", LastKnownADBAddress)) return err;
  return r.Get("device_ip_address", DeviceIPAddress);
}

Error JSONTargetV1::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("host", Host)) return err;
  if (auto err = r.Get("port", Port)) return err;
  if (auto err = r.Get("user", Username)) return err;
  return r.Get("key", PrivateKeyFilename);
}

// ---- JSONTarget ----

util::OrderedJSON JSONTarget::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["type"] = Value ? Value->Type() : std::string();
  j["value"] = Value ? Value->ToJSON() : util::OrderedJSON(nullptr);
  return j;
}

Error JSONTarget::UnmarshalJSONValue(const util::OrderedJSON& json) {
  if (json.is_null()) {
    Value = nullptr;
    return nullptr;
  }
  TypeOnly t;
  if (auto err = util::FromJSONValue(json, t)) return err;
  const util::OrderedJSON* value = util::FindMember(json, "value");
  if (t.type.empty()) {
    JSONTargetV1 legacy;
    if (auto err = util::FromJSONValue(json, legacy)) return err;
    auto ssh = std::make_shared<JSONSSHTarget>();
    JSONSSHHostConfig hop;
    hop.Host = legacy.Host;
    hop.Port = legacy.Port;
    hop.Username = legacy.Username;
    hop.PrivateKeyFilename = legacy.PrivateKeyFilename;
    ssh->Jumps.push_back(std::move(hop));
    Value = std::move(ssh);
    return nullptr;
  }
  if (t.type == "ssh") {
    auto ssh = std::make_shared<JSONSSHTarget>();
    if (auto err = ReadKind(value, *ssh)) return err;
    Value = std::move(ssh);
    return nullptr;
  }
  if (t.type == "local") {
    if (value && !value->is_null() && !value->is_object()) {
      return util::detail::TypeMismatch(*value, "value", "object");
    }
    Value = std::make_shared<JSONLocalTarget>();
    return nullptr;
  }
  if (t.type == "android") {
    auto android = std::make_shared<JSONAndroidTarget>();
    if (auto err = ReadKind(value, *android)) return err;
    Value = std::move(android);
    return nullptr;
  }
  return errors::New("unrecognized target type: '" + t.type + "'");
}

// ---- conversions ----

Result<std::shared_ptr<const JSONSpecificTarget>> JSONTargetFromEngine(const TargetPtr& target) {
  if (!target) return errors::New("unknown target type <nil>");
  if (const auto* ssh = dynamic_cast<const SSHTarget*>(target.get())) {
    auto out = std::make_shared<JSONSSHTarget>();
    for (const auto& hop : ssh->Jumps) out->Jumps.push_back(HopToJSON(hop));
    return std::shared_ptr<const JSONSpecificTarget>(std::move(out));
  }
  if (dynamic_cast<const LocalTarget*>(target.get())) {
    return std::shared_ptr<const JSONSpecificTarget>(std::make_shared<JSONLocalTarget>());
  }
  if (const auto* android = dynamic_cast<const AndroidTarget*>(target.get())) {
    auto out = std::make_shared<JSONAndroidTarget>();
    out->SerialNumber = android->SerialNumber;
    out->LastKnownADBAddress = android->LastKnownADBAddress;
    out->DeviceIPAddress = android->DeviceIPAddress;
    return std::shared_ptr<const JSONSpecificTarget>(std::move(out));
  }
  return errors::New("unknown target type " + DynamicTypeName(*target));
}

Result<TargetPtr> EngineTargetFromJSON(const std::shared_ptr<const JSONSpecificTarget>& record) {
  if (!record) return errors::New("unknown target type: nil");
  if (const auto* ssh = dynamic_cast<const JSONSSHTarget*>(record.get())) {
    auto out = std::make_shared<SSHTarget>();
    for (const auto& hop : ssh->Jumps) out->Jumps.push_back(HopFromJSON(hop));
    return TargetPtr(std::move(out));
  }
  if (dynamic_cast<const JSONLocalTarget*>(record.get())) return TargetPtr(std::make_shared<LocalTarget>());
  if (const auto* android = dynamic_cast<const JSONAndroidTarget*>(record.get())) {
    return TargetPtr(std::make_shared<AndroidTarget>(android->SerialNumber, android->LastKnownADBAddress,
                                                     android->DeviceIPAddress));
  }
  return errors::New("unknown target type: " + DynamicTypeName(*record));
}

Result<TargetPtr> TryUnmarshalJSONTargetString(const std::string& text) {
  if (!util::IsJSON(text)) return TargetPtr();
  auto invalid = [](const Error& cause) {
    return message::WithCause(message::New("engine.target.config.INVALID_FORMAT"), cause);
  };
  auto parsed = util::ParseJSON(text);
  if (!parsed.ok()) return invalid(parsed.error());
  JSONTarget jt;
  if (auto err = jt.UnmarshalJSONValue(*parsed)) return invalid(err);
  auto target = EngineTargetFromJSON(jt.Value);
  if (!target.ok()) return invalid(target.error());
  return target;
}

Result<JSONTarget> ToJSONTarget(const TargetPtr& target) {
  if (!target) return JSONTarget{};
  auto record = JSONTargetFromEngine(target);
  if (!record.ok()) return record.error();
  return JSONTarget{*record};
}

}  // namespace lumetra::target
