// `target list` and `target info`.

#include <algorithm>
#include <ostream>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/target/internal.h"
#include "quarv-cli/cmd/target/target.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/conductor/adb/adb.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::targetcmd {

using namespace internal;

Result<std::vector<target::AndroidTarget>> adbAndroidTargetDiscoverer::DiscoverAndroidTargets() {
  auto path = configstore::Global().GetString(serverconfig::kADBPath);
  conductor::ExecADBRunner runner(path.ok() && !path->empty() ? *path : "adb");
  auto devices = conductor::DiscoverADBDevices(runner);
  if (!devices.ok()) return devices.error();
  std::vector<target::AndroidTarget> found;
  for (const auto& d : *devices) found.emplace_back(d.SerialNumber, d.Address, std::nullopt);
  return found;
}

namespace {

// One entry of the listing: a target and whether it is the default.
struct targetListing {
  target::TargetPtr Target;
  bool IsDefault = false;

  Result<util::OrderedJSON> MarshalJSON() const {
    auto record = target::ToJSONTarget(Target);
    if (!record.ok()) return record.error();
    util::OrderedJSON j = record->ToJSON();
    util::OrderedJSON entry = util::OrderedJSON::object();
    entry["default"] = IsDefault;
    entry["type"] = j["type"];
    entry["value"] = j["value"];
    return entry;
  }
};

// Members in byte order at every depth.
util::OrderedJSON SortedKeys(const util::OrderedJSON& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    util::OrderedJSON out = util::OrderedJSON::object();
    for (const auto& k : keys) out[k] = SortedKeys(j.at(k));
    return out;
  }
  if (j.is_array()) {
    util::OrderedJSON out = util::OrderedJSON::array();
    for (const auto& v : j) out.push_back(SortedKeys(v));
    return out;
  }
  return j;
}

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

void printTargetListing(const std::map<std::string, targetListing>& listing, std::ostream& out) {
  AlignedWriter w(out);
  if (!listing.empty()) {
    w.Line("name\tdefault\ttype\thost_key_policy\tvalue");
    for (const auto& [name, entry] : listing) {  // std::map: byte order
      const target::TargetPtr& t = entry.Target;
      std::string type, policy, value = t ? t->String() : "";
      if (auto a = std::dynamic_pointer_cast<const target::AndroidTarget>(t)) {
        type = "android", policy = "n/a", value = formatAndroidTarget(*a);
      } else if (auto s = std::dynamic_pointer_cast<const target::SSHTarget>(t)) {
        type = "ssh", value = formatTargetWithAuth(*s);
        policy = target::HostKeyPolicyNames().at(s->ReadKnownHostsPolicy());
      } else if (std::dynamic_pointer_cast<const target::LocalTarget>(t)) {
        type = "local";
      }
      w.Line(name + "\t" + (entry.IsDefault ? "yes" : "no") + "\t" + type + "\t" + policy + "\t" + value);
    }
    w.Line("");
  }
  w.Flush();
  const size_t n = listing.size();
  out << n << (n == 1 ? " target" : " targets") << " found\n";
  out.flush();
}

Error listTargetsCommand(cli::Command& cmd, target::TargetManagerService& targets,
                         androidTargetDiscoverer& discoverer, bool discover) {
  auto config = targets.ReadTargetConfig();
  if (!config.ok()) return config.error();
  std::map<std::string, targetListing> listing;
  if (discover) {
    auto found = discoverer.DiscoverAndroidTargets();
    if (!found.ok()) return found.error();
    for (const auto& a : *found) {
      listing[a.SerialNumber] = {std::make_shared<const target::AndroidTarget>(a), false};
    }
  } else {
    for (const auto& [name, t] : config->Targets) listing[name] = {t, name == config->Default};
  }
  std::ostream& out = cmd.OutOrStdout();
  if (clijson::JSONOutputRequested()) {
    util::OrderedJSON data = util::OrderedJSON::object();
    for (const auto& [name, entry] : listing) {
      auto j = entry.MarshalJSON();
      if (!j.ok()) return message::Wrap("cli.cmd.common.JSON_MARSHAL_FAILED", j.error());
      data[name] = SortedKeys(*j);
    }
    return clijson::MarshalJSONCLIResponseValue(data, out, nullptr, "");
  }
  printTargetListing(listing, out);
  return nullptr;
}

// ------------------------------------------------------------------ info

