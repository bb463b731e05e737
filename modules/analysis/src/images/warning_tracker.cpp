/*
 * Adds warnings to a shared sorted set under the tracker's mutex, so several threads can report at
 * once and equal warnings are kept once.
 */
#include "analysis/images/warning_tracker.h"

#include <utility>

namespace corlith::analysis::images {

void add_warning(warning_tracker_t& tracker, std::string&& title, std::string&& description,
                 warning_severity_t severity, warning_category_t category) {
    warning_t warning{std::move(title), std::move(description), category, severity};
    title.clear();
    description.clear();
    // Taken after the warning is built, so the strings are moved outside the lock.
    const std::lock_guard lock(tracker.mutex);
    tracker.warnings.insert(std::move(warning));
}

void merge_warnings(warning_tracker_t& tracker, const std::set<warning_t>& warnings) {
    const std::lock_guard lock(tracker.mutex);
    tracker.warnings.insert(warnings.begin(), warnings.end());
}

}  // namespace corlith::analysis::images
