/*
 * Feeds a writer's rows to DuckDB, either through a table function or through an Arrow stream. The
 * table function finds its row_stream_t by id when it is bound; its scan then lets a source fill
 * DuckDB's vectors or takes chunks from a queue, while the Arrow callbacks take batches from
 * another queue. Both queues are awaited under the stream's mutex until there is an item, the
 * writer has finished or it has abandoned the stream. DuckDB holds plain pointers to the stream,
 * so it must outlive the statement that reads it.
 */
#include "row_streams.h"

#include <cstring>
#include <utility>

namespace corlith::parquet {

stream_registry_t& streams() {
    // Never destroyed: a writer may outlive the static objects at exit.
    static auto* registry = new stream_registry_t;
    return *registry;
}

namespace {

// The statement names its stream by number, and an unknown number fails the bind. Names and types
// are paired by index, so both lists need the same length and order.
void rows_bind(duckdb_bind_info info) {
    duckdb_value parameter = duckdb_bind_get_parameter(info, 0);
    const std::uint64_t id = duckdb_get_uint64(parameter);
    duckdb_destroy_value(&parameter);
    row_stream_t* stream = streams().find(id);
    if (stream == nullptr) {
        duckdb_bind_set_error(info, "no open table writer has this stream");
        return;
    }
    for (std::size_t i = 0; i < stream->names.size(); ++i) {
        duckdb_bind_add_result_column(info, stream->names[i].c_str(), stream->types[i]);
    }
    // No destroy callback is given: DuckDB only borrows the stream and must not free it.
    duckdb_bind_set_bind_data(info, stream, nullptr);
}

void rows_init(duckdb_init_info info) {
    // One thread keeps the rows in order, and lets rows_scan use `scanned` and the source's fields
    // without the mutex.
    duckdb_init_set_max_threads(info, 1);
}

/// Hands the next queued chunk to DuckDB (its vectors, without copying), or
/// none once the writer has finished. The chunk handed out before goes back
/// to the writer: DuckDB has written its rows into the COPY's buffer (and
/// reset the vectors that referenced it) before it asks for more.
void rows_scan(duckdb_function_info info, duckdb_data_chunk output) {
    auto* stream = static_cast<row_stream_t*>(duckdb_function_get_bind_data(info));
    if (stream->source != nullptr) {
        // Straight into the output's vectors, on the COPY's thread while the
        // closing thread waits; a vector of rows short of full ends them.
        std::size_t filled = 0;
        // Once the source has ended it is not called again: `filled` stays 0, and an output of
        // size 0 tells DuckDB that there are no more rows.
        if (!stream->source_ended) {
            const std::size_t capacity = duckdb_vector_size();
            for (std::size_t c = 0; c < stream->source_values.size(); ++c) {
                stream->source_values[c] = duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, c));
            }
            try {
                // The count is capped at the capacity, so the output never claims more rows than
                // its vectors hold. The source's exceptions are caught here because they must not
                // pass through DuckDB's C interface.
                filled = std::min((*stream->source)(stream->source_values.data(), capacity), capacity);
            } catch (const std::exception& error) {
                stream->source_failure = std::string("Invalid Input Error: the rows' source failed: ") + error.what();
            } catch (...) {
                stream->source_failure = "Invalid Input Error: the rows' source failed";
            }
            if (!stream->source_failure.empty()) {
                stream->source_ended = true;
                duckdb_function_set_error(info, stream->source_failure.c_str());
                return;
            }
            // With a capacity of 2048, returns of 2048, 2048 and 100 end the source on the third
            // call, with 4196 rows counted. Exactly 4096 rows take a third call that returns 0.
            stream->source_ended = filled < capacity;
            stream->source_rows += filled;
        }
        duckdb_data_chunk_set_size(output, filled);
        return;
    }
    duckdb_data_chunk chunk = nullptr;
    duckdb_data_chunk done = std::exchange(stream->scanned, nullptr);
    {
        std::unique_lock lock(stream->mutex);
        // A chunk kept for reuse is cleared from `done`. One beyond the limit stays there and is
        // destroyed after the mutex is released, on whichever path the function leaves.
        if (done != nullptr && stream->spare.size() < spare_chunks_limit) {
            stream->spare.push_back(std::exchange(done, nullptr));
        }
        stream->changed.wait(lock, [stream] { return stream->abandoned || stream->finished || !stream->queue.empty(); });
        // Abandonment is checked before the queue, so chunks still queued are not written and the
        // statement fails instead of ending as if complete.
        if (stream->abandoned) {
            lock.unlock();
            if (done != nullptr) {
                duckdb_destroy_data_chunk(&done);
            }
            duckdb_function_set_error(info, "the table writer was dropped before its close");
            return;
        }
        // After the wait, and with the stream not abandoned, an empty queue can only mean that the
        // writer has finished. Chunks queued before the finish are therefore all handed out first.
        if (stream->queue.empty()) {
            lock.unlock();
            if (done != nullptr) {
                duckdb_destroy_data_chunk(&done);
            }
            duckdb_data_chunk_set_size(output, 0);
            return;
        }
        chunk = stream->queue.front();
        stream->queue.pop_front();
    }
    // The queue is shorter now, and a spare chunk may have come back; whoever waits for either can
    // go on.
    stream->changed.notify_all();
    const idx_t columns = duckdb_data_chunk_get_column_count(chunk);
    for (idx_t c = 0; c < columns; ++c) {
        // The output shares the chunk's data from here on, so the chunk has to stay alive and
        // unchanged until the next call. That is why it is parked in `scanned` and not recycled at
        // once.
        duckdb_vector_reference_vector(duckdb_data_chunk_get_vector(output, c), duckdb_data_chunk_get_vector(chunk, c));
    }
    duckdb_data_chunk_set_size(output, duckdb_data_chunk_get_size(chunk));
    stream->scanned = chunk;
    if (done != nullptr) {
        duckdb_destroy_data_chunk(&done);
    }
}

}  // namespace

