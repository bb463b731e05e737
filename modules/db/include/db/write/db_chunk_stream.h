#pragma once

// The lowest layer of the database writer: a chunk stream hands out aligned
// regions of one file, keeps the unused tails of regions for reuse and writes
// bytes at absolute offsets through a file sink. On top of it, the metadata
// file (index.db) and the staging buffers that collect records before they
// are written in whole regions.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"

namespace corlith::db::write {

/// A region of the file handed out for later writing; {0, 0} is no region.
struct reservation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const reservation&, const reservation&) = default;
};

/// Where written bytes lie in the file and how many they are.
struct record_location {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const record_location&, const record_location&) = default;
};

/// The free-gap list: gap size to the offsets of unused regions of that size.
using db_gap_map_t = std::map<std::uint64_t, std::set<std::uint64_t>>;

/// Most gaps kept, and how far a full list is pruned for a larger gap.
inline constexpr std::uint64_t db_max_gap_count = 4096;
inline constexpr std::uint64_t db_pruned_gap_count = 3685;
/// Unused tails below this size are not kept.
inline constexpr std::uint64_t db_min_gap_size = 1024;

namespace detail {

[[noreturn]] inline void throw_stream_closed() {
    throw output_stream_failure_t("stream is closed");
}

/// A sink that is missing or closed cannot be used; one that failed before
/// must not silently drop further writes either.
template <typename Sink>
void check_sink(const std::shared_ptr<Sink>& sink) {
    if (!sink || !sink->is_open()) {
        throw_stream_closed();
    }
    if (!sink->good()) {
        throw output_stream_failure_t("output file failed earlier");
    }
}

}  // namespace detail

template <typename Strategy, typename Sink = output_file_stream_t>
class db_chunk_stream_t {
public:
    using strategy_type = Strategy;
    using sink_type = Sink;
    using mutex_type = typename Strategy::mutex_type;

    db_chunk_stream_t(std::shared_ptr<Sink> sink, std::uint64_t alignment_size)
        : sink_(std::move(sink)), alignment_size_(alignment_size) {
        CORLITH_CHECK(alignment_size > 0);
        if ((alignment_size & (alignment_size - 1)) != 0) {
            CORLITH_FAIL("alignment_size must be a power of two");
        }
        detail::check_sink(sink_);
        if (sink_->tellp() != 0) {
            CORLITH_FAIL("this->output.tellp() == 0");
        }
    }

    db_chunk_stream_t(const db_chunk_stream_t&) = delete;
    db_chunk_stream_t& operator=(const db_chunk_stream_t&) = delete;

    /// Hands the bytes still held to the sink; the last owner of the sink
    /// closes the file. A failure is logged.
    ~db_chunk_stream_t() {
        if (!sink_ || !sink_->is_open()) {
            return;
        }
        try {
            if (sink_->good()) {
                spill(window_.size());
            }
            if (sink_.use_count() == 1) {
                file_buffer_close(*sink_);
            }
        } catch (const std::exception& error) {
            CORLITH_LOG(error) << "Closing a database file failed: " << error.what();
        }
    }

    [[nodiscard]] std::uint64_t alignment_size() const noexcept { return alignment_size_; }

    [[nodiscard]] std::uint64_t align_up(std::uint64_t x) const noexcept {
        return (x + alignment_size_ - 1) & ~(alignment_size_ - 1);
    }

    /// A region of at least align_up(length) bytes: a listed gap when one is
    /// big enough, else align_up(minimum) fresh bytes at the end of the file.
    reservation reserve(std::uint64_t length, std::uint64_t minimum) {
        std::lock_guard lock(mutex_);
        if (length == 0) {
            return {};
        }
        const std::uint64_t wanted = align_up(length);
        auto it = gaps_.lower_bound(wanted);
        while (it != gaps_.end()) {
            if (!it->second.empty()) {
                const auto first = it->second.begin();
                const reservation result{*first, it->first};
                it->second.erase(first);
                if (it->second.empty()) {
                    gaps_.erase(it);
                }
                --gap_count_;
                return result;
            }
            it = gaps_.erase(it);
        }
        const reservation result{file_offset_, align_up(std::max(minimum, length))};
        file_offset_ += result.size;
        return result;
    }

