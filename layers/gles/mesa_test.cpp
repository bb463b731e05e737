// The layer in front of Mesa's EGL and llvmpipe, on pbuffers of the
// surfaceless platform. The test plays the loader: it initialises the layer
// with a lookup that answers with eglGetProcAddress, asks the layer for every
// function it uses and calls only what the layer handed out.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "layers/common/corlith_annotate.h"
#include "layers/common/screenshot.h"
#include "layers/gles/gles_layer.h"
#include "layers/testsupport/decoding.h"
#include "layers/testsupport/fake_mostekd.h"


namespace tarnix::gles {
namespace {

using tarnix::testing::count_lines_with;
using tarnix::testing::counter_values;
using tarnix::testing::decode_image;
using tarnix::testing::decoded_image;
using tarnix::testing::stderr_capture;

void* loader_lookup(void*, const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

/// What the loader hands the application for `name`.
template <typename Function>
Function get(const char* name) {
    return reinterpret_cast<Function>(
        AndroidGLESLayer_GetProcAddress(name, reinterpret_cast<void*>(eglGetProcAddress(name))));
}

#define GL_FUNCTION(name, type) const type name = get<type>(#name);

struct functions {
    GL_FUNCTION(eglGetPlatformDisplayEXT, PFNEGLGETPLATFORMDISPLAYEXTPROC)
    GL_FUNCTION(eglInitialize, PFNEGLINITIALIZEPROC)
    GL_FUNCTION(eglBindAPI, PFNEGLBINDAPIPROC)
    GL_FUNCTION(eglChooseConfig, PFNEGLCHOOSECONFIGPROC)
    GL_FUNCTION(eglCreatePbufferSurface, PFNEGLCREATEPBUFFERSURFACEPROC)
    GL_FUNCTION(eglDestroySurface, PFNEGLDESTROYSURFACEPROC)
    GL_FUNCTION(eglCreateContext, PFNEGLCREATECONTEXTPROC)
    GL_FUNCTION(eglDestroyContext, PFNEGLDESTROYCONTEXTPROC)
    GL_FUNCTION(eglMakeCurrent, PFNEGLMAKECURRENTPROC)
    GL_FUNCTION(eglGetCurrentContext, PFNEGLGETCURRENTCONTEXTPROC)
    GL_FUNCTION(eglSwapBuffers, PFNEGLSWAPBUFFERSPROC)
    GL_FUNCTION(glClearColor, PFNGLCLEARCOLORPROC)
    GL_FUNCTION(glClear, PFNGLCLEARPROC)
    GL_FUNCTION(glEnable, PFNGLENABLEPROC)
    GL_FUNCTION(glDisable, PFNGLDISABLEPROC)
    GL_FUNCTION(glScissor, PFNGLSCISSORPROC)
    GL_FUNCTION(glGenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)
    GL_FUNCTION(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)
    GL_FUNCTION(glGenRenderbuffers, PFNGLGENRENDERBUFFERSPROC)
    GL_FUNCTION(glBindRenderbuffer, PFNGLBINDRENDERBUFFERPROC)
    GL_FUNCTION(glRenderbufferStorage, PFNGLRENDERBUFFERSTORAGEPROC)
    GL_FUNCTION(glFramebufferRenderbuffer, PFNGLFRAMEBUFFERRENDERBUFFERPROC)
    GL_FUNCTION(glGetIntegerv, PFNGLGETINTEGERVPROC)
    GL_FUNCTION(glPixelStorei, PFNGLPIXELSTOREIPROC)
    GL_FUNCTION(glGenBuffers, PFNGLGENBUFFERSPROC)
    GL_FUNCTION(glBindBuffer, PFNGLBINDBUFFERPROC)
    GL_FUNCTION(glBufferData, PFNGLBUFFERDATAPROC)
    GL_FUNCTION(glIsBuffer, PFNGLISBUFFERPROC)
    GL_FUNCTION(glMapBufferRange, PFNGLMAPBUFFERRANGEPROC)
    GL_FUNCTION(glUnmapBuffer, PFNGLUNMAPBUFFERPROC)
    GL_FUNCTION(glCreateShader, PFNGLCREATESHADERPROC)
    GL_FUNCTION(glShaderSource, PFNGLSHADERSOURCEPROC)
    GL_FUNCTION(glCompileShader, PFNGLCOMPILESHADERPROC)
    GL_FUNCTION(glCreateProgram, PFNGLCREATEPROGRAMPROC)
    GL_FUNCTION(glAttachShader, PFNGLATTACHSHADERPROC)
    GL_FUNCTION(glLinkProgram, PFNGLLINKPROGRAMPROC)
    GL_FUNCTION(glGetProgramiv, PFNGLGETPROGRAMIVPROC)
    GL_FUNCTION(glUseProgram, PFNGLUSEPROGRAMPROC)
    GL_FUNCTION(glDispatchCompute, PFNGLDISPATCHCOMPUTEPROC)
    GL_FUNCTION(glDrawArrays, PFNGLDRAWARRAYSPROC)
    GL_FUNCTION(glFinish, PFNGLFINISHPROC)
};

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
        return 10.0f;
    }
    void report_device_memory(const memory_report&) override {}

private:
    std::vector<recorded_frame>* frames_;
};

class GlesMesaTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnix-glesmesa-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("TARNIX_CONFIG_PATH", (root_ / "pw_tarnix.conf").c_str(), 1);
        ::setenv("TARNIX_SCREENSHOT_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_.string() + "/0/" + process_name());
        AndroidGLESLayer_Initialize(nullptr, loader_lookup);
        gl_ = std::make_unique<functions>();
        ASSERT_NE(gl_->eglGetPlatformDisplayEXT, nullptr);
        display_ = gl_->eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        ASSERT_NE(display_, EGL_NO_DISPLAY);
        EGLint major = 0;
        EGLint minor = 0;
        ASSERT_EQ(gl_->eglInitialize(display_, &major, &minor), EGL_TRUE);
        ASSERT_EQ(gl_->eglBindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
        const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                                     EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                     EGL_NONE};
        EGLint count = 0;
        ASSERT_EQ(gl_->eglChooseConfig(display_, attributes, &config_, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
    }
    void TearDown() override {
        if (gl_ != nullptr && display_ != EGL_NO_DISPLAY) {
            gl_->eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            for (EGLContext context : contexts_) gl_->eglDestroyContext(display_, context);
            for (EGLSurface surface : surfaces_) gl_->eglDestroySurface(display_, surface);
        }
        std::filesystem::remove_all(root_);
    }

    void write_config(const std::string& text) { std::ofstream(root_ / "pw_tarnix.conf") << text; }

    EGLSurface pbuffer(EGLint width, EGLint height) {
        const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        EGLSurface surface = gl_->eglCreatePbufferSurface(display_, config_, attributes);
        EXPECT_NE(surface, EGL_NO_SURFACE);
        surfaces_.push_back(surface);
        return surface;
    }
    EGLContext context(EGLContext share = EGL_NO_CONTEXT) {
        const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 1, EGL_NONE};
        EGLContext made = gl_->eglCreateContext(display_, config_, share, attributes);
        EXPECT_NE(made, EGL_NO_CONTEXT);
        contexts_.push_back(made);
        return made;
    }
    void record_frames(EGLContext context) {
        context_state* state = find_context_state(context);
        ASSERT_NE(state, nullptr);
        state->annotations = std::make_unique<recording_annotations>(&frames_);
    }
    // Top half red, bottom half blue.
    void paint(EGLint width, EGLint height) {
        gl_->glDisable(GL_SCISSOR_TEST);
        gl_->glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        gl_->glClear(GL_COLOR_BUFFER_BIT);
        gl_->glEnable(GL_SCISSOR_TEST);
        gl_->glScissor(0, height / 2, width, height - height / 2);
        gl_->glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        gl_->glClear(GL_COLOR_BUFFER_BIT);
        gl_->glDisable(GL_SCISSOR_TEST);
    }
    std::vector<std::string> screenshot_names() {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::recursive_directory_iterator(root_)) {
            if (item.is_regular_file() && item.path().filename() != "pw_tarnix.conf") {
                names.push_back(item.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path screenshot_path(const std::string& name) {
        return std::filesystem::path(root_.string() + "/0/" + process_name() + "/pw_tarnix") / name;
    }
    std::string prefix(EGLContext context) {
        char text[64];
        std::snprintf(text, sizeof text, "c_0x%llx_0_gles_",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(context) & 0x00FFFFFFFFFFFFFFull));
        return text;
    }
    void wait_for_worker(EGLContext context) {
        if (context_state* state = find_context_state(context)) state->worker->wait_idle();
    }

    std::filesystem::path root_;
    std::unique_ptr<functions> gl_;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLConfig config_ = nullptr;
    std::vector<EGLContext> contexts_;
    std::vector<EGLSurface> surfaces_;
    std::vector<recorded_frame> frames_;
};


const std::vector<unsigned char> red = {255, 0, 0, 255};
const std::vector<unsigned char> blue = {0, 0, 255, 255};

TEST_F(GlesMesaTest, CapturesFrameTwoThenAfterTheGapTopRowFirstAndRestoresBindings) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\n");
    const EGLSurface surface = pbuffer(32, 16);
    const EGLContext app = context();
    ASSERT_EQ(gl_->eglMakeCurrent(display_, surface, surface, app), EGL_TRUE);
    // Application state the capture must leave as it was: an offscreen draw
    // framebuffer, pack alignment, pack and unpack buffers.
    GLuint offscreen = 0;
    gl_->glGenFramebuffers(1, &offscreen);
    GLuint colour = 0;
    gl_->glGenRenderbuffers(1, &colour);
    gl_->glBindRenderbuffer(GL_RENDERBUFFER, colour);
    gl_->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, offscreen);
    gl_->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    GLuint buffers[2] = {0, 0};
    gl_->glGenBuffers(2, buffers);
    gl_->glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[0]);
    gl_->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[1]);
    gl_->glPixelStorei(GL_PACK_ALIGNMENT, 2);

    for (int frame = 1; frame <= 203; ++frame) {
        gl_->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        paint(32, 16);
        gl_->glBindFramebuffer(GL_FRAMEBUFFER, offscreen);
        ASSERT_EQ(gl_->eglSwapBuffers(display_, surface), EGL_TRUE);
        GLint value = 0;
        gl_->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &value);
        ASSERT_EQ(value, static_cast<GLint>(offscreen)) << frame;
        gl_->glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &value);
        ASSERT_EQ(value, static_cast<GLint>(offscreen)) << frame;
        gl_->glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &value);
        ASSERT_EQ(value, static_cast<GLint>(buffers[0])) << frame;
        gl_->glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &value);
        ASSERT_EQ(value, static_cast<GLint>(buffers[1])) << frame;
        gl_->glGetIntegerv(GL_PACK_ALIGNMENT, &value);
        ASSERT_EQ(value, 2) << frame;
        wait_for_worker(app);
    }
    const std::string name = prefix(app);
    EXPECT_EQ(screenshot_names(), (std::vector<std::string>{name + "2.bmp", name + "202.bmp"}));
    const decoded_image image = decode_image((screenshot_path(name + "2.bmp")).string());
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 16);
    EXPECT_EQ(image.at(0, 0), red);
    EXPECT_EQ(image.at(31, 7), red);
    EXPECT_EQ(image.at(0, 8), blue);
    EXPECT_EQ(image.at(31, 15), blue);
}

