#pragma once

// Turns the decoded records of a kessock.raw capture, in time order, into the
// events of the analysis database: scheduler and core activity events,
// samples, counter values, annotations and warnings. Keeps the earliest and
// latest database time of the capture.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/db/write/counters/counter_event_streams.h"
#include "analysis/db/write/process/annotation_event_stream.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db/write/process/idle_event_stream.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/images/warning_tracker.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"
#include "kessock/capture/v1/counter_map.h"
#include "kessock/capture/v1/unique_thread_map.h"
#include "kessock/codec/v1/header_data.h"
#include "kessock/codec/v1/record_codec.h"

namespace corlith::kessock::capture::v1 {

/// The database of a converted bare-metal capture.
enum class kessock_db_root_key_t : std::uint64_t {};
using kessock_db_root_t =
    corlith::db::write::db_root_base_t<kessock_db_root_key_t, corlith::db::write::single_threaded_writer_strategy_t>;
using kessock_db_stream_t = kessock_db_root_t::stream_type;

/// A warning as it is shown: title, description and category.
struct kessock_warning_text_t {
    std::string title;
    std::string description;
    warning_category_t category{};
};

/// The text of warning `packed` (type in the high, core in the low 32 bits);
/// an unknown type raises "Invalid record_warning_t::type_t".
[[nodiscard]] kessock_warning_text_t describe_warning(std::uint64_t packed);

/// Colour of a channel_text annotation: grey for an empty text of group 0
/// and for a record without colour.
inline constexpr std::uint32_t default_annotation_colour = 0xffd0d0d0u;

class db_writer_event_consumer_t {
public:
    using annotation_streams_t = analysis::db::write::db_annotation_event_streams_t<kessock_db_stream_t>;
    using backtrace_streams_t =
        analysis::db::write::db_backtrace_event_streams_t<kessock_db_root_t::directory_type, kessock_db_stream_t>;
    using idle_streams_t = analysis::db::write::db_idle_event_streams_t<kessock_db_stream_t>;
    using scheduler_streams_t = analysis::db::write::db_scheduler_event_streams_t<kessock_db_stream_t>;
    using counter_streams_t = analysis::db::write::db_counter_event_streams_t<kessock_db_root_t>;

    db_writer_event_consumer_t(const codec::v1::header_data_t& header,
                               const std::map<counter_key_t, counter_record_t>& counters,
                               unique_thread_map_t& threads, analysis::images::warning_tracker_t& warnings,
                               const std::shared_ptr<kessock_db_root_t>& root);
    db_writer_event_consumer_t(const db_writer_event_consumer_t&) = delete;
    db_writer_event_consumer_t& operator=(const db_writer_event_consumer_t&) = delete;

    void write_context_switch(const codec::v1::record_context_switch_t& record);
    void write_sample(const codec::v1::record_sample_t& record);
    void write_pc_sample(const codec::v1::record_pc_sample_t& record);
    void write_core_activity(const codec::v1::record_core_activity_t& record);
    void write_pmu_event_value(const codec::v1::record_pmu_event_value_t& record);
    void write_annotation(const codec::v1::record_annotation_t& record);
    void write_warning(const codec::v1::record_warning_t& record);
    /// Hands a decoded record to the operation of its type.
    void write(const codec::v1::decoded_record_t& record);

    /// The counter consumer of `key`, or null when the key has no
    /// description (asked once per key).
    analysis::db::write::counter_event_stream_consumer_t* counter_stream_for_key(counter_key_t key);

    /// Ends open intervals at the latest time and closes every stream; the
    /// first failure raises after all were closed.
    void finish();

    /// Database time of target ticks `ticks`, tracking the earliest and latest.
    std::uint64_t to_db_time(std::uint64_t ticks);

    /// -1 while no time was seen.
    [[nodiscard]] std::int64_t earliest_time() const noexcept { return earliest_; }
    [[nodiscard]] std::int64_t latest_time() const noexcept { return latest_; }
    /// The sequence number the next annotation event gets.
    [[nodiscard]] std::uint64_t next_annotation_sequence() const noexcept { return annotations_.next_sequence(); }
    /// Keys whose counter consumer was made, in creation order.
    [[nodiscard]] const std::vector<counter_key_t>& created_counter_keys() const noexcept { return created_; }

private:
    std::uint64_t resolve_thread(std::uint64_t time, std::uint32_t task_id);
    void write_scheduler_event(std::uint64_t time, std::uint32_t core, std::uint64_t utid, std::uint32_t reason);
    void write_core_state(std::uint64_t time, std::uint32_t core, bool running);
    void write_sample_event(std::uint64_t time, std::uint32_t core, std::uint64_t utid, std::uint32_t reason,
                            std::uint64_t pc);
    void emit_warning(std::uint64_t time, kessock_warning_text_t warning);

    const codec::v1::header_data_t& header_;
    const std::map<counter_key_t, counter_record_t>& counters_;
    unique_thread_map_t& threads_;
    analysis::images::warning_tracker_t& warnings_;
    annotation_streams_t annotations_;
    backtrace_streams_t backtraces_;
    counter_streams_t counter_streams_;
    std::vector<counter_key_t> created_;
    idle_streams_t idle_;
    scheduler_streams_t scheduler_;
    std::int64_t earliest_ = -1;
    std::int64_t latest_ = -1;
};

}  // namespace corlith::kessock::capture::v1
