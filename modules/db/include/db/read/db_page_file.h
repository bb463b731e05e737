#pragma once

// A database file opened read-only as a memory mapping, and the one way to
// get at its bytes: a range read that checks that the range lies inside the
// mapping and hands back a view without copying.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "core/assertion.h"
#include "core/mapped_file.h"

namespace corlith::db::read {

/// A mapped database file; a file of length 0 maps nothing and has size 0.
struct db_page_mmap_file_t {
    db_page_mmap_file_t() = default;
    explicit db_page_mmap_file_t(mapped_file_t mapping)
        : file_mapping(std::move(mapping)), empty_file(file_mapping.is_empty()) {}

    mapped_file_t file_mapping;
    bool empty_file = false;
};

/// Maps the file at `path` whole and asks for it to be read ahead.
[[nodiscard]] inline std::shared_ptr<const db_page_mmap_file_t> open_db_page_mmap_file(
    const std::filesystem::path& path) {
    auto file = std::make_shared<const db_page_mmap_file_t>(mapped_file_open(path, CORLITH_SOURCE_LOCATION));
    file->file_mapping.prefetch();
    return file;
}

/// The `length` bytes at `offset` of `file`, valid while the file is kept
/// alive. A range outside the file is an internal error.
[[nodiscard]] inline std::span<const std::uint8_t> db_page_file_read(const db_page_mmap_file_t& file,
                                                                     std::uint64_t offset, std::uint64_t length) {
    const auto& file_mapping = file.file_mapping;
    if (file.empty_file) {
        CORLITH_FAIL("offset < file_mapping.size()");
    }
    if (!file_mapping.is_open()) {
        (void)file_mapping.contents();  // raises "mmap.is_open()"
        CORLITH_FAIL("mmap.is_open()");
    }
    const std::uint64_t size = file_mapping.size();
    CORLITH_CHECK(offset < file_mapping.size());
    // Compared without forming offset + length, which may wrap.
    if (length > size - offset) {
        CORLITH_FAIL("(offset + length) <= file_mapping.size()");
    }
    const auto contents = file_mapping.contents();
    return contents.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace corlith::db::read
