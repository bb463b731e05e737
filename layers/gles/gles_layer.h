#pragma once
// Internal state of the OpenGL ES interceptor layer: the next layer's
// functions, the contexts the application made through the layer, their
// framebuffers and per-frame counts.

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "layers/common/annotations.h"
#include "layers/common/layer_config.h"
#include "layers/common/layer_worker.h"

namespace tarnix::gles {

// Every function the layer fetches from the next layer, in the order it asks
// for them: the 59 it hooks and the 16 it only calls.
#define TARNIX_GLES_FUNCTIONS(X)                                                          \
    X(eglChooseConfig, PFNEGLCHOOSECONFIGPROC)                                            \
    X(eglCreateContext, PFNEGLCREATECONTEXTPROC)                                          \
    X(eglDestroyContext, PFNEGLDESTROYCONTEXTPROC)                                        \
    X(eglGetCurrentContext, PFNEGLGETCURRENTCONTEXTPROC)                                  \
    X(eglGetError, PFNEGLGETERRORPROC)                                                    \
    X(eglMakeCurrent, PFNEGLMAKECURRENTPROC)                                              \
    X(eglReleaseThread, PFNEGLRELEASETHREADPROC)                                          \
    X(eglSwapBuffers, PFNEGLSWAPBUFFERSPROC)                                              \
    X(eglSwapBuffersWithDamageKHR, PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC)                    \
    X(eglQuerySurface, PFNEGLQUERYSURFACEPROC)                                            \
    X(glBindBuffer, PFNGLBINDBUFFERPROC)                                                  \
    X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)                                        \
    X(glBufferData, PFNGLBUFFERDATAPROC)                                                  \
    X(glClear, PFNGLCLEARPROC)                                                            \
    X(glClearBufferiv, PFNGLCLEARBUFFERIVPROC)                                            \
    X(glClearBufferuiv, PFNGLCLEARBUFFERUIVPROC)                                          \
    X(glClearBufferfv, PFNGLCLEARBUFFERFVPROC)                                            \
    X(glClearBufferfi, PFNGLCLEARBUFFERFIPROC)                                            \
    X(glClientWaitSync, PFNGLCLIENTWAITSYNCPROC)                                          \
    X(glDeleteBuffers, PFNGLDELETEBUFFERSPROC)                                            \
    X(glDeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC)                                  \
    X(glDeleteSync, PFNGLDELETESYNCPROC)                                                  \
    X(glDispatchCompute, PFNGLDISPATCHCOMPUTEPROC)                                        \
    X(glDispatchComputeIndirect, PFNGLDISPATCHCOMPUTEINDIRECTPROC)                        \
    X(glDrawArrays, PFNGLDRAWARRAYSPROC)                                                  \
    X(glDrawArraysIndirect, PFNGLDRAWARRAYSINDIRECTPROC)                                  \
    X(glDrawArraysInstanced, PFNGLDRAWARRAYSINSTANCEDPROC)                                \
    X(glDrawArraysInstancedANGLE, PFNGLDRAWARRAYSINSTANCEDANGLEPROC)                      \
    X(glDrawArraysInstancedEXT, PFNGLDRAWARRAYSINSTANCEDEXTPROC)                          \
    X(glDrawElements, PFNGLDRAWELEMENTSPROC)                                              \
    X(glDrawElementsBaseVertex, PFNGLDRAWELEMENTSBASEVERTEXPROC)                          \
    X(glDrawElementsBaseVertexEXT, PFNGLDRAWELEMENTSBASEVERTEXEXTPROC)                    \
    X(glDrawElementsBaseVertexOES, PFNGLDRAWELEMENTSBASEVERTEXOESPROC)                    \
    X(glDrawElementsIndirect, PFNGLDRAWELEMENTSINDIRECTPROC)                              \
    X(glDrawElementsInstanced, PFNGLDRAWELEMENTSINSTANCEDPROC)                            \
    X(glDrawElementsInstancedANGLE, PFNGLDRAWELEMENTSINSTANCEDANGLEPROC)                  \
    X(glDrawElementsInstancedEXT, PFNGLDRAWELEMENTSINSTANCEDEXTPROC)                      \
    X(glDrawElementsInstancedBaseVertex, PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXPROC)        \
    X(glDrawElementsInstancedBaseVertexEXT, PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXEXTPROC)  \
    X(glDrawElementsInstancedBaseVertexOES, PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXOESPROC)  \
    X(glDrawRangeElements, PFNGLDRAWRANGEELEMENTSPROC)                                    \
    X(glDrawRangeElementsBaseVertex, PFNGLDRAWRANGEELEMENTSBASEVERTEXPROC)                \
    X(glDrawRangeElementsBaseVertexEXT, PFNGLDRAWRANGEELEMENTSBASEVERTEXEXTPROC)          \
    X(glDrawRangeElementsBaseVertexOES, PFNGLDRAWRANGEELEMENTSBASEVERTEXOESPROC)          \
    X(glFenceSync, PFNGLFENCESYNCPROC)                                                    \
    X(glFinish, PFNGLFINISHPROC)                                                          \
    X(glFramebufferRenderbuffer, PFNGLFRAMEBUFFERRENDERBUFFERPROC)                        \
    X(glFramebufferTexture, PFNGLFRAMEBUFFERTEXTUREPROC)                                  \
    X(glFramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC)                              \
    X(glFramebufferTextureLayer, PFNGLFRAMEBUFFERTEXTURELAYERPROC)                        \
    X(glGenBuffers, PFNGLGENBUFFERSPROC)                                                  \
    X(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)                                        \
    X(glGetError, PFNGLGETERRORPROC)                                                      \
    X(glGetIntegerv, PFNGLGETINTEGERVPROC)                                                \
    X(glMapBufferRange, PFNGLMAPBUFFERRANGEPROC)                                          \
    X(glMemoryBarrier, PFNGLMEMORYBARRIERPROC)                                            \
    X(glPixelStorei, PFNGLPIXELSTOREIPROC)                                                \
    X(glReadPixels, PFNGLREADPIXELSPROC)                                                  \
    X(glUnmapBuffer, PFNGLUNMAPBUFFERPROC)                                                \
    X(glDrawArraysInstancedBaseInstanceEXT, PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEEXTPROC)  \
    X(glDrawElementsInstancedBaseInstanceEXT, PFNGLDRAWELEMENTSINSTANCEDBASEINSTANCEEXTPROC) \
    X(glDrawElementsInstancedBaseVertexBaseInstanceEXT,                                   \
      PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEEXTPROC)                            \
    X(glDrawTransformFeedbackEXT, PFNGLDRAWTRANSFORMFEEDBACKEXTPROC)                      \
    X(glDrawTransformFeedbackInstancedEXT, PFNGLDRAWTRANSFORMFEEDBACKINSTANCEDEXTPROC)    \
    X(glFramebufferTexture2DMultisampleEXT, PFNGLFRAMEBUFFERTEXTURE2DMULTISAMPLEEXTPROC)  \
    X(glFramebufferTexture3DOES, PFNGLFRAMEBUFFERTEXTURE3DOESPROC)                        \
    X(glFramebufferTextureEXT, PFNGLFRAMEBUFFERTEXTUREEXTPROC)                            \
    X(glFramebufferTextureMultisampleMultiviewOVR, PFNGLFRAMEBUFFERTEXTUREMULTISAMPLEMULTIVIEWOVRPROC) \
    X(glFramebufferTextureMultiviewOVR, PFNGLFRAMEBUFFERTEXTUREMULTIVIEWOVRPROC)          \
    X(glFramebufferTextureOES, PFNGLFRAMEBUFFERTEXTUREOESPROC)                            \
    X(glMultiDrawArraysEXT, PFNGLMULTIDRAWARRAYSEXTPROC)                                  \
    X(glMultiDrawArraysIndirectEXT, PFNGLMULTIDRAWARRAYSINDIRECTEXTPROC)                  \
    X(glMultiDrawElementsBaseVertexEXT, PFNGLMULTIDRAWELEMENTSBASEVERTEXEXTPROC)          \
    X(glMultiDrawElementsEXT, PFNGLMULTIDRAWELEMENTSEXTPROC)                              \
    X(glMultiDrawElementsIndirectEXT, PFNGLMULTIDRAWELEMENTSINDIRECTEXTPROC)

