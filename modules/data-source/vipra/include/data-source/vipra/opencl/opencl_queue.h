#pragma once

// The OpenCL contexts, devices and queues of a vipra stream.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "data-source/vipra/opencl/cam_uid_allocator.h"

namespace corlith::ds::opencl {

struct opencl_device_t;

/// An OpenCL context of the stream; owns its devices, unique by name.
struct opencl_context_t {
    std::uint64_t handle = 0;
    cam_track_uid_t track_uid = cam_track_uid_t::invalid;
    cam_uid_allocator_t* allocator = nullptr;
    std::map<std::string, std::shared_ptr<opencl_device_t>> devices;
};

struct opencl_device_t {
    opencl_context_t* context = nullptr;
    std::string name;
    /// Queue handle to the queue's number within the device.
    std::unordered_map<std::uint64_t, std::uint64_t> queue_indices;
    cam_track_uid_t track_uid = cam_track_uid_t::invalid;
};

/// A command queue and its five tracks, taken in this order when it is made.
struct opencl_queue_t {
    std::uint64_t handle = 0;
    /// Both empty until the queue is bound to its device; then fixed.
    std::shared_ptr<opencl_context_t> context;
    std::shared_ptr<opencl_device_t> device;
    /// The device name reported while unbound; once bound, the device's name.
    std::string device_name;
    cam_track_uid_t job_chain_track = cam_track_uid_t::invalid;
    cam_track_uid_t execution_track = cam_track_uid_t::invalid;
    cam_track_uid_t memory_track = cam_track_uid_t::invalid;
    cam_track_uid_t queue_track = cam_track_uid_t::invalid;
    cam_track_uid_t sync_track = cam_track_uid_t::invalid;
    /// The context named for the queue before its device name was known.
    std::shared_ptr<opencl_context_t> pending_context;
};

}  // namespace corlith::ds::opencl
