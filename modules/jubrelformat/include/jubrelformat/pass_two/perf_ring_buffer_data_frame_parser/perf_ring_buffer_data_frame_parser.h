#pragma once

// The second pass over perf ring-buffer data blocks: every kernel record of a
// block is decoded and turned into pass-two events (task life, mappings,
// context switches, loss warnings, samples with their counter values and
// call chains). The EBS metric throttling state and the event keys live in
// `perf_state_tracker_t`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/types/timestamp_tuple.h"
#include "data-source/perf/codec/ring_buffer_parser.h"
#include "data-source/perf/codec/sample_id_extractor.h"
#include "data-source/perf/perf_attribute_table.h"
#include "jubrelformat/pass_two/pass_two_events.h"
#include "jubrelformat/pass_two/spe_data_processor/spe_data_processor.h"

namespace corlith::jubrelformat::pass_two {

/// Where the parser puts its events: capture time and the event.
using perf_event_sink_t = std::function<void(std::int64_t timestamp, pass_two_event_t&& event)>;
/// Raw time to capture time (-1 for no time or before the capture start).
using perf_time_mapper_t = std::function<std::int64_t(const timestamp_tuple_t& raw)>;

/// The metric a perf event feeds: its type (type 2 is never throttled) and
/// the event keys of the group it depends on.
struct metric_record_t {
    std::int32_t type = 0;
    std::vector<std::int32_t> related_keys;
};

/// The throttle bookkeeping of one {CPU, related key}.
struct throttle_state_t {
    std::map<std::int32_t, std::int64_t> event_key_to_throttle_timestamp;
    std::map<std::int32_t, std::int64_t> pending_removal_timestamp;
    std::int64_t unthrottle_timestamp = -1;
};

std::ostream& operator<<(std::ostream& out, const throttle_state_t& state);

/// Per-capture state of the sample conversion and the EBS throttling.
class perf_state_tracker_t {
public:
    /// A sequence number for perf id `id`, per thread (the task's tid, 0
    /// without task) when `per_thread`, given in order of first sight.
    std::uint64_t event_key_for_id(std::uint64_t id, const std::optional<task_id_t>& task, bool per_thread);

    /// THROTTLE (`unthrottle` false) or UNTHROTTLE of attribute key
    /// `attribute_key` at `time` on `cpu` for a metric event.
    void throttle_metric(bool unthrottle, std::uint32_t cpu, std::int64_t time, std::int32_t attribute_key,
                         const metric_record_t& record);
    /// An UNTHROTTLE of a grouped or non-metric event.
    void unthrottle_group(std::uint64_t stream_key, std::int64_t time) { group_unthrottle_[stream_key] = time; }

    /// Whether the EBS metric sample of `attribute_key` at `t` on `cpu` is to
    /// be discarded.
    [[nodiscard]] bool is_throttled_ebs_sample(std::uint32_t cpu, std::int64_t t, const metric_record_t& record,
                                               std::int32_t attribute_key);

    [[nodiscard]] throttle_state_t& throttle_state(std::uint32_t cpu, std::int32_t related_key) {
        return throttle_states_[cpu][related_key];
    }

