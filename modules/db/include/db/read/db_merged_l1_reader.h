#pragma once

// The merged reader of one stream's record index. A stream's index blocks may
// overlap in time (a writer that flushed out of order, or several writers of
// one stream); the reader groups the blocks into runs that do not overlap,
// reads each run in order and merges the runs into one sequence ordered by
// (time, sequence, offset). An optional time window leaves out, unread, the
// blocks that lie wholly outside it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::db::read {

/// A time window over a stream's records: a negative `start_time` has no
/// lower bound. Blocks are only skipped as a whole; the caller still checks
/// the time of each record of a block that straddles a bound.
struct db_time_window_t {
    std::int64_t start_time = -1;
    std::int64_t end_time = std::numeric_limits<std::int64_t>::max();
};

/// Whether a block with keys from `block.first_key` to `block.last_key` can
/// hold records of `window`.
[[nodiscard]] inline bool db_block_in_window(const l0_index_entry_t& block, const db_time_window_t& window) noexcept {
    if (window.start_time >= window.end_time) {
        return false;
    }
    if (block.first_key.major > window.end_time) {
        return false;
    }
    return !(window.start_time >= 0 && block.last_key.major < window.start_time);
}

/// Whether `next` may follow `last` in one run: it starts at or after the end
/// of `last` (an equal key is allowed; the offsets then order the entries).
[[nodiscard]] inline bool db_block_follows(const l0_index_entry_t& last, const l0_index_entry_t& next) noexcept {
    return last.last_key.major < next.first_key.major ||
           (last.last_key.major == next.first_key.major && last.last_key.minor <= next.first_key.minor);
}

/// Splits `blocks` (taken in index order) into runs of blocks that do not
/// overlap: each block joins the first run it follows, else opens a new run.
[[nodiscard]] inline std::vector<std::vector<l0_index_entry_t>> db_split_into_runs(
    std::span<const l0_index_entry_t> blocks, const std::optional<db_time_window_t>& window) {
    std::vector<std::vector<l0_index_entry_t>> runs;
    for (const auto& block : blocks) {
        if (window && !db_block_in_window(block, *window)) {
            continue;
        }
        const auto run = std::find_if(runs.begin(), runs.end(),
                                      [&](const auto& r) { return db_block_follows(r.back(), block); });
        if (run != runs.end()) {
            run->push_back(block);
        } else {
            runs.push_back({block});
        }
    }
    return runs;
}

/// Reads the entries of one run of blocks in order; a block is read when the
/// reader reaches it.
class db_run_reader_t {
public:
    db_run_reader_t(const db_page_mmap_file_t& data, std::vector<l0_index_entry_t> blocks)
        : data_(&data), blocks_(std::move(blocks)) {}

    /// Moves to the next entry; false when the run has none left. Every entry
    /// must be above the one before it, also across blocks.
    bool next() {
        while (position_ == entries_.size()) {
            if (block_ == blocks_.size()) {
                return false;
            }
            const l0_index_entry_t& block = blocks_[block_++];
            if (block.chunk.size == 0) {
                CORLITH_FAIL("entry.l1_offset.size != 0");
            }
            entries_ = decode_l1_index_chunk(db_page_file_read(*data_, block.chunk.offset, block.chunk.size));
            position_ = 0;
        }
        const l1_index_entry_t& l1_entry = entries_[position_++];
        if (!((!last_entry_) || (*last_entry_ < l1_entry))) {
            CORLITH_FAIL("(!last_entry) || (*last_entry < l1_entry)");
        }
        last_entry_ = l1_entry;
        return true;
    }

    [[nodiscard]] const l1_index_entry_t& current() const noexcept { return *last_entry_; }

private:
    const db_page_mmap_file_t* data_;
    std::vector<l0_index_entry_t> blocks_;
    std::vector<l1_index_entry_t> entries_;
    std::size_t block_ = 0;
    std::size_t position_ = 0;
    std::optional<l1_index_entry_t> last_entry_;
};

/// The merged reader of a stream: yields the entries of all its (taken)
/// blocks in (time, sequence, offset) order.
class db_merged_l1_reader_t {
public:
    db_merged_l1_reader_t(const db_page_mmap_file_t& data, std::span<const l0_index_entry_t> l0_entries,
                          std::optional<db_time_window_t> window = std::nullopt) {
        auto runs = db_split_into_runs(l0_entries, window);
        reader_count_ = runs.size();
        readers_.reserve(runs.size());
        for (auto& run : runs) {
            db_run_reader_t reader(data, std::move(run));
            if (reader.next()) {
                readers_.push_back(std::move(reader));
            } else {
                ++run_dry_count_;
            }
        }
        std::stable_sort(readers_.begin(), readers_.end(),
                         [](const auto& a, const auto& b) { return a.current() < b.current(); });
    }

    /// Whether an entry remains.
    [[nodiscard]] bool valid() const noexcept { return !readers_.empty(); }

    /// The current (smallest remaining) entry; only while `valid()`.
    [[nodiscard]] const l1_index_entry_t& current() const {
        CORLITH_CHECK(!readers_.empty());
        return readers_.front().current();
    }

    /// Moves to the next entry in order.
    void advance() {
        CORLITH_CHECK(!readers_.empty());
        if (!readers_.front().next()) {
            readers_.erase(readers_.begin());
            ++run_dry_count_;
            return;
        }
        // Sink the front reader past every reader whose entry is smaller.
        std::size_t i = 0;
        while (i + 1 < readers_.size() && readers_[i + 1].current() < readers_[i].current()) {
            std::swap(readers_[i], readers_[i + 1]);
            ++i;
        }
    }

    /// How many run readers have no entries left.
    [[nodiscard]] std::size_t run_dry_count() const noexcept { return run_dry_count_; }
    /// How many run readers the stream gave (one per run of blocks).
    [[nodiscard]] std::size_t reader_count() const noexcept { return reader_count_; }

private:
    std::vector<db_run_reader_t> readers_;
    std::size_t run_dry_count_ = 0;
    std::size_t reader_count_ = 0;
};

}  // namespace corlith::db::read
