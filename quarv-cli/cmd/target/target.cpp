#include "quarv-cli/cmd/target/target.h"

#include "quarv-cli/cmd/target/internal.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <ostream>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/clijson/responses.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/login.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::targetcmd {

namespace {

// Removes a generated key pair that no stored target uses. The pair is in
// the user's configuration folder: removed beneath it, through no link
// another user put on the way.
void RemoveKeyPair(const std::string& private_path) {
  (void)util::RemoveUserFile(private_path);
  (void)util::RemoveUserFile(private_path + ".pub");
}

using namespace internal;

// ------------------------------------------------------------------ add

Result<std::string> ChooseName(target::TargetManagerService& targets, const std::string& given) {
  if (!given.empty()) return given;
  return target::GenerateUniqueTargetName(targets);
}

Error StoreTarget(target::TargetManagerService& targets, const AddTargetArgs& args, const target::TargetPtr& t) {
  auto name = ChooseName(targets, args.name);
  if (!name.ok()) return name.error();
  if (Error err = targets.AddTarget(*name, t)) return err;
  if (args.setDefault) return targets.SetDefaultTarget(*name);
  return nullptr;
}

Error CheckNameIsFree(target::TargetManagerService& targets, const std::string& name,
                      const std::vector<target::SSHHostConfig>& hops) {
  if (Error err = target::SSHTarget(hops).Validate(name)) return err;
  auto config = targets.ReadTargetConfig();
  if (!config.ok()) return config.error();
  if (config->Targets.count(name)) return Msg("engine.target.config.ALREADY_EXISTS", {{"name", name}});
  return nullptr;
}

Error addSSHTargetConfig(const Collaborators& c, const AddTargetArgs& args, std::vector<target::SSHHostConfig> hops) {
  for (auto& hop : hops) hop.ApplyDefaults();
  if (hops.empty()) return Msg("engine.target.config.INVALID_FORMAT");
  const auto& last = hops.back();
  using Meta = message::Metadata;
  if (args.provisionKey) {
    if (hops.size() > 1) return Msg("cli.cmd.validation.PROVISION_KEY_WITH_JUMPS");
    if (!last.PrivateKeyFilename.empty()) {
      return Msg("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS",
                 Meta{{"flag1", "--provision-key"}, {"flag2", "embedded-private-key"}});
    }
    if (args.findPrivateKey) {
      return Msg("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS", Meta{{"flag1", "--find-keys"}, {"flag2", "--provision-key"}});
    }
  }
  if (args.findPrivateKey && !last.PrivateKeyFilename.empty()) {
    return Msg("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS", Meta{{"flag1", "--find-keys"}, {"flag2", "embedded-private-key"}});
  }
  if (Error err = CheckPasswordHops(hops, args.findPrivateKey)) return err;
  if (args.provisionKey) {
    for (const auto& hop : hops) {
      if (hop.AuthMethod == target::SSHAuthMethod::Password) {
        return Msg("cli.cmd.validation.PASSWORD_AUTH_UNSUPPORTED_FLAG", Meta{{"flag", "--provision-key"}});
      }
    }
  }
  // The name is chosen before the daemon or the target is contacted, so a
  // failing name generation costs no connection.
  auto name = ChooseName(*c.targets, args.name);
  if (!name.ok()) return name.error();
  if (args.findPrivateKey) {
    if (Error err = FindKeys(*c.client, hops)) return err;
  } else if (args.provisionKey) {
    // A name the store would refuse is refused before a key is installed on
    // the target for nothing.
    if (Error err = CheckNameIsFree(*c.targets, *name, hops)) return err;
    auto key = provisionAndDeployKeys(*c.provisioner, hops.back());
    if (!key.ok()) return key.error();
    hops.back().PrivateKeyFilename = *key;
  }
  AddTargetArgs named = args;
  named.name = *name;
  const std::string provisioned = args.provisionKey ? hops.back().PrivateKeyFilename : "";
  Error stored = StoreTarget(*c.targets, named, std::make_shared<const target::SSHTarget>(std::move(hops)));
  if (stored && !provisioned.empty()) RemoveKeyPair(provisioned);
  return stored;
}

Error addAndroidTargetConfig(const Collaborators& c, const AddTargetArgs& args, const target::TargetPtr& t) {
  return StoreTarget(*c.targets, args, t);
}

Error addSSHTargetCommand(const Collaborators& c, const AddTargetArgs& args, const std::string& rest) {
  std::vector<target::SSHHostConfig> hops;
  for (const auto& jump : args.jumpLoginStrings) {
    auto [protocol, jump_rest] = resolveAddTargetProtocol(jump);
    if (protocol != "ssh") return UnsupportedType(protocol);
    auto hop = parseLoginStringWithDefaults(jump_rest, args.hostKeyPolicy);
    if (!hop.ok()) return hop.error();
    hops.push_back(*hop);
  }
  auto hop = parseLoginStringWithDefaults(rest, args.hostKeyPolicy);
  if (!hop.ok()) return hop.error();
  hops.push_back(*hop);
  return addSSHTargetConfig(c, args, std::move(hops));
}

// Ok(true) when the argument was JSON and has been handled.
Result<bool> addJSONTargetCommand(const Collaborators& c, const AddTargetArgs& args) {
  auto parsed = target::TryUnmarshalJSONTargetString(args.loginString);
  if (!parsed.ok()) return parsed.error();
  const target::TargetPtr& t = *parsed;
  if (!t) return false;
  Error err;
  if (auto ssh = std::dynamic_pointer_cast<const target::SSHTarget>(t)) {
    err = addSSHTargetConfig(c, args, ssh->Jumps);
  } else if (std::dynamic_pointer_cast<const target::AndroidTarget>(t)) {
    err = addAndroidTargetConfig(c, args, t);
  } else if (std::dynamic_pointer_cast<const target::LocalTarget>(t)) {
    err = UnsupportedType("local");
  } else {
    err = UnsupportedType("unknown");
  }
  if (err) return err;
  return true;
}

std::unique_ptr<cli::Command> NewAddCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("add <target>");
  cmd->short_desc = "Add a target configuration.";
  cmd->long_desc =
      "Add a target configuration.\n\nThe target may be an SSH target or an Android target.\n\nTarget forms:\n"
      "  [ssh://][user@]host[:port][:private_ssh_key_path][:auth=key|password]\n  android://serial[@host]";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(1);
  auto& f = cmd->Flags();
  f.StringArray("jump", "",
                "Connect via one or more jump nodes before reaching the target. A jump flag is required for each jump "
                "using the same target string syntax as for the final destination. This is a shortcut for jump node "
                "setup. Use the JSON interface for advanced configuration");
  f.String("name", "", "", "Optional target name");
  f.Bool("default", "", false,
         "Set the target to the default, meaning it will be used by default for all commands unless overridden by "
         "the --target flag.");
  f.Bool("find-keys", "", false,
         "Find the first SSH keys compatible with the target and any jump nodes when adding the target (note this "
         "requires connecting to the target and any jump nodes).");
  f.String("host-key-policy", "", "ask", "Control host key checking: 'ask', 'strict', 'accept-new', or 'ignore'");
  f.Bool("provision-key", "", false,
         "Automatically create and install an SSH key on the target using the SSH password entered when prompted "
         "(TTY by default; if stdin is piped, read from stdin). A new RSA 2048 key pair will be created and its public "
         "key added to authorized_keys on the target. The target must be online for this operation to succeed. This "
         "flag cannot be used with jump nodes.");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& argv) -> Error {
    const cli::FlagSet& fl = cmd.Flags();
    AddTargetArgs args;
    args.loginString = argv.at(0);
    args.jumpLoginStrings = fl.Lookup("jump")->GetStringArray();
    args.name = fl.Lookup("name")->GetString();
    args.setDefault = fl.Lookup("default")->GetBool();
    args.findPrivateKey = fl.Lookup("find-keys")->GetBool();
    args.hostKeyPolicy = fl.Lookup("host-key-policy")->GetString();
    args.provisionKey = fl.Lookup("provision-key")->GetBool();
    if (fl.Lookup("host-key-policy")->Changed() && !target::HostKeyPolicyByName().count(args.hostKeyPolicy)) {
      return Msg("cli.cmd.validation.INVALID_FLAG_VALUE", {{"flag", "--host-key-policy"}, {"value", args.hostKeyPolicy}});
    }
    auto json = addJSONTargetCommand(c, args);
    if (!json.ok()) return json.error();
    if (!*json) {
      auto [protocol, rest] = resolveAddTargetProtocol(args.loginString);
      Error err;
      if (protocol == "ssh") {
        err = addSSHTargetCommand(c, args, rest);
      } else if (protocol == "android") {
        auto [serial, adb, ip] = parseAndroidLoginString(rest);
        err = addAndroidTargetConfig(c, args, std::make_shared<const target::AndroidTarget>(serial, adb, ip));
      } else {
        err = UnsupportedType(protocol);
      }
      if (err) return err;
    }
    return PrintEmptySuccess(cmd);
  };
  return cmd;
}

