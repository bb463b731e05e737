#pragma once

// The CAM report of a capture as it is loaded from its "cam" directory: the
// open report database, whose job records stay on disk, the metadata of
// every report stream with a view, and the report's warnings.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "analysis/cam/cam_input_streams.h"
#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_types.h"
#include "analysis/report/generated_reports.h"
#include "analysis/report_db/report_database.h"
#include "core/cancellation_predicate.h"
#include "core/types/counters.h"

namespace corlith::analysis {
struct db_generation_result_t;
}  // namespace corlith::analysis

namespace corlith::analysis::report {

/// The report streams of the CAM directory of a report database.
using cam_report_directory_t = cam::cam_directory_handle_t<cam::cam_stream_counter_t, report_db::report_db_reader_t>;

class cam_report_root_t {
public:
    cam_report_root_t(const db_generation_result_t* analysis_context,
                      std::unique_ptr<report_db::report_db_reader_t> database, std::uint64_t cam_directory_id,
                      std::map<cam::cam_stream_counter_t, cam_stream_metadata_t> streams);

    /// Not owned; may be null.
    [[nodiscard]] const db_generation_result_t* analysis_context() const noexcept { return analysis_context_; }
    /// Open as long as the report lives, for the job records.
    [[nodiscard]] const report_db::report_db_reader_t& database() const noexcept { return *database_; }
    [[nodiscard]] const cam_report_directory_t& directory() const noexcept { return directory_; }
    [[nodiscard]] std::uint64_t cam_directory_id() const noexcept { return cam_directory_id_; }
    /// The report streams whose metadata holds a view, by number.
    [[nodiscard]] const std::map<cam::cam_stream_counter_t, cam_stream_metadata_t>& streams() const noexcept {
        return streams_;
    }

private:
    const db_generation_result_t* analysis_context_;
    std::unique_ptr<report_db::report_db_reader_t> database_;
    cam_report_directory_t directory_;
    std::uint64_t cam_directory_id_;
    std::map<cam::cam_stream_counter_t, cam_stream_metadata_t> streams_;
};

class cam_report_t final : public capture_report_t {
public:
    cam_report_t() = default;
    cam_report_t(std::unique_ptr<cam_report_root_t> root, std::set<warning_t> warnings)
        : root_(std::move(root)), warnings_(std::move(warnings)) {}

    /// Null when the report database has no CAM directory.
    [[nodiscard]] const cam_report_root_t* root() const noexcept { return root_.get(); }
    [[nodiscard]] std::set<warning_t> warnings() const override { return warnings_; }

private:
    std::unique_ptr<cam_report_root_t> root_;
    std::set<warning_t> warnings_;
};

/// Loads the CAM report of `result`'s capture from `database`, its opened
/// report database (taken over; null is an internal error). Reads the
/// report directory's "warnings.xml" and decodes the metadata items of every
/// report stream; once `cancellation` is set no further stream is decoded
/// and the stream in progress is left out. Never null.
[[nodiscard]] std::unique_ptr<cam_report_t> load_cam_report(const db_generation_result_t& result,
                                                           std::unique_ptr<report_db::report_db_reader_t> database,
                                                           const cancellation_predicate_t& cancellation);
/// As above with the flag read through `cancelled` before every item.
[[nodiscard]] std::unique_ptr<cam_report_t> load_cam_report(const db_generation_result_t& result,
                                                           std::unique_ptr<report_db::report_db_reader_t> database,
                                                           const std::function<bool()>& cancelled);

}  // namespace corlith::analysis::report
