// The hooks in front of this test's own next functions: a small EGL and GL
// that can reuse a context handle, tag one, fail a fence wait or a mapping.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "layers/common/screenshot.h"
#include "layers/gles/gles_layer.h"
#include "layers/testsupport/fake_mostekd.h"

namespace tarnix::gles {
namespace {

using tarnix::testing::count_lines_with;
using tarnix::testing::stderr_capture;

struct fake_gl {
    std::mutex mutex;
    // Settings.
    std::uintptr_t next_context = 0x100;
    std::uintptr_t forced_handle = 0;  // every application context gets it
    bool fail_make_current = false;
    GLenum wait_result = GL_ALREADY_SIGNALED;
    bool map_fails = false;
    EGLint width = 4;
    EGLint height = 2;
    // State.
    std::map<std::thread::id, EGLContext> current;
    std::map<std::thread::id, EGLContext> last_made_current;
    GLuint draw_framebuffer = 0;
    GLuint read_framebuffer = 0;
    // Buffer bindings of the test's thread; the worker's are its own.
    GLuint pack_buffer = 0;
    GLuint unpack_buffer = 0;
    GLuint worker_pack_buffer = 0;
    GLint pack_alignment = 4;
    GLuint next_framebuffer = 1;
    GLuint next_buffer = 1;
    std::map<GLuint, std::vector<std::uint8_t>> buffers;
    std::vector<EGLContext> destroyed;
    std::vector<GLuint> deleted_buffers;
    int fences = 0;
    int deleted_fences = 0;
    int unmaps = 0;
    int reads = 0;
    int integer_queries = 0;
    int current_context_queries = 0;
};

fake_gl* gl = nullptr;

EGLContext current_here() {
    auto found = gl->current.find(std::this_thread::get_id());
    return found == gl->current.end() ? EGL_NO_CONTEXT : found->second;
}

EGLContext fake_create_context(EGLDisplay, EGLConfig, EGLContext share, const EGLint*) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    if (share == EGL_NO_CONTEXT && gl->forced_handle != 0) return reinterpret_cast<EGLContext>(gl->forced_handle);
    return reinterpret_cast<EGLContext>(gl->next_context++);
}
EGLBoolean fake_destroy_context(EGLDisplay, EGLContext context) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    gl->destroyed.push_back(context);
    return EGL_TRUE;
}
EGLContext fake_get_current_context() {
    std::lock_guard<std::mutex> hold(gl->mutex);
    ++gl->current_context_queries;
    return current_here();
}
EGLint fake_egl_get_error() {
    return EGL_SUCCESS;
}
EGLBoolean fake_make_current(EGLDisplay, EGLSurface, EGLSurface, EGLContext context) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    if (gl->fail_make_current) return EGL_FALSE;
    gl->current[std::this_thread::get_id()] = context;
    gl->last_made_current[std::this_thread::get_id()] = context;
    return EGL_TRUE;
}
EGLBoolean fake_release_thread() {
    std::lock_guard<std::mutex> hold(gl->mutex);
    gl->current[std::this_thread::get_id()] = EGL_NO_CONTEXT;
    return EGL_TRUE;
}
int swaps = 0;
EGLBoolean fake_swap_buffers(EGLDisplay, EGLSurface) {
    ++swaps;
    return EGL_TRUE;
}
EGLBoolean fake_swap_buffers_with_damage(EGLDisplay, EGLSurface, const EGLint*, EGLint) {
    ++swaps;
    return EGL_TRUE;
}
EGLBoolean fake_query_surface(EGLDisplay, EGLSurface, EGLint attribute, EGLint* value) {
    *value = attribute == EGL_WIDTH ? gl->width : gl->height;
    return EGL_TRUE;
}
std::thread::id test_thread;

GLuint& pack_binding() {
    return std::this_thread::get_id() == test_thread ? gl->pack_buffer : gl->worker_pack_buffer;
}

