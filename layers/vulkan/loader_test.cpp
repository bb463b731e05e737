// The layer as the real Vulkan loader opens it, found through a manifest in
// VK_LAYER_PATH, in front of Mesa's software driver.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "layers/testsupport/fake_mostekd.h"

namespace {

using tarnix::testing::count_lines_with;
using tarnix::testing::run_in_child;

constexpr const char* software_driver = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

class VulkanLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(software_driver)) {
            GTEST_SKIP() << "Mesa's software Vulkan driver is not installed";
        }
        char pattern[] = "/tmp/tarnix-vulkan-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        std::ofstream manifest(directory_ / "tarnix_layer.json");
        manifest << R"({"file_format_version": "1.1.0", "layer": {"name": "VK_LAYER_ORVANE_TARNIX",)"
                 << R"( "type": "GLOBAL", "library_path": ")" << TARNIX_VULKAN_LAYER_PATH << R"(",)"
                 << R"( "api_version": "1.0.1", "implementation_version": "1", "description": "Orvane Tarnix"}})"
                 << "\n";
    }
    void TearDown() override {
        if (!directory_.empty()) {
            std::filesystem::remove_all(directory_);
        }
    }

    // Runs `body` in a child with the loader pointed at the manifest and the
    // software driver. The child leaves with _exit: the driver keeps
    // allocations to the end of the process, which the leak checker must not
    // see.
    tarnix::testing::child_result run(const std::function<int()>& body) {
        const std::string layer_path = directory_.string();
        return run_in_child([&] {
            ::setenv("VK_LAYER_PATH", layer_path.c_str(), 1);
            ::setenv("VK_ICD_FILENAMES", software_driver, 1);
            ::setenv("VK_DRIVER_FILES", software_driver, 1);
            ::setenv("TARNIX_CONFIG_PATH", (layer_path + "/no-config").c_str(), 1);
            ::unsetenv("VK_INSTANCE_LAYERS");
            const int code = body();
            std::fflush(nullptr);
            ::_exit(code);
            return code;
        });
    }

    std::filesystem::path directory_;
};

// Checks run inside the child report by exit code: each failed step has its own.
int create_and_destroy() {
    std::uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return 10;
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    bool listed = false;
    for (const VkLayerProperties& layer : layers) {
        listed |= std::strcmp(layer.layerName, "VK_LAYER_ORVANE_TARNIX") == 0 &&
                  std::strcmp(layer.description, "Orvane Tarnix") == 0;
    }
    if (!listed) return 11;

    const char* layer_names[] = {"VK_LAYER_ORVANE_TARNIX"};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledLayerCount = 1;
    instance_info.ppEnabledLayerNames = layer_names;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) return 12;

    // The library the loader opened: its own lookup, called with the
    // loader's instance.
    void* library = ::dlopen(TARNIX_VULKAN_LAYER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return 13;
    auto layer_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(library, "vkGetInstanceProcAddr"));
    auto layer_gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(::dlsym(library, "vkGetDeviceProcAddr"));
    if (layer_gipa == nullptr || layer_gdpa == nullptr) return 14;
    if (layer_gipa(VK_NULL_HANDLE, "vkCmdDraw") == nullptr) return 15;
    if (layer_gipa(instance, "vkCreateDevice") == nullptr) return 16;

    std::uint32_t device_count = 1;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkResult listed_devices = vkEnumeratePhysicalDevices(instance, &device_count, &physical_device);
    if ((listed_devices != VK_SUCCESS && listed_devices != VK_INCOMPLETE) || device_count == 0) return 17;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue;
    VkDevice device = VK_NULL_HANDLE;
    if (vkCreateDevice(physical_device, &device_info, nullptr, &device) != VK_SUCCESS) return 18;

    // The layer's hook comes back from the layer's own device lookup, and the
    // loader's lookup hands out something for the hooked name.
    if (layer_gdpa(device, "vkCmdDraw") != layer_gipa(VK_NULL_HANDLE, "vkCmdDraw")) return 19;
    if (vkGetDeviceProcAddr(device, "vkCmdDraw") == nullptr) return 20;
    if (layer_gdpa(device, "vkQueueWaitIdle") == nullptr) return 21;
    if (layer_gdpa(device, "vkCmdTraceRaysKHR") != nullptr) return 22;

    vkDestroyDevice(device, nullptr);
    vkDestroyInstance(instance, nullptr);
    return 0;
}

TEST_F(VulkanLoaderTest, LoaderRunsTheLayerOverTheSoftwareDriver) {
    const auto result = run(create_and_destroy);
    ASSERT_TRUE(WIFEXITED(result.status)) << result.standard_error;
    ASSERT_EQ(WEXITSTATUS(result.status), 0) << result.standard_error;
    const std::string& text = result.standard_error;
    EXPECT_EQ(count_lines_with(text, "3 Vesprin Vulkan TARNIX: Enabling VK_EXT_debug_utils"), 1u) << text;
    EXPECT_EQ(count_lines_with(text, "Instance contains vkCreateDebugUtilsMessengerEXT - activating debug utils callback"),
              1u)
        << text;
    EXPECT_EQ(count_lines_with(text, "Failed to create instance with VK_EXT_debug_utils"), 0u) << text;
    EXPECT_EQ(count_lines_with(text, "Not enabling VK_EXT_device_memory_report"), 1u) << text;
    EXPECT_EQ(count_lines_with(text, "Not enabling VK_EXT_device_address_binding_report"), 1u) << text;
}

}  // namespace
