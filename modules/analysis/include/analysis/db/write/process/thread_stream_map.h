#pragma once

// One stream per thread below a directory, opened on first use, for the
// per-thread sample streams (backtraces, SPE).

#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/types/strong_ids.h"

namespace corlith::analysis::db::write {

template <typename Directory, typename Stream>
class thread_stream_map_t {
public:
    explicit thread_stream_map_t(Directory directory) : directory_(std::move(directory)) {}

    /// The stream of `thread`, opened on first use.
    Stream& stream_for(unique_thread_id_t thread) {
        auto& stream = streams_[thread];
        if (!stream) {
            stream = directory_.open_stream(static_cast<std::uint64_t>(thread));
        }
        return *stream;
    }

    [[nodiscard]] bool contains(unique_thread_id_t thread) const { return streams_.contains(thread); }

    /// Closes the stream of `thread` (its index is sorted and written) and
    /// forgets it; nothing happens when the thread has none.
    void close_thread(unique_thread_id_t thread) {
        const auto found = streams_.find(thread);
        if (found == streams_.end()) {
            return;
        }
        const std::shared_ptr<Stream> stream = std::move(found->second);
        streams_.erase(found);
        stream->close();
    }

    /// Closes every stream still open; the first failure raises after all
    /// were closed. Streams must be closed before the database root.
    void close() {
        std::exception_ptr first;
        for (auto& [thread, stream] : streams_) {
            try {
                stream->close();
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        }
        streams_.clear();
        if (first) {
            std::rethrow_exception(first);
        }
    }

    [[nodiscard]] const Directory& directory() const noexcept { return directory_; }

private:
    Directory directory_;
    std::unordered_map<unique_thread_id_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace corlith::analysis::db::write