void fake_bind_buffer(GLenum target, GLuint buffer) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    if (target == GL_PIXEL_PACK_BUFFER) pack_binding() = buffer;
    if (target == GL_PIXEL_UNPACK_BUFFER) gl->unpack_buffer = buffer;
}
void fake_buffer_data(GLenum target, GLsizeiptr size, const void*, GLenum) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    const GLuint buffer = target == GL_PIXEL_PACK_BUFFER ? pack_binding() : gl->unpack_buffer;
    gl->buffers[buffer].assign(static_cast<std::size_t>(size), 0);
}
void fake_gen_buffers(GLsizei count, GLuint* names) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    for (GLsizei i = 0; i < count; ++i) names[i] = gl->next_buffer++;
}
void fake_delete_buffers(GLsizei count, const GLuint* names) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    for (GLsizei i = 0; i < count; ++i) gl->deleted_buffers.push_back(names[i]);
}
void fake_bind_framebuffer(GLenum target, GLuint name) {
    if (target == GL_FRAMEBUFFER || target == GL_DRAW_FRAMEBUFFER) gl->draw_framebuffer = name;
    if (target == GL_FRAMEBUFFER || target == GL_READ_FRAMEBUFFER) gl->read_framebuffer = name;
}
void fake_gen_framebuffers(GLsizei count, GLuint* names) {
    for (GLsizei i = 0; i < count; ++i) names[i] = gl->next_framebuffer++;
}
// Deleting a bound framebuffer binds the default one in its place.
void fake_delete_framebuffers(GLsizei count, const GLuint* names) {
    for (GLsizei i = 0; i < count; ++i) {
        if (names[i] != 0 && names[i] == gl->draw_framebuffer) gl->draw_framebuffer = 0;
        if (names[i] != 0 && names[i] == gl->read_framebuffer) gl->read_framebuffer = 0;
    }
}
void fake_get_integerv(GLenum name, GLint* value) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    ++gl->integer_queries;
    switch (name) {
        case GL_DRAW_FRAMEBUFFER_BINDING: *value = static_cast<GLint>(gl->draw_framebuffer); break;
        case GL_READ_FRAMEBUFFER_BINDING: *value = static_cast<GLint>(gl->read_framebuffer); break;
        case GL_PIXEL_PACK_BUFFER_BINDING: *value = static_cast<GLint>(pack_binding()); break;
        case GL_PIXEL_UNPACK_BUFFER_BINDING: *value = static_cast<GLint>(gl->unpack_buffer); break;
        case GL_PACK_ALIGNMENT: *value = gl->pack_alignment; break;
        default: break;
    }
}
GLenum fake_get_error() {
    return GL_NO_ERROR;
}
void fake_pixel_store(GLenum name, GLint value) {
    if (name == GL_PACK_ALIGNMENT) gl->pack_alignment = value;
}
// Rows bottom first, as GL reads them: row y is filled with the value y + 1.
void fake_read_pixels(GLint, GLint, GLsizei width, GLsizei height, GLenum, GLenum, void*) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    ++gl->reads;
    std::vector<std::uint8_t>& bytes = gl->buffers[pack_binding()];
    for (GLsizei y = 0; y < height; ++y) {
        std::memset(bytes.data() + static_cast<std::size_t>(y) * width * 4, y + 1, static_cast<std::size_t>(width) * 4);
    }
}
GLsync fake_fence_sync(GLenum, GLbitfield) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    ++gl->fences;
    return reinterpret_cast<GLsync>(std::uintptr_t{0x5c});
}
GLenum fake_client_wait_sync(GLsync, GLbitfield, GLuint64) {
    return gl->wait_result;
}
void fake_delete_sync(GLsync) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    ++gl->deleted_fences;
}
void* fake_map_buffer_range(GLenum, GLintptr, GLsizeiptr, GLbitfield) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    return gl->map_fails ? nullptr : gl->buffers[pack_binding()].data();
}
GLboolean fake_unmap_buffer(GLenum) {
    std::lock_guard<std::mutex> hold(gl->mutex);
    ++gl->unmaps;
    return GL_TRUE;
}
void fake_no_op() {}

