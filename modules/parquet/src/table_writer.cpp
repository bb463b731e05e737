#include "parquet/table_writer.h"

#include <duckdb.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace corlith::parquet {

namespace fs = std::filesystem;

namespace {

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

}  // namespace
}  // namespace corlith::parquet

// The Arrow C data and stream interfaces, as Arrow defines them.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_NULLABLE 2
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};
struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};
#endif
#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};
#endif

namespace corlith::parquet {
namespace {

/// Bytes of a value of a fixed-width column (booleans as bytes while the
/// rows are filled); 0 for texts and lists.
std::size_t value_width(column_type_t type) {
    switch (type) {
        case column_type_t::boolean:
            return sizeof(bool);
        case column_type_t::int32:
        case column_type_t::uint32:
            return sizeof(std::uint32_t);
        case column_type_t::int64:
        case column_type_t::uint64:
        case column_type_t::float64:
        case column_type_t::timestamp_us_utc:
            return sizeof(std::uint64_t);
        case column_type_t::utf8:
        case column_type_t::uint32_list:
            break;
    }
    return 0;
}

/// The Arrow format of a column's values (texts and lists with 64-bit
/// offsets, as a row group's texts may pass 2 GiB).
const char* arrow_format(column_type_t type) {
    switch (type) {
        case column_type_t::int32:
            return "i";
        case column_type_t::int64:
            return "l";
        case column_type_t::uint32:
            return "I";
        case column_type_t::uint64:
            return "L";
        case column_type_t::float64:
            return "g";
        case column_type_t::boolean:
            return "b";
        case column_type_t::utf8:
            return "U";
        case column_type_t::uint32_list:
            return "+L";
        case column_type_t::timestamp_us_utc:
            return "tsu:UTC";
    }
    return "l";
}

struct arrow_pool_t;

/// Memory of a batch's buffers, straight from the kernel in huge pages where
/// it has them (a row group's values take many megabytes, and their first
/// touch page by page would cost more than filling them), grown in place.
class mapped_buffer_t {
public:
    mapped_buffer_t() = default;
    ~mapped_buffer_t() {
        if (data_ != nullptr) {
            ::munmap(data_, capacity_);
        }
    }
    mapped_buffer_t(const mapped_buffer_t&) = delete;
    mapped_buffer_t& operator=(const mapped_buffer_t&) = delete;

    [[nodiscard]] char* data() const noexcept { return static_cast<char*>(data_); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    /// Room for `bytes` bytes in all.
    void reserve(std::size_t bytes) {
        if (bytes <= capacity_) {
            return;
        }
        constexpr std::size_t huge_page = std::size_t{2} << 20;
        const std::size_t capacity = (std::max(bytes, capacity_ * 2) + huge_page - 1) / huge_page * huge_page;
        void* grown = data_ == nullptr
                          ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) {
            throw std::bad_alloc();
        }
        (void)::madvise(grown, capacity, MADV_HUGEPAGE);
        data_ = grown;
        capacity_ = capacity;
    }

    void append(std::string_view bytes) {
        if (size_ + bytes.size() > capacity_) {
            reserve(size_ + bytes.size());
        }
        if (!bytes.empty()) {
            std::memcpy(data() + size_, bytes.data(), bytes.size());
        }
        size_ += bytes.size();
    }

    /// Touches every page of the buffer, so that the kernel maps (and zeroes)
    /// them now rather than at the first write of each.
    void populate() noexcept {
        if (data_ == nullptr) {
            return;
        }
#ifdef MADV_POPULATE_WRITE
        if (::madvise(data_, capacity_, MADV_POPULATE_WRITE) == 0) {
            return;
        }
#endif
        volatile char* bytes = data();
        for (std::size_t at = 0; at < capacity_; at += 4096) {
            bytes[at] = bytes[at];
        }
    }

    void clear() noexcept { size_ = 0; }
    /// Takes the first `bytes` bytes of the room as the buffer's bytes
    /// (within its capacity, written by the caller).
    void resize(std::size_t bytes) noexcept { size_ = std::min(bytes, capacity_); }
    /// Drops the bytes past the first `bytes`.
    void truncate(std::size_t bytes) noexcept { size_ = std::min(size_, bytes); }

private:
    void* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

/// One column of a batch: the values in Arrow's layout, and the arrays that
/// hand them to DuckDB.
struct arrow_column_t {
    column_type_t type = column_type_t::int64;
    /// Fixed-width values (booleans one byte each until the batch is sealed).
    mapped_buffer_t values;
    /// A bit per row, set for a value; empty while the batch has no null.
    std::vector<std::uint64_t> validity;
    /// Texts and lists: where each row's bytes or elements begin, and end
    /// (a row group's rows and one, as 64-bit numbers).
    mapped_buffer_t offset_bytes;
    std::int64_t* offsets = nullptr;
    mapped_buffer_t text;
    std::vector<std::uint32_t> elements;
    /// Booleans as bits, made when the batch is sealed.
    std::vector<std::uint64_t> bits;

    const void* buffers[3] = {};
    ArrowArray array{};
    const void* element_buffers[2] = {};
    ArrowArray element_array{};
    ArrowArray* element_pointer = nullptr;
};

/// A row group's rows on their way to DuckDB. An array DuckDB takes owns
/// its batch until DuckDB releases it, which gives the batch back to its
/// pool.
struct arrow_batch_t {
    std::shared_ptr<arrow_pool_t> pool;
    std::vector<arrow_column_t> columns;
    std::vector<ArrowArray*> children;
    const void* buffers[1] = {nullptr};
    ArrowArray array{};
    std::size_t rows = 0;

    arrow_batch_t(const std::vector<column_spec_t>& specs, std::size_t capacity, std::shared_ptr<arrow_pool_t> owner)
        : pool(std::move(owner)), columns(specs.size()) {
        for (std::size_t c = 0; c < specs.size(); ++c) {
            arrow_column_t& column = columns[c];
            column.type = specs[c].type;
            if (const std::size_t width = value_width(column.type); width != 0) {
                column.values.reserve(capacity * width);
            } else {
                column.offset_bytes.reserve((capacity + 1) * sizeof(std::int64_t));
                column.offsets = reinterpret_cast<std::int64_t*>(column.offset_bytes.data());
                // Never without a buffer, even for empty texts only.
                column.text.reserve(1);
            }
        }
    }

