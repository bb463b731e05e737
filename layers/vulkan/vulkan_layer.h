#pragma once
// Internal state of the Vulkan interceptor layer: the records kept per
// instance and per device, the dispatch tables of the next layer's functions
// and the one lock that guards them.

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "layers/common/annotations.h"
#include "layers/common/layer_config.h"
#include "layers/common/layer_worker.h"

namespace tarnix::vulkan {

inline constexpr const char* layer_name = "VK_LAYER_ORVANE_TARNIX";
inline constexpr const char* layer_description = "Orvane Tarnix";
inline constexpr std::uint32_t layer_spec_version = VK_MAKE_VERSION(1, 0, 1);
inline constexpr std::uint32_t layer_implementation_version = 1;

using dispatch_key = void*;

/// The loader's dispatch table pointer, the first word of every dispatchable
/// handle.
template <typename Handle>
dispatch_key get_dispatch_key(Handle handle) {
    return *reinterpret_cast<dispatch_key*>(handle);
}

/// Categories of GPU memory; each is named by one representative object type.
using object_category = std::uint32_t;
object_category categorize_object_type(VkObjectType type);
const char* object_category_name(object_category category);

/// Running byte counts per category, fed by a driver callback.
struct memory_tally {
    std::mutex mutex;
    std::map<object_category, std::int64_t> bytes;
};

#define TARNIX_INSTANCE_FUNCTIONS(X)              \
    X(vkGetInstanceProcAddr)                      \
    X(vkCreateDebugUtilsMessengerEXT)             \
    X(vkDestroyDebugUtilsMessengerEXT)            \
    X(vkDestroyInstance)                          \
    X(vkGetPhysicalDeviceFormatProperties)        \
    X(vkGetPhysicalDeviceMemoryProperties)        \
    X(vkGetPhysicalDeviceQueueFamilyProperties)   \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)

#define TARNIX_DEVICE_FUNCTIONS(X)         \
    X(vkGetDeviceProcAddr)                 \
    X(vkAllocateCommandBuffers)            \
    X(vkAllocateMemory)                    \
    X(vkBeginCommandBuffer)                \
    X(vkBindImageMemory)                   \
    X(vkCmdBeginRenderPass)                \
    X(vkCmdBeginRenderPass2)               \
    X(vkCmdBeginRenderPass2KHR)            \
    X(vkCmdBeginRendering)                 \
    X(vkCmdBeginRenderingKHR)              \
    X(vkCmdBlitImage)                      \
    X(vkCmdDispatch)                       \
    X(vkCmdDispatchBase)                   \
    X(vkCmdDispatchBaseKHR)                \
    X(vkCmdDispatchIndirect)               \
    X(vkCmdDraw)                           \
    X(vkCmdDrawIndexed)                    \
    X(vkCmdDrawIndexedIndirect)            \
    X(vkCmdDrawIndexedIndirectCount)       \
    X(vkCmdDrawIndexedIndirectCountKHR)    \
    X(vkCmdDrawIndirect)                   \
    X(vkCmdDrawIndirectByteCountEXT)       \
    X(vkCmdDrawIndirectCount)              \
    X(vkCmdDrawIndirectCountKHR)           \
    X(vkCmdExecuteCommands)                \
    X(vkCmdPipelineBarrier)                \
    X(vkCmdTraceRaysKHR)                   \
    X(vkCmdTraceRaysIndirectKHR)           \
    X(vkCmdTraceRaysIndirect2KHR)          \
    X(vkCreateCommandPool)                 \
    X(vkCreateFence)                       \
    X(vkCreateImage)                       \
    X(vkCreateSemaphore)                   \
    X(vkCreateSwapchainKHR)                \
    X(vkDestroyCommandPool)                \
    X(vkDestroyDevice)                     \
    X(vkDestroyFence)                      \
    X(vkDestroyImage)                      \
    X(vkDestroySemaphore)                  \
    X(vkDestroySwapchainKHR)               \
    X(vkEndCommandBuffer)                  \
    X(vkFreeCommandBuffers)                \
    X(vkFreeMemory)                        \
    X(vkGetDeviceQueue)                    \
    X(vkGetImageMemoryRequirements)        \
    X(vkGetImageSubresourceLayout)         \
    X(vkGetSwapchainImagesKHR)             \
    X(vkInvalidateMappedMemoryRanges)      \
    X(vkMapMemory)                         \
    X(vkQueuePresentKHR)                   \
    X(vkQueueSubmit)                       \
    X(vkResetCommandBuffer)                \
    X(vkResetCommandPool)                  \
    X(vkResetFences)                       \
    X(vkUnmapMemory)                       \
    X(vkWaitForFences)