    /// Writes up to three ranges back to back at the start of `r` and gives
    /// back the unused tail of `r`.
    record_location write(const reservation& r, std::span<const std::uint8_t> a,
                          std::span<const std::uint8_t> b = {}, std::span<const std::uint8_t> c = {}) {
        std::lock_guard lock(mutex_);
        const std::uint64_t total_alignment_size = align_up(a.size() + b.size() + c.size());
        if (total_alignment_size > r.size) {
            CORLITH_FAIL("total_alignment_size <= reservation.size");
        }
        const std::uint64_t aligned_reservation_size = align_up(r.size);
        if (!((file_offset_ == r.offset) || (file_offset_ >= (r.offset + aligned_reservation_size)))) {
            CORLITH_FAIL("(file_offset == reservation.offset) || (file_offset >= (reservation.offset + "
                         "aligned_reservation_size))");
        }
        detail::check_sink(sink_);
        const std::uint64_t tail = aligned_reservation_size - total_alignment_size;
        if (tail > 0 && file_offset_ == r.offset + aligned_reservation_size) {
            file_offset_ = r.offset + total_alignment_size;
        } else {
            file_offset_ = std::max(file_offset_, r.offset + aligned_reservation_size);
            if (tail >= db_min_gap_size && tail >= alignment_size_) {
                add_gap(r.offset + total_alignment_size, tail);
            }
        }
        put(r.offset, {a, b, c});
        return {r.offset, total_alignment_size};
    }

    /// Places `bytes` at the end of the file.
    record_location append(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        detail::check_sink(sink_);
        const std::uint64_t position = file_offset_;
        file_offset_ += align_up(bytes.size());
        put(position, {bytes, {}, {}});
        return {position, bytes.size()};
    }

    /// Hands every byte written so far to the file, for a reader that looks
    /// at it before it is closed; a failure raises.
    void flush() {
        std::lock_guard lock(mutex_);
        detail::check_sink(sink_);
        spill(window_.size());
        sink_->flush();
        if (!sink_->good()) {
            throw output_stream_failure_t("output file failed");
        }
    }

    /// Flushes and closes the file; a failure raises. Closing twice does
    /// nothing.
    void close_sink() {
        std::lock_guard lock(mutex_);
        if (sink_ && sink_->is_open()) {
            if (!window_.empty()) {
                detail::check_sink(sink_);
                spill(window_.size());
            }
            file_buffer_close(*sink_);
        }
    }

    [[nodiscard]] std::uint64_t file_offset() const {
        std::lock_guard lock(mutex_);
        return file_offset_;
    }
    [[nodiscard]] std::uint64_t gap_count() const {
        std::lock_guard lock(mutex_);
        return gap_count_;
    }
    [[nodiscard]] db_gap_map_t gaps() const {
        std::lock_guard lock(mutex_);
        return gaps_;
    }
    [[nodiscard]] const std::shared_ptr<Sink>& sink() const noexcept { return sink_; }

private:
    void add_gap(std::uint64_t offset, std::uint64_t size) {
        if (gap_count_ >= db_max_gap_count) {
            prune(size);
            if (gap_count_ >= db_max_gap_count) {
                return;
            }
        }
        if (gaps_[size].insert(offset).second) {
            ++gap_count_;
        }
    }

    /// Drops the smallest gaps below `size` until db_pruned_gap_count are left.
    void prune(std::uint64_t size) {
        auto it = gaps_.begin();
        while (gap_count_ > db_pruned_gap_count && it != gaps_.end() && it->first < size) {
            auto& offsets = it->second;
            if (gap_count_ - db_pruned_gap_count >= offsets.size()) {
                gap_count_ -= offsets.size();
                it = gaps_.erase(it);
                continue;
            }
            while (gap_count_ > db_pruned_gap_count) {
                offsets.erase(offsets.begin());
                --gap_count_;
            }
            ++it;
        }
    }

