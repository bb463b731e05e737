#pragma once
// The `target` command group: adding, updating, listing, describing,
// testing, preparing and removing targets and choosing the default one. The
// target store (targets.json) is written by the command line itself; the
// daemon is reached only to connect to a target or to search for keys.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/ssh/keys.h"
#include "quarv-cli/service/target/target.h"
#include "quarv-cli/service/targetlogin/targetlogin.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/manager.h"
#include "quarv-engine/target/target.h"

namespace lumetra::targetcmd {

// The option values of one `target add`.
struct AddTargetArgs {
  std::string loginString;
  std::vector<std::string> jumpLoginStrings;
  std::string name;
  bool setDefault = false;
  bool findPrivateKey = false;
  std::string hostKeyPolicy;
  // --provision-key (add only).
  bool provisionKey = false;
};

// (protocol, rest): split at the first "://"; "ssh" and the whole text
// without one.
std::pair<std::string, std::string> resolveAddTargetProtocol(const std::string& text);

// (serial, adb address, device address) of "serial[@address]"; the adb
// address is always absent, the device address present whenever "@" is.
std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> parseAndroidLoginString(
    const std::string& text);

// One hop of a login string; a policy text that is none of the four names
// gives strict.
Result<target::SSHHostConfig> parseLoginStringWithDefaults(const std::string& login, const std::string& policy);

// Android devices that adb can see, each as a target with its physical
// serial number and the address adb lists it under.
class androidTargetDiscoverer {
 public:
  virtual ~androidTargetDiscoverer() = default;
  virtual Result<std::vector<target::AndroidTarget>> DiscoverAndroidTargets() = 0;
};

// Discovery through the adb executable of the "adb-path" setting, read on
// every call.
class adbAndroidTargetDiscoverer final : public androidTargetDiscoverer {
 public:
  Result<std::vector<target::AndroidTarget>> DiscoverAndroidTargets() override;
};

// What the commands are built with.
struct Collaborators {
  std::shared_ptr<client::ClientConnector> client;
  std::shared_ptr<target::TargetManagerService> targets;
  std::shared_ptr<targetlogin::TargetLoginService> login;
  std::shared_ptr<androidTargetDiscoverer> discoverer;
  std::shared_ptr<sshkeys::SSHKeyProvisioner> provisioner;
};

// A new key pair in the configuration directory, its public key installed on
// `hop` over a password login; the private key's path. The key files stay
// when a later step fails.
Result<std::string> provisionAndDeployKeys(sshkeys::SSHKeyProvisioner& provisioner, const target::SSHHostConfig& hop);

// The new hop list of an SSH target from `target update`'s --host, --jump
// and --host-key-policy (empty when not given). Hops that are kept keep
// their policy unless a policy is given; new hops take the given policy,
// else the stored destination's.
Result<std::vector<target::SSHHostConfig>> updatedSSHTargetFromCLIFlags(const target::SSHTarget& stored,
                                                                      const std::string& host,
                                                                      const std::vector<std::string>& jumps,
                                                                      const std::string& policy);

// The text form of a target-information answer: the process table, or the
// OS, architecture, cluster and core tables.
void formatTargetInfo(std::ostream& out, const quarv::TargetInfoResponse* resp);

// The group with every subcommand, over the default collaborators.
std::unique_ptr<cli::Command> NewTargetCommand(std::shared_ptr<client::ClientConnector> client);
std::unique_ptr<cli::Command> NewTargetCommand(const Collaborators& c);

}  // namespace lumetra::targetcmd
