#pragma once
// The stored JSON form of a target, as the target store, run metadata and the
// command line's JSON output write it:
//
//   {"type":"ssh","value":{"jumps":[{"host":"h","port":22,"username":"u",
//     "private_key_filename":"","host_key_policy":"strict",
//     "authentication_method":"key"}]}}
//   {"type":"android","value":{"serial_number":"emulator-5554",
//     "device_ip_address":"10.0.0.2"}}      (both addresses only when known)
//   {"type":"local","value":{}}
//   {"type":"","value":null}                 (no target)
//
// Host-key policies are written as "ignore", "strict", "accept-new" and
// "ask", authentication methods as "key" and "password".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::target {

// Host-key policies of an SSH hop.
enum class HostKeyPolicy : int { Ignore = 0, Strict = 1, AcceptNew = 2, Ask = 3 };
// Authentication methods of an SSH hop.
enum class SSHAuthMethod : int { Key = 0, Password = 1 };

// One hop of an SSH target, the target itself last.
struct SSHHop {
  std::string Host;
  int32_t Port = 0;
  std::string Username;
  std::string PrivateKeyFilename;
  HostKeyPolicy Policy = HostKeyPolicy::Strict;
  SSHAuthMethod AuthMethod = SSHAuthMethod::Key;

  // "<user>@<host>[:<port>]" with "<unknown>" for an empty user or host and
  // the port left out when it is 22.
  std::string DisplayString() const;
  bool operator==(const SSHHop&) const = default;
};

// A target in its stored JSON form.
struct JSONTarget {
  std::string Type;                         // "ssh", "local", "android"; "" for none
  util::OrderedJSON Value = nullptr;        // the kind's object; null for none

  bool Empty() const { return Type.empty() && Value.is_null(); }

  static JSONTarget SSH(const std::optional<std::vector<SSHHop>>& jumps);
  static JSONTarget Local();
  static JSONTarget Android(const std::string& serial, const std::optional<std::string>& last_known_adb_address,
                            const std::optional<std::string>& device_ip_address);

  // {"type": ..., "value": ...}
  util::OrderedJSON ToJSON() const;
  // Reads the stored form. An object without "type" (or with an empty one)
  // is the legacy single-host form {"host","port","user","key"}; "ssh",
  // "local" and "android" read their kind's object; any other type fails
  // with "unrecognized target type: '<type>'". The value is kept in its
  // written form afterwards.
  Error UnmarshalJSONValue(const util::OrderedJSON& json);
};

// The text the command line shows as a target's host: the last hop of an
// SSH target, "localhost", or an Android serial number ("<unknown>" when
// empty). A value that is no known kind fails with "unknown target type:
// <type>" ("nil" for none); a malformed kind object with the reader's error.
Result<std::string> DisplayHost(const JSONTarget& target);

// The stored form of a target received in protocol form. Fails, as the
// daemon's conversion does, with common.UNKNOWN_ERROR for a missing target
// or an unknown connection kind and with
// engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID (metadata
// `targetString`) for an SSH connection without hosts.
Result<JSONTarget> JSONTargetFromProto(const quarv::Target* target);

}  // namespace lumetra::target
