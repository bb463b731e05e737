/*
 * Opens a report database and assembles the report from it. load_backtrace_report runs
 * open_report_database_contents for the samples report, which checks the jitted code, finds the
 * top directory, decodes the profile metadata, builds the image map and resolves symbols against
 * it. Its status decides the result: null for unusable data, a report without contents for a
 * missing directory, a full report otherwise. The raw column groups feed two steps, the counter
 * index and the column infos, and the second consumes them, so their order is fixed.
 */
#include "analysis/report/generation/backtrace_report_loader.h"

#include <atomic>
#include <set>

#include "analysis/core/capture_layout.h"
#include "analysis/db/read/warnings_metadata.h"
#include "analysis/images/jitdump_image_metadata.h"
#include "analysis/images/warning_tracker.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

namespace fs = std::filesystem;
using corlith::db::db_entry_id_t;
using corlith::db::db_root_directory_id;

namespace {

/// Event key -> the PMU event code of the capture's metric events.
std::unordered_map<std::uint32_t, std::uint64_t> event_codes_by_key(const db::read::db_metadata_model_t& model) {
    // emplace keeps the first code met for a key, so a later event with the same key does not
    // replace it.
    std::unordered_map<std::uint32_t, std::uint64_t> codes;
    for (const auto& metric : model.counters().metrics) {
        for (const auto& [vm, instance] : metric.per_vm) {
            for (const auto& [code, event] : instance.events) {
                codes.emplace(static_cast<std::uint32_t>(event.key), code);
            }
        }
    }
    return codes;
}

/// The raw-counter columns of every group, by event key.
std::unordered_map<profiling_report_group_t, raw_counter_index_t> make_raw_counter_index(
    const raw_profile_column_groups_t& groups, const db::read::db_metadata_model_t& model) {
    const auto codes = event_codes_by_key(model);
    std::unordered_map<profiling_report_group_t, raw_counter_index_t> result;
    for (const auto& [key, group] : groups) {
        raw_counter_index_t& index = result[static_cast<profiling_report_group_t>(key)];
        for (const auto& [event_key, uid] : group.event_columns) {
            const auto event = static_cast<std::uint32_t>(event_key);
            const auto code = codes.find(event);
            // A counter whose event key has no known code still gets an entry, with code 0, so its
            // column stays reachable by key.
            index.emplace(
                event, raw_counter_column_t{static_cast<std::uint64_t>(uid), code == codes.end() ? 0 : code->second});
        }
    }
    return result;
}

}  // namespace

bool root_has_child(const report_db::report_db_reader_t& root, report_db::report_root_type_key_t key) {
    return root.find_top_directory(key).has_value();
}

// Requires that the parent has a child under this key and fails otherwise. Callers test first; the
// opening code below does so with root_has_child.
db_entry_id_t child_id(const report_db::report_db_reader_t& root, db_entry_id_t parent_id, std::uint64_t key) {
    const auto& parents_children = root.directories_of(parent_id);
    const auto result_it = parents_children.find(key);
    CORLITH_CHECK(result_it != parents_children.end());
    return result_it->second;
}

// The view keeps a plain pointer to the reader, so the reader must outlive it. An id without child
// directories gives a view with an empty key set rather than a failure.
report_directory_view_t open_directory_view(const report_db::report_db_reader_t& root, db_entry_id_t id) {
    auto keys = std::make_shared<std::set<std::uint64_t>>();
    const auto& directories = root.tables().directories;
    if (const auto it = directories.find(id); it != directories.end()) {
        for (const auto& [key, child] : it->second) {
            keys->insert(key);
        }
    }
    return {&root, std::move(keys), id};
}

// Tokens carry an offset and a size into the reader's data instead of copies of the chunks, so the
// list is only usable while the reader is alive.
profile_metadata_token_list_t profile_metadata_tokens(const report_db::report_db_reader_t& root,
                                                      db_entry_id_t directory_id) {
    profile_metadata_token_list_t list{root.data(), {}};
    for (const auto& item : root.items(directory_id)) {
        list.tokens.push_back({static_cast<std::int64_t>(item.value), item.chunk.offset, item.chunk.size});
    }
    return list;
}

