#include "quarv-cli/cmd/target/target.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <ostream>

#include "quarv-cli/cmd/configstore/configstore.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/clijson/responses.h"
#include "quarv-engine/grpcserver/targetconversion.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/ssh/login.h"
#include "quarv-engine/target/jsontarget.h"

namespace lumetra::targetcmd {

namespace {

constexpr const char* kSub = "targetSub";

Error Msg(const std::string& key, const message::Metadata& meta = {}) {
  return message::WithMetadata(message::New(key), meta);
}

Error UnsupportedType(const std::string& type) { return Msg("common.UNSUPPORTED_TARGET_TYPE", {{"targetType", type}}); }

Error PrintEmptySuccess(cli::Command& c) {
  if (!clijson::JSONOutputRequested()) return nullptr;
  return clijson::MarshalJSONCLIResponse(clijson::EmptyStruct{}, c.OutOrStdout());
}

cli::ArgsFunc MaximumArgs(size_t n) {
  return [n](const cli::Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() > n) {
      return errors::New("accepts at most " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    }
    return nullptr;
  };
}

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

// The daemon's key search: one working key per hop, in hop order.
Error FindKeys(client::ClientConnector& connector, std::vector<target::SSHHostConfig>& hops) {
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto quarv = connector.QuarvClient(*config);
  if (!quarv.ok()) return quarv.error();
  auto proto = grpcserver::TargetToProto(std::make_shared<const target::SSHTarget>(hops));
  if (!proto) return UnsupportedType("unknown");
  auto resp = quarv->FindSSHKeysForTarget(Context::Background(), *proto);
  if (!resp.ok()) return resp.error();
  if (resp->has_error()) return message::ReconstructFromChain(resp->error());
  const auto& paths = resp->private_key_paths().values();
  // A short answer would leave hops without a key; store nothing then.
  if (static_cast<size_t>(paths.size()) < hops.size()) {
    return errors::New("the daemon found private keys for " + std::to_string(paths.size()) + " of " +
                       std::to_string(hops.size()) + " hops");
  }
  for (size_t i = 0; i < hops.size(); ++i) hops[i].PrivateKeyFilename = paths[static_cast<int>(i)];
  return nullptr;
}

Error addSSHTargetConfig(const Collaborators& c, const AddTargetArgs& args, std::vector<target::SSHHostConfig> hops) {
  for (auto& hop : hops) hop.ApplyDefaults();
  if (hops.empty()) return Msg("engine.target.config.INVALID_FORMAT");
  const auto& last = hops.back();
  if (args.findPrivateKey && !last.PrivateKeyFilename.empty()) {
    return Msg("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS", {{"flag1", "--find-keys"}, {"flag2", "embedded-private-key"}});
  }
  bool any_password = false;
  for (const auto& hop : hops) {
    if (hop.AuthMethod == target::SSHAuthMethod::Password) {
      any_password = true;
      if (!hop.PrivateKeyFilename.empty()) {
        return Msg("cli.cmd.validation.PASSWORD_AUTH_WITH_KEY", {{"host", hop.Host}, {"key", hop.PrivateKeyFilename}});
      }
    }
  }
  if (any_password && args.findPrivateKey) {
    return Msg("cli.cmd.validation.PASSWORD_AUTH_UNSUPPORTED_FLAG", {{"flag", "--find-keys"}});
  }
  // The name is chosen before the daemon is asked, so a failing name
  // generation costs no connection.
  auto name = ChooseName(*c.targets, args.name);
  if (!name.ok()) return name.error();
  if (args.findPrivateKey) {
    if (Error err = FindKeys(*c.client, hops)) return err;
  }
  AddTargetArgs named = args;
  named.name = *name;
  return StoreTarget(*c.targets, named, std::make_shared<const target::SSHTarget>(std::move(hops)));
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
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& argv) -> Error {
    const cli::FlagSet& fl = cmd.Flags();
    AddTargetArgs args;
    args.loginString = argv.at(0);
    args.jumpLoginStrings = fl.Lookup("jump")->GetStringArray();
    args.name = fl.Lookup("name")->GetString();
    args.setDefault = fl.Lookup("default")->GetBool();
    args.findPrivateKey = fl.Lookup("find-keys")->GetBool();
    args.hostKeyPolicy = fl.Lookup("host-key-policy")->GetString();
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

// ------------------------------------------------------------------ list

std::string formatHostWithAuth(const target::SSHHostConfig& hop) {
  std::string out = hop.DisplayString();
  if (hop.AuthMethod == target::SSHAuthMethod::Password) return out + " [password]";
  if (hop.PrivateKeyFilename.empty()) return out + " [key]";
  return out + " [key=" + hop.PrivateKeyFilename + "]";
}

std::string formatTargetWithAuth(const target::SSHTarget& t) {
  if (t.Jumps.empty()) return "";
  std::string out = formatHostWithAuth(t.Jumps.back());
  if (t.Jumps.size() >= 2) {
    std::string via;
    for (size_t i = t.Jumps.size() - 1; i-- > 0;) {
      if (!via.empty()) via += ", ";
      via += formatHostWithAuth(t.Jumps[i]);
    }
    out += " (via " + via + ")";
  }
  return out;
}

std::string formatAndroidTarget(const target::AndroidTarget& t) {
  if (t.DeviceIPAddress && !t.DeviceIPAddress->empty()) return t.SerialNumber + "@" + *t.DeviceIPAddress;
  return t.SerialNumber;
}

// Lines split at tabs into cells; each column as wide as its widest cell
// plus two blanks; the text after the last tab is not aligned.
class AlignedWriter {
 public:
  explicit AlignedWriter(std::ostream& out) : out_(out) {}
  void Line(const std::string& line) { lines_.push_back(line); }
  void Flush() {
    std::vector<std::vector<std::string>> rows;
    std::vector<size_t> width;
    for (const auto& l : lines_) {
      std::vector<std::string> cells;
      size_t start = 0;
      for (size_t tab = l.find('\t'); tab != std::string::npos; tab = l.find('\t', start)) {
        cells.push_back(l.substr(start, tab - start));
        start = tab + 1;
      }
      cells.push_back(l.substr(start));
      for (size_t i = 0; i + 1 < cells.size(); ++i) {
        if (width.size() <= i) width.resize(i + 1, 1);
        width[i] = std::max(width[i], Columns(cells[i]));
      }
      rows.push_back(std::move(cells));
    }
    for (const auto& cells : rows) {
      std::string line;
      for (size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        if (i + 1 < cells.size()) line += std::string(width[i] + 2 - Columns(cells[i]), ' ');
      }
      out_ << line << "\n";
    }
    lines_.clear();
    out_.flush();
  }

 private:
  static size_t Columns(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
  }
  std::ostream& out_;
  std::vector<std::string> lines_;
};

Error listTargetsCommand(cli::Command& cmd, target::TargetManagerService& targets) {
  auto config = targets.ReadTargetConfig();
  if (!config.ok()) return config.error();
  std::ostream& out = cmd.OutOrStdout();
  if (clijson::JSONOutputRequested()) {
    util::OrderedJSON data = util::OrderedJSON::object();
    for (const auto& [name, t] : config->Targets) {
      auto record = target::ToJSONTarget(t);
      if (!record.ok()) return record.error();
      util::OrderedJSON entry = util::OrderedJSON::object();
      entry["default"] = name == config->Default;
      util::OrderedJSON j = record->ToJSON();
      entry["type"] = j["type"];
      entry["value"] = j["value"];
      data[name] = entry;
    }
    return clijson::MarshalJSONCLIResponseValue(data, out, nullptr, "");
  }
  AlignedWriter w(out);
  if (!config->Targets.empty()) {
    w.Line("name\tdefault\ttype\thost_key_policy\tvalue");
    for (const auto& [name, t] : config->Targets) {
      std::string type, policy, value = t ? t->String() : "";
      if (auto a = std::dynamic_pointer_cast<const target::AndroidTarget>(t)) {
        type = "android", policy = "n/a", value = formatAndroidTarget(*a);
      } else if (auto s = std::dynamic_pointer_cast<const target::SSHTarget>(t)) {
        type = "ssh", value = formatTargetWithAuth(*s);
        policy = target::HostKeyPolicyNames().at(s->ReadKnownHostsPolicy());
      } else if (std::dynamic_pointer_cast<const target::LocalTarget>(t)) {
        type = "local";
      }
      w.Line(name + "\t" + (name == config->Default ? "yes" : "no") + "\t" + type + "\t" + policy + "\t" + value);
    }
    w.Line("");
  }
  w.Flush();
  const size_t n = config->Targets.size();
  out << n << (n == 1 ? " target" : " targets") << " found\n";
  return nullptr;
}

std::unique_ptr<cli::Command> NewListCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("list");
  cmd->short_desc = "List all target configurations.";
  cmd->long_desc = "List all target configurations to provide a detailed overview of the saved targets.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::NoArgs();
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>&) { return listTargetsCommand(cmd, *c.targets); };
  return cmd;
}

// ------------------------------------------------------------------ remove, default

std::unique_ptr<cli::Command> NewRemoveCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("remove [target_name]");
  cmd->short_desc = "Remove a target configuration.";
  cmd->long_desc = "Removes a named target configuration. Use --all to remove all target configurations.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = MaximumArgs(1);
  cmd->Flags().Bool("all", "", false, "Remove all targets from local configuration");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    if (cmd.Flags().Lookup("all")->GetBool()) return c.targets->RemoveAllTargets();
    if (args.size() != 1) return Msg("cli.cmd.target.remove.NO_TARGET_SPECIFIED");
    if (Error err = c.targets->RemoveTarget(args[0])) return err;
    return PrintEmptySuccess(cmd);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewDefaultCmd() {
  auto cmd = std::make_unique<cli::Command>("default [target_name]");
  cmd->short_desc = "Set the default target.";
  cmd->long_desc =
      "Set the default target, used by default in all commands where a target is\nrequired and an explicit target "
      "has not been provided.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(1);
  cmd->run = [](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    // The store is opened on use, so the setting reflects the file as it is
    // when the command runs.
    if (Error err = target::NewDefaultTargetManager()->SetDefaultTarget(args[0])) return err;
    return PrintEmptySuccess(cmd);
  };
  return cmd;
}

// ------------------------------------------------------------------ test

std::unique_ptr<cli::Command> NewTestCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("test");
  cmd->short_desc = "Test that a connection can be established to the target.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = MaximumArgs(1);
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
    auto config = serverconfig::FromConfigStoreForBackground();
    if (!config.ok()) return config.error();
    auto quarv = c.client->QuarvClient(*config);
    if (!quarv.ok()) return quarv.error();
    if ((*t)->Type() != target::TargetType::Android) {
      // The login answers the daemon's questions (passwords, host keys)
      // before the test. A login that fails because the target cannot be
      // reached is the very outcome being tested: the daemon's test below
      // reports it in the test report instead of ending the command here.
      if (Error err = c.login->LoginToTarget(Context::Background(), *t, *config)) {
        logging::ProcessLogger()->WithError(err).Debug("Login before the target test failed");
      }
    }
    const bool json = clijson::JSONOutputRequested();
    std::ostream& out = cmd.OutOrStdout();
    if (!json) {
      out << "Testing target: " << name << "\n";
      out.flush();
    }
    auto proto = grpcserver::TargetToProto(*t);
    if (!proto) return UnsupportedType("unknown");
    auto resp = target::ConcreteTargetTester().TestTarget(Context::Background(), *quarv, *proto);
    if (!resp.ok()) return resp.error();
    const auto& conn = resp->Connection;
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
    // Scripts must be able to tell a failed connection from a good one; the
    // report has already been printed.
    if (failed) return clijson::ErrCLIErrorAlreadyHandled();
    return nullptr;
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

std::unique_ptr<cli::Command> NewTargetCommand(const Collaborators& c) {
  auto group = std::make_unique<cli::Command>("target");
  group->short_desc = "Operations related to target management.";
  group->annotations[grouping::kGroupAnnotation] = "target";
  group->AddCommand(NewListCmd(c));
  group->AddCommand(NewAddCmd(c));
  group->AddCommand(NewRemoveCmd(c));
  group->AddCommand(NewTestCmd(c));
  group->AddCommand(NewDefaultCmd());
  return group;
}

std::unique_ptr<cli::Command> NewTargetCommand(std::shared_ptr<client::ClientConnector> client) {
  Collaborators c;
  c.client = std::move(client);
  c.targets = target::NewDefaultTargetManager();
  c.login = targetlogin::NewTargetLoginService();
  return NewTargetCommand(c);
}

}  // namespace lumetra::targetcmd
