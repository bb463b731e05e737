#pragma once

// Names of the context-switch reasons of off-CPU samples: their text form
// (descriptions and messages) and the label of the "Off-CPU" column that the
// samples report makes for each reason that occurs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "analysis/db/write/process/scheduler_event_stream.h"

namespace corlith::analysis::db::write {

/// The text form: "scheduled", "contention", ... for the known values,
/// "context_switch_reason_t(<value>)" for any other. Never fails.
std::ostream& operator<<(std::ostream& out, context_switch_reason_t reason);

}  // namespace corlith::analysis::db::write

namespace corlith::analysis::profile {

using db::write::context_switch_reason_t;

/// The number of known reasons (values 0 to 6).
inline constexpr std::size_t context_switch_reason_count = 7;

/// The column label of each known reason, by value.
inline constexpr std::array<std::string_view, context_switch_reason_count> context_switch_reason_labels = {
    "Scheduled", "Contention", "Wait on IO", "Wait on Event", "Stopped", "Exited", "Idle"};

/// The name of every off-CPU column.
inline constexpr std::string_view off_cpu_column_name = "Off-CPU";

/// The text form of a known reason; none for any other value.
[[nodiscard]] std::optional<std::string_view> context_switch_reason_name(context_switch_reason_t reason) noexcept;

/// The text form as a string (see operator<<).
[[nodiscard]] std::string to_string(context_switch_reason_t reason);

/// How a reason's column is described in the report's column records.
struct reason_column_description_t {
    std::string name;
    std::string label;
    std::string description;
    std::uint32_t kind = 0;
    bool flag = false;

    friend bool operator==(const reason_column_description_t&, const reason_column_description_t&) = default;
};

/// The "Off-CPU" column of `reason`; a reason of 7 or more is the internal
/// error "Invalid context switch reason".
[[nodiscard]] reason_column_description_t describe_reason_column(context_switch_reason_t reason);

}  // namespace corlith::analysis::profile
