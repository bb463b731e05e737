// The `add_target` tool: stores a new SSH target (with optional jump hosts)
// or Android target, then has the engine test the connection. Every SSH hop
// it builds checks host keys strictly and authenticates with keys only, so
// an assistant can never make a connection trust an unknown host or send a
// password. A stored target stays stored whatever the test says.

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-cli/service/target/target.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

constexpr int64_t kMaxPort = 65535;

Json PortSchema(const char* description, bool bounded, std::optional<int64_t> def) {
  Json s = Json{{"type", "integer"}, {"description", description}};
  if (def) s["default"] = *def;
  if (bounded) {
    s["minimum"] = 1;
    s["maximum"] = kMaxPort;
  }
  return s;
}

Json InputProperties(bool bounded) {
  Json jump = Json::object();
  jump["host"] = stringSchema("Hostname or IP address of the jump host.");
  jump["user"] = stringSchema(
      "Username for the jump host. The jump list holds one or more intermediate jump (bastion/proxy) hosts, listed "
      "in order from the user's machine towards the target, each with its own host (required) and optional user, "
      "port and private_key_path.");
  jump["port"] = PortSchema("Port for the SSH connection to the jump host.", bounded, 22);
  jump["private_key_path"] = stringSchema("Path to the SSH private key file used to authenticate with the jump host.");

  Json ssh = Json::object();
  ssh["host"] = stringSchema("Hostname or IP address of the target to add.");
  ssh["user"] = stringSchema("Username for the SSH connection to the target.");
  ssh["port"] =
      PortSchema("Port for the SSH connection to the target. Defaults to 22 when omitted.", bounded, std::nullopt);
  ssh["private_key_path"] = stringSchema(
      "Authentication is key-based. Path to a specific private key to use; without it, any passphrase-less keys "
      "found in the common SSH key locations are tried.");
  Json jump_item = objectSchema({"host"}, std::move(jump));
  ssh["jumps"] = Json{{"type", "array"},
                      {"description",
                       "Optional ordered list of intermediate jump (bastion or proxy) hosts to connect through, "
                       "ordered from the user's machine towards the target."},
                      {"items", std::move(jump_item)}};

  Json android = Json::object();
  android["serial_number"] = stringSchema("ADB serial number of the Android device.");
  android["device_ip_address"] = stringSchema(
      "Optional host and port used to reach the device through ADB, for example 192.168.1.20:5555.");

  Json props = Json::object();
  props["name"] = stringSchema(
      "A descriptive name for this target configuration. This will help you identify it later. A unique name is "
      "generated if omitted.");
  props["set_default"] = Json{
      {"type", "boolean"},
      {"description",
       "Make the new target the default. Set it to true only when the user explicitly asks for it; the first "
       "target added (by any route, not only MCP) may be promoted to default automatically."}};
  Json ssh_schema = objectSchema({"host", "user"}, std::move(ssh));
  ssh_schema["description"] = "Add a target reached through SSH.";
  props["ssh"] = std::move(ssh_schema);
  Json android_schema = objectSchema({"serial_number"}, std::move(android));
  android_schema["description"] = "Add a target reached through ADB.";
  props["android"] = std::move(android_schema);
  return props;
}

Json InputSchema() {
  Json s = objectSchema({}, InputProperties(true));
  s["oneOf"] = Json::array({objectSchema({"ssh"}, InputProperties(false)),
                            objectSchema({"android"}, InputProperties(false))});
  return s;
}

