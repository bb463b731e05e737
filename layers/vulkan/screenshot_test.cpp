// Screenshots driven through the layer's hooks, in front of this test's own
// driver: queue families, memory types, surfaces and fence results that the
// software driver cannot be made to show.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "layers/common/screenshot.h"
#include "layers/testsupport/fake_mostekd.h"
#include "layers/vulkan/vulkan_layer.h"

namespace tarnix::vulkan {
namespace {

using tarnix::testing::count_lines_with;
using tarnix::testing::stderr_capture;

// A dispatchable Vulkan handle points at an object whose first word is the loader's dispatch
// pointer, so the key has to stay the first member. Handles given out by this driver are addresses
// of such objects, and two handles with the same key belong to the same instance or device.
struct fake_object {
    void* key;
};

// One entry serves both vkQueueSubmit and vkQueuePresentKHR. A present fills in nothing but
// `waits`, so its other members keep their empty or null defaults.
struct submitted {
    std::vector<VkSemaphore> waits;
    std::vector<VkPipelineStageFlags> stages;
    std::vector<VkCommandBuffer> buffers;
    std::vector<VkSemaphore> signals;
    VkFence fence = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
};

// One image barrier together with the stage masks of the call it came in. A call with several
// image barriers yields several entries that share the same masks.
struct recorded_barrier {
    VkPipelineStageFlags from_stage;
    VkPipelineStageFlags to_stage;
    VkImageMemoryBarrier barrier;
};

// Settings that a test may change, the objects behind the handles, and a record of the calls that
// arrived. Assigning a fresh `fake_driver{}` resets all three at once. It must happen while no
// device exists, because the queue and command buffer handles already given out point into this
// object.
struct fake_driver {
    // Settings.
    std::vector<VkQueueFlags> families = {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT};
    // The default is a single type that is host visible, coherent and cached, so an ordinary
    // capture can be read without an invalidation. Tests of memory choice or invalidation replace
    // this list before they create the device.
    std::vector<VkMemoryPropertyFlags> memory_types = {
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
        VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
    // Bit i set means that memory type i is allowed for the image. The default sets all bits and
    // so leaves the choice to the property flags alone.
    std::uint32_t memory_type_bits = ~0u;
    VkImageUsageFlags surface_usage = 0x9f;
    // When set, swapchain creation fails for any usage that includes transfer source, even though
    // `surface_usage` may still advertise it.
    bool reject_transfer_usage = false;
    std::uint32_t swapchain_images = 3;
    // Padding added to each row of the screenshot image. It is read whenever the row pitch is
    // computed, so it has to be changed before the image in question is created, or the layout
    // would no longer fit the memory allocated for it.
    std::uint32_t extra_row_bytes = 0;
    // This and `invalidate_result` are returned at once by the matching calls, so a VK_TIMEOUT
    // here costs a test no real waiting time.
    VkResult fence_result = VK_SUCCESS;
    VkResult invalidate_result = VK_SUCCESS;
    // Bytes in R, G, B, A order, as they are stored in the screenshot image. The three colour
    // values differ so that a swapped channel shows up in the written file.
    std::uint8_t colour[4] = {51, 102, 153, 255};
    // Objects.
    // Static, so that a fresh copy of the settings keeps the device's key.
    static inline int instance_key = 0;
    static inline int device_key = 0;
    fake_object instance{&instance_key};
    fake_object physical_device{&instance_key};
    fake_object device{&device_key};
    // Keyed by family and index. A map keeps the address of an entry when others are added, which
    // the queue handles rely on.
    std::map<std::pair<std::uint32_t, std::uint32_t>, fake_object> queues;
    // A deque, because push_back leaves references to existing elements valid. A vector would move
    // the objects when it grows and leave earlier command buffer handles dangling.
    std::deque<fake_object> command_buffers;
    // Source of the non-dispatchable handles. It starts above zero so that no handle equals
    // VK_NULL_HANDLE, and above the fixture's two semaphore values so that these cannot be
    // mistaken for semaphores made by the driver.
    std::uint64_t next_handle = 0x1000;
    // What reached the driver.
    std::vector<VkImageUsageFlags> swapchain_usages;
    std::map<VkSwapchainKHR, std::vector<VkImage>> swapchains;
    // Shallow copies of the create infos, in order of creation. Pointers inside them may be stale
    // after the call, so only plain values such as format, usage and extent may be read. The last
    // entry also decides the row pitch and the area that is painted.
    std::vector<VkImageCreateInfo> images;
    int image_destroys = 0;
    int memory_frees = 0;
    int unmaps = 0;
    std::vector<std::uint32_t> allocated_types;
    // Backing bytes for each allocation. A mapped pointer is the vector's own storage, so it stays
    // valid until the allocation is freed.
    std::map<VkDeviceMemory, std::vector<std::uint8_t>> memory;
    // The value ~0u stands for "no command pool created yet", since 0 is a valid family index.
    std::uint32_t pool_family = ~0u;
    // Barriers and blits describe the most recent recording only, as beginning a command buffer
    // clears both lists.
    std::vector<recorded_barrier> barriers;
    std::vector<VkImageBlit> blits;
    VkImage blit_source = VK_NULL_HANDLE;
    std::vector<submitted> submits;
    std::vector<submitted> presents;
    int fence_waits = 0;
    int fence_resets = 0;
    int invalidates = 0;
    VkImage last_image = VK_NULL_HANDLE;
    // The memory of the latest bind. A submission writes its pixels here, so it must still be
    // allocated when a submission follows a recorded blit.
    VkDeviceMemory bound_memory = VK_NULL_HANDLE;
};

// The driver functions are plain C callbacks without a user pointer, so they reach the current
// test's settings through this global. The fixture sets it in SetUp and clears it in TearDown; a
// driver function that uses it outside that span would dereference null.
fake_driver* driver = nullptr;

// Gives out consecutive numbers as handles: the first is 0x1000, the next 0x1001. They are
// identifiers and not addresses, so this suits only non-dispatchable types. Dispatchable ones need
// a real fake_object behind them.
template <typename Handle>
Handle new_handle() {
    return reinterpret_cast<Handle>(driver->next_handle++);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_create_instance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                                    VkInstance* instance) {
    *instance = reinterpret_cast<VkInstance>(&driver->instance);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_instance(VkInstance, const VkAllocationCallbacks*) {}
// Reports an empty list whether or not the caller passes an array, so to the layer this device has
// no extensions at all.
VKAPI_ATTR VkResult VKAPI_CALL fake_enumerate_device_extensions(VkPhysicalDevice, const char*, std::uint32_t* count,
                                                                VkExtensionProperties*) {
    *count = 0;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_device(VkPhysicalDevice, const VkDeviceCreateInfo*,
                                                  const VkAllocationCallbacks*, VkDevice* device) {
    *device = reinterpret_cast<VkDevice>(&driver->device);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_device(VkDevice, const VkAllocationCallbacks*) {}
// Follows the two-call pattern: a null array asks for the count, a second call fills in at most
// `*count` entries. Each family offers four queues, which covers the two per family that the tests
// ask for at most.
VKAPI_ATTR void VKAPI_CALL fake_queue_families(VkPhysicalDevice, std::uint32_t* count,
                                               VkQueueFamilyProperties* properties) {
    if (properties == nullptr) {
        *count = static_cast<std::uint32_t>(driver->families.size());
        return;
    }
    for (std::uint32_t i = 0; i < *count && i < driver->families.size(); ++i) {
        properties[i] = VkQueueFamilyProperties{};
        properties[i].queueFlags = driver->families[i];
        properties[i].queueCount = 4;
    }
}
// Zeroing first puts every type on heap 0, the single heap reported here. The tests may list no
// more than VK_MAX_MEMORY_TYPES entries, since the target array has that fixed size.
VKAPI_ATTR void VKAPI_CALL fake_memory_properties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* properties) {
    *properties = VkPhysicalDeviceMemoryProperties{};
    properties->memoryTypeCount = static_cast<std::uint32_t>(driver->memory_types.size());
    for (std::size_t i = 0; i < driver->memory_types.size(); ++i) {
        properties->memoryTypes[i].propertyFlags = driver->memory_types[i];
    }
    properties->memoryHeapCount = 1;
}
// The format argument is ignored, so blits are supported from and to whatever the layer asks
// about. If the layer turns a format down in these tests, it is therefore not because of missing
// blit features.
VKAPI_ATTR void VKAPI_CALL fake_format_properties(VkPhysicalDevice, VkFormat, VkFormatProperties* properties) {
    *properties = VkFormatProperties{};
    properties->optimalTilingFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    properties->linearTilingFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_surface_capabilities(VkPhysicalDevice, VkSurfaceKHR,
                                                         VkSurfaceCapabilitiesKHR* capabilities) {
    *capabilities = VkSurfaceCapabilitiesKHR{};
    capabilities->supportedUsageFlags = driver->surface_usage;
    return VK_SUCCESS;
}

// The first request for a family and index creates the queue object and later ones return the same
// address, so handles can be compared for equality. The key starts out null, as a driver does not
// fill in the loader's dispatch pointer.
VKAPI_ATTR void VKAPI_CALL fake_get_device_queue(VkDevice, std::uint32_t family, std::uint32_t index, VkQueue* queue) {
    auto [entry, added] = driver->queues.try_emplace({family, index}, fake_object{nullptr});
    *queue = reinterpret_cast<VkQueue>(&entry->second);
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_swapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                                     const VkAllocationCallbacks*, VkSwapchainKHR* swapchain) {
    // The usage is recorded before the possible refusal, so failed attempts count too and a retry
    // with other flags shows up as a second entry.
    driver->swapchain_usages.push_back(info->imageUsage);
    if (driver->reject_transfer_usage && (info->imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *swapchain = new_handle<VkSwapchainKHR>();
    auto& images = driver->swapchains[*swapchain];
    for (std::uint32_t i = 0; i < driver->swapchain_images; ++i) images.push_back(new_handle<VkImage>());
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_swapchain(VkDevice, VkSwapchainKHR swapchain, const VkAllocationCallbacks*) {
    driver->swapchains.erase(swapchain);
}
VKAPI_ATTR VkResult VKAPI_CALL fake_swapchain_images(VkDevice, VkSwapchainKHR swapchain, std::uint32_t* count,
                                                     VkImage* images) {
    // `at` throws for a swapchain that was never created or is already destroyed, which makes use
    // of a stale handle fail the test instead of returning an empty list.
    const auto& list = driver->swapchains.at(swapchain);
    if (images == nullptr) {
        *count = static_cast<std::uint32_t>(list.size());
        return VK_SUCCESS;
    }
    for (std::uint32_t i = 0; i < *count && i < list.size(); ++i) images[i] = list[i];
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_image(VkDevice, const VkImageCreateInfo* info, const VkAllocationCallbacks*,
                                                 VkImage* image) {
    driver->images.push_back(*info);
    *image = driver->last_image = new_handle<VkImage>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_image(VkDevice, VkImage, const VkAllocationCallbacks*) {
    ++driver->image_destroys;
}
// Bytes from one row to the next in the latest image, at 4 bytes a pixel. A width of 8 gives 32; a
// width of 4 with 32 extra bytes gives 48, where a packed row would take 16. At least one image
// must have been created.
std::uint64_t row_pitch() {
    return std::uint64_t{driver->images.back().extent.width} * 4 + driver->extra_row_bytes;
}
VKAPI_ATTR void VKAPI_CALL fake_image_requirements(VkDevice, VkImage, VkMemoryRequirements* requirements) {
    *requirements = VkMemoryRequirements{};
    // The extra 64 bytes make room for the offset at which the pixels begin. For an 8 by 4 image
    // the size is 32 * 4 + 64 = 192. The last pixel starts at 64 + 3 * 32 + 7 * 4 = 188 and so
    // ends exactly at the end of the allocation.
    requirements->size = row_pitch() * driver->images.back().extent.height + 64;
    requirements->alignment = 64;
    requirements->memoryTypeBits = driver->memory_type_bits;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_allocate_memory(VkDevice, const VkMemoryAllocateInfo* info,
                                                    const VkAllocationCallbacks*, VkDeviceMemory* memory) {
    driver->allocated_types.push_back(info->memoryTypeIndex);
    *memory = new_handle<VkDeviceMemory>();
    driver->memory[*memory].assign(info->allocationSize, 0);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_free_memory(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
    ++driver->memory_frees;
    driver->memory.erase(memory);
}
VKAPI_ATTR VkResult VKAPI_CALL fake_bind_image_memory(VkDevice, VkImage, VkDeviceMemory memory, VkDeviceSize) {
    driver->bound_memory = memory;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_subresource_layout(VkDevice, VkImage, const VkImageSubresource*,
                                                   VkSubresourceLayout* layout) {
    *layout = VkSubresourceLayout{};
    // A non-zero offset catches a reader that takes the start of the mapping for the first pixel.
    // It has to agree with the 64 in the size requirement and in the painting done on submission.
    layout->offset = 64;
    layout->rowPitch = row_pitch();
    layout->size = row_pitch() * driver->images.back().extent.height;
}
// Ignores the requested offset and size and returns the start of the allocation, so the caller has
// to add the subresource offset itself.
VKAPI_ATTR VkResult VKAPI_CALL fake_map_memory(VkDevice, VkDeviceMemory memory, VkDeviceSize, VkDeviceSize,
                                               VkMemoryMapFlags, void** data) {
    *data = driver->memory.at(memory).data();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_unmap_memory(VkDevice, VkDeviceMemory) {
    ++driver->unmaps;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_invalidate(VkDevice, std::uint32_t, const VkMappedMemoryRange*) {
    ++driver->invalidates;
    return driver->invalidate_result;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_command_pool(VkDevice, const VkCommandPoolCreateInfo* info,
                                                        const VkAllocationCallbacks*, VkCommandPool* pool) {
    driver->pool_family = info->queueFamilyIndex;
    *pool = new_handle<VkCommandPool>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_command_pool(VkDevice, VkCommandPool, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL fake_allocate_command_buffers(VkDevice, const VkCommandBufferAllocateInfo* info,
                                                             VkCommandBuffer* buffers) {
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) {
        driver->command_buffers.push_back(fake_object{nullptr});
        buffers[i] = reinterpret_cast<VkCommandBuffer>(&driver->command_buffers.back());
    }
    return VK_SUCCESS;
}
// Starts the record afresh, so a test that looks after several captures sees the commands of the
// latest one and not a running total.
VKAPI_ATTR VkResult VKAPI_CALL fake_begin_command_buffer(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    driver->barriers.clear();
    driver->blits.clear();
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_reset_command_buffer(VkCommandBuffer, VkCommandBufferResetFlags) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_end_command_buffer(VkCommandBuffer) {
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_pipeline_barrier(VkCommandBuffer, VkPipelineStageFlags from, VkPipelineStageFlags to,
                                                 VkDependencyFlags, std::uint32_t, const VkMemoryBarrier*,
                                                 std::uint32_t, const VkBufferMemoryBarrier*, std::uint32_t count,
                                                 const VkImageMemoryBarrier* images) {
    for (std::uint32_t i = 0; i < count; ++i) driver->barriers.push_back({from, to, images[i]});
}
VKAPI_ATTR void VKAPI_CALL fake_blit(VkCommandBuffer, VkImage source, VkImageLayout, VkImage, VkImageLayout,
                                     std::uint32_t count, const VkImageBlit* regions, VkFilter) {
    driver->blit_source = source;
    driver->blits.assign(regions, regions + count);
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_fence(VkDevice, const VkFenceCreateInfo*, const VkAllocationCallbacks*,
                                                 VkFence* fence) {
    *fence = new_handle<VkFence>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_fence(VkDevice, VkFence, const VkAllocationCallbacks*) {}
// Returns at once with the configured result. A submission has already painted its pixels by then,
// so a successful wait never has to block.
VKAPI_ATTR VkResult VKAPI_CALL fake_wait_fences(VkDevice, std::uint32_t, const VkFence*, VkBool32, std::uint64_t) {
    ++driver->fence_waits;
    return driver->fence_result;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_reset_fences(VkDevice, std::uint32_t, const VkFence*) {
    ++driver->fence_resets;
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_semaphore(VkDevice, const VkSemaphoreCreateInfo*,
                                                     const VkAllocationCallbacks*, VkSemaphore* semaphore) {
    *semaphore = new_handle<VkSemaphore>();
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_semaphore(VkDevice, VkSemaphore, const VkAllocationCallbacks*) {}
// Copies the arrays out of the submit info, because the caller's pointers are guaranteed only for
// the duration of the call. The stage mask array runs parallel to the wait semaphores and is left
// alone when there are none.
submitted record_submit(const VkSubmitInfo& info) {
    submitted s;
    s.waits.assign(info.pWaitSemaphores, info.pWaitSemaphores + info.waitSemaphoreCount);
    if (info.waitSemaphoreCount > 0) {
        s.stages.assign(info.pWaitDstStageMask, info.pWaitDstStageMask + info.waitSemaphoreCount);
    }
    s.buffers.assign(info.pCommandBuffers, info.pCommandBuffers + info.commandBufferCount);
    s.signals.assign(info.pSignalSemaphores, info.pSignalSemaphores + info.signalSemaphoreCount);
    return s;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_queue_submit(VkQueue queue, std::uint32_t count, const VkSubmitInfo* infos,
                                                 VkFence fence) {
    // The fence belongs to the call as a whole, yet it is noted on each batch so that a test can
    // read it from any entry. A call with a count of zero leaves no entry.
    for (std::uint32_t i = 0; i < count; ++i) {
        submitted s = record_submit(infos[i]);
        s.fence = fence;
        s.queue = queue;
        driver->submits.push_back(s);
    }
    // The "GPU" runs the blit at once: every pixel of the bound image gets
    // the colour.
    if (!driver->blits.empty() && driver->bound_memory != VK_NULL_HANDLE) {
        std::vector<std::uint8_t>& bytes = driver->memory.at(driver->bound_memory);
        const VkImageCreateInfo& image = driver->images.back();
        for (std::uint32_t y = 0; y < image.extent.height; ++y) {
            for (std::uint32_t x = 0; x < image.extent.width; ++x) {
                // The position uses the same 64 byte offset and row pitch that the driver reported
                // to the layer. Padding bytes at the end of a row are left as they were, so a
                // reader that ignores the pitch gets wrong pixels.
                std::memcpy(&bytes[64 + y * row_pitch() + x * 4], driver->colour, 4);
            }
        }
    }
    return VK_SUCCESS;
}
// Keeps just the wait semaphores, which show whether a present waits for the application's work
// directly or for the layer's copy.
VKAPI_ATTR VkResult VKAPI_CALL fake_queue_present(VkQueue, const VkPresentInfoKHR* info) {
    submitted s;
    s.waits.assign(info->pWaitSemaphores, info->pWaitSemaphores + info->waitSemaphoreCount);
    driver->presents.push_back(s);
    return VK_SUCCESS;
}

// Declared ahead because the lookup and fake_get_device_proc_addr need each other: the function
// calls the lookup, and the lookup's table contains the function.
PFN_vkVoidFunction fake_device_lookup(const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_device_proc_addr(VkDevice, const char* name) {
    return fake_device_lookup(name);
}

// Expands to the braced initialiser of one `entry`. The cast drops the function's real type, so a
// wrong signature is not noticed by the compiler; the caller casts back to the type that belongs
// to the name.
#define FAKE(name, function) {name, reinterpret_cast<PFN_vkVoidFunction>(&function)}
struct entry {
    const char* name;
    PFN_vkVoidFunction function;
};

// Linear search by exact name. An unknown name gives null, which is also how a real driver answers
// for a command it does not have.
PFN_vkVoidFunction find_entry(const entry* begin, const entry* end, const char* name) {
    for (const entry* e = begin; e != end; ++e) {
        if (std::strcmp(e->name, name) == 0) return e->function;
    }
    return nullptr;
}

PFN_vkVoidFunction fake_device_lookup(const char* name) {
    static const entry table[] = {
        FAKE("vkGetDeviceProcAddr", fake_get_device_proc_addr),
        FAKE("vkDestroyDevice", fake_destroy_device),
        FAKE("vkGetDeviceQueue", fake_get_device_queue),
        FAKE("vkCreateSwapchainKHR", fake_create_swapchain),
        FAKE("vkDestroySwapchainKHR", fake_destroy_swapchain),
        FAKE("vkGetSwapchainImagesKHR", fake_swapchain_images),
        FAKE("vkCreateImage", fake_create_image),
        FAKE("vkDestroyImage", fake_destroy_image),
        FAKE("vkGetImageMemoryRequirements", fake_image_requirements),
        FAKE("vkAllocateMemory", fake_allocate_memory),
        FAKE("vkFreeMemory", fake_free_memory),
        FAKE("vkBindImageMemory", fake_bind_image_memory),
        FAKE("vkGetImageSubresourceLayout", fake_subresource_layout),
        FAKE("vkMapMemory", fake_map_memory),
        FAKE("vkUnmapMemory", fake_unmap_memory),
        FAKE("vkInvalidateMappedMemoryRanges", fake_invalidate),
        FAKE("vkCreateCommandPool", fake_create_command_pool),
        FAKE("vkDestroyCommandPool", fake_destroy_command_pool),
        FAKE("vkAllocateCommandBuffers", fake_allocate_command_buffers),
        FAKE("vkBeginCommandBuffer", fake_begin_command_buffer),
        FAKE("vkResetCommandBuffer", fake_reset_command_buffer),
        FAKE("vkEndCommandBuffer", fake_end_command_buffer),
        FAKE("vkCmdPipelineBarrier", fake_pipeline_barrier),
        FAKE("vkCmdBlitImage", fake_blit),
        FAKE("vkCreateFence", fake_create_fence),
        FAKE("vkDestroyFence", fake_destroy_fence),
        FAKE("vkWaitForFences", fake_wait_fences),
        FAKE("vkResetFences", fake_reset_fences),
        FAKE("vkCreateSemaphore", fake_create_semaphore),
        FAKE("vkDestroySemaphore", fake_destroy_semaphore),
        FAKE("vkQueueSubmit", fake_queue_submit),
        FAKE("vkQueuePresentKHR", fake_queue_present),
    };
    return find_entry(std::begin(table), std::end(table), name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_instance_proc_addr(VkInstance, const char* name) {
    static const entry table[] = {
        FAKE("vkGetInstanceProcAddr", fake_get_instance_proc_addr),
        FAKE("vkCreateInstance", fake_create_instance),
        FAKE("vkDestroyInstance", fake_destroy_instance),
        FAKE("vkEnumerateDeviceExtensionProperties", fake_enumerate_device_extensions),
        FAKE("vkCreateDevice", fake_create_device),
        FAKE("vkGetPhysicalDeviceQueueFamilyProperties", fake_queue_families),
        FAKE("vkGetPhysicalDeviceMemoryProperties", fake_memory_properties),
        FAKE("vkGetPhysicalDeviceFormatProperties", fake_format_properties),
        FAKE("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", fake_surface_capabilities),
    };
    // Instance-level names come first and anything else falls through to the device table, since
    // vkGetInstanceProcAddr may also be asked for device commands. The instance argument is
    // ignored, so vkCreateInstance is found with a null instance as well.
    if (PFN_vkVoidFunction function = find_entry(std::begin(table), std::end(table), name)) return function;
    return fake_device_lookup(name);
}

// Frames reach these annotations; they answer with a frame rate of 10, none
// for the first frame, as the real ones do.
class fixed_rate_annotations : public device_annotations {
public:
    // The list is borrowed from the fixture and must outlive the device that owns this object.
    explicit fixed_rate_annotations(std::vector<std::int32_t>* frames) : frames_(frames) {}
    void reset_frame_clock() override {}
    float end_frame(std::int32_t number, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) override {
        frames_->push_back(number);
        // Numbers start at 0 here, while file names and log lines count from 1: number 1 is "frame
        // 2", the first one with a usable rate. The rate of 10 lies below a threshold of 1000 and
        // above one of 5, and that decides whether a frame qualifies for a capture.
        return number == 0 ? std::nanf("") : 10.0f;
    }
    void report_device_memory(const memory_report&) override {}

private:
    std::vector<std::int32_t>* frames_;
};

class VulkanScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. Each test gets its own directory and sees no files from another.
        char pattern[] = "/tmp/tarnix-vkshot-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("TARNIX_CONFIG_PATH", (root_ / "pw_tarnix.conf").c_str(), 1);
        ::setenv("TARNIX_SCREENSHOT_ROOT", root_.c_str(), 1);
        // The layer makes only the last directory.
        std::filesystem::create_directories(root_.string() + "/0/" + process_name());
        write_config("MODE=screenshots\nFPS_THRESHOLD=1000\n");
        // Has to be set before the layer makes its first call into the driver, which happens in
        // create_device.
        driver = &fake_;
    }
    void TearDown() override {
        // The device goes before its instance, and the driver pointer is cleared last, because
        // destruction runs through the layer and can still call driver functions that count what
        // is released.
        if (device_ != VK_NULL_HANDLE) destroy_device();
        if (instance_ != VK_NULL_HANDLE) {
            reinterpret_cast<PFN_vkDestroyInstance>(::vkGetInstanceProcAddr(instance_, "vkDestroyInstance"))(
                instance_, nullptr);
        }
        driver = nullptr;
        std::filesystem::remove_all(root_);
    }

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before the next step. Tests that need other settings write them before they
    // create the device.
    void write_config(const std::string& text) { std::ofstream(root_ / "pw_tarnix.conf") << text; }

    // Instance and device as the loader makes them; `queue_families` lists
    // the families the application asks queues of, in order, `queue_count`
    // queues each.
    void create_device(std::vector<std::uint32_t> queue_families = {0}, std::uint32_t queue_count = 1) {
        // The layer finds the next element of the call chain through a link structure hung on
        // `pNext`. Pointing that link at the fake driver places it directly below the layer, with
        // no loader in between.
        VkLayerInstanceLink instance_link{};
        instance_link.pfnNextGetInstanceProcAddr = fake_get_instance_proc_addr;
        VkLayerInstanceCreateInfo instance_link_info{};
        instance_link_info.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
        instance_link_info.function = VK_LAYER_LINK_INFO;
        instance_link_info.u.pLayerInfo = &instance_link;
        VkInstanceCreateInfo instance_info{};
        instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        instance_info.pNext = &instance_link_info;
        auto create_instance =
            reinterpret_cast<PFN_vkCreateInstance>(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
        ASSERT_EQ(create_instance(&instance_info, nullptr, &instance_), VK_SUCCESS);

        VkLayerDeviceLink device_link{};
        device_link.pfnNextGetInstanceProcAddr = fake_get_instance_proc_addr;
        device_link.pfnNextGetDeviceProcAddr = fake_get_device_proc_addr;
        VkLayerDeviceCreateInfo device_link_info{};
        device_link_info.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
        device_link_info.function = VK_LAYER_LINK_INFO;
        device_link_info.u.pLayerInfo = &device_link;
        // Every queue create info points at this one array, so it needs one priority per queue and
        // has to stay alive until the create call returns.
        const std::vector<float> priorities(queue_count, 1.0f);
        std::vector<VkDeviceQueueCreateInfo> queues;
        for (std::uint32_t family : queue_families) {
            VkDeviceQueueCreateInfo queue{};
            queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
            queue.queueFamilyIndex = family;
            queue.queueCount = queue_count;
            queue.pQueuePriorities = priorities.data();
            queues.push_back(queue);
        }
        VkDeviceCreateInfo device_info{};
        device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        device_info.pNext = &device_link_info;
        device_info.queueCreateInfoCount = static_cast<std::uint32_t>(queues.size());
        device_info.pQueueCreateInfos = queues.data();
        auto create = reinterpret_cast<PFN_vkCreateDevice>(::vkGetInstanceProcAddr(instance_, "vkCreateDevice"));
        ASSERT_EQ(create(reinterpret_cast<VkPhysicalDevice>(&fake_.physical_device), &device_info, nullptr, &device_),
                  VK_SUCCESS);
        // Swaps in the annotations with a fixed rate, so that captures depend on the frame number
        // and not on how fast the test runs. The layer's lock guards the device entry, and the
        // swap happens before the first present.
        std::lock_guard<std::mutex> hold(layer_lock());
        find_device(device_)->annotations = std::make_unique<fixed_rate_annotations>(&frames_);
    }
    void destroy_device() {
        reinterpret_cast<PFN_vkDestroyDevice>(::vkGetDeviceProcAddr(device_, "vkDestroyDevice"))(device_, nullptr);
        // Clearing the handle keeps TearDown from destroying the device a second time when a test
        // has already done so itself.
        device_ = VK_NULL_HANDLE;
    }

    // Looks up the layer's own version of a device function, so calls through the result pass
    // through the layer before they reach the driver. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    template <typename Pfn>
    Pfn hook(const char* name) {
        auto function = reinterpret_cast<Pfn>(::vkGetDeviceProcAddr(device_, name));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }

    VkResult create_swapchain(VkSwapchainKHR* swapchain, VkFormat format = VK_FORMAT_B8G8R8A8_UNORM,
                              std::uint32_t width = 8, std::uint32_t height = 4,
                              VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                              const std::vector<std::uint32_t>& sharing_families = {}) {
        VkSwapchainCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        // Any non-null value will do, as the fake driver does not look at the surface.
        info.surface = reinterpret_cast<VkSurfaceKHR>(std::uintptr_t{0x5afe});
        info.minImageCount = 3;
        info.imageFormat = format;
        info.imageExtent = {width, height};
        info.imageArrayLayers = 1;
        info.imageUsage = usage;
        // An empty family list means exclusive sharing, a non-empty one concurrent sharing among
        // exactly those families. The two cases lead to different results when the presenting
        // queue is not of the screenshot family.
        info.imageSharingMode = sharing_families.empty() ? VK_SHARING_MODE_EXCLUSIVE : VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = static_cast<std::uint32_t>(sharing_families.size());
        info.pQueueFamilyIndices = sharing_families.data();
        return hook<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(device_, &info, nullptr, swapchain);
    }

    // Fetches the queue straight from the driver and then writes the device key into its first
    // word, which the layer needs to find the device for a queue. Repeated calls return the same
    // handle, so tests also use this to name the queue they expect.
    VkQueue queue(std::uint32_t family, std::uint32_t index = 0) {
        VkQueue queue = VK_NULL_HANDLE;
        fake_get_device_queue(device_, family, index, &queue);
        // The loader gives the application's queue the device's dispatch.
        *reinterpret_cast<void**>(queue) = &fake_.device_key;
        return queue;
    }

    VkResult present(VkSwapchainKHR swapchain, std::uint32_t image, std::uint32_t family = 0,
                     std::uint32_t index = 0) {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        // Each present waits for the same two semaphores. When a copy is made, they should move to
        // the copy's submission; when none is made, they should reach the driver's present
        // unchanged.
        info.waitSemaphoreCount = 2;
        info.pWaitSemaphores = app_semaphores_;
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain;
        info.pImageIndices = &image;
        return hook<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(queue(family, index), &info);
    }

    // Takes the worker's pointer under the lock but waits without it. The worker needs the same
    // lock to switch captures off, so waiting while holding it could deadlock. Call this before
    // checking files, fence counts or the switch, all of which depend on the worker.
    void wait_for_worker() {
        layer_worker* worker = nullptr;
        {
            std::lock_guard<std::mutex> hold(layer_lock());
            worker = find_device(device_)->worker.get();
        }
        worker->wait_idle();
    }

    // The worker may change this flag from its own thread, hence the lock. To see the outcome of a
    // capture, wait for the worker first.
    bool screenshots_enabled() {
        std::lock_guard<std::mutex> hold(layer_lock());
        return find_device(device_)->config->screenshots_enabled;
    }

    // Lists everything under the test's directory except the configuration. The paths are
    // normalised so that they compare equal to those of expected_path. Their order is whatever the
    // directory iteration yields, so sort them before comparing more than one.
    std::vector<std::filesystem::path> files() {
        std::vector<std::filesystem::path> found;
        for (const auto& item : std::filesystem::recursive_directory_iterator(root_)) {
            if (item.is_regular_file() && item.path().filename() != "pw_tarnix.conf") {
                found.push_back(item.path().lexically_normal());
            }
        }
        return found;
    }

    // Builds the name with the layer's own naming function from the device handle, its generation
    // and the frame counted from 1. The generation is read from the layer's entry for the device,
    // so this works only while the device exists.
    std::string expected_path(std::int64_t frame, bool png) {
        std::uint32_t generation = 0;
        {
            std::lock_guard<std::mutex> hold(layer_lock());
            generation = find_device(device_)->generation;
        }
        const std::string name =
            screenshot_file_name(root_.string() + "/0/" + process_name() + "/pw_tarnix",
                                 reinterpret_cast<std::uint64_t>(device_), generation, screenshot_api::vulkan, frame, png);
        return std::filesystem::path(name).lexically_normal().string();
    }

    std::filesystem::path root_;
    fake_driver fake_;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    std::vector<std::int32_t> frames_;
    VkSemaphore app_semaphores_[2] = {reinterpret_cast<VkSemaphore>(std::uintptr_t{0xa1}),
                                      reinterpret_cast<VkSemaphore>(std::uintptr_t{0xa2})};
};

// Follows one capture from the swapchain's usage flags to the bytes of the file, then checks the
// default gap between captures and the reuse of the screenshot image.
TEST_F(VulkanScreenshotTest, CaptureCopiesThePresentedImageAndWritesTheFile) {
    stderr_capture log;
    create_device();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
    EXPECT_EQ(fake_.swapchain_usages,
              (std::vector<VkImageUsageFlags>{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT}));
    // Frame 1 has no frame rate yet; frame 2 is captured.
    ASSERT_EQ(present(swapchain, 0), VK_SUCCESS);
    // The copy is submitted within the present call itself, so the list can be checked here
    // without waiting for the worker. The worker's share is the fence wait and the file.
    EXPECT_TRUE(fake_.submits.empty());
    EXPECT_EQ(fake_.presents.back().waits, (std::vector<VkSemaphore>{app_semaphores_[0], app_semaphores_[1]}));
    ASSERT_EQ(present(swapchain, 2), VK_SUCCESS);
    wait_for_worker();

    ASSERT_EQ(fake_.submits.size(), 1u);
    const submitted& copy = fake_.submits[0];
    EXPECT_EQ(copy.waits, (std::vector<VkSemaphore>{app_semaphores_[0], app_semaphores_[1]}));
    // The semaphores guard the presented image, and the first thing to touch it now is a transfer,
    // so that is the stage which has to wait.
    for (VkPipelineStageFlags stage : copy.stages) EXPECT_EQ(stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
    ASSERT_EQ(copy.signals.size(), 1u);
    EXPECT_NE(copy.fence, VK_NULL_HANDLE);
    // The present waits for the copy alone.
    EXPECT_EQ(fake_.presents.back().waits, copy.signals);

    // The screenshot image, and the copy from the presented image.
    ASSERT_EQ(fake_.images.size(), 1u);
    EXPECT_EQ(fake_.images[0].format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(fake_.images[0].tiling, VK_IMAGE_TILING_LINEAR);
    EXPECT_EQ(fake_.images[0].usage, static_cast<VkImageUsageFlags>(VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    EXPECT_EQ(fake_.images[0].extent.width, 8u);
    // The second present named image index 2, so the copy must read from the third image of the
    // swapchain.
    EXPECT_EQ(fake_.blit_source, fake_.swapchains.at(swapchain)[2]);
    ASSERT_EQ(fake_.blits.size(), 1u);
    EXPECT_EQ(fake_.blits[0].dstOffsets[1].x, 8);
    EXPECT_EQ(fake_.blits[0].dstOffsets[1].y, 4);
    // Entries 0 and 2 take the presented image out of the present layout and back into it, without
    // which the present that follows would find it in the wrong layout. Entry 3 makes the finished
    // copy visible to the host.
    ASSERT_EQ(fake_.barriers.size(), 4u);
    for (const recorded_barrier& b : fake_.barriers) {
        EXPECT_EQ(b.barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(b.barrier.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    }
    EXPECT_EQ(fake_.barriers[0].barrier.oldLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    EXPECT_EQ(fake_.barriers[2].barrier.newLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    const recorded_barrier& last = fake_.barriers[3];
    EXPECT_EQ(last.barrier.image, fake_.last_image);
    EXPECT_EQ(last.to_stage, static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_HOST_BIT));
    EXPECT_EQ(last.barrier.dstAccessMask, static_cast<VkAccessFlags>(VK_ACCESS_HOST_READ_BIT));
    EXPECT_EQ(last.barrier.newLayout, VK_IMAGE_LAYOUT_GENERAL);

    // Coherent memory: no invalidation. A tightly packed image gives a BMP.
    EXPECT_EQ(fake_.fence_waits, 1);
    EXPECT_EQ(fake_.fence_resets, 1);
    EXPECT_EQ(fake_.invalidates, 0);
    const std::string path = expected_path(2, false);
    ASSERT_EQ(files(), (std::vector<std::filesystem::path>{path}));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 32-bit BMP: the pixel data starts at the offset in bytes 10..13, each
    // pixel stored as B, G, R, A.
    ASSERT_GE(bytes.size(), 54u + 8 * 4 * 4);
    std::uint32_t offset = 0;
    std::memcpy(&offset, bytes.data() + 10, 4);
    ASSERT_LE(offset + 4u, bytes.size());
    // The painted pixel is R 51, G 102, B 153, so a file that stores blue first begins with 153,
    // 102, 51.
    EXPECT_EQ(static_cast<unsigned char>(bytes[offset]), 153);
    EXPECT_EQ(static_cast<unsigned char>(bytes[offset + 1]), 102);
    EXPECT_EQ(static_cast<unsigned char>(bytes[offset + 2]), 51);
    EXPECT_EQ(count_lines_with(log.text(), "3 Vesprin Vulkan TARNIX: Writing screenshot file: /"), 1u) << log.text();
    EXPECT_EQ(count_lines_with(log.text(), "/pw_tarnix/" + std::filesystem::path(path).filename().string()), 1u)
        << log.text();

    // The gap: frames 3 to 201 are not captured.
    for (std::uint32_t i = 0; i < 199; ++i) ASSERT_EQ(present(swapchain, i % 3), VK_SUCCESS);
    EXPECT_EQ(fake_.submits.size(), 1u);
    // Two presents came before the 199 in the loop, so this one is frame 202. That is 200 frames
    // after the capture of frame 2, the first distance the default gap lets through.
    ASSERT_EQ(present(swapchain, 1), VK_SUCCESS);
    wait_for_worker();
    EXPECT_EQ(fake_.submits.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(expected_path(202, false)));
    // The image of the same extent is reused.
    EXPECT_EQ(fake_.images.size(), 1u);
}

// Both extents hold 32 pixels, so only a comparison of width and height tells them apart. The
// frame count runs on across swapchains: the first one yields frame 2 and the second one frame 3.
TEST_F(VulkanScreenshotTest, NewExtentMakesANewImageAndPaddedRowsGiveAPng) {
    stderr_capture log;
    write_config("MODE=screenshots\nFPS_THRESHOLD=1000\nMIN_FRAME_GAP=1\n");
    create_device();
    VkSwapchainKHR first = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&first, VK_FORMAT_R8G8B8A8_SRGB, 8, 4), VK_SUCCESS);
    present(first, 0);
    present(first, 0);
    wait_for_worker();
    hook<PFN_vkDestroySwapchainKHR>("vkDestroySwapchainKHR")(device_, first, nullptr);
    // Set after the first capture and before the second image exists. Its rows become 4 * 4 + 32 =
    // 48 bytes long, no longer packed, and the layer then has to write a PNG in place of a BMP.
    fake_.extra_row_bytes = 32;
    VkSwapchainKHR second = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&second, VK_FORMAT_B8G8R8A8_SRGB, 4, 8), VK_SUCCESS);
    present(second, 1);
    wait_for_worker();
    ASSERT_EQ(fake_.images.size(), 2u);
    EXPECT_EQ(fake_.images[1].format, VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(fake_.images[1].extent.width, 4u);
    EXPECT_EQ(fake_.images[1].extent.height, 8u);
    // The old image, its memory and its mapping are each released exactly once when the new extent
    // replaces them, not when the first swapchain is destroyed and then again.
    EXPECT_EQ(fake_.image_destroys, 1);
    EXPECT_EQ(fake_.memory_frees, 1);
    EXPECT_EQ(fake_.unmaps, 1);
    EXPECT_EQ(count_lines_with(log.text(), "Warning: Cannot write uncompressed screenshots; writing compressed images"),
              1u);
    EXPECT_TRUE(std::filesystem::exists(expected_path(2, false)));
    EXPECT_TRUE(std::filesystem::exists(expected_path(3, true)));
}

// When the surface does not offer transfer source, the layer must not ask for it. Creation then
// succeeds at the first attempt with the application's flags, nothing is captured, and the frames
// are still reported to the annotations.
TEST_F(VulkanScreenshotTest, SurfaceWithoutTransferSourceKeepsTheApplicationsUsage) {
    stderr_capture log;
    fake_.surface_usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    create_device();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
    EXPECT_EQ(fake_.swapchain_usages, (std::vector<VkImageUsageFlags>{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT}));
    present(swapchain, 0);
    present(swapchain, 1);
    wait_for_worker();
    EXPECT_TRUE(fake_.submits.empty());
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(frames_, (std::vector<std::int32_t>{0, 1}));
}

// The surface advertises the usage but creation with it fails, so the layer has to try again with
// exactly what the application passed. The application sees the success of that second attempt and
// goes without captures.
TEST_F(VulkanScreenshotTest, DriverRejectingTheAddedUsageGetsTheApplicationsCreateInfo) {
    stderr_capture log;
    fake_.reject_transfer_usage = true;
    create_device();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
    EXPECT_EQ(fake_.swapchain_usages,
              (std::vector<VkImageUsageFlags>{VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT}));
    present(swapchain, 0);
    present(swapchain, 1);
    wait_for_worker();
    EXPECT_TRUE(fake_.submits.empty());
    // An application's own transfer usage is passed once, unchanged; the
    // driver's refusal is the application's result.
    EXPECT_EQ(create_swapchain(&swapchain, VK_FORMAT_B8G8R8A8_UNORM, 8, 4, VK_IMAGE_USAGE_TRANSFER_SRC_BIT),
              VK_ERROR_INITIALIZATION_FAILED);
    // Two attempts for the first swapchain and one for the second. A fourth entry would mean a
    // pointless retry with flags that the layer had not added.
    EXPECT_EQ(fake_.swapchain_usages.size(), 3u);
}

// 64 is the value of VK_FORMAT_A2B10G10R10_UNORM_PACK32. The message is expected once, directly
// after the swapchain is created, and the presents that follow go ahead and keep advancing the
// frame count.
TEST_F(VulkanScreenshotTest, UncapturableFormatIsLoggedAndStillCounted) {
    stderr_capture log;
    create_device();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain, VK_FORMAT_A2B10G10R10_UNORM_PACK32), VK_SUCCESS);
    EXPECT_EQ(count_lines_with(log.text(), "6 Vesprin Vulkan TARNIX: ERROR: Device cannot screenshot from image format 64"),
              1u)
        << log.text();
    for (std::uint32_t i = 0; i < 3; ++i) present(swapchain, i);
    wait_for_worker();
    EXPECT_TRUE(fake_.submits.empty());
    EXPECT_EQ(frames_, (std::vector<std::int32_t>{0, 1, 2}));
}

// The first row has no graphics family. In the third, family 0 has graphics but the application
// requested queues of family 1 alone, so there is none to use. In the last, families 1 and 2 both
// qualify and the order of the request decides, which gives 2.
TEST_F(VulkanScreenshotTest, ScreenshotQueueComesFromARequestedGraphicsFamily) {
    struct row {
        std::vector<VkQueueFlags> families;
        std::vector<std::uint32_t> requested;
        bool found;
        std::uint32_t family;
    };
    const row rows[] = {
        {{VK_QUEUE_TRANSFER_BIT}, {0}, false, 0},
        {{VK_QUEUE_TRANSFER_BIT, VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT}, {0, 1}, true, 1},
        {{VK_QUEUE_GRAPHICS_BIT, VK_QUEUE_COMPUTE_BIT}, {1}, false, 0},
        {{VK_QUEUE_COMPUTE_BIT, VK_QUEUE_GRAPHICS_BIT, VK_QUEUE_GRAPHICS_BIT}, {2, 1}, true, 2},
    };
    for (const row& r : rows) {
        stderr_capture log;
        fake_.families = r.families;
        // This test changes single settings and keeps the rest of the driver's record, so the
        // previous row's family has to be cleared by hand.
        fake_.pool_family = ~0u;
        create_device(r.requested);
        EXPECT_EQ(count_lines_with(log.text(), "6 Vesprin Vulkan TARNIX: Failed to find screenshot transfer queue"),
                  r.found ? 0u : 1u)
            << log.text();
        EXPECT_EQ(screenshots_enabled(), r.found);
        if (r.found) {
            EXPECT_EQ(fake_.pool_family, r.family);
        }
        destroy_device();
        reinterpret_cast<PFN_vkDestroyInstance>(::vkGetInstanceProcAddr(instance_, "vkDestroyInstance"))(instance_,
                                                                                                        nullptr);
        instance_ = VK_NULL_HANDLE;
    }
}

// The rows show the order of preference. A type must be allowed, host visible and not protected.
// Cached memory then beats coherent memory: in the third row type 1 wins over the coherent type 2
// at the price of an invalidation. In the second row the mask 0b101 rules out type 1, which leaves
// type 2.
TEST_F(VulkanScreenshotTest, MemoryTypeIsTheBestHostTypeTheImageAllows) {
    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    const VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    const VkMemoryPropertyFlags protected_bit = VK_MEMORY_PROPERTY_PROTECTED_BIT;
    struct row {
        std::vector<VkMemoryPropertyFlags> types;
        std::uint32_t allowed;
        int chosen;  // -1: no allocation
        bool invalidated;
    };
    const row rows[] = {
        {{local, visible | coherent, visible | coherent | cached}, 0b111, 2, false},
        {{local, visible | coherent | cached, visible | coherent}, 0b101, 2, false},
        {{visible, visible | cached, visible | coherent}, 0b111, 1, true},
        {{visible | coherent | cached | protected_bit, visible}, 0b11, 1, true},
        {{local, visible | coherent}, 0b01, -1, false},
    };
    for (const row& r : rows) {
        stderr_capture log;
        // Gives the row a clean record. `driver` still points at the same object and the device
        // key is static, so neither has to be set again.
        fake_ = fake_driver{};
        fake_.memory_types = r.types;
        fake_.memory_type_bits = r.allowed;
        create_device();
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
        present(swapchain, 0);
        EXPECT_EQ(present(swapchain, 1), VK_SUCCESS);
        wait_for_worker();
        // In the last row the mask allows type 0 alone, which the host cannot see. No memory is
        // allocated, captures are switched off for the device, and the application's present must
        // still succeed.
        if (r.chosen < 0) {
            EXPECT_TRUE(fake_.allocated_types.empty());
            EXPECT_EQ(count_lines_with(log.text(), "6 Vesprin Vulkan TARNIX: Failed to allocate screenshot device memory"),
                      1u);
            EXPECT_FALSE(screenshots_enabled());
            EXPECT_TRUE(fake_.submits.empty());
            // The present goes ahead with its own semaphores.
            EXPECT_EQ(fake_.presents.back().waits.size(), 2u);
        } else {
            EXPECT_EQ(fake_.allocated_types, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(r.chosen)}));
            EXPECT_EQ(fake_.invalidates, r.invalidated ? 1 : 0);
            EXPECT_EQ(files().size(), 1u);
        }
        destroy_device();
        reinterpret_cast<PFN_vkDestroyInstance>(::vkGetInstanceProcAddr(instance_, "vkDestroyInstance"))(instance_,
                                                                                                        nullptr);
        instance_ = VK_NULL_HANDLE;
        // Removes this row's file so that the next row can again expect exactly one. files()
        // returns a finished list, so deleting does not disturb a directory iteration.
        for (const auto& file : files()) std::filesystem::remove(file);
    }
}

// After a failed wait the copy may still be running. Its pixels must not be read and its fence
// must not be reset, hence one wait, no reset and no file.
TEST_F(VulkanScreenshotTest, FenceThatDoesNotSignalWritesNothingAndStopsCaptures) {
    stderr_capture log;
    write_config("MODE=screenshots\nFPS_THRESHOLD=1000\nMIN_FRAME_GAP=1\n");
    fake_.fence_result = VK_TIMEOUT;
    create_device();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
    present(swapchain, 0);
    present(swapchain, 1);
    wait_for_worker();
    EXPECT_EQ(fake_.fence_waits, 1);
    EXPECT_EQ(fake_.fence_resets, 0);
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(screenshots_enabled());
    EXPECT_EQ(count_lines_with(log.text(), "Writing screenshot file"), 0u);
    // With a gap of 1 these frames would each be due for a capture, so an unchanged submit count
    // proves that the switch is what stops them.
    for (std::uint32_t i = 0; i < 3; ++i) present(swapchain, i);
    wait_for_worker();
    EXPECT_EQ(fake_.submits.size(), 1u);
    EXPECT_EQ(fake_.fence_waits, 1);
}

// Without a successful invalidation the host might read stale cache contents, so the layer must
// give up before it announces or writes a file. The fence wait itself succeeds here, which sets
// this apart from the timeout case.
TEST_F(VulkanScreenshotTest, FailedInvalidationWritesNothingAndStopsCaptures) {
    stderr_capture log;
    write_config("MODE=screenshots\nFPS_THRESHOLD=1000\nMIN_FRAME_GAP=1\n");
    // Host-visible memory that is not coherent must be invalidated before
    // the host reads it.
    fake_.memory_types = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
    fake_.invalidate_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    create_device();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
    present(swapchain, 0);
    present(swapchain, 1);
    wait_for_worker();
    EXPECT_EQ(fake_.invalidates, 1);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(count_lines_with(log.text(), "Writing screenshot file"), 0u) << log.text();
    EXPECT_EQ(count_lines_with(log.text(), "6 Vesprin Vulkan TARNIX: Failed to invalidate screenshot host memory"), 1u)
        << log.text();
    EXPECT_FALSE(screenshots_enabled());
    for (std::uint32_t i = 0; i < 3; ++i) present(swapchain, i);
    wait_for_worker();
    EXPECT_EQ(fake_.submits.size(), 1u);
}

TEST_F(VulkanScreenshotTest, WorkerSwitchesCapturesOffWhileTheApplicationSubmits) {
    // The worker's failed wait switches captures off while this thread's
    // submissions and presents read the switch; neither waits for the
    // worker (a race detector sees the two accesses unordered unless both
    // take the layer's lock).
    write_config("MODE=screenshots\nFPS_THRESHOLD=1000\nMIN_FRAME_GAP=1\n");
    fake_.fence_result = VK_TIMEOUT;
    create_device();
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
    present(swapchain, 0);
    present(swapchain, 1);
    const auto submit = hook<PFN_vkQueueSubmit>("vkQueueSubmit");
    // A count of zero keeps the driver's submit list unchanged while each call still goes through
    // the layer's hook. Repeating it widens the time in which the worker can switch captures off
    // alongside this thread.
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(submit(queue(0), 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
    }
    wait_for_worker();
    EXPECT_FALSE(screenshots_enabled());
    EXPECT_EQ(fake_.fence_waits, 1);
    EXPECT_TRUE(files().empty());
}

// With two queues per family, rows one to three expect the copy on the very queue that presents,
// such as index 1 in the first row. In the last row a compute queue presents an image shared by
// families 0 and 1, so the copy goes to family 0, index 0.
TEST_F(VulkanScreenshotTest, CopyIsSubmittedToThePresentingQueueOfTheScreenshotFamily) {
    // The application synchronises the queue it presents on for the whole
    // call; any other queue of the family may be in use by another of its
    // threads (through vkQueueSubmit2, for one, which the layer does not
    // see). Only a present from another family that shares the image uses
    // the screenshot queue, the first one of the family.
    struct row {
        std::vector<VkQueueFlags> families;
        std::vector<std::uint32_t> requested;
        std::uint32_t present_family;
        std::uint32_t present_index;
        std::vector<std::uint32_t> sharing;
        std::uint32_t copy_family;
        std::uint32_t copy_index;
    };
    const VkQueueFlags graphics = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT;
    const row rows[] = {
        {{graphics}, {0}, 0, 1, {}, 0, 1},
        {{graphics}, {0}, 0, 0, {}, 0, 0},
        {{VK_QUEUE_COMPUTE_BIT, graphics}, {0, 1}, 1, 1, {}, 1, 1},
        {{graphics, VK_QUEUE_COMPUTE_BIT}, {0, 1}, 1, 1, {0, 1}, 0, 0},
    };
    for (const row& r : rows) {
        fake_ = fake_driver{};
        fake_.families = r.families;
        create_device(r.requested, 2);
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        ASSERT_EQ(create_swapchain(&swapchain, VK_FORMAT_B8G8R8A8_UNORM, 8, 4, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                   r.sharing),
                  VK_SUCCESS);
        present(swapchain, 0, r.present_family, r.present_index);
        present(swapchain, 1, r.present_family, r.present_index);
        wait_for_worker();
        ASSERT_EQ(fake_.submits.size(), 1u) << r.present_family << "/" << r.present_index;
        // Comparing handles works because the driver keeps one object per family and index, so
        // asking again returns the handle that the layer used.
        EXPECT_EQ(fake_.submits[0].queue, queue(r.copy_family, r.copy_index))
            << r.present_family << "/" << r.present_index;
        EXPECT_EQ(files().size(), 1u);
        destroy_device();
        reinterpret_cast<PFN_vkDestroyInstance>(::vkGetInstanceProcAddr(instance_, "vkDestroyInstance"))(instance_,
                                                                                                        nullptr);
        instance_ = VK_NULL_HANDLE;
        for (const auto& file : files()) std::filesystem::remove(file);
    }
}

// An exclusive image belongs to the family that uses it, and another family may not read its
// contents without an ownership transfer. The layer therefore skips the frame before it creates
// any image, and the present keeps its own two semaphores.
TEST_F(VulkanScreenshotTest, PresentOnAnotherFamilyOfAnExclusiveSwapchainIsNotCaptured) {
    stderr_capture log;
    fake_.families = {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT, VK_QUEUE_COMPUTE_BIT};
    create_device({0, 1});
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
    present(swapchain, 0, 1);
    EXPECT_EQ(present(swapchain, 1, 1), VK_SUCCESS);
    wait_for_worker();
    EXPECT_TRUE(fake_.submits.empty());
    EXPECT_TRUE(fake_.images.empty());
    EXPECT_EQ(fake_.presents.back().waits, (std::vector<VkSemaphore>{app_semaphores_[0], app_semaphores_[1]}));
    EXPECT_EQ(count_lines_with(log.text(), "6 Vesprin Vulkan TARNIX: Screenshot of frame 2 skipped"), 1u)
        << log.text();
    // Screenshots stay on: the next frame presented on the screenshot
    // queue's family is captured.
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        // The default gap of 200 would otherwise stand in the way of frame 3. Setting the last
        // captured frame to -1 lets the next present qualify at once.
        find_device(device_)->last_screenshot_frame = -1;
    }
    present(swapchain, 2, 0);
    wait_for_worker();
    EXPECT_EQ(fake_.submits.size(), 1u);
}

// Frames 1 to 5 are presented in each row. The window includes both ends, so a start and end of 3
// give frame 3. A threshold of 5 is below the rate of 10 and gives nothing. A gap of 2 gives 2 and
// 4, as frames 3 and 5 each follow a capture too closely.
TEST_F(VulkanScreenshotTest, FrameWindowAndOffSwitchAreHonoured) {
    struct row {
        const char* config;
        std::vector<std::int64_t> captured;
    };
    const row rows[] = {
        {"MODE=screenshots\nFPS_THRESHOLD=1000\nFRAME_START=3\nFRAME_END=3\nMIN_FRAME_GAP=0\n", {3}},
        {"MODE=screenshots\nFPS_THRESHOLD=5\nMIN_FRAME_GAP=0\n", {}},
        {"MODE=other\nFPS_THRESHOLD=1000\n", {}},
        {"MODE=screenshots\nFPS_THRESHOLD=1000\nMIN_FRAME_GAP=2\n", {2, 4}},
    };
    for (const row& r : rows) {
        stderr_capture log;
        fake_ = fake_driver{};
        write_config(r.config);
        create_device();
        VkSwapchainKHR swapchain = VK_NULL_HANDLE;
        ASSERT_EQ(create_swapchain(&swapchain), VK_SUCCESS);
        for (std::uint32_t i = 0; i < 5; ++i) {
            present(swapchain, i % 3);
            // Waiting after each present finishes one capture before the next frame is considered,
            // so the result depends on the configuration and not on the worker's speed.
            wait_for_worker();
        }
        std::vector<std::filesystem::path> expected;
        // The paths contain the device's generation, so they are built before the device is
        // destroyed below.
        for (std::int64_t frame : r.captured) expected.push_back(expected_path(frame, false));
        auto found = files();
        // The expected list is in frame order, and with single-digit frame numbers sorting by name
        // gives the same order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << r.config;
        destroy_device();
        reinterpret_cast<PFN_vkDestroyInstance>(::vkGetInstanceProcAddr(instance_, "vkDestroyInstance"))(instance_,
                                                                                                        nullptr);
        instance_ = VK_NULL_HANDLE;
        for (const auto& file : files()) std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace tarnix::vulkan
