#include "parquet/table_writer.h"

#include <duckdb.h>
#include <fcntl.h>
#include <sys/file.h>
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

/// Full chunks a writer queues before it waits for the COPY.
constexpr std::size_t queued_chunks_limit = 8;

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
    /// No chunk comes after the queued ones.
    bool finished = false;
    /// The writer gives up: the COPY fails at its next chunk.
    bool abandoned = false;
    /// The COPY returned, with `copy_status`.
    bool copy_done = false;
    status_t copy_status;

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
            {"threads", "1"},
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

/// Why a text is not UTF-8, in DuckDB's words for a text its storage
/// refuses; empty for a valid text. A sequence cut short, a byte that does
/// not continue one and a byte that starts none are mismatches; an overlong
/// form, a surrogate and a code point above U+10FFFF are invalid code points.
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
    /// Runs the COPY once the first chunk is full; a table smaller than a
    /// chunk is written on the closing thread.
    std::thread copier;

    /// The chunk being filled, its slots and its rows so far.
    duckdb_data_chunk chunk = nullptr;
    std::vector<slot_t> slots;
    idx_t chunk_rows = 0;
    /// Rows of a full chunk (DuckDB's vector size).
    const idx_t chunk_capacity = duckdb_vector_size();

    std::size_t column = 0;
    std::uint64_t rows = 0;
    bool closed = false;
    status_t failure;

    ~state_t() { discard(); }

    /// Drops everything: a running COPY fails and is waited for, and an
    /// output of the writer's own goes, which removes its temporary file.
    void discard() noexcept {
        stop_copy();
        if (chunk != nullptr) {
            duckdb_destroy_data_chunk(&chunk);
            chunk = nullptr;
        }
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

    /// A text or a list has no array to fill: a table with one takes rows
    /// by append only, and its first in-place step fails the writer.
    status_t check_in_place() {
        for (const column_spec_t& spec : columns) {
            if (spec.type == column_type_t::utf8 || spec.type == column_type_t::uint32_list) [[unlikely]] {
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
                duckdb_vector_assign_string_element_len(slot.vector, row, "", 0);
                break;
            case column_type_t::uint32_list:
                static_cast<duckdb_list_entry*>(slot.data)[row] = {slot.child_size, 0};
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

    /// Runs the prepared COPY to its end and records how it ended.
    void run_copy() noexcept {
        duckdb_result result;
        const bool ok = duckdb_execute_prepared(copy, &result) == DuckDBSuccess;
        status_t status = ok ? status_t::ok() : status_t::error(duckdb_result_error(&result));
        duckdb_destroy_result(&result);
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
        duckdb_data_chunk_set_size(chunk, chunk_rows);
        duckdb_data_chunk handed = chunk;
        chunk = nullptr;
        if (!last && !copier.joinable()) {
            try {
                copier = std::thread([this] { run_copy(); });
            } catch (const std::system_error& error) {
                duckdb_destroy_data_chunk(&handed);
                return fail(status_t::error(std::string("IO Error: cannot start the Parquet writing thread: ") +
                                            error.what()));
            }
        }
        {
            std::unique_lock lock(stream.mutex);
            stream.changed.wait(lock, [this] { return stream.copy_done || stream.queue.size() < queued_chunks_limit; });
            if (stream.copy_done) {
                if (stream.copy_status.is_ok()) {
                    stream.copy_status = status_t::error("Invalid Input Error: the COPY ended before the rows did");
                }
                lock.unlock();
                duckdb_destroy_data_chunk(&handed);
                if (!last) {
                    begin_chunk();
                }
                return status_t::ok();
            }
            stream.queue.push_back(handed);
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

    if (status_t connected = state->connection.connect(); !connected.is_ok()) {
        return connected;
    }
    state->stream_id = streams().add(&state->stream);
    std::string order;
    for (const std::string& key : state->properties.order_by) {
        order += (order.empty() ? " ORDER BY " : ", ") + quoted_identifier(key) + " ASC";
    }
    const writer_properties_t& p = state->properties;
    std::string copy = "COPY (SELECT " + selected + " FROM " + rows_function_name + "(" +
                       std::to_string(state->stream_id) + "::UBIGINT)" + order + ") TO " +
                       sql_string_literal(state->output->temporary_path().string()) +
                       " (FORMAT parquet, USE_TMP_FILE false, ROW_GROUP_SIZE " + std::to_string(p.row_group_length) +
                       ", COMPRESSION " + compression_name(p.compression);
    if (!p.key_value_metadata.empty()) {
        copy += ", KV_METADATA {";
        bool first = true;
        for (const auto& [key, value] : p.key_value_metadata) {
            copy += (first ? "" : ", ") + sql_string_literal(key) + ": " + sql_text_expression(value);
            first = false;
        }
        copy += "}";
    }
    copy += ")";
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
    duckdb_vector_assign_string_element_len(s.slots[s.column].vector, s.chunk_rows, value.data(), value.size());
    ++s.column;
    return status_t::ok();
}

status_t table_writer_t::append_uint32_list(std::span<const std::uint32_t> values) {
    state_t& s = *state_;
    if (status_t checked = s.expect(column_type_t::uint32_list); !checked.is_ok()) {
        return checked;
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
    state_t::slot_t& slot = s.slots[s.column];
    if (slot.validity == nullptr) {
        duckdb_vector_ensure_validity_writable(slot.vector);
        slot.validity = duckdb_vector_get_validity(slot.vector);
    }
    duckdb_validity_set_row_invalid(slot.validity, s.chunk_rows);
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
    if (++s.chunk_rows == s.chunk_capacity) {
        return s.hand_over(false);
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
    if (!null) {
        if (slot.validity != nullptr) {
            duckdb_validity_set_row_valid(slot.validity, at);
        }
        return status_t::ok();
    }
    if (slot.validity == nullptr) {
        duckdb_vector_ensure_validity_writable(slot.vector);
        slot.validity = duckdb_vector_get_validity(slot.vector);
    }
    duckdb_validity_set_row_invalid(slot.validity, at);
    s.clear_value(column, at);
    return status_t::ok();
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
    s.chunk_rows += rows;
    s.rows += rows;
    if (s.chunk_rows == s.chunk_capacity) {
        return s.hand_over(false);
    }
    return status_t::ok();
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
        duckdb_destroy_data_chunk(&s.chunk);
        s.chunk = nullptr;
    }
    {
        std::lock_guard lock(s.stream.mutex);
        s.stream.finished = true;
    }
    s.stream.changed.notify_all();
    if (s.copier.joinable()) {
        s.copier.join();
    } else {
        s.run_copy();
    }
    if (!s.stream.copy_status.is_ok()) {
        return s.fail(s.stream.copy_status);
    }
    if (s.owns_output) {
        if (status_t published = s.output->publish(); !published.is_ok()) {
            return s.fail(published);
        }
    }
    duckdb_destroy_prepare(&s.copy);
    s.copy = nullptr;
    streams().remove(s.stream_id);
    s.stream_id = 0;
    s.connection.reset();
    s.closed = true;
    return status_t::ok();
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