    std::unordered_map<std::uint64_t, std::int64_t> last_sample_time;
    std::unordered_map<std::uint32_t, std::int64_t> data_loss_time;
    std::unordered_map<std::uint64_t, std::int64_t>& group_unthrottle() noexcept { return group_unthrottle_; }
    std::unordered_map<std::uint64_t, std::uint64_t> leader_time_enabled;
    std::unordered_map<std::uint64_t, std::uint64_t> leader_time_running;
    std::unordered_map<std::uint64_t, std::uint64_t> last_value;
    std::unordered_map<std::uint64_t, std::uint64_t> last_lost;
    std::unordered_set<std::uint32_t> cpus_with_context_switches;

private:
    std::uint64_t next_key_ = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> keys_;
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint64_t, std::uint64_t>> thread_keys_;
    std::unordered_map<std::uint64_t, std::int64_t> group_unthrottle_;
    std::map<std::uint32_t, std::map<std::int32_t, throttle_state_t>> throttle_states_;
};

/// What the kernel tracepoint processor made of a tracepoint sample's raw
/// record: the series it counts once in, the reason of a context switch.
struct perf_tracepoint_answer_t {
    std::optional<std::uint32_t> count_key;
    std::optional<context_switch_reason_t> switch_reason;
    /// The processor makes the samples of this tracepoint itself (frequency,
    /// value fields, GPU driver and kernel annotation tracepoints): its
    /// period counts nowhere else.
    bool consumed_elsewhere = false;
};

/// Hands a tracepoint sample's raw record (time, CPU, task, the attribute's
/// config as the tracepoint id, the bytes) to the kernel tracepoint processor.
using perf_tracepoint_sample_fn_t =
    std::function<perf_tracepoint_answer_t(std::int64_t time, std::uint32_t cpu, const std::optional<task_id_t>& task,
                                           std::uint64_t config, std::span<const std::uint8_t> raw)>;

/// What the record parser knows of the capture.
struct perf_capture_settings_t {
    const pass_one::perf_attribute_table* attributes = nullptr;
    /// Counter keys of the capture's static counter series (the attribute
    /// key names the series).
    std::set<std::int32_t> static_series_keys;
    /// Keys of the capture's counters that are metric series or series
    /// kept per thread: no sample value may feed them as a static series.
    std::set<std::int32_t> metric_series_keys;
    std::set<std::int32_t> thread_series_keys;
    /// Attribute keys of metric events.
    std::map<std::int32_t, metric_record_t> metric_records;
    /// Set when the capture has real switch records: samples then never
    /// synthesise context switches beyond the first of a CPU.
    bool suppress_sample_switches = false;
    /// Set when the capture records off-CPU time: context-switch samples
    /// (sched_switch, the context-switches event) then become off-CPU
    /// samples. Otherwise they are no CPU time and count among the samples
    /// no report shows.
    bool off_cpu_samples = false;
    /// The capture's SPE processor, which AUX, ITRACE_START and switch
    /// records of SPE events feed with thread switches; null when SPE
    /// processing is off.
    spe_data_processor_t* spe = nullptr;
    /// Attribute keys of the capture's SPE sources: their attributes are
    /// the SPE events.
    std::set<std::int32_t> spe_keys;
    /// Binds a CPU to the SPE source (attribute key) whose AUX data it wrote.
    std::function<void(std::uint32_t cpu, std::int32_t key)> bind_spe_device;
    /// Tracepoint samples' raw records; empty: they carry no tracepoint
    /// meaning.
    perf_tracepoint_sample_fn_t tracepoint_sample;
    /// Whether the kernel tracepoint processor makes the samples of the
    /// tracepoint attribute (attribute key, config) itself, so that the
    /// values a grouped read gives for it count nowhere else; empty: none.
    std::function<bool(std::int32_t key, std::uint64_t config)> tracepoint_consumed_elsewhere;
    /// The name the capture's description gives the tracepoint attribute
    /// (attribute key, config), as "system:event"; empty when it has none,
    /// and then the attribute is named by its type and config.
    std::function<std::string(std::int32_t key, std::uint64_t config)> tracepoint_name;
};

/// Turns the perf data blocks of one capture into pass-two events.
class perf_record_parser_t {
public:
    perf_record_parser_t(perf_capture_settings_t settings, perf_time_mapper_t map_time, perf_event_sink_t sink);

    /// Decodes every record of one block of CPU `cpu`.
    void parse_block(std::uint32_t cpu, std::span<const std::uint8_t> block);

    /// Decodes the record at `offset` of `block` (whose first `block_length`
    /// bytes belong to CPU `cpu`) and returns the offset after it.
    std::size_t parse_perf_record(std::uint32_t cpu, std::span<const std::uint8_t> block, std::size_t offset,
                                  std::size_t block_length);

    /// Record-time rules: the time of a record whose attribute may sample
    /// the time, and of a record with its own time field.
    timestamp_tuple_t clock_time_for_record(std::uint32_t cpu, std::uint64_t time,
                                            const ds::perf::attribute_t* attribute);
    timestamp_tuple_t clock_time_for_record_time(std::uint32_t cpu, std::uint64_t time,
                                                 const ds::perf::attribute_t* attribute);

    [[nodiscard]] perf_state_tracker_t& state() noexcept { return state_; }
    [[nodiscard]] const perf_capture_settings_t& settings() const noexcept { return settings_; }