constexpr const char* kInfoCollector = "cr-collect-target-info";
constexpr const char* kPIDsCollector = "cr-collect-target-pids";

std::string OSFamilyName(int v) {
  switch (v) {
    case 1: return "Linux";
    case 2: return "MacOS";
    case 3: return "Windows";
    case 4: return "Android";
    default: return "Unknown";
  }
}

std::string CPUArchName(int v) {
  switch (v) {
    case 1: return "AArch64";
    case 2: return "x86-64";
    default: return "Unknown";
  }
}

void writeOSInfo(AlignedWriter& w, const quarv::TargetInfoSystemResponse& sys) {
  w.Line("OS Family\tOS Description\tKernel Version");
  const bool has = sys.has_os();
  const auto& os = sys.os();
  w.Line((has ? OSFamilyName(os.family()) : "Unknown") + "\t" + (has ? os.description() : "") + "\t" +
         (has ? os.kernelversion() : "") + "\t");
}

// The JSON form of the answer: fixed key names, enums as numbers, zero
// enums and empty lists left out, optional fields written when present.
util::OrderedJSON InfoJSON(const quarv::TargetInfoResponse& resp) {
  auto opt_u = [](util::OrderedJSON& j, const char* key, bool has, uint32_t v) {
    if (has) j[key] = v;
  };
  auto opt_s = [](util::OrderedJSON& j, const char* key, bool has, const std::string& v) {
    if (has) j[key] = v;
  };
  util::OrderedJSON info = util::OrderedJSON::object();
  std::vector<std::string> names;
  for (const auto& [name, _] : resp.info()) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const quarv::TargetInfo& ti = resp.info().at(name);
    util::OrderedJSON entry = util::OrderedJSON::object();
    util::OrderedJSON choice = util::OrderedJSON::object();
    if (ti.has_system()) {
      const auto& s = ti.system();
      util::OrderedJSON sys = util::OrderedJSON::object();
      if (s.has_os()) {
        util::OrderedJSON os = util::OrderedJSON::object();
        if (s.os().family() != 0) os["family"] = static_cast<int>(s.os().family());
        opt_s(os, "description", s.os().has_description(), s.os().description());
        opt_s(os, "kernelVersion", s.os().has_kernelversion(), s.os().kernelversion());
        sys["os"] = os;
      }
      if (s.clusters_size() > 0) {
        util::OrderedJSON list = util::OrderedJSON::array();
        for (const auto& c : s.clusters()) {
          util::OrderedJSON j = util::OrderedJSON::object();
          opt_u(j, "id", c.has_id(), c.id());
          opt_s(j, "name", c.has_name(), c.name());
          list.push_back(j);
        }
        sys["clusters"] = list;
      }
      if (s.cpus_size() > 0) {
        util::OrderedJSON list = util::OrderedJSON::array();
        for (const auto& c : s.cpus()) {
          util::OrderedJSON j = util::OrderedJSON::object();
          opt_u(j, "core_number", c.has_core_number(), c.core_number());
          opt_u(j, "cluster_id", c.has_cluster_id(), c.cluster_id());
          opt_s(j, "midr", c.has_midr(), c.midr());
          opt_s(j, "name", c.has_name(), c.name());
          list.push_back(j);
        }
        sys["cpus"] = list;
      }
      if (s.tool_size() > 0) {
        util::OrderedJSON list = util::OrderedJSON::array();
        for (const auto& t : s.tool()) {
          util::OrderedJSON j = util::OrderedJSON::object();
          opt_s(j, "name", t.has_name(), t.name());
          list.push_back(j);
        }
        sys["tool"] = list;
      }
      if (s.cpu_arch() != 0) sys["cpu_arch"] = static_cast<int>(s.cpu_arch());
      choice["System"] = sys;
    } else if (ti.has_pids()) {
      util::OrderedJSON pids = util::OrderedJSON::object();
      if (ti.pids().process_size() > 0) {
        util::OrderedJSON list = util::OrderedJSON::array();
        for (const auto& p : ti.pids().process()) {
          util::OrderedJSON j = util::OrderedJSON::object();
          opt_u(j, "pid", p.has_pid(), p.pid());
          opt_s(j, "name", p.has_name(), p.name());
          opt_s(j, "username", p.has_username(), p.username());
          opt_s(j, "command_line", p.has_command_line(), p.command_line());
          list.push_back(j);
        }
        pids["process"] = list;
      }
      choice["Pids"] = pids;
    }
    entry["Info"] = choice;
    if (ti.status() != 0) entry["status"] = static_cast<int>(ti.status());
    if (ti.error_messages_size() > 0) {
      util::OrderedJSON list = util::OrderedJSON::array();
      for (const auto& m : ti.error_messages()) list.push_back(m);
      entry["error_messages"] = list;
    }
    info[name] = entry;
  }
  util::OrderedJSON out = util::OrderedJSON::object();
  if (!info.empty()) out["info"] = info;
  return out;
}

