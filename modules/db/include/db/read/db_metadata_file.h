#pragma once

// Reading of the metadata file (index.db) of an analysis database: a fixed
// header followed by packed-integer records that name the directories and
// streams of the database and place each stream's chunks in the data file.
//
// The reader is written inline here so that every consistency check reports
// this header and the line of the check.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/packed_int.h"
#include "core/span_utils.h"
#include "db/db_feature_flags.h"

namespace corlith::db {

/// Directory and stream identifiers; 0 is the root directory and 1 the
/// metadata itself, neither is ever an entry.
using db_entry_id_t = std::uint64_t;
using db_entry_key_t = std::uint64_t;

inline constexpr db_entry_id_t db_root_directory_id = 0;
inline constexpr db_entry_id_t db_metadata_id = 1;

/// A key of a stream's items as the index stores it: a signed and an unsigned
/// member, compared in that order.
struct db_item_key_t {
    std::int64_t major = 0;
    std::uint64_t minor = 0;

    friend auto operator<=>(const db_item_key_t&, const db_item_key_t&) = default;
};

/// Where a chunk lies in the data file.
struct db_chunk_place_t {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    friend bool operator==(const db_chunk_place_t&, const db_chunk_place_t&) = default;
};

/// One chunk of a stream in the level-0 index.
struct l0_index_entry_t {
    /// Key of the first item in the chunk.
    db_item_key_t first_key;
    /// Greatest key in the chunk.
    db_item_key_t last_key;
    db_chunk_place_t chunk;

    friend bool operator==(const l0_index_entry_t&, const l0_index_entry_t&) = default;
};

/// A chunk that a stream refers to, with the stream's value for it.
struct chunk_reference_t {
    std::uint64_t value = 0;
    db_chunk_place_t chunk;

    friend bool operator==(const chunk_reference_t&, const chunk_reference_t&) = default;
};

/// Key to entry id, for the entries of one parent directory.
using db_entry_key_map_t = std::unordered_map<db_entry_key_t, db_entry_id_t>;

/// The tables of a database's metadata.
struct db_metadata_tables_t {
    /// Parent directory id to the directories in it.
    std::unordered_map<db_entry_id_t, db_entry_key_map_t> directories;
    /// Parent directory id to the streams in it.
    std::unordered_map<db_entry_id_t, db_entry_key_map_t> streams;
    /// Stream id to its level-0 index, sorted by key (see
    /// `l0_index_entry_less`).
    std::unordered_map<db_entry_id_t, std::vector<l0_index_entry_t>> l0_index;
    /// Stream id to its chunk references, in file order.
    std::unordered_map<db_entry_id_t, std::vector<chunk_reference_t>> chunk_references;

    /// The (key, id) pairs of a directory's directories or streams, in
    /// ascending key order; none for an unknown parent.
    [[nodiscard]] static std::vector<std::pair<db_entry_key_t, db_entry_id_t>> sorted_entries(
        const std::unordered_map<db_entry_id_t, db_entry_key_map_t>& table, db_entry_id_t parent) {
        std::vector<std::pair<db_entry_key_t, db_entry_id_t>> entries;
        if (const auto it = table.find(parent); it != table.end()) entries.assign(it->second.begin(), it->second.end());
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    /// A stream's level-0 index; empty for a stream without one.
    [[nodiscard]] std::span<const l0_index_entry_t> index_of(db_entry_id_t stream) const {
        const auto it = l0_index.find(stream);
        return it == l0_index.end() ? std::span<const l0_index_entry_t>{} : std::span<const l0_index_entry_t>(it->second);
    }

    /// A stream's chunk references; empty for a stream without them.
    [[nodiscard]] std::span<const chunk_reference_t> chunk_references_of(db_entry_id_t stream) const {
        const auto it = chunk_references.find(stream);
        return it == chunk_references.end() ? std::span<const chunk_reference_t>{}
                                            : std::span<const chunk_reference_t>(it->second);
    }
};

/// The fixed header at the start of the metadata file.
inline constexpr std::size_t db_metadata_header_size = 24;
inline constexpr std::array<std::uint8_t, 8> db_metadata_magic = {'1', '0', 'm', 'r', 't', 'S', 'b', 'D'};
inline constexpr std::uint32_t db_metadata_format_word = 0xF1;
inline constexpr std::array<std::uint8_t, 5> db_metadata_layout_bytes = {0, 1, 8, 8, 8};

/// The order of a stream's level-0 index: first key, then greatest key, then
/// the chunk offset; the chunk size is not compared.
[[nodiscard]] inline bool l0_index_entry_less(const l0_index_entry_t& a, const l0_index_entry_t& b) noexcept {
    return std::tie(a.first_key, a.last_key, a.chunk.offset) < std::tie(b.first_key, b.last_key, b.chunk.offset);
}

namespace detail {

inline std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

}  // namespace detail

/// Whether `bytes` begins with the fixed header of a metadata file: the magic,
/// the format word and the layout bytes (the feature bits are not looked at).
[[nodiscard]] inline bool is_db_metadata_header(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= db_metadata_header_size &&
           std::equal(db_metadata_magic.begin(), db_metadata_magic.end(), bytes.begin()) &&
           detail::load_le32(bytes, 8) == db_metadata_format_word &&
           std::equal(db_metadata_layout_bytes.begin(), db_metadata_layout_bytes.end(), bytes.begin() + 12);
}

/// The feature bits of a metadata file whose header `is_db_metadata_header`
/// accepted.
[[nodiscard]] inline std::uint32_t db_metadata_feature_bits(std::span<const std::uint8_t> bytes) {
    CORLITH_CHECK(is_db_metadata_header(bytes));
    return detail::load_le32(bytes, 20);
}

namespace detail {

/// One pass over the records after the header.
class db_metadata_reader_t {
public:
    explicit db_metadata_reader_t(std::span<const std::uint8_t> records) noexcept : rest_(records) {}

