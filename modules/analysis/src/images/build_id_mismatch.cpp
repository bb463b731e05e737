/*
 * Words and files the warning for an attached image whose build-id differs from the one read from
 * the target.
 */
#include "analysis/images/build_id_mismatch.h"

#include <string>

namespace corlith::analysis::images {

// Both ids have the same type, so swapped arguments would compile and merely exchange the values
// in the text. The target's id comes first in the parameters but second in the sentence.
std::string build_id_mismatch_description(const image_description_t& image, const build_id_t& target_build_id,
                                          const build_id_t& image_build_id) {
    std::string text = "Attached image ";
    text += image_display_name(image, true);
    text += " has a build-id that does not match the build-id that was read from the target. The image build-id is ";
    text += image_build_id.to_hex_string();
    text += ", whereas the build-id reported from the target is ";
    text += target_build_id.to_hex_string();
    text += ". This image will not be used for analysis.";
    return text;
}

void report_build_id_mismatch(warning_tracker_t& warnings, const image_description_t& image,
                              const build_id_t& target_build_id, const build_id_t& image_build_id) {
    add_warning(warnings, "Dedirev Evozevir", build_id_mismatch_description(image, target_build_id, image_build_id),
                warning_severity_t::medium, warning_category_t::elf_dwarf);
}

}  // namespace corlith::analysis::images
