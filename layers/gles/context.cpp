// Contexts made through the layer: registration with generations, reference
// counts that keep a destroyed context's state while it is current, the
// framebuffer table with its render-pass rules, and the frame boundary.

#include <sys/time.h>

#include <atomic>

#include "layers/common/layer_log.h"
#include "layers/gles/gles_layer.h"

namespace tarnix::gles {

namespace {

struct registry_state {
    std::mutex mutex;
    std::unordered_map<EGLContext, std::unique_ptr<context_state>> contexts;
    std::unordered_map<EGLContext, std::uint32_t> generations;
};

// Moves on whenever a state is added to or taken out of the registry, so
// that no thread keeps using an answer from before.
std::atomic<std::uint64_t> registry_generation{1};

struct current_lookup {
    std::uint64_t generation = 0;
    context_state* state = nullptr;
};
thread_local current_lookup current_on_thread;

registry_state& registry() {
    static registry_state* const state = new registry_state;
    return *state;
}

// Destroys the registry, with every state left in it, when the library is
// unloaded.
struct registry_owner {
    registry_owner() { registry(); }
    ~registry_owner() { delete &registry(); }
} owner;

GLuint draw_framebuffer() {
    GLint name = 0;
    if (next_layer_functions.glGetIntegerv != nullptr) {
        next_layer_functions.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &name);
    }
    return static_cast<GLuint>(name);
}

framebuffer_state* find_framebuffer(context_state& state, GLuint name) {
    auto found = state.framebuffers.find(name);
    return found == state.framebuffers.end() ? nullptr : &found->second;
}

/// Ends an open pass: both flags cleared, one render pass counted.
void close_pass(context_state& state, framebuffer_state& framebuffer) {
    if (framebuffer.cleared || framebuffer.drawn) {
        framebuffer.cleared = false;
        framebuffer.drawn = false;
        ++state.render_passes;
    }
}

double wall_clock_seconds() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-6;
}

