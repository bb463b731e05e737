// Instance and device creation: linking into the loader's chain, the
// extensions through which the driver reports GPU memory, and the records.

#include <cstring>
#include <string>
#include <vector>

#include "layers/common/layer_log.h"
#include "layers/vulkan/vulkan_layer.h"

namespace tarnix::vulkan {

namespace {

// Creation finds the loader's link element in the pNext chain, takes the next layer's lookup
// function from it, moves the link on and calls the next create function with a longer extension
// list. Only after that call succeeds is a record built and stored in the shared map under
// layer_lock. A record owns the memory_tally whose address the driver's callbacks receive, so it
// has to outlive the Vulkan object. Destruction therefore takes the record out of the map,
// destroys the Vulkan objects through its table and frees the record last. CreateDevice also needs
// the record that CreateInstance stored for the parent instance.
constexpr const char* debug_utils_name = "VK_EXT_debug_utils";
constexpr const char* memory_report_name = "VK_EXT_device_memory_report";
constexpr const char* binding_report_name = "VK_EXT_device_address_binding_report";

// Matching sType alone is not enough, because the loader uses one sType for several kinds of
// element and tells them apart by `function`. The const is cast away because the callers must
// advance pLayerInfo in place for the next layer. Gives null when the chain is empty or has no
// link element.
template <typename Info>
Info* find_link(const void* chain, VkStructureType type) {
    for (auto* item = static_cast<const VkBaseInStructure*>(chain); item != nullptr; item = item->pNext) {
        if (item->sType == type) {
            auto* info = reinterpret_cast<Info*>(const_cast<VkBaseInStructure*>(item));
            if (info->function == VK_LAYER_LINK_INFO) {
                return info;
            }
        }
    }
    return nullptr;
}

// Looks for the same sType as the device link but for the other `function` value, so one chain can
// hold both elements and each search skips the other's. Nothing is written through this one, so it
// stays const.
const VkLayerDeviceCreateInfo* find_loader_callback(const void* chain) {
    for (auto* item = static_cast<const VkBaseInStructure*>(chain); item != nullptr; item = item->pNext) {
        if (item->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO) {
            auto* info = reinterpret_cast<const VkLayerDeviceCreateInfo*>(item);
            if (info->function == VK_LOADER_DATA_CALLBACK) {
                return info;
            }
        }
    }
    return nullptr;
}

// Compares the text, since the application's string and our constant are different pointers even
// for the same extension. Null entries are skipped because strcmp must not see them.
bool contains_name(const std::vector<const char*>& names, const char* wanted) {
    for (const char* name : names) {
        if (name != nullptr && std::strcmp(name, wanted) == 0) {
            return true;
        }
    }
    return false;
}

std::string category_display_name(std::uint32_t category) {
    return object_category_name(category);
}

// The annotations name the memory counters by these categories.
struct category_names_installer {
    // Runs during static initialisation, when the library is loaded, so the names are in place
    // before the loader can call any entry point.
    category_names_installer() { set_category_names(category_display_name); }
} category_names;

}  // namespace

// The explicit resets fix the release order whatever order the members are declared in. The
// annotations were created from the config, so the config goes after them.
instance_record::~instance_record() {
    bound_memory.reset();
    annotations.reset();
    config.reset();
}

// As for the instance, the config outlives the annotations created from it. The worker goes last;
// DestroyDevice has already waited for it to be idle by then.
device_record::~device_record() {
    device_memory.reset();
    annotations.reset();
    config.reset();
    worker.reset();
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* create_info,
                                              const VkAllocationCallbacks* allocator, VkInstance* instance) {
    auto* link = find_link<VkLayerInstanceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
    if (link == nullptr || link->u.pLayerInfo == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The element is remembered because pLayerInfo is overwritten below, and the retry has to
    // compute the following element from the same starting point.
    VkLayerInstanceLink* const start = link->u.pLayerInfo;
    const PFN_vkGetInstanceProcAddr next_gipa = start->pfnNextGetInstanceProcAddr;
    // No instance exists yet, so the lookup is made with a null handle, which Vulkan permits for
    // vkCreateInstance.
    auto next_create = reinterpret_cast<PFN_vkCreateInstance>(next_gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (next_create == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }

    // A shallow copy: only the extension count and array are replaced, while pNext still points at
    // the application's chain. That is why advancing the link below is seen by the next layer
    // through either structure.
    VkInstanceCreateInfo copy = *create_info;
    std::vector<const char*> extensions(create_info->ppEnabledExtensionNames,
                                        create_info->ppEnabledExtensionNames + create_info->enabledExtensionCount);
    layer_log(log_debug, "Enabling VK_EXT_debug_utils");
    // An application that already enables the extension keeps its list unchanged, so the name is
    // not passed twice.
    if (!contains_name(extensions, debug_utils_name)) {
        extensions.push_back(debug_utils_name);
    }
    copy.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    copy.ppEnabledExtensionNames = extensions.data();
    // Must happen before the call: the next layer reads pLayerInfo to find its own successor. With
    // a chain of us, B and the driver, B has to see its own element here.
    link->u.pLayerInfo = start->pNext;

    bool debug_utils_missing = false;
    VkResult result = next_create(&copy, allocator, instance);
    if (result != VK_SUCCESS) {
        layer_log(log_debug, "Failed to create instance with VK_EXT_debug_utils, retrying without");
        // The first attempt started from `start`; the next layer may have moved
        // the shared link on, so it is set back to the element that follows
        // ours again (not to ours, which would make the next layer call itself).
        link->u.pLayerInfo = start->pNext;
        // The retry passes the application's own structure, without the added extension. If this
        // fails too, its result is returned and no record has been made.
        result = next_create(create_info, allocator, instance);
        if (result != VK_SUCCESS) {
            return result;
        }
        debug_utils_missing = true;
    }

    // Built only once an instance exists, because the table is filled by asking the next layer for
    // functions of that very handle.
    auto record = std::make_unique<instance_record>();
    record->instance = *instance;
    record->next_get_instance_proc_addr = next_gipa;
    fill_instance_table(record->table, *instance, next_gipa);
    record->config = std::make_unique<layer_config>();
    load_layer_config(*record->config);
    record->annotations =
        instance_annotations::create(reinterpret_cast<std::uint64_t>(*instance), *record->config);

    // The map holds the record by unique_ptr, so its address stays the same when the map grows.
    // This pointer can therefore be used below after the lock is released, as long as the instance
    // is not destroyed meanwhile.
    instance_record* stored = nullptr;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        instance_records().try_emplace(get_dispatch_key(*instance), std::move(record));
    }
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        stored = find_instance(*instance);
    }

    if (debug_utils_missing) {
        layer_log(log_debug, "Instance is missing VK_EXT_debug_utils, complete but there will be no debug messages");
    } else if (stored->table.vkCreateDebugUtilsMessengerEXT == nullptr) {
        layer_log(log_debug,
                  "Instance is missing vkCreateDebugUtilsMessengerEXT, complete but there will be no debug messages");
    } else {
        // The tally is allocated before the messenger because its address becomes pUserData, and
        // the callback may run as soon as the messenger exists. Moving the unique_ptr into the
        // record later does not change that address.
        auto tally = std::make_unique<memory_tally>();
        layer_log(log_debug, "Instance contains vkCreateDebugUtilsMessengerEXT - activating debug utils callback");
        VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
        messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;
        messenger_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT;
        messenger_info.pfnUserCallback = debugUtilsCallback;
        messenger_info.pUserData = tally.get();
        VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
        // A messenger that cannot be created does not fail the instance. The handle is set to
        // null, which DestroyInstance tests before destroying it.
        if (stored->table.vkCreateDebugUtilsMessengerEXT(*instance, &messenger_info, nullptr, &messenger) !=
            VK_SUCCESS) {
            messenger = VK_NULL_HANDLE;
        }
        stored->bound_memory = std::move(tally);
        stored->messenger = messenger;
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
    std::unique_ptr<instance_record> record;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        auto& records = instance_records();
        auto found = records.find(get_dispatch_key(instance));
        if (found == records.end()) {
            return;
        }
        record = std::move(found->second);
        // A messenger is a child of the instance, so it has to go before vkDestroyInstance. It was
        // created without allocation callbacks and is destroyed without them, whatever allocator
        // the application passes for the instance.
        if (record->messenger != VK_NULL_HANDLE && record->table.vkDestroyDebugUtilsMessengerEXT != nullptr) {
            record->table.vkDestroyDebugUtilsMessengerEXT(instance, record->messenger, nullptr);
            record->messenger = VK_NULL_HANDLE;
        }
        records.erase(found);
    }
    // Called after the lock is released, with the record still alive, since the function pointer
    // lives in its table.
    if (record->table.vkDestroyInstance != nullptr) {
        record->table.vkDestroyInstance(instance, allocator);
    }
    record.reset();
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice physical_device, const VkDeviceCreateInfo* create_info,
                                            const VkAllocationCallbacks* allocator, VkDevice* device) {
    // The parent is found through the physical device, as vkCreateDevice receives no instance
    // handle. The handle is copied out under the lock for the lookups that follow.
    instance_record* instance = nullptr;
    VkInstance instance_handle = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        instance = find_instance(physical_device);
        if (instance != nullptr) {
            instance_handle = instance->instance;
        }
    }
    auto* link = find_link<VkLayerDeviceCreateInfo>(create_info->pNext, VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
    if (instance == nullptr || link == nullptr || link->u.pLayerInfo == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // Both lookups are read before the link is advanced further down; afterwards pLayerInfo
    // describes the next layer's successor, or is null at the end of the chain.
    const PFN_vkGetInstanceProcAddr next_gipa = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr next_gdpa = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    auto next_create = reinterpret_cast<PFN_vkCreateDevice>(next_gipa(instance_handle, "vkCreateDevice"));
    // Asked of the next layer on purpose: this layer's own export of the same name answers
    // VK_ERROR_LAYER_NOT_PRESENT for a null layer name and would never list the driver's
    // extensions.
    auto enumerate = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
        next_gipa(instance_handle, "vkEnumerateDeviceExtensionProperties"));
    if (next_create == nullptr || enumerate == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }

    std::uint32_t count = 0;
    enumerate(physical_device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> available(count);
    enumerate(physical_device, nullptr, &count, available.data());
    // The second call may report fewer entries than the first. With 120 and then 118, the two
    // untouched entries at the end are cut off; the minimum keeps the vector from growing if the
    // count rose instead.
    available.resize(std::min<std::size_t>(available.size(), count));
    bool memory_report_supported = false;
    bool binding_report_supported = false;
    for (const VkExtensionProperties& extension : available) {
        memory_report_supported |= std::strcmp(extension.extensionName, memory_report_name) == 0;
        binding_report_supported |= std::strcmp(extension.extensionName, binding_report_name) == 0;
    }

    VkDeviceCreateInfo copy = *create_info;
    std::vector<const char*> extensions(create_info->ppEnabledExtensionNames,
                                        create_info->ppEnabledExtensionNames + create_info->enabledExtensionCount);
    // Allocated before the device because the create info below carries its address. If creation
    // fails or the report is not enabled, it is freed when this function returns.
    auto tally = std::make_unique<memory_tally>();

    VkPhysicalDeviceProperties properties{};
    // This is the layer's own exported lookup, which takes layer_lock itself, so it must not be
    // called while that lock is held. The name is not among the hooks, so the next layer's
    // function comes back.
    auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        ::vkGetInstanceProcAddr(instance_handle, "vkGetPhysicalDeviceProperties"));
    if (get_properties != nullptr) {
        get_properties(physical_device, &properties);
    }
    // Tests bits 24 to 28 alone. 0x09000000 gives 9 and passes, 0x08FFFFFF gives 8 and does not,
    // and the top three bits have no influence. If the properties could not be fetched, the
    // version stays 0 and the reports stay off.
    const bool driver_ok = ((properties.driverVersion >> 24) & 0x1Fu) > 8;

    VkDeviceDeviceMemoryReportCreateInfoEXT report_info{};
    VkPhysicalDeviceDeviceMemoryReportFeaturesEXT report_features{};
    VkPhysicalDeviceAddressBindingReportFeaturesEXT binding_features{};
    bool memory_report_enabled = false;
    if (memory_report_supported && driver_ok) {
        layer_log(log_debug, "Enabling VK_EXT_device_memory_report");
        // The check only prevents a duplicate name in the list. Our feature and callback
        // structures are chained below in both cases.
        if (contains_name(extensions, memory_report_name)) {
            layer_log(log_debug, "Not activating VK_EXT_device_memory_report");
        } else {
            layer_log(log_debug, "Activating VK_EXT_device_memory_report");
            extensions.push_back(memory_report_name);
        }
        report_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT;
        // The application's chain is hung behind our structures, giving report_info,
        // report_features, then its own elements, so its features and the loader's link still
        // reach the next layer.
        report_features.pNext = const_cast<void*>(create_info->pNext);
        report_features.deviceMemoryReport = VK_TRUE;
        report_info.sType = VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT;
        report_info.pNext = &report_features;
        report_info.flags = 0;
        report_info.pfnUserCallback = deviceMemoryReportCallback;
        report_info.pUserData = tally.get();
        copy.pNext = &report_info;
        memory_report_enabled = true;
        // Nested on purpose: address bindings are requested only together with the memory report.
        // The new structure goes in front of whatever copy.pNext holds by now, so the chain starts
        // with binding_features, then report_info.
        if (binding_report_supported) {
            layer_log(log_debug, "Enabling VK_EXT_device_address_binding_report");
            if (contains_name(extensions, binding_report_name)) {
                layer_log(log_debug, "Not activating VK_EXT_device_address_binding_report");
            } else {
                layer_log(log_debug, "Activating VK_EXT_device_address_binding_report");
                extensions.push_back(binding_report_name);
            }
            binding_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT;
            binding_features.pNext = const_cast<void*>(copy.pNext);
            binding_features.reportAddressBinding = VK_TRUE;
            copy.pNext = &binding_features;
        } else {
            layer_log(log_debug, "Not enabling VK_EXT_device_address_binding_report");
        }
    } else {
        layer_log(log_debug, "Not enabling VK_EXT_device_memory_report");
        layer_log(log_debug, "Not enabling VK_EXT_device_address_binding_report");
    }

    copy.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    copy.ppEnabledExtensionNames = extensions.data();
    // These structures and the extension vector are locals, which is enough because Vulkan reads
    // create infos only during the call. The link moves on first, so that the next layer finds its
    // own element.
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    const VkResult result = next_create(physical_device, &copy, allocator, device);
    if (result != VK_SUCCESS) {
        return result;
    }

    // Held until the function returns, so other threads see the device only when its record is
    // complete. The mutex is not recursive: nothing called from here on may take layer_lock, which
    // rules out the layer's own exported lookups.
    std::lock_guard<std::mutex> hold(layer_lock());
    const auto handle_value = reinterpret_cast<std::uint64_t>(*device);
    // Numbers the devices that share a handle value over time. The first gets generation 0 and
    // stores 1; if the driver later reuses the value, that device gets 1 and stores 2.
    auto [generation_entry, first_of_handle] = device_generations().try_emplace(handle_value, 1u);
    std::uint32_t generation = 0;
    if (!first_of_handle) {
        generation = generation_entry->second;
        generation_entry->second = generation + 1;
    }

    auto record = std::make_unique<device_record>();
    record->instance = instance;
    record->physical_device = physical_device;
    record->device = *device;
    record->generation = generation;
    record->config = std::make_unique<layer_config>();
    load_layer_config(*record->config);
    record->annotations = device_annotations::create(handle_value, false, *record->config);
    record->worker = std::make_unique<layer_worker>(1, true, "TARNIX screenshot");
    fill_device_table(record->table, *device, next_gdpa);
    // Only ownership moves; the tally stays at the address the driver was given as pUserData.
    if (memory_report_enabled) {
        record->device_memory = std::move(tally);
    }
    if (auto* callback = find_loader_callback(create_info->pNext)) {
        record->set_loader_data = callback->u.pfnSetDeviceLoaderData;
    }
    // The family of every queue the application can present on.
    for (std::uint32_t i = 0; i < create_info->queueCreateInfoCount; ++i) {
        const VkDeviceQueueCreateInfo& queue_info = create_info->pQueueCreateInfos[i];
        if (queue_info.flags != 0 || record->table.vkGetDeviceQueue == nullptr) {
            continue;  // such queues come only from vkGetDeviceQueue2
        }
        // Families with two and one queues give three entries. The call goes through the table,
        // which was filled above for that reason, and a null queue is left out.
        for (std::uint32_t index = 0; index < queue_info.queueCount; ++index) {
            VkQueue queue = VK_NULL_HANDLE;
            record->table.vkGetDeviceQueue(*device, queue_info.queueFamilyIndex, index, &queue);
            if (queue != VK_NULL_HANDLE) {
                record->queue_families.try_emplace(queue, queue_info.queueFamilyIndex);
            }
        }
    }
    create_screenshot_resources(*record, *create_info);
    // Has to stay last, because the move leaves the local `record` empty.
    device_records().try_emplace(get_dispatch_key(*device), std::move(record));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    std::unique_ptr<device_record> record;
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        auto& records = device_records();
        auto found = records.find(get_dispatch_key(device));
        if (found == records.end()) {
            return;
        }
        // Done while the lock is still held and before the record leaves the map, so a thread that
        // remembered a command buffer of this device looks it up afresh.
        forget_recording_lookups();
        record = std::move(found->second);
        records.erase(found);
    }
    // Queued work may still use the pool, fence or semaphore destroyed below, so the worker has to
    // finish first.
    record->worker->wait_idle();
    const device_dispatch_table& table = record->table;
    if (record->screenshot_command_pool != VK_NULL_HANDLE) {
        table.vkDestroyCommandPool(device, record->screenshot_command_pool, nullptr);
    }
    if (record->screenshot_fence != VK_NULL_HANDLE) {
        table.vkDestroyFence(device, record->screenshot_fence, nullptr);
    }
    if (record->screenshot_semaphore != VK_NULL_HANDLE) {
        table.vkDestroySemaphore(device, record->screenshot_semaphore, nullptr);
    }
    release_screenshot_image(*record);
    if (table.vkDestroyDevice != nullptr) {
        table.vkDestroyDevice(device, allocator);
    }
    // Freed after the device, because the driver may still report memory to the tally while
    // vkDestroyDevice runs.
    record.reset();
}

}  // namespace tarnix::vulkan
