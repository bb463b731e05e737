#pragma once

// The uids of the CAM tracks and jobs of one OpenCL job model.

#include <cstdint>

#include "core/assertion.h"

namespace corlith::ds::opencl {

/// Identifier of a CAM track; `invalid` means none (for instance no parent).
enum class cam_track_uid_t : std::uint32_t { invalid = 0xFFFFFFFFu };

/// Identifier of a CAM job, in a number space of its own.
enum class cam_job_uid_t : std::uint32_t { invalid = 0xFFFFFFFFu };

/// The two uid counters of one OpenCL job model. Both start at 1, so 0 is never
/// handed out; uids are never given back. Running into `invalid` is an internal
/// error: the conversion of the capture cannot number its tracks or jobs any more.
struct cam_uid_allocator_t {
    std::uint32_t next_track_uid = 1;
    std::uint32_t next_job_uid = 1;

    cam_track_uid_t allocate_track_uid() {
        const auto uid = static_cast<cam_track_uid_t>(next_track_uid);
        next_track_uid = next_track_uid + 1u;
        CORLITH_CHECK(uid != cam_track_uid_t::invalid);
        return uid;
    }

    cam_job_uid_t allocate_job_uid() {
        const auto uid = static_cast<cam_job_uid_t>(next_job_uid);
        next_job_uid = next_job_uid + 1u;
        CORLITH_CHECK(uid != cam_job_uid_t::invalid);
        return uid;
    }
};

}  // namespace corlith::ds::opencl
