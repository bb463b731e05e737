#pragma once
// Log entries of the agent's logger as protocol LogEntry messages and back.

#include <chrono>
#include <string>
#include <utility>

#include "api/targetagentproto/targetagent.pb.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::conversion {

// Level name ("warning" for warnings, "unknown" for a number outside the
// seven), message, the time as RFC 3339 with up to nine fractional digits
// (trailing zeros dropped) and the local zone ("Z" or "+01:00"), and the
// fields as a Struct. Fields keep their JSON values (an error travels as its
// text); when a field name or text is not valid UTF-8 the whole metadata is
// left out.
::LogEntry ProtoFromLogEntry(const logging::Entry& entry);

// Fills `target` from `msg`: level (case-insensitive; "warn" and "warning"
// are warnings; empty or unknown is info), message, time (kept when the text
// does not read as RFC 3339) and the metadata entries the target has no
// field of. Returns the level and message to log it with.
std::pair<logging::Level, std::string> LogEntryFromProto(const ::LogEntry& msg, logging::Entry& target);

// Reads "2026-11-12T15:58:49.1234+01:00" or "...Z"; false when it does not
// read.
bool ParseRFC3339(const std::string& text, std::chrono::system_clock::time_point* out);

}  // namespace lumetra::conversion
