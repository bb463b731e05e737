// What the loader sees of the layer: the six exports, the two lookups and the
// table of intercepted device-level functions.

#include <atomic>
#include <cstring>

#include "layers/vulkan/vulkan_layer.h"

// Answers the loader's queries and hands out hooks that count work or track objects before passing
// calls on. A lookup export asks the next layer first and returns a hook mostly where that layer
// knows the function too. Hooks find their record in process-wide maps guarded by one mutex, which
// is released before forwarding. Counting hooks also keep a per-thread memory of the last command
// buffer, which a generation number invalidates. Records have to be stored by CreateInstance or
// CreateDevice before a handle can be looked up.
#define TARNIX_EXPORT extern "C" __attribute__((visibility("default")))

namespace tarnix::vulkan {

namespace {

// The lock guards the three maps. Members are destroyed in reverse order, so device records, which
// point to their instance's record, go before the instance records.
struct layer_state {
    std::mutex lock;
    std::unordered_map<dispatch_key, std::unique_ptr<instance_record>> instances;
    std::unordered_map<dispatch_key, std::unique_ptr<device_record>> devices;
    std::unordered_map<std::uint64_t, std::uint32_t> generations;
};

// Created on first use, so static initialisers elsewhere can call it whatever order they run in.
// The object is on the heap, which leaves its end to the owner below.
layer_state& state() {
    static layer_state* const instance = new layer_state;
    return *instance;
}

// Destroys the maps, with every record left in them, when the library is
// unloaded.
struct layer_state_owner {
    // Creates the state at load time at the latest. Once the destructor has run, state() still
    // returns the old address, so nothing may use the maps after that.
    layer_state_owner() { state(); }
    ~layer_state_owner() { delete &state(); }
} state_owner;

// The structure starts zeroed and each copy stops one byte short of the array, so even a name that
// is too long ends with a null.
VkLayerProperties layer_properties() {
    VkLayerProperties properties{};
    std::strncpy(properties.layerName, layer_name, sizeof properties.layerName - 1);
    properties.specVersion = layer_spec_version;
    properties.implementationVersion = layer_implementation_version;
    std::strncpy(properties.description, layer_description, sizeof properties.description - 1);
    return properties;
}

// Vulkan's two-call pattern for exactly one entry. A null array asks for the count, a capacity of
// 0 gives VK_INCOMPLETE, and a capacity of 5 writes one entry and sets the count to 1.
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

// Speaks only for this layer, which offers no extensions: its own name gives a count of 0. A null
// or different name is refused, and the count is then left as it was.
VkResult enumerate_extension_properties(const char* layer, std::uint32_t* count) {
    if (layer == nullptr || std::strcmp(layer, layer_name) != 0) {
        return VK_ERROR_LAYER_NOT_PRESENT;
    }
    *count = 0;
    return VK_SUCCESS;
}

// Moves on whenever a command buffer or device record may go away, so that a
// thread's remembered lookup is never used after that.
std::atomic<std::uint64_t> recording_generation{1};

// The command buffer a thread last recorded into, with its record and its
// device's functions, valid while recording_generation stays at `generation`.
// Vulkan lets only one thread at a time record into a command buffer, so the
// counts of the remembered record are written without the lock; they are
// read at submit, which the application orders after the recording.
struct recording_lookup {
    // Starts at 0 while the global counter starts at 1, so a thread's unused entry does not pass
    // for a valid one.
    std::uint64_t generation = 0;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    command_buffer_record* record = nullptr;
    const device_dispatch_table* table = nullptr;
};
// One per thread, so reading and replacing it needs no lock.
thread_local recording_lookup last_recording;

// A recording hook that counts one unit of work before forwarding. Threads
// recording into their own command buffers do not contend: after the first
// call into a buffer, the lock is taken again only when records went away.
template <typename Pfn, auto Member, auto Counter>
struct counting;

// Splits the function pointer type so that `call` has exactly the signature the application
// expects. For vkCmdDraw, Rest is four 32-bit integers, Member selects vkCmdDraw in the table and
// Counter selects draw_calls.
template <typename... Rest, auto Member, auto Counter>
struct counting<void(VKAPI_PTR*)(VkCommandBuffer, Rest...), Member, Counter> {
    static VKAPI_ATTR void VKAPI_CALL call(VkCommandBuffer buffer, Rest... rest) {
        recording_lookup& last = last_recording;
        // Both must match: a freed command buffer's handle may be reused, and then only the
        // generation shows that the remembered pointers are stale. The acquire load pairs with the
        // release in forget_recording_lookups.
        if (last.buffer == buffer && last.generation == recording_generation.load(std::memory_order_acquire)) {
            ++(last.record->counts.*Counter);
            (last.table->*Member)(buffer, rest...);
            return;
        }
        void(VKAPI_PTR * next)(VkCommandBuffer, Rest...) = nullptr;
        {
            // The next function is copied out under the lock and called after its release, so a
            // slow driver call does not hold up other threads.
            std::lock_guard<std::mutex> hold(layer_lock());
            device_record* record = find_device(buffer);
            if (record == nullptr) {
                return;
            }
            next = record->table.*Member;
            auto found = record->command_buffers.find(buffer);
            // A command buffer without a record is still forwarded, but neither counted nor
            // remembered, so its next call comes through here again.
            if (found != record->command_buffers.end()) {
                ++(found->second->counts.*Counter);
                last = recording_lookup{recording_generation.load(std::memory_order_relaxed), buffer, found->second,
                                        &record->table};
            }
        }
        next(buffer, rest...);
    }
};

// One name supplies the pointer type, the table member and thereby the function to forward to, so
// a hook cannot be paired with a table entry of another signature without a compile error.
#define TARNIX_COUNT(name, counter)                                                              \
    reinterpret_cast<PFN_vkVoidFunction>(                                                        \
        &counting<PFN_##name, &device_dispatch_table::name, &work_counts::counter>::call)
#define TARNIX_OWN(function) reinterpret_cast<PFN_vkVoidFunction>(&function)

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

// Core and KHR names of one command have separate entries that share a counter. Each forwards to
// its own table member, because a driver may offer only one of the two.
const named_function device_hooks[] = {
    {"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(&::vkGetDeviceProcAddr)},
    {"vkAllocateCommandBuffers", TARNIX_OWN(AllocateCommandBuffers)},
    {"vkBeginCommandBuffer", TARNIX_OWN(BeginCommandBuffer)},
    {"vkResetCommandBuffer", TARNIX_OWN(ResetCommandBuffer)},
    {"vkCmdBeginRenderPass", TARNIX_COUNT(vkCmdBeginRenderPass, render_passes)},
    {"vkCmdBeginRenderPass2", TARNIX_COUNT(vkCmdBeginRenderPass2, render_passes)},
    {"vkCmdBeginRenderPass2KHR", TARNIX_COUNT(vkCmdBeginRenderPass2KHR, render_passes)},
    {"vkCmdBeginRendering", TARNIX_COUNT(vkCmdBeginRendering, render_passes)},
    {"vkCmdBeginRenderingKHR", TARNIX_COUNT(vkCmdBeginRenderingKHR, render_passes)},
    {"vkCmdDispatch", TARNIX_COUNT(vkCmdDispatch, dispatches)},
    {"vkCmdDispatchBase", TARNIX_COUNT(vkCmdDispatchBase, dispatches)},
    {"vkCmdDispatchBaseKHR", TARNIX_COUNT(vkCmdDispatchBaseKHR, dispatches)},
    {"vkCmdDispatchIndirect", TARNIX_COUNT(vkCmdDispatchIndirect, dispatches)},
    {"vkCmdDraw", TARNIX_COUNT(vkCmdDraw, draw_calls)},
    {"vkCmdDrawIndexed", TARNIX_COUNT(vkCmdDrawIndexed, draw_calls)},
    {"vkCmdDrawIndexedIndirect", TARNIX_COUNT(vkCmdDrawIndexedIndirect, draw_calls)},
    {"vkCmdDrawIndexedIndirectCount", TARNIX_COUNT(vkCmdDrawIndexedIndirectCount, draw_calls)},
    {"vkCmdDrawIndexedIndirectCountKHR", TARNIX_COUNT(vkCmdDrawIndexedIndirectCountKHR, draw_calls)},
    {"vkCmdDrawIndirect", TARNIX_COUNT(vkCmdDrawIndirect, draw_calls)},
    {"vkCmdDrawIndirectByteCountEXT", TARNIX_COUNT(vkCmdDrawIndirectByteCountEXT, draw_calls)},
    {"vkCmdDrawIndirectCount", TARNIX_COUNT(vkCmdDrawIndirectCount, draw_calls)},
    {"vkCmdDrawIndirectCountKHR", TARNIX_COUNT(vkCmdDrawIndirectCountKHR, draw_calls)},
    {"vkCmdTraceRaysKHR", TARNIX_COUNT(vkCmdTraceRaysKHR, trace_rays)},
    {"vkCmdTraceRaysIndirectKHR", TARNIX_COUNT(vkCmdTraceRaysIndirectKHR, trace_rays)},
    {"vkCmdTraceRaysIndirect2KHR", TARNIX_COUNT(vkCmdTraceRaysIndirect2KHR, trace_rays)},
    {"vkCmdExecuteCommands", TARNIX_OWN(CmdExecuteCommands)},
    {"vkCreateCommandPool", TARNIX_OWN(CreateCommandPool)},
    {"vkDestroyCommandPool", TARNIX_OWN(DestroyCommandPool)},
    {"vkResetCommandPool", TARNIX_OWN(ResetCommandPool)},
    {"vkFreeCommandBuffers", TARNIX_OWN(FreeCommandBuffers)},
    {"vkQueueSubmit", TARNIX_OWN(QueueSubmit)},
    {"vkQueuePresentKHR", TARNIX_OWN(QueuePresentKHR)},
    {"vkCreateSwapchainKHR", TARNIX_OWN(CreateSwapchainKHR)},
    {"vkDestroySwapchainKHR", TARNIX_OWN(DestroySwapchainKHR)},
    {"vkDestroyDevice", reinterpret_cast<PFN_vkVoidFunction>(&DestroyDevice)},
};

// Adding or removing a hook stops the build until this number is changed as well.
static_assert(std::size(device_hooks) == 35);

// Compares whole names, so vkCmdDraw does not match vkCmdDrawIndexed. The name must not be null.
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
// Call this before a remembered record is freed. Raising the number invalidates the lookups of all
// threads at once, without touching their thread-local data.
void forget_recording_lookups() {
    recording_generation.fetch_add(1, std::memory_order_release);
}
// The reference is handed out without locking, so the caller must hold layer_lock for as long as
// it uses the map or an iterator into it.
std::unordered_map<dispatch_key, std::unique_ptr<instance_record>>& instance_records() {
    return state().instances;
}
std::unordered_map<dispatch_key, std::unique_ptr<device_record>>& device_records() {
    return state().devices;
}
// DestroyDevice leaves these entries in place; that is how a later device with the same handle
// value gets a higher number.
std::unordered_map<std::uint64_t, std::uint32_t>& device_generations() {
    return state().generations;
}

PFN_vkVoidFunction find_device_hook(const char* name) {
    return find_in(std::begin(device_hooks), std::end(device_hooks), name);
}

// Expands to one lookup per listed function, using the member name as the string. A function the
// next layer lacks is stored as null, which is why optional ones are tested before use.
void fill_instance_table(instance_dispatch_table& table, VkInstance instance, PFN_vkGetInstanceProcAddr next) {
#define TARNIX_FETCH(name) table.name = reinterpret_cast<PFN_##name>(next(instance, #name));
    TARNIX_INSTANCE_FUNCTIONS(TARNIX_FETCH)
#undef TARNIX_FETCH
}

// Must be given the next layer's lookup, not this layer's export: that would store our own hooks
// in the table, and they would end up calling themselves.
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

// For an instance without a record the result is null, even for hooked names.
TARNIX_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    PFN_vkVoidFunction next = nullptr;
    if (instance != VK_NULL_HANDLE) {
        PFN_vkGetInstanceProcAddr next_lookup = nullptr;
        {
            // The lock covers only the record lookup. The next layer is called without it, so it
            // may call back into this layer.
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
    // Without an instance there is nobody to ask, so hooks are given out by name alone. With one,
    // a hook is returned only if the next layer has the function too.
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
            // Taken from the table because CreateDevice filled it through the next layer, so this
            // lookup continues down the chain instead of returning here.
            next_lookup = record->table.vkGetDeviceProcAddr;
        }
    }
    PFN_vkVoidFunction next = next_lookup != nullptr ? next_lookup(device, name) : nullptr;
    // A function that the device does not offer, such as vkCmdTraceRaysKHR without its extension,
    // stays null. Returning the hook would make it look available although there is nothing to
    // forward to.
    if (next != nullptr) {
        if (PFN_vkVoidFunction hook = find_device_hook(name)) {
            return hook;
        }
    }
    return next;
}
