#pragma once

// Read-only access to zip archives through libzip, and the safe extraction
// of their entries.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/mapped_file.h"

struct zip;
struct zip_file;

namespace corlith::zip {

/// The error category of libzip's error codes, named "libzip::errno".
class zip_error_category_t final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override;
    [[nodiscard]] std::string message(int code) const override;
    [[nodiscard]] std::error_condition default_error_condition(int code) const noexcept override;
};

[[nodiscard]] const zip_error_category_t& zip_category() noexcept;

/// A libzip failure: the text is the message, ": " and the message of the
/// libzip error code.
class zip_exception_t : public std::system_error {
public:
    zip_exception_t(int code, const std::string& message);
    zip_exception_t(const zip_exception_t&) noexcept = default;
    zip_exception_t& operator=(const zip_exception_t&) noexcept = default;
    ~zip_exception_t() override;
};

/// The metadata of one entry of an archive.
struct zip_entry_info_t {
    std::uint64_t index = 0;
    /// Uncompressed size; 0 when libzip does not know it.
    std::uint64_t size = 0;
    /// Points into libzip's storage; valid while the archive is open.
    std::string_view name;
    bool compressed = false;
    bool encrypted = false;
    bool has_name = false;
};

struct zip_entry_closer_t {
    void operator()(::zip_file* entry) const noexcept;
};
using zip_entry_handle_t = std::unique_ptr<::zip_file, zip_entry_closer_t>;

/// Read-only access to one zip archive, through libzip over a read-only
/// memory mapping of the archive file. Nothing is ever written back.
class zip_file_t {
public:
    /// Opens the archive. Failures raise zip_exception_t with libzip's code
    /// (a file that is no zip archive: 19, "Not a zip archive") or
    /// std::system_error of the generic category for operating-system
    /// failures; both name the archive path.
    explicit zip_file_t(std::filesystem::path path);
    zip_file_t(zip_file_t&&) noexcept;
    zip_file_t& operator=(zip_file_t&&) noexcept;
    zip_file_t(const zip_file_t&) = delete;
    zip_file_t& operator=(const zip_file_t&) = delete;
    ~zip_file_t();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    [[nodiscard]] std::uint64_t entry_count() const noexcept;
    /// Raises zip_exception_t "<path>: Unexpected error code" when libzip
    /// cannot describe the entry (for example an index out of range).
    [[nodiscard]] zip_entry_info_t entry_info(std::uint64_t index) const;
    /// The bytes of a file entry stored without compression or encryption, as
    /// a view into the mapping; empty for directories and other entries. An
    /// entry whose headers contradict the archive raises zip_exception_t
    /// "Zip archive inconsistent".
    [[nodiscard]] std::span<const std::uint8_t> stored_entry_data(std::uint64_t index) const;
    /// Where the data of a stored file entry begins in the archive; 0 where
    /// `stored_entry_data` is empty.
    [[nodiscard]] std::uint64_t stored_entry_offset(std::uint64_t index) const;
    /// The entry opened for streamed reading, or an empty handle when libzip
    /// cannot open it for a reason of its own (such as a missing password).
    /// Operating-system and zlib failures are raised.
    [[nodiscard]] zip_entry_handle_t open_entry(std::uint64_t index) const;

    /// Writes the contents of a file entry below `directory` under the
    /// entry's own relative name (parent folders are created) and returns the
    /// path written. Entries that could land anywhere else are refused with
    /// zip_exception_t "Invalid argument" before anything is created: absolute
    /// names, names with a ".." part, symbolic links, directories, and
    /// encrypted entries. An existing file is never overwritten and symbolic
    /// links on the way are not followed out of `directory`. At most the
    /// entry's declared uncompressed size is written: an entry whose data
    /// goes on past it raises zip_exception_t "Zip archive inconsistent"; an
    /// entry that would leave less than `extraction_free_space_reserve` free
    /// on the target file system is refused before anything is written (see
    /// `ensure_free_space_for`). A failed extraction leaves no file behind.
    std::filesystem::path extract_entry(std::uint64_t index, const std::filesystem::path& directory) const;

private:
    struct central_entry_t {
        std::uint64_t local_header_offset = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t uncompressed_size = 0;
        std::uint16_t flags = 0;
    };
    struct stored_range_t {
        std::uint64_t offset = 0;
        std::uint64_t end = 0;
    };

    [[noreturn]] void raise_codes(int zip_code, int system_kind, int system_code) const;
    [[noreturn]] void raise_zip_error(const void* error_record) const;
    std::optional<stored_range_t> stored_range(std::uint64_t index) const;
    const std::vector<central_entry_t>& central_directory() const;

    std::filesystem::path path_;
    mapped_file_t mapping_;
    ::zip* archive_ = nullptr;
    mutable std::optional<std::vector<central_entry_t>> central_directory_;
};

/// The free space that extracting an entry must leave on the target file
/// system.
inline constexpr std::uint64_t extraction_free_space_reserve = 256ULL * 1024 * 1024;

/// Raises std::system_error ENOSPC, with a text naming `directory`, the size
/// and the reserve, when writing `size` bytes into `directory` would leave
/// less than `extraction_free_space_reserve` free on its file system.
void ensure_free_space_for(const std::filesystem::path& directory, std::uint64_t size);

/// The free forms of the archive operations.
[[nodiscard]] inline zip_file_t zip_file_open(std::filesystem::path path) {
    return zip_file_t(std::move(path));
}
[[nodiscard]] inline std::uint64_t zip_entry_count(const zip_file_t& file) noexcept {
    return file.entry_count();
}
[[nodiscard]] inline zip_entry_info_t zip_entry_info(const zip_file_t& file, std::uint64_t index) {
    return file.entry_info(index);
}
[[nodiscard]] inline std::span<const std::uint8_t> zip_stored_entry_data(const zip_file_t& file, std::uint64_t index) {
    return file.stored_entry_data(index);
}
[[nodiscard]] inline std::uint64_t zip_stored_entry_offset(const zip_file_t& file, std::uint64_t index) {
    return file.stored_entry_offset(index);
}
[[nodiscard]] inline zip_entry_handle_t zip_open_entry(const zip_file_t& file, std::uint64_t index) {
    return file.open_entry(index);
}

}  // namespace corlith::zip
