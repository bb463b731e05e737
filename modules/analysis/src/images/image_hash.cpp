/*
 * Computes a 64-bit XXH64 hash of an image, either from one byte span or as a single stream over
 * the contents of a set of files; an empty span or set gives 0.
 */
#include "analysis/images/image_hash.h"

#include <memory>

#include <xxhash.h>

#include "core/assertion.h"
#include "core/mapped_file.h"

namespace corlith::analysis::images {

std::uint64_t hash_image_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return 0;
    }
    return XXH64(bytes.data(), bytes.size(), image_hash_seed);
}

std::uint64_t compute_image_hash(const std::set<std::filesystem::path>& paths) {
    if (paths.empty()) {
        return 0;
    }
    const std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(), &XXH64_freeState);
    CORLITH_CHECK(state != nullptr);
    CORLITH_CHECK(XXH64_reset(state.get(), image_hash_seed) == XXH_OK);
    // The set iterates in sorted path order, so equal sets feed their bytes in the same order.
    // Neither names nor file boundaries enter the hash.
    for (const std::filesystem::path& path : paths) {
        std::error_code error;
        if (path.empty() || !std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) == 0 ||
            error) {
            continue;
        }
        const mapped_file_t file = mapped_file_open(path, CORLITH_SOURCE_LOCATION);
        const auto bytes = file.contents();
        CORLITH_CHECK(XXH64_update(state.get(), bytes.data(), bytes.size()) == XXH_OK);
    }
    // If the loop skipped each path, this is the digest of zero bytes, not the early 0.
    return XXH64_digest(state.get());
}

}  // namespace corlith::analysis::images
