#pragma once

// The job-writing half of the OpenCL CAM generator: finished commands become
// CAM jobs on the tracks of the "OpenCL" view, written through a job sink.
// Pass one's sink only watches the times; pass two's writes the jobs, the
// track definitions and the warnings of the capture.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/types/timestamp_tuple.h"
#include "jubrelformat/external/opencl_cam_generator.h"

namespace corlith::jubrelformat::external::opencl {

/// The CAM source id of every OpenCL view, track and job.
inline constexpr std::uint32_t opencl_cam_view_uid = 19901127;

inline constexpr const char* opencl_timing_warning_title = "OpenCL Timestamps";
inline constexpr const char* opencl_timing_warning_text =
    "OpenCL command start/stop times are approximate. For precise times, ensure the CL_QUEUE_PROFILING_ENABLE "
    "flag is set when you create a command queue with clCreateCommandQueue.";
inline constexpr std::uint32_t opencl_warning_category = 15;
inline constexpr std::uint32_t opencl_warning_severity = 0;

/// One job as generation hands it to a sink. The start is a time of the
/// monotonic clock; `parent` is `invalid` for none.
struct opencl_cam_job_t {
    std::uint64_t start = 0;
    cam_track_uid_t track = cam_track_uid_t::invalid;
    cam_job_uid_t uid = cam_job_uid_t::invalid;
    std::uint64_t duration = 0;
    std::uint32_t colour = 0;
    cam_job_uid_t parent = cam_job_uid_t::invalid;
    std::string name;
    std::vector<cam_job_uid_t> dependencies;