// Names the fake next layer does not supply.
std::vector<std::string> withheld;

void* fake_lookup(void*, const char* name) {
    for (const std::string& missing : withheld) {
        if (missing == name) return nullptr;
    }
    static const std::map<std::string, void*> functions = {
        {"eglSwapBuffersWithDamageKHR", reinterpret_cast<void*>(&fake_swap_buffers_with_damage)},
        {"eglCreateContext", reinterpret_cast<void*>(&fake_create_context)},
        {"eglDestroyContext", reinterpret_cast<void*>(&fake_destroy_context)},
        {"eglGetCurrentContext", reinterpret_cast<void*>(&fake_get_current_context)},
        {"eglGetError", reinterpret_cast<void*>(&fake_egl_get_error)},
        {"eglMakeCurrent", reinterpret_cast<void*>(&fake_make_current)},
        {"eglReleaseThread", reinterpret_cast<void*>(&fake_release_thread)},
        {"eglSwapBuffers", reinterpret_cast<void*>(&fake_swap_buffers)},
        {"eglQuerySurface", reinterpret_cast<void*>(&fake_query_surface)},
        {"glBindBuffer", reinterpret_cast<void*>(&fake_bind_buffer)},
        {"glBufferData", reinterpret_cast<void*>(&fake_buffer_data)},
        {"glGenBuffers", reinterpret_cast<void*>(&fake_gen_buffers)},
        {"glDeleteBuffers", reinterpret_cast<void*>(&fake_delete_buffers)},
        {"glBindFramebuffer", reinterpret_cast<void*>(&fake_bind_framebuffer)},
        {"glGenFramebuffers", reinterpret_cast<void*>(&fake_gen_framebuffers)},
        {"glDeleteFramebuffers", reinterpret_cast<void*>(&fake_delete_framebuffers)},
        {"glGetIntegerv", reinterpret_cast<void*>(&fake_get_integerv)},
        {"glGetError", reinterpret_cast<void*>(&fake_get_error)},
        {"glPixelStorei", reinterpret_cast<void*>(&fake_pixel_store)},
        {"glReadPixels", reinterpret_cast<void*>(&fake_read_pixels)},
        {"glFenceSync", reinterpret_cast<void*>(&fake_fence_sync)},
        {"glClientWaitSync", reinterpret_cast<void*>(&fake_client_wait_sync)},
        {"glDeleteSync", reinterpret_cast<void*>(&fake_delete_sync)},
        {"glMapBufferRange", reinterpret_cast<void*>(&fake_map_buffer_range)},
        {"glUnmapBuffer", reinterpret_cast<void*>(&fake_unmap_buffer)},
        {"glFinish", reinterpret_cast<void*>(&fake_no_op)},
    };
    auto found = functions.find(name);
    return found == functions.end() ? nullptr : found->second;
}

struct recorded_frame {
    std::int32_t number;
    std::uint64_t render_passes, draw_calls, dispatches;
    bool operator==(const recorded_frame&) const = default;
};

class recording_annotations : public device_annotations {
public:
    explicit recording_annotations(std::vector<recorded_frame>* frames) : frames_(frames) {}
    void reset_frame_clock() override {}
    float end_frame(std::int32_t number, std::uint64_t passes, std::uint64_t draws, std::uint64_t dispatches,
                    std::uint64_t) override {
        frames_->push_back({number, passes, draws, dispatches});
        return number == 1 ? std::nanf("") : 10.0f;
    }
    void report_device_memory(const memory_report&) override {}

private:
    std::vector<recorded_frame>* frames_;
};

template <typename Function>
Function hook(const char* name) {
    // Any non-null next pointer: the hooks call the functions fetched at
    // initialisation.
    static int next = 0;
    return reinterpret_cast<Function>(AndroidGLESLayer_GetProcAddress(name, &next));
}

const EGLint es3_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
const auto display = reinterpret_cast<EGLDisplay>(std::uintptr_t{0xd15});
const auto surface = reinterpret_cast<EGLSurface>(std::uintptr_t{0x5f});

class GlesLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnix-gles-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("TARNIX_CONFIG_PATH", (root_ / "pw_tarnix.conf").c_str(), 1);
        ::setenv("TARNIX_SCREENSHOT_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_.string() + "/0/" + process_name());
        gl = &fake_;
        swaps = 0;
        test_thread = std::this_thread::get_id();
        AndroidGLESLayer_Initialize(nullptr, fake_lookup);
    }
    void TearDown() override {
        // Release what the test left current, so every state goes.
        make_current(EGL_NO_CONTEXT);
        for (EGLContext context : created_) destroy(context);
        gl = nullptr;
        std::filesystem::remove_all(root_);
    }

    void write_config(const std::string& text) { std::ofstream(root_ / "pw_tarnix.conf") << text; }

    EGLContext create(const EGLint* attributes = es3_attributes) {
        EGLContext context = hook<PFNEGLCREATECONTEXTPROC>("eglCreateContext")(display, nullptr, EGL_NO_CONTEXT,
                                                                                attributes);
        if (context_state* state = find_context_state(context)) {
            state->annotations = std::make_unique<recording_annotations>(&frames_);
        }
        created_.push_back(context);
        return context;
    }
    EGLBoolean make_current(EGLContext context) {
        return hook<PFNEGLMAKECURRENTPROC>("eglMakeCurrent")(display, surface, surface, context);
    }
    void destroy(EGLContext context) { hook<PFNEGLDESTROYCONTEXTPROC>("eglDestroyContext")(display, context); }
    void swap() { EXPECT_EQ(hook<PFNEGLSWAPBUFFERSPROC>("eglSwapBuffers")(display, surface), EGL_TRUE); }
    void draw(int times) {
        for (int i = 0; i < times; ++i) hook<PFNGLDRAWARRAYSPROC>("glDrawArrays")(GL_TRIANGLES, 0, 3);
    }
    void clear() { hook<PFNGLCLEARPROC>("glClear")(GL_COLOR_BUFFER_BIT); }
    void bind(GLenum target, GLuint name) { hook<PFNGLBINDFRAMEBUFFERPROC>("glBindFramebuffer")(target, name); }
    GLuint gen_framebuffer() {
        GLuint name = 0;
        hook<PFNGLGENFRAMEBUFFERSPROC>("glGenFramebuffers")(1, &name);
        return name;
    }
    void wait_for_worker(EGLContext context) {
        if (context_state* state = find_context_state(context)) state->worker->wait_idle();
    }
    std::vector<std::filesystem::path> files() {
        std::vector<std::filesystem::path> found;
        for (const auto& item : std::filesystem::recursive_directory_iterator(root_)) {
            if (item.is_regular_file() && item.path().filename() != "pw_tarnix.conf") {
                found.push_back(item.path().filename());
            }
        }
        return found;
    }

    std::filesystem::path root_;
    fake_gl fake_;
    std::vector<EGLContext> created_;
    std::vector<recorded_frame> frames_;
};