/// The loader's lookup: the layer identifier and a name give the next
/// layer's function.
using next_lookup_function = void* (*)(void* layer_id, const char* name);

struct next_layer_function_table {
    next_lookup_function lookup = nullptr;
#define TARNIX_GLES_MEMBER(name, type) type name = nullptr;
    TARNIX_GLES_FUNCTIONS(TARNIX_GLES_MEMBER)
#undef TARNIX_GLES_MEMBER
};

/// Written once by AndroidGLESLayer_Initialize, read everywhere after.
extern next_layer_function_table next_layer_functions;

/// The layer's function for a hooked name, or null.
void* find_hook(const char* name);
inline constexpr std::size_t hooked_function_count = 59;

struct framebuffer_state {
    GLuint name = 0;
    bool cleared = false;
    bool drawn = false;
};

struct context_state {
    EGLContext app_context = EGL_NO_CONTEXT;
    std::uint32_t generation = 0;
    EGLContext layer_context = EGL_NO_CONTEXT;
    // The display the layer context was made on, for its destruction.
    EGLDisplay creation_display = EGL_NO_DISPLAY;
    std::unordered_map<GLuint, framebuffer_state> framebuffers;
    // The entry of the framebuffer bound for drawing, null when the bound
    // name has none; kept by the bind and delete hooks, so a draw needs no
    // query of the binding.
    framebuffer_state* bound_draw_framebuffer = nullptr;
    std::unique_ptr<device_annotations> annotations;
    std::unique_ptr<layer_config> config;
    std::int32_t frame_number = 0;
    std::int32_t render_passes = 0;
    std::int32_t draw_calls = 0;
    std::int32_t dispatches = 0;
    // Guarded by registry_mutex.
    std::int32_t references = 1;
    std::unique_ptr<layer_worker> worker;
    std::int32_t last_screenshot_frame = -1;
    EGLDisplay display = EGL_NO_DISPLAY;
    GLsync fence = nullptr;
    std::int64_t screenshot_frame = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    GLuint pixel_buffer = 0;
    std::int32_t pixel_buffer_size = 0;