// ------------------------------------------------------------------ remove, default

std::unique_ptr<cli::Command> NewRemoveCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("remove [target_name]");
  cmd->short_desc = "Remove a target configuration.";
  cmd->long_desc = "Removes a named target configuration. Use --all to remove all target configurations.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = MaximumArgs(1);
  cmd->valid_args_function = CompleteTargetNames(c.targets);
  cmd->Flags().Bool("all", "", false, "Remove all targets from local configuration");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    if (cmd.Flags().Lookup("all")->GetBool()) return c.targets->RemoveAllTargets();
    if (args.size() != 1) return Msg("cli.cmd.target.remove.NO_TARGET_SPECIFIED");
    if (Error err = c.targets->RemoveTarget(args[0])) return err;
    return PrintEmptySuccess(cmd);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewDefaultCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("default [target_name]");
  cmd->short_desc = "Set the default target.";
  cmd->long_desc =
      "Set the default target, used by default in all commands where a target is\nrequired and an explicit target "
      "has not been provided.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(1);
  cmd->valid_args_function = CompleteTargetNames(c.targets);
  cmd->run = [](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    // The store is opened on use, so the setting reflects the file as it is
    // when the command runs.
    if (Error err = target::NewDefaultTargetManager()->SetDefaultTarget(args[0])) return err;
    return PrintEmptySuccess(cmd);
  };
  return cmd;
}

