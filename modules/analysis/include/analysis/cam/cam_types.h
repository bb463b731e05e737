#pragma once

// The uids and numbers that CAM data is keyed by.

#include <cstdint>

namespace corlith::analysis::cam {

/// The uid of a CAM track within its stream.
using cam_track_uid_t = std::uint32_t;
/// The uid of a CAM job within its stream.
using cam_job_uid_t = std::uint32_t;
/// No track (a track at the top of its view) or no job (no dependency).
inline constexpr std::uint32_t cam_invalid_uid = 0xFFFFFFFFU;

/// The number of a CAM stream in the analysis database, and of a CAM report
/// stream in the CAM report database.
using cam_stream_counter_t = std::uint64_t;

/// The two streams of a CAM stream directory.
enum class cam_view_stream_kind_t : std::uint8_t {
    definitions = 0,
    jobs = 1,
};

}  // namespace corlith::analysis::cam