Json OutputSchema() {
  Json props = Json::object();
  props["target_name"] = stringSchema("Friendly name of the target that was added, which may have been auto-generated.");
  props["host"] = stringSchema("Hostname or IP address of the SSH target that was added.");
  props["is_default"] = Json{{"type", "boolean"},
                             {"description",
                              "True when the new target is the default target, read back from the persistent "
                              "configuration after adding, because the target may have been promoted automatically."}};
  props["connectivity_ok"] = Json{{"type", "boolean"},
                                  {"description",
                                   "Result of the connectivity check performed after the target is added: true if "
                                   "the check succeeded, false if it failed."}};
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  props["serial_number"] = stringSchema("ADB serial number of the Android target that was added.");
  props["device_ip_address"] =
      stringSchema("Host and port used to reach the Android target through ADB, when provided.");
  Json s = objectSchema({}, std::move(props));
  Json ok = objectSchema({"target_name", "is_default", "connectivity_ok"},
                         Json{{"connectivity_ok", Json{{"enum", Json::array({true})}}}});
  ok["description"] = "Target was added and the connectivity check succeeded.";
  ok["not"] = Json{{"required", Json::array({"error"})}};
  Json failed = objectSchema({"target_name", "is_default", "connectivity_ok", "error"},
                             Json{{"connectivity_ok", Json{{"enum", Json::array({false})}}}});
  failed["description"] = "Target was added but the connectivity check failed.";
  Json other = objectSchema({"error"}, Json::object());
  other["description"] =
      "Either the target was not added, or an error happened after adding it but before the connectivity status "
      "could be reported; when target_name is present the target was stored.";
  other["not"] = Json{{"required", Json::array({"connectivity_ok"})}};
  s["oneOf"] = Json::array({std::move(ok), std::move(failed), std::move(other)});
  return s;
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

Result<target::SSHHostConfig> buildSSHHostConfig(const std::string& host, const std::string& user, int64_t port,
                                                 const std::string& key_path) {
  if (port < 0 || port > kMaxPort) {
    return errors::New("invalid port " + std::to_string(port) + ": must be between 0 and " + std::to_string(kMaxPort));
  }
  target::SSHHostConfig hop;
  hop.Host = host;
  hop.Port = static_cast<int32_t>(port);
  hop.Username = user;
  hop.PrivateKeyFilename = key_path;
  hop.HostKeyPolicy = target::HostKeyPolicy::Strict;
  hop.AuthMethod = target::SSHAuthMethod::Key;
  hop.ApplyDefaults();
  return hop;
}

Result<target::TargetPtr> buildSSHTarget(const addTargetSSHInput& in) {
  std::vector<target::SSHHostConfig> hops;
  for (size_t i = 0; i < in.Jumps.size(); ++i) {
    const auto& j = in.Jumps[i];
    auto hop = buildSSHHostConfig(j.Host, j.User, j.Port, j.PrivateKeyPath);
    if (!hop.ok()) return errors::Wrap("jump host " + std::to_string(i + 1), hop.error());
    hops.push_back(*hop);
  }
  auto last = buildSSHHostConfig(in.Host, in.User, in.Port, in.PrivateKeyPath);
  if (!last.ok()) return last.error();
  hops.push_back(*last);
  return target::TargetPtr(std::make_shared<target::SSHTarget>(std::move(hops)));
}

Result<target::TargetPtr> buildTarget(const std::optional<addTargetSSHInput>& ssh,
                                      const std::optional<addTargetAndroidInput>& android) {
  if (ssh && android) return errors::New("ssh and android cannot both be provided");
  if (ssh) return buildSSHTarget(*ssh);
  if (android) {
    std::optional<std::string> address;
    if (!android->DeviceIPAddress.empty()) address = android->DeviceIPAddress;
    return target::TargetPtr(
        std::make_shared<target::AndroidTarget>(android->SerialNumber, std::nullopt, std::move(address)));
  }
  return errors::New("either ssh or android must be provided");
}

std::pair<bool, Error> testTargetConnectivity(const Context& ctx, const quarvproto::QuarvClient& engine,
                                              const target::TargetPtr& t) {
  auto proto = grpcserver::TargetToProto(t);
  if (!proto) return {false, errors::New("target cannot be sent to the engine")};
  auto resp = target::ConcreteTargetTester().TestTarget(ctx, engine, *proto);
  if (!resp.ok()) return {false, resp.error()};
  if (resp->Connection.ConnectionStatus == quarv::CONNECTION_STATUS_OK) return {true, nullptr};
  if (resp->Connection.Error) return {false, resp->Connection.Error};
  return {false, errors::New("connection to target failed")};
}

Error AddTargetTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "add_target";
  def.description =
      "Adds a new " + terminology::GetProductFullName() +
      " SSH or Android target to the persistent target configuration so it can be used for future runs. A "
      "connectivity check is performed after the target is added; the target is still added even if the check "
      "fails. For SSH targets strict host key checking is enforced, so every SSH host key must already be present "
      "in the user's known_hosts file before connecting.";
  def.annotations = Json::object();
  def.input_schema = InputSchema();
  def.output_schema = OutputSchema();
  auto engine = deps.Engine;
  auto targets = deps.Targets;
  return server.AddTool(std::move(def), [engine, targets](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const Json& in = req.arguments;
    Json out = Json::object();
    const auto failed = [&out](const Error& err) {
      out["error"] = ErrorTree(err);
      return ToolErrorResponse(out);
    };
    if (!engine || !targets) return failed(errors::New("engine client or target store is not available"));

    std::optional<addTargetSSHInput> ssh;
    std::optional<addTargetAndroidInput> android;
    if (auto it = in.find("ssh"); it != in.end() && it->is_object()) {
      addTargetSSHInput s{Str(*it, "host"), Str(*it, "user"), Int(*it, "port"), Str(*it, "private_key_path"), {}};
      if (auto jumps = it->find("jumps"); jumps != it->end() && jumps->is_array()) {
        for (const auto& j : *jumps) {
          s.Jumps.push_back({Str(j, "host"), Str(j, "user"), Int(j, "port"), Str(j, "private_key_path")});
        }
      }
      ssh = std::move(s);
    }
    if (auto it = in.find("android"); it != in.end() && it->is_object()) {
      android = addTargetAndroidInput{Str(*it, "serial_number"), Str(*it, "device_ip_address")};
    }
    auto built = buildTarget(ssh, android);
    if (!built.ok()) return failed(built.error());

    std::string name = Str(in, "name");
    if (name.empty()) {
      auto generated = target::GenerateUniqueTargetName(*targets);
      if (!generated.ok()) return failed(generated.error());
      name = *generated;
    }
    if (Error err = targets->AddTarget(name, *built)) return failed(err);
    out["target_name"] = name;
    if (ssh) {
      if (!ssh->Host.empty()) out["host"] = ssh->Host;
    } else {
      if (!android->SerialNumber.empty()) out["serial_number"] = android->SerialNumber;
      if (!android->DeviceIPAddress.empty()) out["device_ip_address"] = android->DeviceIPAddress;
    }
    if (in.value("set_default", false)) {
      if (Error err = targets->SetDefaultTarget(name)) return failed(err);
    }
    auto config = targets->ReadTargetConfig();
    if (!config.ok()) return failed(config.error());

    auto [connected, conn_err] = testTargetConnectivity(ctx, *engine, *built);
    out["is_default"] = config->Default == name;
    out["connectivity_ok"] = connected;
    if (!connected) return failed(conn_err);
    return ToolOutputResponse(out);
  });
}

}  // namespace lumetra::mcpserver::toolimpl
