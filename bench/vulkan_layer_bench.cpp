// CPU cost of the Vulkan interceptor layer on the recording path, on Mesa's
// software driver: one frame of 50 000 vkCmdDraw recorded into a render pass
// with a bound pipeline, through an instance with the layer and through one
// without it (the driver alone, the physical reference). Then 8 threads
// recording their own command buffers at once, with and without the layer:
// whether the layer's recording hooks make the threads contend. Compare the ns_per_draw counters of the
// Layer and Direct rows as ratios: `build/bench/bench/bench_vulkan_layer`.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "layers/vulkan/testapp/triangle_frag.h"
#include "layers/vulkan/testapp/triangle_vert.h"

namespace {

// This one manifest path is given to both environment variables that prepare_environment sets for
// driver selection, so the Layer and Direct variants run on the same driver. It names an x86_64
// file at a fixed place, which must exist on the machine.
constexpr const char* software_driver = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
// One benchmark iteration records this many draws. BM_RecordDraws multiplies its iteration count
// by the same constant, so the per-draw figures stay right when it changes.
constexpr int draws_per_frame = 50000;
// This is both the thread count of the threaded rows and the number of pools and buffers in a
// renderer. A thread's index selects its slot, so no row may ask for more threads than this.
constexpr int recording_threads = 8;

// Turns any result other than VK_SUCCESS into an exception that names the step, for example
// "vkCreateDevice failed". Non-error codes such as VK_INCOMPLETE throw too, so a call that may
// return one has to be judged before it gets here.
void check(VkResult result, const char* step) {
    if (result != VK_SUCCESS) throw std::runtime_error(std::string(step) + " failed");
}

/// An instance and device with a render pass, framebuffer and pipeline, and
/// one command pool and buffer per recording thread.
struct renderer {
    // The handles stay valid until the process ends: shared_renderer keeps each renderer in a
    // static pointer and does not delete it, so benchmark threads may use them at any time after
    // construction.
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Pool i owns buffer i. Vulkan requires a command pool to be externally synchronized, and
    // recording into a buffer counts as use of its pool, so threads sharing one pool would need a
    // lock, and that lock would hide the contention being measured.
    std::array<VkCommandPool, recording_threads> pools{};
    std::array<VkCommandBuffer, recording_threads> buffers{};

    // Builds everything record_frame needs, in dependency order: instance, device, render pass,
    // image with memory and view, framebuffer, pipeline, then the pools. A failing step throws out
    // of the constructor.
    explicit renderer(bool with_layer) {
        const char* layers[] = {"VK_LAYER_ORVANE_TARNIX"};
        VkApplicationInfo application{};
        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        application.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo instance_info{};
        instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        instance_info.pApplicationInfo = &application;
        // With a count of 0 the name array is ignored, so the two variants differ in this number
        // alone and share all other setup.
        instance_info.enabledLayerCount = with_layer ? 1 : 0;
        instance_info.ppEnabledLayerNames = layers;
        check(vkCreateInstance(&instance_info, nullptr, &instance), "vkCreateInstance");
        // On input the count is the capacity of the output, here one handle; on return it is the
        // number written. A machine with several devices therefore answers VK_INCOMPLETE and still
        // delivers the first, which the test below accepts. Success with a count of 0 means no
        // device, and the fixed error code makes check throw "devices failed".
        std::uint32_t count = 1;
        VkPhysicalDevice physical_device = VK_NULL_HANDLE;
        const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical_device);
        if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) check(VK_ERROR_UNKNOWN, "devices");
        const float priority = 1.0f;
        // The zeroed queueFamilyIndex selects family 0, the same family the command pools use. The
        // queue itself is not fetched, because frames are recorded but not submitted.
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo device_info{};
        device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue;
        check(vkCreateDevice(physical_device, &device_info, nullptr, &device), "vkCreateDevice");

        // The zeroed initialLayout is VK_IMAGE_LAYOUT_UNDEFINED, which is allowed here because the
        // load operation clears the old contents anyway. The final layout equals the one used in
        // the subpass, so the end of the pass adds no layout change.
        VkAttachmentDescription attachment{};
        attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
        attachment.samples = VK_SAMPLE_COUNT_1_BIT;
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        VkRenderPassCreateInfo pass_info{};
        pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        pass_info.attachmentCount = 1;
        pass_info.pAttachments = &attachment;
        pass_info.subpassCount = 1;
        pass_info.pSubpasses = &subpass;
        check(vkCreateRenderPass(device, &pass_info, nullptr, &render_pass), "vkCreateRenderPass");

