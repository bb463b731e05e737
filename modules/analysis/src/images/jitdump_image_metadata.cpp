/*
 * Tells whether stored image metadata still belongs to a given set of jitdump files by comparing
 * the hash in the header of functions.bin with one computed from the files now.
 */
#include "analysis/images/jitdump_image_metadata.h"

#include <cstdint>
#include <span>
#include <system_error>

#include "analysis/images/image_hash.h"
#include "analysis/images/image_metadata_codec.h"
#include "core/mapped_file.h"
#include "core/source_location.h"

namespace corlith::analysis::images {

bool check_jitdump_image_metadata(const std::filesystem::path& metadata_directory,
                                  const std::set<std::filesystem::path>& paths) {
    const std::filesystem::path functions = metadata_directory / "functions.bin";
    const std::filesystem::path opcodes = metadata_directory / "opcodes.bin";
    std::error_code error;
    // The size query returns the largest value on failure, which is not zero, so the error has to
    // be checked as well.
    const bool have_functions = std::filesystem::exists(functions, error) &&
                                std::filesystem::file_size(functions, error) != 0 && !error;
    if (!have_functions || !std::filesystem::exists(opcodes, error)) {
        // Absent metadata is right only for an empty set of files.
        return paths.empty();
    }

    const mapped_file_t functions_file = mapped_file_open(functions, CORLITH_SOURCE_LOCATION);
    const mapped_file_t opcodes_file = map_image_metadata_file(opcodes);
    if (!functions_file.is_open() || !opcodes_file.is_open()) {
        return false;
    }
    functions_file.prefetch();
    std::span<const std::uint8_t> bytes = functions_file.contents();
    const image_metadata_header_t header = open_image_metadata_stream(bytes);
    return compute_image_hash(paths) == header.image_hash;
}

}  // namespace corlith::analysis::images