// Writes to out only after the last step that can return early, so a status of unusable or empty
// leaves it as the caller passed it. The sub item selects the directory on disk, and the key
// selects the top directory inside the database.
report_open_status_t open_report_database_contents(
    const db_generation_result_t& result, std::shared_ptr<const images::const_image_map_interface_t> image_map,
    std::unique_ptr<report_db::report_db_reader_t> root, const cancellation_predicate_t& cancellation,
    report_sub_item_t sub_item, report_db::report_root_type_key_t key, opened_report_database_t& out) {
    CORLITH_CHECK(root != nullptr);
    const fs::path sub_item_path = report_sub_item_path(result.capture, sub_item);
    const fs::path jitdump_dir = sub_item_path / "jitdump";

    // Jitted code named by the report must still be what the capture holds.
    if (!images::check_jitdump_image_metadata(jitdump_dir, result.collected_jitdumps)) {
        return report_open_status_t::unusable;
    }
    if (!root_has_child(*root, key)) {
        return report_open_status_t::empty;
    }

    const db_entry_id_t directory_id = child_id(*root, db_root_directory_id, static_cast<std::uint64_t>(key));
    report_directory_view_t directory = open_directory_view(*root, directory_id);
    auto raw = build_raw_profile_metadata(result.metadata, cancellation, profile_metadata_tokens(*root, directory_id));
    if (!raw) {
        return report_open_status_t::unusable;
    }

    // The image map keeps reporting to this tracker while the report lives.
    auto tracker = std::make_unique<images::warning_tracker_t>();
    // The tracker lives on the heap, so this reference stays good when its unique_ptr is moved
    // into out at the end.
    images::warning_tracker_t& warnings = *tracker;
    // Stored warnings are read in before the image map is built, so that warnings raised during
    // the build join them in one collection. No lock is taken because nothing else knows the
    // tracker yet.
    warnings.warnings = read_warnings_xml(sub_item_path);

    auto mutable_state = std::make_shared<images::image_map_mutable_state_t>();
    images::image_description_t jitted_code{jitdump_dir, std::string(images::jitted_code_image_name), {}};
    const std::atomic<bool> cancelled{cancellation.is_set()};
    auto report_image_map = images::build_image_map(warnings, std::move(image_map), std::move(mutable_state),
                                                    make_profile_image_table(*raw), jitted_code, cancelled);
    if (report_image_map == nullptr) {
        return report_open_status_t::unusable;
    }

    // Symbols are resolved before the warnings are taken out below, so that a warning raised while
    // resolving still reaches the report.
    out.metadata = resolve_profile_symbols(*raw, *report_image_map);
    {
        // From here the image map may report to the tracker, so its mutex is held for the swap.
        // The report gets the warnings gathered so far, and the tracker goes on with the set that
        // out held.
        std::lock_guard lock(warnings.mutex);
        out.warnings.swap(warnings.warnings);
    }
    // Only ownership moves here. The reader keeps its address, so the pointer inside the directory
    // view opened above stays valid.
    out.root = std::move(root);
    out.directory = std::move(directory);
    out.image_warnings = std::move(tracker);
    out.image_map = std::move(report_image_map);
    return report_open_status_t::opened;
}

// Null means the data cannot be used, while a default-constructed report means the database is
// readable but holds no samples directory. Callers have to tell the two apart.
std::unique_ptr<backtrace_report_t> load_backtrace_report(
    const db_generation_result_t& result, std::shared_ptr<const images::const_image_map_interface_t> image_map,
    std::unique_ptr<report_db::report_db_reader_t> root, const cancellation_predicate_t& cancellation) {
    opened_report_database_t opened;
    switch (open_report_database_contents(result, std::move(image_map), std::move(root), cancellation,
                                          report_sub_item_t::samples, report_db::report_root_type_key_t::samples,
                                          opened)) {
        case report_open_status_t::unusable:
            return nullptr;
        case report_open_status_t::empty:
            return std::make_unique<backtrace_report_t>();
        case report_open_status_t::opened:
            break;
    }
    report_profile_metadata_t metadata;
    // Must run before make_group_column_infos, which moves the columns out and clears the groups;
    // after it the index would come out empty.
    metadata.raw_counters = make_raw_counter_index(opened.metadata.column_groups, result.metadata);
    metadata.symbols = std::move(opened.metadata.symbols);
    auto columns = make_group_column_infos(std::move(opened.metadata.column_groups));
    return std::make_unique<backtrace_report_t>(result.metadata, std::move(opened.root), std::move(opened.directory),
                                                std::move(opened.image_warnings), std::move(opened.image_map),
                                                std::move(metadata), std::move(columns), std::move(opened.warnings));
}

}  // namespace corlith::analysis::report
