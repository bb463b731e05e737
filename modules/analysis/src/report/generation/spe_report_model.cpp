/*
 * Serves an SPE report database as one or two groups of columns and loads its samples into raw
 * counters. A report owns one shared contents object, and its groups are views over it: one counts
 * all CPUs in a single block of columns, the other, made for two or more clusters, has a block per
 * cluster after a total. Loading walks the directories down to the thread streams, makes a task
 * per selected thread that adds to shared accumulators, waits for the tasks and only then builds
 * the result. Cells are computed later from those counters by the accessor of their column.
 */
#include "analysis/report/generation/spe_report.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "analysis/report/generation/backtrace_report_loader.h"
#include "analysis/report/generation/spe_raw_counters.h"
#include "analysis/report/generation/spe_report_columns.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::report {

using corlith::db::db_entry_id_t;

namespace {

constexpr column_colour_preference_t lower_is_better{1};

/// The keys and ids of the children of `id` in `table`, by ascending key;
/// none when `id` has none.
std::vector<std::pair<std::uint64_t, db_entry_id_t>> children_of(
    const std::unordered_map<db_entry_id_t, corlith::db::db_entry_key_map_t>& table, db_entry_id_t id) {
    std::vector<std::pair<std::uint64_t, db_entry_id_t>> children;
    // Uses find because the table is const and an entry without children may have no row in it.
    if (const auto it = table.find(id); it != table.end()) {
        for (const auto& [key, child] : it->second) {
            children.emplace_back(static_cast<std::uint64_t>(key), child);
        }
    }
    // Pairs compare by key first, so the walk over groups, machines and threads runs in the same
    // order however the map iterates.
    std::sort(children.begin(), children.end());
    return children;
}

}  // namespace

// Builds column 0 of the clustered group. It has no parent column, and its accessor adds the
// sample counters of the cluster blocks, so blocks holding 3 and 4 samples show 7.
spe_column_properties_t make_group_total_samples_column() {
    spe_column_properties_t column;
    // Assigns just the base part of the column. The accessor belongs to the derived type and has
    // to be set separately below, since get_value calls it without a check.
    static_cast<column_properties_t&>(column) =
        make_spe_typed_column("", "", "Samples", "Number of samples.", column_type_t::sample_counter,
                              column_hierarchy_group_tag_t::spe, lower_is_better, true, std::nullopt);
    column.accessor = &all_cluster_sample_count;
    return column;
}

// Lays out the columns once. Without clusters there is a single unnamed block starting at column
// 0; with clusters, column 0 is the total and the blocks follow, so two clusters give 1 + 2 *
// spe_cluster_column_count columns.
spe_report_group_t::spe_report_group_t(std::shared_ptr<const spe_report_contents_t> contents, bool clustered)
    : contents_(std::move(contents)), clustered_(clustered) {
    if (contents_ == nullptr) {
        CORLITH_FAIL("common_contents != nullptr");
    }
    if (!clustered_) {
        // The early return leaves cluster_index_map_ empty and num_clusters_ at its initial value
        // of 1, which makes the rows of this group one block wide.
        add_spe_cluster_columns(0, "", columns_, false);
        return;
    }
    const auto& cluster_names = contents_->model.devices().cluster_names;
    // spe_report_t asks for the clustered group only from two clusters up; the check holds other
    // callers to the same rule.
    if (!((!clustered) || (cluster_names.size() > 1))) {
        CORLITH_FAIL("(!clustered) || (common_contents->db_metadata_model.get().get_devices().cluster_names.size() > 1)");
    }
    num_clusters_ = cluster_names.size();
    columns_.push_back(make_group_total_samples_column());
    // The factor is set before reserve, because reserve derives the number of buckets from it.
    cluster_index_map_.max_load_factor(1.0F);
    cluster_index_map_.reserve(cluster_names.size());
    std::uint64_t block = 0;
    for (const auto& [cluster, name] : cluster_names) {
        // The same block number goes into the index map, which tells the tasks where to count a
        // sample, and into the columns, which read the cell back. If the two differed, samples
        // would show under the wrong cluster name.
        const bool inserted = cluster_index_map_.emplace(cluster, block).second;
        CORLITH_CHECK(inserted);
        add_spe_cluster_columns(block, name, columns_, true);
        ++block;
    }
}

