#pragma once

// The Parquet file of one raw timeline series: every value goes straight into
// the table writer's current vector of rows (its in-place rows), or, for all
// of a file's rows from one source, into the vectors of the COPY that writes
// the file, with no column builders and no call per value in between. The row
// groups, the file and the failure texts are those of a row-batch sink of the
// same schema.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "analysis/utils/arrow_helpers.h"
#include "parquet/status.h"
#include "parquet/table_writer.h"

namespace corlith::analysis::report {

class raw_parquet_file_t {
public:
    /// Creates the missing parent directories (std::filesystem::
    /// filesystem_error on failure) and opens the file ("open parquet
    /// output", "open parquet writer"), 8192 rows to a row group.
    /// `close_failure_text` starts the ERROR line of a failed close in the
    /// destructor.
    raw_parquet_file_t(const std::filesystem::path& path, const utils::parquet_schema_t& schema,
                       std::string close_failure_text);
    ~raw_parquet_file_t();
    raw_parquet_file_t(const raw_parquet_file_t&) = delete;
    raw_parquet_file_t& operator=(const raw_parquet_file_t&) = delete;

    /// The values of the current row, in column order, written in place
    /// into the writer's current vector of rows; a refused value (of another
    /// type than its column's, a null in a column that is not nullable, a
    /// value past the last column, any value once the file is closed or has
    /// failed) raises "write parquet row batch".
    void int64(std::int64_t value) { put(parquet::column_type_t::int64, value); }
    void uint64(std::uint64_t value) { put(parquet::column_type_t::uint64, value); }
    void uint32(std::uint32_t value) { put(parquet::column_type_t::uint32, value); }
    void null();
    /// A whole row at once, its values in column order: std::int64_t,
    /// std::uint64_t or std::uint32_t for the columns of those types. The
    /// types are checked once for the row, not value by value; a refusal is
    /// that of the values one by one.
    template <typename... T>
    void row(T... values) {
        if (column_ != 0 || sizeof...(T) != types_.size() || !row_types_match<T...>()) [[unlikely]] {
            (put(type_of<T>(), values), ...);
            end_row();
            return;
        }
        void* const* arrays = values_.data();
        const std::size_t at = row_;
        std::size_t column = 0;
        ((static_cast<T*>(arrays[column++])[at] = values), ...);
        if (++row_ == room_) {
            next_room();
        }
    }
    /// The free rows of the room, as one array per column from its first
    /// free row on, for a caller that fills many rows in one go: `T` are the
    /// columns' types in column order (as for `row`), checked once for the
    /// room. Refused (raising "write parquet row batch") while a row is begun
    /// by values, for other types or another number of them, and once the
    /// file is closed or has failed.
    template <typename... T>
    struct room_t {
        std::tuple<T*...> columns;
        /// At least one.
        std::size_t rows = 0;
    };
    template <typename... T>
    [[nodiscard]] room_t<T...> room() {
        if (column_ != 0 || types_.empty() || sizeof...(T) != types_.size() || !row_types_match<T...>()) [[unlikely]] {
            refuse_room({type_of<T>()...});
        }
        std::size_t column = 0;
        return {{(static_cast<T*>(values_[column++]) + row_)...}, room_ - row_};
    }
    /// Makes the first `rows` rows of `room()` rows of the file; a room they
    /// fill goes to the writer (its arrays with it: the next rows go into
    /// those of the next `room()`). More rows than the room has, or rows
    /// while a row is begun by values or once the file is closed or has
    /// failed, are refused as `room()` is.
    void fill(std::size_t rows) {
        if (column_ != 0 || types_.empty() || rows > room_ - row_) [[unlikely]] {
            refuse_fill(rows);
        }
        row_ += rows;
        if (row_ == room_) {
            next_room();
        }
    }

