#pragma once

// The writer of a database's structure: the root hands out ids to directories
// and streams and records them in index.db; a stream writer stages its records
// in data.db and indexes them by (timestamp, sequence) in index chunks.
//
// Finishing is explicit: streams are closed first (`close`), then the root
// (`close`), which writes the shared staging buffers and closes both files.
// Every failure there raises. Destructors that find work left do it but never
// throw: a failure is logged and the database is left without its state file,
// so it is never taken for a finished one.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "core/output_stream.h"
#include "db/codec/codec.h"
#include "db/db_feature_flags.h"
#include "db/write/db_chunk_stream.h"
#include "db/write/db_lock_strategy.h"

namespace corlith::db::write {

using db_id_t = std::uint64_t;

inline constexpr db_id_t db_root_id = 0;
inline constexpr db_id_t db_first_entry_id = 2;

/// One record of a stream's index: the record's key and where it lies.
struct l1_entry {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const l1_entry&, const l1_entry&) = default;
};

/// The order of index entries: timestamp, then sequence, then offset.
[[nodiscard]] inline bool l1_entry_less(const l1_entry& a, const l1_entry& b) noexcept {
    if (a.timestamp != b.timestamp) {
        return a.timestamp < b.timestamp;
    }
    if (a.sequence != b.sequence) {
        return a.sequence < b.sequence;
    }
    return a.offset < b.offset;
}

/// Longest encoding of one index entry (four packed 64-bit values).
inline constexpr std::size_t l1_entry_max_encoded_size = 40;

