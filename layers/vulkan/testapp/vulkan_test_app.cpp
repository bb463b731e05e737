// A small Vulkan application for the layer's tests: it starts its own Xvfb
// server, opens an xcb window and presents frames whose images are cleared
// to (0.2, 0.4, 0.6, 1.0) in a render pass, with a small triangle drawn in
// the top-left corner and a compute dispatch after the pass.
//
// Options:
//   --frames N           frames to present (default 3)
//   --width W --height H window size (default 64 × 48)
//   --resize-at F        before frame F, resize the window and make a new
//   --resize W H         swapchain of that size
//   --validation         enable the validation layer below the interceptor
//   --no-layer           do not enable the interceptor layer
//   --draws N            draws per frame (default 1)
//   --provoke-error      make one invalid call (a semaphore with reserved
//                        flags), to show that validation is active
// It prints "device 0x<VkDevice>" once the device exists, and at the end
// "validation errors: <n>", the error messages its own messenger received.
// Exit status 0 on success; otherwise a line on stderr names the failed step.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
// After xcb.h, whose types it uses.
#include <vulkan/vulkan.h>
#include <vulkan/vulkan_xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "layers/vulkan/testapp/noop_comp.h"
#include "layers/vulkan/testapp/triangle_frag.h"
#include "layers/vulkan/testapp/triangle_vert.h"

namespace {

// Defaults hold for options not given on the command line. main fills this in before run starts,
// and nothing changes it afterwards. A resize_at of -1 means no resize: the frame loop counts from
// 1, so it matches neither -1 nor 0.
struct options {
    int frames = 3;
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    int resize_at = -1;
    std::uint32_t resize_width = 0;
    std::uint32_t resize_height = 0;
    bool validation = false;
    bool layer = true;
    int draws = 1;
    bool provoke_error = false;
};

// Atomic and global because the messenger callback runs on whichever thread makes the Vulkan call
// being reported, and it is given no user data to count in.
std::atomic<int> validation_errors{0};

// Leaves at once with status 2, without destructors or Vulkan teardown. The X server still goes,
// through the parent-death signal set in x_server::start. Because _Exit flushes no stdio buffers,
// the flush before it is what gets earlier output out. Steps that have no VkResult print 0.
[[noreturn]] void fail(const char* step, VkResult result = VK_SUCCESS) {
    std::fprintf(stderr, "test app: %s failed (%d)\n", step, static_cast<int>(result));
    std::fflush(nullptr);
    std::_Exit(2);
}

// Anything but VK_SUCCESS ends the program, including positive codes such as VK_SUBOPTIMAL_KHR and
// VK_INCOMPLETE. A call for which such a code is acceptable must test its result itself, as
// create_device does when it lists devices.
void check(VkResult result, const char* step) {
    if (result != VK_SUCCESS) fail(step, result);
}

// Warnings arrive here too, as the messenger subscribes to them, but they are neither printed nor
// counted.
VKAPI_ATTR VkBool32 VKAPI_CALL messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0) {
        validation_errors.fetch_add(1);
        std::fprintf(stderr, "validation: %s\n", data->pMessage != nullptr ? data->pMessage : "");
    }
    // VK_FALSE lets the reported call go on; VK_TRUE would make a validation layer abort it.
    return VK_FALSE;
}

/// An Xvfb of our own; its display number comes back through -displayfd.
struct x_server {
    // Positive only while there is a child to stop. stop relies on that, since kill with -1 would
    // signal every process this user may signal.
    pid_t pid = -1;
    std::string display;

