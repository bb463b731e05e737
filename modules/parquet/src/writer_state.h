#pragma once
// What an open table writer holds: its columns and properties, the chunk or
// batch being filled, the stream to its COPY and the thread running it.
// Internal to the Parquet writer; the writer's members are spread over
// table_writer.cpp (opening, appending rows, closing) and
// table_writer_in_place.cpp (rows filled in place).

#include <duckdb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arrow_batches.h"
#include "column_schema.h"
#include "duckdb_engine.h"
#include "parquet/table_writer.h"
#include "row_streams.h"

namespace corlith::parquet {

// ---------------------------------------------------------------------------
// Writer

struct table_writer_t::state_t {
    /// Where the current chunk keeps one column's values.
    struct slot_t {
        duckdb_vector vector = nullptr;
        void* data = nullptr;
        /// Allocated at the chunk's first null of the column.
        std::uint64_t* validity = nullptr;
        /// The element vector of a list column, and its length so far.
        duckdb_vector child = nullptr;
        idx_t child_size = 0;
    };

    std::vector<column_spec_t> columns;
    writer_properties_t properties;
    std::shared_ptr<output_file_t> output;
    /// Whether `close` publishes the output (the writer made it itself).
    bool owns_output = false;
    connection_t connection;
    row_stream_t stream;
    std::uint64_t stream_id = 0;
    /// The COPY of the stream into the output file, prepared at open.
    duckdb_prepared_statement copy = nullptr;
    /// A sorted table on several threads: `copy` sorts the rows into this
    /// temporary table, and `copy_of_sorted_table` then writes the file.
    std::string sorted_table;
    std::string copy_of_sorted_table;
    /// Runs the COPY once the first chunk is full; a table smaller than a
    /// chunk is written on the closing thread.
    std::thread copier;

    /// The chunk being filled, its slots and its rows so far.
    duckdb_data_chunk chunk = nullptr;
    std::vector<slot_t> slots;
    idx_t chunk_rows = 0;
    /// Rows of a full chunk (DuckDB's vector size, or a row group's rows).
    idx_t chunk_capacity = duckdb_vector_size();
    /// Whole row groups: the batch being filled in place of a chunk, and the
    /// pool of batches to fill again.
    bool whole = false;
    arrow_batch_t* batch = nullptr;
    std::shared_ptr<arrow_pool_t> pool;
    /// Makes the next batch while the current one fills, when the pool has
    /// none to give: the kernel's zeroing of a row group's fresh memory
    /// would otherwise fall on the thread that fills it. It starts from the
    /// second batch on (or once the first is half full), so a table of a
    /// few rows maps no more than its batch.
    std::thread maker;
    bool next_batch_asked = false;
    std::size_t batches_begun = 0;
    /// The text bytes of the last batch handed over, by column: the room a
    /// batch made ahead gets for its texts.
    std::vector<std::size_t> text_bytes;

    std::size_t column = 0;
    /// Texts given in place so far, by column, for the rows of the room, and
    /// whether any are; a row appended drops them.
    std::vector<std::size_t> room_texts;
    bool room_texts_given = false;
    bool has_list = false;
    std::uint64_t rows = 0;
    bool closed = false;
    status_t failure;

    ~state_t() { discard(); }

    /// Drops everything: a running COPY fails and is waited for, and an
    /// output of the writer's own goes, which removes its temporary file.
    void discard() noexcept {
        stop_copy();
        join_maker();
        if (chunk != nullptr) {
            duckdb_destroy_data_chunk(&chunk);
            chunk = nullptr;
        }
        delete std::exchange(batch, nullptr);
        if (copy != nullptr) {
            duckdb_destroy_prepare(&copy);
            copy = nullptr;
        }
        if (stream_id != 0) {
            streams().remove(stream_id);
            stream_id = 0;
        }
        connection.reset();
        if (owns_output) {
            output.reset();
        }
    }

    void join_maker() noexcept {
        if (maker.joinable()) {
            maker.join();
        }
    }

    /// Has a batch made on the maker's thread unless the pool has one.
    void ask_next_batch() noexcept {
        next_batch_asked = true;
        if (pool->has_spare()) {
            return;
        }
        join_maker();
        if (text_bytes.empty() && batch != nullptr && chunk_rows > 0) {
            // The first batch made ahead: texts as long as those of the
            // batch filling now would be at its end.
            text_bytes.resize(batch->columns.size());
            for (std::size_t c = 0; c < text_bytes.size(); ++c) {
                text_bytes[c] = batch->columns[c].text.size() / chunk_rows * chunk_capacity;
            }
        }
        try {
            maker = std::thread([this, owner = pool, hint = text_bytes] {
                try {
                    auto made = std::make_unique<arrow_batch_t>(columns, chunk_capacity, nullptr);
                    made->populate(hint);
                    owner->add(std::move(made));
                } catch (const std::bad_alloc&) {
                    // The writer makes its batch itself.
                }
            });
        } catch (const std::exception&) {
            // Without a thread the writer makes its batches itself.
        }
    }