    /// Maps every buffer's memory now, the texts of each text column with
    /// room for `text_bytes[c]` bytes (up to a limit: texts beyond it are
    /// mapped as they come, as in any batch).
    void populate(const std::vector<std::size_t>& text_bytes) {
        constexpr std::size_t populated_text_limit = std::size_t{64} << 20;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            arrow_column_t& column = columns[c];
            if (c < text_bytes.size() && text_bytes[c] > 0) {
                column.text.reserve(std::min(text_bytes[c], populated_text_limit));
            }
            column.values.populate();
            column.offset_bytes.populate();
            column.text.populate();
        }
    }

    /// Ready for the first row.
    void reset() {
        rows = 0;
        for (arrow_column_t& column : columns) {
            column.validity.clear();
            column.text.clear();
            column.elements.clear();
            // The first offset is the mapping's zero and stays so: appends
            // write the ends of rows only.
        }
    }

    /// The arrays of the first `count` rows.
    void seal(std::size_t count);
};

/// Batches DuckDB is done with, for the writer to fill again.
struct arrow_pool_t {
    std::mutex mutex;
    std::vector<std::unique_ptr<arrow_batch_t>> spare;

    /// Spare batches kept; more are destroyed. The spares come from the
    /// batches alive at once (those queued, those DuckDB's threads hold and
    /// the one being filled), so keeping them adds no memory beyond that.
    static constexpr std::size_t spare_limit = 16;

    /// No batch is filled any more: the batches DuckDB gives back from now
    /// on go at once, so that their memory is free while DuckDB encodes
    /// the rows it holds.
    bool drained = false;

    /// Takes back a batch whose arrays DuckDB has released; a spare batch
    /// holds no reference to its pool.
    void give_back(arrow_batch_t* batch) {
        std::unique_ptr<arrow_batch_t> owned(batch);
        const std::shared_ptr<arrow_pool_t> self = std::move(owned->pool);
        {
            std::lock_guard lock(mutex);
            if (!drained && spare.size() < spare_limit) {
                spare.push_back(std::move(owned));
            }
        }
        // A batch not kept is unmapped here, outside the lock.
    }

    /// Frees the spare batches and every batch given back after them.
    void drain() {
        std::vector<std::unique_ptr<arrow_batch_t>> freed;
        {
            std::lock_guard lock(mutex);
            drained = true;
            freed.swap(spare);
        }
    }

    /// Adds a batch made ahead of its use.
    void add(std::unique_ptr<arrow_batch_t> batch) {
        {
            std::lock_guard lock(mutex);
            if (!drained && spare.size() < spare_limit) {
                spare.push_back(std::move(batch));
            }
        }
    }

    [[nodiscard]] bool has_spare() {
        std::lock_guard lock(mutex);
        return !spare.empty();
    }

    std::unique_ptr<arrow_batch_t> take() {
        std::lock_guard lock(mutex);
        if (spare.empty()) {
            return nullptr;
        }
        std::unique_ptr<arrow_batch_t> batch = std::move(spare.back());
        spare.pop_back();
        return batch;
    }
};

void release_child_array(ArrowArray* array) {
    array->release = nullptr;
}

void release_batch_array(ArrowArray* array) {
    auto* batch = static_cast<arrow_batch_t*>(array->private_data);
    for (arrow_column_t& column : batch->columns) {
        if (column.element_array.release != nullptr) {
            column.element_array.release(&column.element_array);
        }
        if (column.array.release != nullptr) {
            column.array.release(&column.array);
        }
    }
    array->release = nullptr;
    arrow_pool_t* pool = batch->pool.get();
    pool->give_back(batch);
}

void arrow_batch_t::seal(std::size_t count) {
    rows = count;
    children.clear();
    for (arrow_column_t& column : columns) {
        ArrowArray& a = column.array;
        a = ArrowArray{};
        a.length = static_cast<std::int64_t>(count);
        a.null_count = column.validity.empty() ? 0 : -1;
        a.buffers = column.buffers;
        a.release = release_child_array;
        column.buffers[0] = column.validity.empty() ? nullptr : column.validity.data();
        switch (column.type) {
            case column_type_t::boolean: {
                column.bits.assign((count + 63) / 64, 0);
                const auto* bytes = reinterpret_cast<const bool*>(column.values.data());
                for (std::size_t r = 0; r < count; ++r) {
                    column.bits[r / 64] |= static_cast<std::uint64_t>(bytes[r]) << (r % 64);
                }
                column.buffers[1] = column.bits.data();
                a.n_buffers = 2;
                break;
            }
            case column_type_t::utf8:
                column.buffers[1] = column.offsets;
                column.buffers[2] = column.text.data();
                a.n_buffers = 3;
                break;
            case column_type_t::uint32_list: {
                column.buffers[1] = column.offsets;
                a.n_buffers = 2;
                ArrowArray& e = column.element_array;
                e = ArrowArray{};
                e.length = static_cast<std::int64_t>(column.elements.size());
                e.n_buffers = 2;
                column.element_buffers[0] = nullptr;
                column.element_buffers[1] = column.elements.data();
                e.buffers = column.element_buffers;
                e.release = release_child_array;
                column.element_pointer = &e;
                a.n_children = 1;
                a.children = &column.element_pointer;
                break;
            }
            default:
                column.buffers[1] = column.values.data();
                a.n_buffers = 2;
                break;
        }
        children.push_back(&a);
    }
    array = ArrowArray{};
    array.length = static_cast<std::int64_t>(count);
    array.n_buffers = 1;
    array.buffers = buffers;
    array.n_children = static_cast<std::int64_t>(children.size());
    array.children = children.data();
    array.release = release_batch_array;
    array.private_data = this;
}

/// The schema DuckDB reads the batches with, kept by the stream: DuckDB's
/// copies of it own nothing.
struct arrow_schema_holder_t {
    std::vector<std::string> names;
    std::vector<ArrowSchema> fields;
    std::vector<ArrowSchema*> field_pointers;
    std::vector<ArrowSchema> elements;
    std::vector<ArrowSchema*> element_pointers;
};

void release_child_schema(ArrowSchema* schema) {
    schema->release = nullptr;
}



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

stream_registry_t& streams() {
    // Never destroyed: a writer may outlive the static objects at exit.
    static auto* registry = new stream_registry_t;
    return *registry;
}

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
    duckdb_bind_set_bind_data(info, stream, nullptr);
}

void rows_init(duckdb_init_info info) {
    duckdb_init_set_max_threads(info, 1);
}

/// Spare chunks kept for a writer to fill again; more are destroyed. The
/// COPY may take the whole queue before the writer runs again, so it keeps
/// as many as the queue holds, and then the writer makes no chunk anew.
constexpr std::size_t spare_chunks_limit = queued_chunks_limit + 1;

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
        if (!stream->source_ended) {
            const std::size_t capacity = duckdb_vector_size();
            for (std::size_t c = 0; c < stream->source_values.size(); ++c) {
                stream->source_values[c] = duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, c));
            }
            try {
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
        if (done != nullptr && stream->spare.size() < spare_chunks_limit) {
            stream->spare.push_back(std::exchange(done, nullptr));
        }
        stream->changed.wait(lock, [stream] { return stream->abandoned || stream->finished || !stream->queue.empty(); });
        if (stream->abandoned) {
            lock.unlock();
            if (done != nullptr) {
                duckdb_destroy_data_chunk(&done);
            }
            duckdb_function_set_error(info, "the table writer was dropped before its close");
            return;
        }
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
    stream->changed.notify_all();
    const idx_t columns = duckdb_data_chunk_get_column_count(chunk);
    for (idx_t c = 0; c < columns; ++c) {
        duckdb_vector_reference_vector(duckdb_data_chunk_get_vector(output, c), duckdb_data_chunk_get_vector(chunk, c));
    }
    duckdb_data_chunk_set_size(output, duckdb_data_chunk_get_size(chunk));
    stream->scanned = chunk;
    if (done != nullptr) {
        duckdb_destroy_data_chunk(&done);
    }
}

