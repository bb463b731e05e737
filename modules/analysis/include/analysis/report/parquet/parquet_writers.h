#pragma once

// The four Parquet tables of the CAM export: view definitions, track
// definitions, jobs and job dependencies. Each writer collects rows in one
// column builder per column and writes them as one row group whenever 8192
// rows are pending; the last row group is written when the writer is closed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/utils/arrow_helpers.h"

namespace corlith::analysis::report {

/// Rows per row group of the CAM tables.
inline constexpr std::int64_t cam_parquet_batch_rows = 8192;

/// The colour name of a CAM colour code: the named codes by name, any other
/// "0x" and the low 24 bits in upper-case hexadecimal without leading zeros.
[[nodiscard]] std::string cam_colour_name(std::uint32_t code);

/// What the four writers share: the schema, the Parquet file writer and one
/// builder per column.
class parquet_cam_table_writer_t {
public:
    parquet_cam_table_writer_t(const std::filesystem::path& path, utils::parquet_schema_t columns);
    /// Warns "Parquet file writer hasn't been closed" when the file was not
    /// closed; the file is then not written.
    virtual ~parquet_cam_table_writer_t();
    parquet_cam_table_writer_t(const parquet_cam_table_writer_t&) = delete;
    parquet_cam_table_writer_t& operator=(const parquet_cam_table_writer_t&) = delete;

    /// Writes the pending rows as one row group.
    void write_pending_rows();
    /// Writes the pending rows and the table ("close parquet writer"), then
    /// puts the file in place ("close file output").
    void close();

    [[nodiscard]] bool is_open() const noexcept { return writer_ != nullptr; }
    [[nodiscard]] std::int64_t pending_rows() const noexcept { return pending_rows_; }
    [[nodiscard]] const utils::parquet_schema_t& schema() const noexcept { return *schema_; }

protected:
    utils::column_builder_t& column(std::size_t index) { return builders_[index]; }
    /// Counts the row whose values were appended; writes a batch at 8192.
    void row_appended();

private:
    std::shared_ptr<const utils::parquet_schema_t> schema_;
    /// The file being written: a temporary file until it is put in place.
    std::shared_ptr<parquet::output_file_t> output_;
    std::unique_ptr<parquet::table_writer_t> writer_;
    std::vector<utils::column_builder_t> builders_;
    std::int64_t pending_rows_ = 0;
};

/// "pw_cam_view_definitions.parquet".
class parquet_cam_view_def_writer_t final : public parquet_cam_table_writer_t {
public:
    explicit parquet_cam_view_def_writer_t(const std::filesystem::path& output_directory);
    void append_view_row(std::uint32_t view_uid, std::uint64_t process_utid, std::string_view name);
};

/// "pw_cam_track_definitions.parquet".
class parquet_cam_track_def_writer_t final : public parquet_cam_table_writer_t {
public:
    explicit parquet_cam_track_def_writer_t(const std::filesystem::path& output_directory);
    void append_track_row(std::uint32_t view_uid, std::optional<std::uint32_t> parent_track, std::uint32_t track_uid,
                          std::string_view name);
};

/// "pw_cam_jobs.parquet".
class parquet_cam_job_writer_t final : public parquet_cam_table_writer_t {
public:
    explicit parquet_cam_job_writer_t(const std::filesystem::path& output_directory);
    void append_job_row(std::uint64_t global_job_uid, std::uint32_t view_uid, std::uint32_t track, std::uint32_t job,
                        std::uint64_t timestamp, std::uint64_t duration, std::uint32_t colour, std::string_view name,
                        std::string_view detail_text);
};

/// "pw_cam_job_dependencies.parquet".
class parquet_cam_dependencies_writer_t final : public parquet_cam_table_writer_t {
public:
    explicit parquet_cam_dependencies_writer_t(const std::filesystem::path& output_directory);
    void append_dependencies_row(std::uint64_t global_job_uid, std::uint32_t view_uid, std::uint32_t job,
                                 std::optional<std::uint32_t> primary_dependency,
                                 std::span<const std::uint32_t> dependencies);
};

}  // namespace corlith::analysis::report
