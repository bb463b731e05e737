/*
 * Collects typed values into in-memory columns and writes them to Parquet files, either as a whole
 * table at once or batch by batch through a sink. Builders hold one column each and hand over
 * finished arrays, which append_arrays turns from columns into rows for the table writer. Both
 * routes create the parent directory, open an output, write, close the writer and only then
 * publish the output. Failed statuses from writing, closing and publishing become codec
 * exceptions. A sink's rows reach the file when its threshold is met, or at the latest when it is
 * closed.
 */
#include "analysis/utils/arrow_helpers.h"

#include <exception>
#include <utility>

#include "analysis/core/capture_layout.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::utils {

namespace fs = std::filesystem;
using parquet::column_type_t;
using parquet::status_t;

std::string format_operation_failure(std::string_view operation, const status_t& status) {
    std::string text(operation);
    text += ": ";
    text += status.text();
    return text;
}

// Bridges status results and exceptions: an ok status passes silently, anything else throws. The
// error code is the same for each failure, so the operation text is what tells one failed step
// from another.
void check_status_or_throw_codec_exception(const status_t& status, std::string_view operation) {
    if (!status.is_ok()) {
        throw codec_exception_t(codec_error_code_t::could_not_write_metadata_file,
                                format_operation_failure(operation, status));
    }
}

// ---------------------------------------------------------------------------
// Column builders

status_t column_builder_t::expect(column_type_t type) const {
    // The append methods call this before touching the array, so a value of the wrong type leaves
    // both the value list and the validity list unchanged.
    if (array_.type != type) {
        return status_t::error("Type error: the builder does not take values of this type");
    }
    return status_t::ok();
}

// Integer-like types share one list of 64-bit slots. Signed values are sign-extended on the way in
// and narrowed back by append_arrays: an int32 of -1 is stored as 0xFFFFFFFFFFFFFFFF and comes out
// as -1 again. The value and its validity flag must be pushed together, or later rows would read
// the wrong slot.
#define CORLITH_APPEND_INTEGER(method, value_type, column_type)            \
    status_t column_builder_t::method(value_type value) {                   \
        if (status_t s = expect(column_type); !s.is_ok()) {                 \
            return s;                                                       \
        }                                                                   \
        array_.integers.push_back(static_cast<std::uint64_t>(value));       \
        array_.valid.push_back(true);                                       \
        return status_t::ok();                                              \
    }

CORLITH_APPEND_INTEGER(append_int32, std::int32_t, column_type_t::int32)
CORLITH_APPEND_INTEGER(append_int64, std::int64_t, column_type_t::int64)
CORLITH_APPEND_INTEGER(append_uint32, std::uint32_t, column_type_t::uint32)
CORLITH_APPEND_INTEGER(append_uint64, std::uint64_t, column_type_t::uint64)
CORLITH_APPEND_INTEGER(append_bool, bool, column_type_t::boolean)
CORLITH_APPEND_INTEGER(append_timestamp_us, std::int64_t, column_type_t::timestamp_us_utc)
#undef CORLITH_APPEND_INTEGER

status_t column_builder_t::append_double(double value) {
    if (status_t s = expect(column_type_t::float64); !s.is_ok()) {
        return s;
    }
    array_.doubles.push_back(value);
    array_.valid.push_back(true);
    return status_t::ok();
}

status_t column_builder_t::append_utf8(std::string_view value) {
    if (status_t s = expect(column_type_t::utf8); !s.is_ok()) {
        return s;
    }
    array_.texts.emplace_back(value);
    array_.valid.push_back(true);
    return status_t::ok();
}

status_t column_builder_t::append_uint32_list(std::span<const std::uint32_t> values) {
    if (status_t s = expect(column_type_t::uint32_list); !s.is_ok()) {
        return s;
    }
    // The elements are copied into a list of their own, one list per row. An empty span gives a
    // valid empty list, which the validity flag keeps distinct from a null.
    array_.lists.emplace_back(values.begin(), values.end());
    array_.valid.push_back(true);
    return status_t::ok();
}

// The filler pushed here is never written out, because append_arrays tests the validity flag
// before it reads a value. The switch must pick the same list that the append method of that type
// uses.
status_t column_builder_t::append_null() {
    // A null keeps a slot in the column's value list, so the values of row i
    // are always at index i.
    switch (array_.type) {
        case column_type_t::float64:
            array_.doubles.push_back(0);
            break;
        case column_type_t::utf8:
            array_.texts.emplace_back();
            break;
        case column_type_t::uint32_list:
            array_.lists.emplace_back();
            break;
        // Integers of either width, booleans and timestamps all live in the integer list.
        default:
            array_.integers.push_back(0);
            break;
    }
    array_.valid.push_back(false);
    return status_t::ok();
}

