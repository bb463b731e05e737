#pragma once

// Parquet tables written through DuckDB. A writer takes rows one value at a
// time into DuckDB data chunks of one vector of rows each, and one COPY of
// the process's DuckDB instance pulls them as they fill and writes the file
// row group by row group: row groups of exactly the asked length in insertion
// order, the asked compression and the key-value metadata in the given order.
// The COPY runs on a thread of the writer's own from the first full vector
// on, and the writer keeps only a few vectors queued for it, so memory stays
// within a few row groups however many rows come. A sorted table is the
// exception: DuckDB's sort holds its rows (and spills them to disk beyond
// its memory limit) until close.
//
// Files are written atomically: the data goes to a temporary file beside the
// final one (mode 0600 until it is complete, then 0644) that is renamed into
// place at close. A writer that fails or is destroyed unclosed removes its
// temporary file; one left behind by a killed process is removed by the next
// writer of the same file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parquet/status.h"
#include "quarv-engine/util/fd/fd.h"

namespace corlith::parquet {

enum class column_type_t {
    int32,
    int64,
    uint32,
    uint64,
    float64,
    boolean,
    utf8,
    /// A list of uint32 values (its element field is named "element").
    uint32_list,
    /// Microseconds since the epoch, marked as adjusted to UTC.
    timestamp_us_utc,
};

struct column_spec_t {
    std::string name;
    column_type_t type = column_type_t::int64;
    /// A column that is not nullable refuses nulls ("null value for
    /// non-nullable column <name>"); DuckDB writes every column as OPTIONAL.
    bool nullable = true;
};

enum class compression_t {
    none,
    zstd,
    snappy,
};

struct writer_properties_t {
    /// Every row group holds this many rows except the last. DuckDB ends a
    /// row group only between vectors of rows, so the length must be a
    /// multiple of its vector size (2048; `row_group_granularity`).
    std::uint64_t row_group_length = 8192;
    compression_t compression = compression_t::none;
    /// Key-value metadata of the file, in this order.
    std::vector<std::pair<std::string, std::string>> key_value_metadata;
    /// When not empty, the rows are written sorted by these columns,
    /// ascending, the first one deciding first (texts in byte order); else in
    /// insertion order; `open` fails for a name that is not a column. The
    /// sort holds every row until close, spilling to disk beyond DuckDB's
    /// memory limit.
    std::vector<std::string> order_by;
    /// Columns that take values and may be sorted by, but are left out of
    /// the file (such as an input ordinal that makes a sort stable).
    std::vector<std::string> unwritten_columns;
    /// When true, the writer fills whole row groups and hands each to DuckDB
    /// as one batch, so that the instance's threads (`engine_settings_t`)
    /// can encode several at a time while the file takes them in order. It
    /// holds about a row group more than a writer without it (two once the
    /// table passes half a row group: the next one's memory is made ready
    /// on a thread of its own while one fills), and "at least one" room in
    /// place is up to the rest of the row group.
    bool whole_row_groups = false;
};

/// The row-group lengths a writer takes are multiples of this.
[[nodiscard]] std::uint64_t row_group_granularity() noexcept;

/// Settings of the process's DuckDB instance; they apply when the instance is
/// created, that is before the first writer or reader opens.
struct engine_settings_t {
    /// DuckDB's memory limit, in DuckDB's notation ("512MiB", "64MB").
    std::string memory_limit = "512MiB";
    /// DuckDB's threads. With one, every COPY runs on the thread that runs
    /// its statement. With more, a COPY whose rows come in batches (those of
    /// writers with whole row groups, and sorted tables, which are sorted
    /// into a temporary table first and take row groups longer than DuckDB's
    /// table row groups of 122880 rows only; `open` refuses shorter ones)
    /// encodes several row groups at a time and writes the same file, save
    /// one case: the COPY on one thread ends a row group early once its rows
    /// take 1 KiB each on average in DuckDB's memory, and the batched one
    /// does not.
    unsigned threads = 1;
};

/// Changes the settings of the instance not yet created; false when the
/// instance exists already. The environment variable
/// LUMETRA_PARQUET_MEMORY_LIMIT, when set, overrides the memory limit.
bool configure_engine(engine_settings_t settings);

/// Why a text column refuses `text`, in the words of the writer's refusal:
/// texts must be UTF-8 (no sequence cut short, no stray continuation byte,
/// no overlong form, surrogate or code point above U+10FFFF); empty for a
/// text it takes.
[[nodiscard]] std::string_view utf8_failure(std::string_view text) noexcept;

/// Whether every byte of `text` is ASCII.
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

/// The file a table is written to: a temporary file beside `path` (mode
/// 0600, locked while this object lives, under the writers' shared
/// temporary name, util/fd/rename.h) that `publish` puts in place.
class output_file_t {
public:
    /// Creates the missing parent directories, removes the temporary files
    /// that killed writers of the same file left, and creates this one's.
    [[nodiscard]] static result_t<std::shared_ptr<output_file_t>> create(const std::filesystem::path& path);

