#pragma once

// The catalogue of known CPU cores: their PMU names, counter counts, SPE
// units and built-in events, and its lookups.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/counters.h"

namespace corlith {

/// Architecture profile of a core.
enum class cpu_architecture_t : std::uint32_t {
    v6 = 0,
    v7_a = 1,
    v7_m = 2,
    v7_r = 3,
    v8_a = 4,
    v8_m = 5,
    v8_r = 6,
    v9 = 7,
};

/// One built-in PMU event of a core.
struct known_cpu_event_t {
    std::string counter_name;
    /// The counter's title.
    std::string category;
    std::string name;
    std::string units;
    std::string description;
    std::optional<std::uint64_t> event_code;
    double multiplier = 1.0;
    counter_class_t counter_class = counter_class_t::delta;
    counter_display_t counter_display = counter_display_t::accumulate;
    graph_rendering_type_t graph_rendering_type = graph_rendering_type_t::filled;
    series_composition_t series_composition = series_composition_t::stacked;
    is_process_counter_t is_process_counter = is_process_counter_t::maybe;
    std::uint32_t colour = 0;
    bool average_cores = false;
    bool average_selection = false;
    bool percentage = false;
};

/// The PMU events of a core, in a fixed order.
struct known_cpu_event_table_t {
    std::string display_name;
    std::vector<known_cpu_event_t> events;
};

/// One row of the table of known CPUs.
struct known_cpu_t {
    /// The name with which the core's counter names begin.
    std::string counter_set_name;
    /// The PMU name as the collector reports it; several rows may share one.
    std::string pmu_name;
    std::string display_name;
    /// Empty for cores without an SPE unit.
    std::string spe_pmu_name;
    /// Number of event counters of the core's PMU.
    std::uint32_t counter_count = 0;
    cpu_architecture_t architecture = cpu_architecture_t::v8_a;
    /// Implementer code shifted left by 12 bits, or-ed with the part number.
    std::vector<std::uint32_t> cpu_ids;
    known_cpu_event_table_t event_table;
};

/// A canonical core name with the table row that describes it, if any.
struct canonical_cpu_t {
    std::string name;
    const known_cpu_t* cpu = nullptr;
};

/// The name without a recognised counter suffix ("_cnt<n>", "_ccnt", "_freq",
/// "_irq", "_softirq", "_system", "_user"); only the last suffix goes.
[[nodiscard]] std::string_view split_counter_name(std::string_view name);

/// A table of known CPUs with its lookups. Rows are kept in their given order
/// and every lookup returns the first row that satisfies it.
class known_cpu_catalog_t {
public:
    explicit known_cpu_catalog_t(std::vector<known_cpu_t> rows);

    /// Builds a catalogue from its JSON form: an object whose "rows" member
    /// lists the rows. A malformed document is an internal error.
    [[nodiscard]] static known_cpu_catalog_t from_json(std::string_view text);

    [[nodiscard]] const std::vector<known_cpu_t>& rows() const noexcept { return rows_; }
    /// The PMU names that more than one row carries, sorted.
    [[nodiscard]] const std::vector<std::string>& shared_pmu_names() const noexcept { return shared_pmu_names_; }
    [[nodiscard]] bool is_shared_pmu_name(std::string_view name) const noexcept;

    /// One canonical core name for a counter-set, PMU or display name; empty
    /// when the name is not recognised. With `keep_shared`, a name that only
    /// matches a PMU name carried by several rows gives that PMU name.
    [[nodiscard]] std::string canonical_cpu_name(std::string_view name, bool keep_shared) const;
    [[nodiscard]] canonical_cpu_t canonical_cpu_with_info(std::string_view name, bool keep_shared) const;
    [[nodiscard]] const known_cpu_t* find_by_id(std::uint32_t cpu_id) const noexcept;
    /// Exact counter-set name, else exact display name; an empty name finds none.
    [[nodiscard]] const known_cpu_t* find_by_name(std::string_view name) const noexcept;

private:
    std::vector<known_cpu_t> rows_;
    std::vector<std::string> shared_pmu_names_;
};

/// The built-in table of known CPUs.
[[nodiscard]] const known_cpu_catalog_t& known_cpu_table();

/// Lookups in the built-in table.
[[nodiscard]] std::string canonical_cpu_name(std::string_view name, bool keep_shared);
[[nodiscard]] canonical_cpu_t canonical_cpu_with_info(std::string_view name, bool keep_shared);
[[nodiscard]] const known_cpu_t* find_known_cpu_by_id(std::uint32_t cpu_id);
[[nodiscard]] const known_cpu_t* find_known_cpu_by_name(std::string_view name);

}  // namespace corlith