/// Makes `lumetra_writer_rows` known to every connection of `database`.
std::string register_rows_function(duckdb_database database) {
    duckdb_connection connection = nullptr;
    if (duckdb_connect(database, &connection) != DuckDBSuccess) {
        return "Connection Error: cannot connect to DuckDB";
    }
    duckdb_table_function function = duckdb_create_table_function();
    duckdb_table_function_set_name(function, rows_function_name);
    duckdb_logical_type id_type = duckdb_create_logical_type(DUCKDB_TYPE_UBIGINT);
    duckdb_table_function_add_parameter(function, id_type);
    duckdb_destroy_logical_type(&id_type);
    duckdb_table_function_set_bind(function, rows_bind);
    duckdb_table_function_set_init(function, rows_init);
    duckdb_table_function_set_function(function, rows_scan);
    const bool registered = duckdb_register_table_function(connection, function) == DuckDBSuccess;
    duckdb_destroy_table_function(&function);
    duckdb_disconnect(&connection);
    return registered ? std::string() : std::string("cannot register the table function ") + rows_function_name;
}

int arrow_get_schema(ArrowArrayStream* arrow, ArrowSchema* out) {
    auto* stream = static_cast<row_stream_t*>(arrow->private_data);
    std::lock_guard lock(stream->mutex);
    if (stream->schema == nullptr) {
        auto holder = std::make_unique<arrow_schema_holder_t>();
        const std::size_t n = stream->specs.size();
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
            stream->arrow_error = "the table writer was dropped before its close";
            return EIO;
        }
        if (stream->batches.empty()) {
            *out = ArrowArray{};
            return 0;
        }
        batch = stream->batches.front();
        stream->batches.pop_front();
    }
    stream->changed.notify_all();
    *out = batch->array;
    return 0;
}

const char* arrow_get_last_error(ArrowArrayStream* arrow) {
    auto* stream = static_cast<row_stream_t*>(arrow->private_data);
    std::lock_guard lock(stream->mutex);
    return stream->arrow_error.empty() ? nullptr : stream->arrow_error.c_str();
}

/// The stream belongs to its writer; DuckDB's copies of it own nothing.
void arrow_release_stream(ArrowArrayStream* arrow) {
    arrow->release = nullptr;
}

// ---------------------------------------------------------------------------
// The process's DuckDB instance: no threads of its own (each COPY runs on the
// thread that runs its statement, in insertion order and with the exact
// row-group length), a memory limit, and a private spill directory that is
// removed at exit.

class engine_t {
public:
    ~engine_t() {
        if (database_ != nullptr) {
            duckdb_close(&database_);
        }
        if (!spill_directory_.empty()) {
            std::error_code ignored;
            fs::remove_all(spill_directory_, ignored);
        }
        if (spill_lock_ >= 0) {
            ::close(spill_lock_);
        }
    }

    bool configure(engine_settings_t settings) {
        std::lock_guard lock(mutex_);
        if (created_) {
            return false;
        }
        settings_ = std::move(settings);
        return true;
    }

    /// DuckDB's threads, once the instance exists.
    unsigned threads() {
        std::lock_guard lock(mutex_);
        return std::max(1U, settings_.threads);
    }