    /// Places the ranges back to back at `position`. The bytes from
    /// `window_start_` on are held in `window_` and reach the sink in large
    /// pieces: records, index chunks and the regions of several staging
    /// buffers land close to each other but out of order, and writing each
    /// where it belongs would cost a seek and a system call every time (under
    /// the lock, for a shared stream). Bytes before the window are written at
    /// once. Between records the file reads as zeros either way.
    void put(std::uint64_t position, std::array<std::span<const std::uint8_t>, 3> ranges) {
        std::uint64_t total = 0;
        for (const auto range : ranges) {
            total += range.size();
        }
        if (total == 0) {
            return;
        }
        if (total >= window_limit) {
            // A whole staging buffer's worth: it goes to the file as it is,
            // after what is held, and is never copied.
            spill(window_.size());
            std::uint64_t at = position;
            for (const auto range : ranges) {
                if (!range.empty()) {
                    write_at(at, range);
                    at += range.size();
                }
            }
            window_start_ = std::max(window_start_, at);
            return;
        }
        const std::uint64_t window_end = window_start_ + window_.size();
        if (position > window_end + max_window_gap) {
            // Far past everything held: what is held goes, and the window
            // starts again here, leaving a hole that reads as zeros.
            spill(window_.size());
            window_start_ = position;
        }
        std::uint64_t at = position;
        for (auto range : ranges) {
            if (range.empty()) {
                continue;
            }
            if (at < window_start_) {
                // The part before the window goes to the file as it is.
                const std::uint64_t before = std::min<std::uint64_t>(range.size(), window_start_ - at);
                write_at(at, range.first(before));
                at += before;
                range = range.subspan(before);
                if (range.empty()) {
                    continue;
                }
            }
            const std::uint64_t offset = at - window_start_;
            if (window_.size() < offset + range.size()) {
                window_.resize(offset + range.size(), 0);
            }
            std::memcpy(window_.data() + offset, range.data(), range.size());
            at += range.size();
        }
        if (window_.size() > window_limit) {
            // The latest bytes stay: the regions just handed out are filled
            // there soon.
            spill(window_.size() - window_keep);
        }
    }

    /// Writes the first `length` bytes of the window to the file and moves
    /// the window's start past them.
    void spill(std::uint64_t length) {
        if (length == 0) {
            return;
        }
        write_at(window_start_, std::span<const std::uint8_t>(window_.data(), length));
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(length));
        window_start_ += length;
    }

    void write_at(std::uint64_t position, std::span<const std::uint8_t> bytes) {
        if (position != sink_position_) {
            sink_->seekp(static_cast<std::streamoff>(position), std::ios_base::beg);
        }
        sink_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!sink_->good()) {
            throw output_stream_failure_t("output file failed");
        }
        sink_position_ = position + bytes.size();
    }

    /// How many bytes the window holds before it writes out all but the last
    /// `window_keep`, and how far past its end a write may land before it
    /// starts again there.
    static constexpr std::uint64_t window_limit = std::uint64_t{1} << 20U;
    static constexpr std::uint64_t window_keep = std::uint64_t{256} << 10U;
    static constexpr std::uint64_t max_window_gap = std::uint64_t{1} << 20U;

    mutable mutex_type mutex_;
    std::shared_ptr<Sink> sink_;
    db_gap_map_t gaps_;
    std::uint64_t gap_count_ = 0;
    std::uint64_t alignment_size_;
    std::uint64_t file_offset_ = 0;
    /// The file's bytes from `window_start_` on, not yet in the sink.
    std::vector<std::uint8_t> window_;
    std::uint64_t window_start_ = 0;
    /// Where the sink stands after the last write to it.
    std::uint64_t sink_position_ = 0;
};

/// Size of the header of index.db.
inline constexpr std::size_t db_metadata_file_header_size = 24;

/// The 24-byte header of index.db with the given feature bits.
[[nodiscard]] inline std::array<std::uint8_t, db_metadata_file_header_size> db_metadata_file_header(
    std::uint32_t flags) noexcept {
    std::array<std::uint8_t, db_metadata_file_header_size> header{};
    const std::uint64_t magic = 0x44625374726D3031ULL;  // "10mrtSbD"
    const std::uint64_t layout = 0x08080100000000F1ULL;
    const std::uint64_t features = (static_cast<std::uint64_t>(flags) << 32) | 8U;
    for (std::size_t i = 0; i < 8; ++i) {
        header[i] = static_cast<std::uint8_t>(magic >> (8 * i));
        header[8 + i] = static_cast<std::uint8_t>(layout >> (8 * i));
        header[16 + i] = static_cast<std::uint8_t>(features >> (8 * i));
    }
    return header;
}