TEST_F(GlesMesaTest, ResizedSurfaceGivesANewSizeAndCompressedFilesArePng) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\nMIN_FRAME_GAP=1\nCOMPRESS_IMG=1\n");
    const EGLSurface small = pbuffer(16, 8);
    const EGLSurface large = pbuffer(40, 24);
    const EGLContext app = context();
    ASSERT_EQ(gl_->eglMakeCurrent(display_, small, small, app), EGL_TRUE);
    for (int frame = 1; frame <= 2; ++frame) {
        paint(16, 8);
        gl_->eglSwapBuffers(display_, small);
        wait_for_worker(app);
    }
    ASSERT_EQ(gl_->eglMakeCurrent(display_, large, large, app), EGL_TRUE);
    paint(40, 24);
    gl_->eglSwapBuffers(display_, large);
    wait_for_worker(app);
    const std::string name = prefix(app);
    EXPECT_EQ(screenshot_names(), (std::vector<std::string>{name + "2.png", name + "3.png"}));
    const decoded_image first = decode_image((screenshot_path(name + "2.png")).string());
    EXPECT_EQ(first.width, 16);
    EXPECT_EQ(first.height, 8);
    const decoded_image second = decode_image((screenshot_path(name + "3.png")).string());
    ASSERT_EQ(second.width, 40);
    ASSERT_EQ(second.height, 24);
    EXPECT_EQ(second.at(39, 0), red);
    EXPECT_EQ(second.at(0, 23), blue);
}