// ------------------------------------------------------------------ test, prepare

// The daemon, logged in to a target that is not an Android target (the login
// answers the daemon's questions for passwords and host keys first).
struct Reached {
  quarvproto::QuarvClient quarv;
  quarv::Target proto;
  // Set for an Android target: the wrapper that keeps its address.
  std::optional<androidAddressClient> android;
  // Why the login failed, when the caller takes a failed login as an outcome.
  Error loginFailure;
};

Result<std::unique_ptr<Reached>> ReachDaemon(const Collaborators& c, const std::string& name,
                                             const target::TargetPtr& t, bool tolerate_login_failure) {
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto quarv = c.client->QuarvClient(*config);
  if (!quarv.ok()) return quarv.error();
  auto proto = grpcserver::TargetToProto(t);
  if (!proto) return UnsupportedType("unknown");
  auto reached = std::make_unique<Reached>(Reached{*quarv, *proto, std::nullopt, nullptr});
  if (auto a = std::dynamic_pointer_cast<const target::AndroidTarget>(t)) {
    reached->android.emplace(reached->quarv, name, std::make_shared<target::AndroidTarget>(*a), c.targets);
  } else if (Error err = c.login->LoginToTarget(Context::Background(), t, *config)) {
    // For `target test` a failed login is the very outcome being tested.
    if (!tolerate_login_failure) return err;
    logging::ProcessLogger()->WithError(err).Debug("Login before the target test failed");
    reached->loginFailure = std::move(err);
  }
  return reached;
}