std::unique_ptr<cli::Command> NewInfoCmdImpl(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("info [target_name]");
  cmd->short_desc = "Collect target information.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(1);
  cmd->valid_args_function = CompleteTargetNames(c.targets);
  cmd->Flags().Bool("pids", "", false, "Retrieve a list of running processes from the specified target.");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    // The name is looked up before anything else, so an unknown name costs
    // neither a daemon start nor a login question.
    auto t = c.targets->GetTarget(args[0]);
    if (!t.ok()) return t.error();
    auto config = serverconfig::FromConfigStoreForBackground();
    if (!config.ok()) return config.error();
    auto quarv = c.client->QuarvClient(*config);
    if (!quarv.ok()) return quarv.error();
    if (Error err = c.login->LoginToTarget(Context::Background(), *t, *config)) return err;
    auto proto = grpcserver::TargetToProto(*t);
    if (!proto) return UnsupportedType("unknown");
    const std::string collector = cmd.Flags().Lookup("pids")->GetBool() ? kPIDsCollector : kInfoCollector;
    auto resp = target::ConcreteTargetInfoCollector().CollectTargetInfo(*quarv, *proto, {collector});
    if (!resp.ok()) return resp.error();
    if (clijson::JSONOutputRequested()) {
      return clijson::MarshalJSONCLIResponseValue(InfoJSON(*resp), cmd.OutOrStdout(), nullptr, "");
    }
    formatTargetInfo(cmd.OutOrStdout(), &*resp);
    return nullptr;
  };
  return cmd;
}

}  // namespace

void formatTargetInfo(std::ostream& out, const quarv::TargetInfoResponse* resp) {
  if (!resp) {
    clijson::HandleCLIError(out, message::Wrap("common.UNKNOWN_ERROR", errors::New("target info response is nil")));
    return;
  }
  for (const auto& [name, ti] : resp->info()) {
    if (ti.has_pids()) {
      AlignedWriter w(out);
      w.Line("PID\tname\tuser name\tcommand line");
      for (const auto& p : ti.pids().process()) {
        w.Line(std::to_string(p.pid()) + "\t" + p.name() + "\t" + p.username() + "\t" + p.command_line());
      }
      w.Flush();
      out << "\n";
    } else if (ti.has_system()) {
      const auto& sys = ti.system();
      {
        AlignedWriter w(out);
        writeOSInfo(w, sys);
        w.Flush();
        out << "\n";
      }
      out << "CPU Architecture\n" << CPUArchName(sys.cpu_arch()) << "\n\n";
      {
        AlignedWriter w(out);
        w.Line("cluster_id\tcluster_name");
        for (const auto& cl : sys.clusters()) w.Line(std::to_string(cl.id()) + "\t" + cl.name());
        w.Flush();
        out << "\n";
      }
      {
        AlignedWriter w(out);
        w.Line("core_number\tcluster_id\tmidr\tname");
        for (const auto& cpu : sys.cpus()) {
          w.Line(std::to_string(cpu.core_number()) + "\t" + std::to_string(cpu.cluster_id()) + "\t" + cpu.midr() +
                 "\t" + cpu.name());
        }
        w.Flush();
        out << "\n";
      }
    }
  }
  out.flush();
}

namespace internal {

std::unique_ptr<cli::Command> NewListCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("list");
  cmd->short_desc = "List all target configurations.";
  cmd->long_desc = "List all target configurations to provide a detailed overview of the saved targets.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::NoArgs();
  cmd->Flags().Bool("discover", "", false, "Discover connected Android targets using adb devices.");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>&) {
    return listTargetsCommand(cmd, *c.targets, *c.discoverer, cmd.Flags().Lookup("discover")->GetBool());
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewInfoCmd(const Collaborators& c) { return NewInfoCmdImpl(c); }

}  // namespace internal

}  // namespace lumetra::targetcmd