/// Makes `lumetra_writer_rows` known to every connection of `database`.
std::string register_rows_function(duckdb_database database) {
    // This connection serves the registration alone; the function stays in the database's catalog
    // after it is closed.
    duckdb_connection connection = nullptr;
    if (duckdb_connect(database, &connection) != DuckDBSuccess) {
        return "Connection Error: cannot connect to DuckDB";
    }
    duckdb_table_function function = duckdb_create_table_function();
    duckdb_table_function_set_name(function, rows_function_name);
    duckdb_logical_type id_type = duckdb_create_logical_type(DUCKDB_TYPE_UBIGINT);
    // The single parameter is the stream's id, which rows_bind reads at index 0.
    duckdb_table_function_add_parameter(function, id_type);
    duckdb_destroy_logical_type(&id_type);
    duckdb_table_function_set_bind(function, rows_bind);
    duckdb_table_function_set_init(function, rows_init);
    duckdb_table_function_set_function(function, rows_scan);
    const bool registered = duckdb_register_table_function(connection, function) == DuckDBSuccess;
    // Registration does not take over the handle, so it is destroyed whether or not DuckDB
    // accepted the function.
    duckdb_destroy_table_function(&function);
    duckdb_disconnect(&connection);
    // Empty on success, which is what engine_t::create() tests for.
    return registered ? std::string() : std::string("cannot register the table function ") + rows_function_name;
}

