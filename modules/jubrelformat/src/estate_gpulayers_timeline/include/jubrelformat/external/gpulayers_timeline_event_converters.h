#pragma once

// The enumerations of the GPU timeline layer's messages as the conversion
// stores them: a render-pass attachment packed into one 64-bit value, and
// the range checks of the transfer and acceleration-structure types.

#include <cstdint>
#include <optional>
#include <string>

#include "data-source/gpulayers_timeline/timeline_record_parser.h"

namespace corlith::jubrelformat::external {

/// The attachment kind: 0 for type 0, 1 for type 2, 2 for type 3 and 3 plus
/// the index for the indexed type 1; none for any other type.
[[nodiscard]] std::optional<std::uint32_t> convert_renderpass_attachment_type(std::int32_t type,
                                                                              std::uint32_t index) noexcept;

/// Bits 0 to 31 the kind, bit 32 the negation of field 3, bit 40 the
/// negation of field 4, bit 48 field 5; none for a type outside the
/// enumeration.
[[nodiscard]] std::optional<std::uint64_t> pack_renderpass_attachment(
    const ds::gpulayers_timeline::pb::RenderpassAttachment& attachment) noexcept;

/// Accepted values pass through unchanged; the others give none.
[[nodiscard]] std::optional<std::uint32_t> check_image_transfer_type(std::int32_t type) noexcept;
[[nodiscard]] std::optional<std::uint32_t> check_buffer_transfer_type(std::int32_t type) noexcept;
[[nodiscard]] std::optional<std::uint32_t> check_acceleration_structure_build_type(std::int32_t type) noexcept;
[[nodiscard]] std::optional<std::uint32_t> check_acceleration_structure_transfer_type(std::int32_t type) noexcept;

/// The schema's name of a header version: "version_1" for 0, empty for any
/// value the schema does not name.
[[nodiscard]] std::string header_version_name(std::int32_t version);

}  // namespace corlith::jubrelformat::external
