#pragma once

// The OpenCL commands of a vipra stream, their kernels and the jobs they
// ran as on the GPU.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "data-source/vipra/opencl/cam_uid_allocator.h"
#include "data-source/vipra/opencl/opencl_queue.h"

namespace corlith::ds::opencl {

enum class opencl_command_type_t : std::uint32_t {
    unknown = 0,
    execution = 1,
    memory = 2,
};

struct opencl_kernel_t {
    std::uint64_t handle = 0;
    std::string name;
};

/// One closure of a command as it ran on the GPU.
struct opencl_command_chain_job_t {
    cam_job_uid_t job_uid = cam_job_uid_t::invalid;
    std::optional<std::uint64_t> bind_timestamp;
    std::optional<std::string> label;
    /// 0 means not set.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    /// Start and end came from the closure's own timestamps.
    bool exact = false;

    friend bool operator==(const opencl_command_chain_job_t&, const opencl_command_chain_job_t&) = default;
};

struct opencl_command_t {
    std::uint64_t handle = 0;
    cam_job_uid_t job_uid = cam_job_uid_t::invalid;
    cam_uid_allocator_t* allocator = nullptr;
    std::vector<std::weak_ptr<opencl_command_t>> dependencies;
    std::vector<opencl_command_chain_job_t> chain_jobs;
    std::shared_ptr<opencl_queue_t> queue;
    std::uint64_t timestamps_cursor = 0;
    std::uint64_t api_name_cursor = 0;
    std::uint64_t kernel_cursor = 0;
    std::uint64_t enqueue_timestamp = 0;
    opencl_command_type_t command_type = opencl_command_type_t::unknown;

    /// The chain job at `index`, appended (with a fresh job uid) when the
    /// index is the chain's length.
    opencl_command_chain_job_t& chain_job_at(std::uint64_t index) {
        if (index < chain_jobs.size()) {
            return chain_jobs[index];
        }
        opencl_command_chain_job_t job;
        job.job_uid = allocator->allocate_job_uid();
        chain_jobs.push_back(std::move(job));
        return chain_jobs.back();
    }

    /// The chain job at `cursor`, and the cursor moves on.
    opencl_command_chain_job_t& take_chain_job(std::uint64_t& cursor) {
        opencl_command_chain_job_t& job = chain_job_at(cursor);
        cursor = std::min<std::uint64_t>(cursor + 1, chain_jobs.size());
        return job;
    }

    [[nodiscard]] bool all_exact() const {
        for (const auto& job : chain_jobs) {
            if (!job.exact) {
                return false;
            }
        }
        return true;
    }
};

/// Fills the next chain job's kernel binding: its time, and its label unless the
/// kernel is unnamed.
inline void record_kernel(opencl_command_t& command, std::uint64_t timestamp, const opencl_kernel_t* kernel) {
    CORLITH_CHECK(kernel != nullptr);
    opencl_command_chain_job_t& job = command.take_chain_job(command.kernel_cursor);
    job.bind_timestamp = timestamp;
    if (!kernel->name.empty()) {
        job.label = kernel->name;
    }
}

struct opencl_closure_t {
    std::uint64_t handle = 0;
    std::shared_ptr<opencl_command_t> command;
    std::shared_ptr<opencl_kernel_t> kernel;
    std::uint64_t kernel_timestamp = 0;
};

struct opencl_event_t {
    std::uint64_t handle = 0;
    std::vector<std::shared_ptr<opencl_command_t>> signallers;
};

/// A copy of a chain job for the job generation.
inline std::shared_ptr<opencl_command_chain_job_t> make_opencl_command_chain_job(const opencl_command_chain_job_t& job) {
    return std::make_shared<opencl_command_chain_job_t>(job);
}

/// The order of one command's chain jobs in its generation: by start, then uid.
inline bool chain_job_order(const opencl_command_chain_job_t& a, const opencl_command_chain_job_t& b) {
    if (a.start != b.start) {
        return a.start < b.start;
    }
    return static_cast<std::uint32_t>(a.job_uid) < static_cast<std::uint32_t>(b.job_uid);
}

}  // namespace corlith::ds::opencl
