/*
 * Hands the offsets reached by written samples from the code that wrote a data file to a later
 * reader, through one process-wide slot. An offer stores a future together with the file's path
 * and identity, and a newer offer replaces the older one whatever its path. Taking empties the
 * slot on a path match, then yields the offsets only if the file on disk still has the offered
 * identity. Discarding empties it without using the result.
 */
#include "analysis/db/write/process/written_samples.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace corlith::analysis::db::write {

namespace {

struct offer_t {
    std::string data_file;
    written_file_identity_t identity;
    std::future<std::optional<written_reached_offsets_t>> pending;
};

std::mutex offer_mutex;
std::optional<offer_t> kept_offer;

// Normalizing is purely lexical, so a/./b and a/b match, but a symlink or a relative spelling of
// an absolute path does not.
std::string offer_key(const std::filesystem::path& data_file) { return data_file.lexically_normal().string(); }

}  // namespace

std::optional<written_file_identity_t> written_file_identity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // Size and nanosecond modification time reveal a rewrite in place; device and inode reveal a
    // replaced file.
    return written_file_identity_t{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                                   static_cast<std::uint64_t>(status.st_size),
                                   static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                       static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

written_reached_offsets_t reached_offsets_of(const written_backtrace_samples_t& samples, std::size_t parts) {
    if (parts == 0) {
        // Nodes gathered by one thread at a time.
        constexpr std::size_t nodes_per_part = std::size_t{1} << 15;
        // With 8 hardware threads, 100000 nodes give min(8, 3) = 3 parts; below 32768 nodes the
        // result is 0. The max covers hardware_concurrency returning 0 when unknown.
        parts = std::min<std::size_t>(std::max(1U, std::thread::hardware_concurrency()),
                                      samples.nodes.size() / nodes_per_part);
    }
    return written_reached_offsets_t{frame_offsets_by_path(samples.nodes, parts), samples.register_path_ids};
}

void offer_written_reached_offsets(const std::filesystem::path& data_file, const written_file_identity_t& identity,
                                   written_reached_offsets_t offsets) {
    std::promise<std::optional<written_reached_offsets_t>> ready;
    ready.set_value(std::move(offsets));
    offer_written_reached_offsets(data_file, identity, ready.get_future());
}

void offer_written_reached_offsets(const std::filesystem::path& data_file, const written_file_identity_t& identity,
                                   std::future<std::optional<written_reached_offsets_t>> pending) {
    offer_t offer{offer_key(data_file), identity, std::move(pending)};
    std::optional<offer_t> earlier;
    {
        const std::lock_guard lock(offer_mutex);
        earlier = std::exchange(kept_offer, std::move(offer));
    }
    // The earlier offer goes (its memory back, its gathering waited for)
    // outside the lock.
}

std::optional<written_reached_offsets_t> take_written_reached_offsets(const std::filesystem::path& data_file) {
    std::optional<offer_t> offer;
    {
        const std::lock_guard lock(offer_mutex);
        if (!kept_offer || kept_offer->data_file != offer_key(data_file)) {
            return std::nullopt;
        }
        offer = std::exchange(kept_offer, std::nullopt);
    }
    // A file that is gone yields nullopt, which also compares unequal. The offer has already left
    // the slot, so a mismatch cannot be retried.
    if (written_file_identity(data_file) != offer->identity) {
        return std::nullopt;
    }
    if (!offer->pending.valid()) {
        return std::nullopt;
    }
    // Blocks until the gathering finishes, outside the lock, and rethrows any exception it stored.
    return offer->pending.get();
}

void discard_written_reached_offsets(const std::filesystem::path& data_file) {
    // Declared before the lock so that it is destroyed after the mutex is released.
    std::optional<offer_t> offer;
    {
        const std::lock_guard lock(offer_mutex);
        if (kept_offer && kept_offer->data_file == offer_key(data_file)) {
            offer = std::exchange(kept_offer, std::nullopt);
        }
    }
}

}  // namespace corlith::analysis::db::write