TEST_F(GlesMesaTest, CountsReachTheDaemonPerFrame) {
    tarnix::testing::fake_mostekd daemon;
    daemon.start();
    const EGLSurface surface = pbuffer(16, 16);
    const EGLContext app = context();
    ASSERT_EQ(gl_->eglMakeCurrent(display_, surface, surface, app), EGL_TRUE);
    // The annotation client is process-wide. When an earlier test of this
    // process made the first context, the client started with no daemon
    // listening and is off: it drops what is written until its next attempt
    // to connect, up to a second later. Frames start once the daemon
    // receives a message; the client sends the kept definitions (this
    // context's counters among them) before it.
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        mostek_annotate_marker("waiting for the daemon");
        connected = daemon.wait_for_messages(1, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(connected);
    const char* source =
        "#version 310 es\n"
        "layout(local_size_x = 1) in;\n"
        "void main() {}\n";
    const GLuint shader = gl_->glCreateShader(GL_COMPUTE_SHADER);
    gl_->glShaderSource(shader, 1, &source, nullptr);
    gl_->glCompileShader(shader);
    const GLuint program = gl_->glCreateProgram();
    gl_->glAttachShader(program, shader);
    gl_->glLinkProgram(program);
    GLint linked = 0;
    gl_->glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_EQ(linked, GL_TRUE);
    GLuint offscreen = 0;
    gl_->glGenFramebuffers(1, &offscreen);
    GLuint colour = 0;
    gl_->glGenRenderbuffers(1, &colour);
    gl_->glBindRenderbuffer(GL_RENDERBUFFER, colour);
    gl_->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 8, 8);

    // Frame 1 starts the clock.
    gl_->eglSwapBuffers(display_, surface);
    // Frame 2: a clear and two draws to an offscreen framebuffer, a bind of
    // 0, one more draw, two dispatches.
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, offscreen);
    gl_->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
    gl_->glUseProgram(program);
    gl_->glDispatchCompute(1, 1, 1);
    gl_->glDispatchCompute(2, 1, 1);
    gl_->eglSwapBuffers(display_, surface);
    // Frame 3: empty: the pass the swap opened.
    gl_->eglSwapBuffers(display_, surface);
    // Frame 4: a clear after a draw is one more draw and no new pass.
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    gl_->eglSwapBuffers(display_, surface);

    char track[64];
    std::snprintf(track, sizeof track, "EGLContext 0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(app) & 0x00FFFFFFFFFFFFFFull));
    // Each swap reports the frame that ends (from the second swap on) and a
    // zero; dispatches are reported once the first was seen.
    const std::map<std::string, std::vector<std::int64_t>> expected = {
        {"Render Passes / Frame", {0, 2, 0, 1, 0, 1, 0}},
        {"Draw Calls / Frame", {0, 3, 0, 0, 0, 2, 0}},
        {"Compute Dispatches / Frame", {2, 0, 0, 0, 0, 0}},
    };
    std::map<std::string, std::vector<std::int64_t>> values;
    daemon.wait_until([&](const std::vector<tarnix::testing::data_connection>& connections) {
        std::vector<tarnix::testing::received_message> messages;
        for (const auto& connection : connections) {
            messages.insert(messages.end(), connection.messages.begin(), connection.messages.end());
        }
        values = counter_values(messages, track);
        return values["Render Passes / Frame"].size() >= 7 && values["Compute Dispatches / Frame"].size() >= 6;
    });
    for (const auto& [title, samples] : expected) EXPECT_EQ(values[title], samples) << title;
    EXPECT_TRUE(values["Trace Rays / Frame"].empty());
}