TEST_F(GlesLayerTest, RenderPassesFollowTheFramebufferRules) {
    const EGLContext context = create();
    ASSERT_EQ(make_current(context), EGL_TRUE);
    // Frame 1: draws to an offscreen framebuffer, back to 0, more draws.
    const GLuint offscreen = gen_framebuffer();
    bind(GL_FRAMEBUFFER, offscreen);
    draw(3);
    bind(GL_FRAMEBUFFER, 0);
    draw(2);
    swap();
    // Frame 2: nothing at all: the pass the swap opened.
    swap();
    // Frame 3: a clear after draws is one more draw and no new pass; binding
    // the bound framebuffer again, or for reading, changes nothing.
    bind(GL_FRAMEBUFFER, offscreen);
    draw(1);
    clear();
    bind(GL_DRAW_FRAMEBUFFER, offscreen);
    bind(GL_READ_FRAMEBUFFER, 0);
    swap();
    // Frame 4: glFinish closes every open pass (offscreen's and the default
    // one's).
    draw(1);
    hook<PFNGLFINISHPROC>("glFinish")();
    swap();
    // Frame 5: deleting a framebuffer with pending draws loses its pass;
    // name 0 in the list is ignored.
    const GLuint doomed = gen_framebuffer();
    bind(GL_FRAMEBUFFER, doomed);
    draw(2);
    const GLuint names[] = {0, doomed};
    hook<PFNGLDELETEFRAMEBUFFERSPROC>("glDeleteFramebuffers")(2, names);
    bind(GL_FRAMEBUFFER, 0);
    draw(1);
    swap();
    // Frame 6: a dispatch; an attachment change ends the bound pass.
    hook<PFNGLDISPATCHCOMPUTEPROC>("glDispatchCompute")(1, 1, 1);
    bind(GL_FRAMEBUFFER, offscreen);
    draw(1);
    hook<PFNGLFRAMEBUFFERTEXTURE2DPROC>("glFramebufferTexture2D")(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                                                 GL_TEXTURE_2D, 1, 0);
    swap();
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{
                           {1, 2, 5, 0},
                           {2, 1, 0, 0},
                           // offscreen (open at the swap, stays open), default (opened by the last swap)
                           {3, 1, 2, 0},
                           {4, 2, 1, 0},
                           // default: its opened pass and the draw
                           {5, 1, 3, 0},
                           {6, 2, 1, 1},
                       }));
}

TEST_F(GlesLayerTest, DrawsAskTheDriverNothingAndFollowContextsAndBindings) {
    const EGLContext first = create();
    const EGLContext second = create();
    ASSERT_EQ(make_current(first), EGL_TRUE);
    const GLuint offscreen = gen_framebuffer();
    bind(GL_FRAMEBUFFER, offscreen);
    draw(1);
    // Once the thread's context and the binding are known, draws, clears and
    // dispatches neither query the driver nor ask which context is current.
    fake_.integer_queries = 0;
    fake_.current_context_queries = 0;
    draw(3);
    clear();
    hook<PFNGLDISPATCHCOMPUTEPROC>("glDispatchCompute")(1, 1, 1);
    EXPECT_EQ(fake_.integer_queries, 0);
    EXPECT_EQ(fake_.current_context_queries, 0);
    // Deleting the bound framebuffer binds the default one: the next draw
    // opens the default framebuffer's pass.
    hook<PFNGLDELETEFRAMEBUFFERSPROC>("glDeleteFramebuffers")(1, &offscreen);
    draw(1);
    // Another context made current on this thread gets the draws after it.
    ASSERT_EQ(make_current(second), EGL_TRUE);
    draw(3);
    swap();
    ASSERT_EQ(make_current(first), EGL_TRUE);
    swap();
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{
                           {1, 1, 3, 0},
                           // 4 draws, the clear after them, 1 draw on the default framebuffer
                           {1, 1, 6, 1},
                       }));
}

TEST_F(GlesLayerTest, DestroyedCurrentContextLivesUntilReleased) {
    const EGLContext context = create();
    const EGLContext other = create();
    ASSERT_EQ(make_current(context), EGL_TRUE);
    destroy(context);
    ASSERT_NE(find_context_state(context), nullptr);
    draw(2);
    swap();
    EXPECT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_.back().draw_calls, 2u);
    // A failed switch leaves it current and alive.
    fake_.fail_make_current = true;
    EXPECT_EQ(make_current(other), EGL_FALSE);
    fake_.fail_make_current = false;
    ASSERT_NE(find_context_state(context), nullptr);
    draw(1);
    swap();
    EXPECT_EQ(frames_.back().draw_calls, 1u);
    // The switch to another context ends it, and its layer context.
    ASSERT_EQ(make_current(other), EGL_TRUE);
    EXPECT_EQ(find_context_state(context), nullptr);
    EXPECT_EQ(fake_.destroyed.size(), 2u);  // the application's and the layer's
    // eglReleaseThread ends a destroyed current context too.
    destroy(other);
    ASSERT_NE(find_context_state(other), nullptr);
    hook<PFNEGLRELEASETHREADPROC>("eglReleaseThread")();
    EXPECT_EQ(find_context_state(other), nullptr);
    created_.clear();
}

