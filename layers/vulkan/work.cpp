// Command pools and buffers, the work they carry into a frame, and the frame
// boundary at each present.

#include "layers/vulkan/vulkan_layer.h"

namespace tarnix::vulkan {

namespace {

// Gives a borrowed pointer: the record belongs to its pool's `buffers` map, while
// `device.command_buffers` holds a second, raw pointer to it. Use the result only while
// `layer_lock()` is held, since a destroy or free on another thread can delete the record. Null
// means the buffer is not tracked, and callers then skip the counting but still forward the call.
command_buffer_record* find_buffer(device_record& device, VkCommandBuffer buffer) {
    auto found = device.command_buffers.find(buffer);
    return found == device.command_buffers.end() ? nullptr : found->second;
}

// Copies the tally so that the report no longer depends on it. The function takes no lock itself;
// `present_frame` holds the tally's mutex around each call.
memory_report snapshot(const memory_tally& tally) {
    memory_report report;
    for (const auto& [category, bytes] : tally.bytes) {
        report[category] = static_cast<std::uint64_t>(bytes);
    }
    return report;
}

}  // namespace

// Takes the lock twice, once to fetch the driver's entry point and once to record the new pool,
// and leaves it free during the driver call so that other threads are not held up.
VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* create_info,
                                                 const VkAllocationCallbacks* allocator, VkCommandPool* pool) {
    PFN_vkCreateCommandPool next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        if (device_record* record = find_device(device)) {
            next = record->table.vkCreateCommandPool;
        }
    }
    // `next` is still null when the device is unknown to the layer, so there is nothing to forward
    // to.
    if (next == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = next(device, create_info, allocator, pool);
    if (result != VK_SUCCESS) {
        return result;
    }
    std::lock_guard<std::mutex> hold(layer_lock());
    // The device is looked up again because the lock was released in between, and a pointer from
    // the first lookup could be stale.
    if (device_record* record = find_device(device)) {
        auto pool_record = std::make_unique<command_pool_record>();
        pool_record->handle = *pool;
        // Vulkan lets single buffers be reset only in pools created with this flag. The answer is
        // copied into each buffer record at allocation and decides in `reset_and_forward` whether
        // the counts are cleared.
        pool_record->individual_reset = (create_info->flags & VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT) != 0;
        record->command_pools.try_emplace(*pool, std::move(pool_record));
    }
    return result;
}

// Drops the layer's records before the driver destroys the pool. In the reverse order, another
// thread could be given the same handle value for a new pool, and this call would then erase the
// new pool's record.
VKAPI_ATTR void VKAPI_CALL DestroyCommandPool(VkDevice device, VkCommandPool pool,
                                              const VkAllocationCallbacks* allocator) {
    PFN_vkDestroyCommandPool next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device);
        if (record == nullptr) {
            return;
        }
        next = record->table.vkDestroyCommandPool;
        auto found = record->command_pools.find(pool);
        if (found != record->command_pools.end()) {
            // Called before `command_pools.erase` destroys the buffer records;
            // `FreeCommandBuffers` keeps the same order.
            forget_recording_lookups();
            // The raw pointers in `command_buffers` must go first, because erasing the pool
            // deletes the records they point to.
            for (const auto& entry : found->second->buffers) {
                record->command_buffers.erase(entry.first);
            }
            record->command_pools.erase(found);
        }
    }
    next(device, pool, allocator);
}

