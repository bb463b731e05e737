/*
 * Appends the arguments of each callback to one of three public vectors, so that a caller can
 * drive the model and then compare what it asked for. Jobs of deleted commands go to `generated`
 * and single jobs to `sync_jobs`, while both link directions and event deletions share `links`.
 * Order is kept within a vector but not between vectors. Nothing here clears them, so one instance
 * accumulates over all the passes it is given to.
 */
#pragma once

// A job generation that keeps what the OpenCL model hands to it, in order.
// Used by the tests and the fuzz targets until the real generation exists.

#include <string>
#include <vector>

#include "jubrelformat/external/opencl_cam_generator.h"

namespace corlith::jubrelformat::external::opencl {

// Keeps what the model hands to the job generation.
class recording_generation_t final : public i_opencl_job_generation_t {
public:
    struct generated_t {
        std::uint64_t command;
        std::uint64_t timestamp;
        std::uint64_t thread_id;
        std::vector<opencl_command_chain_job_t> chain;
        friend bool operator==(const generated_t&, const generated_t&) = default;
    };
    // Fields follow the parameter order of `write_opencl_cam_job`, whose braced push_back fills
    // them by position.
    struct sync_job_t {
        std::uint64_t start;
        cam_track_uid_t track;
        cam_job_uid_t uid;
        std::uint64_t duration;
        std::uint32_t colour;
        cam_job_uid_t primary;
        std::string name;
        friend bool operator==(const sync_job_t&, const sync_job_t&) = default;
    };

    void generate_opencl_command_jobs(opencl_cam_generator_t&, std::uint64_t timestamp, std::uint64_t thread_id,
                                      const std::shared_ptr<opencl_command_t>& command) override {
        // `command` must not be null. Its handle and a copy of its chain vector are kept, not the
        // pointer, so the record does not extend the command's life.
        generated.push_back({command->handle, timestamp, thread_id, command->chain_jobs});
    }
    void write_opencl_cam_job(std::uint64_t start, cam_track_uid_t track, cam_job_uid_t uid, std::uint64_t duration,
                              std::uint32_t colour, cam_job_uid_t primary, const std::string& name) override {
        sync_jobs.push_back({start, track, uid, duration, colour, primary, name});
    }
    void opencl_cam_link_jobs_a(opencl_cam_generator_t&, std::uint64_t event, std::uint64_t command) override {
        // Ids stay in argument order: event 7 and command 9 give "a 7 9" here but "b 9 7" from the
        // other link call.
        links.push_back("a " + std::to_string(event) + " " + std::to_string(command));
    }
    void opencl_cam_link_jobs_b(opencl_cam_generator_t&, std::uint64_t command, std::uint64_t event) override {
        links.push_back("b " + std::to_string(command) + " " + std::to_string(event));
    }
    void delete_event(opencl_cam_generator_t&, std::uint64_t event) override {
        // Only the call is noted; the event stays in the model's `events` map.
        links.push_back("del " + std::to_string(event));
    }

    /// Every job uid written, of commands, chain jobs and sync jobs.
    [[nodiscard]] std::vector<std::uint32_t> uids() const {
        // Chain uids come first, then sync uids, whatever the call order; duplicates are kept.
        std::vector<std::uint32_t> all;
        for (const auto& g : generated) {
            for (const auto& job : g.chain) {
                all.push_back(static_cast<std::uint32_t>(job.job_uid));
            }
        }
        for (const auto& s : sync_jobs) {
            all.push_back(static_cast<std::uint32_t>(s.uid));
        }
        return all;
    }

    std::vector<generated_t> generated;
    std::vector<sync_job_t> sync_jobs;
    std::vector<std::string> links;
};

}  // namespace corlith::jubrelformat::external::opencl
