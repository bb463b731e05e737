#include "parquet/table_writer.h"

#include <duckdb.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>

namespace corlith::parquet {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The process's DuckDB instance: one thread (so COPY keeps insertion order and
// the exact row-group length), a memory limit, and a private spill directory
// that is removed at exit.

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

const char* sql_type(column_type_t type) {
    switch (type) {
        case column_type_t::int32:
            return "INTEGER";
        case column_type_t::int64:
            return "BIGINT";
        case column_type_t::uint32:
            return "UINTEGER";
        case column_type_t::uint64:
            return "UBIGINT";
        case column_type_t::float64:
            return "DOUBLE";
        case column_type_t::boolean:
            return "BOOLEAN";
        case column_type_t::utf8:
            return "VARCHAR";
        case column_type_t::uint32_list:
            return "UINTEGER[]";
        case column_type_t::timestamp_us_utc:
            return "TIMESTAMPTZ";
    }
    return "BIGINT";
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
    std::vector<column_spec_t> columns;
    writer_properties_t properties;
    std::shared_ptr<output_file_t> output;
    /// Whether `close` publishes the output (the writer made it itself).
    bool owns_output = false;
    connection_t connection;
    duckdb_appender appender = nullptr;
    std::size_t column = 0;
    std::uint64_t rows = 0;
    bool closed = false;
    status_t failure;

    ~state_t() { discard(); }

    /// Drops everything; an output of the writer's own goes with it, which
    /// removes its temporary file.
    void discard() noexcept {
        destroy_appender();
        connection.reset();
        if (owns_output) {
            output.reset();
        }
    }

    void destroy_appender() noexcept {
        if (appender != nullptr) {
            duckdb_appender_destroy(&appender);
            appender = nullptr;
        }
    }

    status_t appender_failure() {
        duckdb_error_data data = duckdb_appender_error_data(appender);
        std::string text = data != nullptr && duckdb_error_data_message(data) != nullptr
                               ? duckdb_error_data_message(data)
                               : "the DuckDB appender failed";
        if (data != nullptr) {
            duckdb_destroy_error_data(&data);
        }
        return fail(status_t::error(std::move(text)));
    }

    status_t fail(status_t status) {
        failure = status;
        discard();
        return status;
    }

    /// Checks that the writer can take a value of `type` for the current
    /// column.
    status_t expect(column_type_t type) {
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

    status_t appended(duckdb_state state) {
        if (state != DuckDBSuccess) {
            return appender_failure();
        }
        ++column;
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
    for (const auto& [key, value] : properties.key_value_metadata) {
        if (key.find('\0') != std::string::npos) {
            return status_t::error("Invalid Input Error: metadata key " + sql_string_literal(key) +
                                   " contains a NUL character");
        }
    }
    auto state = std::make_unique<state_t>();
    state->columns = std::move(columns);
    state->properties = std::move(properties);
    state->output = std::move(output);

    if (status_t connected = state->connection.connect(); !connected.is_ok()) {
        return connected;
    }
    std::string create = "CREATE TEMP TABLE pending_rows (";
    for (std::size_t i = 0; i < state->columns.size(); ++i) {
        create += (i == 0 ? "" : ", ") + quoted_identifier(state->columns[i].name) + " " +
                  sql_type(state->columns[i].type);
    }
    create += ")";
    if (status_t created = state->connection.execute(create); !created.is_ok()) {
        return created;
    }
    if (duckdb_appender_create_ext(state->connection.get(), "temp", "main", "pending_rows", &state->appender) !=
        DuckDBSuccess) {
        status_t failed = state->appender != nullptr ? state->appender_failure()
                                                     : status_t::error("cannot create a DuckDB appender");
        return failed;
    }
    return std::unique_ptr<table_writer_t>(new table_writer_t(std::move(state)));
}

status_t table_writer_t::append_int32(std::int32_t value) {
    if (status_t s = state_->expect(column_type_t::int32); !s.is_ok()) {
        return s;
    }
    return state_->appended(duckdb_append_int32(state_->appender, value));
}

status_t table_writer_t::append_int64(std::int64_t value) {
    if (status_t s = state_->expect(column_type_t::int64); !s.is_ok()) {
        return s;
    }
    return state_->appended(duckdb_append_int64(state_->appender, value));
}

status_t table_writer_t::append_uint32(std::uint32_t value) {
    if (status_t s = state_->expect(column_type_t::uint32); !s.is_ok()) {
        return s;
    }
    return state_->appended(duckdb_append_uint32(state_->appender, value));
}

status_t table_writer_t::append_uint64(std::uint64_t value) {
    if (status_t s = state_->expect(column_type_t::uint64); !s.is_ok()) {
        return s;
    }
    return state_->appended(duckdb_append_uint64(state_->appender, value));
}

status_t table_writer_t::append_double(double value) {
    if (status_t s = state_->expect(column_type_t::float64); !s.is_ok()) {
        return s;
    }
    return state_->appended(duckdb_append_double(state_->appender, value));
}

status_t table_writer_t::append_bool(bool value) {
    if (status_t s = state_->expect(column_type_t::boolean); !s.is_ok()) {
        return s;
    }
    return state_->appended(duckdb_append_bool(state_->appender, value));
}

status_t table_writer_t::append_utf8(std::string_view value) {
    if (status_t s = state_->expect(column_type_t::utf8); !s.is_ok()) {
        return s;
    }
    return state_->appended(duckdb_append_varchar_length(state_->appender, value.data(), value.size()));
}

status_t table_writer_t::append_uint32_list(std::span<const std::uint32_t> values) {
    if (status_t s = state_->expect(column_type_t::uint32_list); !s.is_ok()) {
        return s;
    }
    duckdb_logical_type element = duckdb_create_logical_type(DUCKDB_TYPE_UINTEGER);
    std::vector<duckdb_value> items;
    items.reserve(values.size());
    for (const std::uint32_t v : values) {
        items.push_back(duckdb_create_uint32(v));
    }
    // DuckDB reads the value array even for an empty list.
    duckdb_value none = nullptr;
    duckdb_value list = duckdb_create_list_value(element, items.empty() ? &none : items.data(), items.size());
    if (list == nullptr) {
        duckdb_destroy_logical_type(&element);
        return state_->fail(status_t::error("Invalid Input Error: cannot build a list value"));
    }
    const duckdb_state state = duckdb_append_value(state_->appender, list);
    duckdb_destroy_value(&list);
    for (auto& item : items) {
        duckdb_destroy_value(&item);
    }
    duckdb_destroy_logical_type(&element);
    return state_->appended(state);
}

status_t table_writer_t::append_timestamp_us(std::int64_t micros) {
    if (status_t s = state_->expect(column_type_t::timestamp_us_utc); !s.is_ok()) {
        return s;
    }
    duckdb_value value = duckdb_create_timestamp_tz(duckdb_timestamp{micros});
    const duckdb_state state = duckdb_append_value(state_->appender, value);
    duckdb_destroy_value(&value);
    return state_->appended(state);
}

status_t table_writer_t::append_null() {
    if (state_->closed) {
        return state_->expect(column_type_t::int64);
    }
    if (!state_->failure.is_ok()) {
        return state_->failure;
    }
    if (state_->column >= state_->columns.size()) {
        return state_->expect(column_type_t::int64);
    }
    const column_spec_t& column = state_->columns[state_->column];
    if (!column.nullable) {
        return state_->fail(status_t::error("null value for non-nullable column " + column.name));
    }
    return state_->appended(duckdb_append_null(state_->appender));
}

status_t table_writer_t::end_row() {
    if (state_->closed || !state_->failure.is_ok()) {
        return state_->closed ? state_->expect(column_type_t::int64) : state_->failure;
    }
    if (state_->column != state_->columns.size()) {
        return state_->fail(status_t::error("Invalid Input Error: the row has " + std::to_string(state_->column) +
                                            " of its " + std::to_string(state_->columns.size()) + " values"));
    }
    if (duckdb_appender_end_row(state_->appender) != DuckDBSuccess) {
        return state_->appender_failure();
    }
    state_->column = 0;
    ++state_->rows;
    return status_t::ok();
}

status_t table_writer_t::flush() {
    if (state_->closed) {
        return status_t::ok();
    }
    if (!state_->failure.is_ok()) {
        return state_->failure;
    }
    if (duckdb_appender_flush(state_->appender) != DuckDBSuccess) {
        return state_->appender_failure();
    }
    return status_t::ok();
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
    if (duckdb_appender_close(s.appender) != DuckDBSuccess) {
        return s.appender_failure();
    }
    s.destroy_appender();
    std::string selected;
    for (const column_spec_t& column : s.columns) {
        const auto& unwritten = s.properties.unwritten_columns;
        if (std::find(unwritten.begin(), unwritten.end(), column.name) == unwritten.end()) {
            selected += (selected.empty() ? "" : ", ") + quoted_identifier(column.name);
        }
    }
    if (selected.empty()) {
        return s.fail(status_t::error("Invalid Input Error: a Parquet table needs at least one written column"));
    }
    std::string order;
    for (const std::string& key : s.properties.order_by) {
        order += (order.empty() ? " ORDER BY " : ", ") + quoted_identifier(key) + " ASC";
    }
    std::string copy = "COPY (SELECT " + selected + " FROM pending_rows" + order + ") TO " + sql_string_literal(s.output->temporary_path().string()) +
                       " (FORMAT parquet, USE_TMP_FILE false, ROW_GROUP_SIZE " +
                       std::to_string(s.properties.row_group_length) + ", COMPRESSION " +
                       compression_name(s.properties.compression);
    if (!s.properties.key_value_metadata.empty()) {
        copy += ", KV_METADATA {";
        bool first = true;
        for (const auto& [key, value] : s.properties.key_value_metadata) {
            copy += (first ? "" : ", ") + sql_string_literal(key) + ": " + sql_text_expression(value);
            first = false;
        }
        copy += "}";
    }
    copy += ")";
    if (status_t copied = s.connection.execute(copy); !copied.is_ok()) {
        return s.fail(copied);
    }
    if (s.owns_output) {
        if (status_t published = s.output->publish(); !published.is_ok()) {
            return s.fail(published);
        }
    }
    (void)s.connection.execute("DROP TABLE pending_rows");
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