    result_t<duckdb_database> database() {
        std::lock_guard lock(mutex_);
        if (!created_) {
            created_ = true;
            create_status_ = create();
        }
        if (!create_status_.is_ok()) {
            return create_status_;
        }
        return database_;
    }

private:
    /// Removes the spill directories of processes that died without
    /// removing theirs. A live instance holds a lock on the file "owner" in
    /// its directory; the file gets that name only once it is locked, and a
    /// directory still without it is left alone for a minute (its owner may
    /// be about to lock it).
    static void remove_orphaned_spill_directories(const fs::path& parent) {
        std::error_code error;
        const auto now = fs::file_time_type::clock::now();
        for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind(spill_prefix, 0) != 0 || name.size() != std::strlen(spill_prefix) + 6) {
                continue;
            }
            std::error_code ignored;
            const int fd = ::open((it->path() / "owner").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                const auto age = now - fs::last_write_time(it->path(), ignored);
                if (!ignored && age > std::chrono::minutes(1)) {
                    fs::remove_all(it->path(), ignored);
                }
                continue;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fs::remove_all(it->path(), ignored);
            }
            ::close(fd);
        }
    }

    status_t create() {
        const fs::path parent = fs::temp_directory_path();
        remove_orphaned_spill_directories(parent);
        std::string pattern = (parent / (std::string(spill_prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return status_t::error("IO Error: cannot create the spill directory \"" + pattern +
                                   "\": " + std::strerror(errno));
        }
        spill_directory_ = pattern;
        const fs::path claiming = spill_directory_ / "owner.claim";
        spill_lock_ = ::open(claiming.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (spill_lock_ >= 0 && ::flock(spill_lock_, LOCK_EX) == 0) {
            (void)::rename(claiming.c_str(), (spill_directory_ / "owner").c_str());
        }
        std::string memory_limit = settings_.memory_limit;
        if (const char* given = std::getenv("LUMETRA_PARQUET_MEMORY_LIMIT"); given != nullptr && *given != '\0') {
            memory_limit = given;
        }
        duckdb_config config = nullptr;
        if (duckdb_create_config(&config) != DuckDBSuccess) {
            return status_t::error("cannot create a DuckDB configuration");
        }
        const std::pair<const char*, std::string> options[] = {
            {"threads", std::to_string(std::max(1U, settings_.threads))},
            {"memory_limit", memory_limit},
            {"temp_directory", spill_directory_.string()},
            {"preserve_insertion_order", "true"},
            {"autoinstall_known_extensions", "false"},
        };
        for (const auto& [name, value] : options) {
            if (duckdb_set_config(config, name, value.c_str()) != DuckDBSuccess) {
                duckdb_destroy_config(&config);
                return status_t::error(std::string("Invalid Input Error: DuckDB refused the setting ") + name + "=" +
                                       value);
            }
        }
        char* error = nullptr;
        const bool opened = duckdb_open_ext(nullptr, &database_, config, &error) == DuckDBSuccess;
        duckdb_destroy_config(&config);
        if (!opened) {
            std::string text = error != nullptr ? error : "cannot open DuckDB";
            duckdb_free(error);
            database_ = nullptr;
            return status_t::error(std::move(text));
        }
        if (std::string failed = register_rows_function(database_); !failed.empty()) {
            duckdb_close(&database_);
            database_ = nullptr;
            return status_t::error(std::move(failed));
        }
        return status_t::ok();
    }

    std::mutex mutex_;
    engine_settings_t settings_;
    bool created_ = false;
    status_t create_status_;
    static constexpr const char* spill_prefix = "lumetra-parquet-";

    duckdb_database database_ = nullptr;
    fs::path spill_directory_;
    int spill_lock_ = -1;
};

engine_t& engine() {
    static engine_t instance;
    return instance;
}

/// A connection of the instance, disconnected when it goes.
class connection_t {
public:
    connection_t() = default;
    ~connection_t() { reset(); }
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    status_t connect() {
        auto database = engine().database();
        if (!database.is_ok()) {
            return database.status();
        }
        if (duckdb_connect(database.value(), &connection_) != DuckDBSuccess) {
            connection_ = nullptr;
            return status_t::error("Connection Error: cannot connect to DuckDB");
        }
        return status_t::ok();
    }

    [[nodiscard]] duckdb_connection get() const noexcept { return connection_; }

    /// Runs a statement whose result is not needed.
    status_t execute(const std::string& sql) const {
        duckdb_result result;
        const bool ok = duckdb_query(connection_, sql.c_str(), &result) == DuckDBSuccess;
        status_t status = ok ? status_t::ok() : status_t::error(duckdb_result_error(&result));
        duckdb_destroy_result(&result);
        return status;
    }

    void reset() noexcept {
        if (connection_ != nullptr) {
            duckdb_disconnect(&connection_);
            connection_ = nullptr;
        }
    }

private:
    duckdb_connection connection_ = nullptr;
};

std::string quoted_identifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

/// The DuckDB type of a column of `type`; the caller destroys it.
duckdb_logical_type logical_type(column_type_t type) {
    switch (type) {
        case column_type_t::int32:
            return duckdb_create_logical_type(DUCKDB_TYPE_INTEGER);
        case column_type_t::int64:
            return duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
        case column_type_t::uint32:
            return duckdb_create_logical_type(DUCKDB_TYPE_UINTEGER);
        case column_type_t::uint64:
            return duckdb_create_logical_type(DUCKDB_TYPE_UBIGINT);
        case column_type_t::float64:
            return duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
        case column_type_t::boolean:
            return duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
        case column_type_t::utf8:
            return duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
        case column_type_t::uint32_list: {
            duckdb_logical_type element = duckdb_create_logical_type(DUCKDB_TYPE_UINTEGER);
            duckdb_logical_type list = duckdb_create_list_type(element);
            duckdb_destroy_logical_type(&element);
            return list;
        }
        case column_type_t::timestamp_us_utc:
            return duckdb_create_logical_type(DUCKDB_TYPE_TIMESTAMP_TZ);
    }
    return duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
}

const char* type_name(column_type_t type) {
    switch (type) {
        case column_type_t::int32:
            return "int32";
        case column_type_t::int64:
            return "int64";
        case column_type_t::uint32:
            return "uint32";
        case column_type_t::uint64:
            return "uint64";
        case column_type_t::float64:
            return "double";
        case column_type_t::boolean:
            return "boolean";
        case column_type_t::utf8:
            return "utf8";
        case column_type_t::uint32_list:
            return "list of uint32";
        case column_type_t::timestamp_us_utc:
            return "timestamp";
    }
    return "?";
}

const char* compression_name(compression_t compression) {
    switch (compression) {
        case compression_t::zstd:
            return "zstd";
        case compression_t::snappy:
            return "snappy";
        case compression_t::none:
            break;
    }
    return "uncompressed";
}

std::string errno_text(const std::string& what, const fs::path& path, int error) {
    return "IO Error: " + what + " \"" + path.string() + "\": " + std::strerror(error);
}

/// The beginning of the temporary names of `final_name`: the name itself
/// when it leaves room, else a hash of it.
std::string temporary_prefix(const std::string& final_name, long name_max) {
    std::string prefix = "." + final_name + ".tmp-";
    if (static_cast<long>(prefix.size()) + 6 > name_max) {
        std::ostringstream hashed;
        hashed << ".~" << std::hex << std::hash<std::string>{}(final_name) << ".tmp-";
        prefix = hashed.str();
    }
    return prefix;
}

/// Removes the temporary files of `prefix` in `directory` that no live writer
/// holds (a writer keeps its temporary file locked while it is open).
void remove_stale_temporaries(const fs::path& directory, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

/// DuckDB's column names are case-insensitive: two that differ in case only
/// are the same column.
status_t check_unique_names(const std::vector<column_spec_t>& columns) {
    const auto folded = [](std::string_view name) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    };
    std::vector<std::string> seen;
    seen.reserve(columns.size());
    for (const column_spec_t& column : columns) {
        std::string name = folded(column.name);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            return status_t::error("Catalog Error: Column with name " + column.name + " already exists!");
        }
        seen.push_back(std::move(name));
    }
    return status_t::ok();
}


/// `text` as an SQL expression of that text: a string literal, with NUL
/// characters (which a statement's text cannot hold) joined in as chr(0).
std::string sql_text_expression(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) {
        return sql_string_literal(text);
    }
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t nul = text.find('\0', start);
        out += sql_string_literal(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
        if (nul == std::string_view::npos) {
            break;
        }
        out += " || chr(0) || ";
        start = nul + 1;
    }
    return out;
}

}  // namespace

