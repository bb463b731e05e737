#pragma once

// How a view uid appears in messages: the name of a view this analyser
// knows, else the number.

#include <cstdint>
#include <string>
#include <string_view>

namespace corlith::analysis::cam {

/// The name of a known view uid, empty for any other.
[[nodiscard]] constexpr std::string_view known_cam_view_name(std::uint32_t view_uid) noexcept {
    switch (view_uid) {
        case 9999: return "nerida_timeline";
        case 19901127: return "vipra_opencl_timeline";
        case 20220613: return "perfetto_gpu_timeline";
        case 20250602: return "gpulayers_timeline";
        case 20250916: return "ybrt_syscall_events_timeline_per_core";
        case 20250925: return "ybrt_syscall_events_timeline_per_thread";
        default: return {};
    }
}

/// Appends `view_uid` to `out`: its name when known, else unsigned decimal.
inline void print_cam_view_uid(std::string& out, std::uint32_t view_uid) {
    const std::string_view name = known_cam_view_name(view_uid);
    if (name.empty()) {
        out += std::to_string(view_uid);
    } else {
        out += name;
    }
}

}  // namespace corlith::analysis::cam
