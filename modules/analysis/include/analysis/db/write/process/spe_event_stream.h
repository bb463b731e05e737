#pragma once

// The SPE samples of a virtual machine: one stream per thread under
// directory 13 -> virtual machine. One sequence counter serves every thread
// stream of the machine. A thread that exited is skipped: its later samples
// are dropped and its stream is closed at once. The directories are made with
// the first stream: a database holds directory 13 only when the capture had
// SPE samples, which is how report generation tells that it did.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "analysis/db/write/process/thread_stream_map.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::db::write {

/// The top-level directory of the SPE directories, one per virtual machine.
inline constexpr std::uint64_t spe_events_directory_key = 13;

template <typename Directory, typename Stream>
class db_spe_event_streams_t {
public:
    /// Opens the SPE directory of virtual machine `vm` in `root`.
    template <typename Root>
        requires std::is_same_v<typename Root::directory_type, Directory> &&
                 std::is_same_v<typename Root::stream_type, Stream>
    db_spe_event_streams_t(const std::shared_ptr<Root>& root, vm_uid_t vm)
        : make_directory_([root, vm] {
              return root->add_directory(static_cast<typename Root::root_key_type>(spe_events_directory_key))
                  .add_directory(static_cast<std::uint64_t>(vm));
          }) {}

    db_spe_event_streams_t(const db_spe_event_streams_t&) = delete;
    db_spe_event_streams_t& operator=(const db_spe_event_streams_t&) = delete;

    /// The stream of `thread`, opened on first use.
    Stream& thread_stream_for(unique_thread_id_t thread) {
        if (!threads_) {
            threads_.emplace(make_directory_());
        }
        return threads_->stream_for(thread);
    }

    /// Takes the next sequence number of the machine's SPE records.
    std::uint64_t take_sequence() noexcept { return next_sequence_++; }
    [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }

    /// Drops the later samples of `thread`.
    void skip_thread(unique_thread_id_t thread) { skipped_.insert(thread); }
    [[nodiscard]] bool is_skipped(unique_thread_id_t thread) const { return skipped_.contains(thread); }

    /// Closes the stream of `thread` and forgets it; nothing happens when the
    /// thread has none.
    void flush_thread_sample_buffer(unique_thread_id_t thread) {
        if (threads_) {
            threads_->close_thread(thread);
        }
    }
    [[nodiscard]] bool has_thread_stream(unique_thread_id_t thread) const {
        return threads_ && threads_->contains(thread);
    }
    /// Whether any SPE stream was opened, and so the directories made.
    [[nodiscard]] bool has_directory() const noexcept { return threads_.has_value(); }

    /// Closes every thread stream still open; the first failure raises after
    /// all were closed. Streams must be closed before the database root.
    void close() {
        if (threads_) {
            threads_->close();
        }
    }

private:
    std::function<Directory()> make_directory_;
    std::optional<thread_stream_map_t<Directory, Stream>> threads_;
    std::unordered_set<unique_thread_id_t> skipped_;
    std::uint64_t next_sequence_ = 0;
};

/// Closes the per-thread stream of `thread` in a SPE or backtrace stream set.
template <typename Streams>
void flush_thread_sample_buffer(Streams& streams, unique_thread_id_t thread) {
    streams.flush_thread_sample_buffer(thread);
}

}  // namespace corlith::analysis::db::write
