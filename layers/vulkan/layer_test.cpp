// The layer's hooks driven directly, with a hand-built loader link whose next
// layer is this test's own fake driver: what a real driver cannot show.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "layers/testsupport/fake_mostekd.h"
#include "layers/vulkan/vulkan_layer.h"

namespace tarnix::vulkan {
namespace {

using tarnix::testing::count_lines_with;
using tarnix::testing::stderr_capture;

// A dispatchable object: its first word is the dispatch key.
struct fake_object {
    // Only the address stored here matters. The instance and physical device share one key
    // address, while the device, command buffers and queue share another, so objects of one family
    // lead to the same record.
    void* key;
};

// The fake entry points below are free functions with Vulkan signatures and no room for a context
// argument, so they reach this struct through the global driver pointer. Tests write the settings
// before a call and read the counters and captured values after it.
struct fake_driver {
    // Settings.
    bool reject_debug_utils = false;
    // When false, the lookup of the messenger's create and destroy functions returns null although
    // instance creation still accepts the extension. That is a different failure from
    // reject_debug_utils, which makes vkCreateInstance itself fail.
    bool offer_messenger = true;
    std::vector<std::string> device_extensions;
    std::uint32_t driver_version = 0;
    // A failure value is returned only after the extension list and the chain have been captured,
    // and the device handle is then left unwritten.
    VkResult device_result = VK_SUCCESS;
    fake_object* device_handle = nullptr;  // &device unless set
    // Objects handed out.
    int instance_key = 0;
    // The integer behind a key is never read. The two ints exist so that instance-level and
    // device-level objects have two distinct addresses to point at.
    int device_key = 0;
    fake_object instance{&instance_key};
    fake_object physical_device{&instance_key};
    fake_object device{&device_key};
    fake_object command_buffer{&device_key};
    // What the layer passed on.
    std::vector<std::string> instance_extensions_seen;
    int instance_creates = 0;
    int instance_destroys = 0;
    PFN_vkDebugUtilsMessengerCallbackEXT messenger_callback = nullptr;
    void* messenger_user_data = nullptr;
    // This is a shallow copy of the create info, so pointers inside it may dangle once the create
    // call has returned. The tests read only its severity and type fields.
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
    int messenger_destroys = 0;
    std::vector<std::string> device_extensions_seen;
    std::vector<VkStructureType> device_chain_seen;
    PFN_vkDeviceMemoryReportCallbackEXT report_callback = nullptr;
    void* report_user_data = nullptr;
    int device_destroys = 0;
    std::vector<std::uint32_t> draws;
    // Command buffers handed out, pools made, and what reached the driver.
    std::deque<fake_object> command_buffers;
    fake_object* reused_command_buffer = nullptr;  // the next allocation's handle, once
    // Pool handles are plain rising numbers that the fake never dereferences. Starting above zero
    // keeps them distinct from VK_NULL_HANDLE.
    std::uint64_t next_pool = 0x100;
    VkResult submit_result = VK_SUCCESS;
    int submits = 0;
    int presents = 0;
    int pool_destroys = 0;
    // Counts array entries, not calls, and a null handle in the array counts too.
    int frees = 0;
};

// Points at the running test's fake_ between SetUp and TearDown and is null otherwise. A hook that
// forwards outside that window would make a fake function dereference null.
fake_driver* driver = nullptr;

// Copies the strings because Vulkan only promises that the caller's arrays stay valid during the
// call, while the tests compare them afterwards. A count of zero gives an empty vector.
std::vector<std::string> names(std::uint32_t count, const char* const* list) {
    return std::vector<std::string>(list, list + count);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_create_instance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks*,
                                                    VkInstance* instance) {
    // Counted before the possible rejection, so a refused attempt followed by a successful retry
    // reads as 2.
    ++driver->instance_creates;
    // Assigned rather than appended, so after a retry the list shows the last attempt only.
    driver->instance_extensions_seen = names(info->enabledExtensionCount, info->ppEnabledExtensionNames);
    for (const std::string& name : driver->instance_extensions_seen) {
        if (driver->reject_debug_utils && name == "VK_EXT_debug_utils") {
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
    }
    *instance = reinterpret_cast<VkInstance>(&driver->instance);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_destroy_instance(VkInstance, const VkAllocationCallbacks*) {
    ++driver->instance_destroys;
}

// Captures the callback and user data so that a test can play the driver and send messages itself.
// The handle given back is an arbitrary non-null value that the destroy function ignores.
VKAPI_ATTR VkResult VKAPI_CALL fake_create_messenger(VkInstance, const VkDebugUtilsMessengerCreateInfoEXT* info,
                                                     const VkAllocationCallbacks*, VkDebugUtilsMessengerEXT* messenger) {
    driver->messenger_info = *info;
    driver->messenger_callback = info->pfnUserCallback;
    driver->messenger_user_data = info->pUserData;
    *messenger = reinterpret_cast<VkDebugUtilsMessengerEXT>(std::uintptr_t{0x77});
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_destroy_messenger(VkInstance, VkDebugUtilsMessengerEXT, const VkAllocationCallbacks*) {
    ++driver->messenger_destroys;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_enumerate_device_extensions(VkPhysicalDevice, const char*, std::uint32_t* count,
                                                                VkExtensionProperties* properties) {
    // Follows Vulkan's two-call pattern: a null array asks for the number of entries, and the
    // second call fills the array.
    if (properties == nullptr) {
        *count = static_cast<std::uint32_t>(driver->device_extensions.size());
        return VK_SUCCESS;
    }
    // Bounded by both the caller's capacity and the list, so neither array is read or written past
    // its end.
    for (std::uint32_t i = 0; i < *count && i < driver->device_extensions.size(); ++i) {
        properties[i] = VkExtensionProperties{};
        // strncpy adds no terminator when it runs out of room. The entry was zeroed just before
        // and at most size - 1 characters are copied, so the last byte stays zero and the name is
        // terminated.
        std::strncpy(properties[i].extensionName, driver->device_extensions[i].c_str(), VK_MAX_EXTENSION_NAME_SIZE - 1);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_get_properties(VkPhysicalDevice, VkPhysicalDeviceProperties* properties) {
    *properties = VkPhysicalDeviceProperties{};
    properties->driverVersion = driver->driver_version;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_create_device(VkPhysicalDevice, const VkDeviceCreateInfo* info,
                                                  const VkAllocationCallbacks*, VkDevice* device) {
    driver->device_extensions_seen = names(info->enabledExtensionCount, info->ppEnabledExtensionNames);
    driver->device_chain_seen.clear();
    // Structures in a pNext chain start with sType and pNext, so the whole chain can be walked
    // through the base type. The loader's link structure is recorded in the same way, which lets
    // tests check where the layer inserted its own entries.
    for (auto* item = static_cast<const VkBaseInStructure*>(info->pNext); item != nullptr; item = item->pNext) {
        driver->device_chain_seen.push_back(item->sType);
        if (item->sType == VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT) {
            // The cast is valid only because sType has just been checked; other structures in the
            // chain have a different layout after the common header.
            auto* report = reinterpret_cast<const VkDeviceDeviceMemoryReportCreateInfoEXT*>(item);
            driver->report_callback = report->pfnUserCallback;
            driver->report_user_data = report->pUserData;
        }
    }
    // Comes after the capture and before the handle is written, as a failed creation must not hand
    // out a device.
    if (driver->device_result != VK_SUCCESS) {
        return driver->device_result;
    }
    *device = reinterpret_cast<VkDevice>(driver->device_handle != nullptr ? driver->device_handle : &driver->device);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL fake_destroy_device(VkDevice, const VkAllocationCallbacks*) {
    ++driver->device_destroys;
}

VKAPI_ATTR void VKAPI_CALL fake_cmd_draw(VkCommandBuffer, std::uint32_t vertices, std::uint32_t, std::uint32_t,
                                         std::uint32_t) {
    // Keeping the vertex count lets a test see that the hook passed its arguments on, not merely
    // that something was called.
    driver->draws.push_back(vertices);
}

// Nothing is recorded here because only the function's address matters to the tests. The layer has
// no hook for this name, so a lookup is expected to return this very pointer.
VKAPI_ATTR VkResult VKAPI_CALL fake_queue_submit2(VkQueue, std::uint32_t, const VkSubmitInfo2*, VkFence) {
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_create_command_pool(VkDevice, const VkCommandPoolCreateInfo*,
                                                        const VkAllocationCallbacks*, VkCommandPool* pool) {
    *pool = reinterpret_cast<VkCommandPool>(driver->next_pool++);
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_command_pool(VkDevice, VkCommandPool, const VkAllocationCallbacks*) {
    ++driver->pool_destroys;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_reset_command_pool(VkDevice, VkCommandPool, VkCommandPoolResetFlags) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_allocate_command_buffers(VkDevice, const VkCommandBufferAllocateInfo* info,
                                                             VkCommandBuffer* buffers) {
    // With a count of 3 and a reused handle set, the first slot receives that handle and the other
    // two receive new objects.
    for (std::uint32_t i = 0; i < info->commandBufferCount; ++i) {
        if (driver->reused_command_buffer != nullptr) {
            // std::exchange clears the setting while reading it, so the old handle is given out
            // once and later allocations are fresh again.
            buffers[i] = reinterpret_cast<VkCommandBuffer>(std::exchange(driver->reused_command_buffer, nullptr));
            continue;
        }
        // The handle is the element's address. A deque keeps references to its elements valid when
        // it grows at the end, whereas a growing vector would move them and leave earlier handles
        // dangling.
        driver->command_buffers.push_back(fake_object{&driver->device_key});
        buffers[i] = reinterpret_cast<VkCommandBuffer>(&driver->command_buffers.back());
    }
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_free_command_buffers(VkDevice, VkCommandPool, std::uint32_t count,
                                                     const VkCommandBuffer*) {
    driver->frees += static_cast<int>(count);
}
VKAPI_ATTR VkResult VKAPI_CALL fake_begin_command_buffer(VkCommandBuffer, const VkCommandBufferBeginInfo*) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_reset_command_buffer(VkCommandBuffer, VkCommandBufferResetFlags) {
    return VK_SUCCESS;
}
// The begin info is never read, which is why the tests may pass null for it.
VKAPI_ATTR void VKAPI_CALL fake_begin_render_pass(VkCommandBuffer, const VkRenderPassBeginInfo*, VkSubpassContents) {}
VKAPI_ATTR void VKAPI_CALL fake_draw_indexed_indirect_count(VkCommandBuffer, VkBuffer, VkDeviceSize, VkBuffer,
                                                            VkDeviceSize, std::uint32_t, std::uint32_t) {}
VKAPI_ATTR void VKAPI_CALL fake_dispatch(VkCommandBuffer, std::uint32_t, std::uint32_t, std::uint32_t) {}
VKAPI_ATTR void VKAPI_CALL fake_trace_rays_indirect2(VkCommandBuffer, VkDeviceAddress) {}
VKAPI_ATTR void VKAPI_CALL fake_execute_commands(VkCommandBuffer, std::uint32_t, const VkCommandBuffer*) {}
VKAPI_ATTR VkResult VKAPI_CALL fake_queue_submit(VkQueue, std::uint32_t, const VkSubmitInfo*, VkFence) {
    // Failing submits are counted as well, so the tests can tell that a submit reached the driver
    // from whether its work was added to a frame.
    ++driver->submits;
    return driver->submit_result;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_queue_present(VkQueue, const VkPresentInfoKHR*) {
    ++driver->presents;
    return VK_SUCCESS;
}

// Declared ahead because the two functions need each other: the proc-addr function calls this
// lookup, and the lookup returns the proc-addr function's address.
PFN_vkVoidFunction fake_device_lookup(const char* name);

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_device_proc_addr(VkDevice, const char* name) {
    return fake_device_lookup(name);
}

// A name not listed here yields null, which is how the next layer appears to lack a function.
// vkCmdTraceRaysKHR is left out while vkCmdTraceRaysIndirect2KHR is present, so the tests have one
// hooked command of each kind.
PFN_vkVoidFunction fake_device_lookup(const char* name) {
    const std::string wanted = name;
    if (wanted == "vkGetDeviceProcAddr") return reinterpret_cast<PFN_vkVoidFunction>(&fake_get_device_proc_addr);
    if (wanted == "vkDestroyDevice") return reinterpret_cast<PFN_vkVoidFunction>(&fake_destroy_device);
    if (wanted == "vkCmdDraw") return reinterpret_cast<PFN_vkVoidFunction>(&fake_cmd_draw);
    if (wanted == "vkQueueSubmit2") return reinterpret_cast<PFN_vkVoidFunction>(&fake_queue_submit2);
    struct entry {
        const char* name;
        PFN_vkVoidFunction function;
    };
    static const entry table[] = {
        {"vkCreateCommandPool", reinterpret_cast<PFN_vkVoidFunction>(&fake_create_command_pool)},
        {"vkDestroyCommandPool", reinterpret_cast<PFN_vkVoidFunction>(&fake_destroy_command_pool)},
        {"vkResetCommandPool", reinterpret_cast<PFN_vkVoidFunction>(&fake_reset_command_pool)},
        {"vkAllocateCommandBuffers", reinterpret_cast<PFN_vkVoidFunction>(&fake_allocate_command_buffers)},
        {"vkFreeCommandBuffers", reinterpret_cast<PFN_vkVoidFunction>(&fake_free_command_buffers)},
        {"vkBeginCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&fake_begin_command_buffer)},
        {"vkResetCommandBuffer", reinterpret_cast<PFN_vkVoidFunction>(&fake_reset_command_buffer)},
        {"vkCmdBeginRenderPass", reinterpret_cast<PFN_vkVoidFunction>(&fake_begin_render_pass)},
        {"vkCmdDrawIndexedIndirectCount", reinterpret_cast<PFN_vkVoidFunction>(&fake_draw_indexed_indirect_count)},
        {"vkCmdDispatch", reinterpret_cast<PFN_vkVoidFunction>(&fake_dispatch)},
        {"vkCmdTraceRaysIndirect2KHR", reinterpret_cast<PFN_vkVoidFunction>(&fake_trace_rays_indirect2)},
        {"vkCmdExecuteCommands", reinterpret_cast<PFN_vkVoidFunction>(&fake_execute_commands)},
        {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(&fake_queue_submit)},
        {"vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(&fake_queue_present)},
    };
    for (const entry& e : table) {
        if (wanted == e.name) return e.function;
    }
    return nullptr;
}

// The instance argument is ignored, and names not matched here fall through to the device lookup.
// Device-level commands therefore resolve through an instance too, while
// vkGetPhysicalDeviceSurfaceCapabilitiesKHR, known to neither, comes back null.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_instance_proc_addr(VkInstance, const char* name) {
    const std::string wanted = name;
    if (wanted == "vkGetInstanceProcAddr") return reinterpret_cast<PFN_vkVoidFunction>(&fake_get_instance_proc_addr);
    if (wanted == "vkCreateInstance") return reinterpret_cast<PFN_vkVoidFunction>(&fake_create_instance);
    if (wanted == "vkDestroyInstance") return reinterpret_cast<PFN_vkVoidFunction>(&fake_destroy_instance);
    // If the test has switched the messenger off, this falls through to the device lookup, which
    // does not know the name and returns null.
    if (wanted == "vkCreateDebugUtilsMessengerEXT" && driver->offer_messenger)
        return reinterpret_cast<PFN_vkVoidFunction>(&fake_create_messenger);
    if (wanted == "vkDestroyDebugUtilsMessengerEXT" && driver->offer_messenger)
        return reinterpret_cast<PFN_vkVoidFunction>(&fake_destroy_messenger);
    if (wanted == "vkEnumerateDeviceExtensionProperties")
        return reinterpret_cast<PFN_vkVoidFunction>(&fake_enumerate_device_extensions);
    if (wanted == "vkGetPhysicalDeviceProperties") return reinterpret_cast<PFN_vkVoidFunction>(&fake_get_properties);
    if (wanted == "vkCreateDevice") return reinterpret_cast<PFN_vkVoidFunction>(&fake_create_device);
    return fake_device_lookup(name);
}

// Plays the loader: it builds the link structures, calls the layer's entry points and leaves fake_
// to answer as the next layer. The create helpers only report results, so each test destroys what
// it made, device before instance.
class VulkanLayerTest : public ::testing::Test {
protected:
    // The last setenv argument overwrites a value inherited from the environment. The driver
    // pointer must be set before the first layer call, so a derived fixture has to run this SetUp
    // before it creates anything.
    void SetUp() override {
        ::setenv("TARNIX_CONFIG_PATH", "/nonexistent/tarnix-test-config", 1);
        driver = &fake_;
    }
    void TearDown() override { driver = nullptr; }

    // Calls the layer's vkCreateInstance as the loader would.
    VkResult create_instance(std::vector<const char*> extensions, VkInstance* instance) {
        // The links are members because a test inspects them after the call. They are rebuilt each
        // time because the layer moves the shared link on during creation, so a second call with
        // the old one would find its place in the chain already used up.
        instance_link_ = VkLayerInstanceLink{};
        instance_link_.pfnNextGetInstanceProcAddr = fake_get_instance_proc_addr;
        instance_link_info_ = VkLayerInstanceCreateInfo{};
        instance_link_info_.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
        instance_link_info_.function = VK_LAYER_LINK_INFO;
        instance_link_info_.u.pLayerInfo = &instance_link_;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pNext = &instance_link_info_;
        info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        // The entry point is looked up with a null instance, as none exists yet. The extension
        // array belongs to this function's parameter and stays valid until the call returns.
        auto create = reinterpret_cast<PFN_vkCreateInstance>(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
        return create(&info, nullptr, instance);
    }

    // Works like create_instance, but a device link carries two lookups: the instance-level one
    // and the device-level one. Both lead to the same fake driver.
    VkResult create_device(VkInstance instance, std::vector<const char*> extensions, VkDevice* device) {
        device_link_ = VkLayerDeviceLink{};
        device_link_.pfnNextGetInstanceProcAddr = fake_get_instance_proc_addr;
        device_link_.pfnNextGetDeviceProcAddr = fake_get_device_proc_addr;
        device_link_info_ = VkLayerDeviceCreateInfo{};
        device_link_info_.sType = VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO;
        device_link_info_.function = VK_LAYER_LINK_INFO;
        device_link_info_.u.pLayerInfo = &device_link_;
        VkDeviceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.pNext = &device_link_info_;
        info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        auto create = reinterpret_cast<PFN_vkCreateDevice>(::vkGetInstanceProcAddr(instance, "vkCreateDevice"));
        // The physical device carries the same key as the fake instance, and the device record is
        // expected to end up pointing at that instance's record.
        return create(reinterpret_cast<VkPhysicalDevice>(&fake_.physical_device), &info, nullptr, device);
    }

    // The function is looked up while the handle is still live and then called once, so a test
    // needs no saved pointer.
    static void destroy_instance(VkInstance instance) {
        reinterpret_cast<PFN_vkDestroyInstance>(::vkGetInstanceProcAddr(instance, "vkDestroyInstance"))(instance,
                                                                                                         nullptr);
    }
    static void destroy_device(VkDevice device) {
        reinterpret_cast<PFN_vkDestroyDevice>(::vkGetDeviceProcAddr(device, "vkDestroyDevice"))(device, nullptr);
    }

    // GoogleTest constructs a new fixture object for each test, so the settings return to their
    // defaults and the counters to zero without any reset code.
    fake_driver fake_;
    VkLayerInstanceLink instance_link_{};
    VkLayerInstanceCreateInfo instance_link_info_{};
    VkLayerDeviceLink device_link_{};
    VkLayerDeviceCreateInfo device_link_info_{};
};

TEST_F(VulkanLayerTest, LayerEnumerationsFollowTheCapacity) {
    // The device-level and instance-level functions must give identical answers, so both run
    // through the same checks.
    for (bool device_level : {false, true}) {
        auto enumerate = [&](std::uint32_t* count, VkLayerProperties* properties) {
            return device_level ? ::vkEnumerateDeviceLayerProperties(VK_NULL_HANDLE, count, properties)
                                : ::vkEnumerateInstanceLayerProperties(count, properties);
        };
        // With a null array the incoming count carries no meaning, so this stale 7 must simply be
        // replaced by 1.
        std::uint32_t count = 7;
        EXPECT_EQ(enumerate(&count, nullptr), VK_SUCCESS);
        EXPECT_EQ(count, 1u);

        VkLayerProperties properties[3];
        // The byte pattern makes any write visible. If an entry still begins with 0xAB after a
        // call, the layer did not touch it.
        std::memset(properties, 0xAB, sizeof properties);
        count = 0;
        // No room for the single layer: the result is VK_INCOMPLETE, the count stays 0 and the
        // first entry keeps its pattern.
        EXPECT_EQ(enumerate(&count, properties), VK_INCOMPLETE);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(static_cast<unsigned char>(properties[0].layerName[0]), 0xABu);

        // With room for three, the count drops to the one entry written, and the second entry must
        // still hold the pattern.
        count = 3;
        EXPECT_EQ(enumerate(&count, properties), VK_SUCCESS);
        EXPECT_EQ(count, 1u);
        EXPECT_STREQ(properties[0].layerName, "VK_LAYER_ORVANE_TARNIX");
        EXPECT_EQ(properties[0].specVersion, 4194305u);
        EXPECT_EQ(properties[0].implementationVersion, 1u);
        EXPECT_STREQ(properties[0].description, "Orvane Tarnix");
        EXPECT_EQ(static_cast<unsigned char>(properties[1].layerName[0]), 0xABu);
    }
}

// A null name asks about the implementation and the second name belongs to another layer, so both
// are refused. For its own name the layer succeeds and reports no extensions.
TEST_F(VulkanLayerTest, ExtensionEnumerationsAnswerOnlyForTheLayer) {
    struct row {
        const char* layer;
        VkResult expected;
    };
    for (const row& r : {row{nullptr, VK_ERROR_LAYER_NOT_PRESENT}, row{"VK_LAYER_KHRONOS_validation",
                                                                      VK_ERROR_LAYER_NOT_PRESENT},
                         row{"VK_LAYER_ORVANE_TARNIX", VK_SUCCESS}}) {
        std::uint32_t instance_count = 5;
        std::uint32_t device_count = 5;
        VkExtensionProperties properties{};
        // A marker value: in none of the three cases may the layer write to the properties, so it
        // must still be 99 at the end.
        properties.specVersion = 99;
        EXPECT_EQ(::vkEnumerateInstanceExtensionProperties(r.layer, &instance_count, &properties), r.expected);
        EXPECT_EQ(::vkEnumerateDeviceExtensionProperties(VK_NULL_HANDLE, r.layer, &device_count, &properties),
                  r.expected);
        // On an error the caller's count of 5 stays as it was; on success it becomes 0.
        const std::uint32_t expected_count = r.expected == VK_SUCCESS ? 0u : 5u;
        EXPECT_EQ(instance_count, expected_count);
        EXPECT_EQ(device_count, expected_count);
        EXPECT_EQ(properties.specVersion, 99u);
    }
}

TEST_F(VulkanLayerTest, NullInstanceLookupHandsOutEveryHookAndNothingElse) {
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"),
              reinterpret_cast<PFN_vkVoidFunction>(&CreateInstance));
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateDevice"),
              reinterpret_cast<PFN_vkVoidFunction>(&CreateDevice));
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkGetInstanceProcAddr"),
              reinterpret_cast<PFN_vkVoidFunction>(&::vkGetInstanceProcAddr));
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkGetDeviceProcAddr"),
              reinterpret_cast<PFN_vkVoidFunction>(&::vkGetDeviceProcAddr));
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkDestroyDevice"),
              reinterpret_cast<PFN_vkVoidFunction>(&DestroyDevice));
    // Without an instance there is no next layer to ask, so a hook is handed out whether or not
    // the driver has the command. vkCmdTraceRaysKHR is found here although the fake driver lacks
    // it.
    EXPECT_NE(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCmdDraw"), nullptr);
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCmdDraw"), find_device_hook("vkCmdDraw"));
    EXPECT_NE(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCmdTraceRaysKHR"), nullptr);
    // A name the layer does not hook gives null here, because there is no next layer to pass the
    // question to. The made-up name after it shows that names must match in full, not just by
    // prefix.
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkQueueSubmit2"), nullptr);
    EXPECT_EQ(::vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCmdDrawX"), nullptr);
    // Device-level lookups never hand out the instance-level names.
    EXPECT_EQ(find_device_hook("vkCreateDevice"), nullptr);
}

TEST_F(VulkanLayerTest, InstanceCreationAddsDebugUtilsAndMakesTheMessenger) {
    // The capture begins before creation because the messages checked at the end are written while
    // the instance is being made.
    stderr_capture log;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({"VK_KHR_surface"}, &instance), VK_SUCCESS);
    EXPECT_EQ(instance, reinterpret_cast<VkInstance>(&fake_.instance));
    // The application's extensions come first and keep their order; the layer's own is appended.
    EXPECT_EQ(fake_.instance_extensions_seen, (std::vector<std::string>{"VK_KHR_surface", "VK_EXT_debug_utils"}));
    // The shared link was moved on past this layer.
    EXPECT_EQ(instance_link_info_.u.pLayerInfo, nullptr);
    ASSERT_NE(fake_.messenger_callback, nullptr);
    EXPECT_EQ(fake_.messenger_info.messageSeverity, VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT);
    EXPECT_EQ(fake_.messenger_info.messageType, VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT);
    {
        // A record may only be looked up and used under the layer's lock. The block ends before
        // the next hook call because std::mutex is not recursive, and a hook that takes the same
        // lock on this thread must not find it already held.
        std::lock_guard<std::mutex> hold(layer_lock());
        instance_record* record = find_instance(instance);
        ASSERT_NE(record, nullptr);
        // The driver holds a plain pointer to a tally that the record owns. The tally must
        // therefore live until the messenger has been destroyed.
        EXPECT_EQ(record->bound_memory.get(), fake_.messenger_user_data);
        EXPECT_EQ(record->table.vkDestroyInstance, &fake_destroy_instance);
        // The dispatch table is filled from the next layer's answers, so a function that layer
        // lacks stays null and has to be checked before use.
        EXPECT_EQ(record->table.vkGetPhysicalDeviceSurfaceCapabilitiesKHR, nullptr);
    }

    // With an instance, hooks only where the next layer has the function.
    EXPECT_EQ(::vkGetInstanceProcAddr(instance, "vkCmdTraceRaysKHR"), nullptr);
    // The result equals the one for a null instance, but here it also depends on the fake driver
    // knowing vkCmdDraw. An unhooked name, as below, returns the driver's own function instead.
    EXPECT_EQ(::vkGetInstanceProcAddr(instance, "vkCmdDraw"), find_device_hook("vkCmdDraw"));
    EXPECT_EQ(::vkGetInstanceProcAddr(instance, "vkQueueSubmit2"),
              reinterpret_cast<PFN_vkVoidFunction>(&fake_queue_submit2));

    destroy_instance(instance);
    EXPECT_EQ(fake_.messenger_destroys, 1);
    EXPECT_EQ(fake_.instance_destroys, 1);
    {
        // The handle is still the address of a live member of fake_, so asking for it again is
        // valid, and null shows that the record was removed.
        std::lock_guard<std::mutex> hold(layer_lock());
        EXPECT_EQ(find_instance(instance), nullptr);
    }
    const std::string text = log.text();
    EXPECT_EQ(count_lines_with(text, "Vesprin Vulkan TARNIX: Enabling VK_EXT_debug_utils"), 1u) << text;
    EXPECT_EQ(count_lines_with(text, "Instance contains vkCreateDebugUtilsMessengerEXT - activating debug utils callback"),
              1u)
        << text;
}

TEST_F(VulkanLayerTest, ApplicationsOwnDebugUtilsIsNotAddedTwice) {
    stderr_capture log;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({"VK_EXT_debug_utils"}, &instance), VK_SUCCESS);
    EXPECT_EQ(fake_.instance_extensions_seen, (std::vector<std::string>{"VK_EXT_debug_utils"}));
    destroy_instance(instance);
    // The message appears even though the application had asked for the extension itself; only the
    // duplicate entry in the list is avoided.
    EXPECT_EQ(count_lines_with(log.text(), "Enabling VK_EXT_debug_utils"), 1u);
}

TEST_F(VulkanLayerTest, DriverWithoutDebugUtilsSucceedsOnTheRetry) {
    fake_.reject_debug_utils = true;
    stderr_capture log;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({"VK_KHR_surface"}, &instance), VK_SUCCESS);
    // The first attempt carries VK_EXT_debug_utils and is refused, and the second goes out without
    // it. The extension list checked next belongs to that second attempt.
    EXPECT_EQ(fake_.instance_creates, 2);
    EXPECT_EQ(fake_.instance_extensions_seen, (std::vector<std::string>{"VK_KHR_surface"}));
    EXPECT_EQ(fake_.messenger_callback, nullptr);
    destroy_instance(instance);
    // No messenger was made, so destroying the instance must not try to destroy one.
    EXPECT_EQ(fake_.messenger_destroys, 0);
    const std::string text = log.text();
    EXPECT_EQ(count_lines_with(text, "Failed to create instance with VK_EXT_debug_utils, retrying without"), 1u);
    EXPECT_EQ(count_lines_with(text, "Instance is missing VK_EXT_debug_utils, complete but there will be no debug messages"),
              1u);
}

TEST_F(VulkanLayerTest, NextLayerWithoutMessengerFunctionLeavesNoTally) {
    // Instance creation succeeds with the extension, yet the create function cannot be found. The
    // layer then keeps the instance and leaves bound_memory null, since no callback would ever
    // feed a tally.
    fake_.offer_messenger = false;
    stderr_capture log;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        EXPECT_EQ(find_instance(instance)->bound_memory, nullptr);
    }
    destroy_instance(instance);
    EXPECT_EQ(count_lines_with(log.text(), "Instance is missing vkCreateDebugUtilsMessengerEXT, complete but there "
                                           "will be no debug messages"),
              1u);
}

// The returned data only points at binding and object, so both must outlive its use. The object is
// reset on each call, while the binding is linked in exactly as the caller filled it.
VkDebugUtilsMessengerCallbackDataEXT binding_message(VkDeviceAddressBindingCallbackDataEXT* binding,
                                                     VkDebugUtilsObjectNameInfoEXT* object, VkObjectType type) {
    *object = VkDebugUtilsObjectNameInfoEXT{};
    object->sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    object->objectType = type;
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pNext = binding;
    data.objectCount = 1;
    data.pObjects = object;
    return data;
}

TEST_F(VulkanLayerTest, BindingReportsCountPerCategory) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    ASSERT_NE(fake_.messenger_callback, nullptr);
    // The callback receives its tally through the user data pointer, so the test can read the same
    // object directly after each message.
    auto* tally = static_cast<memory_tally*>(fake_.messenger_user_data);

    VkDeviceAddressBindingCallbackDataEXT binding{};
    binding.sType = VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT;
    binding.size = 8192;
    binding.bindingType = VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT;
    VkDebugUtilsObjectNameInfoEXT object{};

    // The binding is captured by reference, so changing its size or type between calls shapes the
    // next message.
    auto send = [&](VkObjectType type) {
        auto data = binding_message(&binding, &object, type);
        return fake_.messenger_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT,
                                        VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT, &data,
                                        fake_.messenger_user_data);
    };
    EXPECT_EQ(send(VK_OBJECT_TYPE_DEVICE_MEMORY), VK_FALSE);
    // Bindings of device memory objects are skipped altogether: not even an entry with zero bytes
    // appears.
    EXPECT_TRUE(tally->bytes.empty());
    EXPECT_EQ(send(VK_OBJECT_TYPE_IMAGE_VIEW), VK_FALSE);
    // An image view is counted under the image category, so the 8192 bytes are found under
    // VK_OBJECT_TYPE_IMAGE.
    EXPECT_EQ(tally->bytes.at(VK_OBJECT_TYPE_IMAGE), 8192);
    // An unbind subtracts from the category. 8192 - 4096 leaves 4096, still in a single entry
    // because the view and the image share it.
    binding.size = 4096;
    binding.bindingType = VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT;
    send(VK_OBJECT_TYPE_IMAGE);
    EXPECT_EQ(tally->bytes.at(VK_OBJECT_TYPE_IMAGE), 4096);
    EXPECT_EQ(tally->bytes.size(), 1u);

    stderr_capture log;
    // No binding data, no object, no user data: logged and ignored.
    VkDebugUtilsMessengerCallbackDataEXT plain{};
    plain.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    EXPECT_EQ(fake_.messenger_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 0, &plain, tally), VK_FALSE);
    plain.pNext = &binding;
    binding.bindingType = VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT;
    // The binding is present now but no object is named, so its 4096 bytes go to the unknown
    // category instead of being dropped.
    fake_.messenger_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 0, &plain, tally);
    EXPECT_EQ(fake_.messenger_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, 0, &plain, nullptr), VK_FALSE);
    EXPECT_EQ(tally->bytes.at(VK_OBJECT_TYPE_UNKNOWN), 4096);
    const std::string text = log.text();
    EXPECT_EQ(count_lines_with(text, "6 Vesprin Vulkan TARNIX: No device_address_binding data in debugUtilsCallback"),
              1u)
        << text;
    // Two messages came without an object while the binding was attached, yet only one line is
    // expected. The one with null user data must stop before the object is looked at.
    EXPECT_EQ(count_lines_with(text, "No object tag in debugUtilsCallback"), 1u);
    EXPECT_EQ(count_lines_with(text, "No user data in debugUtilsCallback"), 1u);
    destroy_instance(instance);
}

TEST_F(VulkanLayerTest, MemoryReportNeedsTheExtensionAndADriverNewerThanEight) {
    struct row {
        std::vector<std::string> offered;
        // The value for bits 24 to 28 of the driver version, so 31 is the largest that fits. For 9
        // the test builds 0x09000000 | 0xE0FFFFFF = 0xE9FFFFFF; shifting right by 24 and masking
        // with 0x1F gives 9 again.
        std::uint32_t driver_bits;
        bool report;
        bool binding;
    };
    // 8 and 9 lie on either side of the limit. The address binding report depends on the memory
    // report: offered alone it stays off, even with a driver that is new enough. The last row
    // shows that a high version does not help when nothing is offered.
    const row rows[] = {
        {{"VK_EXT_device_memory_report"}, 8, false, false},
        {{"VK_EXT_device_memory_report"}, 9, true, false},
        {{"VK_EXT_device_memory_report", "VK_EXT_device_address_binding_report"}, 9, true, true},
        {{"VK_EXT_device_address_binding_report"}, 9, false, false},
        {{}, 31, false, false},
    };
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    for (const row& r : rows) {
        SCOPED_TRACE(r.driver_bits);
        fake_.device_extensions = r.offered;
        // Bits outside 24-28 must not matter.
        fake_.driver_version = (r.driver_bits << 24) | 0xE0FFFFFFu;
        // The fake driver writes this field only when it meets the report structure in the chain.
        // Without the reset, a row that expects no report would still see the previous row's
        // callback.
        fake_.report_callback = nullptr;
        // Created inside the loop so that the line counts at the end belong to one row only.
        stderr_capture log;
        VkDevice device = VK_NULL_HANDLE;
        ASSERT_EQ(create_device(instance, {"VK_KHR_swapchain"}, &device), VK_SUCCESS);
        std::vector<std::string> expected_extensions{"VK_KHR_swapchain"};
        std::vector<VkStructureType> expected_chain;
        // The binding flag is tested twice because the two orders differ. In the chain the binding
        // features come before the memory report structures, while in the extension list the
        // binding report comes last.
        if (r.binding) {
            expected_chain.push_back(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ADDRESS_BINDING_REPORT_FEATURES_EXT);
        }
        if (r.report) {
            expected_extensions.push_back("VK_EXT_device_memory_report");
            expected_chain.push_back(VK_STRUCTURE_TYPE_DEVICE_DEVICE_MEMORY_REPORT_CREATE_INFO_EXT);
            expected_chain.push_back(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEVICE_MEMORY_REPORT_FEATURES_EXT);
        }
        if (r.binding) {
            expected_extensions.push_back("VK_EXT_device_address_binding_report");
        }
        // The application's own chain (the loader's link) follows.
        expected_chain.push_back(VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
        EXPECT_EQ(fake_.device_extensions_seen, expected_extensions);
        EXPECT_EQ(fake_.device_chain_seen, expected_chain);
        EXPECT_EQ(fake_.report_callback != nullptr, r.report);
        {
            std::lock_guard<std::mutex> hold(layer_lock());
            device_record* record = find_device(device);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->device_memory != nullptr, r.report);
            if (r.report) {
                // The callback's user data is a borrowed pointer to the tally in the device
                // record, so the tally has to stay alive for as long as the driver may report.
                EXPECT_EQ(record->device_memory.get(), fake_.report_user_data);
            }
        }
        // The fake driver hands out the same device handle for each row, so the old record must be
        // gone before the next creation.
        destroy_device(device);
        const std::string text = log.text();
        EXPECT_EQ(count_lines_with(text, "Not enabling VK_EXT_device_memory_report"), r.report ? 0u : 1u) << text;
        EXPECT_EQ(count_lines_with(text, "Activating VK_EXT_device_memory_report"), r.report ? 1u : 0u) << text;
        EXPECT_EQ(count_lines_with(text, "Not enabling VK_EXT_device_address_binding_report"), r.binding ? 0u : 1u)
            << text;
        EXPECT_EQ(count_lines_with(text, "Activating VK_EXT_device_address_binding_report"), r.binding ? 1u : 0u)
            << text;
    }
    destroy_instance(instance);
}

TEST_F(VulkanLayerTest, ApplicationThatEnablesTheReportsKeepsItsList) {
    fake_.device_extensions = {"VK_EXT_device_memory_report", "VK_EXT_device_address_binding_report"};
    // 9 in bits 24 to 28 passes the version check. With both extensions offered as well, it is the
    // application's own request that keeps the layer from activating them.
    fake_.driver_version = 9u << 24;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    stderr_capture log;
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(instance, {"VK_EXT_device_address_binding_report", "VK_EXT_device_memory_report"}, &device),
              VK_SUCCESS);
    // The list arrives unchanged, in the application's order and without duplicates.
    EXPECT_EQ(fake_.device_extensions_seen,
              (std::vector<std::string>{"VK_EXT_device_address_binding_report", "VK_EXT_device_memory_report"}));
    destroy_device(device);
    destroy_instance(instance);
    const std::string text = log.text();
    EXPECT_EQ(count_lines_with(text, "Not activating VK_EXT_device_memory_report"), 1u) << text;
    EXPECT_EQ(count_lines_with(text, "Not activating VK_EXT_device_address_binding_report"), 1u) << text;
}

TEST_F(VulkanLayerTest, DeviceMemoryReportsCountPerCategory) {
    fake_.device_extensions = {"VK_EXT_device_memory_report"};
    fake_.driver_version = 9u << 24;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(instance, {}, &device), VK_SUCCESS);
    ASSERT_NE(fake_.report_callback, nullptr);
    auto* tally = static_cast<memory_tally*>(fake_.report_user_data);

    VkDeviceMemoryReportCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEVICE_MEMORY_REPORT_CALLBACK_DATA_EXT;
    // All messages reuse one data structure, and each call overwrites its type, object and size.
    // The direct callback calls further down start from whatever the last send left there.
    auto send = [&](VkDeviceMemoryReportEventTypeEXT type, VkObjectType object, VkDeviceSize size) {
        data.type = type;
        data.objectType = object;
        data.size = size;
        fake_.report_callback(&data, fake_.report_user_data);
    };
    send(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, VK_OBJECT_TYPE_FENCE, 4096);
    // A fence is counted under the semaphore key, which stands for the shared category.
    EXPECT_EQ(tally->bytes.at(VK_OBJECT_TYPE_SEMAPHORE), 4096);
    send(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_FREE_EXT, VK_OBJECT_TYPE_FENCE, 4096);
    // The free brings the total back to zero but keeps the entry; at() would throw if the entry
    // had been removed.
    EXPECT_EQ(tally->bytes.at(VK_OBJECT_TYPE_SEMAPHORE), 0);
    // An object type without a category of its own is collected under the unknown key, whose name
    // is "Other".
    send(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT, VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION, 100);
    EXPECT_EQ(tally->bytes.at(VK_OBJECT_TYPE_UNKNOWN), 100);
    EXPECT_STREQ(object_category_name(categorize_object_type(VK_OBJECT_TYPE_SAMPLER_YCBCR_CONVERSION)), "Other");
    // Import, unimport and failed allocations do not even enter a category.
    send(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_IMPORT_EXT, VK_OBJECT_TYPE_BUFFER, 10);
    send(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_UNIMPORT_EXT, VK_OBJECT_TYPE_BUFFER, 10);
    send(VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATION_FAILED_EXT, VK_OBJECT_TYPE_BUFFER, 10);
    EXPECT_EQ(tally->bytes.count(VK_OBJECT_TYPE_BUFFER), 0u);

    stderr_capture log;
    fake_.report_callback(&data, nullptr);
    // The chain points back at the same structure. The callback must only notice that a chain is
    // present, because following it to the end would never finish.
    data.pNext = &data;
    data.type = VK_DEVICE_MEMORY_REPORT_EVENT_TYPE_ALLOCATE_EXT;
    data.objectType = VK_OBJECT_TYPE_BUFFER;
    fake_.report_callback(&data, fake_.report_user_data);
    // An unexpected chain is logged but does not stop the counting. The 10 is the size left over
    // from the last send, and this is the first time the buffer category gets an entry.
    EXPECT_EQ(tally->bytes.at(VK_OBJECT_TYPE_BUFFER), 10);
    const std::string text = log.text();
    EXPECT_EQ(count_lines_with(text, "No user data in deviceMemoryReportCallback"), 1u);
    EXPECT_EQ(count_lines_with(text, "Unhandled chain in deviceMemoryReportCallback"), 1u);
    destroy_device(device);
    destroy_instance(instance);
}

TEST_F(VulkanLayerTest, DevicesWithOneHandleGetSuccessiveGenerations) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    // A handle value this process never used before.
    static fake_object fresh{nullptr};
    // The object is static and outlives the fixture, while its key points into fake_, so the key
    // has to be set again on each run.
    fresh.key = &fake_.device_key;
    fake_.device_handle = &fresh;
    std::vector<std::uint32_t> generations;
    // Each device is destroyed before the next one is created with the same handle. The results 0,
    // 1, 2 show that the generation counter belongs to the handle value and survives the removal
    // of the record.
    for (int i = 0; i < 3; ++i) {
        VkDevice device = VK_NULL_HANDLE;
        ASSERT_EQ(create_device(instance, {}, &device), VK_SUCCESS);
        {
            std::lock_guard<std::mutex> hold(layer_lock());
            generations.push_back(find_device(device)->generation);
        }
        destroy_device(device);
    }
    EXPECT_EQ(generations, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(fake_.device_destroys, 3);
    destroy_instance(instance);
}

TEST_F(VulkanLayerTest, FailedDeviceCreationRecordsNothing) {
    // The fake driver refuses only after it has been called, so this covers the path where the
    // layer has prepared its additions and must then drop them.
    fake_.device_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    VkDevice device = VK_NULL_HANDLE;
    EXPECT_EQ(create_device(instance, {}, &device), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        // The records are reached through a free function and are shared by the tests in this
        // process. Empty is the right expectation only if tests run earlier have destroyed their
        // devices.
        EXPECT_TRUE(device_records().empty());
    }
    destroy_instance(instance);
}

TEST_F(VulkanLayerTest, DeviceLookupsHookOnlyWhatTheNextLayerHas) {
    VkInstance instance = VK_NULL_HANDLE;
    ASSERT_EQ(create_instance({}, &instance), VK_SUCCESS);
    VkDevice device = VK_NULL_HANDLE;
    ASSERT_EQ(create_device(instance, {}, &device), VK_SUCCESS);

    EXPECT_EQ(::vkGetDeviceProcAddr(device, "vkQueueSubmit2"), reinterpret_cast<PFN_vkVoidFunction>(&fake_queue_submit2));
    EXPECT_EQ(::vkGetDeviceProcAddr(device, "vkCmdTraceRaysKHR"), nullptr);
    EXPECT_EQ(::vkGetDeviceProcAddr(device, "vkGetDeviceProcAddr"),
              reinterpret_cast<PFN_vkVoidFunction>(&::vkGetDeviceProcAddr));
    auto draw = reinterpret_cast<PFN_vkCmdDraw>(::vkGetDeviceProcAddr(device, "vkCmdDraw"));
    ASSERT_NE(draw, nullptr);
    // The lookup must return the layer's hook and not the driver's function; otherwise the
    // forwarding check below would pass without involving the layer.
    EXPECT_NE(reinterpret_cast<void*>(draw), reinterpret_cast<void*>(&fake_cmd_draw));
    // The hook finds the device through the command buffer's key and forwards.
    draw(reinterpret_cast<VkCommandBuffer>(&fake_.command_buffer), 36, 1, 0, 0);
    EXPECT_EQ(fake_.draws, (std::vector<std::uint32_t>{36}));
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device);
        ASSERT_NE(record, nullptr);
        // Both lookups happen under the same lock, so the comparison is between two records that
        // are in place at that moment.
        EXPECT_EQ(record->instance, find_instance(instance));
        EXPECT_EQ(record->table.vkCmdDraw, &fake_cmd_draw);
        EXPECT_EQ(record->table.vkCmdTraceRaysKHR, nullptr);
    }
    destroy_device(device);
    destroy_instance(instance);
}

// Frames as the annotations receive them.
struct recorded_frame {
    // Tests fill the fields by position. {0, 2, 6, 0, 0} means frame 0 with two render passes, six
    // draws, no dispatches and no ray traces.
    std::int32_t number;
    std::uint64_t render_passes, draw_calls, dispatches, trace_rays;
    // The defaulted comparison covers every field, so one EXPECT_EQ can compare whole vectors of
    // frames.
    bool operator==(const recorded_frame&) const = default;
};

// Stands in for the device's annotations and writes down what the layer reports. It does not own
// the two vectors, so they must outlive the device record that owns this object.
class recording_annotations : public device_annotations {
public:
    explicit recording_annotations(std::vector<recorded_frame>* frames, std::vector<memory_report>* memory)
        : frames_(frames), memory_(memory) {}
    void reset_frame_clock() override {}
    float end_frame(std::int32_t number, std::uint64_t render_passes, std::uint64_t draw_calls,
                    std::uint64_t dispatches, std::uint64_t trace_rays) override {
        frames_->push_back({number, render_passes, draw_calls, dispatches, trace_rays});
        // A fixed rate, because the override must return one; the tests do not look at it.
        return 60.0f;
    }
    void report_device_memory(const memory_report& bytes) override { memory_->push_back(bytes); }

private:
    std::vector<recorded_frame>* frames_;
    std::vector<memory_report>* memory_;
};

// Adds a ready device whose annotations are recorded, plus short helpers that go through the
// layer's hooks. The counts therefore take the same path as an application's calls.
class VulkanWorkCountTest : public VulkanLayerTest {
protected:
    // The base SetUp must come first, since it points driver at the fake. The extension and
    // version are set before the device is created because the layer decides about memory reports
    // at that moment.
    void SetUp() override {
        VulkanLayerTest::SetUp();
        fake_.device_extensions = {"VK_EXT_device_memory_report"};
        fake_.driver_version = 9u << 24;
        ASSERT_EQ(create_instance({}, &instance_), VK_SUCCESS);
        ASSERT_EQ(create_device(instance_, {}, &device_), VK_SUCCESS);
        std::lock_guard<std::mutex> hold(layer_lock());
        // The record takes ownership of the recorder and drops the annotations it held before.
        // This happens before any frame is presented, so numbering is seen from frame 0.
        find_device(device_)->annotations = std::make_unique<recording_annotations>(&frames_, &memory_);
    }
    // Children go before parents, and the base TearDown comes last because both destroy calls
    // still reach the fake driver through the global pointer. The vectors are still alive here, as
    // members are destroyed later.
    void TearDown() override {
        destroy_device(device_);
        destroy_instance(instance_);
        VulkanLayerTest::TearDown();
    }