// Builds the schema on the first call and keeps it in the stream; later calls hand out the same
// parts. The pointers in `out` lead into that holder, so they are good only while the stream
// lives.
int arrow_get_schema(ArrowArrayStream* arrow, ArrowSchema* out) {
    auto* stream = static_cast<row_stream_t*>(arrow->private_data);
    std::lock_guard lock(stream->mutex);
    if (stream->schema == nullptr) {
        auto holder = std::make_unique<arrow_schema_holder_t>();
        const std::size_t n = stream->specs.size();
        // Reserved up front because the fields keep c_str() pointers: a reallocation would move
        // short names, whose characters lie inside the string object. The other vectors get their
        // full size for the same reason, as addresses of their elements are stored.
        holder->names.reserve(n);
        holder->fields.resize(n);
        holder->elements.resize(n);
        holder->element_pointers.resize(n);
        for (std::size_t c = 0; c < n; ++c) {
            const column_spec_t& spec = stream->specs[c];
            holder->names.push_back(spec.name);
            ArrowSchema& field = holder->fields[c];
            field.format = arrow_format(spec.type);
            field.name = holder->names.back().c_str();
            field.flags = ARROW_FLAG_NULLABLE;
            field.release = release_child_schema;
            // A list column has exactly one child that describes its elements; "I" is Arrow's
            // format for unsigned 32-bit integers. Other columns leave their entry in `elements`
            // unlinked.
            if (spec.type == column_type_t::uint32_list) {
                ArrowSchema& element = holder->elements[c];
                element.format = "I";
                element.name = "element";
                element.flags = ARROW_FLAG_NULLABLE;
                element.release = release_child_schema;
                holder->element_pointers[c] = &element;
                field.n_children = 1;
                field.children = &holder->element_pointers[c];
            }
            holder->field_pointers.push_back(&field);
        }
        stream->schema = std::move(holder);
    }
    // A consumer marks the parts it released; each copy handed out is whole.
    for (std::size_t c = 0; c < stream->schema->fields.size(); ++c) {
        stream->schema->fields[c].release = release_child_schema;
        stream->schema->elements[c].release = release_child_schema;
    }
    *out = ArrowSchema{};
    // Arrow describes a table as a struct, "+s", with one child for each column.
    out->format = "+s";
    out->name = "";
    out->n_children = static_cast<std::int64_t>(stream->schema->field_pointers.size());
    out->children = stream->schema->field_pointers.data();
    out->release = release_child_schema;
    return 0;
}

/// The next queued batch, waiting for the writer; none (an array without a
/// release) once the writer has finished.
int arrow_get_next(ArrowArrayStream* arrow, ArrowArray* out) {
    auto* stream = static_cast<row_stream_t*>(arrow->private_data);
    arrow_batch_t* batch = nullptr;
    {
        std::unique_lock lock(stream->mutex);
        stream->changed.wait(lock,
                             [stream] { return stream->abandoned || stream->finished || !stream->batches.empty(); });
        if (stream->abandoned) {
            // The reason is kept for arrow_get_last_error, since this callback itself can return
            // only an error number.
            stream->arrow_error = "the table writer was dropped before its close";
            return EIO;
        }
        // As in rows_scan, an empty queue at this point means finished and drained, not merely
        // slow.
        if (stream->batches.empty()) {
            *out = ArrowArray{};
            return 0;
        }
        batch = stream->batches.front();
        stream->batches.pop_front();
    }
    // The array is then copied shallowly: its buffers stay where they are, and the consumer gives
    // them back through the array's own release callback.
    stream->changed.notify_all();
    *out = batch->array;
    return 0;
}

const char* arrow_get_last_error(ArrowArrayStream* arrow) {
    auto* stream = static_cast<row_stream_t*>(arrow->private_data);
    std::lock_guard lock(stream->mutex);
    // Null means that no error was recorded. The pointer leads into the stream's string, so it is
    // valid while that string is left unchanged.
    return stream->arrow_error.empty() ? nullptr : stream->arrow_error.c_str();
}

/// The stream belongs to its writer; DuckDB's copies of it own nothing.
void arrow_release_stream(ArrowArrayStream* arrow) {
    // A null release is Arrow's mark for a released stream, so a consumer does not release it
    // twice.
    arrow->release = nullptr;
}

}  // namespace corlith::parquet