/// The metadata file: a chunk stream of alignment 1 over index.db that writes
/// the header when it is made and then only appends records.
template <typename Strategy, typename ChunkStream = db_chunk_stream_t<Strategy>>
class db_metadata_file_t : public ChunkStream {
public:
    db_metadata_file_t(const db_feature_flags_t& flags, std::shared_ptr<typename ChunkStream::sink_type> sink)
        : ChunkStream(std::move(sink), 1) {
        const auto header = db_metadata_file_header(flags.get_flags());
        this->append(header);
    }
};

/// Default chunk size of a staging buffer (32 MiB).
inline constexpr std::uint64_t db_default_chunk_size = 33554432;
/// Chunk size of the staging buffer of a stream writer.
inline constexpr std::uint64_t db_stream_chunk_size = 65536;

/// A staging buffer: collects records in memory inside one reservation of the
/// chunk stream, hands out each record's final location at once, and writes
/// the collected bytes in one piece when the reservation is full or on close.
/// Used by one thread at a time.
template <typename Strategy, typename ChunkStream>
class db_buffered_chunk_stream_t {
public:
    db_buffered_chunk_stream_t(std::shared_ptr<ChunkStream> chunk_stream, std::uint64_t chunk_size)
        : chunk_stream_(std::move(chunk_stream)) {
        CORLITH_CHECK(chunk_stream_ != nullptr);
        const std::uint64_t alignment_size = chunk_stream_->alignment_size();
        CORLITH_CHECK(alignment_size > 0);
        if ((alignment_size & (alignment_size - 1)) != 0) {
            CORLITH_FAIL("alignment_size must be a power of two");
        }
        const std::uint64_t c = chunk_size == 0 ? db_default_chunk_size : chunk_size;
        chunk_size_ = alignment_size < c ? chunk_stream_->align_up(c) : alignment_size;
        buffer_.reserve(chunk_size_);
    }

    db_buffered_chunk_stream_t(const db_buffered_chunk_stream_t&) = delete;
    db_buffered_chunk_stream_t& operator=(const db_buffered_chunk_stream_t&) = delete;

    /// Writes what is left; a failure here is logged, never thrown. Callers
    /// that need to know call `close` first.
    ~db_buffered_chunk_stream_t() {
        if (chunk_stream_ == nullptr) {
            return;
        }
        try {
            close();
        } catch (const std::exception& error) {
            CORLITH_LOG(error) << "Closing a staging buffer of the database failed: " << error.what();
        }
    }

    [[nodiscard]] std::uint64_t chunk_size() const noexcept { return chunk_size_; }
    [[nodiscard]] std::uint64_t staged() const noexcept { return buffer_.size(); }
    [[nodiscard]] bool has_reservation() const noexcept { return has_reservation_; }
    [[nodiscard]] const reservation& held_reservation() const noexcept { return reservation_; }
    [[nodiscard]] bool is_closed() const noexcept { return chunk_stream_ == nullptr; }

    /// Stages `prefix` and n zero bytes and returns those n bytes for the
    /// caller to encode into; `commit` must follow.
    std::span<std::uint8_t> allocate(std::span<const std::uint8_t> prefix, std::uint64_t n) {
        return allocate(prefix, n, n);
    }

    /// As above, for a record whose size was bounded by `bound` bytes (n or
    /// more) before it was known exactly: the held reservation is written
    /// out first exactly when `prefix` and `bound` bytes would not fit in
    /// it, so that the record lands where staging `bound` bytes and giving
    /// back the rest puts it, while only n bytes are staged.
    std::span<std::uint8_t> allocate(std::span<const std::uint8_t> prefix, std::uint64_t n, std::uint64_t bound) {
        if (allocate_length_ != 0) {
            CORLITH_FAIL("allocate_length == 0");
        }
        CORLITH_CHECK(bound >= n);
        check_open();
        const std::uint64_t b = prefix.size() + n;
        if (b == 0) {
            return {};
        }
        if (has_reservation_ && buffer_.size() + prefix.size() + bound > reservation_.size) {
            flush();
        }
        grow(b);
        buffer_.insert(buffer_.end(), prefix.begin(), prefix.end());
        buffer_.resize(buffer_.size() + n, 0);
        allocate_length_ = b;
        return std::span<std::uint8_t>(buffer_).last(n);
    }

