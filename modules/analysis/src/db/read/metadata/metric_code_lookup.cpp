/*
 * Finds an event number in events_ and returns its key, narrowed to 32 bits, with its type, or
 * nullopt when unlisted.
 */
#include "analysis/db/read/metadata/metric_code_lookup.h"

namespace corlith::analysis::metrics {

std::optional<metric_event_counter_t> metric_code_lookup_from_properties_t::lookup(std::uint64_t event) const {
    const auto found = events_.find(event);
    if (found == events_.end()) {
        return std::nullopt;
    }
    return metric_event_counter_t{static_cast<std::uint32_t>(found->second.key), found->second.type};
}

}  // namespace corlith::analysis::metrics
