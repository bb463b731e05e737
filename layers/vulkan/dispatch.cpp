// What the loader sees of the layer: the six exports, the two lookups and the
// table of intercepted device-level functions.

#include <cstring>
#include <type_traits>

#include "layers/vulkan/vulkan_layer.h"

#define TARNIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarnix::vulkan {

namespace {

struct layer_state {
    std::mutex lock;
    std::unordered_map<dispatch_key, std::unique_ptr<instance_record>> instances;
    std::unordered_map<dispatch_key, std::unique_ptr<device_record>> devices;
    std::unordered_map<std::uint64_t, std::uint32_t> generations;
};

layer_state& state() {
    static layer_state* const instance = new layer_state;
    return *instance;
}

// Destroys the maps, with every record left in them, when the library is
// unloaded.
struct layer_state_owner {
    layer_state_owner() { state(); }
    ~layer_state_owner() { delete &state(); }
} state_owner;

VkLayerProperties layer_properties() {
    VkLayerProperties properties{};
    std::strncpy(properties.layerName, layer_name, sizeof properties.layerName - 1);
    properties.specVersion = layer_spec_version;
    properties.implementationVersion = layer_implementation_version;
    std::strncpy(properties.description, layer_description, sizeof properties.description - 1);
    return properties;
}

VkResult enumerate_layer_properties(std::uint32_t* count, VkLayerProperties* properties) {
    if (properties == nullptr) {
        *count = 1;
        return VK_SUCCESS;
    }
    if (*count == 0) {
        return VK_INCOMPLETE;
    }
    properties[0] = layer_properties();
    *count = 1;
    return VK_SUCCESS;
}

VkResult enumerate_extension_properties(const char* layer, std::uint32_t* count) {
    if (layer == nullptr || std::strcmp(layer, layer_name) != 0) {
        return VK_ERROR_LAYER_NOT_PRESENT;
    }
    *count = 0;
    return VK_SUCCESS;
}

// A device-level hook whose own work lives elsewhere only forwards: it looks
// its device up under the lock and calls the next layer's entry.
template <typename Pfn, auto Member>
struct forward;

template <typename R, typename First, typename... Rest, auto Member>
struct forward<R(VKAPI_PTR*)(First, Rest...), Member> {
    static VKAPI_ATTR R VKAPI_CALL call(First first, Rest... rest) {
        R(VKAPI_PTR * next)(First, Rest...) = nullptr;
        {
            std::lock_guard<std::mutex> hold(layer_lock());
            if (device_record* record = find_device(first)) {
                next = record->table.*Member;
            }
        }
        if (next == nullptr) {
            // A handle the layer never saw: invalid use, nothing to forward to.
            if constexpr (std::is_same_v<R, VkResult>) {
                return VK_ERROR_INITIALIZATION_FAILED;
            } else {
                return;
            }
        }
        return next(first, rest...);
    }
};

#define TARNIX_FORWARD(name) \
    reinterpret_cast<PFN_vkVoidFunction>(&forward<PFN_##name, &device_dispatch_table::name>::call)

struct named_function {
    const char* name;
    PFN_vkVoidFunction function;
};

const named_function instance_hooks[] = {
    {"vkGetInstanceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(&::vkGetInstanceProcAddr)},
    {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(&CreateInstance)},
    {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(&DestroyInstance)},
    {"vkCreateDevice", reinterpret_cast<PFN_vkVoidFunction>(&CreateDevice)},
};

const named_function device_hooks[] = {
    {"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(&::vkGetDeviceProcAddr)},
    {"vkAllocateCommandBuffers", TARNIX_FORWARD(vkAllocateCommandBuffers)},
    {"vkBeginCommandBuffer", TARNIX_FORWARD(vkBeginCommandBuffer)},
    {"vkResetCommandBuffer", TARNIX_FORWARD(vkResetCommandBuffer)},
    {"vkCmdBeginRenderPass", TARNIX_FORWARD(vkCmdBeginRenderPass)},
    {"vkCmdBeginRenderPass2", TARNIX_FORWARD(vkCmdBeginRenderPass2)},
    {"vkCmdBeginRenderPass2KHR", TARNIX_FORWARD(vkCmdBeginRenderPass2KHR)},
    {"vkCmdBeginRendering", TARNIX_FORWARD(vkCmdBeginRendering)},
    {"vkCmdBeginRenderingKHR", TARNIX_FORWARD(vkCmdBeginRenderingKHR)},
    {"vkCmdDispatch", TARNIX_FORWARD(vkCmdDispatch)},
    {"vkCmdDispatchBase", TARNIX_FORWARD(vkCmdDispatchBase)},
    {"vkCmdDispatchBaseKHR", TARNIX_FORWARD(vkCmdDispatchBaseKHR)},
    {"vkCmdDispatchIndirect", TARNIX_FORWARD(vkCmdDispatchIndirect)},
    {"vkCmdDraw", TARNIX_FORWARD(vkCmdDraw)},
    {"vkCmdDrawIndexed", TARNIX_FORWARD(vkCmdDrawIndexed)},
    {"vkCmdDrawIndexedIndirect", TARNIX_FORWARD(vkCmdDrawIndexedIndirect)},
    {"vkCmdDrawIndexedIndirectCount", TARNIX_FORWARD(vkCmdDrawIndexedIndirectCount)},
    {"vkCmdDrawIndexedIndirectCountKHR", TARNIX_FORWARD(vkCmdDrawIndexedIndirectCountKHR)},
    {"vkCmdDrawIndirect", TARNIX_FORWARD(vkCmdDrawIndirect)},
    {"vkCmdDrawIndirectByteCountEXT", TARNIX_FORWARD(vkCmdDrawIndirectByteCountEXT)},
    {"vkCmdDrawIndirectCount", TARNIX_FORWARD(vkCmdDrawIndirectCount)},
    {"vkCmdDrawIndirectCountKHR", TARNIX_FORWARD(vkCmdDrawIndirectCountKHR)},
    {"vkCmdTraceRaysKHR", TARNIX_FORWARD(vkCmdTraceRaysKHR)},
    {"vkCmdTraceRaysIndirectKHR", TARNIX_FORWARD(vkCmdTraceRaysIndirectKHR)},
    {"vkCmdTraceRaysIndirect2KHR", TARNIX_FORWARD(vkCmdTraceRaysIndirect2KHR)},
    {"vkCmdExecuteCommands", TARNIX_FORWARD(vkCmdExecuteCommands)},
    {"vkCreateCommandPool", TARNIX_FORWARD(vkCreateCommandPool)},
    {"vkDestroyCommandPool", TARNIX_FORWARD(vkDestroyCommandPool)},
    {"vkResetCommandPool", TARNIX_FORWARD(vkResetCommandPool)},
    {"vkFreeCommandBuffers", TARNIX_FORWARD(vkFreeCommandBuffers)},
    {"vkQueueSubmit", TARNIX_FORWARD(vkQueueSubmit)},
    {"vkQueuePresentKHR", TARNIX_FORWARD(vkQueuePresentKHR)},
    {"vkCreateSwapchainKHR", TARNIX_FORWARD(vkCreateSwapchainKHR)},
    {"vkDestroySwapchainKHR", TARNIX_FORWARD(vkDestroySwapchainKHR)},
    {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&DestroyDevice)},
};

static_assert(std::size(device_hooks) == 35);

PFN_vkVoidFunction find_in(const named_function* begin, const named_function* end, const char* name) {
    for (const named_function* entry = begin; entry != end; ++entry) {
        if (std::strcmp(entry->name, name) == 0) {
            return entry->function;
        }
    }
    return nullptr;
}

}  // namespace

std::mutex& layer_lock() {
    return state().lock;
}
std::unordered_map<dispatch_key, std::unique_ptr<instance_record>>& instance_records() {
    return state().instances;
}
std::unordered_map<dispatch_key, std::unique_ptr<device_record>>& device_records() {
    return state().devices;
}
std::unordered_map<std::uint64_t, std::uint32_t>& device_generations() {
    return state().generations;
}

PFN_vkVoidFunction find_device_hook(const char* name) {
    return find_in(std::begin(device_hooks), std::end(device_hooks), name);
}

void fill_instance_table(instance_dispatch_table& table, VkInstance instance, PFN_vkGetInstanceProcAddr next) {
#define TARNIX_FETCH(name) table.name = reinterpret_cast<PFN_##name>(next(instance, #name));
    TARNIX_INSTANCE_FUNCTIONS(TARNIX_FETCH)
#undef TARNIX_FETCH
}

void fill_device_table(device_dispatch_table& table, VkDevice device, PFN_vkGetDeviceProcAddr next) {
#define TARNIX_FETCH(name) table.name = reinterpret_cast<PFN_##name>(next(device, #name));
    TARNIX_DEVICE_FUNCTIONS(TARNIX_FETCH)
#undef TARNIX_FETCH
}

}  // namespace tarnix::vulkan

using namespace tarnix::vulkan;

TARNIX_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateInstanceLayerProperties(std::uint32_t* count,
                                                                                VkLayerProperties* properties) {
    return enumerate_layer_properties(count, properties);
}

TARNIX_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateDeviceLayerProperties(VkPhysicalDevice,
                                                                              std::uint32_t* count,
                                                                              VkLayerProperties* properties) {
    return enumerate_layer_properties(count, properties);
}

TARNIX_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateInstanceExtensionProperties(const char* layer,
                                                                                    std::uint32_t* count,
                                                                                    VkExtensionProperties*) {
    return enumerate_extension_properties(layer, count);
}

TARNIX_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkEnumerateDeviceExtensionProperties(VkPhysicalDevice, const char* layer,
                                                                                  std::uint32_t* count,
                                                                                  VkExtensionProperties*) {
    return enumerate_extension_properties(layer, count);
}

TARNIX_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    PFN_vkVoidFunction next = nullptr;
    if (instance != VK_NULL_HANDLE) {
        PFN_vkGetInstanceProcAddr next_lookup = nullptr;
        {
            std::lock_guard<std::mutex> hold(layer_lock());
            if (instance_record* record = find_instance(instance)) {
                next_lookup = record->next_get_instance_proc_addr;
                instance = record->instance;
            }
        }
        if (next_lookup != nullptr) {
            next = next_lookup(instance, name);
        }
    }
    const bool allowed = instance == VK_NULL_HANDLE || next != nullptr;
    if (allowed) {
        if (PFN_vkVoidFunction own = find_in(std::begin(instance_hooks), std::end(instance_hooks), name)) {
            return own;
        }
        if (PFN_vkVoidFunction hook = find_device_hook(name)) {
            return hook;
        }
    }
    return next;
}

TARNIX_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    PFN_vkGetDeviceProcAddr next_lookup = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        if (device_record* record = find_device(device)) {
            next_lookup = record->table.vkGetDeviceProcAddr;
        }
    }
    PFN_vkVoidFunction next = next_lookup != nullptr ? next_lookup(device, name) : nullptr;
    if (next != nullptr) {
        if (PFN_vkVoidFunction hook = find_device_hook(name)) {
            return hook;
        }
    }
    return next;
}