    friend bool operator==(const opencl_cam_job_t&, const opencl_cam_job_t&) = default;
};

template <typename sink_t>
concept opencl_job_sink = requires(sink_t& sink, opencl_cam_generator_t& generator, cam_track_uid_t track,
                                   std::string text, opencl_cam_job_t job, std::uint32_t number) {
    sink.define_thread_track(generator, track, track, std::move(text));
    sink.write_job(std::move(job));
    sink.add_warning(text, text, number, number);
};

/// "Thread " and the thread id as a signed number.
[[nodiscard]] inline std::string opencl_thread_track_name(std::uint64_t thread_id) {
    return "Thread " + std::to_string(static_cast<std::int64_t>(thread_id));
}

template <typename sink_t>
void opencl_cam_generator_t::generate_command_jobs(sink_t& sink, std::uint64_t now, std::uint64_t thread_id,
                                                   const std::shared_ptr<opencl_command_t>& command) {
    static_assert(opencl_job_sink<sink_t>);

    // One command under generation. A command waits for the pending commands
    // it depends on; they are generated first, and their frames sit above it
    // on the stack, so a long chain of waits needs no deep call stack.
    struct frame_t {
        std::shared_ptr<opencl_command_t> command;
        std::vector<opencl_command_chain_job_t> kept;
        cam_track_uid_t queue_track = cam_track_uid_t::invalid;
        cam_track_uid_t thread_track = cam_track_uid_t::invalid;
        std::vector<std::weak_ptr<opencl_command_t>> waits;
        std::size_t next_wait = 0;
        /// The dependency being generated above this frame.
        std::shared_ptr<opencl_command_t> awaited;
        std::vector<cam_job_uid_t> dependencies;
    };
    std::vector<frame_t> stack;

    // Selects the jobs of a command; pushes its frame when one is kept.
    const auto begin = [&](std::uint64_t bound, std::uint64_t thread, std::shared_ptr<opencl_command_t> command_object) {
        CORLITH_CHECK(command_object != nullptr);
        opencl_command_t& cmd = *command_object;
        const bool placeable = (cmd.command_type == opencl_command_type_t::execution ||
                                cmd.command_type == opencl_command_type_t::memory) &&
                               cmd.queue != nullptr;
        std::vector<opencl_command_chain_job_t> kept;
        for (opencl_command_chain_job_t& job : cmd.chain_jobs) {
            if (job.start == 0) {
                skip_uid(static_cast<std::uint32_t>(job.job_uid));
                continue;
            }
            if (job.end < job.start) {
                job.end = std::max(job.start, bound);
            }
            if (cmd.enqueue_timestamp <= job.start && placeable) {
                opencl_command_chain_job_t copy = job;
                if (!copy.label || copy.label->empty()) {
                    copy.label = "Unknown";
                }
                if (cmd.command_type == opencl_command_type_t::execution && !timestamp_warning_given && !copy.exact) {
                    sink.add_warning(opencl_timing_warning_title, opencl_timing_warning_text, opencl_warning_category,
                                     opencl_warning_severity);
                    timestamp_warning_given = true;
                }
                kept.push_back(std::move(copy));
            } else {
                skip_uid(static_cast<std::uint32_t>(job.job_uid));
            }
        }
        if (kept.empty()) {
            skip_uid(static_cast<std::uint32_t>(cmd.job_uid));
            return false;
        }
        std::sort(kept.begin(), kept.end(), chain_job_order);
        frame_t frame;
        frame.queue_track = queue_track_uid(cmd.queue.get(), cmd.command_type);
        const auto known = thread_tracks.find(thread);
        if (known != thread_tracks.end()) {
            frame.thread_track = known->second;
        } else {
            const cam_track_uid_t uid = allocator.allocate_track_uid();
            thread_tracks.emplace(thread, uid);
            sink.define_thread_track(*this, root_track_uid, uid, opencl_thread_track_name(thread));
            frame.thread_track = uid;
        }
        frame.waits = std::exchange(cmd.dependencies, {});
        frame.kept = std::move(kept);
        frame.command = std::move(command_object);
        stack.push_back(std::move(frame));
        return true;
    };

    const auto write = [&](frame_t& frame) {
        const opencl_command_t& cmd = *frame.command;
        const std::uint64_t earliest = frame.kept.front().start;
        const std::size_t count = frame.kept.size();
        if (count >= 2) {
            std::uint64_t latest = 0;
            std::vector<cam_job_uid_t> ids;
            for (const opencl_command_chain_job_t& job : frame.kept) {
                latest = std::max(latest, job.end);
                ids.push_back(job.job_uid);
            }
            sink.write_job(opencl_cam_job_t{earliest, cmd.queue->job_chain_track, cmd.job_uid, latest - earliest,
                                            colour_cycle(chain_colour_counter++), cam_job_uid_t::invalid,
                                            std::to_string(count) + "jobs", std::move(ids)});
            queues_with_jobs.insert(cmd.queue->handle);
            queues_with_job_chains.insert(cmd.queue->handle);
        }
        for (const opencl_command_chain_job_t& job : frame.kept) {
            const cam_job_uid_t uid = count == 1 ? cmd.job_uid : job.job_uid;
            const std::uint32_t colour = job_colour_for_name(job.label, cmd.command_type);
            const cam_job_uid_t marker = allocator.allocate_job_uid();
            sink.write_job(opencl_cam_job_t{job.bind_timestamp.value_or(cmd.enqueue_timestamp), frame.thread_track,
                                            marker, 0, colour, cam_job_uid_t::invalid, *job.label, {}});
            sink.write_job(opencl_cam_job_t{earliest, frame.queue_track, uid, job.end - job.start, colour, marker,
                                            *job.label, frame.dependencies});
            queues_with_jobs.insert(cmd.queue->handle);
            frame.dependencies = {uid};
        }
    };

    if (!begin(now, thread_id, command)) {
        return;
    }
    while (!stack.empty()) {
        if (stack.back().awaited) {
            frame_t& frame = stack.back();
            if (!is_skipped(static_cast<std::uint32_t>(frame.awaited->job_uid))) {
                frame.dependencies.push_back(frame.awaited->job_uid);
            }
            frame.awaited.reset();
            ++frame.next_wait;
        }
        bool descended = false;
        while (stack.back().next_wait < stack.back().waits.size()) {
            frame_t& frame = stack.back();
            std::shared_ptr<opencl_command_t> waited = frame.waits[frame.next_wait].lock();
            if (!waited) {
                ++frame.next_wait;
                continue;
            }
            if (auto entry = extract_job_by_key(waited->handle)) {
                frame.awaited = waited;
                // `frame` is not used past this call: the push may move it.
                if (begin(entry->timestamp, entry->thread_id, std::move(entry->command))) {
                    descended = true;
                    break;
                }
                frame_t& same = stack.back();
                same.awaited.reset();
            }
            frame_t& current = stack.back();
            if (!is_skipped(static_cast<std::uint32_t>(waited->job_uid))) {
                current.dependencies.push_back(waited->job_uid);
            }
            ++current.next_wait;
        }
        if (descended) {
            continue;
        }
        write(stack.back());
        stack.pop_back();
    }
}

/// The job generation the OpenCL model calls, over one sink.
template <opencl_job_sink sink_t>
class opencl_job_generation_t final : public i_opencl_job_generation_t {
public:
    explicit opencl_job_generation_t(sink_t& sink) : sink_(sink) {}