#define TARNIX_TABLE_MEMBER(name) PFN_##name name = nullptr;

struct instance_dispatch_table {
    TARNIX_INSTANCE_FUNCTIONS(TARNIX_TABLE_MEMBER)
};

struct device_dispatch_table {
    TARNIX_DEVICE_FUNCTIONS(TARNIX_TABLE_MEMBER)
};

#undef TARNIX_TABLE_MEMBER

void fill_instance_table(instance_dispatch_table& table, VkInstance instance, PFN_vkGetInstanceProcAddr next);
void fill_device_table(device_dispatch_table& table, VkDevice device, PFN_vkGetDeviceProcAddr next);

/// Work recorded into a command buffer or submitted in a frame; counters
/// wrap at 2^32.
struct work_counts {
    std::uint32_t render_passes = 0;
    std::uint32_t draw_calls = 0;
    std::uint32_t dispatches = 0;
    std::uint32_t trace_rays = 0;

    work_counts& operator+=(const work_counts& other) {
        render_passes += other.render_passes;
        draw_calls += other.draw_calls;
        dispatches += other.dispatches;
        trace_rays += other.trace_rays;
        return *this;
    }
};

struct command_buffer_record {
    VkCommandBuffer handle = VK_NULL_HANDLE;
    bool individual_reset = false;
    work_counts counts;
};

struct command_pool_record {
    VkCommandPool handle = VK_NULL_HANDLE;
    bool individual_reset = false;
    std::unordered_map<VkCommandBuffer, std::unique_ptr<command_buffer_record>> buffers;
};

/// A swapchain made through the layer, with what a capture needs of it.
struct swapchain_record {
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<VkImage> images;
    bool capturable = false;
    VkFormat screenshot_format = VK_FORMAT_UNDEFINED;
    // Exclusive images may only be read on the family that owns them.
    VkSharingMode sharing_mode = VK_SHARING_MODE_EXCLUSIVE;
    std::vector<std::uint32_t> sharing_families;
};

struct instance_record {
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr next_get_instance_proc_addr = nullptr;
    instance_dispatch_table table;
    std::unique_ptr<instance_annotations> annotations;
    std::unique_ptr<layer_config> config;
    std::unique_ptr<memory_tally> bound_memory;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;

    ~instance_record();
};

struct device_record {
    instance_record* instance = nullptr;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::uint32_t generation = 0;
    device_dispatch_table table;
    // Records owned by the pools in command_pools.
    std::unordered_map<VkCommandBuffer, command_buffer_record*> command_buffers;
    std::unordered_map<VkCommandPool, std::unique_ptr<command_pool_record>> command_pools;
    std::unique_ptr<layer_worker> worker;
    std::unordered_map<VkSwapchainKHR, std::unique_ptr<swapchain_record>> swapchains;
    // The family of each queue the application requested.
    std::unordered_map<VkQueue, std::uint32_t> queue_families;
    // The loader's callback that gives objects made below it its dispatch
    // pointer; null when the loader passed none.
    PFN_vkSetDeviceLoaderData set_loader_data = nullptr;
    // Screenshot resources; null or 0 until made.
    std::uint32_t screenshot_queue_family = 0;
    VkQueue screenshot_queue = VK_NULL_HANDLE;
    std::uint32_t screenshot_memory_type = 0;
    std::uint32_t screenshot_memory_host_flags = 0;
    VkCommandPool screenshot_command_pool = VK_NULL_HANDLE;
    VkCommandBuffer screenshot_command_buffer = VK_NULL_HANDLE;
    VkFence screenshot_fence = VK_NULL_HANDLE;
    VkSemaphore screenshot_semaphore = VK_NULL_HANDLE;
    VkImage screenshot_image = VK_NULL_HANDLE;
    std::uint32_t screenshot_width = 0;
    std::uint32_t screenshot_height = 0;
    VkDeviceMemory screenshot_memory = VK_NULL_HANDLE;
    void* screenshot_pixels = nullptr;
    std::uint64_t screenshot_row_pitch = 0;
    std::int32_t last_screenshot_frame = -1;
    std::int64_t screenshot_frame = 0;
    std::int32_t frame_number = 0;
    work_counts frame_counts;
    std::unique_ptr<device_annotations> annotations;
    std::unique_ptr<layer_config> config;
    std::unique_ptr<memory_tally> device_memory;

