/*
 * Validates, compares and describes profiling targets, and holds the name tables for host key
 * policies and authentication methods. What an SSH target shows, its directory name and its host
 * key policy come from the last hop, while validation walks the hops from first to last and stops
 * at the first error. A null Error means success. Validation changes nothing and refuses port 0,
 * so a hop built without a port has to go through ApplyDefaults before Validate.
 */
#include "quarv-engine/target/target.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "quarv-engine/cdf/modelfs.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/keys.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::target {
namespace {

constexpr const char* kReservedName = "localhost";
constexpr const char* kAndroidJumpNode = "Android target";

Error NameReserved() {
  return message::WithMetadata(message::New("engine.target.config.NAME_RESERVED"), {{"name", kReservedName}});
}

Error InvalidHost(const std::string& host, const std::string& jump_node) {
  return message::WithMetadata(message::New("engine.target.config.INVALID_HOST_FORMAT"),
                               {{"hostAddress", host}, {"jumpNode", jump_node}});
}

// Characters a host may not hold: they would change what a shell or an SSH
// command line does with it.
bool ForbiddenHostChar(unsigned char c) {
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 names, stay above this
  // range; as negative signed values they would count as control characters.
  if (c <= 0x1f) return true;
  switch (c) {
    case ' ': case '"': case '\'': case '$': case '\\': case ';': case '&':
    case '<': case '>': case '|': case '(': case ')': case '{': case '}':
      return true;
    default:
      return false;
  }
}

Error validateHost(const SSHHostConfig& hop) {
  const std::string& h = hop.Host;
  // A leading "-" is refused because a command line could read the host as an option. The test for
  // an empty string has to come first, since front() needs a character.
  bool ok = !h.empty() && h.front() != '-';
  for (unsigned char c : h) ok = ok && !ForbiddenHostChar(c);
  return ok ? nullptr : InvalidHost(h, hop.DisplayString());
}

Error validatePort(const SSHHostConfig& hop) {
  if (hop.Port > 0) return nullptr;
  return message::WithMetadata(message::New("engine.common.INVALID_PORT_FORMAT"),
                               {{"portNum", std::to_string(hop.Port)}, {"jumpNode", hop.DisplayString()}});
}

Error validateKey(const SSHHostConfig& hop) {
  if (hop.PrivateKeyFilename.empty()) return nullptr;
  auto info = ssh::ValidateSSHKey(*cdf::HostModelFileSystem(), hop.PrivateKeyFilename);
  return info.ok() ? nullptr : info.error();
}

// A serial or device address that could be taken for an option or split a
// command line (a leading "-", NUL, tab, line feed, carriage return or
// space), or that holds more than one colon: a serial is a name or one
// address and port, and a device address is no IPv6 literal.
bool BadAndroidAddress(const std::string& s) {
  if (!s.empty() && s.front() == '-') return true;
  int colons = 0;
  for (char c : s) {
    if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ') return true;
    if (c == ':') ++colons;
  }
  return colons >= 2;
}

const std::string& Unknown() {
  static const std::string s = "<unknown>";
  return s;
}

}  // namespace

const std::map<std::string, HostKeyPolicy>& HostKeyPolicyByName() {
  static const std::map<std::string, HostKeyPolicy> m = {{"ignore", HostKeyPolicy::Ignore},
                                                         {"strict", HostKeyPolicy::Strict},
                                                         {"accept-new", HostKeyPolicy::AcceptNew},
                                                         {"ask", HostKeyPolicy::Ask}};
  return m;
}

const std::map<HostKeyPolicy, std::string>& HostKeyPolicyNames() {
  // Inverted from the by-name table, so a policy added there appears here too. Values must stay
  // unique in that table, or the alphabetically later name would overwrite the other.
  static const std::map<HostKeyPolicy, std::string> m = [] {
    std::map<HostKeyPolicy, std::string> out;
    for (const auto& [name, value] : HostKeyPolicyByName()) out[value] = name;
    return out;
  }();
  return m;
}

const std::map<std::string, SSHAuthMethod>& SSHAuthMethodByName() {
  static const std::map<std::string, SSHAuthMethod> m = {{"key", SSHAuthMethod::Key},
                                                         {"password", SSHAuthMethod::Password}};
  return m;
}

const std::map<SSHAuthMethod, std::string>& SSHAuthMethodNames() {
  static const std::map<SSHAuthMethod, std::string> m = [] {
    std::map<SSHAuthMethod, std::string> out;
    for (const auto& [name, value] : SSHAuthMethodByName()) out[value] = name;
    return out;
  }();
  return m;
}

std::string TargetTypeName(TargetType t) {
  switch (t) {
    case TargetType::SSH: return "ssh";
    case TargetType::Local: return "local";
    case TargetType::Android: return "android";
  }
  return "";
}

Result<std::string> CurrentUserName() {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, hence the fallback. Either figure is a
  // starting size that the loop below can grow.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. Doubling stops once the buffer holds 1 MiB: from 16384
    // bytes that is six doublings, after which ERANGE is returned as an error like other failures.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return util::NewSysError("user: lookup userid " + std::to_string(uid), "", rc);
    break;
  }
  // getpwuid_r reports a missing entry with a zero return code and a null result, so this case
  // needs its own test.
  if (!found) return errors::New("user: unknown userid " + std::to_string(uid));
  // pw_name points into buf, so the name is copied out before the buffer is destroyed.
  return std::string(found->pw_name);
}