std::unique_ptr<cli::Command> NewTestCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("test");
  cmd->short_desc = "Test that a connection can be established to the target.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = MaximumArgs(1);
  cmd->valid_args_function = CompleteTargetNames(c.targets);
  cmd->Flags().String("target", "", "", "Specify the target for the specified action.");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    std::string name = !args.empty() ? args[0] : cmd.Flags().Lookup("target")->GetString();
    if (name.empty()) {
      auto def = c.targets->GetDefaultTargetName();
      if (!def.ok()) return def.error();
      name = *def;
    }
    auto t = c.targets->GetTarget(name);
    if (!t.ok()) return t.error();
    auto reached = ReachDaemon(c, name, *t, true);
    if (!reached.ok()) return reached.error();
    Reached& r = **reached;
    const bool json = clijson::JSONOutputRequested();
    std::ostream& out = cmd.OutOrStdout();
    if (!json) {
      out << "Testing target: " << name << "\n";
      out.flush();
    }
    target::TestTargetResponse resp;
    if (r.loginFailure) {
      // The login's own failure says why: the answers it was given (a
      // passphrase, a password, a host key) are gone, and a second dial
      // without them could only fail for want of them.
      resp.Connection.ConnectionStatus = quarv::CONNECTION_STATUS_ERROR;
      resp.Connection.Error = r.loginFailure;
    } else if (r.android) {
      quarv::TargetTestRequest req;
      *req.mutable_target() = r.proto;
      auto answer = r.android->TargetTest(Context::Background(), req);
      if (!answer.ok()) return answer.error();
      resp.Connection.ConnectionStatus = answer->connection().status();
      if (answer->connection().has_error()) {
        resp.Connection.Error = message::ReconstructFromChain(answer->connection().error());
      }
    } else {
      auto answer = target::ConcreteTargetTester().TestTarget(Context::Background(), r.quarv, r.proto);
      if (!answer.ok()) return answer.error();
      resp = *answer;
    }
    const auto& conn = resp.Connection;
    const bool failed = conn.ConnectionStatus != quarv::CONNECTION_STATUS_OK;
    if (json) {
      clijson::TestTargetResponseJSON data{clijson::TestTargetResponseToJSON(conn.ConnectionStatus, conn.Error)};
      if (Error err = clijson::MarshalJSONCLIResponse(data, out)) return err;
    } else {
      out << "  Target Connection - " << (failed ? "Fail" : "Success") << "\n";
      if (!conn.Error) {
        out << "\nTest completed with 0 errors.\n";
      } else {
        out << "\nTest completed with 1 error(s):\n\n";
        clijson::HandlePlaintextCLIErrorWithIndent(out, conn.Error, 2);
      }
      out.flush();
    }
    // The outcome of the test is the report itself (the connection status in
    // JSON): the command succeeded in running it, whatever the status.
    return nullptr;
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewPrepareCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("prepare");
  cmd->short_desc = "Deploy the mandatory tools to the target.";
  cmd->long_desc =
      "Deploy the mandatory tools to the target. These are required in order to run recipes,\n to perform recipe "
      "support checks, and to query the target system.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(0);
  cmd->Flags().Bool("check", "", false, "Check whether the specified target is already prepared");
  cmd->Flags().String("target", "", "", "Specify the target for the specified action.");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>&) -> Error {
    std::string name = cmd.Flags().Lookup("target")->GetString();
    auto t = c.targets->GetTarget(name);
    if (!t.ok()) return t.error();
    if (name.empty()) {
      auto def = c.targets->GetDefaultTargetName();
      if (!def.ok()) return def.error();
      name = *def;
    }
    auto reached = ReachDaemon(c, name, *t, false);
    if (!reached.ok()) return reached.error();
    Reached& r = **reached;
    quarv::TargetPrepareRequest req;
    *req.mutable_target() = r.proto;
    req.set_deployment_type(cmd.Flags().Lookup("check")->GetBool() ? quarv::CHECK : quarv::AUTO);
    auto resp = r.android ? r.android->TargetPrepare(Context::Background(), req)
                          : r.quarv.TargetPrepare(Context::Background(), req);
    if (!resp.ok()) return resp.error();
    if (clijson::JSONOutputRequested()) {
      return clijson::MarshalJSONCLIResponseValue(util::OrderedJSON(quarv::TargetPrepareResult_Name(resp->result())),
                                                  cmd.OutOrStdout(), nullptr, "");
    }
    switch (resp->result()) {
      case quarv::DEPLOY:
        return message::New("cli.cmd.target.prepare.REQUIRED");
      case quarv::NO_ACTION:
        return message::New("cli.cmd.target.prepare.ALREADY_PREPARED");
      default:
        return nullptr;
    }
  };
  return cmd;
}

}  // namespace

std::pair<std::string, std::string> resolveAddTargetProtocol(const std::string& text) {
  size_t pos = text.find("://");
  if (pos == std::string::npos) return {"ssh", text};
  return {text.substr(0, pos), text.substr(pos + 3)};
}

std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> parseAndroidLoginString(
    const std::string& text) {
  size_t at = text.find('@');
  if (at == std::string::npos) return {text, std::nullopt, std::nullopt};
  return {text.substr(0, at), std::nullopt, text.substr(at + 1)};
}

