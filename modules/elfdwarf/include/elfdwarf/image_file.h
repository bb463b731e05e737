#pragma once

// Image files: the bytes of one ELF image (a file, or an entry of an Android
// package), the parsed object over them, and the identities that tie an image
// to its split debug file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <llvm/Object/ObjectFile.h>

#include "core/mapped_file.h"
#include "core/types/build_id.h"
#include "elfdwarf/exception.h"

namespace corlith::elfdwarf {

/// The byte order and word size of a parsed ELF object.
enum class elf_kind_t : std::uint8_t { elf64le = 0, elf64be = 1, elf32le = 2, elf32be = 3 };

/// One image as the extraction sees it. The bytes are not owned.
struct image_file_t {
    image_file_t() = default;
    /// A record without a parsed object. A non-zero container offset with an
    /// empty entry name is an internal error.
    image_file_t(std::span<const std::uint8_t> data, std::filesystem::path path, std::string entry_name,
                 std::uint64_t container_offset);
    image_file_t(image_file_t&&) noexcept = default;
    image_file_t& operator=(image_file_t&&) noexcept = default;
    image_file_t(const image_file_t&) = delete;
    image_file_t& operator=(const image_file_t&) = delete;
    ~image_file_t();

    /// The same data, path, entry name and offset, without the parsed object.
    [[nodiscard]] image_file_t copy_identity() const;

    /// The path, with the entry name appended as a further element for a
    /// package entry.
    [[nodiscard]] std::filesystem::path display_path() const;

    std::span<const std::uint8_t> data;
    std::filesystem::path path;
    std::string entry_name;
    std::uint64_t container_offset = 0;
    std::unique_ptr<llvm::object::ObjectFile> object;
    elf_kind_t elf_kind = elf_kind_t::elf64le;
    /// An aligned copy of the bytes, made by parsing when they do not start
    /// on an 8-byte boundary (an entry stored unaligned in a package); `data`
    /// then points into it. Shared with identity copies.
    std::shared_ptr<const std::uint64_t[]> aligned_copy;
    /// The name `object` gives its file (its buffer's name), which the
    /// object only refers to: held where moving the record leaves it.
    std::shared_ptr<const std::string> object_name;
};

/// An image file together with the mapping that owns its bytes.
struct mapped_image_file_t {
    mapped_image_file_t(mapped_file_t mapping, image_file_t image);
    mapped_image_file_t(mapped_image_file_t&&) noexcept = default;
    mapped_image_file_t& operator=(mapped_image_file_t&&) noexcept = default;
    ~mapped_image_file_t();

    // The image is released before the mapping that holds its bytes.
    mapped_file_t mapping;
    image_file_t image;
};

/// The split-debug identity of an image: the ".gnu_debuglink" name (empty
/// when absent) and the GNU build id (empty when absent).
struct debug_identity_t {
    std::string debug_link;
    build_id_t build_id;
};

/// Maps and parses the file at `path`.
[[nodiscard]] mapped_image_file_t open_image_file(const std::filesystem::path& path);
/// Maps the file at `path` without parsing it. An empty regular file raises
/// exception_t "Image path is not refers to an empty file".
[[nodiscard]] mapped_image_file_t map_image_file(const std::filesystem::path& path);
/// Nothing for an empty path, an empty file or something that is not a
/// regular file; a missing path raises std::filesystem::filesystem_error.
[[nodiscard]] std::optional<mapped_image_file_t> map_debug_file(const std::filesystem::path& path);
/// A parsed record over bytes that the caller keeps alive.
[[nodiscard]] image_file_t image_file_from_memory(std::span<const std::uint8_t> data, std::filesystem::path path,
                                                  std::string entry_name, std::uint64_t container_offset);
/// Parses the record's bytes, replacing any earlier object; LLVM's errors
/// become exception_t with the display path.
void parse_image_object(image_file_t& image);

/// The debug link and build id of a parsed image; a malformed build-id note
/// raises exception_t.
[[nodiscard]] debug_identity_t read_debug_sections(const image_file_t& image);
/// As read_debug_sections, but an exception_t is logged at DEBUG and gives
/// nothing.
[[nodiscard]] std::optional<debug_identity_t> read_debug_identity(const image_file_t& image);
/// The build id of the first note of a build-id section's contents. A note
/// whose descriptor is longer than a build id can hold gives an empty id.
[[nodiscard]] build_id_t parse_build_id_note(std::span<const std::uint8_t> contents,
                                             const std::filesystem::path& display_path);

/// Every section of a parsed image whose name can be read, in section order.
[[nodiscard]] std::vector<section_record_t> list_image_sections(const image_file_t& image);

/// The quoted path and, for a package entry, " (" + entry name + ")".
void print_image_file(std::ostream& out, const image_file_t& image);

}  // namespace corlith::elfdwarf