// Eight-byte words, four at a time.
bool is_ascii(std::string_view text) noexcept {
    const char* bytes = text.data();
    const std::size_t size = text.size();
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, bytes + i, sizeof words);
        seen |= words[0] | words[1] | words[2] | words[3];
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        seen |= word;
    }
    for (; i < size; ++i) {
        seen |= static_cast<unsigned char>(bytes[i]);
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

// Why a text is not UTF-8, in DuckDB's words for a text its storage
// refuses; empty for a valid text. A sequence cut short, a byte that does
// not continue one and a byte that starts none are mismatches; an overlong
// form, a surrogate and a code point above U+10FFFF are invalid code points.
std::string_view utf8_failure(std::string_view text) noexcept {
    static constexpr std::string_view mismatch =
        "Failed to append: Invalid unicode (byte sequence mismatch) detected in segment statistics update";
    static constexpr std::string_view invalid = "Failed to append: Invalid unicode detected in segment statistics update";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII, the common case, eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t code = 0;
        std::uint32_t overlong_mask = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1FU, overlong_mask = 0x780;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0FU, overlong_mask = 0xF800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07U, overlong_mask = 0x1F0000;
        } else {
            return mismatch;
        }
        if (size - i < extra + 1) {
            return mismatch;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return mismatch;
            }
            code = (code << 6) | (bytes[i + k] & 0x3FU);
        }
        if ((code & overlong_mask) == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return invalid;
        }
        i += extra + 1;
    }
    return {};
}

std::uint64_t row_group_granularity() noexcept {
    return duckdb_vector_size();
}

bool configure_engine(engine_settings_t settings) {
    return engine().configure(std::move(settings));
}

std::string sql_string_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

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

namespace {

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

output_file_t::output_file_t(fs::path path, fs::path temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

output_file_t::~output_file_t() {
    if (fd_ >= 0) {
        if (!published_) {
            ::unlink(temporary_.c_str());
        }
        ::close(fd_);
    }
}

result_t<std::shared_ptr<output_file_t>> output_file_t::create(const fs::path& path) {
    const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string final_name = path.filename().string();
    if (final_name.empty()) {
        return status_t::error(errno_text("cannot open", path, EISDIR));
    }
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return status_t::error("IO Error: cannot create directory \"" + directory.string() + "\": " + error.message());
    }
    long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) {
        name_max = NAME_MAX;
    }
    if (static_cast<long>(final_name.size()) > name_max) {
        return status_t::error(errno_text("cannot open", path, ENAMETOOLONG));
    }
    const std::string prefix = temporary_prefix(final_name, name_max);
    remove_stale_temporaries(directory, prefix);
    std::string pattern = (directory / (prefix + "XXXXXX")).string();
    // mkstemp creates the file with mode 0600.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return status_t::error(errno_text("cannot open", directory / (prefix + "XXXXXX"), errno));
    }
    std::shared_ptr<output_file_t> output(new output_file_t(path, pattern, fd));
    if (::flock(fd, LOCK_EX) != 0) {
        return status_t::error(errno_text("cannot lock", output->temporary_, errno));
    }
    return output;
}