/// Appends `entry` to an index chunk: whole when `previous` is null, else as
/// the differences from `previous` in 64-bit two's complement.
inline void encode_l1_entry(std::vector<std::uint8_t>& chunk, const l1_entry* previous, const l1_entry& entry) {
    std::array<std::uint8_t, l1_entry_max_encoded_size> buffer{};
    const auto difference = [](std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b); };
    std::size_t used = 0;
    if (previous == nullptr) {
        used = codec::pack_fields(std::span<std::uint8_t>(buffer), entry.timestamp,
                                  static_cast<std::int64_t>(entry.sequence), static_cast<std::int64_t>(entry.offset),
                                  static_cast<std::int64_t>(entry.size));
    } else {
        used = codec::pack_fields(
            std::span<std::uint8_t>(buffer),
            difference(static_cast<std::uint64_t>(entry.timestamp), static_cast<std::uint64_t>(previous->timestamp)),
            difference(entry.sequence, previous->sequence), difference(entry.offset, previous->offset),
            difference(entry.size, previous->size));
    }
    CORLITH_CHECK(used != 0);
    chunk.insert(chunk.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

/// Pending entries that force a flush, and the time span that forces one
/// early once enough entries are pending.
inline constexpr std::size_t l1_flush_entry_count = 262144;
inline constexpr std::size_t l1_early_flush_entry_count = 129;
inline constexpr std::uint64_t l1_early_flush_span = 1000000;

/// Keyed items gathered to be filed in one call (`write_items`): each item's
/// value and bytes, in the order they were added.
class db_item_batch_t {
public:
    /// Adds an item of `value` made of `bytes`.
    void add(std::uint64_t value, std::span<const std::uint8_t> bytes) {
        values_.push_back(value);
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        ends_.push_back(bytes_.size());
    }

    [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }
    [[nodiscard]] bool empty() const noexcept { return values_.empty(); }
    /// The bytes of every item, back to back.
    [[nodiscard]] std::size_t byte_size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::uint64_t value(std::size_t i) const { return values_.at(i); }
    [[nodiscard]] std::span<const std::uint8_t> bytes(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_.at(i - 1);
        return std::span<const std::uint8_t>(bytes_).subspan(begin, ends_.at(i) - begin);
    }

    /// Forgets the items and keeps the room they took.
    void clear() noexcept {
        values_.clear();
        bytes_.clear();
        ends_.clear();
    }

private:
    std::vector<std::uint64_t> values_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> ends_;
};

template <typename Root>
class db_directory_base_t;
template <typename Root>
class db_stream_base_t;

/// The root of a database being written.
template <typename RootKey, typename Strategy, typename ChunkStream = db_chunk_stream_t<Strategy>,
          typename MetadataFile = db_metadata_file_t<Strategy, ChunkStream>>
class db_root_base_t : public std::enable_shared_from_this<db_root_base_t<RootKey, Strategy, ChunkStream, MetadataFile>> {
public:
    using root_key_type = RootKey;
    using strategy_type = Strategy;
    using chunk_stream_type = ChunkStream;
    using metadata_file_type = MetadataFile;
    using sink_type = typename ChunkStream::sink_type;
    using staging_buffer_type = db_buffered_chunk_stream_t<single_threaded_writer_strategy_t, ChunkStream>;
    using directory_type = db_directory_base_t<db_root_base_t>;
    using stream_type = db_stream_base_t<db_root_base_t>;

    /// Use `create`: directory handles keep the root alive.
    db_root_base_t(const db_feature_flags_t& flags, std::shared_ptr<sink_type> index_sink,
                   std::shared_ptr<sink_type> data_sink, std::uint64_t alignment_size)
        : data_(std::make_shared<ChunkStream>(std::move(data_sink), alignment_size)),
          metadata_(std::make_shared<MetadataFile>(flags, std::move(index_sink))) {
        if constexpr (Strategy::multi_threaded) {
            items_ = std::make_unique<buffers_and_lock_t<ChunkStream>>(data_);
        } else {
            items_ = std::make_shared<staging_buffer_type>(data_, 0);
        }
    }

    [[nodiscard]] static std::shared_ptr<db_root_base_t> create(const db_feature_flags_t& flags,
                                                                std::shared_ptr<sink_type> index_sink,
                                                                std::shared_ptr<sink_type> data_sink,
                                                                std::uint64_t alignment_size = 64) {
        return std::make_shared<db_root_base_t>(flags, std::move(index_sink), std::move(data_sink), alignment_size);
    }

    db_root_base_t(const db_root_base_t&) = delete;
    db_root_base_t& operator=(const db_root_base_t&) = delete;

    /// Without `close`, writes the items' staging buffers and lets go of the
    /// files, which close when their last writer goes (streams may outlive
    /// the root). Failures are logged.
    ~db_root_base_t() {
        if (closed_) {
            return;
        }
        closed_ = true;
        try {
            items_->close();
        } catch (const std::exception& error) {
            CORLITH_LOG(error) << "Finishing the database failed: " << error.what();
        }
    }

    /// The id of directory `key` under `parent_id`, made and recorded when new.
    db_id_t add_directory(db_id_t parent_id, std::uint64_t key) {
        return add_entry(parent_id, key, codec::directory_entry_type);
    }

    /// The id of a new stream `key` under `parent_id`; the pair must be new.
    db_id_t add_stream(db_id_t parent_id, std::uint64_t key) {
        return add_entry(parent_id, key, codec::stream_entry_type);
    }

    /// The handle of the root directory.
    [[nodiscard]] directory_type root_directory() { return directory_type(this->shared_from_this(), db_root_id); }

    /// The handle of top-level directory `key`.
    [[nodiscard]] directory_type add_directory(RootKey key) {
        return directory_type(this->shared_from_this(), add_directory(db_root_id, static_cast<std::uint64_t>(key)));
    }

    /// Opens a new stream `key` in `directory`.
    [[nodiscard]] std::shared_ptr<stream_type> open_stream(const directory_type& directory, std::uint64_t key) {
        auto buffer = std::make_shared<staging_buffer_type>(data_, db_stream_chunk_size);
        const db_id_t id = add_stream(directory.id(), key);
        return std::make_shared<stream_type>(metadata_, std::move(buffer), data_, id);
    }

    /// The staging buffer that keyed items are encoded into (per thread for a
    /// shared database).
    [[nodiscard]] std::shared_ptr<staging_buffer_type> item_buffer() {
        CORLITH_CHECK(!closed_);
        if constexpr (Strategy::multi_threaded) {
            return buffers_and_lock(items_.get());
        } else {
            return items_;
        }
    }

    /// Records a keyed item of directory `id` that lies at `location`.
    void append_item_record(db_id_t id, std::uint64_t value, const record_location& location) {
        std::array<std::uint8_t, codec::item_record_buffer_size> record{};
        const std::size_t used = codec::encode_item_record(record, id, value, location.offset, location.length);
        CORLITH_CHECK(used != 0);
        metadata_->append(std::span<const std::uint8_t>(record.data(), used));
    }

    /// Stages the items of `batch` in the calling thread's staging buffer and
    /// records them as keyed items of directory `id`, in order: the bytes
    /// that as many `write_item` calls write, with the buffer looked up once
    /// and the records appended to index.db in one piece.
    void write_items(db_id_t id, const db_item_batch_t& batch) {
        if (batch.empty()) {
            return;
        }
        const std::shared_ptr<staging_buffer_type> buffer = item_buffer();
        std::vector<std::uint8_t> records;
        records.reserve(batch.size() * codec::item_record_buffer_size);
        std::array<std::uint8_t, codec::item_record_buffer_size> record{};
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const record_location location = buffer->write({}, batch.bytes(i));
            const std::size_t used =
                codec::encode_item_record(record, id, batch.value(i), location.offset, location.length);
            CORLITH_CHECK(used != 0);
            records.insert(records.end(), record.begin(), record.begin() + static_cast<std::ptrdiff_t>(used));
        }
        metadata_->append(std::span<const std::uint8_t>(records));
    }

    /// Writes the keyed items' staging buffers and closes both files. Streams
    /// are closed before. Any failure raises; closing twice does nothing.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        std::exception_ptr first;
        const auto step = [&](auto&& action) {
            try {
                action();
            } catch (...) {
                if (!first) {
                    first = std::current_exception();
                }
            }
        };
        step([&] { items_->close(); });
        step([&] { data_->close_sink(); });
        step([&] { metadata_->close_sink(); });
        if (first) {
            std::rethrow_exception(first);
        }
    }

    [[nodiscard]] const std::shared_ptr<ChunkStream>& data_chunk_stream() const noexcept { return data_; }
    [[nodiscard]] const std::shared_ptr<MetadataFile>& metadata_file() const noexcept { return metadata_; }

