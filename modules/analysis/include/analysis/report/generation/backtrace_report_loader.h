#pragma once

// Opening a finished samples report database as a backtrace report, and the
// lookups of a report database's directory tree that the report loaders use.

#include <cstdint>
#include <memory>
#include <set>

#include "analysis/core/capture_layout.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/images/image_map.h"
#include "analysis/report/generation/backtrace_report.h"
#include "analysis/report_db/report_database.h"
#include "core/cancellation_predicate.h"

namespace corlith::analysis::report {

/// Whether the root directory of `root` has a child directory under `key`.
/// A database that holds nothing but its header has no children.
[[nodiscard]] bool root_has_child(const report_db::report_db_reader_t& root, report_db::report_root_type_key_t key);

/// The id of the child directory `key` of `parent_id`. A parent without
/// children fails "parents_it != map.end()", a missing key
/// "result_it != parents_children.end()".
[[nodiscard]] corlith::db::db_entry_id_t child_id(const report_db::report_db_reader_t& root,
                                                  corlith::db::db_entry_id_t parent_id, std::uint64_t key);

/// A view of directory `id`: the keys of its child directories (an empty set
/// when it has none).
[[nodiscard]] report_directory_view_t open_directory_view(const report_db::report_db_reader_t& root,
                                                          corlith::db::db_entry_id_t id);

/// The profile metadata records of a report directory in file order.
[[nodiscard]] profile_metadata_token_list_t profile_metadata_tokens(const report_db::report_db_reader_t& root,
                                                                    corlith::db::db_entry_id_t directory_id);

/// What opening a report database found.
enum class report_open_status_t {
    /// Its jitted-code metadata no longer matches the capture's jitdump
    /// files, it announces no profile metadata, or its images cannot be
    /// mapped.
    unusable,
    /// It has no directory of the report.
    empty,
    opened,
};

/// A report database opened with its image map and named symbols.
struct opened_report_database_t {
    std::unique_ptr<report_db::report_db_reader_t> root;
    /// The report's directory of `root`.
    report_directory_view_t directory;
    /// Where the image map reports what it meets while the report lives.
    std::unique_ptr<images::warning_tracker_t> image_warnings;
    std::unique_ptr<images::image_map_t> image_map;
    resolved_profile_metadata_t metadata;
    /// The warnings of the report's sub-directory and those of the opening.
    std::set<warning_t> warnings;
};

/// Opens the report directory `key` of `root`, the database of report
/// sub-item `sub_item` of `result`'s capture: its profile records, the
/// warnings of the sub-directory and the image map of the report (with the
/// jitted code of the sub-item's "jitdump" directory). `out` is filled only
/// when the result is `opened`; otherwise `root` is closed.
[[nodiscard]] report_open_status_t open_report_database_contents(
    const db_generation_result_t& result, std::shared_ptr<const images::const_image_map_interface_t> image_map,
    std::unique_ptr<report_db::report_db_reader_t> root, const cancellation_predicate_t& cancellation,
    report_sub_item_t sub_item, report_db::report_root_type_key_t key, opened_report_database_t& out);

/// Loads the samples report of `result`'s capture from `root`, the report's
/// database opened for reading. Null when the report cannot be used: its
/// jitted-code metadata no longer matches the capture's jitdump files, it
/// announces no profile metadata, or its images cannot be mapped. A database
/// without a samples directory gives the empty report. The report keeps
/// `root`; on every other path it is closed before returning.
[[nodiscard]] std::unique_ptr<backtrace_report_t> load_backtrace_report(
    const db_generation_result_t& result, std::shared_ptr<const images::const_image_map_interface_t> image_map,
    std::unique_ptr<report_db::report_db_reader_t> root, const cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis::report
