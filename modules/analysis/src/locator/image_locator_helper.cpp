/*
 * Opens an image file and reads its debug identity, turning an ELF/DWARF exception into a logged
 * warning and no value, while exceptions of other types reach the caller.
 */
#include "analysis/locator/image_locator_helper.h"

#include "core/logging/log.h"

namespace corlith::analysis::images {

std::optional<elfdwarf::debug_identity_t> probe_image_file(const std::filesystem::path& path) {
    try {
        // The local keeps the opened image alive while its sections are read.
        const elfdwarf::mapped_image_file_t image = elfdwarf::open_image_file(path);
        return elfdwarf::read_debug_sections(image.image);
    } catch (const elfdwarf::exception_t& e) {
        CORLITH_LOG(warn) << "Failed to process " << path << " due to ELF/DWARF exception: " << e.what();
        return std::nullopt;
    }
}

}  // namespace corlith::analysis::images
