// Screenshots of presented frames: at a chosen present the swapchain image is
// blitted into a linear, host-visible image by a command buffer submitted
// before the present, which then waits for that copy; the device's worker
// waits for the copy and writes the file.

#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layers/common/layer_log.h"
#include "layers/common/screenshot.h"
#include "layers/vulkan/vulkan_layer.h"

namespace tarnix::vulkan {

namespace {

// This is 100 seconds: 100,000,000,000 ns divided by 1,000,000,000. It bounds how long the worker
// can be held by a copy that does not finish.
constexpr std::uint64_t fence_timeout_ns = 100'000'000'000ull;
// The properties that matter for reading pixels on the host. choose_memory_type() also compares
// them as a number, so their numeric order matters: cached (8) outweighs coherent (4), which
// outweighs visible (2).
constexpr VkMemoryPropertyFlags host_bits = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                            VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

/// The format the blit writes for a swapchain format; undefined when the
/// swapchain format cannot be captured.
VkFormat screenshot_format_for(VkFormat format) {
    // Both possible results have four bytes per pixel in R, G, B, A order, which the row pitch
    // tests against width * 4 depend on. The blit converts to them, swapping channels for the
    // B8G8R8A8 formats and widening the 16-bit ones. An sRGB source maps to an sRGB target, so the
    // stored values keep their encoding.
    switch (format) {
        case VK_FORMAT_R8G8B8A8_UNORM:
        case VK_FORMAT_B8G8R8A8_UNORM:
        case VK_FORMAT_R5G6B5_UNORM_PACK16:
        case VK_FORMAT_B5G6R5_UNORM_PACK16:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_R8G8B8A8_SRGB:
        case VK_FORMAT_B8G8R8A8_SRGB:
            return VK_FORMAT_R8G8B8A8_SRGB;
        default:
            return VK_FORMAT_UNDEFINED;
    }
}

/// A dispatchable object made below the loader carries the driver's mark,
/// not the loader's dispatch pointer that the layers below look it up by.
template <typename Handle>
void set_dispatch_pointer(const device_record& device, Handle object) {
    // Without the loader's callback, the device's own dispatch key is written over the first word
    // of the object. This works only for dispatchable handles, such as queues and command buffers,
    // which are pointers to an object that begins with that word.
    if (device.set_loader_data != nullptr) {
        device.set_loader_data(device.device, object);
    } else {
        *reinterpret_cast<dispatch_key*>(object) = get_dispatch_key(device.device);
    }
}

/// With layer_lock() held, as on every path but the worker's.
void disable_screenshots(device_record& device) {
    // Later calls to capture_vk_frame() return at their first test once this is false. A copy
    // already handed to the worker is not cancelled.
    device.config->screenshots_enabled = false;
}

/// The worker's way to switch captures off: the presenting and submitting
/// threads read the switch under the lock.
void disable_screenshots_from_worker(device_record& device) {
    // The mutex is not recursive, so this must not be reached with layer_lock() already held. For
    // the same reason, a thread that holds the lock while it waits for the worker to finish could
    // deadlock here.
    std::lock_guard<std::mutex> hold(layer_lock());
    disable_screenshots(device);
}

// Seconds since the Unix epoch with a fraction: 10 s and 250000 us give 10.25. It follows the
// system clock, so it can jump when that clock is set.
double wall_clock_seconds() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-6;
}

/// Host-visible memory type allowed by `allowed_types`, best first: visible,
/// coherent and cached, then visible and cached, then visible and coherent,
/// then visible only. Protected types are never used. -1 when none fits.
int choose_memory_type(const VkPhysicalDeviceMemoryProperties& properties, std::uint32_t allowed_types) {
    int chosen = -1;
    VkMemoryPropertyFlags chosen_bits = 0;
    // The bound of 32 keeps the shift below within the width of the 32-bit mask, where bit i
    // stands for memory type i.
    for (std::uint32_t i = 0; i < properties.memoryTypeCount && i < 32; ++i) {
        const VkMemoryPropertyFlags flags = properties.memoryTypes[i].propertyFlags;
        if ((allowed_types & (1u << i)) == 0 || (flags & VK_MEMORY_PROPERTY_PROTECTED_BIT) != 0 ||
            (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0) {
            continue;
        }
        // Comparing the masked bits as numbers gives the ranking: all three make 14, visible and
        // cached 10, visible and coherent 6, visible alone 2. With types of 6, 10 and 10 the
        // second is chosen, because the strict comparison keeps the lower index on a tie.
        if (chosen < 0 || (flags & host_bits) > chosen_bits) {
            chosen = static_cast<int>(i);
            chosen_bits = flags & host_bits;
        }
    }
    return chosen;
}

/// Makes the linear image of the swapchain's extent, binds and maps its
/// memory. False (screenshots off, logged) on a failure.
bool create_screenshot_image(device_record& device, const swapchain_record& swapchain) {
    // Each step stores its result in the device record as it goes. After a failure, whatever was
    // already made stays there for release_screenshot_image() to free, and captures are switched
    // off.
    const device_dispatch_table& table = device.table;
    const VkDevice handle = device.device;
    // Kept so that capture_vk_frame() can tell when a swapchain of another size needs a new image,
    // and so that the blit and the file writer use the same extent.
    device.screenshot_width = swapchain.width;
    device.screenshot_height = swapchain.height;

    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = swapchain.screenshot_format;
    image_info.extent = {swapchain.width, swapchain.height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    // Linear tiling gives the rows a layout the host can read, described by
    // vkGetImageSubresourceLayout further down. Optimal tiling would leave the bytes in an order
    // private to the driver.
    image_info.tiling = VK_IMAGE_TILING_LINEAR;
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (table.vkCreateImage(handle, &image_info, nullptr, &device.screenshot_image) != VK_SUCCESS) {
        // A failed create leaves no usable handle, and the record treats any non-null value as an
        // image it can reuse or must destroy.
        device.screenshot_image = VK_NULL_HANDLE;
        layer_log(log_error, "Failed to create screenshot image");
        disable_screenshots(device);
        return false;
    }

    VkMemoryRequirements requirements{};
    table.vkGetImageMemoryRequirements(handle, device.screenshot_image, &requirements);
    VkPhysicalDeviceMemoryProperties memory_properties{};
    device.instance->table.vkGetPhysicalDeviceMemoryProperties(device.physical_device, &memory_properties);
    const int memory_type = choose_memory_type(memory_properties, requirements.memoryTypeBits);
    VkMemoryAllocateInfo allocate_info{};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.allocationSize = requirements.size;
    // Index 0 only fills the field when no type fits; the test below then fails before the
    // allocation is attempted.
    allocate_info.memoryTypeIndex = memory_type < 0 ? 0u : static_cast<std::uint32_t>(memory_type);
    if (memory_type < 0 ||
        table.vkAllocateMemory(handle, &allocate_info, nullptr, &device.screenshot_memory) != VK_SUCCESS) {
        device.screenshot_memory = VK_NULL_HANDLE;
        layer_log(log_error, "Failed to allocate screenshot device memory");
        disable_screenshots(device);
        return false;
    }
    device.screenshot_memory_type = allocate_info.memoryTypeIndex;
    // The worker looks at these flags to decide whether the mapped memory must be invalidated
    // before it is read.
    device.screenshot_memory_host_flags = memory_properties.memoryTypes[memory_type].propertyFlags & host_bits;

    // Binding has to come before the mapped memory is used as the image: until then the blit would
    // have no storage to write to.
    if (table.vkBindImageMemory(handle, device.screenshot_image, device.screenshot_memory, 0) != VK_SUCCESS) {
        layer_log(log_error, "Failed to bind screenshot device memory to image");
        disable_screenshots(device);
        return false;
    }

    VkImageSubresource subresource{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout{};
    table.vkGetImageSubresourceLayout(handle, device.screenshot_image, &subresource, &layout);
    void* mapped = nullptr;
    // The memory stays mapped from here until release_screenshot_image(), so later captures of the
    // same size reuse the pointer without mapping again.
    if (table.vkMapMemory(handle, device.screenshot_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS ||
        mapped == nullptr) {
        layer_log(log_error, "Failed to map screenshot to host memory");
        disable_screenshots(device);
        return false;
    }
    // The first pixel need not sit at the start of the allocation, so the subresource offset is
    // added once here and readers can use the pointer as it is.
    device.screenshot_pixels = static_cast<std::uint8_t*>(mapped) + layout.offset;
    device.screenshot_row_pitch = layout.rowPitch;
    // Rows may be padded. A width of 1366 needs 5464 bytes per row; if the driver uses 5504, the
    // worker writes PNG even though compression is off. The width is widened to 64 bits before the
    // multiplication, so it cannot overflow.
    if (!device.config->compress_img && device.screenshot_row_pitch != std::uint64_t{swapchain.width} * 4) {
        layer_log(log_debug, "Warning: Cannot write uncompressed screenshots; writing compressed images");
    }
    return true;
}

// Covers the single mip level and array layer that the blit touches. The layouts must match what
// the image is really in at that point of the command buffer, apart from an old layout of
// UNDEFINED, which discards the contents.
VkImageMemoryBarrier image_barrier(VkImage image, VkAccessFlags from_access, VkAccessFlags to_access,
                                   VkImageLayout from_layout, VkImageLayout to_layout) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = from_access;
    barrier.dstAccessMask = to_access;
    barrier.oldLayout = from_layout;
    barrier.newLayout = to_layout;
    // The copy runs on the family that presents (or on one the image is
    // shared with): no ownership changes hands.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

/// Records the blit of `source` into the screenshot image.
bool record_copy(device_record& device, VkImage source) {
    const device_dispatch_table& table = device.table;
    const VkCommandBuffer buffer = device.screenshot_command_buffer;
    // Needs the pool's RESET_COMMAND_BUFFER flag, and the previous submission must have finished.
    // The idle worker required by capture_vk_frame() stands for that: it has waited on that
    // submission's fence.
    table.vkResetCommandBuffer(buffer, 0);
    VkCommandBufferBeginInfo begin_info{};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (table.vkBeginCommandBuffer(buffer, &begin_info) != VK_SUCCESS) {
        layer_log(log_error, "Failed to begin screenshot command buffer recording");
        disable_screenshots(device);
        return false;
    }
    // The source stage is fixed to TRANSFER. For the first barrier this matches the stage at which
    // the submission waits on the present's semaphores, so the layout change cannot start before
    // rendering is done.
    auto barrier = [&](VkPipelineStageFlags to_stage, const VkImageMemoryBarrier& image) {
        table.vkCmdPipelineBarrier(buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, to_stage, 0, 0, nullptr, 0, nullptr, 1,
                                   &image);
    };
    const VkImage target = device.screenshot_image;
    barrier(VK_PIPELINE_STAGE_TRANSFER_BIT,
            image_barrier(source, VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                          VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
    // The old contents are discarded, which is fine because the blit overwrites the full extent.
    // It also lets one barrier serve both a new image and one left in GENERAL by the last capture.
    barrier(VK_PIPELINE_STAGE_TRANSFER_BIT,
            image_barrier(target, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Offset 0 keeps its zero values, so the region runs from the corner to the full extent.
    // Source and target regions are equal: nothing is scaled, and the nearest filter takes each
    // pixel as it is.
    region.srcOffsets[1] = {static_cast<std::int32_t>(device.screenshot_width),
                            static_cast<std::int32_t>(device.screenshot_height), 1};
    region.dstSubresource = region.srcSubresource;
    region.dstOffsets[1] = region.srcOffsets[1];
    table.vkCmdBlitImage(buffer, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_NEAREST);
    // The present that follows expects the image back in PRESENT_SRC, so the layout change made
    // for the blit is undone within the same command buffer.
    barrier(VK_PIPELINE_STAGE_TRANSFER_BIT,
            image_barrier(source, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_MEMORY_READ_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR));
    // The worker reads the pixels on the host once the fence is signalled.
    barrier(VK_PIPELINE_STAGE_HOST_BIT,
            image_barrier(target, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL));
    table.vkEndCommandBuffer(buffer);
    return true;
}

/// Whether the copy, run on the screenshot queue, may read an image that
/// the queue `queue` presents.
bool copy_may_read(const device_record& device, VkQueue queue, const swapchain_record& swapchain) {
    // A queue in the screenshot family reads an exclusive image without an ownership transfer. A
    // queue that is not in the map is treated like one from another family and can pass only
    // through the sharing test below.
    auto found = device.queue_families.find(queue);
    if (found != device.queue_families.end() && found->second == device.screenshot_queue_family) {
        return true;
    }
    // With concurrent sharing, access is limited to the families listed at creation. If the list
    // is {0, 2} and the screenshot queue is in family 1, the copy is refused.
    if (swapchain.sharing_mode == VK_SHARING_MODE_CONCURRENT) {
        return std::find(swapchain.sharing_families.begin(), swapchain.sharing_families.end(),
                         device.screenshot_queue_family) != swapchain.sharing_families.end();
    }
    return false;
}

}  // namespace

// Picks a graphics queue from the device's creation info and makes the command buffer, fence and
// semaphore that captures reuse. The image is left to the first capture, since its size and format
// come from the swapchain.
void create_screenshot_resources(device_record& device, const VkDeviceCreateInfo& create_info) {
    layer_config& config = *device.config;
    if (!config.screenshots_enabled) {
        return;
    }
    // Turned off first and back on only at the end, so each early return leaves captures disabled
    // without having to say so. Objects made before a failure stay in the device record.
    config.screenshots_enabled = false;
    const instance_dispatch_table& instance_table = device.instance->table;
    const device_dispatch_table& table = device.table;

    std::uint32_t family_count = 0;
    instance_table.vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    instance_table.vkGetPhysicalDeviceQueueFamilyProperties(device.physical_device, &family_count, families.data());
    // The second call may report fewer families than the first, so the vector is cut to what was
    // really filled in.
    families.resize(std::min<std::size_t>(families.size(), family_count));

    // The blit needs a graphics queue; only queues the application asked for
    // are used.
    bool found = false;
    for (std::uint32_t i = 0; i < create_info.queueCreateInfoCount; ++i) {
        const VkDeviceQueueCreateInfo& queue_info = create_info.pQueueCreateInfos[i];
        const std::uint32_t family = queue_info.queueFamilyIndex;
        // vkGetDeviceQueue only returns queues created with no flags, so entries with flags are
        // passed over. The bounds test guards the lookup of the family on the next line.
        if (queue_info.flags != 0 || family >= families.size() ||
            (families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) {
            continue;
        }
        table.vkGetDeviceQueue(device.device, family, 0, &device.screenshot_queue);
        // This queue was fetched directly through the table below, bypassing the loader, so its
        // dispatch pointer has to be set before it is used in a submission.
        set_dispatch_pointer(device, device.screenshot_queue);
        device.screenshot_queue_family = family;
        found = true;
        break;
    }
    if (!found) {
        layer_log(log_error, "Failed to find screenshot transfer queue");
        return;
    }

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The reset flag allows the one command buffer to be recorded again for each capture.
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = device.screenshot_queue_family;
    if (table.vkCreateCommandPool(device.device, &pool_info, nullptr, &device.screenshot_command_pool) !=
        VK_SUCCESS) {
        device.screenshot_command_pool = VK_NULL_HANDLE;
        layer_log(log_error, "Failed to create screenshot command pool");
        return;
    }
    VkCommandBufferAllocateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    buffer_info.commandPool = device.screenshot_command_pool;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    if (table.vkAllocateCommandBuffers(device.device, &buffer_info, &device.screenshot_command_buffer) !=
        VK_SUCCESS) {
        device.screenshot_command_buffer = VK_NULL_HANDLE;
        layer_log(log_error, "Failed to create screenshot command buffer");
        return;
    }
    set_dispatch_pointer(device, device.screenshot_command_buffer);
    VkFenceCreateInfo fence_info{};
    // The fence starts unsignalled, as a submission requires. After that, write_vk_screenshot()
    // resets it once its wait succeeds.
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (table.vkCreateFence(device.device, &fence_info, nullptr, &device.screenshot_fence) != VK_SUCCESS) {
        device.screenshot_fence = VK_NULL_HANDLE;
        layer_log(log_error, "Failed to create screenshot submit fence");
        return;
    }
    VkSemaphoreCreateInfo semaphore_info{};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    if (table.vkCreateSemaphore(device.device, &semaphore_info, nullptr, &device.screenshot_semaphore) !=
        VK_SUCCESS) {
        device.screenshot_semaphore = VK_NULL_HANDLE;
        layer_log(log_error, "Failed to create screenshot submit semaphore");
        return;
    }
    config.screenshots_enabled = true;
}

// Safe to call with nothing allocated or twice in a row, since each handle is tested and then
// cleared. The caller must make sure that no copy is still writing to the image and that the
// worker is not reading the pixels.
void release_screenshot_image(device_record& device) {
    const device_dispatch_table& table = device.table;
    if (device.screenshot_pixels != nullptr) {
        // Unmapping takes the memory handle, not the pointer, which may have been moved forward by
        // the layout offset. It comes before the free, while the handle is still valid.
        table.vkUnmapMemory(device.device, device.screenshot_memory);
        device.screenshot_pixels = nullptr;
    }
    if (device.screenshot_image != VK_NULL_HANDLE) {
        table.vkDestroyImage(device.device, device.screenshot_image, nullptr);
        device.screenshot_image = VK_NULL_HANDLE;
    }
    if (device.screenshot_memory != VK_NULL_HANDLE) {
        table.vkFreeMemory(device.device, device.screenshot_memory, nullptr);
        device.screenshot_memory = VK_NULL_HANDLE;
    }
}

// Always returns a record, even for a swapchain that cannot be captured. Early returns skip the
// lines that set capturable and the screenshot format, and capture_vk_frame() then passes the
// swapchain by.
std::unique_ptr<swapchain_record> make_swapchain_record(device_record& device, VkSwapchainKHR swapchain,
                                                        const VkSwapchainCreateInfoKHR& create_info,
                                                        bool transfer_source) {
    auto record = std::make_unique<swapchain_record>();
    record->swapchain = swapchain;
    record->format = create_info.imageFormat;
    record->width = create_info.imageExtent.width;
    record->height = create_info.imageExtent.height;
    record->sharing_mode = create_info.imageSharingMode;
    // Queue families have a meaning only for concurrent sharing; for an exclusive swapchain the
    // list stays empty.
    if (create_info.imageSharingMode == VK_SHARING_MODE_CONCURRENT && create_info.pQueueFamilyIndices != nullptr) {
        record->sharing_families.assign(create_info.pQueueFamilyIndices,
                                        create_info.pQueueFamilyIndices + create_info.queueFamilyIndexCount);
    }

    std::uint32_t count = 0;
    if (device.table.vkGetSwapchainImagesKHR(device.device, swapchain, &count, nullptr) != VK_SUCCESS ||
        count == 0) {
        return record;
    }
    record->images.resize(count);
    // VK_INCOMPLETE counts as a failure here too, so a partial list is dropped. On success the
    // count is applied again, because this call may return fewer images than the first one
    // announced.
    if (device.table.vkGetSwapchainImagesKHR(device.device, swapchain, &count, record->images.data()) !=
        VK_SUCCESS) {
        record->images.clear();
        return record;
    }
    record->images.resize(count);

    const VkFormat target = screenshot_format_for(create_info.imageFormat);
    if (target == VK_FORMAT_UNDEFINED) {
        layer_log(log_error, "ERROR: Device cannot screenshot from image format %u",
                  static_cast<unsigned>(create_info.imageFormat));
        return record;
    }
    const instance_dispatch_table& instance_table = device.instance->table;
    VkFormatProperties properties{};
    instance_table.vkGetPhysicalDeviceFormatProperties(device.physical_device, create_info.imageFormat, &properties);
    // Swapchain images are read as optimal-tiled and the screenshot image is written as linear, so
    // each format is tested against the feature bits of its own tiling. A format may support blits
    // in one tiling and not in the other.
    if ((properties.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) == 0) {
        layer_log(log_error, "ERROR: Device cannot screenshot from optimal tiled formats");
        return record;
    }
    instance_table.vkGetPhysicalDeviceFormatProperties(device.physical_device, target, &properties);
    if ((properties.linearTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) == 0) {
        layer_log(log_error, "ERROR: Device cannot screenshot to linear formats");
        return record;
    }
    if (!transfer_source) {
        layer_log(log_error, "ERROR: Device cannot screenshot from swapchains without transfer source usage");
        return record;
    }
    record->capturable = true;
    record->screenshot_format = target;
    return record;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* create_info,
                                                  const VkAllocationCallbacks* allocator, VkSwapchainKHR* swapchain) {
    // Everything needed from the record is copied out under the lock and the lock is then
    // released, so the driver's work on the swapchain does not hold up other threads in the layer.
    PFN_vkCreateSwapchainKHR next = nullptr;
    PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR capabilities_of = nullptr;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device);
        if (record == nullptr) {
            return VK_ERROR_INITIALIZATION_FAILED;
        }
        next = record->table.vkCreateSwapchainKHR;
        capabilities_of = record->instance->table.vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
        physical_device = record->physical_device;
    }

    // The copy reads the swapchain images, which needs transfer-source
    // usage; it is added only where the surface allows it.
    bool transfer_source = (create_info->imageUsage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
    // The application's structure is const and stays untouched; only the usage of this shallow
    // copy may change. The original is kept for the retry.
    VkSwapchainCreateInfoKHR copy = *create_info;
    bool added = false;
    if (!transfer_source && capabilities_of != nullptr) {
        VkSurfaceCapabilitiesKHR capabilities{};
        if (capabilities_of(physical_device, create_info->surface, &capabilities) == VK_SUCCESS &&
            (capabilities.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0) {
            copy.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            added = true;
        }
    }
    VkResult result = next(device, &copy, allocator, swapchain);
    if (result != VK_SUCCESS && added) {
        // Never fail the application's call for the layer's sake.
        layer_log(log_error, "Failed to create swapchain with transfer source usage, retrying without");
        result = next(device, create_info, allocator, swapchain);
        added = false;
    }
    if (result != VK_SUCCESS) {
        return result;
    }
    // Tells whether the swapchain that was really created has the usage: true if the application
    // asked for it, or if the added flag was accepted. After a retry without the flag it is false.
    transfer_source = transfer_source || added;

    std::lock_guard<std::mutex> hold(layer_lock());
    // The lock was released during the call, so the device is looked up again and the earlier
    // pointer is not reused. If it is gone, the swapchain is simply not tracked and the result
    // still goes back to the application.
    if (device_record* record = find_device(device)) {
        if (record->swapchains.find(*swapchain) == record->swapchains.end()) {
            record->swapchains.emplace(*swapchain,
                                       make_swapchain_record(*record, *swapchain, *create_info, transfer_source));
        }
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL DestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain,
                                               const VkAllocationCallbacks* allocator) {
    PFN_vkDestroySwapchainKHR next = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device);
        if (record == nullptr) {
            return;
        }
        next = record->table.vkDestroySwapchainKHR;
        // Erased before the driver destroys the swapchain. Once destroyed, the same handle value
        // may be given to a swapchain created on another thread, and erasing afterwards would
        // remove that new record.
        record->swapchains.erase(swapchain);
    }
    next(device, swapchain, allocator);
}

// Runs before the present goes down, with layer_lock() held. It either leaves present_info alone,
// so that the frame is presented as usual, or submits a copy that takes over its wait semaphores.
// The caller must then present with the changed structure.
void capture_vk_frame(device_record& device, std::int32_t frame, float fps, VkQueue queue,
                      VkPresentInfoKHR& present_info) {
    layer_config& config = *device.config;
    // An end frame of -1 means no end, and a deadline of 0 or less means none. With a gap of 30
    // and a last capture at frame 100, frame 130 is the next candidate. The negated comparison
    // also rejects an fps that is not a number. The idle test matters most: there is one image,
    // command buffer and fence, and the worker uses them until it is done.
    if (!config.screenshots_enabled || frame < config.frame_start ||
        (config.frame_end != -1 && frame > config.frame_end) || !(fps < config.fps_threshold) ||
        (device.last_screenshot_frame != -1 && frame - device.last_screenshot_frame < config.min_frame_gap) ||
        !device.worker->is_idle() ||
        (config.capture_deadline > 0 && !(wall_clock_seconds() < config.capture_deadline))) {
        return;
    }
    // Set before the swapchain is examined, so an attempt abandoned further down still counts
    // towards the frame gap.
    device.last_screenshot_frame = frame;
    device.screenshot_frame = frame;

    if (present_info.swapchainCount == 0 || present_info.pSwapchains == nullptr ||
        present_info.pImageIndices == nullptr) {
        return;
    }
    // Only the first swapchain of a present is captured, even when several are presented together.
    auto found = device.swapchains.find(present_info.pSwapchains[0]);
    if (found == device.swapchains.end() || !found->second->capturable) {
        return;
    }
    const swapchain_record& swapchain = *found->second;
    const std::uint32_t index = present_info.pImageIndices[0];
    if (index >= swapchain.images.size()) {
        return;
    }
    if (!copy_may_read(device, queue, swapchain)) {
        layer_log(log_error, "Screenshot of frame %d skipped: the presenting queue's family owns the image", frame);
        return;
    }

    // Releasing here relies on the idle test above: the worker has finished with the pixels and
    // the earlier copy is complete.
    if (device.screenshot_image != VK_NULL_HANDLE &&
        (device.screenshot_width != swapchain.width || device.screenshot_height != swapchain.height)) {
        release_screenshot_image(device);
    }
    if (device.screenshot_image == VK_NULL_HANDLE && !create_screenshot_image(device, swapchain)) {
        return;
    }
    if (!record_copy(device, swapchain.images[index])) {
        return;
    }

    // The application synchronises its presenting queue for the whole
    // present, so a copy submitted there can overlap none of its own
    // submissions, whichever function makes them. The screenshot queue,
    // whose vkQueueSubmit calls hold the lock, serves only a present from
    // another family that shares the image.
    VkQueue copy_queue = device.screenshot_queue;
    if (auto presenting = device.queue_families.find(queue);
        presenting != device.queue_families.end() && presenting->second == device.screenshot_queue_family) {
        copy_queue = queue;
    }
    // A submission needs one stage mask for each wait semaphore. With no semaphores the vector is
    // empty and the pointer is not read.
    const std::vector<VkPipelineStageFlags> wait_stages(present_info.waitSemaphoreCount,
                                                        VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    // The copy waits on the application's semaphores in place of the present, so the blit reads
    // the finished frame.
    submit.waitSemaphoreCount = present_info.waitSemaphoreCount;
    submit.pWaitSemaphores = present_info.pWaitSemaphores;
    submit.pWaitDstStageMask = wait_stages.data();
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &device.screenshot_command_buffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &device.screenshot_semaphore;
    // On failure present_info has not been touched yet, so the application's present still waits
    // on its own semaphores. The worker is given nothing, as it would wait for a fence that no
    // submission signals.
    if (device.table.vkQueueSubmit(copy_queue, 1, &submit, device.screenshot_fence) != VK_SUCCESS) {
        layer_log(log_error, "Failed to submit screenshot command buffer");
        disable_screenshots(device);
        return;
    }
    // The copy has consumed the original semaphores, and a binary semaphore serves one wait, so
    // the present waits only for the copy. The pointer leads into the device record, which must
    // stay alive until the present has been made.
    present_info.waitSemaphoreCount = 1;
    present_info.pWaitSemaphores = &device.screenshot_semaphore;
    // Handed over only after a successful submission, because the worker begins by waiting on that
    // fence. The worker keeps a pointer to the device, so the record must outlive the task.
    device.worker->submit(write_vk_screenshot, &device);
}

// Runs on the device's worker thread without the lock. It can read the screenshot fields because
// capture_vk_frame() does not start another capture until the worker is idle.
void write_vk_screenshot(void* argument) {
    device_record& device = *static_cast<device_record*>(argument);
    const device_dispatch_table& table = device.table;
    const VkResult waited =
        table.vkWaitForFences(device.device, 1, &device.screenshot_fence, VK_TRUE, fence_timeout_ns);
    if (waited != VK_SUCCESS) {
        // The copy may still run, and the fence is still in use: nothing is
        // read, and the device makes no further captures.
        layer_log(log_error, "Screenshot copy of frame %lld did not finish (result %d); screenshots disabled",
                  static_cast<long long>(device.screenshot_frame), static_cast<int>(waited));
        disable_screenshots_from_worker(device);
        return;
    }
    // Allowed only once the fence has signalled and its submission is complete; the next capture
    // needs it unsignalled again.
    table.vkResetFences(device.device, 1, &device.screenshot_fence);

    // Memory that is not coherent shows the device's writes only once
    // invalidated.
    if ((device.screenshot_memory_host_flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = device.screenshot_memory;
        // The range spans the whole allocation, so neither offset nor size has to be rounded to
        // the device's non-coherent atom size.
        range.offset = 0;
        range.size = VK_WHOLE_SIZE;
        // Without it the host may read stale bytes: nothing is written.
        if (table.vkInvalidateMappedMemoryRanges(device.device, 1, &range) != VK_SUCCESS) {
            layer_log(log_error, "Failed to invalidate screenshot host memory");
            disable_screenshots_from_worker(device);
            return;
        }
    }

    const std::string directory = make_screenshot_directory(*device.config);
    const std::uint32_t width = device.screenshot_width;
    const std::uint32_t height = device.screenshot_height;
    // The BMP writer is given no row pitch, so it can only be used when rows are tightly packed.
    // Padded rows go to the PNG writer, which is told the pitch, whatever the compression setting
    // says.
    const bool png = device.config->compress_img || device.screenshot_row_pitch != std::uint64_t{width} * 4;
    const std::string path =
        screenshot_file_name(directory, reinterpret_cast<std::uint64_t>(device.device), device.generation,
                             screenshot_api::vulkan, device.screenshot_frame, png);
    layer_log(log_debug, "Writing screenshot file: %s", path.c_str());
    if (png) {
        write_screenshot_png(path.c_str(), width, height, static_cast<std::uint32_t>(device.screenshot_row_pitch),
                             false, device.screenshot_pixels);
    } else {
        write_screenshot_bmp(path.c_str(), width, height, false, device.screenshot_pixels);
    }
}

}  // namespace tarnix::vulkan
