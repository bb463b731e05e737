#pragma once

// Split debug files of images in the capture's debug files directory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "elfdwarf/image_file.h"

namespace corlith::elfdwarf {

/// Whether a package entry name may become part of a path: not absolute, no
/// ".." component, no backslash and no NUL byte.
[[nodiscard]] bool is_safe_entry_name(std::string_view entry_name);

/// Whether a debug link may be looked up: a plain file name (no '/', not "."
/// or ".."), so that no lookup leaves the debug files directory.
[[nodiscard]] bool is_safe_debug_link(std::string_view link);

/// The first non-empty regular file among the build-id names
/// ({hex}.debug, {hex}.dbg, {prefix}/{rest}.debug, {rest}.debug; only for ids
/// of at least two bytes) and then the debug-link names ({link},
/// {link}.debug, {link}.dbg) inside `debug_dir`.
[[nodiscard]] std::optional<std::filesystem::path> find_debug_file_by_identity(
    const std::filesystem::path& debug_dir, const debug_identity_t& identity);

/// The debug file of a package entry: by identity, then by the entry's path
/// under `debug_dir/<package file name>`, then (with a build id) by the
/// entry's file name or any file of `debug_dir` whose build id matches (a
/// file that cannot be read as an image is passed over with a WARN).
/// Empty when none is found.
[[nodiscard]] std::filesystem::path find_debug_file_for_apk_entry(const std::filesystem::path& debug_dir,
                                                                  const std::filesystem::path& package_path,
                                                                  std::string_view entry_name,
                                                                  const image_file_t& image);

/// Processes one image (parsed) with its optional debug file (mapped, not
/// parsed) under the given image name; false stops the whole run.
using process_image_t =
    std::function<bool(const std::string& image_name, image_file_t& image, std::optional<mapped_image_file_t>& debug)>;

/// What the shared objects of one package need.
struct apk_entry_context_t {
    /// <capture>/images: substitution files live below it.
    std::filesystem::path images_directory;
    /// <capture>/images/debug-files.
    std::filesystem::path debug_files_directory;
    /// The package's image name.
    std::string image_name;
    process_image_t process_image;
};

/// Processes every shared object ("*.so") of the package: stored ones in
/// place, compressed ones through a temporary copy that is removed on every
/// way out. An entry with an unsafe name, one that cannot be read, one that
/// does not parse, or one whose copy or debug file cannot be mapped is
/// skipped with a WARN. False when cancelled or when the processing of an
/// image asked to stop.
bool process_apk(const apk_entry_context_t& context, const std::filesystem::path& package_path,
                 const std::function<bool()>& cancelled);

/// Processes one package entry whose bytes are given (in the package at
/// `container_offset`, or a copy with offset 0); a substitution file
/// images/<package name without extension>/<entry name> replaces the bytes.
bool process_apk_entry(const apk_entry_context_t& context, const std::filesystem::path& package_path,
                       const std::string& entry_name, std::span<const std::uint8_t> bytes,
                       std::uint64_t container_offset);

}  // namespace corlith::elfdwarf
