// The layer as the real Vulkan loader opens it, found through a manifest in
// VK_LAYER_PATH, in front of Mesa's software driver.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <fstream>
#include <string>
#include <vector>

#include "layers/testsupport/decoding.h"
#include "layers/testsupport/fake_mostekd.h"


namespace {

using tarnix::testing::count_lines_with;
using tarnix::testing::counter_values;
using tarnix::testing::decode_image;
using tarnix::testing::decoded_image;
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

// The test application, started as a package would be: its argv[0] is the
// package name that the screenshot path takes from /proc/self/cmdline.
constexpr const char* package_name = "com.example.tarnix";

struct app_run {
    int status = -1;
    std::string output;  // standard output and error together
    std::string device;  // the VkDevice the application printed, "0x..."
    int validation_errors = -1;
};


class VulkanAppTest : public VulkanLoaderTest {
protected:
    void SetUp() override {
        VulkanLoaderTest::SetUp();
        if (IsSkipped()) return;
        if (::system("command -v Xvfb >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        std::filesystem::create_directories(directory_ / "root" / "0" / package_name);
    }

    void write_config(const std::string& text) { std::ofstream(directory_ / "pw_tarnix.conf") << text; }

    app_run run_app(std::vector<std::string> arguments) {
        const std::string layer_path = directory_.string() + ":/usr/share/vulkan/explicit_layer.d";
        const std::string config = (directory_ / "pw_tarnix.conf").string();
        const std::string root = (directory_ / "root").string();
        const auto result = tarnix::testing::run_in_child([&] {
            ::setenv("VK_LAYER_PATH", layer_path.c_str(), 1);
            ::setenv("VK_ICD_FILENAMES", software_driver, 1);
            ::setenv("VK_DRIVER_FILES", software_driver, 1);
            ::setenv("TARNIX_CONFIG_PATH", config.c_str(), 1);
            ::setenv("TARNIX_SCREENSHOT_ROOT", root.c_str(), 1);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            ::unsetenv("VK_INSTANCE_LAYERS");
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(package_name));
            for (std::string& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(TARNIX_VULKAN_TEST_APP, argv.data());
            ::_exit(127);
            return 127;
        });
        app_run run;
        run.status = result.status;
        run.output = result.standard_error;
        std::smatch match;
        if (std::regex_search(run.output, match, std::regex("device (0x[0-9a-f]+)"))) run.device = match[1];
        if (std::regex_search(run.output, match, std::regex("validation errors: ([0-9]+)"))) {
            run.validation_errors = std::stoi(match[1]);
        }
        return run;
    }

    std::filesystem::path screenshot_directory() const {
        return directory_ / "root" / "0" / package_name / "pw_tarnix";
    }

    std::vector<std::string> screenshot_names() const {
        std::vector<std::string> names;
        if (std::filesystem::exists(screenshot_directory())) {
            for (const auto& item : std::filesystem::directory_iterator(screenshot_directory())) {
                names.push_back(item.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The file name's handle: the device with its top byte cleared.
    static std::string handle_text(const std::string& device) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", std::stoull(device, nullptr, 16) & 0x00FFFFFFFFFFFFFFull);
        return text;
    }
};


#define EXPECT_APP_SUCCEEDED(run)                                     \
    do {                                                              \
        ASSERT_TRUE(WIFEXITED((run).status)) << (run).output;         \
        ASSERT_EQ(WEXITSTATUS((run).status), 0) << (run).output;      \
        ASSERT_FALSE((run).device.empty()) << (run).output;           \
    } while (0)

TEST_F(VulkanAppTest, CapturesFrameTwoAndThenAfterTheDefaultGap) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\n");
    const app_run run = run_app({"--frames", "203"});
    EXPECT_APP_SUCCEEDED(run);
    const std::string prefix = "c_" + handle_text(run.device) + "_0_vk_";
    EXPECT_EQ(screenshot_names(), (std::vector<std::string>{prefix + "2.bmp", prefix + "202.bmp"})) << run.output;
    EXPECT_EQ(count_lines_with(run.output, "3 Vesprin Vulkan TARNIX: Writing screenshot file: " +
                                               (screenshot_directory() / (prefix + "2.bmp")).string()),
              1u)
        << run.output;
    for (const char* frame : {"2", "202"}) {
        const decoded_image image = decode_image((screenshot_directory() / (prefix + frame + ".bmp")).string());
        ASSERT_EQ(image.width, 64) << frame;
        ASSERT_EQ(image.height, 48) << frame;
        // The clear colour, and the triangle in the top-left corner: the
        // rows are in the presented order.
        EXPECT_EQ(image.at(63, 47), (std::vector<unsigned char>{51, 102, 153, 255})) << frame;
        EXPECT_EQ(image.at(32, 24), (std::vector<unsigned char>{51, 102, 153, 255})) << frame;
        EXPECT_EQ(image.at(0, 0), (std::vector<unsigned char>{255, 0, 0, 255})) << frame;
    }
}

TEST_F(VulkanAppTest, CompressedImagesArePngAndFollowAResize) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\nCOMPRESS_IMG=1\nMIN_FRAME_GAP=4\n");
    const app_run run = run_app({"--frames", "40", "--resize-at", "5", "--resize", "96", "80"});
    EXPECT_APP_SUCCEEDED(run);
    const std::vector<std::string> names = screenshot_names();
    const std::string prefix = "c_" + handle_text(run.device) + "_0_vk_";
    ASSERT_GE(names.size(), 2u) << run.output;
    ASSERT_NE(std::find(names.begin(), names.end(), prefix + "2.png"), names.end()) << run.output;
    const decoded_image first = decode_image((screenshot_directory() / (prefix + "2.png")).string());
    EXPECT_EQ(first.width, 64);
    EXPECT_EQ(first.height, 48);
    EXPECT_EQ(first.at(40, 40), (std::vector<unsigned char>{51, 102, 153, 255}));
    // Every capture after the resize has the new size.
    int resized = 0;
    for (const std::string& name : names) {
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        ASSERT_EQ(name.substr(name.size() - 4), ".png") << name;
        const int frame = std::stoi(name.substr(prefix.size()));
        if (frame < 5) continue;
        const decoded_image image = decode_image((screenshot_directory() / name).string());
        EXPECT_EQ(image.width, 96) << name;
        EXPECT_EQ(image.height, 80) << name;
        EXPECT_EQ(image.at(95, 79), (std::vector<unsigned char>{51, 102, 153, 255})) << name;
        ++resized;
    }
    EXPECT_GE(resized, 1) << run.output;
}

TEST_F(VulkanAppTest, ValidationBelowTheLayerFindsNoErrorInACaptureRun) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\nMIN_FRAME_GAP=1\n");
    const app_run run = run_app({"--frames", "30", "--validation"});
    EXPECT_APP_SUCCEEDED(run);
    EXPECT_EQ(run.validation_errors, 0) << run.output;
    EXPECT_GE(screenshot_names().size(), 2u) << run.output;
    // Blitting from the swapchain images needs the transfer usage that the
    // layer adds; validation would report its absence.

    // The same run with one invalid call of the application's own: the
    // validation layer is really there.
    const app_run provoked = run_app({"--frames", "3", "--validation", "--provoke-error"});
    EXPECT_APP_SUCCEEDED(provoked);
    EXPECT_GE(provoked.validation_errors, 1) << provoked.output;
}

TEST_F(VulkanAppTest, FrameCountersReachTheDaemon) {
    tarnix::testing::fake_mostekd daemon;
    daemon.start();
    // Each frame: one render pass with 3 draws, then one dispatch.
    const app_run run = run_app({"--frames", "6", "--draws", "3"});
    EXPECT_APP_SUCCEEDED(run);
    ASSERT_TRUE(daemon.wait_until([](const std::vector<tarnix::testing::data_connection>& connections) {
        if (connections.empty()) return false;
        for (const auto& connection : connections) {
            if (!connection.closed) return false;
        }
        return true;
    })) << run.output;
    for (const auto& message : daemon.messages()) EXPECT_EQ(message.decode_error, "");
    auto values = counter_values(daemon.messages(), "VkDevice " + handle_text(run.device));
    // At each present the frame that ends is reported at its start, and a
    // zero at the present; the first present only starts the clock. No
    // trace-rays call was seen, so that counter has no samples.
    const struct {
        const char* title;
        std::int64_t per_frame;
    } rows[] = {{"Render Passes / Frame", 1}, {"Draw Calls / Frame", 3}, {"Compute Dispatches / Frame", 1}};
    for (const auto& row : rows) {
        std::vector<std::int64_t> expected = {0};
        for (int frame = 2; frame <= 6; ++frame) {
            expected.push_back(row.per_frame);
            expected.push_back(0);
        }
        EXPECT_EQ(values[row.title], expected) << row.title;
    }
    EXPECT_TRUE(values["Trace Rays / Frame"].empty());
}

}  // namespace