private:
    using key_map_t = std::unordered_map<std::uint64_t, db_id_t>;

    db_id_t add_entry(db_id_t parent_id, std::uint64_t key, std::uint32_t entry_type) {
        db_id_t id = 0;
        {
            std::lock_guard lock(mutex_);
            auto& map = entry_type == codec::directory_entry_type ? directories_ : streams_;
            auto& children = map[parent_id];
            const auto found = children.find(key);
            if (found != children.end()) {
                if (entry_type == codec::directory_entry_type) {
                    return found->second;
                }
                CORLITH_FAIL("inserted");
            }
            id = next_id_++;
            children.emplace(key, id);
        }
        std::array<std::uint8_t, codec::hierarchy_record_buffer_size> record{};
        const std::size_t used = codec::encode_hierarchy_record(record, parent_id, key, entry_type, id);
        CORLITH_CHECK(used != 0);
        metadata_->append(std::span<const std::uint8_t>(record.data(), used));
        return id;
    }

    using items_type = std::conditional_t<Strategy::multi_threaded, std::unique_ptr<buffers_and_lock_t<ChunkStream>>,
                                          std::shared_ptr<staging_buffer_type>>;

    typename Strategy::mutex_type mutex_;
    std::unordered_map<db_id_t, key_map_t> directories_;
    std::unordered_map<db_id_t, key_map_t> streams_;
    std::shared_ptr<ChunkStream> data_;
    std::shared_ptr<MetadataFile> metadata_;
    items_type items_;
    db_id_t next_id_ = db_first_entry_id;
    bool closed_ = false;
};

