// Screenshots: at a chosen swap the surface is read into a pixel-pack buffer
// behind a fence on the application's thread; the context's worker, with
// the layer's own (sharing) context current, waits for the fence, maps the
// buffer and writes the file.

#include <string>

#include "layers/common/layer_log.h"
#include "layers/common/screenshot.h"
#include "layers/gles/gles_layer.h"

namespace tarnix::gles {

namespace {

// 100 seconds. The wait must end at some point because end_context_state waits for the worker to
// go idle, so a GPU that never finishes would otherwise block the thread that destroys the
// context.
constexpr GLuint64 fence_timeout_ns = 100'000'000'000ull;

/// The first function the capture needs that the next layer did not supply,
/// or null when it has them all. glMemoryBarrier is optional (ES 3.1).
const char* missing_capture_function() {
    const next_layer_function_table& next = next_layer_functions;
    struct required {
        const char* name;
        bool present;
    };
    const required functions[] = {
        {"glGetError", next.glGetError != nullptr},
        {"glGetIntegerv", next.glGetIntegerv != nullptr},
        {"glBindFramebuffer", next.glBindFramebuffer != nullptr},
        {"eglQuerySurface", next.eglQuerySurface != nullptr},
        {"glGenBuffers", next.glGenBuffers != nullptr},
        {"glBindBuffer", next.glBindBuffer != nullptr},
        {"glBufferData", next.glBufferData != nullptr},
        {"glPixelStorei", next.glPixelStorei != nullptr},
        {"glReadPixels", next.glReadPixels != nullptr},
        {"glFenceSync", next.glFenceSync != nullptr},
        {"eglMakeCurrent", next.eglMakeCurrent != nullptr},
        {"eglGetError", next.eglGetError != nullptr},
        {"glClientWaitSync", next.glClientWaitSync != nullptr},
        {"glDeleteSync", next.glDeleteSync != nullptr},
        {"glMapBufferRange", next.glMapBufferRange != nullptr},
        {"glUnmapBuffer", next.glUnmapBuffer != nullptr},
        {"glDeleteBuffers", next.glDeleteBuffers != nullptr},
    };
    for (const required& function : functions) {
        if (!function.present) {
            return function.name;
        }
    }
    return nullptr;
}

// Needs a non-null glGetIntegerv, which missing_capture_function has checked by then. A query the
// driver rejects leaves the 0 set here.
GLint get_integer(GLenum name) {
    GLint value = 0;
    next_layer_functions.glGetIntegerv(name, &value);
    return value;
}

}  // namespace

// Takes one pending error from the driver, which clears it, so a failure is reported under the
// message of the call it follows. Without glGetError nothing can be known and the answer is true.
bool check_gl_error(const char* message) {
    if (next_layer_functions.glGetError == nullptr) {
        return true;
    }
    const GLenum error = next_layer_functions.glGetError();
    if (error != GL_NO_ERROR) {
        layer_log(log_error, "%s (GL error 0x%04x)", message, static_cast<unsigned>(error));
        return false;
    }
    return true;
}

bool check_egl_error(const char* message) {
    if (next_layer_functions.eglGetError == nullptr) {
        return true;
    }
    const EGLint error = next_layer_functions.eglGetError();
    if (error != EGL_SUCCESS) {
        layer_log(log_error, "%s (EGL error 0x%04x)", message, static_cast<unsigned>(error));
        return false;
    }
    return true;
}

// Runs on the application's thread with its context current, and only while the worker is idle, as
// end_gles_frame checks, because the worker reads the same fields of state. The bindings and the
// pack alignment changed here are put back before returning. The calls go straight to the next
// layer, so the hooks do not take these binds for ends of render passes.
void capture_gles_frame(context_state& state, EGLDisplay display, EGLSurface surface) {
    if (const char* missing = missing_capture_function()) {
        layer_log(log_error, "Screenshots disabled: the next layer has no %s", missing);
        // The flag is in this context's own config, so later frames stop at the check in
        // end_gles_frame and the message appears once per context.
        state.config->screenshots_enabled = false;
        return;
    }
    const next_layer_function_table& next = next_layer_functions;
    // The application's pending errors are not ours to report.
    for (int i = 0; i < 64 && next.glGetError() != GL_NO_ERROR; ++i) {
    }

    // The surface is the default framebuffer; glReadPixels reads the read
    // binding, so both are moved to it for the copy.
    const GLint draw_framebuffer = get_integer(GL_DRAW_FRAMEBUFFER_BINDING);
    const GLint read_framebuffer = get_integer(GL_READ_FRAMEBUFFER_BINDING);
    if (draw_framebuffer != 0) {
        next.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    }
    if (read_framebuffer != 0) {
        next.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    state.display = display;
    // The gap to the next capture counts from this attempt, whether or not a file comes of it.
    state.last_screenshot_frame = state.frame_number;
    // The worker names the file from this copy, since frame_number moves on with later swaps while
    // it is still writing.
    state.screenshot_frame = state.frame_number;

    EGLint width = 0;
    EGLint height = 0;
    next.eglQuerySurface(display, surface, EGL_WIDTH, &width);
    next.eglQuerySurface(display, surface, EGL_HEIGHT, &height);
    state.width = width;
    state.height = height;
    // Four bytes per RGBA pixel, multiplied in 64 bits: 1920 x 1080 gives 8294400.
    const std::int64_t bytes = std::int64_t{width} * height * 4;

    if (state.pixel_buffer == 0) {
        next.glGenBuffers(1, &state.pixel_buffer);
        check_gl_error("Failed to generate screenshot buffer");
    }
    // The storage is kept between captures and replaced only when the surface's size in bytes
    // changes.
    if (state.pixel_buffer_size != bytes) {
        const GLint unpack_buffer = get_integer(GL_PIXEL_UNPACK_BUFFER_BINDING);
        next.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, state.pixel_buffer);
        check_gl_error("Failed to bind screenshot buffer");
        next.glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
        check_gl_error("Failed to back screenshot buffer with memory");
        state.pixel_buffer_size = static_cast<std::int32_t>(bytes);
        next.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack_buffer));
        check_gl_error("Failed to bind screenshot buffer");
    }

    const GLint pack_alignment = get_integer(GL_PACK_ALIGNMENT);
    const GLint pack_buffer = get_integer(GL_PIXEL_PACK_BUFFER_BINDING);
    next.glBindBuffer(GL_PIXEL_PACK_BUFFER, state.pixel_buffer);
    check_gl_error("Failed to bind screenshot buffer");
    // Keeps alignment padding out of the rows. With an alignment of 8 and a width of 3, each
    // 12-byte row would take up 16 bytes, while the buffer size and the PNG row length both count
    // width * 4.
    next.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (next.glMemoryBarrier != nullptr) {
        next.glMemoryBarrier(GL_PIXEL_BUFFER_BARRIER_BIT);
    }
    // With a pack buffer bound the last argument is an offset into it, so null means its start,
    // and the call can return before the GPU has copied anything.
    next.glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    check_gl_error("Failed to take screenshot with readpixels");
    // Has to follow glReadPixels, since a fence covers only commands issued before it. It is not
    // flushed here; for a window surface the swap forwarded afterwards does that.
    state.fence = next.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    check_gl_error("Failed to take screenshot with readpixels");

    next.glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
    next.glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
    if (draw_framebuffer != 0) {
        next.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_framebuffer));
    }
    if (read_framebuffer != 0) {
        next.glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_framebuffer));
    }
    // From here the worker uses state through a bare pointer; end_context_state waits for it to go
    // idle before freeing the state.
    state.worker->submit(write_gles_screenshot, &state);
}