/// The worker's part of a context's end: the pixel buffer is deleted with
/// the layer's own context current, never with whatever context the
/// application's thread has.
void release_layer_objects(void* argument) {
    auto& state = *static_cast<context_state*>(argument);
    const next_layer_function_table& next = next_layer_functions;
    if (next.eglMakeCurrent == nullptr || next.glDeleteBuffers == nullptr) {
        return;
    }
    if (next.eglMakeCurrent(state.creation_display, EGL_NO_SURFACE, EGL_NO_SURFACE, state.layer_context) !=
        EGL_TRUE) {
        check_egl_error("Failed to make worker EGLContext current");
        return;
    }
    next.glDeleteBuffers(1, &state.pixel_buffer);
    state.pixel_buffer = 0;
    state.pixel_buffer_size = 0;
    next.eglMakeCurrent(state.creation_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace

context_state::~context_state() {
    worker.reset();
    config.reset();
    annotations.reset();
    framebuffers.clear();
}

std::mutex& registry_mutex() {
    return registry().mutex;
}

std::unordered_map<EGLContext, std::unique_ptr<context_state>>& context_registry() {
    return registry().contexts;
}

std::unordered_map<EGLContext, std::uint32_t>& context_generations() {
    return registry().generations;
}

context_state* register_context(EGLContext app_context, EGLContext layer_context, EGLDisplay display) {
    EGLContext discarded_layer_context = EGL_NO_CONTEXT;
    context_state* registered = nullptr;
    {
        std::lock_guard<std::mutex> hold(registry_mutex());
        auto config = std::make_unique<layer_config>();
        load_layer_config(*config);
        auto state = std::make_unique<context_state>();
        state->annotations =
            device_annotations::create(reinterpret_cast<std::uint64_t>(app_context), true, *config);
        state->config = std::move(config);
        auto [generation, first] = context_generations().try_emplace(app_context, 0u);
        if (!first) {
            generation->second += 1;
        }
        state->generation = generation->second;
        state->app_context = app_context;
        state->layer_context = layer_context;
        state->creation_display = display;
        state->worker = std::make_unique<layer_worker>(1, true, "TARNIX screenshot");
        state->framebuffers.emplace(0u, framebuffer_state{});
        auto [entry, added] = context_registry().try_emplace(app_context, std::move(state));
        if (!added) {
            // The handle is still registered: its state stays, the new one
            // (and the layer context made for it) goes.
            discarded_layer_context = layer_context;
        }
        registered = entry->second.get();
        registered->bound_draw_framebuffer = &registered->framebuffers.at(0);
        registry_generation.fetch_add(1, std::memory_order_release);
    }
    if (discarded_layer_context != EGL_NO_CONTEXT && next_layer_functions.eglDestroyContext != nullptr) {
        next_layer_functions.eglDestroyContext(display, discarded_layer_context);
    }
    return registered;
}

context_state* find_context_state(EGLContext context) {
    std::lock_guard<std::mutex> hold(registry_mutex());
    if (context == EGL_NO_CONTEXT) {
        if (next_layer_functions.eglGetCurrentContext == nullptr) {
            return nullptr;
        }
        context = next_layer_functions.eglGetCurrentContext();
        if (context == EGL_NO_CONTEXT) {
            return nullptr;
        }
    }
    auto& contexts = context_registry();
    auto found = contexts.find(context);
    return found == contexts.end() ? nullptr : found->second.get();
}

context_state* current_context_state() {
    current_lookup& last = current_on_thread;
    if (last.generation == registry_generation.load(std::memory_order_acquire)) {
        return last.state;
    }
    std::lock_guard<std::mutex> hold(registry_mutex());
    context_state* state = nullptr;
    if (next_layer_functions.eglGetCurrentContext != nullptr) {
        const EGLContext context = next_layer_functions.eglGetCurrentContext();
        auto& contexts = context_registry();
        auto found = context == EGL_NO_CONTEXT ? contexts.end() : contexts.find(context);
        state = found == contexts.end() ? nullptr : found->second.get();
    }
    last = current_lookup{registry_generation.load(std::memory_order_relaxed), state};
    return state;
}

void forget_current_context_state() {
    current_on_thread.generation = 0;
}

namespace {

/// Ends a state already taken out of the registry: its worker's jobs, the
/// layer's objects and the layer context go, then the state itself.
void end_context_state(std::unique_ptr<context_state> state) {
    state->worker->wait_idle();
    if (state->layer_context != EGL_NO_CONTEXT) {
        if (state->pixel_buffer != 0) {
            state->worker->submit(release_layer_objects, state.get());
            state->worker->wait_idle();
        }
        if (next_layer_functions.eglDestroyContext != nullptr) {
            next_layer_functions.eglDestroyContext(state->creation_display, state->layer_context);
        }
        state->layer_context = EGL_NO_CONTEXT;
    }
    state.reset();
}

/// Changes the count of `app_context`'s state under the registry lock, so
/// that two threads never change it at once and exactly one of them sees it
/// reach zero; that one gets the state, already out of the registry.
std::unique_ptr<context_state> change_references(EGLContext app_context, std::int32_t change) {
    std::lock_guard<std::mutex> hold(registry_mutex());
    auto& contexts = context_registry();
    auto found = contexts.find(app_context);
    if (found == contexts.end()) {
        return nullptr;
    }
    found->second->references += change;
    if (found->second->references > 0) {
        return nullptr;
    }
    std::unique_ptr<context_state> ended = std::move(found->second);
    contexts.erase(found);
    registry_generation.fetch_add(1, std::memory_order_release);
    return ended;
}

}  // namespace

void destroy_context_state(EGLContext app_context) {
    std::unique_ptr<context_state> owned;
    {
        std::lock_guard<std::mutex> hold(registry_mutex());
        auto& contexts = context_registry();
        auto found = contexts.find(app_context);
        if (found == contexts.end()) {
            return;
        }
        owned = std::move(found->second);
        contexts.erase(found);
        registry_generation.fetch_add(1, std::memory_order_release);
    }
    end_context_state(std::move(owned));
}

void drop_creation_reference(EGLContext app_context) {
    if (std::unique_ptr<context_state> ended = change_references(app_context, -1)) {
        ended->annotations->reset_frame_clock();
        end_context_state(std::move(ended));
    }
}

void update_current_reference(EGLContext app_context, bool current) {
    if (current) {
        change_references(app_context, 1);
        return;
    }
    // The reference this thread still holds keeps the state alive until it
    // is dropped below.
    if (context_state* state = find_context_state(app_context)) {
        state->annotations->reset_frame_clock();
    }
    if (std::unique_ptr<context_state> ended = change_references(app_context, -1)) {
        end_context_state(std::move(ended));
    }
}

void add_framebuffer(context_state& state, GLuint name) {
    state.framebuffers.try_emplace(name, framebuffer_state{name, false, false});
}

void remove_framebuffer(context_state& state, GLuint name) {
    if (name != 0) {
        auto found = state.framebuffers.find(name);
        if (found != state.framebuffers.end()) {
            if (state.bound_draw_framebuffer == &found->second) {
                state.bound_draw_framebuffer = nullptr;
            }
            state.framebuffers.erase(found);
        }
    }
}

void refresh_draw_framebuffer(context_state& state) {
    state.bound_draw_framebuffer = find_framebuffer(state, draw_framebuffer());
}

void close_framebuffer_pass(context_state& state, GLuint name) {
    if (framebuffer_state* framebuffer = find_framebuffer(state, name)) {
        close_pass(state, *framebuffer);
    }
}

void on_framebuffer_bind(context_state& state, GLuint name) {
    const GLuint current = draw_framebuffer();
    if (name == current) {
        return;
    }
    framebuffer_state* leaving = find_framebuffer(state, current);
    // The default framebuffer keeps a pass that has only a clear: it stays
    // open until the frame ends.
    if (leaving != nullptr && ((current != 0 && leaving->cleared) || leaving->drawn)) {
        leaving->cleared = false;
        leaving->drawn = false;
        ++state.render_passes;
    }
}

void close_all_framebuffer_passes(context_state& state) {
    for (auto& entry : state.framebuffers) {
        close_pass(state, entry.second);
    }
}

void note_clear(context_state& state) {
    if (framebuffer_state* framebuffer = state.bound_draw_framebuffer) {
        if (framebuffer->drawn) {
            ++state.draw_calls;
        }
        framebuffer->cleared = true;
    }
}

void note_draw(context_state& state) {
    if (framebuffer_state* framebuffer = state.bound_draw_framebuffer) {
        framebuffer->drawn = true;
    }
    ++state.draw_calls;
}

void note_dispatch(context_state& state) {
    ++state.dispatches;
}

void end_gles_frame(context_state& state, EGLDisplay display, EGLSurface surface) {
    framebuffer_state& default_framebuffer = state.framebuffers[0];
    close_pass(state, default_framebuffer);
    default_framebuffer.cleared = true;

    state.frame_number += 1;
    const float fps = state.annotations->end_frame(
        state.frame_number, static_cast<std::uint64_t>(state.render_passes),
        static_cast<std::uint64_t>(state.draw_calls), static_cast<std::uint64_t>(state.dispatches), 0);
    state.render_passes = 0;
    state.draw_calls = 0;
    state.dispatches = 0;

    const layer_config& config = *state.config;
    const std::int32_t frame = state.frame_number;
    // Until the first capture there is no gap to keep.
    if (!config.screenshots_enabled || frame < config.frame_start ||
        (config.frame_end != -1 && frame > config.frame_end) || !(fps < config.fps_threshold) ||
        (state.last_screenshot_frame != -1 && frame - state.last_screenshot_frame < config.min_frame_gap) ||
        !state.worker->is_idle() || state.layer_context == EGL_NO_CONTEXT ||
        (config.capture_deadline > 0 && !(wall_clock_seconds() < config.capture_deadline))) {
        return;
    }
    capture_gles_frame(state, display, surface);
}

}  // namespace tarnix::gles