    void generate_opencl_command_jobs(opencl_cam_generator_t& generator, std::uint64_t timestamp,
                                      std::uint64_t thread_id, const std::shared_ptr<opencl_command_t>& command) override {
        generator.generate_command_jobs(sink_, timestamp, thread_id, command);
    }
    void write_opencl_cam_job(std::uint64_t start, cam_track_uid_t track, cam_job_uid_t uid, std::uint64_t duration,
                              std::uint32_t colour, cam_job_uid_t primary_dependency, const std::string& name) override {
        sink_.write_job(opencl_cam_job_t{start, track, uid, duration, colour, primary_dependency, name, {}});
    }
    void opencl_cam_link_jobs_a(opencl_cam_generator_t& generator, std::uint64_t event, std::uint64_t command) override {
        generator.link_waits_for_event(event, command);
    }
    void opencl_cam_link_jobs_b(opencl_cam_generator_t& generator, std::uint64_t command, std::uint64_t event) override {
        generator.link_signals_event(command, event);
    }
    void delete_event(opencl_cam_generator_t& generator, std::uint64_t event) override {
        generator.erase_opencl_event(event);
    }

    [[nodiscard]] sink_t& sink() noexcept { return sink_; }

private:
    sink_t& sink_;
};

/// Where pass two's OpenCL output goes: the CAM definitions straight into
/// the database's CAM streams (only with CAM output on), the jobs into the
/// machine's event queue, the warnings into the capture's list.
struct opencl_cam_output_t {
    bool cam_output = true;
    std::function<void(const std::string& name)> define_view;
    std::function<void(cam_track_uid_t parent, cam_track_uid_t uid, const std::string& name)> define_track;
    std::function<void(opencl_cam_job_t&& job)> enqueue_job;
    std::function<void(std::string title, std::string text, std::uint32_t category, std::uint32_t severity)> add_warning;
};

/// Defines one track of the "OpenCL" view; the first call also defines the
/// view and its "Host" track. With CAM output off nothing is written.
inline void define_opencl_track(opencl_cam_generator_t& generator, const opencl_cam_output_t& output,
                                cam_track_uid_t parent, cam_track_uid_t uid, const std::string& name) {
    if (!generator.metadata_written) {
        if (output.cam_output) {
            output.define_view("OpenCL");
            output.define_track(cam_track_uid_t::invalid, generator.root_track_uid, "Host");
        }
        generator.metadata_written = true;
    }
    if (output.cam_output) {
        output.define_track(parent, uid, name);
    }
}

/// Pass two's job sink.
class opencl_database_sink_t {
public:
    explicit opencl_database_sink_t(const opencl_cam_output_t& output) : output_(output) {}

    void define_thread_track(opencl_cam_generator_t& generator, cam_track_uid_t parent, cam_track_uid_t uid,
                             std::string name) {
        define_opencl_track(generator, output_, parent, uid, name);
    }
    void write_job(opencl_cam_job_t&& job) {
        if (output_.cam_output) {
            output_.enqueue_job(std::move(job));
        }
    }
    void add_warning(std::string title, std::string text, std::uint32_t category, std::uint32_t severity) {
        output_.add_warning(std::move(title), std::move(text), category, severity);
    }
    [[nodiscard]] const opencl_cam_output_t& output() const noexcept { return output_; }

private:
    const opencl_cam_output_t& output_;
};

/// What pass one's consumers offer: the time range of what they receive and
/// a mark for records that pass two must see first.
template <typename consumer_t>
concept time_range_consumer = requires(consumer_t& consumer, const timestamp_tuple_t& time) {
    consumer.on_event(time);
    consumer.mark_descriptive();
};

/// Pass one's job sink: a job widens the consumer's time range by its start;
/// definitions and warnings only mark the current piece as descriptive.
template <time_range_consumer consumer_t>
class opencl_timestamp_sink_t {
public:
    explicit opencl_timestamp_sink_t(consumer_t& consumer) : consumer_(&consumer) {}