    template <typename Pfn>
    Pfn hook(const char* name) {
        auto function = reinterpret_cast<Pfn>(::vkGetDeviceProcAddr(device_, name));
        // EXPECT is used because ASSERT macros contain a bare return and do not compile in a
        // function that returns a value. The name in the message tells which hook was missing.
        EXPECT_NE(function, nullptr) << name;
        return function;
    }

    // The flags matter to the layer: with the individual reset bit, beginning a buffer clears its
    // counts, and without it they are kept until the pool is reset.
    VkCommandPool create_pool(VkCommandPoolCreateFlags flags) {
        VkCommandPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        info.flags = flags;
        VkCommandPool pool = VK_NULL_HANDLE;
        EXPECT_EQ(hook<PFN_vkCreateCommandPool>("vkCreateCommandPool")(device_, &info, nullptr, &pool), VK_SUCCESS);
        return pool;
    }
    std::vector<VkCommandBuffer> allocate(VkCommandPool pool, std::uint32_t count) {
        VkCommandBufferAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        info.commandPool = pool;
        info.commandBufferCount = count;
        std::vector<VkCommandBuffer> buffers(count);
        EXPECT_EQ(hook<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(device_, &info, buffers.data()),
                  VK_SUCCESS);
        return buffers;
    }
    void begin(VkCommandBuffer buffer) {
        VkCommandBufferBeginInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        EXPECT_EQ(hook<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(buffer, &info), VK_SUCCESS);
    }
    void draw(VkCommandBuffer buffer, int times) {
        // Each pass makes one call and counts as one draw, whatever its vertex count.
        for (int i = 0; i < times; ++i) hook<PFN_vkCmdDraw>("vkCmdDraw")(buffer, 3, 1, 0, 0);
    }
    void dispatch(VkCommandBuffer buffer, int times) {
        for (int i = 0; i < times; ++i) hook<PFN_vkCmdDispatch>("vkCmdDispatch")(buffer, 1, 1, 1);
    }
    // Taking the vector by value allows a braced list at the call, and the submit info points into
    // this local copy until the hook returns.
    VkResult submit(std::vector<VkCommandBuffer> buffers) {
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount = static_cast<std::uint32_t>(buffers.size());
        info.pCommandBuffers = buffers.data();
        return hook<PFN_vkQueueSubmit>("vkQueueSubmit")(queue(), 1, &info, VK_NULL_HANDLE);
    }
    void present() {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        EXPECT_EQ(hook<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(queue(), &info), VK_SUCCESS);
    }
    VkQueue queue() { return reinterpret_cast<VkQueue>(&queue_object_); }

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    // The queue carries the device's key, so queue hooks can be matched to the device. The base
    // class holds fake_ and is constructed first, so the address is valid here.
    fake_object queue_object_{&fake_.device_key};
    std::vector<recorded_frame> frames_;
    std::vector<memory_report> memory_;
};

TEST_F(VulkanWorkCountTest, SubmittedBuffersAddUpPerFrame) {
    const VkCommandPool pool = create_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    const auto buffers = allocate(pool, 1);
    begin(buffers[0]);
    hook<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass")(buffers[0], nullptr, VK_SUBPASS_CONTENTS_INLINE);
    draw(buffers[0], 3);
    // The buffer holds one render pass and three draws. Submitting does not use the counts up, so
    // two successful submits give 2 passes and 6 draws.
    ASSERT_EQ(submit(buffers), VK_SUCCESS);
    ASSERT_EQ(submit(buffers), VK_SUCCESS);
    // The third submit reaches the driver, hence 3 submits, but fails and must add nothing to the
    // frame.
    fake_.submit_result = VK_ERROR_DEVICE_LOST;
    EXPECT_EQ(submit(buffers), VK_ERROR_DEVICE_LOST);
    present();
    // Nothing submitted since: the next frame is empty.
    present();
    EXPECT_EQ(fake_.submits, 3);
    EXPECT_EQ(fake_.presents, 2);
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{{0, 2, 6, 0, 0}, {1, 0, 0, 0, 0}}));
    // The device memory tally reaches the annotations at each present.
    EXPECT_EQ(memory_.size(), 2u);
}

