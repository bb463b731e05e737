/*
 * Turns rows given one value at a time into a Parquet file, by feeding them to a DuckDB COPY. Open
 * checks the input, builds the COPY's text over a registered row stream or an Arrow stream,
 * prepares it and readies the first chunk. Appends fill the columns of the current row from left
 * to right, and end_row counts the row and hands a full chunk over. Close hands over the rest,
 * marks the stream finished and then waits for the COPY or runs it itself. All of this works on
 * one state object, whose recorded failure is returned by the later calls.
 */
#include "parquet/table_writer.h"

#include <duckdb.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "writer_state.h"

// Opening a writer, appending rows one value at a time, and closing it; the
// rows filled in place are in table_writer_in_place.cpp.

namespace corlith::parquet {

namespace fs = std::filesystem;

namespace {

// Both opens run this check. With vectors of 2048 rows, a length of 122880 passes as 60 vectors,
// while 100000 leaves a remainder and is refused, as is 0.
status_t check_row_group_length(const writer_properties_t& properties) {
    // DuckDB's Parquet writer closes a row group only between its vectors of
    // rows, so only whole numbers of vectors give exact row groups.
    const std::uint64_t vector_size = row_group_granularity();
    if (properties.row_group_length == 0 || properties.row_group_length % vector_size != 0) {
        return status_t::error("Invalid Input Error: the row-group length must be a positive multiple of " +
                               std::to_string(vector_size) + ", not " +
                               std::to_string(properties.row_group_length));
    }
    return status_t::ok();
}

}  // namespace

table_writer_t::table_writer_t(std::unique_ptr<state_t> state) : state_(std::move(state)) {}

// Defined here rather than in the header because unique_ptr needs the complete state_t to delete
// it, which writer_state.h provides.
table_writer_t::~table_writer_t() = default;

result_t<std::unique_ptr<table_writer_t>> table_writer_t::open(const fs::path& path, std::vector<column_spec_t> columns,
                                                               writer_properties_t properties) {
    // The second open checks the length again, but checking it here as well means that a bad
    // length is refused before the output file is created.
    if (status_t checked = check_row_group_length(properties); !checked.is_ok()) {
        return checked;
    }
    auto output = output_file_t::create(path);
    if (!output.is_ok()) {
        return output.status();
    }
    auto opened = open(output.take(), std::move(columns), std::move(properties));
    if (opened.is_ok()) {
        // Set only when the writer made the output itself from a path. With the other open the
        // caller brings the output and may share it, so the flag stays as it was.
        opened.value()->state_->owns_output = true;
    }
    return opened;
}

result_t<std::unique_ptr<table_writer_t>> table_writer_t::open(std::shared_ptr<output_file_t> output,
                                                               std::vector<column_spec_t> columns,
                                                               writer_properties_t properties) {
    if (output == nullptr) {
        return status_t::error("Invalid Input Error: no output file");
    }
    if (columns.empty()) {
        return status_t::error("Invalid Input Error: a Parquet table needs at least one column");
    }
    // This open can be called directly, without the one that takes a path, so it can't rely on
    // that one's check.
    if (status_t checked = check_row_group_length(properties); !checked.is_ok()) {
        return checked;
    }
    // Names reach DuckDB inside statement texts, which end at a NUL.
    for (const column_spec_t& column : columns) {
        if (column.name.find('\0') != std::string::npos) {
            return status_t::error("Invalid Input Error: column name " + sql_string_literal(column.name) +
                                   " contains a NUL character");
        }
    }
    if (status_t unique = check_unique_names(columns); !unique.is_ok()) {
        return unique;
    }
    // Only the keys are checked for a NUL, since they go into the statement as plain string
    // literals; the values go in through sql_text_expression instead.
    for (const auto& [key, value] : properties.key_value_metadata) {
        if (key.find('\0') != std::string::npos) {
            return status_t::error("Invalid Input Error: metadata key " + sql_string_literal(key) +
                                   " contains a NUL character");
        }
    }
    // The select list keeps the order of the columns and leaves out the unwritten ones: a, b and c
    // with b unwritten give "a", "c". An unwritten column is still part of each row and of the row
    // source, so its values must be appended, and order_by may sort by it.
    std::string selected;
    for (const column_spec_t& column : columns) {
        const auto& unwritten = properties.unwritten_columns;
        if (std::find(unwritten.begin(), unwritten.end(), column.name) == unwritten.end()) {
            selected += (selected.empty() ? "" : ", ") + quoted_identifier(column.name);
        }
    }
    if (selected.empty()) {
        return status_t::error("Invalid Input Error: a Parquet table needs at least one written column");
    }

    // The parameters are moved into the state here, so the code below must read columns,
    // properties and output through the state. The state lives on the heap, which keeps the
    // address of its stream the same when the unique_ptr is moved into the writer.
    auto state = std::make_unique<state_t>();
    state->columns = std::move(columns);
    state->properties = std::move(properties);
    state->output = std::move(output);
    for (const column_spec_t& column : state->columns) {
        state->stream.names.push_back(column.name);
        state->stream.types.push_back(logical_type(column.type));
    }
    state->slots.resize(state->columns.size());
    state->room_texts.resize(state->columns.size());
    for (const column_spec_t& column : state->columns) {
        state->has_list = state->has_list || column.type == column_type_t::uint32_list;
    }

    if (status_t connected = state->connection.connect(); !connected.is_ok()) {
        return connected;
    }
    // The stream must be registered before the statement is prepared, because preparing binds the
    // table function, and the bind looks the stream up by this id.
    state->stream_id = streams().add(&state->stream);
    std::string rows_source = std::string(rows_function_name) + "(" + std::to_string(state->stream_id) + "::UBIGINT)";
    if (state->properties.whole_row_groups) {
        // The batches come through DuckDB's Arrow scan, whose batches are in
        // the order of the stream.
        state->whole = true;
        // One batch holds exactly one row group, so a batch is full, and is handed over, just when
        // its row group is complete.
        state->chunk_capacity = state->properties.row_group_length;
        state->pool = std::make_shared<arrow_pool_t>();
        state->stream.specs = state->columns;
        ArrowArrayStream& arrow = state->stream.arrow;
        arrow.get_schema = arrow_get_schema;
        arrow.get_next = arrow_get_next;
        arrow.get_last_error = arrow_get_last_error;
        arrow.release = arrow_release_stream;
        // The Arrow callbacks get nothing but the ArrowArrayStream, so they reach the queue of
        // batches through this pointer.
        arrow.private_data = &state->stream;
        // The id keeps the names of several writers apart, such as lumetra_writer_rows_7 for
        // stream 7. The scan is registered under the bare name, and the name is quoted only
        // afterwards for use in the statement text.
        rows_source = std::string(rows_function_name) + "_" + std::to_string(state->stream_id);
        if (duckdb_arrow_scan(state->connection.get(), rows_source.c_str(),
                              reinterpret_cast<duckdb_arrow_stream>(&arrow)) != DuckDBSuccess) {
            return status_t::error("cannot scan the rows of a Parquet table");
        }
        rows_source = quoted_identifier(rows_source);
    }
    // Keys a and b give ORDER BY "a" ASC, "b" ASC. With no keys the text stays empty, which the
    // code below also takes as the sign of an unsorted table.
    std::string order;
    for (const std::string& key : state->properties.order_by) {
        order += (order.empty() ? " ORDER BY " : ", ") + quoted_identifier(key) + " ASC";
    }
    const writer_properties_t& p = state->properties;
    // The COPY writes to the temporary path of the output file, so DuckDB is told not to put a
    // temporary file of its own in between. The target is kept apart from the query because the
    // COPY of a sorted table uses the same one.
    std::string target = " TO " + sql_string_literal(state->output->temporary_path().string()) +
                         " (FORMAT parquet, USE_TMP_FILE false, ROW_GROUP_SIZE " + std::to_string(p.row_group_length) +
                         ", COMPRESSION " + compression_name(p.compression);
    if (!p.key_value_metadata.empty()) {
        target += ", KV_METADATA {";
        bool first = true;
        for (const auto& [key, value] : p.key_value_metadata) {
            target += (first ? "" : ", ") + sql_string_literal(key) + ": " + sql_text_expression(value);
            first = false;
        }
        target += "}";
    }
    target += ")";
    std::string copy = "COPY (SELECT " + selected + " FROM " + rows_source + order + ")" + target;
    if (!order.empty() && engine().threads() > 1) {
        // The COPY of a sorted query on several threads takes a batch of the
        // sort's rows as a row group when it is within a vector of the asked
        // length. The rows go through a table instead, whose COPY cuts row
        // groups of exactly the asked length from the table's when these are
        // shorter (the table's last one may be within a vector of it only
        // when the asked length is short).
        if (p.row_group_length <= sorted_table_row_group_rows) {
            return status_t::error("Invalid Input Error: a sorted table on several threads takes row groups "
                                   "longer than " + std::to_string(sorted_table_row_group_rows) + " rows, not " +
                                   std::to_string(p.row_group_length));
        }
        // The sorted case needs two statements. The one prepared below creates the table, while
        // the COPY that reads it is kept as text, since it can't be bound before the table exists.
        // The id in the table's name keeps it apart from those of other writers.
        state->sorted_table = quoted_identifier(std::string(rows_function_name) + "_sorted_" +
                                                std::to_string(state->stream_id));
        state->copy_of_sorted_table = "COPY " + state->sorted_table + target;
        copy = "CREATE TEMP TABLE " + state->sorted_table + " AS SELECT " + selected + " FROM " + rows_source + order;
    }
    // Preparing binds the statement, so a column the properties name that
    // the table lacks fails the open.
    if (duckdb_prepare(state->connection.get(), copy.c_str(), &state->copy) != DuckDBSuccess) {
        // A failed prepare still leaves a statement object behind, and the reason is read from it,
        // such as an ORDER BY column that does not exist.
        const char* error = duckdb_prepare_error(state->copy);
        return status_t::error(error != nullptr ? error : "cannot prepare the COPY of a Parquet table");
    }
    state->begin_chunk();
    return std::unique_ptr<table_writer_t>(new table_writer_t(std::move(state)));
}

status_t table_writer_t::append_int32(std::int32_t value) {
    return state_->put(column_type_t::int32, value);
}

status_t table_writer_t::append_int64(std::int64_t value) {
    return state_->put(column_type_t::int64, value);
}

status_t table_writer_t::append_uint32(std::uint32_t value) {
    return state_->put(column_type_t::uint32, value);
}

status_t table_writer_t::append_uint64(std::uint64_t value) {
    return state_->put(column_type_t::uint64, value);
}

status_t table_writer_t::append_double(double value) {
    return state_->put(column_type_t::float64, value);
}

status_t table_writer_t::append_bool(bool value) {
    return state_->put(column_type_t::boolean, value);
}

// The value is an int64 like that of append_int64, so only the column type passed along tells the
// two apart.
status_t table_writer_t::append_timestamp_us(std::int64_t micros) {
    return state_->put(column_type_t::timestamp_us_utc, micros);
}

// Checks the column, then the bytes, and only then stores the text, so a refused text changes
// neither the chunk nor the position in the row.
status_t table_writer_t::append_utf8(std::string_view value) {
    state_t& s = *state_;
    if (status_t checked = s.expect(column_type_t::utf8); !checked.is_ok()) {
        return checked;
    }
    // DuckDB takes texts as UTF-8 without looking; its table storage refused
    // any other, and so does the writer.
    if (const std::string_view failure = utf8_failure(value); !failure.empty()) {
        return s.fail(status_t::error(std::string(failure)));
    }
    if (s.batch != nullptr) {
        arrow_column_t& column = s.batch->columns[s.column];
        // Texts put in place for rows that were never committed may still lie behind this row's
        // start. They are cut off first, so that the new text begins exactly at the row's offset.
        // With an offset of 12, appending "abc" sets the next offset to 15.
        column.text.truncate(static_cast<std::size_t>(column.offsets[s.chunk_rows]));
        column.text.append(value);
        column.offsets[s.chunk_rows + 1] = static_cast<std::int64_t>(column.text.size());
    } else {
        duckdb_vector_assign_string_element_len(s.slots[s.column].vector, s.chunk_rows, value.data(), value.size());
    }
    ++s.column;
    return status_t::ok();
}

status_t table_writer_t::append_uint32_list(std::span<const std::uint32_t> values) {
    state_t& s = *state_;
    if (status_t checked = s.expect(column_type_t::uint32_list); !checked.is_ok()) {
        return checked;
    }
    if (s.batch != nullptr) {
        arrow_column_t& column = s.batch->columns[s.column];
        // The elements of all rows lie in one array, and the row's end offset is the array's size
        // after the insert. An empty list adds nothing, so its two offsets are equal.
        column.elements.insert(column.elements.end(), values.begin(), values.end());
        column.offsets[s.chunk_rows + 1] = static_cast<std::int64_t>(column.elements.size());
        ++s.column;
        return status_t::ok();
    }
    state_t::slot_t& slot = s.slots[s.column];
    // The elements go behind those of the earlier rows in the shared child vector. With 5 elements
    // there already, a list of three gets the entry {5, 3} and child_size becomes 8.
    const idx_t offset = slot.child_size;
    if (!values.empty()) {
        if (duckdb_list_vector_reserve(slot.vector, offset + values.size()) != DuckDBSuccess) {
            return s.fail(status_t::error("Invalid Input Error: cannot build a list value"));
        }
        // The data pointer is fetched after the reserve and not kept from before, because growing
        // the child vector may move its elements.
        std::memcpy(static_cast<std::uint32_t*>(duckdb_vector_get_data(slot.child)) + offset, values.data(),
                    values.size_bytes());
        slot.child_size = offset + values.size();
        (void)duckdb_list_vector_set_size(slot.vector, slot.child_size);
    }
    static_cast<duckdb_list_entry*>(slot.data)[s.chunk_rows] = {offset, values.size()};
    ++s.column;
    return status_t::ok();
}

// Marks the current column of the row null and moves on to the next one. When the writer is closed
// or the row is already full, the call goes to expect, as the typed appends do, so the refusal
// comes from the same place.
status_t table_writer_t::append_null() {
    state_t& s = *state_;
    if (s.closed) {
        return s.expect(column_type_t::int64);
    }
    if (!s.failure.is_ok()) {
        return s.failure;
    }
    if (s.column >= s.columns.size()) {
        return s.expect(column_type_t::int64);
    }
    const column_spec_t& column = s.columns[s.column];
    if (!column.nullable) {
        return s.fail(status_t::error("null value for non-nullable column " + column.name));
    }
    duckdb_validity_set_row_invalid(s.writable_validity(s.column), s.chunk_rows);
    s.clear_value(s.column, s.chunk_rows);
    ++s.column;
    return status_t::ok();
}

// Completes a row only when each column has had its value or null. A row with too few fails the
// writer, and so it can't be continued afterwards.
status_t table_writer_t::end_row() {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) {
        return s.closed ? s.expect(column_type_t::int64) : s.failure;
    }
    if (s.column != s.columns.size()) {
        return s.fail(status_t::error("Invalid Input Error: the row has " + std::to_string(s.column) + " of its " +
                                      std::to_string(s.columns.size()) + " values"));
    }
    s.column = 0;
    ++s.rows;
    // Texts given in place are counted from the first free row, and that row has just moved on, so
    // the counts no longer hold. The flag spares the usual row-by-row writer this pass over the
    // columns.
    if (s.room_texts_given) [[unlikely]] {
        std::fill(s.room_texts.begin(), s.room_texts.end(), 0);
        s.room_texts_given = false;
    }
    if (++s.chunk_rows == s.chunk_capacity) {
        return s.hand_over(false);
    }
    // The next batch is asked for once the current one is half full, so that it can be made while
    // the second half is filled. With 122880 rows to a batch that happens at row 61440, and
    // next_batch_asked keeps it from being repeated.
    if (s.whole && !s.next_batch_asked && s.chunk_rows * 2 >= s.chunk_capacity) [[unlikely]] {
        s.ask_next_batch();
    }
    return status_t::ok();
}