    /// Ends the pending allocation, giving back its last `unused` bytes.
    record_location commit(std::uint64_t unused) {
        if (allocate_length_ == 0) {
            CORLITH_FAIL("allocate_length > 0");
        }
        if (allocate_length_ < unused) {
            CORLITH_FAIL("allocate_length >= n");
        }
        buffer_.resize(buffer_.size() - unused);
        const std::uint64_t used = allocate_length_ - unused;
        allocate_length_ = 0;
        if (buffer_.empty()) {
            return {};
        }
        if (used == 0) {
            // Nothing of this record is kept; the staged bytes before it stay.
            return {};
        }
        const std::uint64_t staged = buffer_.size();
        if (!has_reservation_) {
            take(staged, std::max(chunk_size_, staged));
        }
        const record_location result{reservation_.offset + staged - used, used};
        if (staged >= reservation_.size) {
            flush();
        }
        return result;
    }

    /// Stages an encoded record of two parts and returns its location.
    record_location write(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload) {
        if (allocate_length_ != 0) {
            CORLITH_FAIL("allocate_length == 0");
        }
        check_open();
        const std::uint64_t b = prefix.size() + payload.size();
        if (b == 0) {
            return {};
        }
        const reservation r = reserve_room(b);
        const std::uint64_t s = buffer_.size();
        if (s + b == r.size) {
            chunk_stream_->write(r, buffer_, prefix, payload);
            buffer_.clear();
            has_reservation_ = false;
            reservation_ = {};
        } else {
            grow(b);
            buffer_.insert(buffer_.end(), prefix.begin(), prefix.end());
            buffer_.insert(buffer_.end(), payload.begin(), payload.end());
        }
        return {r.offset + s, b};
    }

    /// Makes sure that n more bytes fit into the held reservation.
    reservation reserve_room(std::uint64_t n) {
        check_open();
        const std::uint64_t c = buffer_.size() + n;
        if (!has_reservation_) {
            take(c, std::max(chunk_size_, c));
        }
        if (c > reservation_.size) {
            flush();
            take(n, std::max(chunk_size_, n));
        }
        return reservation_;
    }

    /// Drops a pending allocation, writes the staged bytes and lets go of the
    /// chunk stream. A failure raises; the buffer is closed all the same.
    void close() {
        if (chunk_stream_ == nullptr) {
            return;
        }
        if (allocate_length_ != 0) {
            (void)commit(allocate_length_);
        }
        auto stream = std::move(chunk_stream_);
        chunk_stream_ = nullptr;
        if (!buffer_.empty()) {
            const reservation r = reservation_;
            std::vector<std::uint8_t> bytes;
            bytes.swap(buffer_);
            has_reservation_ = false;
            reservation_ = {};
            stream->write(r, bytes);
        }
        has_reservation_ = false;
        reservation_ = {};
    }

private:
    void check_open() const {
        if (chunk_stream_ == nullptr) {
            detail::throw_stream_closed();
        }
    }

    void take(std::uint64_t length, std::uint64_t minimum) {
        reservation_ = chunk_stream_->reserve(length, minimum);
        has_reservation_ = true;
    }

    void grow(std::uint64_t b) {
        const std::uint64_t needed = buffer_.size() + b;
        if (needed > buffer_.capacity()) {
            buffer_.reserve(std::max({2 * buffer_.capacity(), needed, chunk_size_}));
        }
    }

    /// Writes the staged bytes into the held reservation and drops it.
    void flush() {
        if (!buffer_.empty()) {
            chunk_stream_->write(reservation_, buffer_);
            buffer_.clear();
        }
        has_reservation_ = false;
        reservation_ = {};
    }

    std::shared_ptr<ChunkStream> chunk_stream_;
    std::vector<std::uint8_t> buffer_;
    reservation reservation_;
    bool has_reservation_ = false;
    std::uint64_t allocate_length_ = 0;
    std::uint64_t chunk_size_ = 0;
};

}  // namespace corlith::db::write
