#pragma once

// The CAM Parquet export of a capture: the CAM streams of the analysis
// database's CAM directory (root key 6) read machine by machine and stream by
// stream, turned into rows of the four CAM tables in
// "report-new/quvex/cam".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "analysis/capture_services.h"
#include "analysis/report/parquet/parquet_writers.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "core/progress/percent_progress_monitor.h"
#include "core/types/strong_ids.h"
#include "db/read/db_page_file.h"

namespace corlith::analysis::report {

/// The CAM stream of a record: its virtual machine and its stream counter.
/// Streams of different machines never share state.
struct cam_stream_key_t {
    vm_uid_t vm{};
    cam::cam_stream_counter_t stream = 0;
    friend bool operator==(const cam_stream_key_t&, const cam_stream_key_t&) = default;
};

struct cam_job_key_t {
    cam_stream_key_t stream;
    cam::cam_job_uid_t job = 0;
    friend bool operator==(const cam_job_key_t&, const cam_job_key_t&) = default;
};

struct cam_stream_key_hash_t {
    std::size_t operator()(const cam_stream_key_t& key) const noexcept;
    std::size_t operator()(const cam_job_key_t& key) const noexcept;
};

/// A job start waiting for its stop; the texts are kept as copies.
struct pending_cam_job_start_t {
    std::int64_t timestamp = 0;
    cam::cam_track_uid_t track = 0;
    std::uint32_t colour = 0;
    std::string name;
    std::string detail_text;
};

/// The four table writers of one export and the state that pairs records.
class cam_parquet_generator_t {
public:
    /// Opens the four tables in `output_directory`.
    explicit cam_parquet_generator_t(std::filesystem::path output_directory);
    /// Warns "CAM Parquet generator hasn't been closed" when not closed.
    ~cam_parquet_generator_t();
    cam_parquet_generator_t(const cam_parquet_generator_t&) = delete;
    cam_parquet_generator_t& operator=(const cam_parquet_generator_t&) = delete;

    /// Writes the last rows and the four files; a second call does nothing.
    void close();

    [[nodiscard]] bool closed() const noexcept { return closed_; }

    std::filesystem::path output_directory;

private:
    bool closed_ = false;

public:
    parquet_cam_view_def_writer_t view_writer;
    parquet_cam_track_def_writer_t track_writer;
    parquet_cam_job_writer_t job_writer;
    parquet_cam_dependencies_writer_t dependencies_writer;
    /// The view of each stream that has had a view definition.
    std::unordered_map<cam_stream_key_t, std::uint32_t, cam_stream_key_hash_t> view_map;
    /// Job starts waiting for their stop.
    std::unordered_map<cam_job_key_t, pending_cam_job_start_t, cam_stream_key_hash_t> job_start_map;
};

/// A record with where it came from.
struct cam_record_context_t {
    cam_parquet_generator_t& generator;
    std::int64_t timestamp = 0;
    cam_stream_key_t stream;
};

/// The rows that `record` gives, or its pending start.
void append_cam_record(const cam_record_context_t& context, const cam::cam_stream_record_t& record);

/// The view of `stream`; empty before its first view definition.
[[nodiscard]] std::optional<std::uint32_t> find_view_uid(const cam_parquet_generator_t& generator,
                                                         const cam_stream_key_t& stream);

/// The analysis database as the export reads it: the metadata tables of the
/// report generation's view and its mapped data file.
class cam_database_reader_t {
public:
    explicit cam_database_reader_t(const capture_database_view_t& database);

    [[nodiscard]] const corlith::db::db_metadata_tables_t& tables() const noexcept { return *tables_; }
    [[nodiscard]] const std::shared_ptr<const corlith::db::read::db_page_mmap_file_t>& data() const noexcept {
        return data_;
    }
    [[nodiscard]] std::optional<std::uint64_t> find_directory(std::uint64_t parent, std::uint64_t key) const;
    [[nodiscard]] std::optional<std::uint64_t> find_stream(std::uint64_t parent, std::uint64_t key) const;
    [[nodiscard]] std::span<const corlith::db::l0_index_entry_t> l0_entries(std::uint64_t stream) const;
    /// The metadata items of a stream in file order (none when it has none).
    [[nodiscard]] std::span<const corlith::db::chunk_reference_t> items(std::uint64_t stream) const;

private:
    const corlith::db::db_metadata_tables_t* tables_;
    std::shared_ptr<const corlith::db::read::db_page_mmap_file_t> data_;
};

/// "report-new/quvex/cam" inside the capture directory.
[[nodiscard]] std::filesystem::path cam_output_directory(const capture_directory_t& capture);

/// Writes the tables of every machine of the CAM directory `machines`.
void generate_cam_parquet_files(const std::filesystem::path& output_directory,
                                const cam::vm_uid_key_set<cam_database_reader_t>& machines,
                                percent_progress_monitor_factory_t& factory,
                                const cancellation_predicate_t& cancellation);

/// The CAM Parquet export task of report generation.
void export_cam_parquet(const capture_directory_t& capture, const capture_database_view_t& database,
                        percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis::report