TEST_F(VulkanWorkCountTest, EachCommandCountsOnceWhateverItsArguments) {
    const VkCommandPool pool = create_pool(0);
    const auto buffers = allocate(pool, 1);
    begin(buffers[0]);
    // The maximum draw count of 100 is ignored: the call is one command and counts as one draw.
    hook<PFN_vkCmdDrawIndexedIndirectCount>("vkCmdDrawIndexedIndirectCount")(buffers[0], VK_NULL_HANDLE, 0,
                                                                             VK_NULL_HANDLE, 0, 100, 20);
    hook<PFN_vkCmdTraceRaysIndirect2KHR>("vkCmdTraceRaysIndirect2KHR")(buffers[0], 0x1000);
    dispatch(buffers[0], 1);
    ASSERT_EQ(submit(buffers), VK_SUCCESS);
    present();
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{{0, 0, 1, 1, 1}}));
}

TEST_F(VulkanWorkCountTest, SecondaryCountsAreTakenWhenExecuted) {
    const VkCommandPool pool = create_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    const auto buffers = allocate(pool, 3);
    // Only the primary buffer is submitted later, so any dispatches in the frame must have come
    // through vkCmdExecuteCommands.
    const VkCommandBuffer secondaries[] = {buffers[1], buffers[2]};
    for (VkCommandBuffer secondary : secondaries) {
        begin(secondary);
        dispatch(secondary, 2);
    }
    begin(buffers[0]);
    // Executing copies the counts as they are now, 2 + 2 = 4. The five dispatches recorded into
    // the first secondary afterwards belong to its new recording and do not show up in the frame.
    hook<PFN_vkCmdExecuteCommands>("vkCmdExecuteCommands")(buffers[0], 2, secondaries);
    // Re-recording a secondary afterwards does not change the primary.
    begin(buffers[1]);
    dispatch(buffers[1], 5);
    ASSERT_EQ(submit({buffers[0]}), VK_SUCCESS);
    present();
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{{0, 0, 0, 4, 0}}));
}

