#pragma once

// Turns the jobs stream of one CAM stream into finished jobs of its report
// stream: complete jobs are written at once, started jobs stay open until
// their end arrives. Only jobs on tracks the definitions wrote are kept.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/cam/cam_definitions_tracker.h"
#include "analysis/cam/cam_input_streams.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/cam/cam_types.h"
#include "analysis/images/warning_tracker.h"

namespace corlith::analysis::cam {

class cam_jobs_tracker_t {
public:
    /// Nothing is owned; the definitions tracker answers which tracks exist.
    cam_jobs_tracker_t(const cam_definitions_tracker_t& definitions, cam_report_stream_writer_t& writer,
                       images::warning_tracker_t& warnings)
        : definitions_(&definitions), writer_(&writer), warnings_(&warnings), names_(writer) {}

    void on_complete_job(const cam_complete_job_record_t& record, std::int64_t timestamp);
    /// A second start of a job that is still open is an internal error.
    void on_job_start(const cam_job_start_record_t& record, std::int64_t timestamp);
    void on_job_end(const cam_job_end_record_t& record, std::int64_t timestamp);
    void on_job_dependencies(const cam_job_dependencies_record_t& record);
    /// One warning counting the jobs still open.
    void report_dropped_jobs();

    [[nodiscard]] std::size_t open_job_count() const noexcept { return open_.size(); }

private:
    struct open_job_t {
        std::int64_t start = 0;
        cam_track_uid_t track = 0;
        cam_job_uid_t job = 0;
        std::uint32_t colour = 0;
        cam_job_uid_t primary_dependency = cam_invalid_uid;
        std::vector<cam_job_uid_t> dependencies;
        /// Views into the mapped database.
        std::string_view name;
        std::string_view detail_text;
    };

    const cam_definitions_tracker_t* definitions_;
    cam_report_stream_writer_t* writer_;
    images::warning_tracker_t* warnings_;
    cam_job_name_table_t names_;
    std::unordered_map<cam_job_uid_t, open_job_t> open_;
};

}  // namespace corlith::analysis::cam
