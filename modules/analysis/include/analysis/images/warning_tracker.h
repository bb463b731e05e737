#pragma once

// The warnings an analysis step collects for the report's warning list: an
// ordered set under its own lock, so that several threads may add to it.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "core/types/counters.h"

namespace corlith::analysis::images {

struct warning_tracker_t {
    /// Ordered by severity, category, title and description; each warning
    /// held once.
    std::set<warning_t> warnings;
    std::mutex mutex;
};

/// Adds a warning unless an equal one is present (the strings are moved from).
void add_warning(warning_tracker_t& tracker, std::string&& title, std::string&& description,
                 warning_severity_t severity, warning_category_t category);

/// Adds every warning of `warnings` that the tracker does not hold yet.
void merge_warnings(warning_tracker_t& tracker, const std::set<warning_t>& warnings);

}  // namespace corlith::analysis::images
