#pragma once
// Targets: the machines the engine profiles. There are three kinds: the host
// itself (LocalTarget), a machine reached over SSH, possibly through a chain
// of jump hosts (SSHTarget), and an Android device reached through the
// Android Debug Bridge (AndroidTarget). Targets are immutable once built and
// shared as TargetPtr.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::target {

// What to do with a hop's host key.
enum class HostKeyPolicy : int32_t {
  Ignore = 0,     // accept any host key
  Strict = 1,     // accept only keys already in the known-hosts file
  AcceptNew = 2,  // accept keys of hosts not yet known, reject changed keys
  Ask = 3,        // ask the user about keys not yet known
};

// How to authenticate at a hop.
enum class SSHAuthMethod : int32_t {
  Key = 0,
  Password = 1,
};

// The fixed name tables ("ignore", "strict", "accept-new", "ask"; "key",
// "password"). Names are matched exactly, letter case included.
const std::map<std::string, HostKeyPolicy>& HostKeyPolicyByName();
const std::map<HostKeyPolicy, std::string>& HostKeyPolicyNames();
const std::map<std::string, SSHAuthMethod>& SSHAuthMethodByName();
const std::map<SSHAuthMethod, std::string>& SSHAuthMethodNames();

// One SSH hop. A hop built without a policy is strict.
struct SSHHostConfig {
  std::string Host;
  int32_t Port = 0;  // 0: not given until ApplyDefaults
  std::string Username;
  std::string PrivateKeyFilename;  // path on the host; empty for none
  target::HostKeyPolicy HostKeyPolicy = target::HostKeyPolicy::Strict;
  SSHAuthMethod AuthMethod = SSHAuthMethod::Key;

  // "<user>@<host>[:<port>]" with "<unknown>" for an empty user or host and
  // the port left out when it is 22.
  std::string DisplayString() const;
  // Port 0 becomes 22, an empty user name the current operating-system
  // user's login name (left empty when that cannot be found).
  void ApplyDefaults();

  bool operator==(const SSHHostConfig&) const = default;
};

// The kind words of the stored form.
enum class TargetType { SSH, Local, Android };
// "ssh", "local", "android".
std::string TargetTypeName(TargetType t);

class Target {
 public:
  virtual ~Target() = default;

  // The text shown as the target's host.
  virtual std::string DisplayHost() const = 0;
  // The name of the target's directory in the user data directory.
  virtual Result<std::string> GetUserDataDirectoryName() const = 0;
  // The target described for people.
  virtual std::string String() const = 0;
  // Whether the target may be stored under `name`; catalogue messages.
  virtual Error Validate(const std::string& name) const = 0;

  virtual TargetType Type() const = 0;
  // The same kind with every field equal, optional fields included.
  virtual bool Equals(const Target& other) const = 0;
};

using TargetPtr = std::shared_ptr<const Target>;

// Two targets are the same target: both absent, or both present and Equals.
bool SameTarget(const TargetPtr& a, const TargetPtr& b);

class SSHTarget final : public Target {
 public:
  SSHTarget() = default;
  explicit SSHTarget(std::vector<SSHHostConfig> jumps) : Jumps(std::move(jumps)) {}

  // The hops in order: jump hosts first, the profiled machine last.
  std::vector<SSHHostConfig> Jumps;

  std::string DisplayHost() const override;
  Result<std::string> GetUserDataDirectoryName() const override;
  // The last hop's display string, then " (via <hop>, ..., <first hop>)"
  // naming the other hops from the one before the last back to the first.
  std::string String() const override;
  Error Validate(const std::string& name) const override;
  TargetType Type() const override { return TargetType::SSH; }
  bool Equals(const Target& other) const override;

  // The last hop; an all-empty (strict) hop when there are none.
  SSHHostConfig LastJump() const;
  // The last hop's policy; strict when there are no hops.
  HostKeyPolicy ReadKnownHostsPolicy() const;
};

class LocalTarget final : public Target {
 public:
  std::string DisplayHost() const override { return "localhost"; }
  Result<std::string> GetUserDataDirectoryName() const override;
  std::string String() const override { return "localhost"; }
  Error Validate(const std::string& name) const override;
  TargetType Type() const override { return TargetType::Local; }
  bool Equals(const Target& other) const override;
};

class AndroidTarget final : public Target {
 public:
  AndroidTarget() = default;
  AndroidTarget(std::string serial, std::optional<std::string> last_known_adb_address,
                std::optional<std::string> device_ip_address)
      : SerialNumber(std::move(serial)),
        LastKnownADBAddress(std::move(last_known_adb_address)),
        DeviceIPAddress(std::move(device_ip_address)) {}

  std::string SerialNumber;
  std::optional<std::string> LastKnownADBAddress;  // kept up to date by the target store
  std::optional<std::string> DeviceIPAddress;      // given by the user

  std::string DisplayHost() const override;
  Result<std::string> GetUserDataDirectoryName() const override;
  // The display host, followed by " (<device address>)" when one is known.
  std::string String() const override;
  Error Validate(const std::string& name) const override;
  TargetType Type() const override { return TargetType::Android; }
  bool Equals(const Target& other) const override;
};

// The login name of the current operating-system user.
Result<std::string> CurrentUserName();

// What was learned about a connected target.
struct OsInfo {
  std::string OSFamily;  // "linux", "android", ...
  std::string OSDescription;
  std::string KernelVersion;
  bool operator==(const OsInfo&) const = default;
};

struct CPUDescription {
  uint32_t CoreNumber = 0;
  uint32_t ClusterID = 0;
  std::string Midr;  // main ID register value as the agent reports it
  std::string Name;
  bool operator==(const CPUDescription&) const = default;
};

struct ClusterDescription {
  uint32_t ClusterID = 0;
  std::string Name;
  bool operator==(const ClusterDescription&) const = default;
};

struct Description {
  OsInfo Os;
  std::string PrimaryCPUName;
  std::vector<CPUDescription> CPUs;
  std::vector<ClusterDescription> ClusterInfo;
  bool operator==(const Description&) const = default;
};

}  // namespace lumetra::target
