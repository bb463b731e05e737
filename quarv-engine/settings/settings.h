#pragma once
// User preferences kept by the engine for its front ends, in one JSON file
// (normally <configuration directory>/settings.json).
//
// The file is one JSON object, a member per setting, written with two-blank
// indentation and members in name order. Members this engine does not know
// (written by a newer one) are kept unchanged across writes. Readers and
// writers, in this process and in others, are serialised by an advisory lock
// on "<path>.lock": shared for reading, exclusive from before a writer reads
// the file until the new file is in place, so concurrent writers of different
// settings both keep their changes. A damaged file is reported
// (engine.settings.PARSE_FAILED) and never overwritten.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::settings {

// Where the profiler's interface should focus: "mobile", "server" or "none".
inline constexpr const char* kProfilingFocus = "profilingFocus";

// The stored value of a known setting, or nullopt when it is not stored (also
// when the file or its directory does not exist; nothing is created then).
// Numbers come back as floating-point values. A stored value that is not
// allowed makes the file count as damaged.
Result<std::optional<nlohmann::json>> Read(const Context& ctx, const std::string& path, const std::string& name);

// Stores a value for a known setting, or removes it when `value` is nullopt.
// Names and values are checked before any file is touched. Creates the
// directory (0755), the lock file (0644) and the settings file (0644) as
// needed.
Error Write(const Context& ctx, const std::string& path, const std::string& name,
            const std::optional<nlohmann::json>& value);

namespace testhooks {

// Accepts an extra setting name whose values pass `valid`, so tests can run
// writers of different settings against each other. Cleared with
// ClearExtraSettings().
void AddExtraSetting(const std::string& name, bool (*valid)(const nlohmann::json&));
void ClearExtraSettings();

}  // namespace testhooks

}  // namespace lumetra::settings