        // Format and sample count have to match the attachment description above, or the
        // framebuffer would not be compatible with the render pass.
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
        image_info.extent = {64, 64, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        VkImage image = VK_NULL_HANDLE;
        check(vkCreateImage(device, &image_info, nullptr, &image), "vkCreateImage");
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(device, image, &requirements);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        // Takes the lowest memory type the image allows: bits 0b0110 give index 1. Vulkan
        // guarantees at least one set bit, which matters because __builtin_ctz is undefined for 0.
        // No property flags are checked, since the CPU does not map this memory.
        allocate.memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits));
        VkDeviceMemory memory = VK_NULL_HANDLE;
        check(vkAllocateMemory(device, &allocate, nullptr, &memory), "vkAllocateMemory");
        // The memory must be bound before the view is created, as Vulkan does not allow a view of
        // an unbound image.
        check(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory");
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.image = image;
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView");
        VkFramebufferCreateInfo framebuffer_info{};
        framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        framebuffer_info.renderPass = render_pass;
        framebuffer_info.attachmentCount = 1;
        framebuffer_info.pAttachments = &view;
        framebuffer_info.width = 64;
        framebuffer_info.height = 64;
        framebuffer_info.layers = 1;
        check(vkCreateFramebuffer(device, &framebuffer_info, nullptr, &framebuffer), "vkCreateFramebuffer");

        // codeSize is in bytes, which sizeof yields only while the shader symbols are arrays;
        // through a pointer it would be the pointer's size. The same struct is refilled for the
        // fragment shader.
        VkShaderModuleCreateInfo module_info{};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        module_info.codeSize = sizeof triangle_vert;
        module_info.pCode = triangle_vert;
        VkShaderModule vertex = VK_NULL_HANDLE;
        check(vkCreateShaderModule(device, &module_info, nullptr, &vertex), "vkCreateShaderModule");
        module_info.codeSize = sizeof triangle_frag;
        module_info.pCode = triangle_frag;
        VkShaderModule fragment = VK_NULL_HANDLE;
        check(vkCreateShaderModule(device, &module_info, nullptr, &fragment), "vkCreateShaderModule");
        VkPipelineShaderStageCreateInfo stages[2]{};
        stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vertex;
        stages[0].pName = "main";
        // The copy carries over the structure type and the entry point name, so only the stage and
        // the module are left to change.
        stages[1] = stages[0];
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fragment;
        // No vertex bindings or attributes are declared, which is why record_frame can draw
        // without binding a vertex buffer.
        VkPipelineVertexInputStateCreateInfo vertex_input{};
        vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // Viewport and scissor are baked into the pipeline, since no dynamic state is declared.
        // Making them dynamic would oblige record_frame to set them before the draws.
        const VkViewport viewport{0, 0, 64, 64, 0, 1};
        const VkRect2D scissor{{0, 0}, {64, 64}};
        VkPipelineViewportStateCreateInfo viewport_state{};
        viewport_state.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        viewport_state.viewportCount = 1;
        viewport_state.pViewports = &viewport;
        viewport_state.scissorCount = 1;
        viewport_state.pScissors = &scissor;
        // The zeroed fields mean filled polygons and no culling. The line width has to be 1.0 even
        // though only triangles are drawn, because other values need a device feature that is not
        // enabled.
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        // The mask enables all four colour channels; left at zero, the draws would write no
        // colour. Blending itself stays off.
        VkPipelineColorBlendAttachmentState blend_attachment{};
        blend_attachment.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &blend_attachment;
        // An empty layout: no descriptor sets and no push constants, so the pipeline is the only
        // thing to bind before drawing.
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");
        VkGraphicsPipelineCreateInfo pipeline_info{};
        pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        pipeline_info.stageCount = 2;
        pipeline_info.pStages = stages;
        pipeline_info.pVertexInputState = &vertex_input;
        pipeline_info.pInputAssemblyState = &assembly;
        pipeline_info.pViewportState = &viewport_state;
        pipeline_info.pRasterizationState = &raster;
        pipeline_info.pMultisampleState = &multisample;
        pipeline_info.pColorBlendState = &blend;
        pipeline_info.layout = layout;
        pipeline_info.renderPass = render_pass;
        check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
              "vkCreateGraphicsPipelines");

        // The pools are created without the flag for resetting single buffers, so a buffer can be
        // recorded again only after its whole pool is reset, as record_frame does at its end.
        for (int i = 0; i < recording_threads; ++i) {
            VkCommandPoolCreateInfo pool_info{};
            pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
            check(vkCreateCommandPool(device, &pool_info, nullptr, &pools[i]), "vkCreateCommandPool");
            VkCommandBufferAllocateInfo buffer_info{};
            buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            buffer_info.commandPool = pools[i];
            buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            buffer_info.commandBufferCount = 1;
            check(vkAllocateCommandBuffers(device, &buffer_info, &buffers[i]), "vkAllocateCommandBuffers");
        }
    }

    /// One frame's recording on slot `slot`: the pass, the pipeline and the
    /// draws; the pool is reset afterwards.
    void record_frame(int slot) {
        // Two threads must not use the same slot at once, as neither the buffer nor its pool is
        // locked here. Different slots share only handles that recording reads.
        VkCommandBuffer buffer = buffers[slot];
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(buffer, &begin);
        VkClearValue clear{};
        VkRenderPassBeginInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        pass.renderPass = render_pass;
        pass.framebuffer = framebuffer;
        pass.renderArea.extent = {64, 64};
        pass.clearValueCount = 1;
        pass.pClearValues = &clear;
        vkCmdBeginRenderPass(buffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        // The measured call: one triangle of three vertices and one instance. Nothing changes
        // between draws, so the loop's cost is that of the call path.
        for (int i = 0; i < draws_per_frame; ++i) vkCmdDraw(buffer, 3, 1, 0, 0);
        vkCmdEndRenderPass(buffer);
        vkEndCommandBuffer(buffer);
        // Puts the buffer back into its initial state, without which the next vkBeginCommandBuffer
        // on it would be invalid. Flags of 0 let the pool keep its memory for the next frame. The
        // reset lies inside the timed iteration, so its cost counts towards each draw.
        vkResetCommandPool(device, pools[slot], 0);
    }
};

