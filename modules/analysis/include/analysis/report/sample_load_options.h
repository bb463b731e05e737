#pragma once

// How the samples of a report group are loaded: the sample filter, the
// grouping of the call-path trees and the loading switches.

#include <cstdint>

#include "analysis/report/time_and_thread_filter.h"

namespace corlith::analysis {

struct sample_load_options_t {
    report::time_and_thread_filter_t filter;
    /// Call-path trees per core, process and thread.
    bool group_by_core = false;
    bool group_by_process = false;
    bool group_by_thread = true;
    std::int64_t metric_nesting_threshold = 1;
    bool use_inlines = false;
    /// Keep the per-instruction values for the code listings.
    bool keep_instruction_data = false;
    bool filter_callpaths = true;
    bool filter_kernel_addresses = false;
    bool top_down = true;
};

}  // namespace corlith::analysis
