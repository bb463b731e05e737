#pragma once

// Loading the samples of a backtrace report group: the per-frame helpers, the
// choice of each sample's call path and leaf, the per-thread accumulation
// task and the assembly of the loaded samples.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "analysis/backtrace_postprocess/backtrace_sample_record.h"
#include "analysis/report/annotated_function_data_accumulator.h"
#include "analysis/report/call_stack.h"
#include "analysis/report/column_data_accumulator.h"
#include "analysis/report/generation/backtrace_report.h"
#include "analysis/report/sample_load_options.h"

namespace corlith::analysis::report {

/// One frame of a stored sample: symbol uid, position inside the symbol and
/// whether the address lies in kernel space.
using backtrace_frame_t = profile::mapped_frame_t;

/// The child of `node` for `uid`, made when missing ("child != nullptr").
call_stack_node_t& find_or_add_child(call_stack_node_t& node, profile::global_symbol_uid_t uid);

/// Adds `value` at column `index` to the annotation `region`, `totals`,
/// `row` and, unless `node` is a root, the node's values. The all-ones index
/// adds nothing. "index < output_total_values.size()" and "index <
/// output_row_values.size()" guard the arrays; the node's values must be
/// wide enough.
void add_column_value(call_stack_node_t& node, std::vector<std::int64_t>& totals, std::vector<std::int64_t>& row,
                      annotated_function_data_accumulator_t& region, std::uint64_t index, std::int64_t value);

/// The definition of `uid`: null for uid 0; an unknown uid fails "Missing
/// symbol definition in report metadata for uid <uid>".
[[nodiscard]] const profile_symbol_t* lookup_report_symbol(const profile_symbols_t& symbols,
                                                           profile::global_symbol_uid_t uid);

/// What the search for a call path's root has seen so far.
struct root_search_state_t {
    std::optional<std::uint64_t> earlier_executable_index;
    std::optional<std::uint64_t> executable_index;
    std::optional<std::uint64_t> libc_index;
    std::optional<std::uint64_t> pthread_index;
    bool root_symbol_found = false;
};

/// Classifies the frame at `index`: true (and `root_symbol_found`) for
/// "main" on the main thread or "start_thread" on another thread; otherwise
/// tracks the frames in the executable, the C library and the threads
/// library and answers false.
bool classify_root_frame(root_search_state_t& state, std::string_view executable_image_name, std::uint64_t index,
                         const profile_symbol_t& symbol, bool is_main_thread, bool second_entry);

/// The frame charged with a sample's values.
struct leaf_properties_t {
    profile::global_symbol_uid_t original_uid = profile::global_symbol_uid_t::unknown;
    std::uint64_t modified_index = 0;
    profile::global_symbol_uid_t symbol_uid = profile::global_symbol_uid_t::unknown;
    const profile_symbol_t* symbol = nullptr;
    profile::global_symbol_uid_t disasm_symbol_uid = profile::global_symbol_uid_t::unknown;
    const profile_symbol_t* disasm_symbol = nullptr;
    std::uint64_t pos = 0;
};

/// A sample's call path (frames after inline expansion and the root cut) and
/// its leaf.
struct backtrace_filter_result_t {
    std::vector<backtrace_frame_t> modified_backtrace;
    std::vector<std::uint64_t> modified_to_original;
    std::optional<leaf_properties_t> leaf_properties;
};

/// Expands inlined frames, chooses the leaf and cuts the path at its root.
/// `result` is reset first (its capacity is kept).
void filter_backtrace(const profile_symbols_t& symbols, std::span<const backtrace_frame_t> backtrace,
                      const sample_load_options_t& options, bool is_main_thread,
                      std::string_view executable_image_name, backtrace_filter_result_t& result);

/// Whether a sample's leaf differs from the previous sample's: always for a
/// new or unknown symbol; for the same symbol only with `use_inlines` and a
/// different (or unknown) original frame uid.
[[nodiscard]] bool is_leaf_changed(const leaf_properties_t& previous, const leaf_properties_t& leaf,
                                   bool use_inlines) noexcept;

/// What the samples of a load are accumulated into, with the lock that
/// guards them.
struct shared_accumulators_t {
    shared_accumulators_t(std::uint64_t column_count, const grouping_set_t& grouping)
        : columns(column_count), call_stack(grouping), annotations(std::max<std::uint64_t>(column_count, 1)) {}

    column_data_accumulator_t columns;
    call_stack_t call_stack;
    annotated_function_data_t annotations;
    std::mutex mutex;
};

/// What one accumulation task works on: one thread's sample stream of a
/// report group.
struct backtrace_task_state_t {
    const backtrace_report_group_base_t& group;
    const grouping_set_t& grouping;
    const sample_load_options_t& options;
    std::atomic<std::uint64_t>& done_counter;
    shared_accumulators_t& shared;
    const report_db::report_db_reader_t& reader;
    corlith::db::db_entry_id_t vm_directory = 0;
    std::uint64_t vm_uid = 0;
    unique_process_id_t process = unique_process_id_t{0};
    unique_thread_id_t thread = unique_thread_id_t{0};
    std::string_view executable_image_name;
    std::uint64_t column_count = 0;
    bool is_main_thread = false;
    /// The samples of the thread that had no function to be charged to.
    std::atomic<std::uint64_t>& unattributed_samples;
    /// The samples of the load that the group refused as malformed.
    std::atomic<std::uint64_t>& refused_samples;
};

/// Reads the thread's samples inside the filter's time window and cores into
/// private accumulators and appends them to the shared ones; false when the
/// group refused a sample (nothing is appended then).
bool accumulate_backtrace(const backtrace_task_state_t& state, percent_progress_monitor_factory_t& factory);

/// The loaded samples as the printers take them, from finalised
/// accumulators: rows, totals, call trees and, when asked for, the
/// per-instruction values.
[[nodiscard]] std::unique_ptr<samples_data_t> make_samples_data(column_data_accumulator_t&& columns,
                                                               call_stack_t&& call_stack,
                                                               annotated_function_data_t&& annotations,
                                                               bool keep_instruction_data);

}  // namespace corlith::analysis::report