spe_report_group_t::~spe_report_group_t() = default;

// Computes a cell from the raw counters of a row. The empty row is tested first, so it gives an
// empty cell even for an index past the last column; with a filled row such an index is an
// assertion failure.
cell_value_t spe_report_group_t::get_value(std::uint64_t column_index, std::span<const std::int64_t> totals,
                                           std::span<const std::int64_t> row_values) const {
    if (row_values.empty()) {
        return {};
    }
    if (column_index >= columns_.size()) {
        CORLITH_FAIL("Invalid column index");
    }
    return columns_[column_index].accessor(num_clusters_, totals, row_values);
}

// The reference points into columns_, so it is valid no longer than the group lives.
const column_properties_t& spe_report_group_t::column_properties(std::uint64_t column_index) const {
    if (column_index >= columns_.size()) {
        CORLITH_FAIL("Invalid column index");
    }
    return columns_[column_index];
}

// Fills `result` only when the tasks made here have all succeeded. Cancellation leaves it null and
// returns normally, while the exception of a failed task leaves this method after the other tasks
// have finished.
void spe_report_group_t::load_sample_data(std::unique_ptr<samples_data_t>& result, executor_interface_t& executor,
                                          sample_load_progress_t& progress, const cancellation_predicate_t& cancelled,
                                          const sample_load_options_t& options) {
    // Cleared before anything can fail, so that an early exit cannot leave the data of a previous
    // load behind.
    result.reset();
    // A row is a run of blocks, with a raw counter at block * num_raw_spe_columns + its index. Two
    // clusters thus give rows of 2 * num_raw_spe_columns, and the accumulators, finalise and the
    // annotations must agree on that width.
    const std::uint64_t width = num_clusters_ * num_raw_spe_columns;
    const grouping_set_t grouping{options.group_by_core, options.group_by_process, options.group_by_thread};
    shared_accumulators_t shared(width, grouping);

    const spe_report_contents_t& contents = *contents_;
    const report_db::report_db_reader_t& reader = *contents.report_root;
    const auto& tables = reader.tables();
    const generic_process_model_t& processes = contents.model.processes();
    const auto& vm_cpus = contents.model.devices().cpus;
    const profile_symbols_t& symbols = contents.profile_metadata.symbols;
    if (contents.group_directory.child_keys == nullptr) {
        CORLITH_FAIL("children != nullptr");
    }

    // A failing task sets this: no further tasks are made.
    cancellation_predicate_t load_cancelled;
    // Handed to the tasks and read by the progress callback while they may still be running, hence
    // atomic.
    std::atomic<std::uint64_t> done_counter{0};
    std::uint64_t total = 0;
    // Declared after the accumulators and before the guard. Destruction runs in reverse, so the
    // guard waits while the futures and the state used by the tasks still exist.
    std::vector<executor_future_t<bool>> futures;
    // Every way out waits for the tasks made so far: they refer to the
    // accumulators and counters above.
    const pending_futures_guard_t<bool> wait_all(futures, executor);

    // The two flags end the walk alike but differ afterwards: a cancelled load returns at once,
    // whereas an early failure still goes through the join so that the exception of the task can
    // surface.
    bool stopped = false;
    bool failed_early = false;
    for (const auto& [group_key, group_id] : children_of(tables.directories, contents.group_directory.id)) {
        for (const auto& [vm_key, vm_id] : children_of(tables.directories, group_id)) {
            const auto threads = children_of(tables.streams, vm_id);
            // Counts threads before the cluster check and the filter, so skipped ones stay in the
            // total. One load of two threads on a described machine and one on an undescribed
            // machine ends at 2 of 3.
            total += threads.size();
            const std::map<std::uint32_t, db_cpu_description_t>* core_clusters = nullptr;
            if (clustered_) {
                const auto cpus = vm_cpus.find(vm_uid_t{vm_key});
                if (cpus == vm_cpus.end()) {
                    // Without CPU descriptions no sample of the machine has a
                    // cluster; the other machines still load.
                    CORLITH_LOG(warn) << "The CPUs of virtual machine " << vm_key
                                      << " are not described: its SPE samples are left out of the per-cluster report";
                    continue;
                }
                // Points into the devices of the model instead of copying. For the group of all
                // CPUs the pointer stays null, as no cluster has to be looked up.
                core_clusters = &cpus->second;
            }
            // An upper bound, since threads outside the filter add no future.
            futures.reserve(futures.size() + threads.size());
            for (const auto& [thread_key, stream_id] : threads) {
                if (cancelled.is_set()) {
                    stopped = true;
                    break;
                }
                if (load_cancelled.is_set()) {
                    // A task failed: its failure leaves below.
                    failed_early = true;
                    break;
                }
                if (!options.filter.selected_threads.contains(thread_key)) {
                    continue;
                }
                const unique_thread_id_t thread{thread_key};
                const auto [process_uid, thread_properties] = processes.find_thread(thread);
                // A thread unknown to the process model is still loaded, under process 0.
                const unique_process_id_t process =
                    thread_properties != nullptr ? process_uid : unique_process_id_t{0};
                const spe_sample_task_t task{symbols,        cluster_index_map_, options,
                                             cancelled,      &load_cancelled,    done_counter,
                                             shared,         core_clusters,      contents.report_root,
                                             vm_id,          vm_key,             num_clusters_,
                                             process,        thread};
                // The lambda copies `task`, which ends with this iteration; what the task refers
                // to lives until the guard has waited.
                futures.push_back(executor_interface_t::make_task_and_future(
                    executor, [task](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
                        return accumulate_spe_samples(task, factory);
                    }));
            }
            if (stopped || failed_early) {
                break;
            }
        }
        if (stopped || failed_early) {
            break;
        }
    }
    // Returning here is enough: the guard waits for the tasks already made, and `result` is still
    // null.
    if (stopped) {
        return;
    }

    const auto report_progress = [&] {
        progress.begin_step(simple_progress_step_t::working, done_counter.load(), total);
    };
    // The accumulators may be read without locks only after this join, as the tasks write to them
    // until then.
    const bool all_loaded = join_bool_futures(futures, executor, report_progress);
    // After an early failure some threads got no task, so the counters would be incomplete even if
    // the join reported success.
    if (!all_loaded || failed_early) {
        return;
    }

    // Each root is finalised before its height is read for the maximum. Entries without a root are
    // skipped.
    for (auto& [key, root] : shared.call_stack.roots) {
        if (root) {
            root->finalise(width);
            shared.call_stack.max_height = std::max(shared.call_stack.max_height, root->height);
        }
    }
    shared.annotations.num_columns = width;
    // Moves the parts out of `shared`, so this must stay the last use of it.
    result = make_samples_data(std::move(shared.columns), std::move(shared.call_stack), std::move(shared.annotations),
                               options.keep_instruction_data);
}

