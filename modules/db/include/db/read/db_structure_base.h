#pragma once

// A database opened for reading: its metadata tables (index.db) and its
// mapped data file (data.db), with lookups through the directory tree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/mapped_file.h"
#include "db/db_feature_flags.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_page_file.h"

namespace corlith::db::read {

template <typename RootKey, typename PageFile = db_page_mmap_file_t>
class db_root_base_t {
public:
    db_root_base_t(db_metadata_tables_t tables, std::shared_ptr<const PageFile> data)
        : tables_(std::move(tables)), data_(std::move(data)) {}

    /// Opens the database of `index_path` and `data_path`: a wrong header,
    /// refused flags or an unknown record kind raise codec error 9,
    /// inconsistent records an assertion failure.
    [[nodiscard]] static db_root_base_t open(const db_feature_flags_t& flags, const std::filesystem::path& index_path,
                                             const std::filesystem::path& data_path) {
        const mapped_file_t index = mapped_file_open(index_path, CORLITH_SOURCE_LOCATION);
        index.prefetch();
        auto tables = db_metadata_file_open(flags, index.contents());
        return db_root_base_t(std::move(tables), open_db_page_mmap_file(data_path));
    }

    [[nodiscard]] const db_metadata_tables_t& tables() const noexcept { return tables_; }
    [[nodiscard]] const std::shared_ptr<const PageFile>& data() const noexcept { return data_; }

    /// The directories directly under `parent_id`; a parent without any is an
    /// internal error.
    [[nodiscard]] const db_entry_key_map_t& directories_of(db_entry_id_t parent_id) const {
        return children(tables_.directories, parent_id);
    }
    /// The streams directly under `parent_id`; as `directories_of`.
    [[nodiscard]] const db_entry_key_map_t& streams_of(db_entry_id_t parent_id) const {
        return children(tables_.streams, parent_id);
    }

    [[nodiscard]] std::optional<db_entry_id_t> find_directory(db_entry_id_t parent_id, std::uint64_t key) const {
        return find(tables_.directories, parent_id, key);
    }
    [[nodiscard]] std::optional<db_entry_id_t> find_top_directory(RootKey key) const {
        return find(tables_.directories, db_root_directory_id, static_cast<std::uint64_t>(key));
    }
    [[nodiscard]] std::optional<db_entry_id_t> find_stream(db_entry_id_t parent_id, std::uint64_t key) const {
        return find(tables_.streams, parent_id, key);
    }

    /// The sorted index chunks of a stream (empty when it has none).
    [[nodiscard]] std::span<const l0_index_entry_t> l0_entries(db_entry_id_t stream_id) const {
        const auto it = tables_.l0_index.find(stream_id);
        return it == tables_.l0_index.end() ? std::span<const l0_index_entry_t>() : std::span(it->second);
    }

    /// The keyed items of an id in file order (empty when it has none).
    [[nodiscard]] std::span<const chunk_reference_t> items(db_entry_id_t id) const {
        const auto it = tables_.chunk_references.find(id);
        return it == tables_.chunk_references.end() ? std::span<const chunk_reference_t>() : std::span(it->second);
    }

    /// The bytes of a range of data.db.
    [[nodiscard]] std::span<const std::uint8_t> read(std::uint64_t offset, std::uint64_t length) const {
        return db_page_file_read(*data_, offset, length);
    }

private:
    using map_t = std::unordered_map<db_entry_id_t, db_entry_key_map_t>;

    static const db_entry_key_map_t& children(const map_t& map, db_entry_id_t parent_id) {
        const auto parents_it = map.find(parent_id);
        CORLITH_CHECK(parents_it != map.end());
        return parents_it->second;
    }

    static std::optional<db_entry_id_t> find(const map_t& map, db_entry_id_t parent_id, std::uint64_t key) {
        const auto parents_it = map.find(parent_id);
        if (parents_it == map.end()) {
            return std::nullopt;
        }
        const auto it = parents_it->second.find(key);
        if (it == parents_it->second.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    db_metadata_tables_t tables_;
    std::shared_ptr<const PageFile> data_;
};

}  // namespace corlith::db::read
