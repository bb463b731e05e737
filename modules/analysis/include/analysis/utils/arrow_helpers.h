#pragma once

// The columnar output helpers every Parquet file of the analyser goes
// through: failed Parquet statuses raised as codec exceptions that name the
// step, column builders that collect one column's values, whole-table
// writes, row-batch sinks that flush their builders into a Parquet writer one
// batch at a time, the timeline output directory and snapshots of the child
// keys of a database directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_directory.h"
#include "core/codec/codec_exception.h"
#include "parquet/status.h"
#include "parquet/table_writer.h"

namespace corlith::analysis::utils {

/// The columns of a Parquet table, in order.
using parquet_schema_t = std::vector<parquet::column_spec_t>;

/// The operation text, ": " and the status text.
[[nodiscard]] std::string format_operation_failure(std::string_view operation, const parquet::status_t& status);

/// Throws codec_exception_t (code 0) with the failure text when `status`
/// failed.
void check_status_or_throw_codec_exception(const parquet::status_t& status, std::string_view operation);

template <typename T>
[[nodiscard]] std::shared_ptr<T> unwrap_shared_result_or_throw(parquet::result_t<std::shared_ptr<T>> result,
                                                               std::string_view operation) {
    check_status_or_throw_codec_exception(result.status(), operation);
    return result.take();
}

template <typename T>
[[nodiscard]] std::unique_ptr<T> unwrap_unique_result_or_throw(parquet::result_t<std::unique_ptr<T>> result,
                                                               std::string_view operation) {
    check_status_or_throw_codec_exception(result.status(), operation);
    return result.take();
}

/// The finished values of one column.
struct column_array_t {
    parquet::column_type_t type = parquet::column_type_t::int64;
    /// Integers, booleans and timestamps, as their 64-bit patterns.
    std::vector<std::uint64_t> integers;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint32_t>> lists;
    /// One entry per value: false for a null.
    std::vector<bool> valid;

    [[nodiscard]] std::size_t length() const noexcept { return valid.size(); }
};

/// Collects the values of one column of one type.
class column_builder_t {
public:
    explicit column_builder_t(parquet::column_type_t type) { array_.type = type; }

    parquet::status_t append_int32(std::int32_t value);
    parquet::status_t append_int64(std::int64_t value);
    parquet::status_t append_uint32(std::uint32_t value);
    parquet::status_t append_uint64(std::uint64_t value);
    parquet::status_t append_double(double value);
    parquet::status_t append_bool(bool value);
    parquet::status_t append_utf8(std::string_view value);
    parquet::status_t append_uint32_list(std::span<const std::uint32_t> values);
    parquet::status_t append_timestamp_us(std::int64_t micros);
    parquet::status_t append_null();

    [[nodiscard]] parquet::column_type_t type() const noexcept { return array_.type; }
    [[nodiscard]] std::size_t length() const noexcept { return array_.length(); }

    /// Hands the values over as an array and leaves the builder empty.
    parquet::result_t<std::shared_ptr<const column_array_t>> finish();

private:
    parquet::status_t expect(parquet::column_type_t type) const;

    column_array_t array_;
};

/// The finished array of `builder`; "finish arrow array" on failure.
[[nodiscard]] std::shared_ptr<const column_array_t> finish_arrow_array(column_builder_t& builder);

/// Appends the first `rows` rows of `arrays` (one per column of the writer)
/// to `writer`.
parquet::status_t append_arrays(parquet::table_writer_t& writer,
                                std::span<const std::shared_ptr<const column_array_t>> arrays, std::uint64_t rows);

/// Writes a whole table into a new file at `path` (replacing one there) in
/// one row group: creates the missing parent directories (a failure raises
/// std::filesystem::filesystem_error), then "open parquet output" and
/// "write parquet table". Schema and arrays are released before return.
void write_arrow_table_to_parquet(const std::filesystem::path& path, std::shared_ptr<const parquet_schema_t> schema,
                                  std::vector<std::shared_ptr<const column_array_t>> arrays,
                                  parquet::writer_properties_t properties = {});

/// One open Parquet file that takes rows through column builders and writes
/// them one batch at a time. Each batch of the sink's flush threshold is one
/// row group (the writer's row-group length).
class parquet_row_batch_sink {
public:
    /// Opens the file at `path`: creates the missing parent directories
    /// (std::filesystem::filesystem_error on failure), then "open parquet
    /// output" and "open parquet writer". `close_failure_text` starts the
    /// ERROR line of a failed close in the destructor.
    parquet_row_batch_sink(const std::filesystem::path& path, std::shared_ptr<const parquet_schema_t> schema,
                           parquet::writer_properties_t properties, std::string close_failure_text);
    ~parquet_row_batch_sink();
    parquet_row_batch_sink(const parquet_row_batch_sink&) = delete;
    parquet_row_batch_sink& operator=(const parquet_row_batch_sink&) = delete;