// Hands the collected values over and leaves the builder empty but ready for the next batch.
parquet::result_t<std::shared_ptr<const column_array_t>> column_builder_t::finish() {
    auto finished = std::make_shared<column_array_t>(std::move(array_));
    // A moved-from array has no dependable contents, so it is replaced by a fresh one. The type
    // has to be restored from the finished array, otherwise expect would judge the next batch
    // against a default type.
    array_ = column_array_t{};
    array_.type = finished->type;
    return std::shared_ptr<const column_array_t>(std::move(finished));
}

std::shared_ptr<const column_array_t> finish_arrow_array(column_builder_t& builder) {
    return unwrap_shared_result_or_throw(builder.finish(), "finish arrow array");
}

status_t append_arrays(parquet::table_writer_t& writer, std::span<const std::shared_ptr<const column_array_t>> arrays,
                       std::uint64_t rows) {
    // All columns are checked before the first value is written, so a null or short column is
    // refused without leaving part of a table behind. A column longer than the row count is
    // accepted, and its surplus values are ignored.
    for (const auto& array : arrays) {
        if (array == nullptr || array->length() < rows) {
            return status_t::error("Invalid Input Error: a column holds fewer values than the table has rows");
        }
    }
    // The writer takes values row by row: one value or null per column, in column order, then
    // end_row. The first failure stops the loop, possibly in the middle of a row, so callers must
    // not go on to publish the output.
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (const auto& array : arrays) {
            const std::size_t i = static_cast<std::size_t>(r);
            status_t s;
            if (!array->valid[i]) {
                s = writer.append_null();
            } else {
                switch (array->type) {
                    case column_type_t::int32:
                        s = writer.append_int32(static_cast<std::int32_t>(array->integers[i]));
                        break;
                    case column_type_t::int64:
                        s = writer.append_int64(static_cast<std::int64_t>(array->integers[i]));
                        break;
                    case column_type_t::uint32:
                        s = writer.append_uint32(static_cast<std::uint32_t>(array->integers[i]));
                        break;
                    case column_type_t::uint64:
                        s = writer.append_uint64(array->integers[i]);
                        break;
                    case column_type_t::float64:
                        s = writer.append_double(array->doubles[i]);
                        break;
                    case column_type_t::boolean:
                        s = writer.append_bool(array->integers[i] != 0);
                        break;
                    case column_type_t::utf8:
                        s = writer.append_utf8(array->texts[i]);
                        break;
                    case column_type_t::uint32_list:
                        s = writer.append_uint32_list(array->lists[i]);
                        break;
                    case column_type_t::timestamp_us_utc:
                        s = writer.append_timestamp_us(static_cast<std::int64_t>(array->integers[i]));
                        break;
                }
            }
            if (!s.is_ok()) {
                return s;
            }
        }
        if (status_t s = writer.end_row(); !s.is_ok()) {
            return s;
        }
    }
    return status_t::ok();
}

namespace {

void create_parent_directories(const fs::path& path) {
    // Raises the file-system error of the path facility; nothing is written
    // then.
    fs::create_directories(path.parent_path());
}

}  // namespace

void write_arrow_table_to_parquet(const fs::path& path, std::shared_ptr<const parquet_schema_t> schema,
                                  std::vector<std::shared_ptr<const column_array_t>> arrays,
                                  parquet::writer_properties_t properties) {
    create_parent_directories(path);
    const std::uint64_t rows = arrays.empty() ? 0 : arrays.front()->length();
    // The whole table is one row group: the least allowed length that holds
    // every row.
    const std::uint64_t granularity = parquet::row_group_granularity();
    // Replaces the caller's row group length by rounding the row count up to a multiple of the
    // granularity. With a granularity of 1000, 2500 rows give (2500 + 999) / 1000 * 1000 = 3000,
    // while 0 to 1000 rows give 1000.
    properties.row_group_length = rows <= granularity ? granularity : (rows + granularity - 1) / granularity * granularity;
    const std::shared_ptr<parquet::output_file_t> output =
        unwrap_shared_result_or_throw(parquet::output_file_t::create(path), "open parquet output");
    auto writer = parquet::table_writer_t::open(output, *schema, std::move(properties));
    // One status carries through the remaining steps, and each step runs only if the previous one
    // succeeded. The writer's value is therefore not touched after a failed open, and a failed
    // write or close is never published.
    status_t written = writer.status();
    if (written.is_ok()) {
        written = append_arrays(*writer.value(), arrays, rows);
    }
    arrays.clear();
    schema.reset();
    if (written.is_ok()) {
        written = writer.value()->close();
    }
    if (written.is_ok()) {
        written = output->publish();
    }
    check_status_or_throw_codec_exception(written, "write parquet table");
}

