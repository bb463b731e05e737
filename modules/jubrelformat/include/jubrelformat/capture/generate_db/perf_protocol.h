#pragma once

// The conversion driver of a capture directory: pass one over the data files,
// the indexes that let pass two read the data in time order, the corrected
// cluster description, then pass two.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/types/timestamp_tuple.h"
#include "db/db_feature_flags.h"
#include "jubrelformat/capture/capture_xml_properties.h"
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"
#include "jubrelformat/capture/detail/pass_two/pass_two.h"
#include "jubrelformat/capture/progress_steps/progress_steps.h"
#include "jubrelformat/pass_one/external_frame_index_builder/external_frame_index_builder.h"
#include "jubrelformat/pass_one/external_protocol.h"

namespace corlith::jubrelformat::state {

/// Whether a protocol's messages may arrive out of time order, so that its
/// finished index is sorted by time: values 2 to 6, 8 and 9.
[[nodiscard]] bool external_protocol_is_reorderable(pass_one::external_protocol_t protocol) noexcept;

/// Whether a reorderable protocol's pieces must still reach its estate in
/// stream order because they are not self-contained (the annotation
/// protocols: a piece may hold the connection header or part of a record).
/// Such a stream keeps its order and takes running minima of its times.
[[nodiscard]] bool external_protocol_replays_in_byte_order(pass_one::external_protocol_t protocol) noexcept;

}  // namespace corlith::jubrelformat::state

namespace corlith::jubrelformat::capture {

/// Maps a tracked timestamp to capture time (nanoseconds, -1 before start).
using timestamp_to_time_t = std::function<std::int64_t(const timestamp_tuple_t&)>;

/// The replay order of each external stream: every entry gets a time, and
/// each stream's times never decrease (sortable streams are sorted unless
/// they replay in byte order; the others keep arrival order and take running
/// minima). `vantor_graphics_1` streams start no later than their machine's
/// OpenCL start.
[[nodiscard]] finished_external_frame_indexes_t finish_external_frame_indexes(
    const pass_one::external_frame_index_builder_results_t& built, const timestamp_to_time_t& map);

/// CPU number to its cluster and core record, for CPUs 0 to `core_count`-1;
/// a CPU missing in either map raises std::out_of_range "invalid map<K, T>
/// key". The core records are moved out of `cores`.
[[nodiscard]] per_cpu_cluster_table_t build_per_cpu_cluster_table(
    std::int32_t core_count, const cpu_cluster_map_t& cpu_clusters,
    std::map<std::uint32_t, pass_one::core_name_t>& cores);

namespace perfprotocol::detail {

/// Hooks of the conversion for tests; the defaults do nothing.
struct conversion_hooks_t {
    /// After each data file of pass one was scanned.
    std::function<void(std::uint32_t)> after_data_file;
    /// After the external streams were indexed (step 2).
    std::function<void()> after_external_indexing;
    /// The second pass to run; the default one when empty.
    std::function<analysis::analysis_result_t(const capture::detail::pass_two_inputs_t&)> pass_two;
};

/// Converts one capture directory into its database. Returns cancelled when
/// the cancellation flag was seen, invalid_capture_path without data file 0,
/// otherwise pass two's result. A capture without a summary frame raises
/// codec_exception_t code 27. `loaded_kernel_symbols` goes to pass two (see
/// pass_two_inputs_t).
[[nodiscard]] analysis::analysis_result_t generate_db_perf_protocol(
    const analysis::capture_directory_t& capture, std::string_view edition, jubrelformat_progress_monitor_t& progress,
    const cancellation_predicate_t& cancellation, const capture_xml_properties_t& properties,
    data_mapping_set_t& data_files, const corlith::db::dbgen_feature_flags_t& feature_flags,
    const conversion_hooks_t& hooks = {},
    std::shared_ptr<const analysis::loaded_kernel_symbols_t>* loaded_kernel_symbols = nullptr);

}  // namespace perfprotocol::detail
}  // namespace corlith::jubrelformat::capture
