#pragma once

// Kernel tracepoint records in the second pass: ring-buffer records, perf
// tracepoint samples and text trace lines become idle, frequency, counter,
// context-switch and annotation events. The processor keeps the idle stacks
// of the CPUs, the Android trace marker state, the kernel annotation
// channels and counters, and the GPU driver's power masks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "analysis/db/counter_definition_map.h"
#include "core/types/counters.h"
#include "core/types/timestamp_tuple.h"
#include "data-source/ftrace/tracepoint.h"
#include "jubrelformat/pass_two/atrace_counter_key_mapper.h"
#include "jubrelformat/pass_two/pass_two_events.h"

namespace corlith::jubrelformat::pass_two {

/// Where the converters of the pass put their events (time, event).
using tracepoint_event_sink_t = std::function<void(std::int64_t time, pass_two_event_t&& event)>;

/// The reason a task switched out in state `prev_state` left its core, by the
/// kernel's layout of the state bits (0 to 6, see `prev_state_layout_for`).
[[nodiscard]] context_switch_reason_t prev_state_to_reason(std::uint32_t layout, std::uint64_t prev_state) noexcept;

/// One of four colours of an Android trace slice, from the 64-bit FNV-1a hash
/// of its name.
[[nodiscard]] std::uint32_t atrace_colour(std::string_view name) noexcept;

/// A counter of the capture fed by a kernel tracepoint: its key and record,
/// the field carrying the value (empty: every record counts 1) and the
/// pattern that reads the value out of a text trace line.
struct tracepoint_counter_series_t {
    std::uint32_t key = 0;
    counter_record_t record;
    std::string field;
    std::shared_ptr<const boost::regex> regex;

    [[nodiscard]] const counter_record_t& get_counter() const noexcept { return record; }
};

/// The tracepoint counters of a capture, by full tracepoint name
/// ("system/event") and by event name.
class tracepoint_counter_series_mapper_t {
public:
    tracepoint_counter_series_mapper_t() = default;
    /// Every counter with a tracepoint name; of two counters naming one
    /// tracepoint the one of the smaller key wins.
    explicit tracepoint_counter_series_mapper_t(const analysis::counter_definition_map_t& counters);

    /// The series of `name` (full name first, then event name), or null. A
    /// series that is a metric is an internal error.
    [[nodiscard]] const tracepoint_counter_series_t* find(std::string_view name) const;

private:
    std::map<std::string, std::uint32_t, std::less<>> by_full_name_;
    std::map<std::string, std::uint32_t, std::less<>> by_event_name_;
    std::unordered_map<std::uint32_t, tracepoint_counter_series_t> by_key_;
};

/// Android trace markers ("B|pid|name", "E", "C|pid|name|value",
/// "S|pid|name|cookie", "F|pid|name|cookie").
class atrace_tracepoint_processor_t {
public:
    atrace_tracepoint_processor_t(tracepoint_event_sink_t sink, atrace_counter_key_mapper_t& keys, bool enabled)
        : sink_(std::move(sink)), keys_(keys), enabled_(enabled) {}

    void process_atrace_marker(std::int64_t time, std::optional<std::uint32_t> process, std::uint32_t thread,
                               std::string_view text);

    [[nodiscard]] bool enabled() const noexcept { return enabled_; }

private:
    tracepoint_event_sink_t sink_;
    atrace_counter_key_mapper_t& keys_;
    bool enabled_;
};

/// The answer of `process_tracepoint`: a counter key when the record counts
/// once in a series, a switch reason for sched_switch.
struct tracepoint_result_t {
    std::optional<std::uint32_t> count_key;
    std::optional<context_switch_reason_t> switch_reason;
};

/// A ring-buffer record as the page walk hands it over.
struct tracepoint_record_t {
    clock_source_t clock_source = clock_source_t::monotonic;
    std::uint64_t timestamp = 0;
    std::uint32_t cpu = 0;
    std::span<const std::uint8_t> payload;
};

/// The GPU software counter slots, in the order of
/// `vantor_software_counter_slot_names`.
using vntr_slots_t = std::vector<std::optional<std::uint32_t>>;

/// What the processor is given of the capture and the pass.
struct kernel_tracepoint_settings_t {
    /// The capture's formats by id.
    const std::unordered_map<std::uint64_t, ds::ftrace::tracepoint_format_t>* formats = nullptr;
    std::function<std::int64_t(const timestamp_tuple_t&)> map_time;
    tracepoint_event_sink_t sink;
    /// Defines a counter (the kernel annotation counters, kind 4) before its
    /// first value.
    std::function<void(counter_key_t, const counter_record_t&)> define_counter;
    /// CPU frequency counters: by CPU, else one for all CPUs.
    std::unordered_map<std::uint32_t, std::uint32_t> cpufreq_keys;
    std::optional<std::uint32_t> cpufreq_single_key;
    tracepoint_counter_series_mapper_t series;
    atrace_counter_key_mapper_t* atrace_counters = nullptr;
    bool atrace_enabled = false;
    /// Indexed like `vantor_software_counter_slot_names`; may be empty.
    vntr_slots_t vntr_slots;
    std::uint32_t prev_state_layout = 6;
    bool sched_switch_enabled = false;
};

class kernel_tracepoint_processor_t {
public:
    explicit kernel_tracepoint_processor_t(kernel_tracepoint_settings_t settings);
    kernel_tracepoint_processor_t(const kernel_tracepoint_processor_t&) = delete;
    kernel_tracepoint_processor_t& operator=(const kernel_tracepoint_processor_t&) = delete;