    /// Samples that no report can show, by attribute key: samples of an event
    /// that is neither the capture's timer nor one of its counters (a second
    /// timer event, a software or hardware event without a counter series),
    /// and samples without a task or a code address.
    [[nodiscard]] const std::map<std::int32_t, std::uint64_t>& unshown_samples() const noexcept { return unshown_; }
    /// The warning that names those samples per event with their counts;
    /// empty when every sample can be shown.
    [[nodiscard]] std::string unshown_samples_text() const;

private:
    struct record_t;
    void convert_perf_sample(record_t& record, ds::perf::decoded_sample_t& sample);
    void handle_throttle_record(bool unthrottle, record_t& record);
    void handle_loss(record_t& record, const char* title, bool bookmark);
    void handle_switch(record_t& record, bool cpu_wide);
    void handle_spe_switch(record_t& record, bool cpu_wide, const ds::perf::decoded_sample_id_t& trailer,
                           std::uint32_t cpu, std::int64_t time, const std::optional<task_id_t>& next_prev);
    /// The record's sample_id trailer, the CPU and capture time it gives;
    /// the rest of the record is skipped and the block checks made.
    struct trailer_time_t {
        ds::perf::decoded_sample_id_t trailer;
        std::uint32_t cpu = 0;
        std::int64_t time = -1;
    };
    trailer_time_t finish_with_trailer(record_t& record);
    void handle_aux(record_t& record);
    void handle_itrace_start(record_t& record);
    /// Whether SPE processing is on and `attribute` is an SPE event.
    [[nodiscard]] bool is_spe(const ds::perf::attribute_t* attribute) const;
    void record_spe_task_switch(std::int64_t time, std::uint32_t cpu, const task_id_t& task);
    void finish_record(record_t& record);
    void emit(std::int64_t timestamp, pass_two_event_t&& event) { sink_(timestamp, std::move(event)); }
    [[nodiscard]] const ds::perf::attribute_t* find_attribute(std::uint64_t id) const;
    [[nodiscard]] std::optional<std::int32_t> find_key(std::uint64_t id) const;
    /// Whether attribute key `key` is a tracepoint whose samples the kernel
    /// tracepoint processor makes itself.
    [[nodiscard]] bool is_tracepoint_consumed_elsewhere(std::int32_t key) const;
    /// Whether the samples of `attribute` are the capture's periodic samples:
    /// those of its first timer event (cpu-clock or task-clock, by attribute
    /// key), under whichever keys that event appears. Another timer event
    /// would otherwise add its samples to the same counts.
    [[nodiscard]] bool is_periodic_source(const ds::perf::attribute_t& attribute) const;
    /// Counts a sample of `sample_id` that no report can show.
    void count_unshown(std::uint64_t sample_id);

    perf_capture_settings_t settings_;
    /// The last id `find_attribute` looked up and its answer.
    mutable std::uint64_t last_attribute_id_ = 0;
    mutable const ds::perf::attribute_t* last_attribute_ = nullptr;
    mutable bool last_attribute_valid_ = false;
    /// The last id `find_key` looked up and its answer.
    mutable std::uint64_t last_key_id_ = 0;
    mutable std::optional<std::int32_t> last_key_;
    mutable bool last_key_valid_ = false;
    perf_time_mapper_t map_time_;
    perf_event_sink_t sink_;
    perf_state_tracker_t state_;
    std::map<std::uint32_t, timestamp_tuple_t> clocks_;
    std::map<std::uint32_t, task_id_t> next_task_;
    std::set<const ds::perf::attribute_t*> spe_attributes_;
    /// The next task of each CPU as the switch records of SPE events say.
    std::map<std::uint32_t, task_id_t> spe_next_task_;
    /// The timer event (software config) of the periodic samples, if any.
    std::optional<std::uint64_t> periodic_timer_config_;
    std::map<std::int32_t, std::uint64_t> unshown_;
};

/// Turns a perf pid/tid pair into a task: negative values give {0, 0}, a tid
/// of 0 takes the pid.
[[nodiscard]] task_id_t perf_task(std::uint32_t pid, std::uint32_t tid) noexcept;

/// Prepares a call chain: zero entries removed, replaced by the IP or the
/// user PC when it holds no address, and led by a context marker. Empty when
/// no address is left.
[[nodiscard]] std::vector<std::uint64_t> prepare_call_chain(std::vector<std::uint64_t> chain, std::uint16_t cpumode,
                                                            std::uint64_t ip,
                                                            const ds::perf::perf_register_values_t& registers,
                                                            bool exclude_callchain_kernel);

}  // namespace corlith::jubrelformat::pass_two