bool SameTarget(const TargetPtr& a, const TargetPtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

// ---- SSHHostConfig ----

std::string SSHHostConfig::DisplayString() const {
  std::string out = (Username.empty() ? Unknown() : Username) + "@" + (Host.empty() ? Unknown() : Host);
  if (Port != 22) out += ":" + std::to_string(Port);
  return out;
}

void SSHHostConfig::ApplyDefaults() {
  if (Port == 0) Port = 22;
  if (Username.empty()) {
    // A failed lookup is dropped here and leaves the name empty; for a last hop it surfaces later
    // as an error from GetUserDataDirectoryName.
    auto name = CurrentUserName();
    if (name.ok()) Username = *name;
  }
}

// ---- SSHTarget ----

SSHHostConfig SSHTarget::LastJump() const { return Jumps.empty() ? SSHHostConfig{} : Jumps.back(); }

HostKeyPolicy SSHTarget::ReadKnownHostsPolicy() const { return LastJump().HostKeyPolicy; }

std::string SSHTarget::DisplayHost() const { return LastJump().DisplayString(); }

std::string SSHTarget::String() const {
  std::string out = LastJump().DisplayString();
  if (Jumps.size() >= 2) {
    out += " (via ";
    // The decrement inside the condition keeps the unsigned index from being used after it passes
    // zero. With three hops i starts at 2, so the body runs for 1 and then 0, and no comma follows
    // index 0.
    for (size_t i = Jumps.size() - 1; i-- > 0;) {
      out += Jumps[i].DisplayString();
      if (i > 0) out += ", ";
    }
    out += ")";
  }
  return out;
}

Result<std::string> SSHTarget::GetUserDataDirectoryName() const {
  if (Jumps.empty()) return errors::New("cannot generate user data directory name: missing host configuration");
  if (Jumps.back().Username.empty()) return errors::New("cannot generate user data directory name: missing user name");
  return Jumps.back().Username;
}

Error SSHTarget::Validate(const std::string& name) const {
  if (name == kReservedName) return NameReserved();
  for (const auto& hop : Jumps) {
    // The key comes last, so its file is not looked at until the hop's host and port have passed.
    if (auto err = validateHost(hop)) return err;
    if (auto err = validatePort(hop)) return err;
    if (auto err = validateKey(hop)) return err;
  }
  return nullptr;
}

bool SSHTarget::Equals(const Target& other) const {
  const auto* o = dynamic_cast<const SSHTarget*>(&other);
  // The cast yields null for another kind of target. Vector equality compares the hops in order,
  // so the same hops in a different order make a different target.
  return o && o->Jumps == Jumps;
}

// ---- LocalTarget ----

Result<std::string> LocalTarget::GetUserDataDirectoryName() const {
  auto name = CurrentUserName();
  if (!name.ok()) return errors::Wrap("cannot get user data directory name", name.error());
  return name;
}

Error LocalTarget::Validate(const std::string& name) const { return name == kReservedName ? NameReserved() : nullptr; }

bool LocalTarget::Equals(const Target& other) const { return dynamic_cast<const LocalTarget*>(&other) != nullptr; }

// ---- AndroidTarget ----

std::string AndroidTarget::DisplayHost() const { return SerialNumber.empty() ? Unknown() : SerialNumber; }

std::string AndroidTarget::String() const {
  if (DeviceIPAddress && !DeviceIPAddress->empty()) return DisplayHost() + " (" + *DeviceIPAddress + ")";
  return DisplayHost();
}

Result<std::string> AndroidTarget::GetUserDataDirectoryName() const {
  if (SerialNumber.empty()) return errors::New("cannot generate user data directory name: missing Android serial number");
  return SerialNumber;
}

Error AndroidTarget::Validate(const std::string& name) const {
  if (name == kReservedName) return NameReserved();
  // Tested apart because BadAndroidAddress accepts an empty string.
  if (SerialNumber.empty()) return InvalidHost("", kAndroidJumpNode);
  if (BadAndroidAddress(SerialNumber)) return InvalidHost(SerialNumber, kAndroidJumpNode);
  // An absent or empty device address passes. LastKnownADBAddress is not checked here.
  if (DeviceIPAddress && !DeviceIPAddress->empty() && BadAndroidAddress(*DeviceIPAddress)) {
    return InvalidHost(SerialNumber + "@" + *DeviceIPAddress, kAndroidJumpNode);
  }
  return nullptr;
}

bool AndroidTarget::Equals(const Target& other) const {
  const auto* o = dynamic_cast<const AndroidTarget*>(&other);
  // Optionals compare by presence as well as by value, so an absent address differs from an empty
  // one. A change of LastKnownADBAddress alone also makes two targets unequal.
  return o && o->SerialNumber == SerialNumber && o->LastKnownADBAddress == LastKnownADBAddress &&
         o->DeviceIPAddress == DeviceIPAddress;
}

}  // namespace lumetra::target