TEST_F(VulkanWorkCountTest, PoolWithoutIndividualResetKeepsCountsUntilPoolReset) {
    const VkCommandPool pool = create_pool(0);
    const auto buffers = allocate(pool, 1);
    begin(buffers[0]);
    draw(buffers[0], 2);
    // This pool does not allow individual reset, so the second begin keeps the earlier draws and
    // the frame gets 2 + 1 = 3.
    begin(buffers[0]);
    draw(buffers[0], 1);
    ASSERT_EQ(submit(buffers), VK_SUCCESS);
    present();
    // Resetting the pool clears the counts of its buffers. The single draw that follows is then
    // the whole of frame 1, even without another begin.
    EXPECT_EQ(hook<PFN_vkResetCommandPool>("vkResetCommandPool")(device_, pool, 0), VK_SUCCESS);
    draw(buffers[0], 1);
    ASSERT_EQ(submit(buffers), VK_SUCCESS);
    present();
    // With individual reset, begin starts from zero.
    const VkCommandPool resettable = create_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    const auto other = allocate(resettable, 1);
    // Drawn before begin on purpose: the two draws must vanish when begin clears the buffer,
    // leaving only the one recorded afterwards.
    draw(other[0], 2);
    begin(other[0]);
    draw(other[0], 1);
    ASSERT_EQ(submit(other), VK_SUCCESS);
    present();
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{{0, 0, 3, 0, 0}, {1, 0, 1, 0, 0}, {2, 0, 1, 0, 0}}));
}

