#pragma once

// The second pass's state of one virtual machine: the task tracker, the
// database writer consumer with its stream sets, the sorted event consumer
// and the event queue between them, and the settings the converters of the
// pass read.

#include <array>
#include <functional>
#include <utility>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "analysis/db/counter_definition_map.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/write/counters/counter_event_streams.h"
#include "core/types/build_id.h"
#include "core/types/counters.h"
#include "core/types/strong_ids.h"
#include "data-source/linux/kallsyms_entry.h"
#include "data-source/linux/kallsyms_parser.h"
#include "data-source/perf/perf_attribute_table.h"
#include "db/db_feature_flags.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"
#include "jubrelformat/capture/detail/pass_two/cpufreq_counter_series_mapper.h"
#include "jubrelformat/capture/detail/pass_two/frame_index_reloader.h"
#include "jubrelformat/capture/detail/spe_target_description_mapper.h"
#include "jubrelformat/db/counter_entry_lookup.h"
#include "jubrelformat/db/counter_event_router.h"
#include "jubrelformat/db/db_writer_event_consumer.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"
#include "jubrelformat/pass_two/atrace_counter_key_mapper.h"
#include "jubrelformat/pass_two/counters_xml/pass_two_counters_xml.h"
#include "jubrelformat/pass_two/event_handoff.h"
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"
#include "jubrelformat/pass_two/pass_two_events.h"
#include "jubrelformat/pass_two/spe_data_processor/spe_data_processor.h"
#include "jubrelformat/pass_two/vm_event_queue.h"
#include "jubrelformat/pass_two/vm_sorted_event_consumer.h"

namespace corlith::jubrelformat::pass_two {

/// The analysis database of a converted capture.
enum class capture_db_root_key_t : std::uint64_t {};
using capture_db_root_t =
    corlith::db::write::db_root_base_t<capture_db_root_key_t, corlith::db::write::single_threaded_writer_strategy_t>;
using capture_db_stream_t = capture_db_root_t::stream_type;
using capture_db_writer_t = jubrelformat::db::db_writer_event_consumer_t<capture_db_stream_t>;
using capture_db_counter_streams_t = analysis::db::write::db_counter_event_streams_t<capture_db_root_t>;
using capture_db_counter_router_t = jubrelformat::db::counter_event_router_t<capture_db_root_t>;

/// The GPU software counters the kernel tracepoints feed, by the name after
/// the GPU prefix.
inline constexpr std::array<std::string_view, 23> vantor_software_counter_slot_names = {
    "PM_SHADER_0",      "PM_SHADER_1",      "PM_SHADER_2",      "PM_SHADER_3",       "PM_SHADER_4",
    "PM_SHADER_5",      "PM_SHADER_6",      "PM_SHADER_7",      "PM_TILER_0",        "PM_L2_0",
    "PM_L2_1",          "MMU_AS_0",         "MMU_AS_1",         "MMU_AS_2",          "MMU_AS_3",
    "MMU_PAGE_FAULT_0", "MMU_PAGE_FAULT_1", "MMU_PAGE_FAULT_2", "MMU_PAGE_FAULT_3",  "TOTAL_ALLOC_PAGES",
    "opencl",           "fragment",         "vertex"};

using vantor_software_counter_slots_t = std::array<std::optional<mostek_key_t>, vantor_software_counter_slot_names.size()>;

/// The counter key of each slot: the capture's counter named with one of the
/// GPU prefixes followed by the slot's name (the last one wins).
[[nodiscard]] vantor_software_counter_slots_t find_vantor_software_counter_slots(
    const analysis::counter_definition_map_t& counters);

/// The layout of the scheduler's prev_state field by kernel version: 6 when
/// unknown, else 0 to 5.
[[nodiscard]] std::uint32_t prev_state_layout_for(const std::optional<pass_one::kernel_version_numbers_t>& version);

/// Whether a counter's consumer is made before the walk (process-attributable
/// counters, CPU counters with an event code or a non-absolute maybe-process
/// class, GPU activity counters; never derived or metric ones).
[[nodiscard]] bool counter_needs_precreated_consumer(const counter_record_t& record);

/// The kernel's text symbols ("T" and "t") of `symbols`, by address (symbols
/// at one address keep their order).
[[nodiscard]] std::vector<ds::lnx::kallsyms_entry_t> kernel_text_symbols(
    const std::vector<ds::lnx::kallsyms_entry_t>& symbols);

/// What the stage builds for the converters of the pass and reads again
/// afterwards: the Android trace counter names the markers define (the
/// counters file names their series), which CPU records with which SPE
/// source, the attributes that sample per thread and the kernel's text
/// symbols by address. The two mappers must outlive the state.
struct vm_pass_two_tables_t {
    atrace_counter_key_mapper_t* atrace_counters = nullptr;
    capture::detail::spe_target_description_mapper_t* spe_targets = nullptr;
    std::set<std::int32_t> per_thread_attribute_keys;
    std::vector<ds::lnx::kallsyms_entry_t> kernel_text_symbols;
};

class vm_pass_two_state_t final : public reload_clock_t {
public:
    using sorted_consumer_t = vm_sorted_event_consumer_t<capture_db_writer_t>;
    using handoff_t = event_handoff_t<pass_two_event_t, sorted_consumer_t>;
    using queue_t = vm_event_queue_t<pass_two_event_t, handoff_t>;

