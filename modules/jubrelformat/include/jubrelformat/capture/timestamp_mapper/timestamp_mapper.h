#pragma once

// The mapping of a capture's tracked perf and SPE timestamps into capture
// time, and the timing each VM records in the database.

#include <cstdint>

#include <tinyxml2.h>

#include "core/types/delta_timestamp.h"
#include "core/types/strong_ids.h"
#include "core/types/timestamp_tuple.h"
#include "jubrelformat/state/timestamp_tracker/timestamp_tracker.h"

namespace corlith::jubrelformat::capture {

/// Maps tracked timestamps into capture time with the condensed clocks.
class timestamp_mapper_t {
public:
    explicit timestamp_mapper_t(const state::timesync_info_t& info) : info_(info) {}

    /// Nanoseconds since the capture's earliest event, or before_start for a
    /// time before it or without a clock.
    [[nodiscard]] delta_timestamp_t map_clock_timestamp(const timestamp_tuple_t& timestamp) const;

private:
    const state::timesync_info_t& info_;
};

/// Maps statistical-profiling counter values into capture time through the
/// sync points. Remembers the segment used last, so it serves one thread.
class spe_timestamp_mapper_t {
public:
    explicit spe_timestamp_mapper_t(state::timesync_info_t& info) : info_(info) {}

    /// Without sync points raises assertion_failure_t. A time beyond what 64
    /// bits hold maps to the end of the capture.
    [[nodiscard]] delta_timestamp_t map_spe_timestamp(std::uint64_t counter_value);

private:
    state::timesync_info_t& info_;
};

/// Appends the virtual machine's timing to the "virtual-machines" document.
/// A negative duration writes zeros; a negative earliest time otherwise
/// raises assertion_failure_t.
void write_vm_timesync(tinyxml2::XMLDocument& document, vm_uid_t uid, const state::timesync_info_t& info,
                       const state::timestamp_summary_t& summary, bool application_mode);

}  // namespace corlith::jubrelformat::capture