    // Blocks until the server has written its display number, which it does once it is ready for
    // connections, so xcb_connect can follow directly without retries.
    void start() {
        int fds[2];
        if (::pipe(fds) != 0) fail("pipe");
        // Made before the fork: the child only makes system calls and execs.
        const std::string fd = std::to_string(fds[1]);
        // The child inherits both pipe ends. It keeps the write end open across exec, because that
        // is the descriptor named after -displayfd.
        pid = ::fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            // The server goes when the application does, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            // A signal mask survives fork and exec. If the caller had SIGTERM blocked, the server
            // would inherit that and ignore both the parent-death signal and the first attempt in
            // stop.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent's copy of the write end has to be closed before reading. Otherwise a child
        // that dies early, or whose exec fails, would never produce end of file and the read would
        // block for ever.
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        // End of file with no digits means the server never came up, for example because Xvfb is
        // not installed and the child left with 127. A server that writes "99" and a newline gives
        // the display ":99".
        if (number.empty()) fail("Xvfb start");
        display = ":" + number;
    }
    // Does nothing when no server is running, so a second call is harmless. It also reaps the
    // child, so no zombie is left.
    void stop() {
        if (pid > 0) {
            // SIGTERM, then SIGKILL when it is still there a while later.
            ::kill(pid, SIGTERM);
            bool gone = false;
            // At most 500 polls 10 ms apart, about 5 seconds. With WNOHANG, waitpid returns 0
            // while the server still runs and its pid once it has ended and been reaped.
            for (int i = 0; i < 500 && !gone; ++i) {
                gone = ::waitpid(pid, nullptr, WNOHANG) == pid;
                if (!gone) ::usleep(10000);
            }
            if (!gone) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
    }
};

// Takes the size in bytes although the code is an array of 32-bit words, as Vulkan expects;
// callers pass sizeof the array. The caller owns the module and must destroy it.
VkShaderModule make_shader(VkDevice device, const std::uint32_t* code, std::size_t bytes) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = bytes;
    info.pCode = code;
    VkShaderModule module = VK_NULL_HANDLE;
    check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
}

// Holds every handle of the run. There is no destructor: run creates the objects in dependency
// order and destroys them itself at the end.
struct app {
    options opts;
    x_server server;
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D extent{};
    // Owned by the swapchain, so they are never destroyed here. After destroy_swapchain the
    // handles are stale until create_swapchain replaces them. The three vectors below are parallel
    // to this one and indexed by the acquired image index.
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> framebuffers;
    // The fence covers the submission but not the presentation, which may still be waiting on its
    // semaphore when the next frame starts. Getting the same image index back from an acquire
    // shows that the earlier present is finished with it.
    std::vector<VkSemaphore> rendered;  // one per swapchain image
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline graphics = VK_NULL_HANDLE;
    VkPipeline compute = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    // One buffer, one acquire semaphore and one fence are enough because frame waits for its own
    // submission before it returns.
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
    VkFence done = VK_NULL_HANDLE;

