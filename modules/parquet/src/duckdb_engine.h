/*
 * Opens one in-memory DuckDB database on first demand and hands out connections to it.
 * connection_t::connect() asks engine().database(), which runs create() at most once under the
 * mutex and keeps its status for later callers. Settings therefore have to arrive before the first
 * connection. create() sweeps old spill directories, makes and locks its own, applies the options,
 * opens the database and registers the rows table function that the writers' statements read from.
 */
#pragma once
// The process's DuckDB instance and its connections. Internal to the
// Parquet writer.

#include <duckdb.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "parquet/table_writer.h"
#include "row_streams.h"

namespace corlith::parquet {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The process's DuckDB instance: no threads of its own (each COPY runs on the
// thread that runs its statement, in insertion order and with the exact
// row-group length), a memory limit, and a private spill directory that is
// removed at exit.

class engine_t {
public:
    ~engine_t() {
        // Closed first, while the spill directory it may still have files in exists.
        if (database_ != nullptr) {
            duckdb_close(&database_);
        }
        if (!spill_directory_.empty()) {
            std::error_code ignored;
            fs::remove_all(spill_directory_, ignored);
        }
        // The lock goes last: until the directory is gone, another process's sweep finds "owner"
        // locked and leaves it alone.
        if (spill_lock_ >= 0) {
            ::close(spill_lock_);
        }
    }

    // Returns false and drops `settings` once database() has been called, even if creating the
    // instance failed then.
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
        // A setting of 0 counts as 1, the same clamp that create() applies to the option it gives
        // DuckDB.
        return std::max(1U, settings_.threads);
    }

    result_t<duckdb_database> database() {
        std::lock_guard lock(mutex_);
        if (!created_) {
            // Marks the attempt, not its success: a failed create() is not tried again, and its
            // status goes to every later caller.
            created_ = true;
            create_status_ = create();
        }
        if (!create_status_.is_ok()) {
            return create_status_;
        }
        // The handle stays the engine's; callers connect to it but must not close it.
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
            // Accepts a name that starts with the prefix and has exactly six more characters, as
            // mkdtemp makes them: 16 + 6 = 22 in all. Other entries of the shared temporary
            // directory are never touched.
            if (name.rfind(spill_prefix, 0) != 0 || name.size() != std::strlen(spill_prefix) + 6) {
                continue;
            }
            std::error_code ignored;
            const int fd = ::open((it->path() / "owner").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                // With no "owner" to open, the age of the directory decides: one changed 40
                // seconds ago stays, one changed 61 seconds ago is removed. If the time cannot be
                // read, it stays too.
                const auto age = now - fs::last_write_time(it->path(), ignored);
                if (!ignored && age > std::chrono::minutes(1)) {
                    fs::remove_all(it->path(), ignored);
                }
                continue;
            }
            // The kernel drops a flock when its last descriptor closes, also when the process is
            // killed, so getting the lock at once shows that the owner is gone. LOCK_NB keeps a
            // live owner from blocking the sweep.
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
        // mkdtemp replaces the six X in place, so afterwards `pattern` holds the real directory
        // name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            return status_t::error("IO Error: cannot create the spill directory \"" + pattern +
                                   "\": " + std::strerror(errno));
        }
        // Recorded before anything else can fail, so that the destructor removes the directory
        // even when a later step returns an error.
        spill_directory_ = pattern;
        const fs::path claiming = spill_directory_ / "owner.claim";
        spill_lock_ = ::open(claiming.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The lock belongs to the open file and not to its name, so it holds across the rename to
        // "owner".
        if (spill_lock_ >= 0 && ::flock(spill_lock_, LOCK_EX) == 0) {
            (void)::rename(claiming.c_str(), (spill_directory_ / "owner").c_str());
        }
        std::string memory_limit = settings_.memory_limit;
        // The environment wins over the configured limit; an empty variable counts as unset. The
        // text is not checked here: DuckDB accepts or refuses it in the option loop below.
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
        // The first refused option ends the creation. The configuration is still ours at that
        // point and has to be destroyed on the way out.
        for (const auto& [name, value] : options) {
            if (duckdb_set_config(config, name, value.c_str()) != DuckDBSuccess) {
                duckdb_destroy_config(&config);
                return status_t::error(std::string("Invalid Input Error: DuckDB refused the setting ") + name + "=" +
                                       value);
            }
        }
        char* error = nullptr;
        // A null path opens an in-memory database. The configuration can be destroyed straight
        // after, whether or not the open succeeded.
        const bool opened = duckdb_open_ext(nullptr, &database_, config, &error) == DuckDBSuccess;
        duckdb_destroy_config(&config);
        if (!opened) {
            // The message is DuckDB's memory, so it is copied before it is freed; it may also be
            // null.
            std::string text = error != nullptr ? error : "cannot open DuckDB";
            duckdb_free(error);
            database_ = nullptr;
            return status_t::error(std::move(text));
        }
        // An empty string means success. Otherwise the database is closed again, because the
        // writers' statements could not find their rows function in it.
        if (std::string failed = register_rows_function(database_); !failed.empty()) {
            duckdb_close(&database_);
            database_ = nullptr;
            return status_t::error(std::move(failed));
        }
        return status_t::ok();
    }

    // Guards the settings and the one-time creation. It is not held while statements run on the
    // connections.
    std::mutex mutex_;
    engine_settings_t settings_;
    bool created_ = false;
    status_t create_status_;
    static constexpr const char* spill_prefix = "lumetra-parquet-";

    duckdb_database database_ = nullptr;
    // Empty until mkdtemp has succeeded, which tells the destructor whether there is anything to
    // remove.
    fs::path spill_directory_;
    int spill_lock_ = -1;
};

engine_t& engine();

/// A connection of the instance, disconnected when it goes.
class connection_t {
public:
    connection_t() = default;
    ~connection_t() { reset(); }
    // A copy would disconnect the same handle a second time.
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    // The first call in the process also pays for creating the database. Call it on an unconnected
    // object, or after reset(): a handle already held is overwritten, not disconnected.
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
        // The error text belongs to the result, so the status is built before the result is
        // destroyed. DuckDB wants the result destroyed after a failed query too.
        status_t status = ok ? status_t::ok() : status_t::error(duckdb_result_error(&result));
        duckdb_destroy_result(&result);
        return status;
    }

    // May be called repeatedly: the handle is null after the first time, and the destructor then
    // has nothing left to do.
    void reset() noexcept {
        if (connection_ != nullptr) {
            duckdb_disconnect(&connection_);
            connection_ = nullptr;
        }
    }

private:
    duckdb_connection connection_ = nullptr;
};

}  // namespace corlith::parquet