    /// Builds the tracker, opens the writer's stream sets in `root`, logs the
    /// five feature flags at DEBUG, then builds the sorted consumer and queue
    /// and fixes the converters' settings.
    vm_pass_two_state_t(const corlith::db::dbgen_feature_flags_t& flags, vm_uid_t vmuid,
                        const std::shared_ptr<capture_db_root_t>& root,
                        analysis::db::write::executable_path_pool_t& pool, build_id_t& kernel_build_id,
                        std::set<analysis::executable_path_id_t>& referenced_ids,
                        unique_thread_id_allocator_t& allocator, const ds::lnx::kernel_module_mappings_t& kernel_images,
                        const analysis::counter_definition_map_t& counters,
                        const std::optional<pass_one::kernel_version_numbers_t>& kernel_version,
                        bool off_cpu_profiling, capture::detail::cpufreq_counter_series_mapper_t cpufreq = {},
                        vm_pass_two_tables_t tables = {});
    vm_pass_two_state_t(const vm_pass_two_state_t&) = delete;
    vm_pass_two_state_t& operator=(const vm_pass_two_state_t&) = delete;

    // The walk's clock: the SPE data and then the queue catch up with the
    // time reached; at the end the SPE data is decoded to its end and the
    // queue drained; the end of data closes the writer's streams.
    void catch_up(std::int64_t h) override {
        handoff_.reclaim();
        if (spe_) {
            spe_->catch_up(h);
        }
        queue_.flush_until(h);
    }
    /// Every event the queue handed on was consumed (see event_handoff_t):
    /// before the decoding reaches the tracker, the writer or the counter
    /// router itself.
    void settle() override { handoff_.settle(); }
    void spe_end() override {
        if (spe_) {
            spe_->end();
        }
    }
    void drain() override { queue_.drain(); }
    void end_of_data() override;
    /// Runs the OpenCL finalisation once; later calls do nothing.
    void finalise_opencl() override {
        handoff_.settle();
        if (auto finaliser = std::exchange(opencl_finaliser_, {})) {
            finaliser();
        }
    }
    /// What the end of the machine's last graphics-instrumentation stream runs.
    void set_opencl_finaliser(std::function<void()> finaliser) { opencl_finaliser_ = std::move(finaliser); }