    void stop_copy() noexcept {
        if (!copier.joinable()) {
            return;
        }
        {
            std::lock_guard lock(stream.mutex);
            stream.abandoned = true;
        }
        stream.changed.notify_all();
        copier.join();
    }

    status_t fail(status_t status) {
        failure = status;
        discard();
        return status;
    }

    /// Checks that the writer can take a value of `type` for the current
    /// column.
    status_t expect(column_type_t type) {
        if (!closed && failure.is_ok() && column < columns.size() && columns[column].type == type) [[likely]] {
            return status_t::ok();
        }
        return refuse(type);
    }

    /// Why the writer cannot take a value of `type` now.
    [[gnu::noinline, gnu::cold]] status_t refuse(column_type_t type) {
        if (closed) {
            return status_t::error("Invalid Input Error: the writer of \"" + output->path().string() + "\" is closed");
        }
        if (!failure.is_ok()) {
            return failure;
        }
        if (column >= columns.size()) {
            return fail(status_t::error("Invalid Input Error: the row already has all " +
                                        std::to_string(columns.size()) + " values; end it first"));
        }
        if (columns[column].type != type) {
            return fail(status_t::error("Invalid Input Error: column " + columns[column].name + " takes " +
                                        type_name(columns[column].type) + ", not " + type_name(type)));
        }
        return status_t::ok();
    }

    /// A list has no array to fill: a table with one takes rows by append
    /// only, and its first in-place step fails the writer.
    status_t check_in_place() {
        if (!has_list) [[likely]] {
            return status_t::ok();
        }
        for (const column_spec_t& spec : columns) {
            if (spec.type == column_type_t::uint32_list) [[unlikely]] {
                return fail(status_t::error("Invalid Input Error: column " + spec.name + " takes " +
                                            type_name(spec.type) + " values by append only"));
            }
        }
        return status_t::ok();
    }

    /// The slot under a null holds a defined value all the same.
    void clear_value(std::size_t column, idx_t row) {
        slot_t& slot = slots[column];
        switch (columns[column].type) {
            case column_type_t::utf8:
            case column_type_t::uint32_list:
                if (batch != nullptr) {
                    std::int64_t* offsets = batch->columns[column].offsets;
                    offsets[row + 1] = offsets[row];
                } else if (columns[column].type == column_type_t::utf8) {
                    duckdb_vector_assign_string_element_len(slot.vector, row, "", 0);
                } else {
                    static_cast<duckdb_list_entry*>(slot.data)[row] = {slot.child_size, 0};
                }
                break;
            case column_type_t::boolean:
                static_cast<bool*>(slot.data)[row] = false;
                break;
            case column_type_t::int32:
            case column_type_t::uint32:
                static_cast<std::uint32_t*>(slot.data)[row] = 0;
                break;
            case column_type_t::int64:
            case column_type_t::uint64:
            case column_type_t::float64:
            case column_type_t::timestamp_us_utc:
                static_cast<std::uint64_t*>(slot.data)[row] = 0;
                break;
        }
    }

    /// The validity of `column` in the current chunk or batch, made at its
    /// first null with every row valid.
    std::uint64_t* writable_validity(std::size_t column) {
        slot_t& slot = slots[column];
        if (slot.validity == nullptr) {
            if (batch != nullptr) {
                std::vector<std::uint64_t>& validity = batch->columns[column].validity;
                validity.assign((chunk_capacity + 63) / 64, ~std::uint64_t{0});
                slot.validity = validity.data();
            } else {
                duckdb_vector_ensure_validity_writable(slot.vector);
                slot.validity = duckdb_vector_get_validity(slot.vector);
            }
        }
        return slot.validity;
    }

    template <typename T>
    status_t put(column_type_t type, T value) {
        if (status_t s = expect(type); !s.is_ok()) {
            return s;
        }
        static_cast<T*>(slots[column].data)[chunk_rows] = value;
        ++column;
        return status_t::ok();
    }