    [[nodiscard]] const parquet_schema_t& schema() const noexcept { return *schema_; }
    [[nodiscard]] column_builder_t& builder(std::size_t column) { return builders_.at(column); }
    [[nodiscard]] std::uint64_t pending_rows() const noexcept { return pending_rows_; }
    [[nodiscard]] bool is_open() const noexcept { return file_writer_ != nullptr; }
    [[nodiscard]] std::uint64_t flush_threshold() const noexcept { return flush_threshold_; }

    /// Counts one row whose values the writer appended to every builder;
    /// writes the batch when the threshold is reached.
    void row_appended();

private:
    friend void write_parquet_row_batch(parquet_row_batch_sink& sink);
    friend void close_parquet_writer(parquet_row_batch_sink& sink);

    std::shared_ptr<const parquet_schema_t> schema_;
    std::shared_ptr<parquet::output_file_t> output_;
    std::unique_ptr<parquet::table_writer_t> file_writer_;
    std::uint64_t pending_rows_ = 0;
    std::uint64_t flush_threshold_ = 8192;
    std::vector<column_builder_t> builders_;
    std::string close_failure_text_;
};

/// Writes the pending rows as one batch ("finish arrow array", "write parquet
/// row batch"); nothing when none are pending.
void write_parquet_row_batch(parquet_row_batch_sink& sink);

/// Flushes, then writes the file ("close parquet writer") and puts it in
/// place ("close parquet output"); a closed sink is left alone. Until then the file's data is in a
/// temporary file that goes with a sink that is not closed.
void close_parquet_writer(parquet_row_batch_sink& sink);

/// The value the 32-bit `thread` column of the timeline files stores for a
/// 64-bit thread id: all ones (no thread, system-wide) becomes 4294967295,
/// 0 to 4294967294 stay as they are; any other id fails the internal check
/// "parquet thread id exceeds uint32 range", so that 4294967295 in a file
/// always means system-wide.
[[nodiscard]] std::uint32_t to_parquet_thread_id(std::uint64_t thread);

/// The export directory of the capture joined with "timeline".
[[nodiscard]] std::filesystem::path timeline_output_directory(const capture_directory_t& capture);

/// A snapshot of the child keys of one directory of a database.
template <typename Key, typename Root>
struct db_key_set_t {
    const Root* root = nullptr;
    std::shared_ptr<const std::set<Key>> keys;
    std::uint64_t parent_id = 0;
};

namespace detail {
template <typename Key, typename Root, typename Map>
db_key_set_t<Key, Root> db_child_keys(const Root& root, const Map& map, std::uint64_t id) {
    auto keys = std::make_shared<std::set<Key>>();
    if (const auto children = map.find(id); children != map.end()) {
        for (const auto& entry : children->second) {
            keys->insert(static_cast<Key>(entry.first));
        }
    }
    return {&root, std::move(keys), id};
}
}  // namespace detail

/// The 32-bit keys of the child directories of directory `id` (an empty set
/// for an id without children).
template <typename Root>
[[nodiscard]] db_key_set_t<std::uint32_t, Root> db_child_directory_keys(const Root& root, std::uint64_t id) {
    return detail::db_child_keys<std::uint32_t>(root, root.tables().directories, id);
}

/// The 64-bit keys of the child streams of directory `id`.
template <typename Root>
[[nodiscard]] db_key_set_t<std::uint64_t, Root> db_child_stream_keys(const Root& root, std::uint64_t id) {
    return detail::db_child_keys<std::uint64_t>(root, root.tables().streams, id);
}

}  // namespace corlith::analysis::utils