    /// Turns SPE processing on with `processor` reading through `loader`
    /// (both kept while the state lives; the processor's events go into this
    /// state's queue).
    void set_spe_processor(std::unique_ptr<aux_range_source_t> loader,
                           std::unique_ptr<spe_data_processor_t> processor) {
        spe_loader_ = std::move(loader);
        spe_ = std::move(processor);
    }
    /// Null while SPE processing is off.
    [[nodiscard]] spe_data_processor_t* spe_processor() noexcept { return spe_.get(); }

    [[nodiscard]] linux_task_state_tracker_t& tracker() noexcept { return tracker_; }
    [[nodiscard]] capture_db_writer_t& writer() noexcept { return writer_; }
    [[nodiscard]] queue_t& queue() noexcept { return queue_; }
    /// Before the walk: whether the queue's events are consumed on a thread
    /// of their own.
    void start_handoff(const event_handoff_settings_t& settings) { handoff_.start(settings); }
    [[nodiscard]] bool handoff_threaded() const noexcept { return handoff_.threaded(); }
    /// The walk failed: raises the consumers' failure instead when they
    /// failed on an event handed on before (see event_handoff_t).
    void settle_after_failure() { handoff_.settle_after_failure(); }
    [[nodiscard]] capture_db_counter_router_t& counter_router() noexcept { return router_; }
    /// What the counter routing wrote, for counters.xml: the series of every
    /// kind with the metric counters each metric series feeds (from
    /// `attributes`), the Android trace counter names and the CPUs bound to
    /// SPE sources. Valid while the state lives.
    [[nodiscard]] capture::pass_two_counters_t recorded_counters(const pass_one::perf_attribute_table& attributes) const;
    /// The names of the Android trace counters (null when the stage gave none).
    [[nodiscard]] atrace_counter_key_mapper_t* atrace_counters() const noexcept { return tables_.atrace_counters; }
    /// The CPUs' SPE sources (null when the stage gave none).
    [[nodiscard]] capture::detail::spe_target_description_mapper_t* spe_targets() const noexcept {
        return tables_.spe_targets;
    }
    [[nodiscard]] const std::set<std::int32_t>& per_thread_attribute_keys() const noexcept {
        return tables_.per_thread_attribute_keys;
    }
    [[nodiscard]] const std::vector<ds::lnx::kallsyms_entry_t>& kernel_text_symbols() const noexcept {
        return tables_.kernel_text_symbols;
    }
    [[nodiscard]] const vantor_software_counter_slots_t& vantor_software_counter_slots() const noexcept {
        return vantor_slots_;
    }
    [[nodiscard]] std::uint32_t prev_state_layout() const noexcept { return prev_state_layout_; }
    /// Which counter a CPU's frequency changes go to.
    [[nodiscard]] const capture::detail::cpufreq_counter_series_mapper_t& cpufreq() const noexcept { return cpufreq_; }
    /// The counters whose consumers are made before the walk.
    [[nodiscard]] const std::vector<mostek_key_t>& precreated_counter_keys() const noexcept {
        return precreated_keys_;
    }

private:
    linux_task_state_tracker_t tracker_;
    capture_db_writer_t writer_;
    capture_db_counter_streams_t statics_;
    jubrelformat::db::counter_entry_lookup_t lookup_;
    capture_db_counter_router_t router_;
    sorted_consumer_t sorted_;
    // Between the sorted consumer and the queue: its thread ends before what
    // it consumes into goes, and the queue never outlives it.
    handoff_t handoff_;
    queue_t queue_;
    std::unique_ptr<aux_range_source_t> spe_loader_;
    std::unique_ptr<spe_data_processor_t> spe_;
    vantor_software_counter_slots_t vantor_slots_;
    std::uint32_t prev_state_layout_;
    capture::detail::cpufreq_counter_series_mapper_t cpufreq_;
    std::vector<mostek_key_t> precreated_keys_;
    vm_pass_two_tables_t tables_;
    std::function<void()> opencl_finaliser_;
};

}  // namespace corlith::jubrelformat::pass_two
