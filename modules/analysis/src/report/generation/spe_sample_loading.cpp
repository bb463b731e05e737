/*
 * Turns one thread's stored SPE records into counters per symbol, per call stack group and per
 * instruction. The task walks the thread's stream in merged time order, drops records outside the
 * time window, the selected cores or the known clusters, and classifies the rest into accumulators
 * of its own. They are appended to the shared accumulators under a mutex at the very end, so a
 * cancelled or failed task leaves no partial counts there. Two caches carry the hot loop: the last
 * group root, and a slot per symbol uid that remembers its row and node. An exception also raises
 * the load's cancellation flag, which stops the sibling tasks.
 */
#include "analysis/report/generation/spe_sample_loading.h"

#include <array>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

#include "analysis/backtrace_postprocess/backtrace_postprocess_thread.h"
#include "core/assertion.h"
#include "core/logging/log.h"
#include "db/read/db_merged_l1_reader.h"

namespace corlith::analysis::report {

namespace {

using profile::global_symbol_uid_t;

// Either flag is enough. The load's flag is optional, so its pointer is tested first.
bool stop_requested(const spe_sample_task_t& task) noexcept {
    return task.capture_cancelled.is_set() || (task.load_cancelled != nullptr && task.load_cancelled->is_set());
}

/// The cluster block of each core: 0 without a core map, none when the core
/// or its cluster has no index. Cores below a bound are looked up in a
/// table made once per task.
class cluster_blocks_t {
public:
    explicit cluster_blocks_t(const spe_sample_task_t& task) : task_(task) {
        if (task.core_clusters == nullptr || task.core_clusters->empty()) {
            return;
        }
        // The map is ordered by core number, so its last key sizes the table: cores 4 and 7 give
        // eight entries, with all but those two left at no_block.
        const std::uint32_t highest = task.core_clusters->rbegin()->first;
        // A sparse map with a huge core number would need a huge table; then tabled_ stays false
        // and find() searches the two maps instead.
        if (highest >= table_limit) {
            return;
        }
        table_.assign(static_cast<std::size_t>(highest) + 1, no_block);
        for (const auto& [core, cpu] : *task.core_clusters) {
            // A core whose cluster has no index keeps no_block, so the table gives the same answer
            // as the map lookup.
            if (const auto index = task.cluster_indices.find(cpu.cluster_no); index != task.cluster_indices.end()) {
                table_[core] = index->second;
            }
        }
        tabled_ = true;
    }

    // An absent map and an empty one differ: without a map each core belongs to block 0, while an
    // empty map leaves tabled_ false and the lookup below finds no core.
    [[nodiscard]] std::optional<std::uint64_t> find(std::uint32_t core) const {
        if (task_.core_clusters == nullptr) {
            return 0;
        }
        if (tabled_) {
            if (core >= table_.size() || table_[core] == no_block) {
                return std::nullopt;
            }
            return table_[core];
        }
        const auto cpu = task_.core_clusters->find(core);
        if (cpu == task_.core_clusters->end()) {
            return std::nullopt;
        }
        const auto index = task_.cluster_indices.find(cpu->second.cluster_no);
        if (index == task_.cluster_indices.end()) {
            return std::nullopt;
        }
        return index->second;
    }

private:
    static constexpr std::uint32_t table_limit = 65536;
    // Marks table entries without a block. An index with this very value would read as none.
    static constexpr std::uint64_t no_block = ~std::uint64_t{0};