TEST_F(GlesLayerTest, ReleaseOnOneThreadAndDestroyOnAnotherEndTheStateOnce) {
    // One thread releases a context while another destroys it: both drop a
    // reference at once. Whichever drops the last one ends the state, once.
    for (int round = 0; round < 64; ++round) {
        const EGLContext context = create();
        const EGLContext layer_context = find_context_state(context)->layer_context;
        std::barrier both(2);
        std::thread releasing([&] {
            EXPECT_EQ(make_current(context), EGL_TRUE);
            both.arrive_and_wait();
            EXPECT_EQ(make_current(EGL_NO_CONTEXT), EGL_TRUE);
        });
        both.arrive_and_wait();
        destroy(context);
        releasing.join();
        EXPECT_EQ(find_context_state(context), nullptr) << round;
        std::lock_guard<std::mutex> hold(fake_.mutex);
        EXPECT_EQ(std::count(fake_.destroyed.begin(), fake_.destroyed.end(), layer_context), 1) << round;
    }
    created_.clear();
}

TEST_F(GlesLayerTest, ReusedHandleGetsGenerationsAndALiveOneKeepsItsState) {
    fake_.forced_handle = 0x4242;
    std::vector<std::uint32_t> generations;
    for (int i = 0; i < 4; ++i) {
        const EGLContext context = create();
        ASSERT_EQ(context, reinterpret_cast<EGLContext>(std::uintptr_t{0x4242}));
        generations.push_back(find_context_state(context)->generation);
        destroy(context);
        EXPECT_EQ(find_context_state(context), nullptr);
    }
    EXPECT_EQ(generations, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // A registration of a handle still registered keeps the first state and
    // lets the new layer context go.
    const EGLContext live = create();
    context_state* first = find_context_state(live);
    const EGLContext first_layer_context = first->layer_context;
    fake_.destroyed.clear();
    EXPECT_EQ(create(), live);
    EXPECT_EQ(find_context_state(live), first);
    EXPECT_EQ(first->layer_context, first_layer_context);
    ASSERT_EQ(fake_.destroyed.size(), 1u);
    EXPECT_NE(fake_.destroyed[0], first_layer_context);
    created_ = {live};
}

TEST_F(GlesLayerTest, VersionOneContextIsCountedAndNeverCaptured) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\nMIN_FRAME_GAP=1\n");
    const EGLint es1[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    for (const EGLint* attributes : {static_cast<const EGLint*>(nullptr), es1}) {
        stderr_capture log;
        const EGLContext context = create(attributes);
        EXPECT_EQ(count_lines_with(log.text(),
                                   "6 Vesprin OpenGLES TARNIX: Warning: Using OpenGL ES 1.x; screenshots are not supported"),
                  1u);
        ASSERT_NE(find_context_state(context), nullptr);
        EXPECT_EQ(find_context_state(context)->layer_context, EGL_NO_CONTEXT);
        ASSERT_EQ(make_current(context), EGL_TRUE);
        for (int i = 0; i < 3; ++i) {
            draw(1);
            swap();
        }
        EXPECT_EQ(fake_.reads, 0);
        EXPECT_TRUE(files().empty());
    }
    EXPECT_EQ(frames_.size(), 6u);
}

TEST_F(GlesLayerTest, CaptureWritesTheUntaggedHandleAndRestoresBindings) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\n");
    fake_.forced_handle = 0xB400000000001F40ull;
    const EGLContext context = create();
    ASSERT_EQ(make_current(context), EGL_TRUE);
    const GLuint offscreen = gen_framebuffer();
    bind(GL_FRAMEBUFFER, offscreen);
    fake_.pack_alignment = 2;
    fake_.pack_buffer = 77;
    fake_.unpack_buffer = 78;
    swap();  // frame 1: no frame rate yet
    swap();  // frame 2: captured
    wait_for_worker(context);
    EXPECT_EQ(fake_.draw_framebuffer, offscreen);
    EXPECT_EQ(fake_.pack_alignment, 2);
    EXPECT_EQ(fake_.pack_buffer, 77u);
    EXPECT_EQ(fake_.unpack_buffer, 78u);
    EXPECT_EQ(files(), (std::vector<std::filesystem::path>{"c_0x1f40_0_gles_2.bmp"}));
    EXPECT_EQ(fake_.fences, 1);
    EXPECT_EQ(fake_.deleted_fences, 1);
    EXPECT_EQ(fake_.unmaps, 1);
    // The worker made the layer context current for the job and released it.
    const context_state* state = find_context_state(context);
    bool released = false;
    for (const auto& [thread, last] : fake_.last_made_current) {
        if (thread != std::this_thread::get_id()) released = last == EGL_NO_CONTEXT;
    }
    EXPECT_TRUE(released);
    EXPECT_NE(state->pixel_buffer, 0u);
    // The context's end deletes the buffer on the worker, not here.
    const GLuint buffer = state->pixel_buffer;
    make_current(EGL_NO_CONTEXT);
    destroy(context);
    created_.clear();
    EXPECT_EQ(fake_.deleted_buffers, (std::vector<GLuint>{buffer}));
}