/// A directory of a database being written.
template <typename Root>
class db_directory_base_t {
public:
    db_directory_base_t(std::shared_ptr<Root> root, db_id_t id) : root_(std::move(root)), id_(id) {}

    [[nodiscard]] db_id_t id() const noexcept { return id_; }
    [[nodiscard]] const std::shared_ptr<Root>& root() const noexcept { return root_; }

    /// The handle of subdirectory `key`, made when new.
    [[nodiscard]] db_directory_base_t add_directory(std::uint64_t key) const {
        return db_directory_base_t(root_, root_->add_directory(id_, key));
    }

    /// Opens a new stream `key` in this directory.
    [[nodiscard]] std::shared_ptr<db_stream_base_t<Root>> open_stream(std::uint64_t key) const {
        return root_->open_stream(*this, key);
    }

    /// The calling thread's item staging buffer, to `allocate` an item in.
    [[nodiscard]] std::shared_ptr<typename Root::staging_buffer_type> item_buffer() const {
        return root_->item_buffer();
    }

    /// Ends the item allocated in `item_buffer()`, giving back its last
    /// `unused` bytes, and files it under this directory with `value`.
    void commit_item(std::uint64_t value, std::uint64_t unused) const {
        const record_location location = root_->item_buffer()->commit(unused);
        root_->append_item_record(id_, value, location);
    }

    /// Stages ready bytes as an item of this directory with `value`.
    record_location write_item(std::uint64_t value, std::span<const std::uint8_t> bytes) const {
        const record_location location = root_->item_buffer()->write({}, bytes);
        root_->append_item_record(id_, value, location);
        return location;
    }

    /// Files the items of `batch` under this directory as `write_item` does
    /// one by one, in one call (see the root's `write_items`).
    void write_items(const db_item_batch_t& batch) const { root_->write_items(id_, batch); }

private:
    std::shared_ptr<Root> root_;
    db_id_t id_;
};

/// A stream being written: its records go through its own staging buffer,
/// and its index through index chunks in data.db and kind-2 records in
/// index.db.
template <typename Root>
class db_stream_base_t {
public:
    using metadata_file_type = typename Root::metadata_file_type;
    using chunk_stream_type = typename Root::chunk_stream_type;
    using staging_buffer_type = typename Root::staging_buffer_type;

    db_stream_base_t(std::shared_ptr<metadata_file_type> metadata, std::shared_ptr<staging_buffer_type> buffer,
                     std::shared_ptr<chunk_stream_type> data, db_id_t id)
        : metadata_(std::move(metadata)), buffer_(std::move(buffer)), data_(std::move(data)), id_(id) {}

    db_stream_base_t(const db_stream_base_t&) = delete;
    db_stream_base_t& operator=(const db_stream_base_t&) = delete;

    ~db_stream_base_t() {
        if (closed_) {
            return;
        }
        try {
            close();
        } catch (const std::exception& error) {
            CORLITH_LOG(error) << "Finishing stream " << id_ << " of the database failed: " << error.what();
        }
    }

    [[nodiscard]] db_id_t id() const noexcept { return id_; }
    [[nodiscard]] staging_buffer_type& buffer() {
        check_open();
        return *buffer_;
    }
    [[nodiscard]] std::size_t pending_count() const noexcept { return pending_.size(); }
    [[nodiscard]] bool in_order() const noexcept { return in_order_; }

    /// Stages ready record bytes and indexes them under (timestamp, sequence).
    record_location write_record(std::int64_t timestamp, std::uint64_t sequence, std::span<const std::uint8_t> prefix,
                                 std::span<const std::uint8_t> payload) {
        const record_location location = buffer().write(prefix, payload);
        append(timestamp, sequence, location);
        return location;
    }

