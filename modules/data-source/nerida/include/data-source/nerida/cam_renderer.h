#pragma once

// The interface through which the Nerida entity model writes its CAM
// output.

#include <cstdint>
#include <string>
#include <vector>

namespace corlith::ds::nerida::camrenderer {

/// Where the Nerida entity model sends its CAM output: uid allocation and the
/// six CAM operations. Capture conversion implements it for each pass.
class i_cam_renderer_t {
public:
    virtual ~i_cam_renderer_t() = default;

    [[nodiscard]] virtual std::uint32_t next_track_uid() = 0;
    [[nodiscard]] virtual std::uint32_t next_job_uid() = 0;
    virtual void define_view(std::uint32_t tid, std::uint64_t timestamp) = 0;
    virtual void define_track(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t parent_track_uid,
                              std::uint32_t track_uid, const std::string& name) = 0;
    virtual void start_job(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t track_uid,
                           std::uint32_t job_uid, const std::string& name) = 0;
    virtual void stop_job(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t job_uid) = 0;
    virtual void set_job_dependency(std::uint32_t tid, std::uint64_t timestamp, std::uint32_t job_uid,
                                    std::uint32_t primary_dependency) = 0;
    virtual void add_job(std::uint32_t tid, std::uint64_t start, std::uint64_t end, std::uint32_t track_uid,
                         std::uint32_t job_uid, std::string name, std::vector<std::uint32_t> dependencies) = 0;
};

/// No parent track, no primary dependency.
inline constexpr std::uint32_t no_cam_uid = 0xFFFFFFFF;

}  // namespace corlith::ds::nerida::camrenderer