/// The loader finds the layer through a manifest written next to nothing
/// else, and the software driver alone.
void prepare_environment() {
    // Runs once, before the first instance exists, because the loader consults these variables
    // when it looks for layers and drivers. The once flag also matters since all benchmark threads
    // come through here and setenv must not run concurrently with other environment access.
    static std::once_flag once;
    std::call_once(once, [] {
        // The process id keeps simultaneous runs in separate folders.
        const std::filesystem::path directory =
            std::filesystem::temp_directory_path() / ("tarnix-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        // The stream is a temporary, so the manifest is flushed and closed at the end of this
        // statement, before the loader can look for it.
        std::ofstream(directory / "tarnix_layer.json")
            << R"({"file_format_version": "1.1.0", "layer": {"name": "VK_LAYER_ORVANE_TARNIX",)"
            << R"( "type": "GLOBAL", "library_path": ")" << TARNIX_VULKAN_LAYER_PATH << R"(",)"
            << R"( "api_version": "1.0.1", "implementation_version": "1", "description": "Orvane Tarnix"}})"
            << "\n";
        ::setenv("VK_LAYER_PATH", directory.c_str(), 1);
        ::setenv("VK_ICD_FILENAMES", software_driver, 1);
        ::setenv("VK_DRIVER_FILES", software_driver, 1);
        ::setenv("TARNIX_CONFIG_PATH", (directory / "no-config").c_str(), 1);
        // atexit takes a plain function pointer, so the lambda cannot capture the folder and
        // computes the same path again. The error_code overload keeps a failed removal from
        // throwing during exit.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("tarnix-bench-" + std::to_string(::getpid())),
                                        ignored);
        });
    });
}

// Returns the renderer for one variant, building and warming it on first request. Later rows with
// the same variant get the same object, so setup and warm-up happen once per variant.
renderer& shared_renderer(bool with_layer) {
    prepare_environment();
    // Held through construction and warm-up: when eight threads arrive together, one builds while
    // the others wait, and none of them can record on a slot that the warm-up is still using.
    static std::mutex mutex;
    static renderer* renderers[2] = {nullptr, nullptr};
    std::lock_guard<std::mutex> hold(mutex);
    // A reference to the array element, so that the assignment below is seen by later calls. If
    // the constructor throws, the element stays null.
    renderer*& slot = renderers[with_layer ? 1 : 0];
    if (slot == nullptr) {
        slot = new renderer(with_layer);
        // The driver's first frames grow its command memory; measured frames
        // reuse it.
        for (int frame = 0; frame < 10; ++frame) {
            // Warms every slot from this one thread, including those that only the threaded rows
            // use: 10 frames on 8 slots come to 4 million draws before anything is timed.
            for (int i = 0; i < recording_threads; ++i) slot->record_frame(i);
        }
    }
    return *slot;
}

// The renderer is fetched before the state loop, so creation and warm-up stay out of the measured
// time.
void BM_RecordDraws(benchmark::State& state, bool with_layer) {
    renderer& r = shared_renderer(with_layer);
    // The index runs from 0 to the thread count minus one, giving each thread its own pool and
    // buffer; single-threaded rows use slot 0.
    const int slot = state.thread_index();
    for (auto _ : state) {
        r.record_frame(slot);
    }
    state.SetItemsProcessed(state.iterations() * draws_per_frame);
    // The rate flag divides the draws by the elapsed time and the invert flag flips the result
    // into seconds per draw: 50 000 draws in 1 ms become 2e-8, shown as 20n. Counters are summed
    // over threads, so compare Layer and Direct only at the same thread count.
    state.counters["ns_per_draw"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * draws_per_frame,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Wall time is used because a thread blocked on a lock consumes no CPU time, and such waiting
// would be missing from the result.
BENCHMARK_CAPTURE(BM_RecordDraws, Direct, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RecordDraws, Layer, true)->Unit(benchmark::kMillisecond)->UseRealTime();
// The thread count is the slot count of a renderer, so every index is within its arrays.
BENCHMARK_CAPTURE(BM_RecordDraws, Direct, false)
    ->Threads(recording_threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RecordDraws, Layer, true)
    ->Threads(recording_threads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Written out instead of using the library's main macro, since the allocator settings must be in
// force before the first renderer allocates.
int main(int argc, char** argv) {
    // The driver allocates each recorded command and frees it at the reset:
    // keep the freed memory in the process, so that both variants measure
    // calls rather than page faults.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_TOP_PAD, 256 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    // Renderers are created in here, on demand: a filter that selects only Direct rows never
    // creates the instance with the layer.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