    /// Removes the temporary file unless it was published.
    ~output_file_t();
    output_file_t(const output_file_t&) = delete;
    output_file_t& operator=(const output_file_t&) = delete;

    /// Syncs the written file, makes it readable by all (0644) and renames it
    /// to `path`; a second call does nothing.
    status_t publish();

    /// A second descriptor of the temporary file, for a writer of its own:
    /// the same file whatever its name is made to reach meanwhile, emptied
    /// and at its start. -1 with errno set on failure.
    [[nodiscard]] int open_for_writing() const noexcept;

    /// Starts writing the file's data written so far to the disk, without
    /// waiting for it, so that the sync of `publish` has less left to do.
    void start_writeback() const noexcept;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] const std::filesystem::path& temporary_path() const noexcept { return temporary_; }
    [[nodiscard]] bool is_published() const noexcept { return published_; }

private:
    output_file_t(std::filesystem::path path, lumetra::util::UniqueFd directory, std::string temporary_name,
                  lumetra::util::UniqueFd fd);

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    std::string temporary_name_;       // its name in the folder
    lumetra::util::UniqueFd directory_;  // the folder of both names, opened once
    lumetra::util::UniqueFd fd_;
    bool published_ = false;
};

class table_writer_t {
public:
    /// Opens a writer of `path` with an output file of its own, which
    /// `close` publishes.
    [[nodiscard]] static result_t<std::unique_ptr<table_writer_t>> open(const std::filesystem::path& path,
                                                                        std::vector<column_spec_t> columns,
                                                                        writer_properties_t properties = {});
    /// Opens a writer whose `close` writes the table into `output`; the
    /// caller publishes it.
    [[nodiscard]] static result_t<std::unique_ptr<table_writer_t>> open(std::shared_ptr<output_file_t> output,
                                                                        std::vector<column_spec_t> columns,
                                                                        writer_properties_t properties = {});

    ~table_writer_t();
    table_writer_t(const table_writer_t&) = delete;
    table_writer_t& operator=(const table_writer_t&) = delete;

    /// One value of the current row, in column order; the value's type must
    /// be the column's type.
    status_t append_int32(std::int32_t value);
    status_t append_int64(std::int64_t value);
    status_t append_uint32(std::uint32_t value);
    status_t append_uint64(std::uint64_t value);
    status_t append_double(double value);
    status_t append_bool(bool value);
    status_t append_utf8(std::string_view value);
    status_t append_uint32_list(std::span<const std::uint32_t> values);
    status_t append_timestamp_us(std::int64_t micros);
    status_t append_null();
    /// Ends the current row; every column must have had its value.
    status_t end_row();