// Builds the contents first, because both groups share ownership of them, and then decides which
// groups exist. A report whose directory lacks the SPE group has no groups but still has contents,
// so it does not count as empty.
spe_report_t::spe_report_t(const db::read::db_metadata_model_t& model,
                           std::unique_ptr<report_db::report_db_reader_t> root, report_directory_view_t directory,
                           std::unique_ptr<images::warning_tracker_t> image_warnings,
                           std::unique_ptr<images::image_map_t> image_map, report_profile_metadata_t metadata,
                           std::unordered_map<profiling_report_group_t, per_group_column_info_t> column_info,
                           std::set<warning_t> warnings)
    : warnings_(std::move(warnings)) {
    contents_ = std::make_shared<spe_report_contents_t>(model, std::move(root), std::move(directory),
                                                        std::move(image_warnings), std::move(image_map),
                                                        std::move(metadata), std::move(column_info));
    const bool has_spe = contents_->group_directory.child_keys != nullptr &&
                         contents_->group_directory.child_keys->contains(
                             static_cast<std::uint64_t>(profiling_report_group_t::spe));
    if (has_spe) {
        spe_ = std::make_unique<spe_report_group_t>(contents_, false);
        // The clustered group has no directory of its own that is checked here: it is a second
        // view of the same samples, worthwhile from two clusters up.
        if (model.devices().cluster_names.size() >= 2) {
            spe_multi_cluster_ = std::make_unique<spe_report_group_t>(contents_, true);
        }
    }
    if (contents_->report_root == nullptr) {
        CORLITH_FAIL("common_contents->report_root != nullptr");
    }
    if (contents_->image_map == nullptr) {
        CORLITH_FAIL("common_contents->image_map != nullptr");
    }
    // The columns of both groups are built in code, so a profile that announces columns of its own
    // is refused.
    if (!contents_->group_columns.empty()) {
        CORLITH_FAIL("common_contents->profile_metadata.get_per_group_column_info().empty()");
    }
}

