#pragma once

// The steps of converting a capture directory and the labels they show.

#include <cstdint>
#include <string_view>

#include "core/progress/progress_monitor.h"

namespace corlith::jubrelformat::capture {

/// The steps of converting a capture directory into its database.
enum class jubrelformat_progress_step_t : std::uint32_t {
    initial = 0,
    frame_decoding = 1,
    indexing_other = 2,
    indexing_frames = 3,
    indexing_spe = 4,
    indexing_external = 5,
    database_prep = 6,
    database_generation = 7,
    complete = 8,
};

/// The label a step shows on the console; a value above 8 raises
/// assertion_failure_t "Invalid jubrelformat_progress_step_t".
struct jubrelformat_progress_step_label_helper_t {
    [[nodiscard]] std::string_view operator()(jubrelformat_progress_step_t step) const;
};

using jubrelformat_progress_monitor_t = progress_monitor_t<jubrelformat_progress_step_t>;

/// Drives a percent monitor from the conversion's steps.
using jubrelformat_percent_progress_t =
    progress_monitor_to_percent_progress_t<jubrelformat_progress_step_t, jubrelformat_progress_step_t::initial,
                                           jubrelformat_progress_step_t::complete,
                                           jubrelformat_progress_step_label_helper_t>;

}  // namespace corlith::jubrelformat::capture
