#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

i_metric_code_lookup_t::~i_metric_code_lookup_t() = default;

i_metric_processor_t::~i_metric_processor_t() = default;

std::optional<metric_event_counter_t> metric_code_lookup_from_properties_t::lookup(std::uint64_t event) const {
    const auto found = events_.find(event);
    if (found == events_.end()) {
        return std::nullopt;
    }
    return metric_event_counter_t{static_cast<std::uint32_t>(found->second.key), found->second.type};
}

}  // namespace corlith::analysis::metrics