    db_metadata_tables_t read() {
        while (!rest_.empty()) {
            switch (next<std::uint8_t>()) {
                case 0:
                    break;
                case 1:
                    read_hierarchy_entry();
                    break;
                case 2:
                    read_l0_index_entry();
                    break;
                case 3:
                    read_chunk_reference();
                    break;
                default:
                    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file);
            }
        }
        cross_check();
        for (auto& [stream_id, entries] : tables_.l0_index) {
            std::sort(entries.begin(), entries.end(), l0_index_entry_less);
        }
        return std::move(tables_);
    }

private:
    template <packed_int_value T>
    T next() {
        const auto decoded = unpack_int<T>(rest_);
        rest_ = span_skip(rest_, decoded.length);
        return decoded.value;
    }

    void read_hierarchy_entry() {
        const auto parent_id = next<std::uint64_t>();
        const auto key = next<std::uint64_t>();
        const auto entry_type = next<std::uint32_t>();
        const auto id = next<std::uint64_t>();

        if (id == db_root_directory_id) {
            CORLITH_FAIL("corrupted db metadata contains root id");
        }
        if (id == db_metadata_id) {
            CORLITH_FAIL("corrupted db metadata contains metadata id");
        }
        if (entry_type == 0) {
            if (!tables_.directories[parent_id].emplace(key, id).second) {
                CORLITH_FAIL("corrupted db metadata contains duplicate directory key");
            }
            if (!directory_ids_.insert(id).second) {
                CORLITH_FAIL("corrupted db metadata contains duplicate directory id");
            }
            if (stream_ids_.contains(id)) {
                CORLITH_FAIL("corrupted db metadata contains duplicate id used for directory and stream");
            }
        } else if (entry_type == 1) {
            if (!tables_.streams[parent_id].emplace(key, id).second) {
                CORLITH_FAIL("corrupted db metadata contains duplicate stream key");
            }
            if (!stream_ids_.insert(id).second) {
                CORLITH_FAIL("corrupted db metadata contains duplicate stream id");
            }
            if (directory_ids_.contains(id)) {
                CORLITH_FAIL("corrupted db metadata contains duplicate id used for directory and stream");
            }
        } else {
            CORLITH_FAIL("unexpected metadata entry type");
        }
    }

    void read_l0_index_entry() {
        const auto stream_id = next<std::uint64_t>();
        l0_index_entry_t entry;
        entry.first_key.major = next<std::int64_t>();
        entry.first_key.minor = next<std::uint64_t>();
        entry.last_key.major = next<std::int64_t>();
        entry.last_key.minor = next<std::uint64_t>();
        entry.chunk.offset = next<std::uint64_t>();
        entry.chunk.size = next<std::uint64_t>();
        tables_.l0_index[stream_id].push_back(entry);
    }

    void read_chunk_reference() {
        const auto stream_id = next<std::uint64_t>();
        chunk_reference_t reference;
        reference.value = next<std::uint64_t>();
        reference.chunk.offset = next<std::uint64_t>();
        reference.chunk.size = next<std::uint64_t>();
        tables_.chunk_references[stream_id].push_back(reference);
    }

    void cross_check() const {
        for (const auto& [parent_id, children] : tables_.directories) {
            if (parent_id != db_root_directory_id && !directory_ids_.contains(parent_id)) {
                CORLITH_FAIL("corrupted db metadata contains directory parent id without hierarchy mapping");
            }
        }
        for (const auto& [parent_id, children] : tables_.streams) {
            if (!directory_ids_.contains(parent_id)) {
                CORLITH_FAIL("corrupted db metadata contains stream parent id without hierarchy mapping");
            }
        }
        for (const auto& [stream_id, entries] : tables_.l0_index) {
            if (!stream_ids_.contains(stream_id)) {
                CORLITH_FAIL("corrupted db metadata contains l0 index entry without matching stream mapping");
            }
        }
    }

    std::span<const std::uint8_t> rest_;
    db_metadata_tables_t tables_;
    std::unordered_set<db_entry_id_t> directory_ids_;
    std::unordered_set<db_entry_id_t> stream_ids_;
};

}  // namespace detail

/// Reads and checks the whole metadata file `bytes` of a database.
///
/// A file that is not a metadata file, whose feature bits `feature_flags`
/// refuses, or that holds an unknown record kind raises codec_exception_t
/// "Invalid db metadata file". Contents that contradict themselves, and
/// packed integers that are cut off or over-long, raise assertion_failure_t.
/// Nothing of `bytes` is kept.
[[nodiscard]] inline db_metadata_tables_t db_metadata_file_open(const db_feature_flags_t& feature_flags,
                                                                std::span<const std::uint8_t> bytes) {
    if (!is_db_metadata_header(bytes) || !feature_flags.is_compatible(db_metadata_feature_bits(bytes))) {
        throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file);
    }
    return detail::db_metadata_reader_t(span_skip(bytes, db_metadata_header_size)).read();
}

}  // namespace corlith::db
