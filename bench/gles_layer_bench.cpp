// CPU cost of the OpenGL ES interceptor layer on Mesa's llvmpipe (surfaceless
// EGL, a 64 × 64 pbuffer): a frame of 50 000 glDrawArrays through the
// layer's hook against the same frame through the driver's own function
// (the physical reference), once with empty draws (the call path alone) and
// once with a 3-vertex triangle each; and eglSwapBuffers through the hook,
// with the frame boundary and the capture decision (screenshots on, never
// chosen), against the driver's own swap. Compare the Hook and Direct rows
// as ratios: `build/bench/bench/bench_gles_layer`.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "layers/gles/gles_layer.h"

namespace {

constexpr int draws_per_frame = 50000;

void* loader_lookup(void*, const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

template <typename Function>
Function direct(const char* name) {
    return reinterpret_cast<Function>(eglGetProcAddress(name));
}

template <typename Function>
Function hooked(const char* name) {
    return reinterpret_cast<Function>(
        AndroidGLESLayer_GetProcAddress(name, reinterpret_cast<void*>(eglGetProcAddress(name))));
}

/// One context made through the layer, current on the benchmark thread, with
/// a program that draws a small triangle.
struct scene {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;

    scene() {
        const std::filesystem::path config =
            std::filesystem::temp_directory_path() / ("tarnix-gles-bench-" + std::to_string(::getpid()) + ".conf");
        // Screenshots on, but a frame rate threshold no frame is below: the
        // whole decision runs at every swap and never captures.
        std::ofstream(config) << "MODE=screenshots\nFPS_THRESHOLD=0\n";
        ::setenv("TARNIX_CONFIG_PATH", config.c_str(), 1);
        AndroidGLESLayer_Initialize(nullptr, loader_lookup);
        auto get_display = direct<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
        display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
            throw std::runtime_error("no surfaceless EGL display");
        }
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                                     EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
        EGLConfig chosen = nullptr;
        EGLint count = 0;
        hooked<PFNEGLCHOOSECONFIGPROC>("eglChooseConfig")(display, attributes, &chosen, 1, &count);
        const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
        surface = eglCreatePbufferSurface(display, chosen, size);
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
        context = hooked<PFNEGLCREATECONTEXTPROC>("eglCreateContext")(display, chosen, EGL_NO_CONTEXT, version);
        hooked<PFNEGLMAKECURRENTPROC>("eglMakeCurrent")(display, surface, surface, context);
        std::filesystem::remove(config);

        const char* vertex_source =
            "#version 300 es\n"
            "void main() {\n"
            "  vec2 p[3] = vec2[](vec2(-1.0, -1.0), vec2(-0.9, -1.0), vec2(-1.0, -0.9));\n"
            "  gl_Position = vec4(p[gl_VertexID], 0.0, 1.0);\n"
            "}\n";
        const char* fragment_source =
            "#version 300 es\n"
            "precision mediump float;\n"
            "out vec4 colour;\n"
            "void main() { colour = vec4(1.0); }\n";
        auto create_shader = direct<PFNGLCREATESHADERPROC>("glCreateShader");
        auto shader_source = direct<PFNGLSHADERSOURCEPROC>("glShaderSource");
        auto compile = direct<PFNGLCOMPILESHADERPROC>("glCompileShader");
        auto create_program = direct<PFNGLCREATEPROGRAMPROC>("glCreateProgram");
        auto attach = direct<PFNGLATTACHSHADERPROC>("glAttachShader");
        auto link = direct<PFNGLLINKPROGRAMPROC>("glLinkProgram");
        auto use = direct<PFNGLUSEPROGRAMPROC>("glUseProgram");
        const GLuint vertex = create_shader(GL_VERTEX_SHADER);
        shader_source(vertex, 1, &vertex_source, nullptr);
        compile(vertex);
        const GLuint fragment = create_shader(GL_FRAGMENT_SHADER);
        shader_source(fragment, 1, &fragment_source, nullptr);
        compile(fragment);
        const GLuint program = create_program();
        attach(program, vertex);
        attach(program, fragment);
        link(program);
        use(program);
        GLuint array = 0;
        direct<PFNGLGENVERTEXARRAYSPROC>("glGenVertexArrays")(1, &array);
        direct<PFNGLBINDVERTEXARRAYPROC>("glBindVertexArray")(array);
    }
};

scene& shared_scene() {
    static scene* const instance = new scene;
    return *instance;
}

void draw_frame(benchmark::State& state, PFNGLDRAWARRAYSPROC draw, GLsizei vertices) {
    shared_scene();
    auto finish = direct<PFNGLFINISHPROC>("glFinish");
    for (auto _ : state) {
        for (int i = 0; i < draws_per_frame; ++i) draw(GL_TRIANGLES, 0, vertices);
        // The GPU's share of the frame is not the layer's cost.
        state.PauseTiming();
        finish();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * draws_per_frame);
    state.counters["ns_per_draw"] = benchmark::Counter(static_cast<double>(state.iterations()) * draws_per_frame,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EmptyDraws(benchmark::State& state, bool through_layer) {
    draw_frame(state,
               through_layer ? hooked<PFNGLDRAWARRAYSPROC>("glDrawArrays")
                             : direct<PFNGLDRAWARRAYSPROC>("glDrawArrays"),
               0);
}

void BM_TriangleDraws(benchmark::State& state, bool through_layer) {
    draw_frame(state,
               through_layer ? hooked<PFNGLDRAWARRAYSPROC>("glDrawArrays")
                             : direct<PFNGLDRAWARRAYSPROC>("glDrawArrays"),
               3);
}

void BM_Swap(benchmark::State& state, bool through_layer) {
    scene& s = shared_scene();
    auto swap = through_layer ? hooked<PFNEGLSWAPBUFFERSPROC>("eglSwapBuffers")
                              : direct<PFNEGLSWAPBUFFERSPROC>("eglSwapBuffers");
    for (auto _ : state) {
        swap(s.display, s.surface);
    }
}

BENCHMARK_CAPTURE(BM_EmptyDraws, Direct, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EmptyDraws, Hook, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TriangleDraws, Direct, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TriangleDraws, Hook, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Swap, Direct, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Swap, Hook, true)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The driver allocates each recorded command and frees it at the reset:
    // keep the freed memory in the process, so that both variants measure
    // calls rather than page faults.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_TOP_PAD, 256 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