    /// Rows written in place, straight into the writer's current vector of
    /// rows (or row group, with whole row groups), for callers that fill
    /// many rows: `room_in_place` says how many rows fit from the first free
    /// row on (at least one); `values_in_place` gives a fixed-width column's
    /// values there as an array of its type (std::int32_t, std::int64_t,
    /// std::uint32_t, std::uint64_t, double, bool, and std::int64_t
    /// microseconds for a timestamp); `text_in_place` gives a text column
    /// the text of its next row of the room, the rows in order from the
    /// room's first (lists take values by append only); the caller fills
    /// whole rows, marks nulls with `null_in_place`, and `commit_in_place`
    /// makes the first `rows` of the room rows of the table, each with its
    /// texts (those of later rows go). A commit that fills the vector hands
    /// it over, and the arrays of the former room are gone. No row may be
    /// in progress by append meanwhile, and a row appended drops the texts
    /// of rows not committed; the refusals are those of the appends, and
    /// fail the writer the same way.
    [[nodiscard]] result_t<std::size_t> room_in_place();
    [[nodiscard]] result_t<void*> values_in_place(std::size_t column, column_type_t type);
    /// The text of the next row of the room in text column `column`.
    status_t text_in_place(std::size_t column, std::string_view value);
    /// The texts of the next rows of the room in text column `column`, in
    /// row order: `text_in_place` of each in turn, in one call.
    status_t texts_in_place(std::size_t column, std::span<const std::string_view> values);
    /// The same with nulls among them: the next rows' texts, each row null
    /// where `nulls` says so (its text unused), as `text_in_place` or
    /// `null_in_place` of each in turn; `nulls` has a flag for each text.
    status_t texts_in_place(std::size_t column, std::span<const std::string_view> values,
                            std::span<const bool> nulls);
    /// Marks row `row` of the room (or, with `null` false, unmarks it) as
    /// null in `column`; its value becomes zero (in a text column, the empty
    /// text of its next row, which `row` must be).
    status_t null_in_place(std::size_t column, std::size_t row, bool null = true);
    /// `null_in_place(column, first_row + k, nulls[k])` of each row in turn.
    status_t nulls_in_place(std::size_t column, std::size_t first_row, std::span<const bool> nulls);
    status_t commit_in_place(std::size_t rows);

    /// Closes the writer as `close` does with the rows `fill` makes, written
    /// straight into the COPY's own vectors of rows (no vector of the
    /// writer's, no queue and no thread of its own in between), for a table
    /// of fixed-width columns that has no rows yet and no whole row groups.
    /// `fill(values, rows)` runs on the COPY's thread while the call waits
    /// (the calling thread itself with one DuckDB thread): it gets each
    /// column's array for `rows` rows (as `values_in_place` gives them, all
    /// rows valid) and gives how many it filled, all of them but at the end:
    /// fewer (none included) ends the table. A `fill` that raises fails the
    /// writer ("the rows' source failed: " and the failure), as does a
    /// table that does not qualify.
    status_t close_with_rows(const std::function<std::size_t(void* const* values, std::size_t rows)>& fill);

    /// The writer's failure, if any. Rows go to the file a whole vector at a
    /// time whether or not a caller flushes, which keeps the row groups
    /// exact; a failure of the file's writing (a full disk, say) comes with
    /// `close`, and the rows after it are dropped.
    status_t flush();
    /// Writes the rows still queued into the output file and completes it,
    /// and publishes the file when the writer owns it; a second call does
    /// nothing. On failure a file of the writer's own is removed and nothing
    /// is left under the final name (an existing file there stays as it was).
    status_t close();

    [[nodiscard]] bool is_open() const noexcept;
    [[nodiscard]] std::uint64_t rows() const noexcept;
    [[nodiscard]] const std::vector<column_spec_t>& columns() const noexcept;
    [[nodiscard]] const std::filesystem::path& path() const noexcept;

    struct state_t;

private:
    explicit table_writer_t(std::unique_ptr<state_t> state);

    std::unique_ptr<state_t> state_;
};

/// A query result with every value as DuckDB's text of it (no value for
/// NULL).
struct text_table_t {
    std::vector<std::string> names;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

/// Runs `sql` on a connection of the process's instance.
[[nodiscard]] result_t<text_table_t> query_text(const std::string& sql);

/// Every row of a Parquet file as texts.
[[nodiscard]] result_t<text_table_t> read_parquet_text(const std::filesystem::path& path);

/// `text` as an SQL string literal.
[[nodiscard]] std::string sql_string_literal(std::string_view text);

}  // namespace corlith::parquet
