#pragma once

// The second pass of converting a capture directory: creates the database
// in a private staging directory below "db", replays every frame in time
// order into it, writes the side files and commits the whole database into
// "db" only when the replay completed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/types/strong_ids.h"
#include "db/db_feature_flags.h"
#include "jubrelformat/capture/capture_xml_properties.h"
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"
#include "jubrelformat/capture/detail/pass_two/frame_index_reloader.h"
#include "jubrelformat/capture/detail/spe_target_description_mapper.h"
#include "jubrelformat/capture/progress_steps/progress_steps.h"
#include "jubrelformat/capture/timestamp_mapper/timestamp_mapper.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/pass_one/external_protocol.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"
#include "jubrelformat/pass_two/event_handoff.h"

namespace corlith::jubrelformat::pass_two {
class vm_pass_two_state_t;
}  // namespace corlith::jubrelformat::pass_two
namespace corlith::jubrelformat::external {
struct cam_uid_counters_t;
}  // namespace corlith::jubrelformat::external
#include "jubrelformat/state/frame_index/frame_index.h"

namespace corlith::jubrelformat::capture {

/// A statistical-profiling position of the aux buffer with its capture time.
struct timed_aux_position_t {
    std::int64_t time = 0;
    std::uint64_t aux_offset = 0;
    std::uint64_t flags = 0;

    friend bool operator==(const timed_aux_position_t&, const timed_aux_position_t&) = default;
};

using timed_aux_positions_t = std::map<vm_uid_t, std::map<std::uint32_t, std::vector<timed_aux_position_t>>>;

/// One message of an external stream and when pass two replays it.
struct external_frame_entry_t {
    state::sub_frame_address message_address;
    std::int64_t time = 0;

    friend bool operator==(const external_frame_entry_t&, const external_frame_entry_t&) = default;
};

/// The replay order of external streams: machine, descriptor, sequence,
/// flag, ordinal, then protocol.
struct external_stream_order_t {
    [[nodiscard]] bool operator()(const pass_one::properties& a, const pass_one::properties& b) const noexcept {
        const auto key = [](const pass_one::properties& p) {
            return std::make_tuple(static_cast<std::uint64_t>(p.channel.vm_uid), p.channel.fd, p.channel.sequence,
                                   p.channel.flag, p.channel.protocol_ordinal,
                                   static_cast<std::int32_t>(p.protocol_type));
        };
        return key(a) < key(b);
    }
};

using finished_external_frame_indexes_t =
    std::map<pass_one::properties, std::vector<external_frame_entry_t>, external_stream_order_t>;

/// A CPU's cluster and what the capture said of its core.
struct cpu_cluster_entry_t {
    std::int32_t cluster_id = 0;
    pass_one::core_name_t core;
};

using per_cpu_cluster_table_t = std::map<std::uint32_t, cpu_cluster_entry_t>;

using aux_data_ranges_t = std::map<state::frame_index_t::device_key_t, std::vector<state::aux_data_range_t>>;
using aux_ranges_t = std::map<state::frame_index_t::device_key_t, std::vector<state::aux_range_t>>;

namespace detail {

/// Removes from `database_directory` the staging directories of conversions
/// that no longer run (killed before their commit ended), with what is in
/// them; those of conversions still running stay.
void remove_dead_staging_directories(const std::filesystem::path& database_directory);

/// Makes the pass-two reader of an external stream; null when this build
/// has none for its protocol (the stream is then skipped with a warning).
using pass_two_estate_factory_t =
    std::function<std::unique_ptr<external::external_protocol_processor_t>(const pass_one::properties& stream)>;

/// Everything the conversion hands over to the second pass.
struct pass_two_inputs_t {
    const analysis::capture_directory_t& capture;
    std::string_view edition;
    jubrelformat_progress_monitor_t& progress;
    const cancellation_predicate_t& cancellation;
    const capture_xml_properties_t& properties;
    data_mapping_set_t& data_files;
    pass_one::vm_event_consumer_and_state_t& pass_one_state;
    const timestamp_mapper_t& timestamp_mapper;
    spe_target_description_mapper_t& spe_targets;
    spe_timestamp_mapper_t& spe_timestamp_mapper;
    std::vector<state::frame_index_entry_t>& frame_index;
    aux_data_ranges_t& aux_data_ranges;
    aux_ranges_t& aux_ranges;
    timed_aux_positions_t& timed_aux_positions;
    finished_external_frame_indexes_t& external_frame_indexes;
    const per_cpu_cluster_table_t& per_cpu_cluster_table;
    const std::optional<pass_one::host_summary_t>& host_summary;
    const std::map<vm_uid_t, std::map<std::string, std::string>>& summary_attributes;
    const std::set<std::tuple<vm_uid_t, std::uint32_t, std::string>>& metadata;
    const pass_one::pass_one_results& pass_one_results;
    const corlith::db::dbgen_feature_flags_t& feature_flags;
    /// When set, receives the kernel symbols loaded back from the written
    /// "kernel-symbols.xml" (alongside the replay), or null when that load
    /// failed; the file itself is written either way.
    std::shared_ptr<const analysis::loaded_kernel_symbols_t>* loaded_kernel_symbols = nullptr;
};

/// The names of the database files in the order the second pass writes them.
[[nodiscard]] const std::vector<std::string>& database_file_order();

/// The second pass. Returns success, cancelled (the replay stopped; nothing
/// is committed) or failed_to_create_db_directory ("db" is not a directory).
/// A failure leaves "db" without state.xml, so the database is never reused.
class generate_db_pass_two_t {
public:
    generate_db_pass_two_t();

    [[nodiscard]] analysis::analysis_result_t operator()(const pass_two_inputs_t& inputs);

    /// Sees every file of the database as it is completed in the staging
    /// directory, in writing order.
    std::function<void(const std::filesystem::path&)> on_file_written;
    /// Sees every file as it is committed into "db" (state.xml last).
    std::function<void(const std::filesystem::path&)> on_file_committed;
    /// Sees every step of the walk: (frame source index, time).
    std::function<void(std::size_t, std::int64_t)> on_frame;
    /// Replaces the decoders of the capture's own frames (by default the
    /// perf record parser and the capture frame decoder of the second pass).
    std::shared_ptr<pass_two::capture_frame_decoders_t> decoders;
    /// External streams' readers.
    pass_two_estate_factory_t estates;
    /// Sees the pass-two state once it is built.
    std::function<void(pass_two::vm_pass_two_state_t&)> on_state;
    /// How the queue's events reach the tracker and the database writer (by
    /// default on a thread of their own where the machine has more than one
    /// CPU); the database is the same either way.
    pass_two::event_handoff_settings_t handoff;
};

/// The hand-off a conversion uses unless told otherwise.
[[nodiscard]] pass_two::event_handoff_settings_t default_pass_two_handoff();

/// The second pass's readers of external streams that this build contains
/// without the VM's state (none yet).
[[nodiscard]] pass_two_estate_factory_t default_pass_two_estate_factory();

/// The second pass's readers that write into the VM's state: the annotation
/// and inference-timeline streams (their raw times mapped by `mapper`, the
/// timelines' CAM ids from `cam_uids`); null for other protocols. Used for a
/// stream that `estates` gives no reader for.
[[nodiscard]] std::unique_ptr<external::external_protocol_processor_t> make_state_estate(
    const pass_one::properties& stream, pass_two::vm_pass_two_state_t& state, const timestamp_mapper_t& mapper,
    external::cam_uid_counters_t& cam_uids);

}  // namespace detail
}  // namespace corlith::jubrelformat::capture
