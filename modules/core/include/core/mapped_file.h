#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/source_location.h"

namespace corlith {

/// A whole file mapped read-only into memory. Copies share the mapping, which
/// is released with the last copy. A file of size 0 is not mapped: the object
/// is then marked empty and its contents are (no data, 0).
class mapped_file_t {
public:
    mapped_file_t() = default;

    /// True while a mapping is held (false for an empty file).
    [[nodiscard]] bool is_open() const noexcept { return mapping_ != nullptr; }
    /// True for a file of size 0, which has no mapping.
    [[nodiscard]] bool is_empty() const noexcept { return empty_; }
    /// The mapped bytes; (no data, 0) for an empty file. An object that is
    /// neither open nor empty fails the check "mmap.is_open()".
    [[nodiscard]] std::span<const std::uint8_t> contents() const;
    /// The number of mapped bytes (0 for an empty file or a closed object).
    [[nodiscard]] std::size_t size() const noexcept;
    /// Asks the operating system to read the whole mapping ahead.
    void prefetch() const noexcept;
    /// Drops this object's share of the mapping.
    void reset() noexcept;

    struct mapping_t;

private:
    friend mapped_file_t mapped_file_open(const std::filesystem::path& path, const source_location_t& caller);

    std::shared_ptr<const mapping_t> mapping_;
    bool empty_ = false;
};

/// Maps the whole file at `path` (made absolute first) read-only. A file that
/// cannot be opened or mapped raises std::ios_base::failure whose text names
/// the path, the operating system's reason and `caller`.
[[nodiscard]] mapped_file_t mapped_file_open(const std::filesystem::path& path, const source_location_t& caller);

/// The (data, size) span of an open or empty mapping.
[[nodiscard]] inline std::span<const std::uint8_t> mapped_file_contents(const mapped_file_t& file) {
    return file.contents();
}

}  // namespace corlith