// ---------------------------------------------------------------------------
// Row-batch sinks

parquet_row_batch_sink::parquet_row_batch_sink(const fs::path& path, std::shared_ptr<const parquet_schema_t> schema,
                                               parquet::writer_properties_t properties,
                                               std::string close_failure_text)
    : schema_(std::move(schema)),
      flush_threshold_(properties.row_group_length),
      close_failure_text_(std::move(close_failure_text)) {
    // Builders follow the schema's column order, which is also the order in which append_arrays
    // passes values to the writer.
    for (const auto& column : *schema_) {
        builders_.emplace_back(column.type);
    }
    create_parent_directories(path);
    output_ = unwrap_shared_result_or_throw(parquet::output_file_t::create(path), "open parquet output");
    file_writer_ = unwrap_unique_result_or_throw(parquet::table_writer_t::open(output_, *schema_, std::move(properties)),
                                                 "open parquet writer");
}

// Closing can throw, and an exception leaving a destructor would end the program, so it is logged
// instead. Code that must learn of a failed close has to call close_parquet_writer itself
// beforehand; after a successful close, the call here does nothing.
parquet_row_batch_sink::~parquet_row_batch_sink() {
    try {
        close_parquet_writer(*this);
    } catch (const std::exception& error) {
        CORLITH_LOG(error) << close_failure_text_ << error.what();
    }
}

// Call this once per row, after every builder has received its value or null. With a threshold of
// 1000, the 1000th call writes the batch and the count starts again from zero.
void parquet_row_batch_sink::row_appended() {
    ++pending_rows_;
    if (pending_rows_ >= flush_threshold_) {
        write_parquet_row_batch(*this);
    }
}

void write_parquet_row_batch(parquet_row_batch_sink& sink) {
    if (sink.pending_rows_ == 0) {
        return;
    }
    // The status passed here is always an error, so this branch throws and the writer is not
    // dereferenced below when it is null.
    if (sink.file_writer_ == nullptr) {
        check_status_or_throw_codec_exception(status_t::error("Invalid Input Error: the writer is closed"),
                                              "write parquet row batch");
    }
    std::vector<std::shared_ptr<const column_array_t>> arrays;
    arrays.reserve(sink.builders_.size());
    for (auto& builder : sink.builders_) {
        // Finishing empties the builder, so from here on the batch exists only in these arrays.
        arrays.push_back(finish_arrow_array(builder));
    }
    status_t written = append_arrays(*sink.file_writer_, arrays, sink.pending_rows_);
    if (written.is_ok()) {
        written = sink.file_writer_->flush();
    }
    check_status_or_throw_codec_exception(written, "write parquet row batch");
    // Reached only after a successful write. After a failure the count stays while the builders
    // are already empty, so a further attempt is refused by the length check in append_arrays.
    sink.pending_rows_ = 0;
}

// A null writer marks the sink as closed, which makes repeated calls harmless. Pending rows must
// go out before the writer is closed, and the writer is reset last, so a sink whose close failed
// still counts as open.
void close_parquet_writer(parquet_row_batch_sink& sink) {
    if (sink.file_writer_ == nullptr) {
        return;
    }
    write_parquet_row_batch(sink);
    check_status_or_throw_codec_exception(sink.file_writer_->close(), "close parquet writer");
    // The output is finished by putting the written file in place.
    check_status_or_throw_codec_exception(sink.output_->publish(), "close parquet output");
    sink.file_writer_.reset();
}

std::uint32_t to_parquet_thread_id(std::uint64_t thread) {
    constexpr std::uint64_t system_wide = ~std::uint64_t{0};
    constexpr std::uint64_t all_ones_32 = 0xFFFFFFFFULL;
    if (thread == system_wide) {
        return static_cast<std::uint32_t>(all_ones_32);
    }
    // The 64-bit all-ones value has already been mapped to its 32-bit counterpart, so that result
    // is reserved. An id of 4294967295 is therefore rejected although it would fit, while
    // 4294967294 passes unchanged.
    if (thread >= all_ones_32) {
        CORLITH_FAIL("parquet thread id exceeds uint32 range");
    }
    return static_cast<std::uint32_t>(thread);
}

fs::path timeline_output_directory(const capture_directory_t& capture) {
    return export_timeline_path(capture);
}

}  // namespace corlith::analysis::utils