void write_gles_screenshot(void* argument) {
    context_state& state = *static_cast<context_state*>(argument);
    const next_layer_function_table& next = next_layer_functions;
    // The direct call bypasses make_current, so the worker's use of the layer context changes no
    // reference counts.
    const EGLBoolean current =
        next.eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, state.layer_context);
    check_egl_error("Failed to make worker EGLContext current");
    if (current != EGL_TRUE) {
        // Without the layer's context no GL call here would reach the
        // application's objects.
        return;
    }
    next.glBindBuffer(GL_PIXEL_PACK_BUFFER, state.pixel_buffer);
    check_gl_error("Failed to bind worker screenshot buffer");

    bool signalled = false;
    if (state.fence != nullptr) {
        // A timeout and a failed wait both count as not signalled, since the buffer may then still
        // lack pixels.
        const GLenum waited = next.glClientWaitSync(state.fence, 0, fence_timeout_ns);
        signalled = waited == GL_ALREADY_SIGNALED || waited == GL_CONDITION_SATISFIED;
        if (!signalled) {
            layer_log(log_error, "Screenshot read-back of frame %lld did not finish (0x%04x); no file written",
                      static_cast<long long>(state.screenshot_frame), static_cast<unsigned>(waited));
        }
        next.glDeleteSync(state.fence);
        state.fence = nullptr;
    } else {
        layer_log(log_error, "Screenshot read-back of frame %lld has no fence; no file written",
                  static_cast<long long>(state.screenshot_frame));
    }

    // A failed eglQuerySurface leaves the zeros set in capture_gles_frame, and an empty range
    // cannot be mapped.
    if (signalled && state.width > 0 && state.height > 0) {
        void* pixels =
            next.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, state.pixel_buffer_size, GL_MAP_READ_BIT);
        check_gl_error("Failed to map worker screenshot buffer");
        if (pixels != nullptr) {
            const std::string directory = make_screenshot_directory(*state.config);
            const bool png = state.config->compress_img;
            // The generation goes with the handle because a driver may give a new context the
            // value of a destroyed one.
            const std::string path =
                screenshot_file_name(directory, reinterpret_cast<std::uint64_t>(state.app_context),
                                     state.generation, screenshot_api::gles, state.screenshot_frame, png);
            layer_log(log_debug, "Writing screenshot file: %s", path.c_str());
            const auto width = static_cast<std::uint32_t>(state.width);
            const auto height = static_cast<std::uint32_t>(state.height);
            if (png) {
                write_screenshot_png(path.c_str(), width, height, width * 4, true, pixels);
            } else {
                write_screenshot_bmp(path.c_str(), width, height, true, pixels);
            }
            // Only after the writer has returned, since pixels points into the mapping.
            next.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            check_gl_error("Failed to unmap worker screenshot buffer");
        }
    }
    // EGL puts off destroying a context that is still current somewhere, so the worker lets go of
    // it before end_context_state destroys it from another thread.
    next.eglMakeCurrent(state.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    check_egl_error("Failed to clear worker EGLContext");
}

}  // namespace tarnix::gles