void output_file_t::start_writeback() const noexcept {
    if (fd_ >= 0 && !published_) {
        (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

status_t output_file_t::publish() {
    if (published_) {
        return status_t::ok();
    }
    if (fd_ < 0) {
        return status_t::error("IO Error: the output file of \"" + path_.string() + "\" is gone");
    }
    if (::fsync(fd_) != 0) {
        return status_t::error(errno_text("cannot sync", temporary_, errno));
    }
    if (::fchmod(fd_, 0644) != 0) {
        return status_t::error(errno_text("cannot set the mode of", temporary_, errno));
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return status_t::error(errno_text("cannot rename into place", path_, errno));
    }
    published_ = true;
    return status_t::ok();
}

table_writer_t::table_writer_t(std::unique_ptr<state_t> state) : state_(std::move(state)) {}

table_writer_t::~table_writer_t() = default;

result_t<std::unique_ptr<table_writer_t>> table_writer_t::open(const fs::path& path, std::vector<column_spec_t> columns,
                                                               writer_properties_t properties) {
    if (status_t checked = check_row_group_length(properties); !checked.is_ok()) {
        return checked;
    }
    auto output = output_file_t::create(path);
    if (!output.is_ok()) {
        return output.status();
    }
    auto opened = open(output.take(), std::move(columns), std::move(properties));
    if (opened.is_ok()) {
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
    for (const auto& [key, value] : properties.key_value_metadata) {
        if (key.find('\0') != std::string::npos) {
            return status_t::error("Invalid Input Error: metadata key " + sql_string_literal(key) +
                                   " contains a NUL character");
        }
    }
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
    state->stream_id = streams().add(&state->stream);
    std::string rows_source = std::string(rows_function_name) + "(" + std::to_string(state->stream_id) + "::UBIGINT)";
    if (state->properties.whole_row_groups) {
        // The batches come through DuckDB's Arrow scan, whose batches are in
        // the order of the stream.
        state->whole = true;
        state->chunk_capacity = state->properties.row_group_length;
        state->pool = std::make_shared<arrow_pool_t>();
        state->stream.specs = state->columns;
        ArrowArrayStream& arrow = state->stream.arrow;
        arrow.get_schema = arrow_get_schema;
        arrow.get_next = arrow_get_next;
        arrow.get_last_error = arrow_get_last_error;
        arrow.release = arrow_release_stream;
        arrow.private_data = &state->stream;
        rows_source = std::string(rows_function_name) + "_" + std::to_string(state->stream_id);
        if (duckdb_arrow_scan(state->connection.get(), rows_source.c_str(),
                              reinterpret_cast<duckdb_arrow_stream>(&arrow)) != DuckDBSuccess) {
            return status_t::error("cannot scan the rows of a Parquet table");
        }
        rows_source = quoted_identifier(rows_source);
    }
    std::string order;
    for (const std::string& key : state->properties.order_by) {
        order += (order.empty() ? " ORDER BY " : ", ") + quoted_identifier(key) + " ASC";
    }
    const writer_properties_t& p = state->properties;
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
        state->sorted_table = quoted_identifier(std::string(rows_function_name) + "_sorted_" +
                                                std::to_string(state->stream_id));
        state->copy_of_sorted_table = "COPY " + state->sorted_table + target;
        copy = "CREATE TEMP TABLE " + state->sorted_table + " AS SELECT " + selected + " FROM " + rows_source + order;
    }
    // Preparing binds the statement, so a column the properties name that
    // the table lacks fails the open.
    if (duckdb_prepare(state->connection.get(), copy.c_str(), &state->copy) != DuckDBSuccess) {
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

status_t table_writer_t::append_timestamp_us(std::int64_t micros) {
    return state_->put(column_type_t::timestamp_us_utc, micros);
}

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
        column.elements.insert(column.elements.end(), values.begin(), values.end());
        column.offsets[s.chunk_rows + 1] = static_cast<std::int64_t>(column.elements.size());
        ++s.column;
        return status_t::ok();
    }
    state_t::slot_t& slot = s.slots[s.column];
    const idx_t offset = slot.child_size;
    if (!values.empty()) {
        if (duckdb_list_vector_reserve(slot.vector, offset + values.size()) != DuckDBSuccess) {
            return s.fail(status_t::error("Invalid Input Error: cannot build a list value"));
        }
        std::memcpy(static_cast<std::uint32_t*>(duckdb_vector_get_data(slot.child)) + offset, values.data(),
                    values.size_bytes());
        slot.child_size = offset + values.size();
        (void)duckdb_list_vector_set_size(slot.vector, slot.child_size);
    }
    static_cast<duckdb_list_entry*>(slot.data)[s.chunk_rows] = {offset, values.size()};
    ++s.column;
    return status_t::ok();
}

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
    if (s.room_texts_given) [[unlikely]] {
        std::fill(s.room_texts.begin(), s.room_texts.end(), 0);
        s.room_texts_given = false;
    }
    if (++s.chunk_rows == s.chunk_capacity) {
        return s.hand_over(false);
    }
    if (s.whole && !s.next_batch_asked && s.chunk_rows * 2 >= s.chunk_capacity) [[unlikely]] {
        s.ask_next_batch();
    }
    return status_t::ok();
}

result_t<std::size_t> table_writer_t::room_in_place() {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok() || s.column != 0) [[unlikely]] {
        if (s.closed || !s.failure.is_ok()) {
            return s.refuse(column_type_t::int64);
        }
        return s.fail(status_t::error("Invalid Input Error: the row has " + std::to_string(s.column) + " of its " +
                                      std::to_string(s.columns.size()) + " values"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    return static_cast<std::size_t>(s.chunk_capacity - s.chunk_rows);
}

result_t<void*> table_writer_t::values_in_place(std::size_t column, column_type_t type) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) {
        return s.refuse(type);
    }
    if (column >= s.columns.size()) {
        return s.fail(status_t::error("Invalid Input Error: the table has no column " + std::to_string(column) +
                                      " (it has " + std::to_string(s.columns.size()) + ")"));
    }
    const column_spec_t& spec = s.columns[column];
    if (spec.type != type) {
        return s.fail(status_t::error("Invalid Input Error: column " + spec.name + " takes " + type_name(spec.type) +
                                      ", not " + type_name(type)));
    }
    std::size_t width = 0;
    switch (type) {
        case column_type_t::boolean:
            width = sizeof(bool);
            break;
        case column_type_t::int32:
        case column_type_t::uint32:
            width = sizeof(std::uint32_t);
            break;
        case column_type_t::int64:
        case column_type_t::uint64:
        case column_type_t::float64:
        case column_type_t::timestamp_us_utc:
            width = sizeof(std::uint64_t);
            break;
        case column_type_t::utf8:
        case column_type_t::uint32_list:
            return s.fail(status_t::error("Invalid Input Error: column " + spec.name + " takes " + type_name(type) +
                                          " values by append only"));
    }
    return static_cast<void*>(static_cast<char*>(s.slots[column].data) + s.chunk_rows * width);
}

status_t table_writer_t::null_in_place(std::size_t column, std::size_t row, bool null) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) {
        return s.refuse(column_type_t::int64);
    }
    if (column >= s.columns.size() || row >= s.chunk_capacity - s.chunk_rows) {
        return s.fail(status_t::error("Invalid Input Error: no row " + std::to_string(row) + " of column " +
                                      std::to_string(column) + " in the room of the table"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    const column_spec_t& spec = s.columns[column];
    if (!spec.nullable) {
        return s.fail(status_t::error("null value for non-nullable column " + spec.name));
    }
    state_t::slot_t& slot = s.slots[column];
    const idx_t at = s.chunk_rows + row;
    const bool text = spec.type == column_type_t::utf8;
    if (!null) {
        if (slot.validity != nullptr && (!text || row < s.room_texts[column])) {
            duckdb_validity_set_row_valid(slot.validity, at);
        }
        return status_t::ok();
    }
    if (text && row != s.room_texts[column]) {
        return s.fail(status_t::error("Invalid Input Error: column " + spec.name + " takes its texts in row order: " +
                                      "row " + std::to_string(s.room_texts[column]) + " of the room next, not " +
                                      std::to_string(row)));
    }
    duckdb_validity_set_row_invalid(s.writable_validity(column), at);
    s.clear_value(column, at);
    if (text) {
        ++s.room_texts[column];
        s.room_texts_given = true;
    }
    return status_t::ok();
}

namespace {

/// The texts of the next rows of the room, null where `nulls` (when given)
/// says so.
status_t put_texts_in_place(table_writer_t::state_t& s, std::size_t column, std::span<const std::string_view> values,
                            const bool* nulls) {
    if (s.closed || !s.failure.is_ok()) [[unlikely]] {
        return s.refuse(column_type_t::utf8);
    }
    if (column >= s.columns.size() || s.columns[column].type != column_type_t::utf8) [[unlikely]] {
        if (column >= s.columns.size()) {
            return s.fail(status_t::error("Invalid Input Error: the table has no column " + std::to_string(column) +
                                          " (it has " + std::to_string(s.columns.size()) + ")"));
        }
        return s.fail(status_t::error("Invalid Input Error: column " + s.columns[column].name + " takes " +
                                      type_name(s.columns[column].type) + ", not utf8"));
    }
    if (s.column != 0) [[unlikely]] {
        return s.fail(status_t::error("Invalid Input Error: the row has " + std::to_string(s.column) + " of its " +
                                      std::to_string(s.columns.size()) + " values"));
    }
    const std::size_t first = s.room_texts[column];
    const std::size_t room = s.chunk_capacity - s.chunk_rows;
    if (first + values.size() > room) [[unlikely]] {
        const std::size_t row = std::max(first, room);
        return s.fail(status_t::error("Invalid Input Error: no row " + std::to_string(row) + " of column " +
                                      std::to_string(column) + " in the room of the table"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    // The first refusal among the texts in row order: a null where the
    // column takes none, or a text that is not UTF-8.
    const auto refusal = [&]() -> status_t {
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (nulls != nullptr && nulls[k]) {
                if (!s.columns[column].nullable) [[unlikely]] {
                    return s.fail(status_t::error("null value for non-nullable column " + s.columns[column].name));
                }
                continue;
            }
            if (const std::string_view failure = utf8_failure(values[k]); !failure.empty()) [[unlikely]] {
                return s.fail(status_t::error(std::string(failure)));
            }
        }
        return status_t::ok();
    };
    const idx_t at = s.chunk_rows + first;
    if (nulls != nullptr && !s.columns[column].nullable) [[unlikely]] {
        if (status_t refused = refusal(); !refused.is_ok()) {
            return refused;
        }
    }
    if (s.batch != nullptr) {
        // The texts are checked once they lie side by side: bytes all ASCII
        // are UTF-8 whichever texts they belong to, and the texts of a batch
        // with any other byte are checked one by one. A refusal fails the
        // writer, which drops what was copied.
        arrow_column_t& texts = s.batch->columns[column];
        std::size_t end = static_cast<std::size_t>(texts.offsets[at]);
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            bytes += nulls != nullptr && nulls[k] ? 0 : values[k].size();
        }
        texts.text.truncate(end);
        texts.text.reserve(end + bytes);
        char* data = texts.text.data();
        std::uint64_t* validity = s.slots[column].validity;
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (nulls != nullptr && nulls[k]) {
                if (validity == nullptr) {
                    validity = s.writable_validity(column);
                }
                validity[(at + k) / 64] &= ~(std::uint64_t{1} << ((at + k) % 64));
            } else {
                if (!values[k].empty()) {
                    std::memcpy(data + end, values[k].data(), values[k].size());
                }
                end += values[k].size();
            }
            texts.offsets[at + k + 1] = static_cast<std::int64_t>(end);
        }
        const std::size_t start = static_cast<std::size_t>(texts.offsets[at]);
        if (!is_ascii(std::string_view(data + start, end - start))) {
            if (status_t refused = refusal(); !refused.is_ok()) [[unlikely]] {
                return refused;
            }
        }
        texts.text.resize(end);
    } else {
        if (status_t refused = refusal(); !refused.is_ok()) [[unlikely]] {
            return refused;
        }
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (nulls != nullptr && nulls[k]) {
                duckdb_validity_set_row_invalid(s.writable_validity(column), at + k);
                duckdb_vector_assign_string_element_len(s.slots[column].vector, at + k, "", 0);
            } else {
                duckdb_vector_assign_string_element_len(s.slots[column].vector, at + k, values[k].data(),
                                                        values[k].size());
            }
        }
    }
    s.room_texts[column] += values.size();
    s.room_texts_given = true;
    return status_t::ok();
}

}  // namespace

status_t table_writer_t::nulls_in_place(std::size_t column, std::size_t first_row, std::span<const bool> nulls) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) [[unlikely]] {
        return s.refuse(column_type_t::int64);
    }
    if (nulls.empty()) {
        return status_t::ok();
    }
    const std::size_t room = s.chunk_capacity - s.chunk_rows;
    if (column >= s.columns.size() || first_row >= room || nulls.size() > room - first_row) [[unlikely]] {
        const std::size_t row = column >= s.columns.size() ? first_row : std::max(first_row, room);
        return s.fail(status_t::error("Invalid Input Error: no row " + std::to_string(row) + " of column " +
                                      std::to_string(column) + " in the room of the table"));
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    const column_spec_t& spec = s.columns[column];
    if (!spec.nullable) [[unlikely]] {
        return s.fail(status_t::error("null value for non-nullable column " + spec.name));
    }
    if (spec.type == column_type_t::utf8) {
        // A text column takes its nulls in row order with its texts.
        for (std::size_t k = 0; k < nulls.size(); ++k) {
            if (status_t marked = null_in_place(column, first_row + k, nulls[k]); !marked.is_ok()) {
                return marked;
            }
        }
        return status_t::ok();
    }
    const std::size_t width = value_width(spec.type);
    state_t::slot_t& slot = s.slots[column];
    char* data = static_cast<char*>(slot.data);
    std::uint64_t* validity = slot.validity;
    const idx_t first = s.chunk_rows + first_row;
    for (std::size_t k = 0; k < nulls.size(); ++k) {
        const idx_t at = first + k;
        const std::uint64_t bit = std::uint64_t{1} << (at % 64);
        if (nulls[k]) {
            if (validity == nullptr) {
                validity = s.writable_validity(column);
            }
            validity[at / 64] &= ~bit;
            std::memset(data + at * width, 0, width);
        } else if (validity != nullptr) {
            validity[at / 64] |= bit;
        }
    }
    return status_t::ok();
}

status_t table_writer_t::text_in_place(std::size_t column, std::string_view value) {
    return texts_in_place(column, std::span<const std::string_view>(&value, 1));
}

status_t table_writer_t::texts_in_place(std::size_t column, std::span<const std::string_view> values) {
    return put_texts_in_place(*state_, column, values, nullptr);
}

status_t table_writer_t::texts_in_place(std::size_t column, std::span<const std::string_view> values,
                                        std::span<const bool> nulls) {
    if (nulls.size() != values.size()) [[unlikely]] {
        state_t& s = *state_;
        if (s.closed || !s.failure.is_ok()) {
            return s.refuse(column_type_t::utf8);
        }
        return s.fail(status_t::error("Invalid Input Error: " + std::to_string(values.size()) + " texts and " +
                                      std::to_string(nulls.size()) + " null flags"));
    }
    return put_texts_in_place(*state_, column, values, nulls.data());
}

status_t table_writer_t::commit_in_place(std::size_t rows) {
    state_t& s = *state_;
    if (s.closed || !s.failure.is_ok()) [[unlikely]] {
        return s.refuse(column_type_t::int64);
    }
    if (status_t fixed = s.check_in_place(); !fixed.is_ok()) [[unlikely]] {
        return fixed;
    }
    if (rows > s.chunk_capacity - s.chunk_rows) [[unlikely]] {
        return s.fail(status_t::error("Invalid Input Error: " + std::to_string(rows) + " rows do not fit the room of " +
                                      std::to_string(s.chunk_capacity - s.chunk_rows)));
    }
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
        if (s.columns[c].type != column_type_t::utf8) {
            continue;
        }
        if (s.room_texts[c] < rows) [[unlikely]] {
            return s.fail(status_t::error("Invalid Input Error: column " + s.columns[c].name + " has texts for " +
                                          std::to_string(s.room_texts[c]) + " of the " + std::to_string(rows) +
                                          " rows"));
        }
        s.room_texts[c] = 0;
        if (s.batch != nullptr) {
            // The texts of rows past the committed ones go.
            arrow_column_t& texts = s.batch->columns[c];
            texts.text.truncate(static_cast<std::size_t>(texts.offsets[s.chunk_rows + rows]));
        }
    }
    s.room_texts_given = false;
    s.chunk_rows += rows;
    s.rows += rows;
    if (s.chunk_rows == s.chunk_capacity) {
        return s.hand_over(false);
    }
    if (s.whole && !s.next_batch_asked && s.chunk_rows * 2 >= s.chunk_capacity) {
        s.ask_next_batch();
    }
    return status_t::ok();
}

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
    s.stream.source = &fill;
    s.run_copy();
    s.stream.source = nullptr;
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
        s.stream.finished = true;
    }
    s.stream.changed.notify_all();
    if (s.copier.joinable()) {
        // While DuckDB writes the rest of the file, what it has written goes
        // on to the disk.
        {
            std::unique_lock lock(s.stream.mutex);
            while (!s.stream.changed.wait_for(lock, writeback_interval, [&s] { return s.stream.copy_done; })) {
                lock.unlock();
                s.output->start_writeback();
                lock.lock();
            }
        }
        s.copier.join();
    } else {
        s.run_copy();
    }
    return s.finish_copy();
}

