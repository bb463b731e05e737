#pragma once
// What a tool invocation can promise and deliver about CPU counters: the
// capability catalogue, the capability ID grammar, native counter IDs, and
// the JSON shapes of CPU counter capability values with their validation as
// discovery values (before a tool runs) and as outcomes (after it ran).
//
// A raw value is any JSON value; records are read strictly: member names
// match without regard to letter case, unknown members and nulls are refused.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"

namespace lumetra::capabilities {

using JSON = nlohmann::ordered_json;

inline constexpr const char* kCPUCounterType = "tool_capabilities/cpu_counter";
inline constexpr const char* kNativeCPUCounterType = "tool_capabilities/native_cpu_counter";
inline constexpr const char* kCounterSeriesType = "tool_capabilities/counter";
inline constexpr const char* kValueVersion = "1.0";
inline constexpr const char* kNativeCounterPrefix = "nativecounter.";

// Component type of a capability value: {"name":…,"version":…}.
struct ComponentType {
  std::string Name;
  std::string Version;
  bool operator==(const ComponentType&) const = default;
};

struct Definition {
  ComponentType componentType;
  std::string Title;
  std::string Units;
  bool operator==(const Definition&) const = default;
};

struct CPUCounterBinding {
  std::string SeriesCapabilityID;  // "seriesCapabilityId"
  bool operator==(const CPUCounterBinding&) const = default;
};

struct CPUCounterPayload {
  std::string Title;
  std::string Units;
  std::optional<std::vector<CPUCounterBinding>> Bindings;
  std::optional<std::string> Reason;
};

struct CPUCounterValue {
  ComponentType componentType;
  std::string State;
  CPUCounterPayload Payload;
  Error Validate(std::string_view id, bool outcome) const;
};

struct NativeCPUCounterScope {
  std::string ID;
  std::string Name;
};

struct NativeCPUCounterPayload {
  std::string Title;
  std::optional<std::string> Category;
  std::optional<std::string> Description;
  std::optional<std::string> Units;
  NativeCPUCounterScope PMU;
  std::string EventCode;
  std::optional<CPUCounterBinding> Binding;
  std::optional<std::string> Reason;
};

struct NativeCPUCounterValue {
  ComponentType componentType;
  std::string State;
  NativeCPUCounterPayload Payload;
  Error Validate(std::string_view id, bool outcome) const;
};

// A CPU counter value of either family, as the rest of the engine passes it.
struct CPUCounterCapabilityValue {
  ComponentType componentType;
  std::string State;
  JSON Payload = JSON::object();

  // The payload's "binding" (when an object), then each of its "bindings".
  std::vector<CPUCounterBinding> Bindings() const;
  // The payload's "reason" when it is text, else "".
  std::string Reason() const;
};

// The capabilities one tool invocation must ("required") or may
// ("optional") collect, by capability ID.
struct CapabilityRequest {
  std::vector<std::string> Required;
  std::vector<std::string> Optional;
  bool operator==(const CapabilityRequest&) const = default;
  // {"required":[…],"optional":[…]}, both lists always present.
  JSON ToJSON() const;
};

// A copy of the catalogue (capability ID to definition).
std::map<std::string, Definition> Definitions();
std::optional<Definition> LookupDefinition(std::string_view id);
bool IsValidCapabilityID(std::string_view id);
bool IsNativeCPUCounterID(std::string_view id);

// Strict reading and validation of the two families; the decoded value is
// returned with the first error found.
std::pair<CPUCounterValue, Error> ParseCPUCounterValue(std::string_view id, const JSON& raw, bool outcome);
std::pair<NativeCPUCounterValue, Error> ParseNativeCPUCounterValue(std::string_view id, const JSON& raw, bool outcome);
// Dispatches on componentType.name ("unsupported counter component type %q").
std::pair<CPUCounterCapabilityValue, Error> ParseCPUCounterCapabilityValue(std::string_view id, const JSON& raw,
                                                                           bool outcome);
// The counter-series output a collected CPU counter is bound to must be a
// collected "tool_capabilities/counter" 1.0 with integral key_type and
// series_id in 0..2^53-1.
Error ValidateCPUCounterSeries(std::string_view name, std::string_view version, std::string_view state,
                               const JSON& payload);

namespace detail {
// "missing or null field %q" / "unknown field %q" checks of one object.
Error CheckObject(const JSON& value, const std::vector<std::string>& required, const std::vector<std::string>& optional);
// Loads and checks a catalogue document.
Result<std::map<std::string, Definition>> LoadDefinitions(std::string_view document);
}  // namespace detail

}  // namespace lumetra::capabilities