// Writes the whole table from a callback and closes the writer. The COPY runs on the calling
// thread and pulls the rows through the stream's source, so neither the queue nor a copier thread
// is involved. It needs a writer without rows, without whole row groups and with fixed-width
// columns only.
status_t table_writer_t::close_with_rows(
    const std::function<std::size_t(void* const* values, std::size_t rows)>& fill) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) {
        return s.refuse(column_type_t::int64);
    }
    if (s.column != 0 || s.rows != 0 || s.chunk_rows != 0 || s.room_texts_given) {
        return s.fail(status_t::error("Invalid Input Error: the rows of a table closed with its rows come from its "
                                      "source alone, and this one has rows already"));
    }
    if (s.whole) {
        return s.fail(status_t::error("Invalid Input Error: a table of whole row groups takes no rows' source"));
    }
    // The source writes plain values into the vectors DuckDB gives it, so each type needs a fixed
    // width. A width of 0 marks the types that can only be appended.
    for (const column_spec_t& spec : s.columns) {
        if (value_width(spec.type) == 0) {
            return s.fail(status_t::error("Invalid Input Error: column " + spec.name + " takes " +
                                          type_name(spec.type) + " values by append only"));
        }
    }
    // The chunk made at open is not used: the rows go into the COPY's own.
    if (s.chunk != nullptr) {
        duckdb_destroy_data_chunk(&s.chunk);
        s.chunk = nullptr;
    }
    s.stream.source_values.assign(s.columns.size(), nullptr);
    // The stream keeps just the address of the caller's function. That is enough because run_copy
    // uses it before this call returns, and the pointer is cleared right after so that it can't
    // outlive the function.
    s.stream.source = &fill;
    s.run_copy();
    s.stream.source = nullptr;
    // No row passed through end_row, so the count is taken from what the scan got from the source.
    s.rows = s.stream.source_rows;
    return s.finish_copy();
}