    void begin_chunk() {
        if (whole) {
            begin_batch();
            return;
        }
        {
            std::lock_guard lock(stream.mutex);
            if (!stream.spare.empty()) {
                chunk = stream.spare.back();
                stream.spare.pop_back();
            }
        }
        if (chunk != nullptr) {
            duckdb_data_chunk_reset(chunk);
        } else {
            chunk = duckdb_create_data_chunk(stream.types.data(), stream.types.size());
        }
        chunk_rows = 0;
        std::fill(room_texts.begin(), room_texts.end(), 0);
        room_texts_given = false;
        for (std::size_t c = 0; c < slots.size(); ++c) {
            slot_t& slot = slots[c];
            slot.vector = duckdb_data_chunk_get_vector(chunk, c);
            slot.data = duckdb_vector_get_data(slot.vector);
            slot.validity = nullptr;
            slot.child = columns[c].type == column_type_t::uint32_list ? duckdb_list_vector_get_child(slot.vector)
                                                                         : nullptr;
            slot.child_size = 0;
        }
    }

    void begin_batch() {
        std::unique_ptr<arrow_batch_t> next = pool->take();
        if (next == nullptr) {
            next = std::make_unique<arrow_batch_t>(columns, chunk_capacity, pool);
        }
        next->pool = pool;
        next->reset();
        batch = next.release();
        chunk_rows = 0;
        next_batch_asked = false;
        if (++batches_begun > 1) {
            ask_next_batch();
        }
        std::fill(room_texts.begin(), room_texts.end(), 0);
        room_texts_given = false;
        for (std::size_t c = 0; c < slots.size(); ++c) {
            slot_t& slot = slots[c];
            slot = slot_t{};
            slot.data = batch->columns[c].values.data();
        }
    }

    /// After the COPY has ended: its failure, else the file published and
    /// the writer closed.
    status_t finish_copy() {
        if (!stream.copy_status.is_ok()) {
            return fail(stream.copy_status);
        }
        if (owns_output) {
            if (status_t published = output->publish(); !published.is_ok()) {
                return fail(published);
            }
        }
        duckdb_destroy_prepare(&copy);
        copy = nullptr;
        streams().remove(stream_id);
        stream_id = 0;
        connection.reset();
        closed = true;
        return status_t::ok();
    }

    /// Runs the prepared COPY to its end and records how it ended.
    void run_copy() noexcept {
        duckdb_result result;
        const bool ok = duckdb_execute_prepared(copy, &result) == DuckDBSuccess;
        status_t status = ok ? status_t::ok() : status_t::error(duckdb_result_error(&result));
        duckdb_destroy_result(&result);
        if (!sorted_table.empty()) {
            if (status.is_ok()) {
                status = connection.execute(copy_of_sorted_table);
            }
            (void)connection.execute("DROP TABLE IF EXISTS " + sorted_table);
        }
        {
            std::lock_guard lock(stream.mutex);
            stream.copy_done = true;
            stream.copy_status = std::move(status);
        }
        stream.changed.notify_all();
    }

    /// Queues the current chunk, with its rows so far, and starts the next
    /// one unless `last`; the first full chunk starts the COPY. A COPY that
    /// has failed takes no more rows: they are dropped, and `close` reports
    /// the failure, as it did when the file was written at close only.
    status_t hand_over(bool last) {
        duckdb_data_chunk handed = chunk;
        arrow_batch_t* handed_batch = batch;
        chunk = nullptr;
        batch = nullptr;
        if (handed_batch != nullptr) {
            text_bytes.resize(handed_batch->columns.size());
            for (std::size_t c = 0; c < text_bytes.size(); ++c) {
                text_bytes[c] = handed_batch->columns[c].text.size();
            }
            handed_batch->seal(chunk_rows);
        } else {
            duckdb_data_chunk_set_size(handed, chunk_rows);
        }
        const auto drop = [&] {
            if (handed != nullptr) {
                duckdb_destroy_data_chunk(&handed);
            }
            delete handed_batch;
        };
        if (!last && !copier.joinable()) {
            try {
                copier = std::thread([this] { run_copy(); });
            } catch (const std::system_error& error) {
                drop();
                return fail(status_t::error(std::string("IO Error: cannot start the Parquet writing thread: ") +
                                            error.what()));
            }
        }
        {
            std::unique_lock lock(stream.mutex);
            stream.changed.wait(lock, [this] {
                return stream.copy_done || (whole ? stream.batches.size() < queued_batches_limit
                                                  : stream.queue.size() < queued_chunks_limit);
            });
            if (stream.copy_done) {
                if (stream.copy_status.is_ok()) {
                    stream.copy_status = status_t::error("Invalid Input Error: the COPY ended before the rows did");
                }
                lock.unlock();
                drop();
                if (!last) {
                    begin_chunk();
                }
                return status_t::ok();
            }
            if (handed_batch != nullptr) {
                stream.batches.push_back(handed_batch);
            } else {
                stream.queue.push_back(handed);
            }
        }
        stream.changed.notify_all();
        if (!last) {
            begin_chunk();
        }
        return status_t::ok();
    }
};

}  // namespace corlith::parquet
