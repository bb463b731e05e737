// GPU memory reported by the driver: object categories and the two callbacks
// that keep a running byte count per category.

#include "layers/common/layer_log.h"
#include "layers/vulkan/vulkan_layer.h"

namespace tarnix::vulkan {

namespace {
// Shader objects; newer than the headers this builds with.
constexpr auto object_type_shader = static_cast<VkObjectType>(1000482000);
}  // namespace

// Folds the Vulkan object types into a smaller set of categories, each named by one of its own
// member types. A fence, for example, comes back as VK_OBJECT_TYPE_SEMAPHORE, which
// object_category_name() shows as "Synchronization". A new category returned here needs a case
// there too, or it is shown as "Other".
object_category categorize_object_type(VkObjectType type) {
    // Switching on the integer lets object_type_shader, a cast number and not an enumerator from
    // the headers, stand as an ordinary case label.
    switch (static_cast<std::int64_t>(type)) {
    case VK_OBJECT_TYPE_INSTANCE:
        return VK_OBJECT_TYPE_INSTANCE;
    case VK_OBJECT_TYPE_PHYSICAL_DEVICE:
    case VK_OBJECT_TYPE_DEVICE:
        return VK_OBJECT_TYPE_DEVICE;
    case VK_OBJECT_TYPE_QUEUE:
        return VK_OBJECT_TYPE_QUEUE;
    case VK_OBJECT_TYPE_SEMAPHORE:
    case VK_OBJECT_TYPE_FENCE:
    case VK_OBJECT_TYPE_EVENT:
        return VK_OBJECT_TYPE_SEMAPHORE;
    case VK_OBJECT_TYPE_COMMAND_BUFFER:
    case VK_OBJECT_TYPE_COMMAND_POOL:
        return VK_OBJECT_TYPE_COMMAND_BUFFER;
    case VK_OBJECT_TYPE_DEVICE_MEMORY:
        return VK_OBJECT_TYPE_DEVICE_MEMORY;
    case VK_OBJECT_TYPE_BUFFER:
    case VK_OBJECT_TYPE_BUFFER_VIEW:
        return VK_OBJECT_TYPE_BUFFER;
    case VK_OBJECT_TYPE_IMAGE:
    case VK_OBJECT_TYPE_IMAGE_VIEW:
    // Render passes, samplers, framebuffers and surfaces are counted with images, while swapchains
    // and displays have a category of their own further down.
    case VK_OBJECT_TYPE_RENDER_PASS:
    case VK_OBJECT_TYPE_SAMPLER:
    case VK_OBJECT_TYPE_FRAMEBUFFER:
    case VK_OBJECT_TYPE_SURFACE_KHR:
        return VK_OBJECT_TYPE_IMAGE;
    case VK_OBJECT_TYPE_QUERY_POOL:
        return VK_OBJECT_TYPE_QUERY_POOL;
    case VK_OBJECT_TYPE_SHADER_MODULE:
    case VK_OBJECT_TYPE_PIPELINE_CACHE:
    case VK_OBJECT_TYPE_PIPELINE_LAYOUT:
    case VK_OBJECT_TYPE_PIPELINE:
    case object_type_shader:
        return VK_OBJECT_TYPE_PIPELINE;
    case VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT:
    case VK_OBJECT_TYPE_DESCRIPTOR_POOL:
    case VK_OBJECT_TYPE_DESCRIPTOR_SET:
    case VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE:
        return VK_OBJECT_TYPE_DESCRIPTOR_SET;
    case VK_OBJECT_TYPE_SWAPCHAIN_KHR:
    case VK_OBJECT_TYPE_DISPLAY_KHR:
    case VK_OBJECT_TYPE_DISPLAY_MODE_KHR:
        return VK_OBJECT_TYPE_SWAPCHAIN_KHR;
    case VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR:
    case VK_OBJECT_TYPE_MICROMAP_EXT:
        return VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR;
    // Types not listed above share one bucket, so their bytes are still counted.
    default:
        return VK_OBJECT_TYPE_UNKNOWN;
    }
}

// Expects a value that categorize_object_type() returned. A raw type that does not stand for its
// group, such as VK_OBJECT_TYPE_IMAGE_VIEW, ends up as "Other".
const char* object_category_name(object_category category) {
    switch (category) {
    case VK_OBJECT_TYPE_INSTANCE:
        return "Instance";
    case VK_OBJECT_TYPE_DEVICE:
        return "Device";
    case VK_OBJECT_TYPE_QUEUE:
        return "Queue";
    case VK_OBJECT_TYPE_SEMAPHORE:
        return "Synchronization";
    case VK_OBJECT_TYPE_COMMAND_BUFFER:
        return "Command buffer";
    case VK_OBJECT_TYPE_DEVICE_MEMORY:
        return "Device memory";
    case VK_OBJECT_TYPE_BUFFER:
        return "Buffer";
    case VK_OBJECT_TYPE_IMAGE:
        return "Image";
    case VK_OBJECT_TYPE_QUERY_POOL:
        return "Query";
    case VK_OBJECT_TYPE_PIPELINE:
        return "Pipeline";
    case VK_OBJECT_TYPE_DESCRIPTOR_SET:
        return "Descriptor";
    case VK_OBJECT_TYPE_SWAPCHAIN_KHR:
        return "Window system";
    case VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR:
        return "Acceleration structure";
    default:
        return "Other";
    }
}

// Adds the size of a reported allocation to its category and takes it off again on the free. The
// count balances only if the driver reports the same object type and size both times. user_data
// must point to a live memory_tally, since it is cast without a check of its type.
VKAPI_ATTR void VKAPI_CALL deviceMemoryReportCallback(const VkDeviceMemoryReportCallbackDataEXT* data,
                                                      void* user_data) {
    if (user_data == nullptr) {
        layer_log(log_error, "No user data in deviceMemoryReportCallback");
        return;
    }
    // A chained structure is logged but does not stop the event from being counted.
    if (data->pNext != nullptr) {
        layer_log(log_error, "Unhandled chain in deviceMemoryReportCallback");
    }
    auto* tally = static_cast<memory_tally*>(user_data);
    const object_category category = categorize_object_type(data->objectType);
    // Reports can arrive on several threads at once, and each update is a read followed by a
    // write, so the byte counts change only under the tally's mutex.
    std::lock_guard<std::mutex> hold(tally->mutex);
    switch (data->type) {
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT:
        // An allocation of 65536 bytes raises the category by 65536, and its free brings it back
        // to where it was.
        tally->bytes[category] += static_cast<std::int64_t>(data->size);
        break;
    case VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT:
        tally->bytes[category] -= static_cast<std::int64_t>(data->size);
        break;
    // Imports, unimports and failed allocations leave the counts unchanged.
    default:
        break;
    }
}

// Counts address ranges as they are bound and unbound, using the binding structure chained to the
// message for the size and the message's first object for the category.
VKAPI_ATTR VkBool32 VKAPI_CALL debugUtilsCallback(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data) {
    if (user_data == nullptr) {
        layer_log(log_error, "No user data in debugUtilsCallback");
        return VK_FALSE;
    }
    const VkDeviceAddressBindingCallbackDataEXT* binding = nullptr;
    // The order of a pNext chain is not fixed, so each item's sType is tested until the binding
    // data turns up; only then is the cast to the larger structure valid.
    for (auto* item = static_cast<const VkBaseInStructure*>(data->pNext); item != nullptr; item = item->pNext) {
        if (item->sType == VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT) {
            binding = reinterpret_cast<const VkDeviceAddressBindingCallbackDataEXT*>(item);
            break;
        }
    }
    if (binding == nullptr) {
        layer_log(log_error, "No device_address_binding data in debugUtilsCallback");
        return VK_FALSE;
    }
    // A message with no object keeps this value, and its bytes are still counted, under the
    // unknown category.
    VkObjectType type = VK_OBJECT_TYPE_UNKNOWN;
    if (data->objectCount == 0 || data->pObjects == nullptr) {
        layer_log(log_error, "No object tag in debugUtilsCallback");
    } else {
        if (data->objectCount > 1) {
            layer_log(log_error, "Multiple object tag in debugUtilsCallback");
        }
        type = data->pObjects[0].objectType;
    }
    const object_category category = categorize_object_type(type);
    // Bindings of device and device memory objects are not added here; deviceMemoryReportCallback
    // does count those two categories.
    if (category == VK_OBJECT_TYPE_DEVICE || category == VK_OBJECT_TYPE_DEVICE_MEMORY) {
        return VK_FALSE;
    }
    auto* tally = static_cast<memory_tally*>(user_data);
    std::lock_guard<std::mutex> hold(tally->mutex);
    if (binding->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT) {
        tally->bytes[category] += static_cast<std::int64_t>(binding->size);
    } else if (binding->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT) {
        tally->bytes[category] -= static_cast<std::int64_t>(binding->size);
    }
    // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask for it
    // to be aborted.
    return VK_FALSE;
}

}  // namespace tarnix::vulkan