TEST_F(VulkanWorkCountTest, FreedBuffersAndDestroyedPoolsLeaveTheRecords) {
    const VkCommandPool pool = create_pool(0);
    const auto buffers = allocate(pool, 2);
    draw(buffers[0], 1);
    // Vulkan allows null handles in this array. The layer has to skip the null entry in its own
    // records and still forward both, which is why the driver counts 2.
    const VkCommandBuffer freed[] = {buffers[0], VK_NULL_HANDLE};
    hook<PFN_vkFreeCommandBuffers>("vkFreeCommandBuffers")(device_, pool, 2, freed);
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device_);
        EXPECT_EQ(record->command_buffers.count(buffers[0]), 0u);
        EXPECT_EQ(record->command_buffers.count(buffers[1]), 1u);
        // The pool's record lists its buffers, and a freed one must leave that list as well as the
        // device's map.
        EXPECT_EQ(record->command_pools.at(pool)->buffers.size(), 1u);
    }
    auto destroy = hook<PFN_vkDestroyCommandPool>("vkDestroyCommandPool");
    // Destroying a null pool is legal and does nothing in Vulkan. It must leave the records alone
    // and still be forwarded, so the driver sees two destroy calls.
    destroy(device_, VK_NULL_HANDLE, nullptr);
    destroy(device_, pool, nullptr);
    EXPECT_EQ(fake_.frees, 2);
    EXPECT_EQ(fake_.pool_destroys, 2);
    {
        std::lock_guard<std::mutex> hold(layer_lock());
        device_record* record = find_device(device_);
        EXPECT_TRUE(record->command_buffers.empty());
        EXPECT_TRUE(record->command_pools.empty());
    }
    // A buffer without a record counts nothing and is still forwarded.
    draw(buffers[1], 1);
    ASSERT_EQ(submit({buffers[1]}), VK_SUCCESS);
    present();
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{{0, 0, 0, 0, 0}}));
}

