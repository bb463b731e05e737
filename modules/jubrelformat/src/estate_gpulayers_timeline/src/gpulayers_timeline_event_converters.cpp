/*
 * Turns raw enumeration numbers and attachment messages of the GPU layers stream into checked or
 * packed integers, with an empty optional for a value outside the known range.
 */
#include "jubrelformat/external/gpulayers_timeline_event_converters.h"

namespace corlith::jubrelformat::external {
namespace {

// Both ends are inclusive. Testing for negatives first keeps -1 from becoming a huge unsigned
// number in the cast.
std::optional<std::uint32_t> in_range(std::int32_t value, std::int32_t highest) noexcept {
    if (value < 0 || value > highest) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Kinds 0 to 2 are fixed, so the index matters for type 1 alone.
std::optional<std::uint32_t> convert_renderpass_attachment_type(std::int32_t type, std::uint32_t index) noexcept {
    switch (type) {
        case 0: return 0;
        // Index 2 gives 5. The sum is unsigned and wraps: index 0xFFFFFFFF gives 2.
        case 1: return 3U + index;
        case 2: return 1;
        case 3: return 2;
        default: return std::nullopt;
    }
}

std::optional<std::uint64_t> pack_renderpass_attachment(
    const ds::gpulayers_timeline::pb::RenderpassAttachment& attachment) noexcept {
    const std::optional<std::uint32_t> kind =
        convert_renderpass_attachment_type(static_cast<std::int32_t>(attachment.type()), attachment.index());
    if (!kind) {
        return std::nullopt;
    }
    std::uint64_t packed = *kind;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. A false flag_3
    // sets the bit.
    packed |= static_cast<std::uint64_t>(!attachment.flag_3()) << 32;
    packed |= static_cast<std::uint64_t>(!attachment.flag_4()) << 40;
    packed |= static_cast<std::uint64_t>(attachment.flag_5()) << 48;
    return packed;
}

std::optional<std::uint32_t> check_image_transfer_type(std::int32_t type) noexcept { return in_range(type, 4); }

std::optional<std::uint32_t> check_buffer_transfer_type(std::int32_t type) noexcept { return in_range(type, 2); }

std::optional<std::uint32_t> check_acceleration_structure_build_type(std::int32_t type) noexcept {
    return in_range(type, 2);
}

std::optional<std::uint32_t> check_acceleration_structure_transfer_type(std::int32_t type) noexcept {
    return in_range(type, 3);
}

std::string header_version_name(std::int32_t version) {
    // Numbers the enumeration does not list fall through to the empty string.
    if (ds::gpulayers_timeline::pb::Version_IsValid(version)) {
        return ds::gpulayers_timeline::pb::Version_Name(static_cast<ds::gpulayers_timeline::pb::Version>(version));
    }
    return {};
}

}  // namespace corlith::jubrelformat::external
