// Plays the Android OpenGL ES layer loader for the layer's tests: it opens
// the layer library, initialises it with a lookup that records each name and
// answers with eglGetProcAddress, asks the layer for every function it uses
// and calls only what the layer hands out. It renders frames to a pbuffer of
// Mesa's surfaceless display, the top half red and the bottom half blue.
//
//   gles_test_harness LAYER_PATH [--frames N] [--width W] [--height H]
//
// It prints "asked <n>" (the names the layer asked for) and "context 0x<h>",
// then ends its context, which waits for the layer's pending screenshot.
// Exit status 0 on success; otherwise a line on stderr names the failed step.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using initialize_function = void (*)(void*, void* (*)(void*, const char*));
using get_proc_address_function = void* (*)(const char*, void*);

std::vector<std::string> asked;
get_proc_address_function layer_lookup = nullptr;

void* recording_lookup(void*, const char* name) {
    asked.emplace_back(name);
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

[[noreturn]] void fail(const char* step) {
    std::fprintf(stderr, "harness: %s failed\n", step);
    std::exit(2);
}

template <typename Function>
Function get(const char* name) {
    auto function = reinterpret_cast<Function>(
        layer_lookup(name, reinterpret_cast<void*>(eglGetProcAddress(name))));
    if (function == nullptr) fail(name);
    return function;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("arguments");
    int frames = 3;
    EGLint width = 32;
    EGLint height = 16;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--frames") {
            frames = value;
        } else if (option == "--width") {
            width = value;
        } else if (option == "--height") {
            height = value;
        } else {
            fail("arguments");
        }
    }

    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) fail("dlopen");
    auto initialize = reinterpret_cast<initialize_function>(::dlsym(library, "AndroidGLESLayer_Initialize"));
    layer_lookup = reinterpret_cast<get_proc_address_function>(::dlsym(library, "AndroidGLESLayer_GetProcAddress"));
    if (initialize == nullptr || layer_lookup == nullptr) fail("dlsym");
    initialize(nullptr, recording_lookup);
    std::printf("asked %zu\n", asked.size());

    auto get_display = get<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
    auto initialize_display = get<PFNEGLINITIALIZEPROC>("eglInitialize");
    auto bind_api = get<PFNEGLBINDAPIPROC>("eglBindAPI");
    auto choose_config = get<PFNEGLCHOOSECONFIGPROC>("eglChooseConfig");
    auto create_pbuffer = get<PFNEGLCREATEPBUFFERSURFACEPROC>("eglCreatePbufferSurface");
    auto destroy_surface = get<PFNEGLDESTROYSURFACEPROC>("eglDestroySurface");
    auto create_context = get<PFNEGLCREATECONTEXTPROC>("eglCreateContext");
    auto destroy_context = get<PFNEGLDESTROYCONTEXTPROC>("eglDestroyContext");
    auto make_current = get<PFNEGLMAKECURRENTPROC>("eglMakeCurrent");
    auto swap_buffers = get<PFNEGLSWAPBUFFERSPROC>("eglSwapBuffers");
    auto terminate = get<PFNEGLTERMINATEPROC>("eglTerminate");
    auto clear_colour = get<PFNGLCLEARCOLORPROC>("glClearColor");
    auto clear = get<PFNGLCLEARPROC>("glClear");
    auto enable = get<PFNGLENABLEPROC>("glEnable");
    auto disable = get<PFNGLDISABLEPROC>("glDisable");
    auto scissor = get<PFNGLSCISSORPROC>("glScissor");

    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || initialize_display(display, nullptr, nullptr) != EGL_TRUE) fail("display");
    if (bind_api(EGL_OPENGL_ES_API) != EGL_TRUE) fail("eglBindAPI");
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                                        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (choose_config(display, config_attributes, &config, 1, &count) != EGL_TRUE || count != 1) fail("config");
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = create_pbuffer(display, config, size);
    if (surface == EGL_NO_SURFACE) fail("eglCreatePbufferSurface");
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    EGLContext context = create_context(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT) fail("eglCreateContext");
    if (make_current(display, surface, surface, context) != EGL_TRUE) fail("eglMakeCurrent");
    std::printf("context 0x%llx\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(context)));
    std::fflush(stdout);

    for (int frame = 1; frame <= frames; ++frame) {
        disable(GL_SCISSOR_TEST);
        clear_colour(0.0f, 0.0f, 1.0f, 1.0f);
        clear(GL_COLOR_BUFFER_BIT);
        enable(GL_SCISSOR_TEST);
        scissor(0, height / 2, width, height - height / 2);
        clear_colour(1.0f, 0.0f, 0.0f, 1.0f);
        clear(GL_COLOR_BUFFER_BIT);
        disable(GL_SCISSOR_TEST);
        if (swap_buffers(display, surface) != EGL_TRUE) fail("eglSwapBuffers");
    }

    // The context's end waits until the layer's screenshot work is done.
    make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    destroy_context(display, context);
    destroy_surface(display, surface);
    terminate(display);
    std::fflush(nullptr);
    return 0;
}