    ~device_record();
};

/// Guards the maps and the records' fields.
std::mutex& layer_lock();
/// Makes every thread look its command buffer up again on its next recorded
/// command; called, with layer_lock() held, before a command buffer or device
/// record is destroyed.
void forget_recording_lookups();
std::unordered_map<dispatch_key, std::unique_ptr<instance_record>>& instance_records();
std::unordered_map<dispatch_key, std::unique_ptr<device_record>>& device_records();
std::unordered_map<std::uint64_t, std::uint32_t>& device_generations();

/// Both are called with layer_lock() held; null for a handle never seen.
template <typename Handle>
instance_record* find_instance(Handle handle) {
    auto& records = instance_records();
    auto found = records.find(get_dispatch_key(handle));
    return found == records.end() ? nullptr : found->second.get();
}
template <typename Handle>
device_record* find_device(Handle handle) {
    auto& records = device_records();
    auto found = records.find(get_dispatch_key(handle));
    return found == records.end() ? nullptr : found->second.get();
}

// Instance-level hooks.
VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                              const VkAllocationCallbacks* allocator, VkInstance* instance);
VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator);
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical_device, const VkDeviceCreateInfo* create_info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device);
VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator);

VKAPI_ATTR void VKAPI_CALL deviceMemoryReportCallback(const VkDeviceMemoryReportCallbackDataEXT* data,
                                                      void* user_data);
VKAPI_ATTR VkBool32 VKAPI_CALL debugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT types,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data);

// Command-buffer bookkeeping and the frame boundary.
VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* create_info,
                                                 const VkAllocationCallbacks* allocator, VkCommandPool* pool);
VKAPI_ATTR void VKAPI_CALL DestroyCommandPool(VkDevice device, VkCommandPool pool,
                                              const VkAllocationCallbacks* allocator);
VKAPI_ATTR VkResult VKAPI_CALL ResetCommandPool(VkDevice device, VkCommandPool pool, VkCommandPoolResetFlags flags);
VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* info,
                                                      VkCommandBuffer* buffers);
VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice device, VkCommandPool pool, std::uint32_t count,
                                              const VkCommandBuffer* buffers);
VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer buffer, const VkCommandBufferBeginInfo* info);
VKAPI_ATTR VkResult VKAPI_CALL ResetCommandBuffer(VkCommandBuffer buffer, VkCommandBufferResetFlags flags);
VKAPI_ATTR void VKAPI_CALL CmdExecuteCommands(VkCommandBuffer primary, std::uint32_t count,
                                              const VkCommandBuffer* secondaries);
VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* submits,
                                           VkFence fence);
VKAPI_ATTR VkResult VKAPI_CALL QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* present_info);

/// Closes the device's frame; called with layer_lock() held.
void present_frame(device_record& device, VkQueue queue, VkPresentInfoKHR& present_info);

// Screenshots.
/// Makes the per-device copy objects when screenshots are on; with
/// layer_lock() held.
void create_screenshot_resources(device_record& device, const VkDeviceCreateInfo& create_info);
/// Releases the screenshot image, its memory and mapping, if any.
void release_screenshot_image(device_record& device);
/// Fills a record for a swapchain the driver made; with layer_lock() held.
std::unique_ptr<swapchain_record> make_swapchain_record(device_record& device, VkSwapchainKHR swapchain,
                                                        const VkSwapchainCreateInfoKHR& create_info,
                                                        bool transfer_source);
/// The screenshot decision for frame `frame` and, when taken, the copy; may
/// make `present_info` wait for the copy instead. With layer_lock() held.
void capture_vk_frame(device_record& device, std::int32_t frame, float fps, VkQueue queue,
                      VkPresentInfoKHR& present_info);
/// The worker's job: waits for the copy and writes the file.
void write_vk_screenshot(void* device);

VKAPI_ATTR VkResult VKAPI_CALL CreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* create_info,
                                                  const VkAllocationCallbacks* allocator, VkSwapchainKHR* swapchain);
VKAPI_ATTR void VKAPI_CALL DestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
                                               const VkAllocationCallbacks* allocator);

/// The layer's own function for an intercepted device-level name, or null.
PFN_vkVoidFunction find_device_hook(const char* name);

}  // namespace tarnix::vulkan

extern "C" {
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name);
}
