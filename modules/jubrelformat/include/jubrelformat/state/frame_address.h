#pragma once

// The location of a frame's payload in the capture's numbered data files.

#include <compare>
#include <cstdint>
#include <ostream>

namespace corlith::jubrelformat::state {

/// Where a frame's payload lies in the capture's numbered data files: the
/// file, the byte offset of the payload (just behind its 4-byte length word)
/// and the payload length. Ordered by file, offset, then length.
struct frame_address {
    std::uint32_t file_index = 0;
    std::uint64_t offset = 0;
    std::uint64_t frame_length = 0;

    friend constexpr auto operator<=>(const frame_address&, const frame_address&) = default;
};

/// A byte range inside one frame, stored with its absolute offset in the
/// data file.
struct sub_frame_address {
    std::uint32_t file_index = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend constexpr auto operator<=>(const sub_frame_address&, const sub_frame_address&) = default;
};

/// The `length` bytes at `position` of the payload of `frame`. A range that
/// does not lie wholly inside the payload (a position at or past its end
/// included) raises std::invalid_argument "Invalid sub-frame address".
[[nodiscard]] sub_frame_address make_sub_frame_address(const frame_address& frame, std::uint64_t position,
                                                       std::uint64_t length);

inline std::ostream& operator<<(std::ostream& out, const frame_address& address) {
    return out << "{file " << address.file_index << ", offset " << address.offset << ", length "
               << address.frame_length << "}";
}

inline std::ostream& operator<<(std::ostream& out, const sub_frame_address& address) {
    return out << "{file " << address.file_index << ", offset " << address.offset << ", length " << address.length
               << "}";
}

}  // namespace corlith::jubrelformat::state
