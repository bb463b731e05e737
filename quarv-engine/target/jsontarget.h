#pragma once
// The JSON form of a target, the unit of storage in targets.json, the value
// of a run's target configuration and the target in the command line's JSON
// output:
//
//   {"type":"ssh","value":{"jumps":[{"host":"h","port":22,"username":"u",
//     "private_key_filename":"","host_key_policy":"strict",
//     "authentication_method":"key"}]}}           ("jumps" null without hops)
//   {"type":"android","value":{"serial_number":"emulator-5554",
//     "device_ip_address":"10.0.0.2"}}      (each address only when present)
//   {"type":"local","value":{}}
//   {"type":"","value":null}                 (no target)
//
// Reading matches keys without regard to letter case, ignores unknown keys
// and lets a repeated key's later value win. An object without "type" (or
// with an empty one) is the legacy single-host form {"host", "port", "user",
// "key"}, read as one strict key hop. Policies and methods are written by
// name; an unknown policy name reads as strict, an unknown method as key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::target {

// The kind's own record of a JSON target.
class JSONSpecificTarget {
 public:
  virtual ~JSONSpecificTarget() = default;
  // The kind word: "ssh", "local" or "android".
  virtual std::string Type() const = 0;
  // The kind's object.
  virtual util::OrderedJSON ToJSON() const = 0;
};

struct JSONSSHHostConfig {
  std::string Host;
  int32_t Port = 0;
  std::string Username;
  std::string PrivateKeyFilename;
  target::HostKeyPolicy HostKeyPolicy = target::HostKeyPolicy::Strict;
  SSHAuthMethod AuthMethod = SSHAuthMethod::Key;

  util::OrderedJSON ToJSON() const;
  Error FromJSON(const util::JSONObjectReader& r);
  bool operator==(const JSONSSHHostConfig&) const = default;
};

class JSONSSHTarget final : public JSONSpecificTarget {
 public:
  std::vector<JSONSSHHostConfig> Jumps;  // written as null when empty
  std::string Type() const override { return "ssh"; }
  util::OrderedJSON ToJSON() const override;
  Error FromJSON(const util::JSONObjectReader& r);
};

class JSONLocalTarget final : public JSONSpecificTarget {
 public:
  std::string Type() const override { return "local"; }
  util::OrderedJSON ToJSON() const override { return util::OrderedJSON::object(); }
};

class JSONAndroidTarget final : public JSONSpecificTarget {
 public:
  std::string SerialNumber;
  std::optional<std::string> LastKnownADBAddress;
  std::optional<std::string> DeviceIPAddress;
  std::string Type() const override { return "android"; }
  util::OrderedJSON ToJSON() const override;
  Error FromJSON(const util::JSONObjectReader& r);
};

// The legacy single-host form; only ever read.
struct JSONTargetV1 {
  std::string Host;
  int32_t Port = 0;
  std::string Username;            // "user"
  std::string PrivateKeyFilename;  // "key"
  Error FromJSON(const util::JSONObjectReader& r);
};

// A target in its JSON form.
struct JSONTarget {
  std::shared_ptr<const JSONSpecificTarget> Value;  // null: no target

  bool Empty() const { return Value == nullptr; }
  // {"type": <kind>, "value": <kind's object>}; {"type":"","value":null}
  // without a record.
  util::OrderedJSON ToJSON() const;
  // Reads the JSON form (see above); JSON null leaves no record. Fails with
  // the reader's error or "unrecognized target type: '<type>'".
  Error UnmarshalJSONValue(const util::OrderedJSON& json);
};

// The JSON record of an engine target; "unknown target type <type name>"
// for anything else ("<nil>" for none).
Result<std::shared_ptr<const JSONSpecificTarget>> JSONTargetFromEngine(const TargetPtr& target);
// The engine target of a JSON record, field by field without defaults;
// "unknown target type: <type name>" for anything else ("nil" for none).
Result<TargetPtr> EngineTargetFromJSON(const std::shared_ptr<const JSONSpecificTarget>& record);

// A text that is a JSON object or array read as a target. Any other text
// (a target name, or malformed JSON) gives no target and no error; a JSON
// text that is no target fails with engine.target.config.INVALID_FORMAT.
Result<TargetPtr> TryUnmarshalJSONTargetString(const std::string& text);

// The JSON form of a target as a value, {"type":"","value":null} for none.
Result<JSONTarget> ToJSONTarget(const TargetPtr& target);

}  // namespace lumetra::target
