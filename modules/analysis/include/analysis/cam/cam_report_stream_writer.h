#pragma once

// The writer of one CAM report stream in the CAM report database: untimed
// metadata items (view, names, tracks, work items, context keys), each entered
// into the index file at once under its metadata token, and job records,
// indexed by their start time in delta-encoded blocks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/cam/cam_types.h"
#include "analysis/report_db/report_database.h"
#include "db/write/db_chunk_stream.h"

namespace corlith::analysis::cam {

/// Kind 0: a job of a CAM input stream or a labelled GPU job.
struct cam_plain_job_t {
    std::uint32_t name_id = 0;
    std::string detail_text;
    cam_job_uid_t primary_dependency = cam_invalid_uid;
    std::vector<cam_job_uid_t> dependencies;
    std::uint32_t colour = 0;
};

/// Kind 1: a GPU job linked to a work item and a context key of the stream.
struct cam_timeline_job_t {
    std::uint64_t work_item_uid = 0;
    std::uint64_t context_key_id = 0;
    cam_job_uid_t primary_dependency = cam_invalid_uid;
};

/// Kind 2.
struct cam_frame_job_t {
    std::uint64_t frame_number = 0;
};

/// Kind 3.
struct cam_submission_job_t {
    std::uint64_t frame_number = 0;
    std::uint64_t submission_number = 0;
    std::uint64_t submission_value = 0;
};

/// Kind 4.
struct cam_data_graph_pipeline_job_t {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
    std::string text;
    std::vector<std::uint8_t> first_bytes;
    std::vector<std::uint8_t> second_bytes;
    std::optional<std::pair<std::int64_t, std::int64_t>> value_pair;
    std::optional<std::int64_t> value;
};

/// Kind 5.
struct cam_data_graph_session_job_t {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;
};

/// The details of a job record; the kind (0 to 5) is the alternative's index.
using cam_job_details_t = std::variant<cam_plain_job_t, cam_timeline_job_t, cam_frame_job_t, cam_submission_job_t,
                                       cam_data_graph_pipeline_job_t, cam_data_graph_session_job_t>;

/// The most bytes a job record with `details` can take (four header fields,
/// the kind byte and the details).
[[nodiscard]] std::size_t job_record_max_size(const cam_job_details_t& details);

/// Encodes a job record at the front of `out`; returns the rest.
std::span<std::uint8_t> encode_job_record(std::span<std::uint8_t> out, std::int64_t start, std::int64_t end,
                                          cam_job_uid_t job, cam_track_uid_t track, const cam_job_details_t& details);

class cam_report_stream_writer_t {
public:
    using root_t = report_db::report_db_writer_t;

    /// Creates stream `number` under directory `cam_directory_id` of `root`; a
    /// number already used there is an assertion failure "inserted".
    cam_report_stream_writer_t(std::shared_ptr<root_t> root, std::uint64_t cam_directory_id,
                               cam_stream_counter_t number);

    cam_report_stream_writer_t(const cam_report_stream_writer_t&) = delete;
    cam_report_stream_writer_t& operator=(const cam_report_stream_writer_t&) = delete;

    /// Finishes the stream when `finish` was not called; a failure is logged.
    ~cam_report_stream_writer_t();

    [[nodiscard]] std::uint64_t stream_id() const noexcept { return stream_id_; }
    /// The sequence the next job record gets.
    [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }
    /// Whether the pending time-index entries are in index order.
    [[nodiscard]] bool entries_sorted() const noexcept { return stream_ == nullptr || stream_->in_order(); }
    [[nodiscard]] std::size_t pending_entries() const noexcept {
        return stream_ == nullptr ? 0 : stream_->pending_count();
    }

    /// Writes one metadata item: reserves `max_size` bytes, lets `encode` fill
    /// them (it gets the reserved bytes and returns what it left unused),
    /// commits the bytes used and enters the item under `token` into the
    /// index file. After a failure in `encode` nothing is committed.
    template <typename Encode>
    ::corlith::db::write::record_location write_metadata_item(std::uint64_t token, std::size_t max_size, Encode&& encode) {
        auto& buffer = open_stream().buffer();
        const std::span<std::uint8_t> bytes = buffer.allocate({}, max_size);
        std::span<std::uint8_t> rest;
        try {
            rest = encode(bytes);
        } catch (...) {
            (void)buffer.commit(max_size);
            throw;
        }
        const ::corlith::db::write::record_location location = buffer.commit(rest.size());
        root_->append_item_record(stream_id_, token, location);
        return location;
    }

    /// Writes the view definition (metadata token 0).
    void write_view_definition(std::uint32_t view_uid, std::uint64_t vm_uid, std::string_view name,
                               std::int64_t process_utid);

    /// Writes a job record and its time-index entry; the pending entries are
    /// written as a block once 262,144 are pending, or 129 spanning more than
    /// 1,000,000 time units.
    void write_job_record(std::int64_t start, std::int64_t end, cam_job_uid_t job, cam_track_uid_t track,
                          cam_job_details_t details);

    /// Writes the pending time-index entries as one block now.
    void write_time_index_block();

    /// Writes the last block and the staged records. A failure raises.
    void finish();

private:
    /// The stream; after `finish` writing raises "stream is closed".
    report_db::report_db_stream_t& open_stream() const;

    std::shared_ptr<root_t> root_;
    std::shared_ptr<report_db::report_db_stream_t> stream_;
    std::uint64_t stream_id_ = 0;
    std::uint64_t next_sequence_ = 0;
};

/// A new writer of report stream `number` in the CAM directory
/// `cam_directory_id` of `root`.
[[nodiscard]] std::unique_ptr<cam_report_stream_writer_t> make_cam_report_stream_writer(
    const std::shared_ptr<report_db::report_db_writer_t>& root, std::uint64_t cam_directory_id,
    cam_stream_counter_t number);

/// The job names of one report stream with their ids, in order of first use.
struct cam_job_name_table_t {
    explicit cam_job_name_table_t(cam_report_stream_writer_t& w) : writer(&w) {}

    std::map<std::string, std::uint32_t, std::less<>> names;
    cam_report_stream_writer_t* writer;
};

/// The id of `name` in `table`; a new name gets the next id and is written
/// as a name-table entry (metadata token 1).
std::uint32_t intern_job_name(cam_job_name_table_t& table, std::string_view name);

}  // namespace corlith::analysis::cam