    ~context_state();
};

std::mutex& registry_mutex();
std::unordered_map<EGLContext, std::unique_ptr<context_state>>& context_registry();
std::unordered_map<EGLContext, std::uint32_t>& context_generations();

context_state* register_context(EGLContext app_context, EGLContext layer_context, EGLDisplay display);
/// The state of `context`, or of the calling thread's current context when
/// `context` is null; null when none is registered.
context_state* find_context_state(EGLContext context);
/// The state of the calling thread's current context, or null: from a
/// per-thread answer that holds until this thread's current context changes
/// or a state is added to or taken out of the registry.
context_state* current_context_state();
/// Drops the calling thread's remembered answer; called whenever this
/// thread's current context may have changed.
void forget_current_context_state();
/// Takes the state out of the registry and ends it (its worker's jobs, the
/// layer's objects and context).
void destroy_context_state(EGLContext app_context);
/// The reference counts (creation, and each thread that has the context
/// current) change under registry_mutex; the state ends when its count
/// reaches zero.
void drop_creation_reference(EGLContext app_context);
void update_current_reference(EGLContext app_context, bool current);

void add_framebuffer(context_state& state, GLuint name);
void remove_framebuffer(context_state& state, GLuint name);
void close_framebuffer_pass(context_state& state, GLuint name);
void on_framebuffer_bind(context_state& state, GLuint name);
/// Reads the draw framebuffer binding again, after a call that may have
/// changed it.
void refresh_draw_framebuffer(context_state& state);
void close_all_framebuffer_passes(context_state& state);
void note_clear(context_state& state);
void note_draw(context_state& state);
void note_dispatch(context_state& state);
void end_gles_frame(context_state& state, EGLDisplay display, EGLSurface surface);

// Screenshots.
void capture_gles_frame(context_state& state, EGLDisplay display, EGLSurface surface);
void write_gles_screenshot(void* state);
/// Logs "<message> (GL error 0x....)" when glGetError reports one; true
/// when there was none.
bool check_gl_error(const char* message);
bool check_egl_error(const char* message);

}  // namespace tarnix::gles

extern "C" {
__attribute__((visibility("default"))) void AndroidGLESLayer_Initialize(void* layer_id,
                                                                        tarnix::gles::next_lookup_function lookup);
__attribute__((visibility("default"))) void* AndroidGLESLayer_GetProcAddress(const char* name, void* next);
}