    /// Stages ready record bytes and files them at once as a keyed item of
    /// this stream under `tag`, outside the (timestamp, sequence) index.
    record_location write_tagged_record(std::uint64_t tag, std::span<const std::uint8_t> bytes) {
        const record_location location = buffer().write({}, bytes);
        std::array<std::uint8_t, codec::item_record_buffer_size> record{};
        const std::size_t used = codec::encode_item_record(record, id_, tag, location.offset, location.length);
        CORLITH_CHECK(used != 0);
        metadata_->append(std::span<const std::uint8_t>(record.data(), used));
        return location;
    }

    /// Indexes a record just written to the staging buffer at `location`.
    void append(std::int64_t timestamp, std::uint64_t sequence, const record_location& location) {
        check_open();
        const l1_entry entry{timestamp, sequence, location.offset, location.length};
        if (pending_.empty()) {
            in_order_ = true;
            lowest_ = highest_ = timestamp;
        } else {
            if (in_order_ && !l1_entry_less(pending_.back(), entry)) {
                in_order_ = false;
            }
            lowest_ = std::min(lowest_, timestamp);
            highest_ = std::max(highest_, timestamp);
        }
        pending_.push_back(entry);
        // highest >= lowest, so the difference fits unsigned 64 bits for any
        // pair of signed timestamps.
        const std::uint64_t span = static_cast<std::uint64_t>(highest_) - static_cast<std::uint64_t>(lowest_);
        if (pending_.size() >= l1_flush_entry_count ||
            (pending_.size() >= l1_early_flush_entry_count && span > l1_early_flush_span)) {
            flush();
        }
    }

    /// Writes the pending index entries as one index chunk now (sorted first
    /// when they arrived out of order); nothing when none are pending.
    void flush_index() {
        check_open();
        if (!pending_.empty()) {
            flush();
        }
    }

    /// Writes the last index chunk and the staged records and lets go of the
    /// files. A failure raises; the stream is closed all the same.
    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        std::exception_ptr first;
        try {
            if (!pending_.empty()) {
                flush();
            }
        } catch (...) {
            first = std::current_exception();
        }
        pending_ = {};
        try {
            buffer_->close();
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
        buffer_.reset();
        data_.reset();
        metadata_.reset();
        if (first) {
            std::rethrow_exception(first);
        }
    }

private:
    void check_open() const {
        if (closed_) {
            detail::throw_stream_closed();
        }
    }

    void flush() {
        if (!in_order_) {
            std::sort(pending_.begin(), pending_.end(), l1_entry_less);
            in_order_ = true;
        }
        std::vector<l1_entry> entries;
        entries.swap(pending_);
        chunk_.clear();
        const l1_entry* previous = nullptr;
        const l1_entry* greatest = &entries.front();
        for (const auto& entry : entries) {
            encode_l1_entry(chunk_, previous, entry);
            previous = &entry;
            if (entry.timestamp > greatest->timestamp ||
                (entry.timestamp == greatest->timestamp && entry.sequence > greatest->sequence)) {
                greatest = &entry;
            }
        }
        const record_location place = data_->append(chunk_);
        chunk_.clear();
        std::array<std::uint8_t, codec::l0_index_record_buffer_size> record{};
        const std::size_t used =
            codec::encode_l0_index_record(record, id_, entries.front().timestamp, entries.front().sequence,
                                          greatest->timestamp, greatest->sequence, place.offset, place.length);
        CORLITH_CHECK(used != 0);
        metadata_->append(std::span<const std::uint8_t>(record.data(), used));
        entries.clear();
        pending_.swap(entries);  // keep the allocation
    }

    std::shared_ptr<metadata_file_type> metadata_;
    std::shared_ptr<staging_buffer_type> buffer_;
    std::shared_ptr<chunk_stream_type> data_;
    std::vector<std::uint8_t> chunk_;
    std::vector<l1_entry> pending_;
    std::int64_t lowest_ = 0;
    std::int64_t highest_ = 0;
    db_id_t id_;
    bool in_order_ = true;
    bool closed_ = false;
};

}  // namespace corlith::db::write