TEST_F(GlesLayerTest, FailedWaitOrMappingWritesNothing) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\nMIN_FRAME_GAP=1\n");
    for (bool map_fails : {false, true}) {
        stderr_capture log;
        fake_.wait_result = map_fails ? GL_ALREADY_SIGNALED : GL_TIMEOUT_EXPIRED;
        fake_.map_fails = map_fails;
        const EGLContext context = create();
        ASSERT_EQ(make_current(context), EGL_TRUE);
        swap();
        swap();
        wait_for_worker(context);
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(count_lines_with(log.text(), "Writing screenshot file"), 0u);
        EXPECT_EQ(count_lines_with(log.text(), "did not finish"), map_fails ? 0u : 1u) << log.text();
        EXPECT_EQ(fake_.unmaps, 0);
        // The layer context was released on the worker all the same.
        for (const auto& [thread, last] : fake_.last_made_current) {
            if (thread != std::this_thread::get_id()) {
                EXPECT_EQ(last, EGL_NO_CONTEXT);
            }
        }
        make_current(EGL_NO_CONTEXT);
    }
}

TEST_F(GlesLayerTest, SwapWithDamageIsAFrameBoundaryToo) {
    const EGLContext context = create();
    ASSERT_EQ(make_current(context), EGL_TRUE);
    draw(2);
    const EGLint damage[] = {0, 0, 1, 1};
    EXPECT_EQ(hook<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>("eglSwapBuffersWithDamageKHR")(display, surface, damage, 1),
              EGL_TRUE);
    swap();
    EXPECT_EQ(swaps, 2);
    EXPECT_EQ(frames_, (std::vector<recorded_frame>{{1, 1, 2, 0}, {2, 1, 0, 0}}));
}

TEST_F(GlesLayerTest, MissingFunctionSwitchesCapturesOffAndAMissingBarrierDoesNot) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\nMIN_FRAME_GAP=1\n");
    // glMemoryBarrier is never supplied here: captures go on without it.
    withheld = {"glFenceSync"};
    AndroidGLESLayer_Initialize(nullptr, fake_lookup);
    withheld.clear();
    stderr_capture log;
    const EGLContext context = create();
    ASSERT_EQ(make_current(context), EGL_TRUE);
    for (int i = 0; i < 4; ++i) swap();
    wait_for_worker(context);
    EXPECT_EQ(count_lines_with(log.text(), "6 Vesprin OpenGLES TARNIX: Screenshots disabled: the next layer has no glFenceSync"),
              1u)
        << log.text();
    EXPECT_EQ(fake_.reads, 0);
    EXPECT_TRUE(files().empty());
    EXPECT_FALSE(find_context_state(context)->config->screenshots_enabled);
}

}  // namespace
}  // namespace tarnix::gles