// Clears the counts of the pool's buffers whatever their `individual_reset` says, because a pool
// reset returns all of them to the initial state. This happens before the driver's result is
// known.
VKAPI_ATTR VkResult VKAPI_CALL ResetCommandPool(VkDevice device, VkCommandPool pool, VkCommandPoolResetFlags flags) {
    PFN_vkResetCommandPool next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device);
        if (record == nullptr) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        next = record->table.vkResetCommandPool;
        auto found = record->command_pools.find(pool);
        if (found != record->command_pools.end()) {
            for (auto& entry : found->second->buffers) {
                entry.second->counts = work_counts{};
            }
        }
    }
    return next(device, pool, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* info,
                                                      VkCommandBuffer* buffers) {
    PFN_vkAllocateCommandBuffers next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        if (device_record* record = find_device(device)) {
            next = record->table.vkAllocateCommandBuffers;
        }
    }
    if (next == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const VkResult result = next(device, info, buffers);
    if (result != VK_SUCCESS) {
        return result;
    }
    std::lock_guard<std::mutex> hold(layer_lock());
    device_record* record = find_device(device);
    if (record == nullptr) {
        return result;
    }
    auto pool = record->command_pools.find(info->commandPool);
    // Buffers of an untracked pool stay untracked. The application still gets the driver's
    // success, and their work is not counted.
    if (pool == record->command_pools.end()) {
        return result;
    }
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) {
        // Inserts a null placeholder first, so that a new record is built only when the handle was
        // not present. An existing entry keeps its record and its counts.
        auto [entry, added] = pool->second->buffers.try_emplace(buffers[i], nullptr);
        if (added) {
            entry->second = std::make_unique<command_buffer_record>();
            entry->second->handle = buffers[i];
            entry->second->individual_reset = pool->second->individual_reset;
        }
        // Stores a second, non-owning route to the record, so that a lookup by buffer handle needs
        // no pool. The address stays valid because the pool's map owns the record through a
        // `unique_ptr`.
        record->command_buffers.try_emplace(buffers[i], entry->second.get());
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice device, VkCommandPool pool, std::uint32_t count,
                                              const VkCommandBuffer* buffers) {
    PFN_vkFreeCommandBuffers next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device);
        if (record == nullptr) {
            return;
        }
        next = record->table.vkFreeCommandBuffers;
        auto pool_record = record->command_pools.find(pool);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Vulkan allows null handles in this array. A handle that is untracked, or repeated
            // and so already erased, gives 0 here and is skipped too. The driver still receives
            // the full array.
            if (buffers[i] == VK_NULL_HANDLE || record->command_buffers.erase(buffers[i]) == 0) {
                continue;
            }
            forget_recording_lookups();
            if (pool_record != record->command_pools.end()) {
                pool_record->second->buffers.erase(buffers[i]);
            }
        }
    }
    next(device, pool, count, buffers);
}

namespace {

// Shared body of begin and reset. `Member` picks the driver's entry from the dispatch table at
// compile time, and `argument` is passed on unchanged.
template <typename Pfn, Pfn device_dispatch_table::*Member, typename Argument>
VkResult reset_and_forward(VkCommandBuffer buffer, Argument argument) {
    Pfn next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(buffer);
        if (record == nullptr) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        next = record->table.*Member;
        command_buffer_record* buffer_record = find_buffer(*record, buffer);
        // Without the pool's reset flag a buffer can return to the initial state only through
        // `ResetCommandPool`, which clears the counts itself.
        if (buffer_record != nullptr && buffer_record->individual_reset) {
            buffer_record->counts = work_counts{};
        }
    }
    return next(buffer, argument);
}

}  // namespace

// Beginning a buffer implicitly resets it when its pool allows that, so the counts of the previous
// recording must go here as well as in `ResetCommandBuffer`.
VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer buffer, const VkCommandBufferBeginInfo* info) {
    return reset_and_forward<PFN_vkBeginCommandBuffer, &device_dispatch_table::vkBeginCommandBuffer>(buffer, info);
}

VKAPI_ATTR VkResult VKAPI_CALL ResetCommandBuffer(VkCommandBuffer buffer, VkCommandBufferResetFlags flags) {
    return reset_and_forward<PFN_vkResetCommandBuffer, &device_dispatch_table::vkResetCommandBuffer>(buffer, flags);
}