status_t table_writer_t::flush() {
    // Rows go to the file a whole vector at a time, which keeps the row
    // groups exact; a failure of the file's writing comes with `close`.
    state_t& s = *state_;
    if (s.closed) {
        return status_t::ok();
    }
    return s.failure;
}

// Ends the table in a fixed order: last rows into the queue, stream marked finished, COPY awaited,
// result taken from finish_copy. A second close after a completed one returns ok, a writer that
// has failed returns its failure, and a half-filled last row is an error.
status_t table_writer_t::close() {
    state_t& s = *state_;
    if (s.closed) {
        return status_t::ok();
    }
    if (!s.failure.is_ok()) {
        return s.failure;
    }
    if (s.column != 0) {
        return s.fail(status_t::error("Invalid Input Error: the last row has " + std::to_string(s.column) +
                                      " of its " + std::to_string(s.columns.size()) + " values"));
    }
    // A partly filled chunk is handed over as the last one. When the rows ended exactly at a
    // chunk's end, or none came, the current chunk or batch is empty and is freed instead of
    // queued.
    if (s.chunk_rows > 0) {
        if (status_t handed = s.hand_over(true); !handed.is_ok()) {
            return handed;
        }
    } else {
        if (s.chunk != nullptr) {
            duckdb_destroy_data_chunk(&s.chunk);
            s.chunk = nullptr;
        }
        delete std::exchange(s.batch, nullptr);
    }
    s.join_maker();
    if (s.pool != nullptr) {
        s.pool->drain();
    }
    {
        std::lock_guard lock(s.stream.mutex);
        // Set only after the last chunk is queued, because it tells the scan that nothing follows
        // the queue. It is set under the mutex so that a scan about to wait can't miss the change.
        s.stream.finished = true;
    }
    s.stream.changed.notify_all();
    if (s.copier.joinable()) {
        // While DuckDB writes the rest of the file, what it has written goes
        // on to the disk.
        {
            std::unique_lock lock(s.stream.mutex);
            // The wait ends when the COPY has reported that it is done. At each timeout the mutex
            // is released around the writeback, since the COPY's side needs it to take chunks and
            // to report its end.
            while (!s.stream.changed.wait_for(lock, writeback_interval, [&s] { return s.stream.copy_done; })) {
                lock.unlock();
                s.output->start_writeback();
                lock.lock();
            }
        }
        s.copier.join();
    } else {
        // No copier thread was started, so the COPY runs on this thread. It finds the queued rows
        // and the finished flag already in place and has no need to wait for a writer.
        s.run_copy();
    }
    return s.finish_copy();
}

bool table_writer_t::is_open() const noexcept {
    return !state_->closed && state_->failure.is_ok();
}

// Counts completed rows, including those still in the current chunk or queue; a row begun but not
// ended is not in it.
std::uint64_t table_writer_t::rows() const noexcept {
    return state_->rows;
}

const std::vector<column_spec_t>& table_writer_t::columns() const noexcept {
    return state_->columns;
}

const fs::path& table_writer_t::path() const noexcept {
    return state_->output->path();
}

}  // namespace corlith::parquet