    /// Closes the file as `close` does with the rows `fill` makes, `T` the
    /// columns' types as for `room`: `fill(room)` gets the columns' arrays
    /// for `room.rows` rows and gives how many it filled, all of them but at
    /// the end (fewer, none included, ends the rows). With no rows taken
    /// yet, the rows go straight into the writer's COPY, with no room of the
    /// writer's in between; else a room at a time. Refused as `room` is; a
    /// `fill` that raises gives the file up, and the close raises that the
    /// rows' source failed, with the failure's text.
    template <typename... T, typename Fill>
    void close_with_rows(Fill&& fill) {
        if (column_ != 0 || types_.empty() || sizeof...(T) != types_.size() || !row_types_match<T...>()) [[unlikely]] {
            refuse_room({type_of<T>()...});
        }
        if (row_ == 0 && writer_->rows() == 0) {
            const std::function<std::size_t(void* const*, std::size_t)> source = [&fill](void* const* values,
                                                                                         std::size_t rows) {
                std::size_t column = 0;
                return static_cast<std::size_t>(fill(room_t<T...>{{static_cast<T*>(values[column++])...}, rows}));
            };
            close_from(source);
            return;
        }
        for (;;) {
            const room_t<T...> free = room<T...>();
            std::size_t filled = 0;
            try {
                filled = std::min(static_cast<std::size_t>(fill(free)), free.rows);
            } catch (const std::exception& error) {
                give_up_source(error.what());
            }
            this->fill(filled);
            if (filled < free.rows) {
                break;
            }
        }
        close();
    }

    /// Ends the row; the rows go to the writer a vector at a time, and its
    /// failure (a full disk, say) raises "write parquet row batch".
    void end_row() {
        if (column_ != types_.size()) [[unlikely]] {
            refuse_end_row();
        }
        column_ = 0;
        if (++row_ == room_) {
            next_room();
        }
    }

    /// Raises the writer's failure ("write parquet row batch") when rows are
    /// pending, completes the file ("close parquet writer") and puts it in
    /// place ("close parquet output"); a closed file is left alone.
    void close();

private:
    template <typename T>
    static constexpr parquet::column_type_t type_of() {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            return parquet::column_type_t::int64;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return parquet::column_type_t::uint64;
        } else {
            static_assert(std::is_same_v<T, std::uint32_t>, "a raw file takes 64-bit and unsigned 32-bit integers");
            return parquet::column_type_t::uint32;
        }
    }

    template <typename... T>
    [[nodiscard]] bool row_types_match() const {
        std::size_t column = 0;
        return ((types_[column++] == type_of<T>()) && ...);
    }

    template <typename T>
    void put(parquet::column_type_t type, T value) {
        if (column_ >= types_.size() || types_[column_] != type) [[unlikely]] {
            refuse(type);
        }
        static_cast<T*>(values_[column_])[row_] = value;
        ++column_;
    }

    /// Commits the rows of the room and takes the next one.
    void next_room();
    /// Takes the writer's room and the columns' arrays in it.
    void take_room();
    [[noreturn, gnu::cold]] void refuse(parquet::column_type_t type);
    [[noreturn, gnu::cold]] void refuse_end_row();
    [[noreturn, gnu::cold]] void refuse_room(std::initializer_list<parquet::column_type_t> types);
    [[noreturn, gnu::cold]] void refuse_fill(std::size_t rows);
    [[noreturn, gnu::cold]] void give_up_source(std::string_view failure);
    /// `close` with the rows of `source`, through the writer's COPY.
    void close_from(const std::function<std::size_t(void* const*, std::size_t)>& source);
    /// Gives the file up after `failure`: the writer and its temporary file
    /// go, every later value is refused with `failure`, and so is the close.
    void stop(parquet::status_t failure);
    /// Raises a failure of the writer after giving the file up.
    void check_or_stop(const parquet::status_t& status, std::string_view operation);
    static void check(const parquet::status_t& status) {
        if (!status.is_ok()) [[unlikely]] {
            utils::check_status_or_throw_codec_exception(status, "write parquet row batch");
        }
    }

    std::filesystem::path path_;
    std::shared_ptr<parquet::output_file_t> output_;
    std::unique_ptr<parquet::table_writer_t> writer_;
    /// The types of the columns that take values; empty once the file is
    /// closed or has failed.
    std::vector<parquet::column_type_t> types_;
    /// Each column's values in the writer's room, from its first free row.
    std::vector<void*> values_;
    /// Rows of the room, the row being filled and its next column.
    std::size_t room_ = 0;
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    parquet::status_t failure_;
    std::string close_failure_text_;
};

}  // namespace corlith::analysis::report
