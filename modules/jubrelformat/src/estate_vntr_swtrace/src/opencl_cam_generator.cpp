#include "jubrelformat/external/opencl_cam_generator.h"

#include "core/assertion.h"

namespace corlith::jubrelformat::external::opencl {

opencl_cam_generator_t::opencl_cam_generator_t() : root_track_uid(allocator.allocate_track_uid()) {}

std::shared_ptr<opencl_cam_generator_t> make_opencl_model() {
    return std::make_shared<opencl_cam_generator_t>();
}

std::shared_ptr<opencl_context_t> opencl_cam_generator_t::opencl_context_for_handle(std::uint64_t handle) {
    auto& slot = contexts[handle];
    if (!slot) {
        slot = std::make_shared<opencl_context_t>();
        slot->handle = handle;
        slot->track_uid = allocator.allocate_track_uid();
        slot->allocator = &allocator;
    }
    return slot;
}

std::shared_ptr<opencl_queue_t> opencl_cam_generator_t::find_or_create_queue(std::uint64_t handle) {
    auto& slot = queues[handle];
    if (!slot) {
        auto queue = std::make_shared<opencl_queue_t>();
        queue->handle = handle;
        queue->job_chain_track = allocator.allocate_track_uid();
        queue->execution_track = allocator.allocate_track_uid();
        queue->memory_track = allocator.allocate_track_uid();
        queue->queue_track = allocator.allocate_track_uid();
        queue->sync_track = allocator.allocate_track_uid();
        queue_order.push_back(queue);
        slot = std::move(queue);
    }
    return slot;
}

std::shared_ptr<opencl_kernel_t> opencl_cam_generator_t::find_or_create_kernel(std::uint64_t handle) {
    auto& slot = kernels[handle];
    if (!slot) {
        slot = std::make_shared<opencl_kernel_t>(opencl_kernel_t{handle, {}});
    }
    return slot;
}

std::shared_ptr<opencl_closure_t> opencl_cam_generator_t::find_or_create_closure(std::uint64_t handle) {
    auto& slot = closures[handle];
    if (!slot) {
        slot = std::make_shared<opencl_closure_t>();
        slot->handle = handle;
    }
    return slot;
}

std::shared_ptr<opencl_command_t> opencl_cam_generator_t::find_or_create_command(std::uint64_t handle) {
    auto& slot = commands[handle];
    if (!slot) {
        auto command = std::make_shared<opencl_command_t>();
        command->handle = handle;
        command->job_uid = allocator.allocate_job_uid();
        command->allocator = &allocator;
        slot = std::move(command);
    }
    return slot;
}

std::shared_ptr<opencl_command_t> opencl_cam_generator_t::find_command(std::uint64_t handle) const {
    const auto found = commands.find(handle);
    return found == commands.end() ? nullptr : found->second;
}

std::shared_ptr<opencl_closure_t> opencl_cam_generator_t::find_closure(std::uint64_t handle) const {
    const auto found = closures.find(handle);
    return found == closures.end() ? nullptr : found->second;
}

std::shared_ptr<opencl_device_t> opencl_cam_generator_t::bind_queue_to_device(
    opencl_queue_t& queue, const std::shared_ptr<opencl_context_t>& ctx, const std::string& device_name) {
    CORLITH_CHECK(ctx != nullptr);
    if (queue.device) {
        return queue.device;  // bound for good
    }
    auto& device = ctx->devices[device_name];
    if (!device) {
        device = std::make_shared<opencl_device_t>();
        device->context = ctx.get();
        device->name = device_name;
        device->track_uid = allocator.allocate_track_uid();
    }
    queue.context = ctx;
    queue.device = device;
    queue.device_name = device_name;
    queue.pending_context.reset();
    cam_uid_for_key(*device, queue.handle);
    return device;
}

std::uint64_t opencl_cam_generator_t::cam_uid_for_key(opencl_device_t& device, std::uint64_t queue_handle) {
    const auto next = static_cast<std::uint64_t>(device.queue_indices.size());
    return device.queue_indices.emplace(queue_handle, next).first->second;
}

void opencl_cam_generator_t::set_kernel_name(std::uint64_t kernel, const std::string& name) {
    auto record = find_or_create_kernel(kernel);
    if (!name.empty()) {
        record->name = name;
    }
}

void opencl_cam_generator_t::set_queue_device_name(std::uint64_t queue, const std::string& device_name) {
    if (device_name.empty()) {
        return;
    }
    auto record = find_or_create_queue(queue);
    if (record->device) {
        return;
    }
    record->device_name = device_name;
    // The queue's context came first: the name completes the binding.
    if (record->pending_context) {
        const auto ctx = record->pending_context;
        bind_queue_to_device(*record, ctx, device_name);
    }
}

void opencl_cam_generator_t::bind_queue_to_context(std::uint64_t queue, std::uint64_t ctx) {
    auto context = opencl_context_for_handle(ctx);
    auto record = find_or_create_queue(queue);
    if (record->device) {
        return;
    }
    if (!record->device_name.empty()) {
        bind_queue_to_device(*record, context, record->device_name);
    } else {
        record->pending_context = std::move(context);
    }
}

void opencl_cam_generator_t::bind_command_to_queue(std::uint64_t timestamp, std::uint64_t command, std::uint64_t queue) {
    auto record = find_command(command);
    if (!record) {
        return;
    }
    record->queue = find_or_create_queue(queue);
    record->command_type = opencl_command_type_t::memory;
    record->enqueue_timestamp = timestamp;
}

void opencl_cam_generator_t::bind_closure_to_command(std::uint64_t closure, std::uint64_t command) {
    auto record = find_command(command);
    if (!record) {
        return;
    }
    auto closure_record = find_or_create_closure(closure);
    closure_record->command = record;
    if (closure_record->kernel) {
        record_kernel(*record, closure_record->kernel_timestamp, closure_record->kernel.get());
        record->command_type = opencl_command_type_t::execution;
    }
}

void opencl_cam_generator_t::bind_closure_to_kernel(std::uint64_t timestamp, std::uint64_t closure, std::uint64_t kernel) {
    auto kernel_record = find_or_create_kernel(kernel);
    auto closure_record = find_or_create_closure(closure);
    closure_record->kernel = kernel_record;
    closure_record->kernel_timestamp = timestamp;
    if (closure_record->command) {
        record_kernel(*closure_record->command, timestamp, kernel_record.get());
        closure_record->command->command_type = opencl_command_type_t::execution;
    }
}

void opencl_cam_generator_t::add_enum_name(const std::string& enum_name, std::uint64_t enum_value) {
    enum_names.emplace(enum_value, enum_name);
}

void opencl_cam_generator_t::delete_closure(std::uint64_t closure) {
    closures.erase(closure);
}

void opencl_cam_generator_t::set_command_api_name(std::uint64_t command, std::uint64_t api_name) {
    const auto name = enum_names.find(api_name);
    auto record = find_command(command);
    if (name == enum_names.end() || !record) {
        return;
    }
    opencl_command_chain_job_t& job = record->take_chain_job(record->api_name_cursor);
    if (!job.label) {
        job.label = name->second;
    }
}

void opencl_cam_generator_t::set_closure_timestamps(i_opencl_job_generation_t& generation, std::uint64_t closure,
                                                    std::uint64_t timestamp_start, std::uint64_t timestamp_end) {
    auto record = find_closure(closure);
    if (!record || !record->command) {
        return;
    }
    opencl_command_t& command = *record->command;
    opencl_command_chain_job_t& job = command.take_chain_job(command.timestamps_cursor);
    if (timestamp_end >= timestamp_start) {
        job.start = timestamp_start;
        job.end = timestamp_end;
        job.exact = true;
    }
    if (command.all_exact()) {
        if (auto deferred = extract_job_by_key(command.handle)) {
            generation.generate_opencl_command_jobs(*this, deferred->timestamp, deferred->thread_id, deferred->command);
        }
    }
}

void opencl_cam_generator_t::mark_closure_started(std::uint64_t timestamp, std::uint64_t closure) {
    auto record = find_closure(closure);
    if (!record || !record->command) {
        return;
    }
    for (auto& job : record->command->chain_jobs) {
        if (!job.exact && (job.start == 0 || job.start < timestamp)) {
            job.start = timestamp;
        }
    }
    record->command->command_type = opencl_command_type_t::execution;
}

void opencl_cam_generator_t::mark_closure_ended(std::uint64_t timestamp, std::uint64_t closure) {
    auto record = find_closure(closure);
    if (!record || !record->command) {
        return;
    }
    for (auto& job : record->command->chain_jobs) {
        if (!job.exact && (job.end == 0 || job.end > timestamp)) {
            job.end = timestamp;
        }
    }
}

// Jobs of a command are written exactly once: at deletion when its times are
// exact, otherwise when its deferred record leaves the map (completed by exact
// timestamps, extracted by a dependent, or flushed at the end of a frame range).
void opencl_cam_generator_t::delete_command(i_opencl_job_generation_t& generation, std::uint64_t timestamp,
                                            std::uint64_t thread_id, std::uint64_t command) {
    auto record = find_command(command);
    if (!record) {
        return;
    }
    commands.erase(command);
    if (record->all_exact()) {
        generation.generate_opencl_command_jobs(*this, timestamp, thread_id, record);
        return;
    }
    if (auto older = extract_job_by_key(command)) {
        generation.generate_opencl_command_jobs(*this, older->timestamp, older->thread_id, older->command);
    }
    record->timestamps_cursor = 0;
    deferred_deletions.emplace(command, deferred_deletion_t{timestamp, thread_id, std::move(record)});
}

void opencl_cam_generator_t::add_thread_api_call(std::uint64_t timestamp, std::uint64_t thread_id, std::uint64_t api_name) {
    const auto name = enum_names.find(api_name);
    if (name == enum_names.end()) {
        return;
    }
    pending_thread_calls[thread_id].push_back({name->second.empty() ? std::string("Unknown") : name->second, timestamp});
}

void opencl_cam_generator_t::emit_sync_jobs(i_opencl_job_generation_t& generation, std::uint64_t thread_id,
                                            std::uint64_t queue) {
    const auto found = pending_thread_calls.find(thread_id);
    if (found == pending_thread_calls.end()) {
        return;
    }
    const std::list<thread_api_call_t> calls = std::move(found->second);
    pending_thread_calls.erase(found);
    const auto record = find_or_create_queue(queue);
    queues_with_jobs.insert(queue);
    for (const thread_api_call_t& call : calls) {
        const cam_job_uid_t uid = allocator.allocate_job_uid();
        const std::uint32_t colour = colour_for_name(call.name, sync_colour_counter);
        generation.write_opencl_cam_job(call.timestamp, record->sync_track, uid, 0, colour, cam_job_uid_t::invalid,
                                        call.name);
    }
}

bool opencl_cam_generator_t::add_pending_command(deferred_deletion_t entry) {
    CORLITH_CHECK(entry.command != nullptr);
    const std::uint64_t handle = entry.command->handle;
    return deferred_deletions.emplace(handle, std::move(entry)).second;
}

void opencl_cam_generator_t::skip_uid(std::uint32_t uid) {
    jobless_uids.push_back(uid);
    jobless_lookup.insert(uid);
}

cam_track_uid_t opencl_cam_generator_t::queue_track_uid(const opencl_queue_t* queue, opencl_command_type_t type) {
    if (queue == nullptr) {
        CORLITH_FAIL("Queue is null");
    }
    switch (type) {
        case opencl_command_type_t::unknown:
            CORLITH_FAIL("Command type is unknown");
        case opencl_command_type_t::execution:
            return queue->execution_track;
        case opencl_command_type_t::memory:
            return queue->memory_track;
    }
    CORLITH_FAIL("Unexpected command type");
}

std::uint32_t opencl_cam_generator_t::job_colour_for_name(const std::optional<std::string>& name,
                                                          opencl_command_type_t type) {
    if (!name) {
        CORLITH_FAIL("Name is null");
    }
    if (const auto found = colours_by_name.find(*name); found != colours_by_name.end()) {
        return found->second;
    }
    switch (type) {
        case opencl_command_type_t::unknown:
            CORLITH_FAIL("Command type is unknown");
        case opencl_command_type_t::execution:
            return colour_for_name(*name, execution_colour_counter);
        case opencl_command_type_t::memory:
            return colour_for_name(*name, memory_colour_counter);
    }
    CORLITH_FAIL("Unexpected command type");
}

void opencl_cam_generator_t::link_waits_for_event(std::uint64_t event, std::uint64_t command) {
    const auto waiting = find_command(command);
    if (!waiting) {
        return;
    }
    const auto found = events.find(event);
    if (found == events.end()) {
        return;
    }
    for (const auto& producer : found->second->signallers) {
        waiting->dependencies.emplace_back(producer);
    }
}

void opencl_cam_generator_t::link_signals_event(std::uint64_t command, std::uint64_t event) {
    auto signalling = find_command(command);
    if (!signalling) {
        return;
    }
    auto& slot = events[event];
    if (!slot) {
        slot = std::make_shared<opencl_event_t>();
        slot->handle = event;
    }
    slot->signallers.push_back(std::move(signalling));
}

std::optional<deferred_deletion_t> opencl_cam_generator_t::extract_job_by_key(std::uint64_t command) {
    const auto found = deferred_deletions.find(command);
    if (found == deferred_deletions.end()) {
        return std::nullopt;
    }
    deferred_deletion_t record = std::move(found->second);
    deferred_deletions.erase(found);
    return record;
}

std::uint32_t opencl_cam_generator_t::colour_for_name(const std::string& name, std::uint64_t& counter) {
    const auto found = colours_by_name.find(name);
    if (found != colours_by_name.end()) {
        return found->second;
    }
    const std::uint32_t colour = colour_cycle(counter++);
    colours_by_name.emplace(name, colour);
    return colour;
}

}  // namespace corlith::jubrelformat::external::opencl