    void define_thread_track(opencl_cam_generator_t& generator, cam_track_uid_t, cam_track_uid_t, std::string) {
        generator.metadata_written = true;
        consumer_->mark_descriptive();
    }
    void write_job(opencl_cam_job_t&& job) {
        consumer_->on_event(timestamp_tuple_t{clock_source_t::monotonic, job.start});
    }
    void add_warning(std::string, std::string, std::uint32_t, std::uint32_t) { consumer_->mark_descriptive(); }

    /// Later jobs go to `consumer`.
    void rebind(consumer_t& consumer) noexcept { consumer_ = &consumer; }

private:
    consumer_t* consumer_;
};

/// The name of a context's track.
[[nodiscard]] inline std::string opencl_context_track_name(std::uint64_t context) {
    if (context == 0) {
        return "Unknown Context";
    }
    char digits[24];
    if (context < (std::uint64_t{1} << 32)) {
        std::snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(context));
    } else {
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(context));
    }
    return std::string("OpenCL Context: 0x") + digits;
}

/// What one finalisation has defined already.
struct opencl_defined_tracks_t {
    std::set<std::uint64_t> contexts;
    std::set<std::string> devices;
    std::set<std::uint64_t> queues;
};

/// Defines the context, device and queue tracks of one used queue, each once
/// per finalisation; `define(parent, uid, name)` writes one track.
template <typename define_t>
void define_opencl_queue_tracks(const opencl_cam_generator_t& generator, define_t&& define,
                                const opencl_queue_t& queue, const opencl_device_t& device,
                                opencl_defined_tracks_t& defined) {
    CORLITH_CHECK(device.context != nullptr);
    const opencl_context_t& context = *device.context;
    if (defined.contexts.insert(context.handle).second) {
        define(cam_track_uid_t::invalid, context.track_uid, opencl_context_track_name(context.handle));
    }
    if (defined.devices.insert(device.name).second) {
        define(context.track_uid, device.track_uid, device.name);
    }
    if (!defined.queues.insert(queue.handle).second) {
        return;
    }
    const auto number = device.queue_indices.find(queue.handle);
    if (number == device.queue_indices.end()) {
        return;
    }
    define(device.track_uid, queue.queue_track, "Queue " + std::to_string(number->second));
    if (generator.queues_with_job_chains.count(queue.handle) != 0) {
        define(queue.queue_track, queue.job_chain_track, "Job Chain");
    }
    define(queue.queue_track, queue.execution_track, "Execution");
    define(queue.queue_track, queue.sync_track, "Sync");
    define(queue.queue_track, queue.memory_track, "Memory");
}

/// The end of a machine's OpenCL data: the pending commands are generated in
/// handle order, then every queue that received jobs gets its tracks (a queue
/// without device is given one, in its context or the unknown one, named
/// after its device or "Unknown Device").
template <typename sink_t, typename define_t>
void finalise_opencl_jobs(opencl_cam_generator_t& generator, sink_t& sink, define_t&& define) {
    std::map<std::uint64_t, deferred_deletion_t> pending = std::exchange(generator.deferred_deletions, {});
    for (auto& [handle, entry] : pending) {
        generator.generate_command_jobs(sink, entry.timestamp, entry.thread_id, entry.command);
    }
    opencl_defined_tracks_t defined;
    for (const std::shared_ptr<opencl_queue_t>& queue : generator.queue_order) {
        if (generator.queues_with_jobs.count(queue->handle) == 0) {
            continue;
        }
        std::shared_ptr<opencl_device_t> device = queue->device;
        if (!device) {
            // The context reported for the queue while its device name was
            // unknown is its context.
            std::shared_ptr<opencl_context_t> context = queue->context ? queue->context : queue->pending_context;
            if (!context) {
                context = generator.opencl_context_for_handle(0);
            }
            device = generator.bind_queue_to_device(*queue, context,
                                                    queue->device_name.empty() ? "Unknown Device" : queue->device_name);
        }
        define_opencl_queue_tracks(generator, define, *queue, *device, defined);
    }
}

}  // namespace corlith::jubrelformat::external::opencl