// The groups give up their shares of the contents first, so contents_ is the last share held by
// the report.
spe_report_t::~spe_report_t() {
    spe_multi_cluster_.reset();
    spe_.reset();
    contents_.reset();
}

// Returns a borrowed pointer, null when the group was not made or the number is no group of this
// report. Casting an unlisted number is harmless because it ends in the default branch.
samples_report_group_t* spe_report_t::find_group(std::uint32_t key) {
    switch (static_cast<profiling_report_group_t>(key)) {
        case profiling_report_group_t::spe:
            return spe_.get();
        case profiling_report_group_t::spe_multi_cluster:
            return spe_multi_cluster_.get();
        default:
            return nullptr;
    }
}

const spe_report_group_t* spe_report_t::find_spe_group(profiling_report_group_t key) const {
    switch (key) {
        case profiling_report_group_t::spe:
            return spe_.get();
        case profiling_report_group_t::spe_multi_cluster:
            return spe_multi_cluster_.get();
        default:
            return nullptr;
    }
}

// Fails on a report without contents, because a reference cannot express absence; the lookups that
// return pointers give null instead.
const report_profile_metadata_t& spe_report_t::profile_metadata() const {
    if (contents_ == nullptr) {
        CORLITH_FAIL("common_contents != nullptr");
    }
    return contents_->profile_metadata;
}

images::image_map_t& spe_report_t::image_map() const {
    if (contents_ == nullptr) {
        CORLITH_FAIL("common_contents != nullptr");
    }
    return *contents_->image_map;
}

const images::function_record_map_t* spe_report_t::image_function_records(images::image_instance_uid_t image) const {
    if (contents_ == nullptr) {
        return nullptr;
    }
    // Lookups by several threads go through the image map one at a time.
    std::lock_guard lock(contents_->image_map_mutex);
    return contents_->image_map->image_map_function_records(image);
}

// The clustered group is tested inside the first condition, since the constructor makes it only
// together with the plain one.
std::set<profiling_report_group_t> spe_report_t::group_list() const {
    std::set<profiling_report_group_t> groups;
    if (spe_) {
        groups.insert(profiling_report_group_t::spe);
        if (spe_multi_cluster_) {
            groups.insert(profiling_report_group_t::spe_multi_cluster);
        }
    }
    return groups;
}

const report_group_value_provider_t* spe_report_t::find_group_values(profiling_report_group_t group) const {
    return find_spe_group(group);
}

// Gives null when the database cannot be used, a report without contents when it is empty, and
// otherwise a report that takes over the opened parts. Callers must therefore tell null from
// is_empty().
std::unique_ptr<spe_report_t> open_spe_report(const db_generation_result_t& result,
                                              std::shared_ptr<const images::const_image_map_interface_t> image_map,
                                              std::unique_ptr<report_db::report_db_reader_t> root,
                                              const cancellation_predicate_t& cancellation) {
    opened_report_database_t opened;
    switch (open_report_database_contents(result, std::move(image_map), std::move(root), cancellation,
                                          report_sub_item_t::spe, report_db::report_root_type_key_t::spe, opened)) {
        case report_open_status_t::unusable:
            return nullptr;
        case report_open_status_t::empty:
            return std::make_unique<spe_report_t>();
        case report_open_status_t::opened:
            break;
    }
    // Only the symbols are carried over here; the column groups travel separately and must turn
    // out empty for the constructor to accept them.
    report_profile_metadata_t metadata;
    metadata.symbols = std::move(opened.metadata.symbols);
    auto column_info = make_group_column_infos(std::move(opened.metadata.column_groups));
    return std::make_unique<spe_report_t>(result.metadata, std::move(opened.root), std::move(opened.directory),
                                          std::move(opened.image_warnings), std::move(opened.image_map),
                                          std::move(metadata), std::move(column_info), std::move(opened.warnings));
}

}  // namespace corlith::analysis::report
