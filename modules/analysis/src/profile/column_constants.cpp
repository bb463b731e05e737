/*
 * Turns a context switch reason into text, by a fixed name where one exists and by its number
 * otherwise, and builds the off-CPU column from it. Streaming and to_string accept any value,
 * while describe_reason_column takes just the listed ones, because it indexes a label table with
 * the number.
 */
#include "analysis/profile/column_constants.h"

#include <sstream>

#include "core/assertion.h"

namespace corlith::analysis::db::write {

std::ostream& operator<<(std::ostream& out, context_switch_reason_t reason) {
    if (const auto name = profile::context_switch_reason_name(reason)) {
        return out << *name;
    }
    return out << "context_switch_reason_t(" << static_cast<std::uint32_t>(reason) << ")";
}

}  // namespace corlith::analysis::db::write

namespace corlith::analysis::profile {

std::optional<std::string_view> context_switch_reason_name(context_switch_reason_t reason) noexcept {
    switch (reason) {
        case context_switch_reason_t::scheduled:
            return "scheduled";
        case context_switch_reason_t::contention:
            return "contention";
        case context_switch_reason_t::wait_io:
            return "wait_io";
        case context_switch_reason_t::wait_event:
            return "wait_event";
        case context_switch_reason_t::stopped:
            return "stopped";
        case context_switch_reason_t::exited:
            return "exited";
        case context_switch_reason_t::idle:
            return "idle";
    }
    // Reached by a number cast to the enum that matches no case, such as 7; operator<< relies on
    // the empty result to switch to the numeric form.
    return std::nullopt;
}

std::string to_string(context_switch_reason_t reason) {
    std::ostringstream out;
    out << reason;
    return out.str();
}

reason_column_description_t describe_reason_column(context_switch_reason_t reason) {
    const auto value = static_cast<std::uint32_t>(reason);
    // Has to come before the label lookup, which uses value as an index: 6 passes as the last
    // reason, 7 is refused.
    if (value >= context_switch_reason_count) {
        CORLITH_FAIL("Invalid context switch reason");
    }
    reason_column_description_t column;
    column.name = std::string(off_cpu_column_name);
    column.label = std::string(context_switch_reason_labels[value]);
    column.description =
        "Cumulative time (nanoseconds) that the process was not running on the CPU due to " + to_string(reason);
    return column;
}

}  // namespace corlith::analysis::profile
