#pragma once

// The "counters.xml" of a converted capture: every counter the second pass
// wrote values for, with the highest device number it has in virtual machine
// 0, the derived metrics with their PMU events, and the SPE sources.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/counter_definition_map.h"
#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "core/types/counters.h"
#include "core/types/spe_target_description.h"
#include "core/types/strong_ids.h"
#include "data-source/perf/perf_attribute_table.h"
#include "jubrelformat/db/capture_warning.h"
#include "jubrelformat/db/counter_stream_devices.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::capture {

using db::counter_stream_devices_t;

/// Looks up the streams the second pass opened for a counter.
using counter_stream_devices_fn_t = std::function<counter_stream_devices_t(pass_two::counter_key_t)>;

/// A metric counter series and the metric counter keys it feeds.
struct metric_series_keys_t {
    std::uint32_t series_key = 0;
    std::vector<mostek_key_t> metric_keys;
};

/// Counter descriptions defined by the annotation protocols during the pass,
/// by (key, source kind): 0 user-space annotations, 4 kernel annotations.
using dynamic_counter_definitions_t = std::map<std::pair<std::uint32_t, std::uint8_t>, counter_record_t>;

/// What the second pass recorded of its counters.
struct pass_two_counters_t {
    std::vector<mostek_key_t> static_keys;
    std::vector<metric_series_keys_t> metric_series;
    std::vector<std::uint32_t> annotation_keys;
    std::vector<std::uint32_t> kernel_annotation_keys;
    std::vector<std::uint32_t> atrace_keys;
    dynamic_counter_definitions_t definitions;
    /// Atrace counter key to its name.
    std::map<std::uint32_t, std::string> atrace_names;
    /// (SPE device number, key of its SPE description).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spe_devices;
    counter_stream_devices_fn_t devices;
};

/// The metric counter series among `series_keys` (event keys that got a
/// series of kind 3) with the metric counter keys each feeds, in the order
/// given. A series the pass-one metric events do not know is broken
/// bookkeeping and raises assertion_failure_t.
[[nodiscard]] std::vector<metric_series_keys_t> metric_series_keys(const std::vector<std::uint32_t>& series_keys,
                                                                   const pass_one::perf_attribute_table& attributes);

/// What the capture's descriptions give the counters file.
struct capture_counter_descriptions_t {
    const analysis::counter_definition_map_t& counters;
    const std::unordered_map<std::uint32_t, spe_target_description_t>& spe_descriptions;
};

/// Title and category of the warning about a metric left out.
inline constexpr const char* metric_counters_warning_title = "Metric Counters";
inline constexpr std::uint32_t counter_configuration_category = 13;
inline constexpr std::uint32_t medium_severity = 1;

/// Adds every counter of `counters` to `writer` (static counters, metric
/// device counts, user-space and kernel annotation counters, atrace
/// counters, metrics, SPE sources, in that order). A metric none of whose
/// cycles events samples by period has no sampling event: it is left out and
/// `warn` gets one "Metric Counters" warning for it. Broken bookkeeping
/// (a key without streams, streams that disagree, a missing description)
/// raises assertion_failure_t.
void add_pass_two_counters(const capture_counter_descriptions_t& descriptions,
                           const pass_one::perf_attribute_table& attributes, const pass_two_counters_t& counters,
                           analysis::db::write::db_counter_metadata_writer_t& writer,
                           const std::function<void(db::capture_warning_t)>& warn);

/// `add_pass_two_counters` into a new document, saved as "counters.xml" in
/// `db_directory`.
void write_pass_two_counters_xml(const capture_counter_descriptions_t& descriptions,
                                 const pass_one::perf_attribute_table& attributes,
                                 const pass_two_counters_t& counters, const std::filesystem::path& db_directory,
                                 const std::function<void(db::capture_warning_t)>& warn);

}  // namespace corlith::jubrelformat::capture
