#pragma once

// Content hashes of images, stored in the metadata header and compared when
// stored metadata is checked for reuse.

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>

namespace corlith::analysis::images {

/// The seed of every image hash; 0, so that a hash equals the plain XXH64
/// digest that other tools print.
inline constexpr std::uint64_t image_hash_seed = 0;

/// XXH64 of `bytes` with the image hash seed; 0 for no bytes.
[[nodiscard]] std::uint64_t hash_image_bytes(std::span<const std::uint8_t> bytes);

/// One hash over the contents of the named files in set order, skipping empty
/// paths and paths that are not existing, regular, non-empty files; 0 for an
/// empty set.
[[nodiscard]] std::uint64_t compute_image_hash(const std::set<std::filesystem::path>& paths);

}  // namespace corlith::analysis::images