TEST_F(VulkanWorkCountTest, AHandleTheDriverHandsOutAgainCountsIntoItsNewRecord) {
    const VkCommandPool first = create_pool(0);
    const VkCommandBuffer buffer = allocate(first, 1)[0];
    // These two draws belong to a record that is about to be freed, and they must not appear in
    // the final frame.
    draw(buffer, 2);
    hook<PFN_vkFreeCommandBuffers>("vkFreeCommandBuffers")(device_, first, 1, &buffer);
    // The same handle from another pool: what this thread counted into the
    // freed record must not be where its next commands go.
    fake_.reused_command_buffer = reinterpret_cast<fake_object*>(buffer);
    const VkCommandPool second = create_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT);
    // The rest of the test means something only if the handle really is the same one, so a
    // mismatch stops it here.
    ASSERT_EQ(allocate(second, 1)[0], buffer);
    draw(buffer, 1);
    dispatch(buffer, 1);
    // The handle once belonged to this pool. Destroying the pool must not remove the record that
    // the handle now has under the second pool, and the dispatch after it still has to count.
    hook<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(device_, first, nullptr);
    dispatch(buffer, 1);
    ASSERT_EQ(submit({buffer}), VK_SUCCESS);
    present();
    // One draw and two dispatches come from the new record; the two early draws are gone.
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{{0, 0, 1, 2, 0}}));
}

