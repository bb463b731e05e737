#pragma once

// Writer strategies of a database: whether its objects are shared between
// threads (one mutex per chunk stream, metadata file and root, and a staging
// buffer per writing thread) or used by one thread only (no locking at all).

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "db/write/db_chunk_stream.h"

namespace corlith::db::write {

/// A mutex that does nothing, for objects used by one thread.
struct null_mutex_t {
    void lock() noexcept {}
    void unlock() noexcept {}
    bool try_lock() noexcept { return true; }
};

/// Every object of the database is used by one thread at a time.
struct single_threaded_writer_strategy_t {
    using mutex_type = null_mutex_t;
    static constexpr bool multi_threaded = false;
};

/// Chunk streams, metadata file and root are shared between threads; each
/// writing thread stages its records in its own buffer.
struct multi_threaded_writer_strategy_t {
    using mutex_type = std::mutex;
    static constexpr bool multi_threaded = true;
};

/// The staging buffers of the threads writing a multi-threaded database, one
/// per thread, each over the shared chunk stream with the default chunk size.
template <typename ChunkStream>
class buffers_and_lock_t {
public:
    using buffer_type = db_buffered_chunk_stream_t<single_threaded_writer_strategy_t, ChunkStream>;

    explicit buffers_and_lock_t(std::shared_ptr<ChunkStream> chunk_stream) : chunk_stream_(std::move(chunk_stream)) {}

    /// The calling thread's buffer, made on first use.
    std::shared_ptr<buffer_type> current() {
        std::lock_guard lock(mutex_);
        CORLITH_CHECK(!closed_);
        const auto id = std::this_thread::get_id();
        auto it = buffers_.find(id);
        if (it == buffers_.end()) {
            bool inserted = false;
            std::tie(it, inserted) =
                buffers_.emplace(id, std::make_shared<buffer_type>(chunk_stream_, 0));
            CORLITH_CHECK(inserted);
        }
        return it->second;
    }

    /// Writes out every thread's staged bytes. All of them are closed even
    /// when one fails; the first failure is raised afterwards.
    void close() {
        std::unordered_map<std::thread::id, std::shared_ptr<buffer_type>> buffers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            buffers.swap(buffers_);
        }
        std::exception_ptr first;
        for (auto& [id, buffer] : buffers) {
            try {
                buffer->close();
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        }
        if (first) {
            std::rethrow_exception(first);
        }
    }

private:
    std::mutex mutex_;
    std::shared_ptr<ChunkStream> chunk_stream_;
    std::unordered_map<std::thread::id, std::shared_ptr<buffer_type>> buffers_;
    bool closed_ = false;
};

/// The calling thread's staging buffer of `buffers_and_lock`.
template <typename ChunkStream>
std::shared_ptr<typename buffers_and_lock_t<ChunkStream>::buffer_type> buffers_and_lock(
    buffers_and_lock_t<ChunkStream>* buffers_and_lock) {
    CORLITH_CHECK(buffers_and_lock != nullptr);
    return buffers_and_lock->current();
}

}  // namespace corlith::db::write
