/*
 * Turns job records into finished jobs, each written once with its start, end and dependencies. A
 * complete job goes straight to the writer, while a job sent in pieces stays in open_ under its
 * uid from its start record to its end record. Jobs on a track that is not defined are left out,
 * so a track has to be defined before its jobs arrive.
 */
#include "analysis/cam/cam_jobs_tracker.h"

#include <string>
#include <utility>

#include "analysis/cam/cam_record_writers.h"
#include "core/assertion.h"

namespace corlith::analysis::cam {

void cam_jobs_tracker_t::on_complete_job(const cam_complete_job_record_t& record, std::int64_t timestamp) {
    if (!definitions_->is_track_defined(record.track)) {
        return;
    }
    // Interned only after the track check, so a skipped job adds no name to the report.
    const std::uint32_t name_id = intern_job_name(names_, record.name);
    // Added as unsigned because signed overflow is undefined. A sum past the largest value wraps
    // to a negative end.
    const auto end = static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp) +
                                               static_cast<std::uint64_t>(record.duration));
    write_cam_job(*writer_, timestamp, end, record.job, record.track, name_id, std::string(record.detail_text),
                  record.primary_dependency, std::vector<cam_job_uid_t>(record.dependencies), record.colour);
}

void cam_jobs_tracker_t::on_job_start(const cam_job_start_record_t& record, std::int64_t timestamp) {
    if (!definitions_->is_track_defined(record.track)) {
        return;
    }
    open_job_t job{timestamp, record.track, record.job, record.colour, cam_invalid_uid, {}, record.name,
                   record.detail_text};
    const bool inserted = open_.try_emplace(record.job, std::move(job)).second;
    // A uid may be used again once its job has ended, but two open jobs must not share one.
    CORLITH_CHECK(inserted);
}

void cam_jobs_tracker_t::on_job_end(const cam_job_end_record_t& record, std::int64_t timestamp) {
    const auto found = open_.find(record.job);
    if (found == open_.end()) {
        // Also reached for a job whose start was skipped for its track.
        return;
    }
    open_job_t job = std::move(found->second);
    open_.erase(found);
    const std::uint32_t name_id = intern_job_name(names_, job.name);
    write_cam_job(*writer_, job.start, timestamp, job.job, job.track, name_id, std::string(job.detail_text),
                  job.primary_dependency, std::move(job.dependencies), job.colour);
}

void cam_jobs_tracker_t::on_job_dependencies(const cam_job_dependencies_record_t& record) {
    const auto found = open_.find(record.job);
    if (found == open_.end()) {
        return;
    }
    // The last record wins: it replaces earlier dependencies and does not add to them.
    found->second.primary_dependency = record.primary_dependency;
    found->second.dependencies = record.dependencies;
}

void cam_jobs_tracker_t::report_dropped_jobs() {
    // Counts only jobs that started and never ended, not those skipped for their track.
    if (!open_.empty()) {
        add_cam_warning(*warnings_, "The analysis dropped " + std::to_string(open_.size()) + " cam jobs");
    }
}

}  // namespace corlith::analysis::cam