TEST_F(VulkanWorkCountTest, BuffersRecordedOnSeveralThreadsCountExactly) {
    constexpr int recorders = 4;
    constexpr int rounds = 200;
    constexpr int dispatches_per_round = 50;
    // The hooks are looked up before the threads start, so the recording loops spend their time in
    // the counting itself.
    const auto dispatch_hook = hook<PFN_vkCmdDispatch>("vkCmdDispatch");
    const auto begin_pass = hook<PFN_vkCmdBeginRenderPass>("vkCmdBeginRenderPass");
    const auto free_buffers = hook<PFN_vkFreeCommandBuffers>("vkFreeCommandBuffers");
    std::vector<VkCommandBuffer> recorded;
    // Each recorder gets its own pool and buffer, because Vulkan requires the application to
    // synchronize use of a pool and the buffers in it.
    for (int i = 0; i < recorders; ++i) recorded.push_back(allocate(create_pool(0), 1)[0]);
    const VkCommandPool frame_pool = create_pool(0);
    const VkCommandBuffer frame_buffer = allocate(frame_pool, 1)[0];
    // This buffer is recorded once and only submitted afterwards, so each presented frame should
    // show exactly one render pass.
    begin_pass(frame_buffer, nullptr, VK_SUBPASS_CONTENTS_INLINE);
    const VkCommandPool churn_pool = create_pool(0);

    // While the recorders count, a third party submits and presents frames
    // and a fourth allocates and frees buffers, which sends the recorders
    // back to the locked lookup again and again.
    std::atomic<int> running{recorders};
    std::vector<std::thread> threads;
    for (int i = 0; i < recorders; ++i) {
        // The handle is copied into the closure when the thread is created, since the loop
        // variable has moved on by the time the thread runs.
        threads.emplace_back([&, buffer = recorded[i]] {
            for (int round = 0; round < rounds; ++round) {
                for (int d = 0; d < dispatches_per_round; ++d) dispatch_hook(buffer, 1, 1, 1);
            }
            // Lowered once per recorder when it is done; at zero the two background loops end.
            running.fetch_sub(1);
        });
    }
    // A plain int is enough: only the presenter writes it, and the main thread reads it after the
    // join, which orders the two.
    int presented = 0;
    std::thread presenter([&] {
        while (running.load() > 0) {
            EXPECT_EQ(submit({frame_buffer}), VK_SUCCESS);
            present();
            ++presented;
        }
    });
    std::thread churn([&] {
        while (running.load() > 0) {
            // The fake driver has no lock of its own. While the threads run, only this one
            // allocates and frees and only the presenter submits and presents, so their counters
            // and the deque are not shared, and the fake dispatch touches no state.
            const VkCommandBuffer spare = allocate(churn_pool, 1)[0];
            free_buffers(device_, churn_pool, 1, &spare);
        }
    });
    for (auto& thread : threads) thread.join();
    presenter.join();
    churn.join();

    // The recorders' buffers are submitted only now, after all threads have been joined, so their
    // work must land in this last frame in full.
    ASSERT_EQ(submit(recorded), VK_SUCCESS);
    present();
    // One frame for each pass of the presenter plus the final one. This also holds if the
    // recorders finished before the presenter's first pass.
    ASSERT_EQ(frames_.size(), static_cast<std::size_t>(presented) + 1);
    for (int i = 0; i < presented; ++i) {
        // Work still being recorded must not leak into these frames, so each has its single render
        // pass and no dispatches.
        EXPECT_EQ(frames_[i], (recorded_frame{i, 1, 0, 0, 0}));
    }
    // 4 recorders * 200 rounds * 50 dispatches = 40000. A lost or doubled count under contention
    // would change this total.
    EXPECT_EQ(frames_.back(),
              (recorded_frame{presented, 0, 0, std::uint64_t{recorders} * rounds * dispatches_per_round, 0}));
}

