// The shared library as a loader sees it: what it links, what it exports, the
// names it asks the next layer for and the lookups it answers.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "layers/testsupport/decoding.h"
#include "layers/testsupport/fake_mostekd.h"

namespace {

using initialize_function = void (*)(void*, void* (*)(void*, const char*));
using get_proc_address_function = void* (*)(const char*, void*);

std::vector<std::string> asked;
void* asked_layer_id = nullptr;
int marker = 0;

void* recording_lookup(void* layer_id, const char* name) {
    asked_layer_id = layer_id;
    asked.emplace_back(name);
    return nullptr;
}

std::string run(const std::string& command) {
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

TEST(GlesLayerLibrary, LinksNoEglOrGlesLibrary) {
    const std::string dynamic = run("readelf -d '" TARNIX_GLES_LAYER_PATH "' | grep '(NEEDED)'");
    ASSERT_NE(dynamic.find("libc.so"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libEGL"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libGLES"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libGL."), std::string::npos) << dynamic;
    // Only the two entry points are exported from the layer's own code.
    const std::string symbols = run("nm -D --defined-only '" TARNIX_GLES_LAYER_PATH "'");
    EXPECT_NE(symbols.find(" T AndroidGLESLayer_Initialize"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find(" T AndroidGLESLayer_GetProcAddress"), std::string::npos) << symbols;
    EXPECT_EQ(symbols.find("tarnix"), std::string::npos) << symbols;
}

TEST(GlesLayerLibrary, AsksForEveryFunctionOnceInOrder) {
    void* library = ::dlopen(TARNIX_GLES_LAYER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto initialize = reinterpret_cast<initialize_function>(::dlsym(library, "AndroidGLESLayer_Initialize"));
    auto get_proc_address =
        reinterpret_cast<get_proc_address_function>(::dlsym(library, "AndroidGLESLayer_GetProcAddress"));
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(get_proc_address, nullptr);
    initialize(&marker, recording_lookup);
    const std::vector<std::string> expected = {
        "eglChooseConfig", "eglCreateContext", "eglDestroyContext", "eglGetCurrentContext", "eglGetError",
        "eglMakeCurrent", "eglReleaseThread", "eglSwapBuffers", "eglSwapBuffersWithDamageKHR", "eglQuerySurface",
        "glBindBuffer", "glBindFramebuffer", "glBufferData", "glClear", "glClearBufferiv", "glClearBufferuiv",
        "glClearBufferfv", "glClearBufferfi", "glClientWaitSync", "glDeleteBuffers", "glDeleteFramebuffers",
        "glDeleteSync", "glDispatchCompute", "glDispatchComputeIndirect", "glDrawArrays", "glDrawArraysIndirect",
        "glDrawArraysInstanced", "glDrawArraysInstancedANGLE", "glDrawArraysInstancedEXT", "glDrawElements",
        "glDrawElementsBaseVertex", "glDrawElementsBaseVertexEXT", "glDrawElementsBaseVertexOES",
        "glDrawElementsIndirect", "glDrawElementsInstanced", "glDrawElementsInstancedANGLE",
        "glDrawElementsInstancedEXT", "glDrawElementsInstancedBaseVertex", "glDrawElementsInstancedBaseVertexEXT",
        "glDrawElementsInstancedBaseVertexOES", "glDrawRangeElements", "glDrawRangeElementsBaseVertex",
        "glDrawRangeElementsBaseVertexEXT", "glDrawRangeElementsBaseVertexOES", "glFenceSync", "glFinish",
        "glFramebufferRenderbuffer", "glFramebufferTexture", "glFramebufferTexture2D", "glFramebufferTextureLayer",
        "glGenBuffers", "glGenFramebuffers", "glGetError", "glGetIntegerv", "glMapBufferRange", "glMemoryBarrier",
        "glPixelStorei", "glReadPixels", "glUnmapBuffer", "glDrawArraysInstancedBaseInstanceEXT",
        "glDrawElementsInstancedBaseInstanceEXT", "glDrawElementsInstancedBaseVertexBaseInstanceEXT",
        "glDrawTransformFeedbackEXT", "glDrawTransformFeedbackInstancedEXT", "glFramebufferTexture2DMultisampleEXT",
        "glFramebufferTexture3DOES", "glFramebufferTextureEXT", "glFramebufferTextureMultisampleMultiviewOVR",
        "glFramebufferTextureMultiviewOVR", "glFramebufferTextureOES", "glMultiDrawArraysEXT",
        "glMultiDrawArraysIndirectEXT", "glMultiDrawElementsBaseVertexEXT", "glMultiDrawElementsEXT",
        "glMultiDrawElementsIndirectEXT"};
    ASSERT_EQ(expected.size(), 75u);
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(asked_layer_id, &marker);

    // Lookups: a null next gives null even for a hooked name; a hooked name
    // gives the hook; anything else (a fetched but unhooked name, a name in
    // another letter case) gives next back.
    void* next = &marker;
    EXPECT_EQ(get_proc_address("glDrawArrays", nullptr), nullptr);
    EXPECT_EQ(get_proc_address("glGetIntegerv", next), next);
    EXPECT_EQ(get_proc_address("gldrawarrays", next), next);
    EXPECT_EQ(get_proc_address("glTexImage2D", next), next);
    void* hook = get_proc_address("eglChooseConfig", next);
    EXPECT_NE(hook, nullptr);
    EXPECT_NE(hook, next);
    std::size_t hooked = 0;
    for (const std::string& name : expected) {
        if (get_proc_address(name.c_str(), next) != next) ++hooked;
    }
    EXPECT_EQ(hooked, 59u);
    ::dlclose(library);
}

// The harness in a process of its own, started as a package would be: the
// screenshot path takes the package name from /proc/self/cmdline.
TEST(GlesLayerLibrary, HarnessCapturesUnderThePackageName) {
    char pattern[] = "/tmp/tarnix-gleslib-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    const char* package = "com.example.gles";
    std::filesystem::create_directories(root / "0" / package);
    std::ofstream(root / "pw_tarnix.conf") << "MODE=screenshots\nFPS_THRESHOLD=100000\n";
    const std::string config = (root / "pw_tarnix.conf").string();
    const auto result = tarnix::testing::run_in_child([&] {
        ::setenv("TARNIX_CONFIG_PATH", config.c_str(), 1);
        ::setenv("TARNIX_SCREENSHOT_ROOT", root.c_str(), 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(package), const_cast<char*>(TARNIX_GLES_LAYER_PATH),
                        const_cast<char*>("--frames"), const_cast<char*>("3"), nullptr};
        ::execv(TARNIX_GLES_TEST_HARNESS, argv);
        ::_exit(127);
        return 127;
    });
    const std::string& output = result.standard_error;
    ASSERT_TRUE(WIFEXITED(result.status)) << output;
    ASSERT_EQ(WEXITSTATUS(result.status), 0) << output;
    EXPECT_NE(output.find("asked 75\n"), std::string::npos) << output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("context 0x([0-9a-f]+)"))) << output;
    char name[64];
    std::snprintf(name, sizeof name, "c_0x%llx_0_gles_2.bmp",
                  std::stoull(match[1].str(), nullptr, 16) & 0x00FFFFFFFFFFFFFFull);
    const std::filesystem::path directory = root / "0" / package / "pw_tarnix";
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(directory)) {
        names.push_back(item.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{name})) << output;
    const tarnix::testing::decoded_image image = tarnix::testing::decode_image((directory / name).string());
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 16);
    EXPECT_EQ(image.at(0, 0), (std::vector<unsigned char>{255, 0, 0, 255}));
    EXPECT_EQ(image.at(31, 15), (std::vector<unsigned char>{0, 0, 255, 255}));
    std::filesystem::remove_all(root);
}

}  // namespace