bool table_writer_t::is_open() const noexcept {
    return !state_->closed && state_->failure.is_ok();
}

std::uint64_t table_writer_t::rows() const noexcept {
    return state_->rows;
}

const std::vector<column_spec_t>& table_writer_t::columns() const noexcept {
    return state_->columns;
}

const fs::path& table_writer_t::path() const noexcept {
    return state_->output->path();
}

// ---------------------------------------------------------------------------
// Reading

result_t<text_table_t> query_text(const std::string& sql) {
    connection_t connection;
    if (status_t connected = connection.connect(); !connected.is_ok()) {
        return connected;
    }
    // Every column as DuckDB's text of it, nested values included.
    const std::string as_text = "SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")";
    duckdb_result result;
    if (duckdb_query(connection.get(), as_text.c_str(), &result) != DuckDBSuccess) {
        status_t failed = status_t::error(duckdb_result_error(&result));
        duckdb_destroy_result(&result);
        return failed;
    }
    text_table_t table;
    const idx_t columns = duckdb_column_count(&result);
    for (idx_t c = 0; c < columns; ++c) {
        table.names.emplace_back(duckdb_column_name(&result, c));
    }
    for (duckdb_data_chunk chunk = duckdb_fetch_chunk(result); chunk != nullptr;
         chunk = duckdb_fetch_chunk(result)) {
        const idx_t size = duckdb_data_chunk_get_size(chunk);
        const std::size_t first = table.rows.size();
        table.rows.resize(first + size, std::vector<std::optional<std::string>>(columns));
        for (idx_t c = 0; c < columns; ++c) {
            duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
            auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
            const std::uint64_t* validity = duckdb_vector_get_validity(vector);
            for (idx_t r = 0; r < size; ++r) {
                if (validity != nullptr && !duckdb_validity_row_is_valid(const_cast<std::uint64_t*>(validity), r)) {
                    continue;
                }
                table.rows[first + r][c] =
                    std::string(duckdb_string_t_data(&strings[r]), duckdb_string_t_length(strings[r]));
            }
        }
        duckdb_destroy_data_chunk(&chunk);
    }
    duckdb_destroy_result(&result);
    return table;
}

result_t<text_table_t> read_parquet_text(const fs::path& path) {
    return query_text("SELECT * FROM read_parquet(" + sql_string_literal(path.string()) + ")");
}

}  // namespace corlith::parquet