    /// One ring-buffer record: timed, its format found by common type, its
    /// thread read from common_pid, then dispatched.
    void push_ftrace_record(const tracepoint_record_t& record);

    tracepoint_result_t process_tracepoint(std::int64_t time, std::uint32_t cpu, std::optional<std::uint32_t> process,
                                           std::optional<std::uint32_t> thread,
                                           const ds::ftrace::tracepoint_format_t& format,
                                           std::span<const std::uint8_t> payload, bool from_ring_buffer);

    /// `state` 4294967295 leaves the innermost idle state.
    void on_cpu_idle(std::int64_t time, std::uint32_t cpu, std::uint32_t state);
    void on_cpu_frequency(std::int64_t time, std::uint32_t cpu, std::uint64_t frequency_khz,
                          const tracepoint_counter_series_t* series);
    [[nodiscard]] const tracepoint_counter_series_t* find_series_by_tracepoint(std::string_view name) const {
        return settings_.series.find(name);
    }

    [[nodiscard]] atrace_tracepoint_processor_t& atrace() noexcept { return atrace_; }
    [[nodiscard]] const kernel_tracepoint_settings_t& settings() const noexcept { return settings_; }
    void push(std::int64_t time, pass_two_event_t&& event) { settings_.sink(time, std::move(event)); }

private:
    void on_sched_switch(std::int64_t time, std::uint32_t cpu, const ds::ftrace::tracepoint_format_t& format,
                         std::span<const std::uint8_t> payload, tracepoint_result_t& result);
    void on_mostek(std::int64_t time, std::uint32_t cpu, const ds::ftrace::tracepoint_format_t& format,
                   std::span<const std::uint8_t> payload);
    void on_vntr(std::int64_t time, std::uint32_t cpu, const ds::ftrace::tracepoint_format_t& format,
                 std::span<const std::uint8_t> payload);
    /// Warns once per tracepoint name about records missing a field.
    void skip_record(std::string_view tracepoint, std::string_view field);
    [[nodiscard]] std::optional<std::uint32_t> vntr_slot(std::size_t index) const;

    kernel_tracepoint_settings_t settings_;
    std::unique_ptr<atrace_counter_key_mapper_t> own_atrace_keys_;
    std::map<std::uint32_t, std::vector<bool>> idle_stacks_;
    atrace_tracepoint_processor_t atrace_;
    // Kernel annotations: channels and counters, numbered per conversion.
    std::map<std::string, std::int32_t, std::less<>> channels_;
    std::map<std::pair<std::string, std::string>, std::uint32_t> kernel_counters_;
    std::uint32_t next_channel_ = 0;
    std::uint32_t next_kernel_counter_ = 0;
    // GPU driver: previous power masks of events 256, 272 and 288, last
    // totals by key.
    std::uint64_t power_masks_[3] = {0, 0, 0};
    std::unordered_map<std::uint32_t, std::int64_t> last_value_table_;
    std::set<std::string, std::less<>> warned_tracepoints_;
};

/// The tracepoint counter series of a counter table; also the keys of the CPU
/// frequency and GPU software counters, for tests and the driver.
[[nodiscard]] vntr_slots_t vntr_slots_from(std::span<const std::optional<mostek_key_t>> slots);

/// Whether the processor makes the samples of tracepoint `name` itself, so
/// that a perf sample's period must not count them again: not cpu_idle and
/// sched_switch; cpu_frequency and the GPU driver and kernel annotation
/// tracepoints always; any other when its series names a value field.
[[nodiscard]] bool tracepoint_consumed_elsewhere(std::string_view name,
                                                 const tracepoint_counter_series_mapper_t& series);

}  // namespace corlith::jubrelformat::pass_two
