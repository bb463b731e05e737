/*
 * Builds a cam report from a report database. load_cam_report finds the cam directory under the
 * root, decodes the metadata items of its streams into a map, and passes database, map and
 * collected warnings on to the finished report. The report root takes over the database and opens
 * its own handle on the same directory.
 */
#include "analysis/report/cam_report.h"

#include <utility>

#include "analysis/core/capture_layout.h"
#include "analysis/db/read/warnings_metadata.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/warning_tracker.h"
#include "core/assertion.h"

namespace corlith::analysis::report {

namespace {

constexpr std::uint64_t root_directory_id = 0;

cam_report_directory_t open_report_directory(const report_db::report_db_reader_t& database, std::uint64_t id) {
    return cam::detail::open_handle<cam::cam_stream_counter_t>(database, database.tables().streams, id, true);
}

}  // namespace

// directory_ is opened through database_, so database_ has to be declared before it in the class:
// members are initialised in order of declaration, not in the order listed here. The database must
// not be null.
cam_report_root_t::cam_report_root_t(const db_generation_result_t* analysis_context,
                                     std::unique_ptr<report_db::report_db_reader_t> database,
                                     std::uint64_t cam_directory_id,
                                     std::map<cam::cam_stream_counter_t, cam_stream_metadata_t> streams)
    : analysis_context_(analysis_context),
      database_(std::move(database)),
      directory_(open_report_directory(*database_, cam_directory_id)),
      cam_directory_id_(cam_directory_id),
      streams_(std::move(streams)) {}

std::unique_ptr<cam_report_t> load_cam_report(const db_generation_result_t& result,
                                              std::unique_ptr<report_db::report_db_reader_t> database,
                                              const cancellation_predicate_t& cancellation) {
    // The lambda refers to the caller's predicate without copying it, which is enough because it
    // is called only while this load runs.
    return load_cam_report(result, std::move(database), [&cancellation] { return cancellation.is_set(); });
}

std::unique_ptr<cam_report_t> load_cam_report(const db_generation_result_t& result,
                                              std::unique_ptr<report_db::report_db_reader_t> database,
                                              const std::function<bool()>& cancelled) {
    if (database == nullptr) {
        CORLITH_FAIL("report_root != nullptr");
    }
    const auto cam_directory_id = database->find_directory(
        root_directory_id, static_cast<std::uint64_t>(report_db::report_root_type_key_t::cam));
    // A missing cam directory is no error: the caller gets a default-built report, and the
    // warnings file is not read.
    if (!cam_directory_id) {
        return std::make_unique<cam_report_t>();
    }
    images::warning_tracker_t warnings;
    images::merge_warnings(warnings, read_warnings_xml(report_sub_item_path(result, report_sub_item_t::cam)));

    const cam_report_directory_t directory = open_report_directory(*database, *cam_directory_id);
    std::map<cam::cam_stream_counter_t, cam_stream_metadata_t> streams;
    for (const cam::cam_stream_counter_t key : directory) {
        const std::uint64_t stream_id = directory.child_id(key);
        // Each stream starts with an empty result, so nothing decoded for one key can end up under
        // the next, while the warnings of all streams gather in one tracker.
        cam_metadata_decode_context_t context{std::nullopt, warnings};
        bool complete = true;
        for (const auto& item : database->items(stream_id)) {
            if (cancelled()) {
                complete = false;
                break;
            }
            decode_cam_metadata_item(item.value, database->read(item.chunk.offset, item.chunk.size), context);
        }
        // A stream cut short by cancellation is dropped whole, while streams finished before it
        // stay in the report. A stream whose items leave no result is left out too.
        if (complete && context.result.has_value()) {
            const bool inserted = streams.emplace(key, std::move(*context.result)).second;
            if (!inserted) {
                CORLITH_FAIL("inserted");
            }
        }
    }
    auto root = std::make_unique<cam_report_root_t>(&result, std::move(database), *cam_directory_id,
                                                    std::move(streams));
    std::set<warning_t> taken;
    {
        std::lock_guard lock(warnings.mutex);
        taken.swap(warnings.warnings);
    }
    return std::make_unique<cam_report_t>(std::move(root), std::move(taken));
}

}  // namespace corlith::analysis::report