// Needs neither driver nor instance, as both functions depend only on their arguments.
TEST(VulkanCategories, ObjectTypesMapToNamedCategories) {
    struct row {
        VkObjectType type;
        const char* name;
    };
    const row rows[] = {
        {VK_OBJECT_TYPE_INSTANCE, "Instance"},
        {VK_OBJECT_TYPE_PHYSICAL_DEVICE, "Device"},
        {VK_OBJECT_TYPE_QUEUE, "Queue"},
        {VK_OBJECT_TYPE_EVENT, "Synchronization"},
        {VK_OBJECT_TYPE_COMMAND_POOL, "Command buffer"},
        {VK_OBJECT_TYPE_DEVICE_MEMORY, "Device memory"},
        {VK_OBJECT_TYPE_BUFFER_VIEW, "Buffer"},
        {VK_OBJECT_TYPE_SURFACE_KHR, "Image"},
        {VK_OBJECT_TYPE_QUERY_POOL, "Query"},
        {static_cast<VkObjectType>(1000482000), "Pipeline"},
        {VK_OBJECT_TYPE_DESCRIPTOR_UPDATE_TEMPLATE, "Descriptor"},
        {VK_OBJECT_TYPE_DISPLAY_MODE_KHR, "Window system"},
        {VK_OBJECT_TYPE_MICROMAP_EXT, "Acceleration structure"},
        {VK_OBJECT_TYPE_UNKNOWN, "Other"},
        {VK_OBJECT_TYPE_VALIDATION_CACHE_EXT, "Other"},
    };
    for (const row& r : rows) {
        EXPECT_STREQ(object_category_name(categorize_object_type(r.type)), r.name) << r.type;
    }
    // A category is represented by the value of one of its object types. That is why the tallies
    // above can be read with keys such as VK_OBJECT_TYPE_SEMAPHORE.
    EXPECT_EQ(categorize_object_type(VK_OBJECT_TYPE_FENCE), static_cast<object_category>(VK_OBJECT_TYPE_SEMAPHORE));
    // The name function expects a value that has already been categorized. A raw fence type is not
    // a category value, so it falls through to "Other".
    EXPECT_STREQ(object_category_name(VK_OBJECT_TYPE_FENCE), "Other");
}

}  // namespace
}  // namespace tarnix::vulkan
