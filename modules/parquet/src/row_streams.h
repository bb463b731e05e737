#pragma once
// The rows of an open writer on their way into the COPY that writes its
// file: DuckDB data chunks through the table function, or whole row groups
// through DuckDB's Arrow scan. Internal to the Parquet writer.

#include <duckdb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow_batches.h"
#include "parquet/table_writer.h"

namespace corlith::parquet {

// ---------------------------------------------------------------------------
// Row streams: the rows of an open writer on their way into the COPY that
// writes its file. The writer fills DuckDB data chunks of one vector of rows
// each and queues them; the COPY pulls them through the table function
// `lumetra_writer_rows(<stream id>)`. The queue holds a few chunks only, so a
// writer whose file is written slower than rows come waits for it.

constexpr const char* rows_function_name = "lumetra_writer_rows";

/// Rows of a row group of a DuckDB table.
constexpr std::uint64_t sorted_table_row_group_rows = 122880;

/// How often a closing writer starts the writing to disk of what the COPY
/// has written.
constexpr std::chrono::milliseconds writeback_interval{20};

/// Full chunks a writer queues before it waits for the COPY.
constexpr std::size_t queued_chunks_limit = 8;
/// Whole row groups a writer queues before it waits for the COPY; DuckDB's
/// threads hold one more each.
constexpr std::size_t queued_batches_limit = 2;

// ---------------------------------------------------------------------------
// Whole row groups: a writer with `whole_row_groups` fills Arrow arrays of a
// row group each, which DuckDB's Arrow scan takes from the stream below, one
// batch each, in order.



struct row_stream_t {
    std::vector<std::string> names;
    /// The columns' DuckDB types, owned by the stream.
    std::vector<duckdb_logical_type> types;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<duckdb_data_chunk> queue;
    /// Chunks DuckDB is done with, for the writer to fill again.
    std::vector<duckdb_data_chunk> spare;
    /// The chunk whose vectors the COPY's scan handed out last; DuckDB is
    /// done with them once it asks for the next chunk. Only the scan
    /// touches it.
    duckdb_data_chunk scanned = nullptr;
    /// Rows made on the COPY's own thread (`close_with_rows`): the scan has
    /// them filled straight into its vectors, and the queue is not used.
    const std::function<std::size_t(void* const*, std::size_t)>* source = nullptr;
    std::vector<void*> source_values;
    /// The source gave fewer rows than asked, or failed: no more come.
    bool source_ended = false;
    std::uint64_t source_rows = 0;
    std::string source_failure;
    /// No chunk comes after the queued ones.
    bool finished = false;
    /// The writer gives up: the COPY fails at its next chunk.
    bool abandoned = false;
    /// The COPY returned, with `copy_status`.
    bool copy_done = false;
    status_t copy_status;

    /// Whole row groups: the column specifications, the queued batches, the
    /// stream DuckDB's Arrow scan reads them from and its last error.
    std::vector<column_spec_t> specs;
    std::deque<arrow_batch_t*> batches;
    ArrowArrayStream arrow{};
    std::unique_ptr<arrow_schema_holder_t> schema;
    std::string arrow_error;

    row_stream_t() = default;
    row_stream_t(const row_stream_t&) = delete;
    row_stream_t& operator=(const row_stream_t&) = delete;
    ~row_stream_t() {
        for (duckdb_data_chunk& chunk : queue) {
            duckdb_destroy_data_chunk(&chunk);
        }
        for (duckdb_data_chunk& chunk : spare) {
            duckdb_destroy_data_chunk(&chunk);
        }
        if (scanned != nullptr) {
            duckdb_destroy_data_chunk(&scanned);
        }
        for (arrow_batch_t* batch : batches) {
            delete batch;
        }
        for (duckdb_logical_type& type : types) {
            duckdb_destroy_logical_type(&type);
        }
    }
};

/// The streams of the open writers by id; the table function's bind finds
/// its stream here. A stream leaves only once no COPY can bind it any more.
class stream_registry_t {
public:
    std::uint64_t add(row_stream_t* stream) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        streams_.emplace(id, stream);
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        streams_.erase(id);
    }

    row_stream_t* find(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, row_stream_t*> streams_;
};

stream_registry_t& streams();

/// Spare chunks kept for a writer to fill again; more are destroyed. The
/// COPY may take the whole queue before the writer runs again, so it keeps
/// as many as the queue holds, and then the writer makes no chunk anew.
constexpr std::size_t spare_chunks_limit = queued_chunks_limit + 1;

/// Makes `lumetra_writer_rows` known to every connection of `database`.
std::string register_rows_function(duckdb_database database);

/// The Arrow stream DuckDB's Arrow scan reads a stream's batches from.
int arrow_get_schema(ArrowArrayStream* arrow, ArrowSchema* out);
/// The next queued batch, waiting for the writer; none (an array without a
/// release) once the writer has finished.
int arrow_get_next(ArrowArrayStream* arrow, ArrowArray* out);
const char* arrow_get_last_error(ArrowArrayStream* arrow);
/// The stream belongs to its writer; DuckDB's copies of it own nothing.
void arrow_release_stream(ArrowArrayStream* arrow);

}  // namespace corlith::parquet