    // Held by reference, so the task must outlive this object.
    const spe_sample_task_t& task_;
    std::vector<std::uint64_t> table_;
    bool tabled_ = false;
};

/// Where the samples of one symbol uid go under the current group root.
struct symbol_slot_t {
    /// After inline folding; null for uid 0.
    const profile_symbol_t* symbol = nullptr;
    std::vector<std::int64_t>* row = nullptr;
    // The root that `node` was looked up under. When the current group root differs, `node` is
    // stale and must be looked up again; `row` does not depend on the group.
    const call_stack_node_t* root = nullptr;
    call_stack_node_t* node = nullptr;
    global_symbol_uid_t key = global_symbol_uid_t::unknown;
};

/// The symbol of `uid` after inline folding and its row in `columns`, made
/// with `width` zeros when new.
void fill_symbol_slot(const spe_sample_task_t& task, std::uint64_t uid, column_data_accumulator_t& columns,
                      std::uint64_t width, symbol_slot_t& slot) {
    // Inlined code counts on the function it is inlined into unless inlines
    // are asked for; a parent without definition keeps it.
    slot.key = static_cast<global_symbol_uid_t>(uid);
    slot.symbol = lookup_report_symbol(task.symbols, slot.key);
    // Folding goes up one level: the parent's own parent is not followed. A symbol that names
    // itself as parent keeps its samples.
    if (slot.symbol != nullptr && !task.options.use_inlines &&
        slot.symbol->parent_uid != global_symbol_uid_t::unknown && slot.symbol->parent_uid != slot.key) {
        if (const auto parent = task.symbols.find(slot.symbol->parent_uid); parent != task.symbols.end()) {
            slot.key = slot.symbol->parent_uid;
            slot.symbol = &parent->second;
        }
    }
    slot.row = &columns.rows[static_cast<std::uint64_t>(slot.key)];
    // Several uids can share a row, such as an inlined function and its parent. Zeroing it again
    // for the second uid would wipe the counts of the first.
    if (slot.row->empty()) {
        slot.row->assign(static_cast<std::size_t>(width), 0);
    }
}

/// A direct-mapped cache in front of the slot map.
struct slot_cache_entry_t {
    std::uint64_t uid = 0;
    // Null marks an unused entry; uid 0 cannot do that because it is a valid uid.
    symbol_slot_t* slot = nullptr;
};

bool run_task(const spe_sample_task_t& task, percent_progress_monitor_factory_t& factory) {
    std::ostringstream thread_text;
    profile::write_unique_thread_id(thread_text, task.thread);
    percent_progress_monitor_wrapper_t monitor = factory.create_monitor("Accumulating backtrace for " + thread_text.str());

    CORLITH_CHECK(task.database != nullptr);
    const report_db::report_db_reader_t& database = *task.database;
    const std::optional<corlith::db::db_entry_id_t> stream_id =
        database.find_stream(task.parent_id, static_cast<std::uint64_t>(task.thread));
    CORLITH_CHECK(stream_id.has_value());
    const time_and_thread_filter_t& filter = task.options.filter;
    corlith::db::read::db_merged_l1_reader_t entries(
        *database.data(), database.l0_entries(*stream_id),
        corlith::db::read::db_time_window_t{filter.window_start, filter.window_end});

    const std::uint64_t num_clusters = std::max<std::uint64_t>(task.num_clusters, 1);
    // Checked before the multiplication below, which would otherwise wrap around and give rows too
    // short for the block offsets.
    CORLITH_CHECK(num_clusters <= std::numeric_limits<std::uint64_t>::max() / num_raw_spe_columns);
    const std::uint64_t width = num_clusters * num_raw_spe_columns;
    const grouping_set_t grouping{task.options.group_by_core, task.options.group_by_process,
                                  task.options.group_by_thread};
    column_data_accumulator_t columns(width);
    call_stack_t call_stack(grouping);
    annotated_function_data_t annotations(width);

    // Null accepts all cores. When a filter is given but has no entry for this machine, the empty
    // set rejects them all.
    const auto core_filter = [&]() -> const std::unordered_set<std::uint32_t>* {
        if (!filter.core_filter_given) {
            return nullptr;
        }
        // Static, because its address is used after the lambda has returned.
        static const std::unordered_set<std::uint32_t> none;
        const auto it = filter.selected_cores.find(task.machine_key);
        return it == filter.selected_cores.end() ? &none : &it->second;
    }();
    const bool has_start = filter.window_start >= 0;
    const bool has_end = filter.window_end != std::numeric_limits<std::int64_t>::max();

    std::optional<corlith::db::read::l1_index_entry_t> last_entry;
    spe_report_sample_t sample;
    std::uint8_t last_percent = 0;
    std::uint64_t unknown_operation_class = 0;
    std::uint64_t unknown_cluster = 0;
    // The group root of the previous sample, and per symbol uid its rows.
    // Rows and nodes stay in place while the task adds to the maps that hold
    // them.
    call_stack_group_key_t root_key;
    call_stack_node_t* root = nullptr;
    std::unordered_map<std::uint64_t, symbol_slot_t> slots;
    std::array<slot_cache_entry_t, 256> slot_cache{};
    const cluster_blocks_t cluster_blocks(task);
    std::size_t last_run_dry = 0;

    for (; entries.valid(); entries.advance()) {
        if (stop_requested(task)) {
            return false;
        }
        const corlith::db::read::l1_index_entry_t l1_entry = entries.current();
        // Entries must strictly increase; an equal one fails as well. The early end at the
        // window's upper bound relies on this order.
        if (!((!last_entry) || (*last_entry < l1_entry))) {
            CORLITH_FAIL("(!last_entry) || (*last_entry < l1_entry)");
        }
        last_entry = l1_entry;
        if (has_start && l1_entry.timestamp < filter.window_start) {
            continue;
        }
        if (has_end && l1_entry.timestamp > filter.window_end) {
            break;
        }
        // The core is stored inside the record, so the core filter can act only after decoding.
        // The time checks above need the index entry alone and spare the decoding.
        decode_spe_report_sample(database.read(l1_entry.offset, l1_entry.size), sample);
        if (core_filter != nullptr && !core_filter->contains(sample.core)) {
            continue;
        }
        // Progress counts the runs that are used up: one of four gives 25. Records turned away by
        // the core filter never get here and so move no progress.
        if (entries.reader_count() > 0 && entries.run_dry_count() != last_run_dry) {
            last_run_dry = entries.run_dry_count();
            const std::uint64_t left = entries.reader_count() - entries.run_dry_count();
            const auto percent = static_cast<std::uint8_t>(
                left == 0 ? 100 : 100 * entries.run_dry_count() / entries.reader_count());
            if (percent > last_percent) {
                monitor.set_percent(percent);
                last_percent = percent;
            }
        }

        const std::optional<std::uint64_t> cluster_index = cluster_blocks.find(sample.core);
        // Skipped before the symbol lookup, so a sample without a block cannot fail the task
        // through an undefined symbol.
        if (!cluster_index) {
            ++unknown_cluster;
            continue;
        }

        call_stack_group_key_t key;
        if (grouping.core) {
            key.core = core_no_t{sample.core};
        }
        if (grouping.process) {
            key.process = task.process;
        }
        if (grouping.thread) {
            key.thread = task.thread;
        }
        // Consecutive samples mostly share their group.
        if (root == nullptr || key != root_key) {
            root = &call_stack.get_root(key);
            root_key = key;
        }

        // The top eight bits of the product give an index from 0 to 255, which fits the 256
        // entries.
        slot_cache_entry_t& cached = slot_cache[(sample.uid * 0x9E3779B97F4A7C15ULL) >> 56];
        if (cached.slot == nullptr || cached.uid != sample.uid) {
            auto [slot_entry, new_uid] = slots.try_emplace(sample.uid);
            // Elements of an unordered_map keep their address when it rehashes, so the cached
            // pointer survives later insertions.
            cached = {sample.uid, &slot_entry->second};
            if (new_uid) {
                fill_symbol_slot(task, sample.uid, columns, width, slot_entry->second);
            }
        }
        symbol_slot_t& slot = *cached.slot;
        if (slot.root != root) {
            slot.node = &find_or_add_child(*root, slot.key);
            // The node may already hold counts from another uid folded onto the same key; growing
            // it only when too short keeps them.
            if (slot.node->values.size() < width) {
                slot.node->values.resize(static_cast<std::size_t>(width), 0);
            }
            slot.root = root;
        }
        const profile_symbol_t* symbol = slot.symbol;

        annotated_function_data_accumulator_t region;
        if (symbol != nullptr && task.options.keep_instruction_data) {
            region = find_annotation_region(annotations, symbol->function_records, symbol->symbol_record, sample.pos);
        }

        const spe_accumulation_context_t context{*cluster_index, columns.totals, *slot.row,
                                                 std::span(slot.node->values), &region};
        if (classify_spe_sample(sample, context) == spe_classification_t::unknown_operation_class) {
            ++unknown_operation_class;
        }
    }

    // Needed even after a full read, because the last run ends after the final update in the loop.
    monitor.set_percent(100);
    monitor.complete();
    if (unknown_operation_class > 0) {
        CORLITH_LOG(warn) << "SPE samples of thread " << thread_text.str()
                          << " with an unknown operation class: " << unknown_operation_class
                          << "; they are counted without their operation";
    }
    if (unknown_cluster > 0) {
        CORLITH_LOG(warn) << "SPE samples of thread " << thread_text.str()
                          << " taken on cores without a known CPU cluster: " << unknown_cluster
                          << "; they are left out of the per-cluster report";
    }
    {
        // One lock covers the three appends, so no other task's merge falls between them.
        std::lock_guard lock(task.shared.mutex);
        task.shared.columns.append(columns);
        task.shared.call_stack.append(call_stack);
        task.shared.annotations.append(annotations);
    }
    // Reached after the merge, so cancelled and failed tasks are not counted as finished.
    task.finished_tasks.fetch_add(1);
    return true;
}

}  // namespace

// Returns false when cancelled and true when merged. An exception raises the load's flag and goes
// on to the caller; a plain cancellation does not raise it.
bool accumulate_spe_samples(const spe_sample_task_t& task, percent_progress_monitor_factory_t& factory) {
    try {
        return run_task(task, factory);
    } catch (...) {
        // No further tasks of this load are worth starting.
        if (task.load_cancelled != nullptr) {
            task.load_cancelled->set();
        }
        throw;
    }
}

}  // namespace corlith::analysis::report