// Adds the secondaries' counts to the primary at recording time, so a later submit needs to look
// only at the primary. A secondary with 3 draws that is listed twice adds 6. Resetting it
// afterwards does not change what the primary already took.
VKAPI_ATTR void VKAPI_CALL CmdExecuteCommands(VkCommandBuffer primary, std::uint32_t count,
                                              const VkCommandBuffer* secondaries) {
    PFN_vkCmdExecuteCommands next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(primary);
        if (record == nullptr) {
            return;
        }
        next = record->table.vkCmdExecuteCommands;
        if (command_buffer_record* primary_record = find_buffer(*record, primary)) {
            for (std::uint32_t i = 0; i < count; ++i) {
                if (command_buffer_record* secondary = find_buffer(*record, secondaries[i])) {
                    primary_record->counts += secondary->counts;
                }
            }
        }
    }
    next(primary, count, secondaries);
}

// Credits the counts of the submitted buffers to the current frame once the driver has accepted
// the submit. The counts stay in the buffer, so one with 5 draws that is submitted twice adds 10.
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                           VkFence fence) {
    VkResult result = VK_SUCCESS;
    std::unique_lock<std::mutex> hold(layer_lock());
    device_record* record = find_device(queue);
    if (record == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkQueueSubmit next = record->table.vkQueueSubmit;
    // Vulkan requires calls on one queue to be externally synchronized. The lock therefore stays
    // held for the queue that the layer itself may submit to, and is released for other queues.
    if (record->config->screenshots_enabled && queue == record->screenshot_queue) {
        // A copy for a present from another family goes to this queue,
        // submitted under the lock.
        result = next(queue, count, submits, fence);
    } else {
        hold.unlock();
        result = next(queue, count, submits, fence);
        hold.lock();
        // The device may have been destroyed while the lock was free, so the old pointer is
        // replaced. A null result ends the counting below.
        record = find_device(queue);
    }
    if (result != VK_SUCCESS || record == nullptr) {
        return result;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        for (std::uint32_t j = 0; j < submits[i].commandBufferCount; ++j) {
            if (command_buffer_record* buffer = find_buffer(*record, submits[i].pCommandBuffers[j])) {
                record->frame_counts += buffer->counts;
            }
        }
    }
    return result;
}

// Closes the current frame: reports its counts and memory, starts the next one, then offers the
// image for capture. `QueuePresentKHR` calls it with `layer_lock()` held.
void present_frame(device_record& device, VkQueue queue, VkPresentInfoKHR& present_info) {
    // This is a reference to the live counters, so it has to be used before they are reset further
    // down.
    const work_counts& counts = device.frame_counts;
    // NaN marks the rate as unknown when there are no annotations to measure it.
    float fps = __builtin_nanf("");
    if (device.annotations != nullptr) {
        fps = device.annotations->end_frame(device.frame_number, counts.render_passes, counts.draw_calls, counts.dispatches,
                                      counts.trace_rays);
    }
    instance_record* instance = device.instance;
    if (instance != nullptr && instance->bound_memory != nullptr && instance->annotations != nullptr) {
        // The tally mutex is taken inside the layer lock. Code that needs both must keep this
        // order, or two threads could deadlock.
        std::lock_guard<std::mutex> hold(instance->bound_memory->mutex);
        instance->annotations->report_bound_memory(snapshot(*instance->bound_memory));
    }
    if (device.device_memory != nullptr && device.annotations != nullptr) {
        std::lock_guard<std::mutex> hold(device.device_memory->mutex);
        device.annotations->report_device_memory(snapshot(*device.device_memory));
    }
    // The number advances between the two uses: a frame passed to `end_frame` as 7 reaches
    // `capture_vk_frame` as 8.
    device.frame_number += 1;
    device.frame_counts = work_counts{};
    capture_vk_frame(device, device.frame_number, fps, queue, present_info);
}

// Works on a copy because the application's structure is const while `capture_vk_frame` takes it
// by mutable reference. The copy is shallow: its arrays and `pNext` chain still belong to the
// application. The driver gets the copy, after the lock is released.
VKAPI_ATTR VkResult VKAPI_CALL QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* present_info) {
    VkPresentInfoKHR copy = *present_info;
    PFN_vkQueuePresentKHR next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(queue);
        if (record == nullptr) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        next = record->table.vkQueuePresentKHR;
        present_frame(*record, queue, copy);
    }
    return next(queue, &copy);
}

}  // namespace tarnix::vulkan
