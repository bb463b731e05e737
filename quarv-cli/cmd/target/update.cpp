// `target update`: a stored target changed in place.

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/target/internal.h"
#include "quarv-cli/cmd/target/target.h"
#include "quarv-engine/target/jsontarget.h"

namespace lumetra::targetcmd {

using namespace internal;

Result<std::vector<target::SSHHostConfig>> updatedSSHTargetFromCLIFlags(const target::SSHTarget& stored,
                                                                      const std::string& host,
                                                                      const std::vector<std::string>& jumps,
                                                                      const std::string& policy) {
  const bool policy_given = !policy.empty();
  // New hops take the given policy, else the stored destination's; a target
  // without hops has no policy to inherit and gets the strictest.
  std::string chosen = policy;
  if (!policy_given) {
    chosen = stored.Jumps.empty() ? "strict" : target::HostKeyPolicyNames().at(stored.Jumps.back().HostKeyPolicy);
  }
  auto keep = [&](target::SSHHostConfig hop) {
    if (policy_given) hop.HostKeyPolicy = target::HostKeyPolicyByName().at(policy);
    return hop;
  };
  std::vector<target::SSHHostConfig> hops;
  if (jumps.empty()) {
    for (size_t i = 0; i + 1 < stored.Jumps.size(); ++i) hops.push_back(keep(stored.Jumps[i]));
  } else {
    for (const auto& jump : jumps) {
      auto [protocol, rest] = resolveAddTargetProtocol(jump);
      if (protocol != "ssh") return UnsupportedType(protocol);
      auto hop = parseLoginStringWithDefaults(rest, chosen);
      if (!hop.ok()) return hop.error();
      hops.push_back(*hop);
    }
  }
  if (!host.empty()) {
    auto [protocol, rest] = resolveAddTargetProtocol(host);
    if (protocol != "ssh") return UnsupportedType(protocol);
    auto hop = parseLoginStringWithDefaults(rest, chosen);
    if (!hop.ok()) return hop.error();
    hops.push_back(*hop);
  } else if (!stored.Jumps.empty()) {
    hops.push_back(keep(stored.Jumps.back()));
  }
  return hops;
}

namespace {

Result<target::TargetPtr> updatedAndroidTargetFromCLIFlags(const target::AndroidTarget& stored,
                                                           const std::string& host) {
  if (host.empty()) return target::TargetPtr(std::make_shared<const target::AndroidTarget>(stored));
  std::string protocol = "android", rest = host;
  if (size_t pos = host.find("://"); pos != std::string::npos) {
    protocol = host.substr(0, pos);
    rest = host.substr(pos + 3);
  }
  if (protocol != "android") return UnsupportedType(protocol);
  auto [serial, adb, ip] = parseAndroidLoginString(rest);
  return target::TargetPtr(std::make_shared<const target::AndroidTarget>(serial, adb, ip));
}

// Checks the password hops and, with --find-keys, replaces every hop's key by
// the daemon's finding (keys already named do not block the search).
Error validateAndResolveSSHKeys(client::ClientConnector& connector, std::vector<target::SSHHostConfig>& hops,
                                bool find_keys) {
  if (Error err = CheckPasswordHops(hops, find_keys)) return err;
  if (find_keys) return FindKeys(connector, hops);
  return nullptr;
}

Error updateTarget(const Collaborators& c, const std::string& name, const AddTargetArgs& args) {
  // The built-in local target can never be changed; the store offers it only
  // on some hosts, so the reserved name is refused whether or not it does.
  if (name == "localhost") return Msg("common.UPDATE_LOCALHOST");
  auto stored = c.targets->GetTarget(name);
  if (!stored.ok()) return stored.error();
  target::UpdateTargetFields fields;
  fields.Name = args.name;
  fields.DefaultFlag = args.setDefault;

  if (auto ssh = std::dynamic_pointer_cast<const target::SSHTarget>(*stored)) {
    auto json = target::TryUnmarshalJSONTargetString(args.loginString);
    if (!json.ok()) return json.error();
    std::vector<target::SSHHostConfig> hops;
    if (*json) {
      auto given = std::dynamic_pointer_cast<const target::SSHTarget>(*json);
      if (!given) return UnsupportedType("unknown");
      hops = given->Jumps;
      for (auto& hop : hops) hop.ApplyDefaults();
    } else {
      auto built = updatedSSHTargetFromCLIFlags(*ssh, args.loginString, args.jumpLoginStrings, args.hostKeyPolicy);
      if (!built.ok()) return built.error();
      hops = std::move(*built);
    }
    if (Error err = validateAndResolveSSHKeys(*c.client, hops, args.findPrivateKey)) return err;
    fields.UpdatedTarget = std::make_shared<const target::SSHTarget>(std::move(hops));
  } else if (auto android = std::dynamic_pointer_cast<const target::AndroidTarget>(*stored)) {
    auto json = target::TryUnmarshalJSONTargetString(args.loginString);
    if (!json.ok()) return json.error();
    target::TargetPtr updated;
    if (*json) {
      if (!std::dynamic_pointer_cast<const target::AndroidTarget>(*json)) return UnsupportedType("unknown");
      updated = *json;
    } else {
      auto built = updatedAndroidTargetFromCLIFlags(*android, args.loginString);
      if (!built.ok()) return built.error();
      updated = *built;
    }
    if (Error err = updated->Validate(args.name)) return err;
    fields.UpdatedTarget = updated;
  } else if (std::dynamic_pointer_cast<const target::LocalTarget>(*stored)) {
    return Msg("common.UPDATE_LOCALHOST");
  } else {
    return UnsupportedType("unknown");
  }
  return c.targets->UpdateTarget(name, fields);
}

}  // namespace

namespace internal {

std::unique_ptr<cli::Command> NewUpdateCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("update [name] [flags]");
  cmd->short_desc = "Update an existing target configuration.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(1);
  auto& f = cmd->Flags();
  f.String("host", "", "",
           "Update the target host. For SSH targets, use "
           "[user@]host[:port][:private_ssh_key_path][:auth=key|password]. For Android targets, use "
           "android://serial[@host].");
  f.StringArray("jump", "",
                "Update the jump hosts for the SSH connection. A jump flag is required for each jump using the same "
                "target string syntax as for the final destination. This is a shortcut for jump host setup. Use the "
                "JSON interface for advanced configuration");
  f.String("name", "", "", "Update the target name");
  f.Bool("default", "", false,
         "Set the target to the default, meaning it will be used by default for all commands unless overridden by "
         "the --target flag.");
  f.Bool("find-keys", "", false,
         "Find the first SSH key compatible with the target and any jump hosts when updating the target");
  f.String("host-key-policy", "", "", "Control host key checking: 'ask', 'strict', 'accept-new', or 'ignore'");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& argv) -> Error {
    bool any = false;
    for (const cli::Flag* flag : cmd.AllFlags()) any = any || flag->Changed();
    if (!any) return Msg("cli.cmd.target.update.MISSING_PROPERTY");
    const cli::FlagSet& fl = cmd.Flags();
    AddTargetArgs args;
    args.loginString = fl.Lookup("host")->GetString();
    args.jumpLoginStrings = fl.Lookup("jump")->GetStringArray();
    args.name = fl.Lookup("name")->GetString();
    args.setDefault = fl.Lookup("default")->GetBool();
    args.findPrivateKey = fl.Lookup("find-keys")->GetBool();
    args.hostKeyPolicy = fl.Lookup("host-key-policy")->GetString();
    if (fl.Lookup("host-key-policy")->Changed() && !target::HostKeyPolicyByName().count(args.hostKeyPolicy)) {
      return Msg("cli.cmd.validation.INVALID_FLAG_VALUE", {{"flag", "--host-key-policy"}, {"value", args.hostKeyPolicy}});
    }
    if (Error err = updateTarget(c, argv[0], args)) return err;
    return PrintEmptySuccess(cmd);
  };
  return cmd;
}

}  // namespace internal

}  // namespace lumetra::targetcmd