    // The window must exist before create_instance, which makes a surface from it.
    void open_window() {
        server.start();
        connection = xcb_connect(server.display.c_str(), nullptr);
        // xcb reports a failed connection through the error state of the returned object, so a
        // null check alone would not notice it.
        if (connection == nullptr || xcb_connection_has_error(connection) != 0) fail("xcb_connect");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        // The id is chosen on the client side; the window exists only once the server has
        // processed the create request.
        window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          static_cast<std::uint16_t>(opts.width), static_cast<std::uint16_t>(opts.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(connection, window);
        // Makes sure the window has its size before the surface capabilities are read from it.
        sync_x();
    }

    /// A round trip: every request sent so far has been processed.
    void sync_x() {
        // Waiting for a reply makes xcb flush its queued requests, and the server handles one
        // client's requests in order. The reply is allocated with malloc and belongs to the
        // caller, hence the free.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    void resize_window(std::uint32_t width, std::uint32_t height) {
        // The values must follow the order of the mask bits from lowest to highest, which is width
        // and then height.
        const std::uint32_t values[] = {width, height};
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        sync_x();
    }

    void create_instance() {
        // Order matters: the first layer is nearest the application. Validation therefore sits
        // below the interceptor and also checks the calls which that layer makes or changes. With
        // both turned off the list is empty and the count is 0.
        std::vector<const char*> layers;
        if (opts.layer) layers.push_back("VK_LAYER_ORVANE_TARNIX");
        if (opts.validation) layers.push_back("VK_LAYER_KHRONOS_validation");
        // Debug utils is requested in every run, because the messenger is created whether or not
        // validation is on.
        const char* extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XCB_SURFACE_EXTENSION_NAME,
                                    VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
        VkApplicationInfo application{};
        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        application.pApplicationName = "tarnix test app";
        application.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &application;
        info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
        info.ppEnabledLayerNames = layers.data();
        info.enabledExtensionCount = 3;
        info.ppEnabledExtensionNames = extensions;
        check(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");

        // The messenger exists only from here until just before the instance is destroyed, so
        // messages from instance creation itself are not counted.
        VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
        messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger_info.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        messenger_info.messageType =
            VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
        messenger_info.pfnUserCallback = messenger_callback;
        // An extension function has to be looked up through the instance; the loader does not
        // export it for direct linking.
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create_messenger == nullptr) fail("vkCreateDebugUtilsMessengerEXT lookup");
        check(create_messenger(instance, &messenger_info, nullptr, &messenger), "vkCreateDebugUtilsMessengerEXT");

        VkXcbSurfaceCreateInfoKHR surface_info{};
        surface_info.sType = VK_STRUCTURE_TYPE_XCB_SURFACE_CREATE_INFO_KHR;
        surface_info.connection = connection;
        surface_info.window = window;
        check(vkCreateXcbSurfaceKHR(instance, &surface_info, nullptr, &surface), "vkCreateXcbSurfaceKHR");
    }

    void create_device() {
        // Room for one device, so the first one listed is used. With two devices present the call
        // returns VK_INCOMPLETE and leaves count at 1, which is fine here. With none, count comes
        // back as 0.
        std::uint32_t count = 1;
        const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical_device);
        if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) fail("vkEnumeratePhysicalDevices");
        VkBool32 supported = VK_FALSE;
        // The app works with a single queue from family 0, which has to take the draws, the
        // dispatch and the present.
        check(vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, 0, surface, &supported),
              "vkGetPhysicalDeviceSurfaceSupportKHR");
        if (!supported) fail("presentation support");
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{};
        queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue_info.queueFamilyIndex = 0;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        const char* extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
        VkDeviceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue_info;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = extensions;
        check(vkCreateDevice(physical_device, &info, nullptr, &device), "vkCreateDevice");
        // A VkDevice is a dispatchable handle, that is a pointer, so it can be printed as an
        // integer.
        std::printf("device 0x%llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(device)));
        // Stdout is fully buffered when it goes to a pipe; the flush lets a reader see the handle
        // while frames are still being presented.
        std::fflush(stdout);
        vkGetDeviceQueue(device, 0, 0, &queue);
    }

    // Builds everything that does not depend on the window size, so a resize leaves it untouched.
    // It must run before create_swapchain, whose framebuffers need the render pass.
    void create_pipelines() {
        VkAttachmentDescription attachment{};
        // Has to stay equal to the format of the swapchain and of its image views; otherwise the
        // framebuffers would not match this pass.
        attachment.format = VK_FORMAT_B8G8R8A8_UNORM;
        attachment.samples = VK_SAMPLE_COUNT_1_BIT;
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // Undefined means the old contents may be dropped, which is fine as the pass clears them.
        // It also suits both a fresh image and one presented before, so no first-frame case is
        // needed.
        attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        // The pass itself leaves the image ready to present, so frame records no barrier for it.
        attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        // The acquire semaphore is waited for at the colour output stage: the
        // layout change must wait for it too.
        VkSubpassDependency dependency{};
        // Without this entry Vulkan's implicit dependency starts at the top of the pipe, and the
        // transition could run before the image is really available. The source access mask stays
        // 0, as no earlier write has to be made visible.
        dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
        dependency.dstSubpass = 0;
        dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        VkRenderPassCreateInfo pass_info{};
        pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        pass_info.attachmentCount = 1;
        pass_info.pAttachments = &attachment;
        pass_info.subpassCount = 1;
        pass_info.pSubpasses = &subpass;
        pass_info.dependencyCount = 1;
        pass_info.pDependencies = &dependency;
        check(vkCreateRenderPass(device, &pass_info, nullptr, &render_pass), "vkCreateRenderPass");

        // Empty, with no descriptor sets or push constants, and shared by both pipelines. A shader
        // that starts to use resources needs them declared here.
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");

        VkShaderModule vertex = make_shader(device, triangle_vert, sizeof triangle_vert);
        VkShaderModule fragment = make_shader(device, triangle_frag, sizeof triangle_frag);
        VkShaderModule kernel = make_shader(device, noop_comp, sizeof noop_comp);
        VkPipelineShaderStageCreateInfo stages[2]{};
        stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vertex;
        stages[0].pName = "main";
        // Copies the structure type and the entry point name, so only the stage and the module
        // have to be replaced.
        stages[1] = stages[0];
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fragment;
        // No bindings or attributes: the draw reads no vertex buffers, so the vertex shader has to
        // produce its positions by itself.
        VkPipelineVertexInputStateCreateInfo vertex_input{};
        vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{};
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        // The counts are still required although the viewport and scissor are dynamic; their
        // pointers stay null and frame sets the values.
        viewport.viewportCount = 1;
        viewport.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.polygonMode = VK_POLYGON_MODE_FILL;
        // With no culling the triangle shows whatever its winding order.
        raster.cullMode = VK_CULL_MODE_NONE;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState blend_attachment{};
        // Enables writes to red, green, blue and alpha (1 + 2 + 4 + 8). A zero mask would discard
        // the triangle's colour. Blending stays off, so the fragment colour replaces the cleared
        // one.
        blend_attachment.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &blend_attachment;
        // Keeping these out of the pipeline is what lets it serve both window sizes.
        const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamic_states;
        VkGraphicsPipelineCreateInfo graphics_info{};
        graphics_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        graphics_info.stageCount = 2;
        graphics_info.pStages = stages;
        graphics_info.pVertexInputState = &vertex_input;
        graphics_info.pInputAssemblyState = &assembly;
        graphics_info.pViewportState = &viewport;
        graphics_info.pRasterizationState = &raster;
        graphics_info.pMultisampleState = &multisample;
        graphics_info.pColorBlendState = &blend;
        graphics_info.pDynamicState = &dynamic;
        graphics_info.layout = layout;
        graphics_info.renderPass = render_pass;
        check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &graphics_info, nullptr, &graphics),
              "vkCreateGraphicsPipelines");
        VkComputePipelineCreateInfo compute_info{};
        compute_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        compute_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        compute_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        compute_info.stage.module = kernel;
        compute_info.stage.pName = "main";
        compute_info.layout = layout;
        check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &compute_info, nullptr, &compute),
              "vkCreateComputePipelines");
        // Modules are needed only while pipelines are being created, so they can go now.
        vkDestroyShaderModule(device, vertex, nullptr);
        vkDestroyShaderModule(device, fragment, nullptr);
        vkDestroyShaderModule(device, kernel, nullptr);

        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Without this flag frame could not reset its command buffer individually.
        pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = 0;
        check(vkCreateCommandPool(device, &pool_info, nullptr, &pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        buffer_info.commandPool = pool;
        buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        buffer_info.commandBufferCount = 1;
        check(vkAllocateCommandBuffers(device, &buffer_info, &buffer), "vkAllocateCommandBuffers");
        VkSemaphoreCreateInfo semaphore_info{};
        semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        check(vkCreateSemaphore(device, &semaphore_info, nullptr, &acquired), "vkCreateSemaphore");
        // Created unsignalled, since the first use is a submission, which requires that state.
        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        check(vkCreateFence(device, &fence_info, nullptr, &done), "vkCreateFence");
    }

    // The queue must be idle before this is called. Framebuffers go before the views they refer
    // to, and views before the swapchain that owns their images. The vectors are emptied because
    // create_swapchain appends to them.
    void destroy_swapchain() {
        for (VkFramebuffer framebuffer : framebuffers) vkDestroyFramebuffer(device, framebuffer, nullptr);
        for (VkImageView view : views) vkDestroyImageView(device, view, nullptr);
        for (VkSemaphore semaphore : rendered) vkDestroySemaphore(device, semaphore, nullptr);
        framebuffers.clear();
        views.clear();
        rendered.clear();
        if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, swapchain, nullptr);
        swapchain = VK_NULL_HANDLE;
    }

    void create_swapchain(std::uint32_t width, std::uint32_t height) {
        VkSurfaceCapabilitiesKHR capabilities{};
        check(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &capabilities),
              "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
        // A width of 0xFFFFFFFF is Vulkan's mark for a surface that takes its size from the
        // swapchain; otherwise the surface dictates the size.
        extent = capabilities.currentExtent.width != 0xFFFFFFFFu ? capabilities.currentExtent
                                                                   : VkExtent2D{width, height};
        // Frames must have exactly the requested size. If the window came out as 64 × 48 while 80
        // × 48 was asked for, the run ends here instead of presenting images of another size.
        if (extent.width != width || extent.height != height) fail("surface extent");
        VkSwapchainCreateInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        info.surface = surface;
        // Three images unless the surface demands more or allows fewer; a maximum of 0 means no
        // limit. A minimum of 2 with no maximum gives 3, a minimum of 4 gives 4, and a maximum of
        // 2 gives 2.
        info.minImageCount = std::max(3u, capabilities.minImageCount);
        if (capabilities.maxImageCount != 0) info.minImageCount = std::min(info.minImageCount, capabilities.maxImageCount);
        info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
        info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        info.imageExtent = extent;
        info.imageArrayLayers = 1;
        // No transfer usage of our own: the layer adds what its copy needs.
        info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = capabilities.currentTransform;
        info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        // FIFO is the one present mode that every implementation must support, so there is no need
        // to query the modes.
        info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
        info.clipped = VK_TRUE;
        check(vkCreateSwapchainKHR(device, &info, nullptr, &swapchain), "vkCreateSwapchainKHR");
        // The driver may create more images than were asked for, so everything per image is sized
        // from this count and not from minImageCount.
        std::uint32_t count = 0;
        check(vkGetSwapchainImagesKHR(device, swapchain, &count, nullptr), "vkGetSwapchainImagesKHR");
        images.resize(count);
        check(vkGetSwapchainImagesKHR(device, swapchain, &count, images.data()), "vkGetSwapchainImagesKHR");
        // Appending in image order is what makes framebuffers[index] and rendered[index] belong to
        // the image that an acquire returns.
        for (VkImage image : images) {
            VkImageViewCreateInfo view_info{};
            view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view_info.image = image;
            view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view_info.format = VK_FORMAT_B8G8R8A8_UNORM;
            view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            VkImageView view = VK_NULL_HANDLE;
            check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView");
            views.push_back(view);
            VkFramebufferCreateInfo framebuffer_info{};
            framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
            framebuffer_info.renderPass = render_pass;
            framebuffer_info.attachmentCount = 1;
            framebuffer_info.pAttachments = &view;
            framebuffer_info.width = extent.width;
            framebuffer_info.height = extent.height;
            framebuffer_info.layers = 1;
            VkFramebuffer framebuffer = VK_NULL_HANDLE;
            check(vkCreateFramebuffer(device, &framebuffer_info, nullptr, &framebuffer), "vkCreateFramebuffer");
            framebuffers.push_back(framebuffer);
            VkSemaphoreCreateInfo semaphore_info{};
            semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            VkSemaphore semaphore = VK_NULL_HANDLE;
            check(vkCreateSemaphore(device, &semaphore_info, nullptr, &semaphore), "vkCreateSemaphore");
            rendered.push_back(semaphore);
        }
    }

    // Records, submits and presents one image, then waits for the GPU, so at most one submission
    // is in flight.
    void frame() {
        std::uint32_t index = 0;
        // The semaphore must be unsignalled with nothing pending on it. That holds because the
        // previous submission waited on it, and its fence was waited for.
        check(vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index),
              "vkAcquireNextImageKHR");
        check(vkResetCommandBuffer(buffer, 0), "vkResetCommandBuffer");
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check(vkBeginCommandBuffer(buffer, &begin), "vkBeginCommandBuffer");
        VkClearValue clear{};
        clear.color = {{0.2f, 0.4f, 0.6f, 1.0f}};
        VkRenderPassBeginInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        pass.renderPass = render_pass;
        pass.framebuffer = framebuffers[index];
        pass.renderArea.extent = extent;
        pass.clearValueCount = 1;
        pass.pClearValues = &clear;
        vkCmdBeginRenderPass(buffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, graphics);
        const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                                  0.0f, 1.0f};
        const VkRect2D scissor{{0, 0}, extent};
        vkCmdSetViewport(buffer, 0, 1, &viewport);
        vkCmdSetScissor(buffer, 0, 1, &scissor);
        // Each pass draws the same three vertices again, so --draws changes the number of draw
        // calls and not the shape. With 0 the image is only cleared.
        for (int i = 0; i < opts.draws; ++i) vkCmdDraw(buffer, 3, 1, 0, 0);
        vkCmdEndRenderPass(buffer);
        // A dispatch is not allowed inside a render pass, so it comes after the end of it.
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_COMPUTE, compute);
        vkCmdDispatch(buffer, 1, 1, 1);
        check(vkEndCommandBuffer(buffer), "vkEndCommandBuffer");

        // Only colour output waits for the image; earlier stages such as vertex work may start
        // before it is available. This stage has to match the source stage of the subpass
        // dependency.
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired;
        submit.pWaitDstStageMask = &wait_stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &buffer;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &rendered[index];
        check(vkQueueSubmit(queue, 1, &submit, done), "vkQueueSubmit");

        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.waitSemaphoreCount = 1;
        // Presentation waits for the rendering on the GPU, so it can be queued before the fence is
        // waited for.
        present.pWaitSemaphores = &rendered[index];
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        check(vkQueuePresentKHR(queue, &present), "vkQueuePresentKHR");
        // Once this returns, the command buffer and the acquire semaphore can be reused by the
        // next frame. The fence is reset for the same reason: a submission needs it unsignalled.
        check(vkWaitForFences(device, 1, &done, VK_TRUE, UINT64_MAX), "vkWaitForFences");
        check(vkResetFences(device, 1, &done), "vkResetFences");
    }

    void run() {
        open_window();
        create_instance();
        create_device();
        create_pipelines();
        create_swapchain(opts.width, opts.height);
        // The result is not passed to check, because a driver may accept or reject the call and
        // both are fine. What counts is the message, which needs --validation to appear. A
        // semaphore that does get created is destroyed again.
        if (opts.provoke_error) {
            VkSemaphoreCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            info.flags = 1;
            VkSemaphore semaphore = VK_NULL_HANDLE;
            if (vkCreateSemaphore(device, &info, nullptr, &semaphore) == VK_SUCCESS) {
                vkDestroySemaphore(device, semaphore, nullptr);
            }
        }
        // Frames count from 1. With --frames 3 --resize-at 2, frame 1 has the first size and
        // frames 2 and 3 the new one; with --resize-at 1 the first swapchain is replaced before
        // anything is presented.
        for (int i = 1; i <= opts.frames; ++i) {
            if (i == opts.resize_at) {
                check(vkQueueWaitIdle(queue), "vkQueueWaitIdle");
                // The old swapchain goes first because a surface can have only one active
                // swapchain and the new one is not told of a predecessor. The window is resized in
                // between, so that the new capabilities report the new size.
                destroy_swapchain();
                resize_window(opts.resize_width, opts.resize_height);
                create_swapchain(opts.resize_width, opts.resize_height);
            }
            frame();
        }
        // From here on objects are destroyed children first: device objects, the device, the
        // surface and messenger, the instance, and then the window and its server.
        check(vkQueueWaitIdle(queue), "vkQueueWaitIdle");
        destroy_swapchain();
        vkDestroyFence(device, done, nullptr);
        vkDestroySemaphore(device, acquired, nullptr);
        // Frees the command buffer along with the pool.
        vkDestroyCommandPool(device, pool, nullptr);
        vkDestroyPipeline(device, graphics, nullptr);
        vkDestroyPipeline(device, compute, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        vkDestroyRenderPass(device, render_pass, nullptr);
        vkDestroyDevice(device, nullptr);
        vkDestroySurfaceKHR(instance, surface, nullptr);
        auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        destroy_messenger(instance, messenger, nullptr);
        vkDestroyInstance(instance, nullptr);
        // Only now, because the surface referred to this window and connection until it was
        // destroyed.
        xcb_destroy_window(connection, window);
        xcb_disconnect(connection);
        server.stop();
    }
};

