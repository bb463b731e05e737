#pragma once

// Whole files mapped read-only into memory and shared between copies.

#include <chrono>
#include <cstddef>
#include <functional>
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
    /// Asks the operating system to read the mapping ahead: its data, not
    /// the holes of a sparse file.
    void prefetch() const noexcept;
    /// Lets the whole pages inside `length` bytes at `offset` leave this
    /// process's memory. The mapping and its bytes stay as they are: a page
    /// read again is read from the file again. The part of the range beyond
    /// the mapping is ignored.
    void release(std::size_t offset, std::size_t length) const noexcept;
    /// Drops this object's share of the mapping.
    void reset() noexcept;

    struct mapping_t;
    static mapped_file_t adopt(std::shared_ptr<const mapping_t> mapping);

private:
    friend mapped_file_t mapped_file_open(const std::filesystem::path& path, const source_location_t& caller);

    std::shared_ptr<const mapping_t> mapping_;
    bool empty_ = false;
};

/// Maps the whole file at `path` (made absolute first) read-only; an empty
/// regular file gives the empty state. A failure that another attempt could
/// change is tried again after 200 ms, up to 5 attempts; one that cannot
/// (a missing or unreadable path, a directory, ...) fails at once. The
/// failure is a stream failure (I/O stream error code 1) with the text
/// "Failed to mmap file <path> after <n> attempts due to <reason> @ <caller>".
[[nodiscard]] mapped_file_t mapped_file_open(const std::filesystem::path& path, const source_location_t& caller);

namespace detail {
/// Test hooks: `fail_attempt` (attempt number, from 1) returns an errno to
/// make that attempt fail, or 0 to let it run; `sleep` replaces the pause
/// between attempts. Empty functions restore the defaults.
struct mapped_file_hooks_t {
    std::function<int(int)> fail_attempt;
    std::function<void(std::chrono::milliseconds)> sleep;
};
void set_mapped_file_hooks(mapped_file_hooks_t hooks);
}  // namespace detail

/// The (data, size) span of an open or empty mapping.
[[nodiscard]] inline std::span<const std::uint8_t> mapped_file_contents(const mapped_file_t& file) {
    return file.contents();
}

}  // namespace corlith
