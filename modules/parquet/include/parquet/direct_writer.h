#pragma once

// Parquet tables of flat columns written directly, without DuckDB: each
// column is REQUIRED or OPTIONAL as its nullability says, texts are byte
// arrays with the STRING logical type, and timestamps are 64-bit integers
// with the TIMESTAMP logical type in microseconds, adjusted to UTC. Values
// are PLAIN-encoded in data pages of about a mebibyte, compressed as asked.
// A row group ends at the asked number of rows, or earlier at the first
// commit that takes its values to the asked number of bytes, so that the
// writer holds about one row group's bytes however wide the rows or long
// the texts. The file is written atomically through an `output_file_t`, as
// the table writer's.
//
// Rows are written in place, as with `table_writer_t`: `room_in_place` says
// how many rows the next step takes, `values_in_place` gives a fixed-width
// column's array for them, `texts_in_place` the texts of a text column in
// row order, `nulls_in_place` marks nulls, and `commit_in_place` makes the
// first rows of the room rows of the table (the texts of later rows go).
// The room's rows are bounded by the bytes of its fixed-width values (a wide
// table gets fewer); texts are held from the call that gives them, so a
// caller with long texts commits every few mebibytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parquet/status.h"
#include "parquet/table_writer.h"

namespace corlith::parquet {

struct direct_properties_t {
    /// No row group holds more rows than this.
    std::uint64_t row_group_length = 131072;
    /// A row group also ends at the first commit that takes its values (as
    /// written, before compression) to this many bytes.
    std::uint64_t row_group_bytes = std::uint64_t{64} << 20;
    compression_t compression = compression_t::none;
    /// Key-value metadata of the file, in this order.
    std::vector<std::pair<std::string, std::string>> key_value_metadata;
};

class direct_writer_t {
public:
    /// Opens a writer of `path` with an output file of its own, which `close`
    /// publishes. The columns may be int32, int64, timestamp_us_utc and utf8;
    /// column names and metadata keys must not contain a NUL character.
    [[nodiscard]] static result_t<std::unique_ptr<direct_writer_t>> open(const std::filesystem::path& path,
                                                                         std::vector<column_spec_t> columns,
                                                                         direct_properties_t properties = {});
    /// Opens a writer whose `close` completes the table in `output`; the
    /// caller publishes it.
    [[nodiscard]] static result_t<std::unique_ptr<direct_writer_t>> open(std::shared_ptr<output_file_t> output,
                                                                         std::vector<column_spec_t> columns,
                                                                         direct_properties_t properties = {});

    ~direct_writer_t();
    direct_writer_t(const direct_writer_t&) = delete;
    direct_writer_t& operator=(const direct_writer_t&) = delete;

    /// Rows the room takes from its first free row on (at least one).
    [[nodiscard]] result_t<std::size_t> room_in_place();
    /// The values of fixed-width column `column` in the room, an array of its
    /// type (std::int32_t, or std::int64_t for int64 and microseconds).
    [[nodiscard]] result_t<void*> values_in_place(std::size_t column, column_type_t type);
    /// The text of the next row of the room in text column `column`; it is
    /// copied. Texts must be UTF-8.
    status_t text_in_place(std::size_t column, std::string_view value);
    /// The texts of the next rows of the room in text column `column`, in
    /// row order: `text_in_place` of each in turn.
    status_t texts_in_place(std::size_t column, std::span<const std::string_view> values);
    /// The same with nulls among them, a flag for each text (its text
    /// unused where it is set).
    status_t texts_in_place(std::size_t column, std::span<const std::string_view> values,
                            std::span<const bool> nulls);
    /// Marks rows `first_row + k` of the room null in fixed-width column
    /// `column` where `nulls[k]` is set.
    status_t nulls_in_place(std::size_t column, std::size_t first_row, std::span<const bool> nulls);
    /// Makes the first `rows` rows of the room rows of the table; every text
    /// column must have had their texts.
    status_t commit_in_place(std::size_t rows);

    /// Writes the last row group and the footer and, for a writer that owns
    /// its output file, publishes it; a second call does nothing. On failure
    /// nothing is left under the final name by a writer of its own file.
    status_t close();

    /// The writer's failure, if any.
    [[nodiscard]] status_t status() const;
    [[nodiscard]] std::uint64_t rows() const noexcept;

    struct state_t;

private:
    explicit direct_writer_t(std::unique_ptr<state_t> state);

    std::unique_ptr<state_t> state_;
};

}  // namespace corlith::parquet