TEST_F(GlesMesaTest, DestroyedCurrentContextStaysAndAFailedSwitchChangesNothing) {
    const EGLSurface surface = pbuffer(8, 8);
    const EGLSurface doomed = pbuffer(8, 8);
    const EGLContext app = context();
    const EGLContext other = context();
    ASSERT_EQ(gl_->eglMakeCurrent(display_, surface, surface, app), EGL_TRUE);
    record_frames(app);
    ASSERT_EQ(gl_->eglDestroyContext(display_, app), EGL_TRUE);
    ASSERT_NE(find_context_state(app), nullptr);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
    gl_->eglSwapBuffers(display_, surface);
    ASSERT_EQ(frames_.size(), 1u);
    EXPECT_EQ(frames_[0].draw_calls, 1u);
    // A switch that fails (its surface is gone) leaves the state and the
    // current context alone.
    ASSERT_EQ(gl_->eglDestroySurface(display_, doomed), EGL_TRUE);
    surfaces_.pop_back();
    EXPECT_EQ(gl_->eglMakeCurrent(display_, doomed, doomed, other), EGL_FALSE);
    EXPECT_EQ(gl_->eglGetCurrentContext(), app);
    ASSERT_NE(find_context_state(app), nullptr);
    gl_->glDrawArrays(GL_TRIANGLES, 0, 3);
    gl_->eglSwapBuffers(display_, surface);
    EXPECT_EQ(frames_.size(), 2u);
    // Releasing it ends it.
    ASSERT_EQ(gl_->eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(find_context_state(app), nullptr);
    contexts_ = {other};
}

TEST_F(GlesMesaTest, EndOfAContextLeavesAnotherShareGroupsBufferOfTheSameName) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\n");
    const EGLSurface surface = pbuffer(8, 8);
    const EGLContext captured = context();
    ASSERT_EQ(gl_->eglMakeCurrent(display_, surface, surface, captured), EGL_TRUE);
    gl_->eglSwapBuffers(display_, surface);
    gl_->eglSwapBuffers(display_, surface);
    wait_for_worker(captured);
    const GLuint pixel_buffer = find_context_state(captured)->pixel_buffer;
    ASSERT_NE(pixel_buffer, 0u);
    ASSERT_EQ(screenshot_names().size(), 1u);

    // Another share group, with a buffer of the same name and known bytes.
    const EGLContext unrelated = context();
    ASSERT_EQ(gl_->eglMakeCurrent(display_, surface, surface, unrelated), EGL_TRUE);
    GLuint buffer = 0;
    for (int i = 0; i < 16 && buffer != pixel_buffer; ++i) gl_->glGenBuffers(1, &buffer);
    ASSERT_EQ(buffer, pixel_buffer);
    const std::vector<unsigned char> bytes(64, 0x5a);
    gl_->glBindBuffer(GL_ARRAY_BUFFER, buffer);
    gl_->glBufferData(GL_ARRAY_BUFFER, 64, bytes.data(), GL_STATIC_DRAW);

    // The captured context ends while the other one is current here.
    ASSERT_EQ(gl_->eglDestroyContext(display_, captured), EGL_TRUE);
    ASSERT_EQ(find_context_state(captured), nullptr);
    EXPECT_EQ(gl_->glIsBuffer(buffer), GL_TRUE);
    const auto* mapped = static_cast<const unsigned char*>(gl_->glMapBufferRange(GL_ARRAY_BUFFER, 0, 64, GL_MAP_READ_BIT));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(mapped, mapped + 64), bytes);
    gl_->glUnmapBuffer(GL_ARRAY_BUFFER);
    contexts_ = {unrelated};
}

