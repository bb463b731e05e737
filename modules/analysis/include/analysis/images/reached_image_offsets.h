#pragma once

// The file offsets of each image that a capture's samples can be charged to:
// what the extraction of an image's functions needs to cover in full.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace corlith::analysis::images {

/// By image file name (the name the capture's executable paths end in).
struct reached_image_offsets_t {
    /// Every file offset a frame, a register or a call site of the image
    /// holds, ascending and once each.
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> offsets;
    /// Images any of whose functions may be reached: a sample register points
    /// into them, and the unwinder derives further addresses from registers.
    std::set<std::string, std::less<>> whole;
};

/// The offsets the extraction of image `name` must cover, or none when every
/// function must be extracted (no record of the capture, an image the record
/// does not name, or one it names as reached anywhere).
[[nodiscard]] inline std::optional<std::span<const std::uint64_t>> reached_offsets_of(
    const reached_image_offsets_t* reached, std::string_view name) {
    if (reached == nullptr || reached->whole.contains(name)) {
        return std::nullopt;
    }
    const auto it = reached->offsets.find(name);
    if (it == reached->offsets.end()) {
        return std::nullopt;
    }
    return std::span<const std::uint64_t>(it->second);
}

/// Whether an ascending offset list holds an offset in [start, start + size)
/// (the start itself for an empty range).
[[nodiscard]] inline bool reaches_range(std::span<const std::uint64_t> offsets, std::uint64_t start,
                                        std::uint64_t size) {
    const auto it = std::lower_bound(offsets.begin(), offsets.end(), start);
    if (it == offsets.end()) {
        return false;
    }
    return size == 0 ? *it == start : *it - start < size;
}

}  // namespace corlith::analysis::images