Result<target::SSHHostConfig> parseLoginStringWithDefaults(const std::string& login, const std::string& policy) {
  auto parsed = ssh::ParseLoginString(login);
  if (!parsed.ok()) return parsed.error();
  target::SSHHostConfig hop;
  if (!parsed->AuthMethod.empty()) {
    auto it = target::SSHAuthMethodByName().find(parsed->AuthMethod);
    if (it == target::SSHAuthMethodByName().end()) {
      return Msg("cli.cmd.validation.INVALID_AUTH_METHOD", {{"value", parsed->AuthMethod}});
    }
    hop.AuthMethod = it->second;
  }
  hop.Host = parsed->Host;
  hop.Port = parsed->Port;
  hop.Username = parsed->User;
  hop.PrivateKeyFilename = parsed->PrivateKeyPath;
  // An unknown policy text must never weaken host-key checking.
  auto pol = target::HostKeyPolicyByName().find(policy);
  hop.HostKeyPolicy = pol == target::HostKeyPolicyByName().end() ? target::HostKeyPolicy::Strict : pol->second;
  hop.ApplyDefaults();
  return hop;
}

Result<std::string> provisionAndDeployKeys(sshkeys::SSHKeyProvisioner& provisioner, const target::SSHHostConfig& hop) {
  auto dir = userdirs::ConfigDir();
  if (!dir.ok()) return Error(message::Wrap("cli.cmd.target.add.COULD_NOT_GET_CONFIG_DIR", dir.error()));
  auto private_path = provisioner.CreateSSHKeyPair(*dir);
  if (!private_path.ok()) return private_path.error();
  // A key pair no target was given would only wait in the key folder for
  // someone to find it: it goes when a later step fails.
  const std::string public_path = *private_path + ".pub";
  auto public_key = provisioner.ReadPublicKey(public_path);
  if (!public_key.ok()) {
    RemoveKeyPair(*private_path);
    return Error(message::WithCause(
        message::WithMetadata(message::New("cli.cmd.target.add.COULD_NOT_READ_PUBLIC_KEY"), {{"path", public_path}}),
        public_key.error()));
  }
  if (Error err = provisioner.ProvisionPublicKeyWithPassword(*dir, hop, targetlogin::PromptSecret, *public_key)) {
    RemoveKeyPair(*private_path);
    return err;
  }
  return *private_path;
}

std::unique_ptr<cli::Command> NewTargetCommand(const Collaborators& c) {
  auto group = std::make_unique<cli::Command>("target");
  group->short_desc = "Operations related to target management.";
  group->annotations[grouping::kGroupAnnotation] = "target";
  group->AddCommand(NewListCmd(c));
  group->AddCommand(NewAddCmd(c));
  group->AddCommand(NewRemoveCmd(c));
  group->AddCommand(NewTestCmd(c));
  group->AddCommand(NewDefaultCmd(c));
  group->AddCommand(NewInfoCmd(c));
  group->AddCommand(NewUpdateCmd(c));
  group->AddCommand(NewPrepareCmd(c));
  // A refusal of the target store (a file that cannot be read, parsed or
  // written) shows its reason, which file and why, also without `--json`.
  for (cli::Command* sub : group->Commands()) {
    if (!sub->run) continue;
    sub->run = [run = std::move(sub->run)](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
      Error err = run(cmd, args);
      if (!err || clijson::JSONOutputRequested() || clijson::IsCLIErrorAlreadyHandled(err)) return err;
      auto m = std::dynamic_pointer_cast<const message::MessageImpl>(err);
      if (!m || m->Code().rfind("engine.target.config.", 0) != 0 || !m->Unwrap()) return err;
      return clierror::ShowRefusal(cmd.OutOrStdout(), err);
    };
  }
  return group;
}

std::unique_ptr<cli::Command> NewTargetCommand(std::shared_ptr<client::ClientConnector> client) {
  Collaborators c;
  c.client = std::move(client);
  c.targets = target::NewDefaultTargetManager();
  c.login = targetlogin::NewTargetLoginService();
  c.discoverer = std::make_shared<adbAndroidTargetDiscoverer>();
  c.provisioner = std::make_shared<sshkeys::DefaultSSHKeyProvisioner>();
  return NewTargetCommand(c);
}

}  // namespace lumetra::targetcmd