TEST_F(GlesMesaTest, VersionOneContextIsCountedAndNeverCaptured) {
    write_config("MODE=screenshots\nFPS_THRESHOLD=100000\nMIN_FRAME_GAP=1\n");
    const EGLSurface surface = pbuffer(8, 8);
    stderr_capture log;
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    const EGLContext app = gl_->eglCreateContext(display_, config_, EGL_NO_CONTEXT, attributes);
    ASSERT_NE(app, EGL_NO_CONTEXT);
    contexts_.push_back(app);
    EXPECT_EQ(count_lines_with(log.text(),
                               "6 Vesprin OpenGLES TARNIX: Warning: Using OpenGL ES 1.x; screenshots are not supported"),
              1u)
        << log.text();
    ASSERT_EQ(gl_->eglMakeCurrent(display_, surface, surface, app), EGL_TRUE);
    record_frames(app);
    EXPECT_EQ(find_context_state(app)->layer_context, EGL_NO_CONTEXT);
    for (int frame = 1; frame <= 4; ++frame) {
        gl_->glClear(GL_COLOR_BUFFER_BIT);
        gl_->glDrawArrays(GL_TRIANGLES, 0, 0);
        ASSERT_EQ(gl_->eglSwapBuffers(display_, surface), EGL_TRUE);
    }
    ASSERT_EQ(frames_.size(), 4u);
    for (const recorded_frame& frame : frames_) EXPECT_EQ(frame.draw_calls, 1u);
    EXPECT_TRUE(screenshot_names().empty());
}

}  // namespace
}  // namespace tarnix::gles
