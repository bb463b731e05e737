#pragma once

// The metrics' event-code lookup over the counters metadata of a database:
// the PMU events of one metric counter on one virtual machine, as
// "counters.xml" lists them.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/metrics/metric_processor.h"

namespace corlith::analysis::metrics {

/// The lookup over the events of one metric counter on one virtual machine,
/// as the counters metadata lists them. Keeps a reference to the map, which
/// must outlive it; never allocates.
class metric_code_lookup_from_properties_t final : public i_metric_code_lookup_t {
public:
    using events_map_t =
        std::unordered_map<std::uint64_t, db::read::db_counters_metadata_t::metric_event_t>;

    explicit metric_code_lookup_from_properties_t(const events_map_t& events) noexcept : events_(events) {}
    /// Over the events of one metric counter's properties on one machine.
    explicit metric_code_lookup_from_properties_t(
        const db::read::db_counters_metadata_t::metric_vm_metadata_t& properties) noexcept
        : events_(properties.events) {}
    // The lookup only refers to the map, so a temporary would dangle.
    explicit metric_code_lookup_from_properties_t(events_map_t&&) = delete;
    explicit metric_code_lookup_from_properties_t(db::read::db_counters_metadata_t::metric_vm_metadata_t&&) = delete;

    [[nodiscard]] std::optional<metric_event_counter_t> lookup(std::uint64_t event) const override;

private:
    const events_map_t& events_;
};

}  // namespace corlith::analysis::metrics