// Reads leading decimal digits and ignores what follows them, so "64x" gives 64; text without
// digits gives 0.
std::uint32_t number(const char* text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
    app application;
    options& opts = application.opts;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option at the end of the line without its value matches no branch that needs one, so
        // a final "--frames" is reported as unknown. --resize needs two values and makes its own
        // test.
        const bool has_value = i + 1 < argc;
        if (option == "--frames" && has_value) {
            opts.frames = static_cast<int>(number(argv[++i]));
        } else if (option == "--width" && has_value) {
            opts.width = number(argv[++i]);
        } else if (option == "--height" && has_value) {
            opts.height = number(argv[++i]);
        } else if (option == "--resize-at" && has_value) {
            opts.resize_at = static_cast<int>(number(argv[++i]));
        } else if (option == "--resize" && i + 2 < argc) {
            opts.resize_width = number(argv[++i]);
            opts.resize_height = number(argv[++i]);
        } else if (option == "--validation") {
            opts.validation = true;
        } else if (option == "--provoke-error") {
            opts.provoke_error = true;
        } else if (option == "--no-layer") {
            opts.layer = false;
        } else if (option == "--draws" && has_value) {
            opts.draws = static_cast<int>(number(argv[++i]));
        } else {
            std::fprintf(stderr, "test app: unknown option %s\n", option.c_str());
            // Nothing has been started yet, so there is nothing to clean up.
            return 2;
        }
    }
    application.run();
    // Reached only if every step succeeded, since a failure leaves through fail. Validation errors
    // do not change the exit status; a test has to read this number.
    std::printf("validation errors: %d\n", validation_errors.load());
    std::fflush(nullptr);
    // A normal exit: the annotation channel sends what it still holds.
    return 0;
}
