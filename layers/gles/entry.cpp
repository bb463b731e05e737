// What the loader sees of the layer: the two exports, the next layer's
// functions and the hooks handed out for 59 names.

#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "layers/common/layer_log.h"
#include "layers/gles/gles_layer.h"

namespace tarnix::gles {

// One table for the whole process, filled by AndroidGLESLayer_Initialize. The layer's own GL and
// EGL calls go through it and so never come back into the hooks. An entry is null when the next
// layer lacks that function, so callers test it first.
next_layer_function_table next_layer_functions;

namespace {

/// A hook that does `Policy`'s bookkeeping and forwards to the next layer's
/// function fetched at initialisation; a function the next layer did not
/// supply is never called.
template <typename Policy, auto Member, typename Pfn = std::remove_reference_t<decltype(next_layer_functions.*Member)>>
struct hook;

// Takes the return and argument types out of the member's pointer type, so that call has exactly
// the signature the application expects. For glDrawArrays, R is void and A is GLenum, GLint,
// GLsizei. Being static, call can be handed out as a plain function pointer.
template <typename Policy, auto Member, typename R, typename... A>
struct hook<Policy, Member, R (*)(A...)> {
    static R call(A... args) {
        // The policy runs before the driver sees the call, so it can still query the state that
        // the call is about to change. It also runs when there is no next function or the driver
        // goes on to reject the call.
        Policy::before(args...);
        R (*next)(A...) = next_layer_functions.*Member;
        if (next == nullptr) {
            // The branch is chosen at compile time because R{} cannot be returned from a void
            // function. Other hooks answer with zero, which is EGL_FALSE for eglChooseConfig.
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        return next(args...);
    }
};

struct forward_only {
    template <typename... A>
    static void before(A...) {}
};

// One API call counts as one draw, whatever its instance count or number of primitive ranges: a
// glMultiDrawArraysEXT over 10 ranges adds 1.
struct counts_draw {
    template <typename... A>
    static void before(A...) {
        if (context_state* state = current_context_state()) {
            note_draw(*state);
        }
    }
};

// A clear opens a pass on the bound draw framebuffer. If that pass already has a draw, note_clear
// counts the clear as a draw call too: clear, draw, clear gives 2 draw calls.
struct counts_clear {
    template <typename... A>
    static void before(A...) {
        if (context_state* state = current_context_state()) {
            note_clear(*state);
        }
    }
};

// Dispatches touch no framebuffer, so they neither open nor close a pass; they are only added up
// until end_gles_frame reports and resets them.
struct counts_dispatch {
    template <typename... A>
    static void before(A...) {
        if (context_state* state = current_context_state()) {
            note_dispatch(*state);
        }
    }
};

/// An attachment change ends the open pass of the framebuffer it changes.
struct closes_attached_pass {
    template <typename... A>
    static void before(GLenum target, A...) {
        // GL treats GL_FRAMEBUFFER as the draw framebuffer when attaching. With an unknown target
        // no pass is closed, and the driver is left to raise the error.
        GLenum binding = 0;
        if (target == GL_READ_FRAMEBUFFER) {
            binding = GL_READ_FRAMEBUFFER_BINDING;
        } else if (target == GL_DRAW_FRAMEBUFFER || target == GL_FRAMEBUFFER) {
            binding = GL_DRAW_FRAMEBUFFER_BINDING;
        } else {
            return;
        }
        context_state* state = current_context_state();
        if (state == nullptr || next_layer_functions.glGetIntegerv == nullptr) {
            return;
        }
        // The framebuffer is looked up by the driver's name for it, not through
        // bound_draw_framebuffer, because a change to the read target may concern a different one.
        // Nothing is counted if it has no open pass.
        GLint name = 0;
        next_layer_functions.glGetIntegerv(binding, &name);
        close_framebuffer_pass(*state, static_cast<GLuint>(name));
    }
};

// Makes two driver contexts for one request: the application's, which is returned, and the layer's
// own for the screenshot worker. A failure of the second is only logged, so the application still
// gets its context.
EGLContext create_context(EGLDisplay display, EGLConfig config, EGLContext share, const EGLint* attributes) {
    if (next_layer_functions.eglCreateContext == nullptr) {
        return EGL_NO_CONTEXT;
    }
    EGLContext context = next_layer_functions.eglCreateContext(display, config, share, attributes);
    if (context == EGL_NO_CONTEXT) {
        layer_log(log_error, "Failed to create application EGLContext");
        return EGL_NO_CONTEXT;
    }
    // A null list is EGL's empty one: a version 1 context.
    bool version_2_or_later = false;
    // The list is made of name and value pairs ended by EGL_NONE, hence the step of 2. With
    // EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE the first pair sets the flag and the loop ends at
    // the next one.
    for (const EGLint* pair = attributes; pair != nullptr && pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] == EGL_CONTEXT_CLIENT_VERSION && pair[1] >= 2) {
            version_2_or_later = true;
        }
    }
    EGLContext layer_context = EGL_NO_CONTEXT;
    if (version_2_or_later) {
        // Shares with the context just made, not with the one the application passed, so that the
        // worker can reach the pixel buffer and fence created in it.
        layer_context = next_layer_functions.eglCreateContext(display, config, context, attributes);
        if (layer_context == EGL_NO_CONTEXT) {
            layer_log(log_error, "Failed to create layer EGLContext");
        }
    } else {
        layer_log(log_error, "Warning: Using OpenGL ES 1.x; screenshots are not supported");
    }
    // Registered even without a layer context: calls are still counted, while end_gles_frame skips
    // screenshots for such a state.
    register_context(context, layer_context, display);
    return context;
}

EGLBoolean destroy_context(EGLDisplay display, EGLContext context) {
    if (next_layer_functions.eglDestroyContext == nullptr) {
        return EGL_FALSE;
    }
    const EGLBoolean result = next_layer_functions.eglDestroyContext(display, context);
    // A context the driver refused to destroy keeps its state.
    if (result == EGL_TRUE && context != EGL_NO_CONTEXT) {
        // Gives up the reference held since creation. If the context is still current on a thread,
        // its state stays until make_current or release_thread drops the last reference there.
        drop_creation_reference(context);
    }
    return result;
}

EGLContext current_context() {
    return next_layer_functions.eglGetCurrentContext != nullptr ? next_layer_functions.eglGetCurrentContext()
                                                                : EGL_NO_CONTEXT;
}

EGLBoolean make_current(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
    if (next_layer_functions.eglMakeCurrent == nullptr) {
        return EGL_FALSE;
    }
    // Has to be read before the call, which replaces it.
    const EGLContext previous = current_context();
    const EGLBoolean result = next_layer_functions.eglMakeCurrent(display, draw, read, context);
    // The cached lookup is otherwise dropped only when the registry changes, and a switch between
    // two registered contexts does not change it. Without this the thread would go on counting
    // into the previous context's state.
    forget_current_context_state();
    // References follow what became current, so a failed call leaves the
    // current context's state alone.
    if (result == EGL_TRUE && context != previous) {
        if (previous != EGL_NO_CONTEXT) {
            // May end the previous state if its context was already destroyed, and then waits for
            // a screenshot still in progress. Making the same context current again with other
            // surfaces never gets here, so its count stays as it is.
            update_current_reference(previous, false);
        }
        if (context != EGL_NO_CONTEXT) {
            update_current_reference(context, true);
        }
    }
    return result;
}

EGLBoolean release_thread() {
    if (next_layer_functions.eglReleaseThread == nullptr) {
        return EGL_FALSE;
    }
    const EGLContext previous = current_context();
    const EGLBoolean result = next_layer_functions.eglReleaseThread();
    forget_current_context_state();
    // Asks the driver whether the context is really gone instead of relying on the result, so the
    // reference is dropped only when this thread no longer has the context.
    if (previous != EGL_NO_CONTEXT && current_context() == EGL_NO_CONTEXT) {
        update_current_reference(previous, false);
    }
    return result;
}

// The frame is ended before the swap is forwarded because a capture reads the back buffer, whose
// contents may be undefined after a swap.
EGLBoolean swap_buffers(EGLDisplay display, EGLSurface surface) {
    if (context_state* state = current_context_state()) {
        end_gles_frame(*state, display, surface);
    }
    return next_layer_functions.eglSwapBuffers != nullptr ? next_layer_functions.eglSwapBuffers(display, surface)
                                                          : EGL_FALSE;
}

// Same order as swap_buffers. The damage rectangles are only passed on; a capture reads the whole
// surface.
EGLBoolean swap_buffers_with_damage(EGLDisplay display, EGLSurface surface, const EGLint* rects, EGLint count) {
    if (context_state* state = current_context_state()) {
        end_gles_frame(*state, display, surface);
    }
    return next_layer_functions.eglSwapBuffersWithDamageKHR != nullptr
               ? next_layer_functions.eglSwapBuffersWithDamageKHR(display, surface, rects, count)
               : EGL_FALSE;
}

void gen_framebuffers(GLsizei count, GLuint* names) {
    if (next_layer_functions.glGenFramebuffers == nullptr) {
        return;
    }
    // Forwarded first, since the driver writes the names that are recorded below.
    next_layer_functions.glGenFramebuffers(count, names);
    if (count < 1 || names == nullptr) {
        return;
    }
    if (context_state* state = current_context_state()) {
        for (GLsizei i = 0; i < count; ++i) {
            add_framebuffer(*state, names[i]);
        }
        refresh_draw_framebuffer(*state);
    }
}

void delete_framebuffers(GLsizei count, const GLuint* names) {
    // Looked up only when there are names to go through, so that a null or empty list goes
    // straight to the driver.
    context_state* state = count >= 1 && names != nullptr ? current_context_state() : nullptr;
    if (state != nullptr) {
        for (GLsizei i = 0; i < count; ++i) {
            // Also clears bound_draw_framebuffer if it points at the entry being erased, so it
            // never dangles. Name 0 is ignored, which keeps the default framebuffer's entry.
            remove_framebuffer(*state, names[i]);
        }
    }
    if (next_layer_functions.glDeleteFramebuffers != nullptr) {
        next_layer_functions.glDeleteFramebuffers(count, names);
    }
    // Deleting the bound framebuffer binds the default one.
    if (state != nullptr) {
        refresh_draw_framebuffer(*state);
    }
}

void bind_framebuffer(GLenum target, GLuint name) {
    // A bind to GL_READ_FRAMEBUFFER alone leaves state null, because drawing goes on in the same
    // framebuffer and its pass stays open.
    context_state* state =
        target == GL_FRAMEBUFFER || target == GL_DRAW_FRAMEBUFFER ? current_context_state() : nullptr;
    if (state != nullptr) {
        // Must come before the driver's bind, as it asks the driver which framebuffer is being
        // left. Going from a cleared framebuffer 3 to 5 counts one pass; binding 3 while it is
        // bound counts none.
        on_framebuffer_bind(*state, name);
    }
    if (next_layer_functions.glBindFramebuffer != nullptr) {
        next_layer_functions.glBindFramebuffer(target, name);
    }
    // What the driver bound, also when it refused the name.
    if (state != nullptr) {
        refresh_draw_framebuffer(*state);
    }
}

void finish() {
    if (context_state* state = current_context_state()) {
        // Unlike a bind, this also ends a pass on the default framebuffer that has only a clear.
        close_all_framebuffer_passes(*state);
    }
    if (next_layer_functions.glFinish != nullptr) {
        next_layer_functions.glFinish();
    }
}

// Builds the map key and the table member from the same token, so a name cannot be paired with
// another function's hook.
#define TARNIX_HOOK(policy, name) \
    { #name, reinterpret_cast<void*>(&hook<policy, &next_layer_function_table::name>::call) }
// For functions that need more than a policy's step before the call, such as work after the driver
// has answered.
#define TARNIX_OWN(name, function) \
    { #name, reinterpret_cast<void*>(&function) }

using hook_map = std::unordered_map<std::string_view, void*>;

// The keys are views of string literals, which live as long as the program, so the map owns no
// text.
const hook_map& hooked_functions() {
    // Built once, on the first lookup that has a next function.
    static const hook_map hooks = {
        TARNIX_HOOK(forward_only, eglChooseConfig),
        TARNIX_HOOK(forward_only, eglQuerySurface),
        TARNIX_OWN(eglCreateContext, create_context),
        TARNIX_OWN(eglDestroyContext, destroy_context),
        TARNIX_OWN(eglMakeCurrent, make_current),
        TARNIX_OWN(eglReleaseThread, release_thread),
        TARNIX_OWN(eglSwapBuffers, swap_buffers),
        TARNIX_OWN(eglSwapBuffersWithDamageKHR, swap_buffers_with_damage),
        TARNIX_OWN(glGenFramebuffers, gen_framebuffers),
        TARNIX_OWN(glDeleteFramebuffers, delete_framebuffers),
        TARNIX_OWN(glBindFramebuffer, bind_framebuffer),
        TARNIX_OWN(glFinish, finish),
        TARNIX_HOOK(closes_attached_pass, glFramebufferRenderbuffer),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTexture),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTexture2D),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTextureLayer),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTexture2DMultisampleEXT),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTexture3DOES),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTextureEXT),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTextureMultisampleMultiviewOVR),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTextureMultiviewOVR),
        TARNIX_HOOK(closes_attached_pass, glFramebufferTextureOES),
        TARNIX_HOOK(counts_clear, glClear),
        TARNIX_HOOK(counts_clear, glClearBufferiv),
        TARNIX_HOOK(counts_clear, glClearBufferuiv),
        TARNIX_HOOK(counts_clear, glClearBufferfv),
        TARNIX_HOOK(counts_clear, glClearBufferfi),
        TARNIX_HOOK(counts_dispatch, glDispatchCompute),
        TARNIX_HOOK(counts_dispatch, glDispatchComputeIndirect),
        TARNIX_HOOK(counts_draw, glDrawArrays),
        TARNIX_HOOK(counts_draw, glDrawArraysIndirect),
        TARNIX_HOOK(counts_draw, glDrawArraysInstanced),
        TARNIX_HOOK(counts_draw, glDrawArraysInstancedANGLE),
        TARNIX_HOOK(counts_draw, glDrawArraysInstancedEXT),
        TARNIX_HOOK(counts_draw, glDrawElements),
        TARNIX_HOOK(counts_draw, glDrawElementsBaseVertex),
        TARNIX_HOOK(counts_draw, glDrawElementsBaseVertexEXT),
        TARNIX_HOOK(counts_draw, glDrawElementsBaseVertexOES),
        TARNIX_HOOK(counts_draw, glDrawElementsIndirect),
        TARNIX_HOOK(counts_draw, glDrawElementsInstanced),
        TARNIX_HOOK(counts_draw, glDrawElementsInstancedANGLE),
        TARNIX_HOOK(counts_draw, glDrawElementsInstancedEXT),
        TARNIX_HOOK(counts_draw, glDrawElementsInstancedBaseVertex),
        TARNIX_HOOK(counts_draw, glDrawElementsInstancedBaseVertexEXT),
        TARNIX_HOOK(counts_draw, glDrawElementsInstancedBaseVertexOES),
        TARNIX_HOOK(counts_draw, glDrawRangeElements),
        TARNIX_HOOK(counts_draw, glDrawRangeElementsBaseVertex),
        TARNIX_HOOK(counts_draw, glDrawRangeElementsBaseVertexEXT),
        TARNIX_HOOK(counts_draw, glDrawRangeElementsBaseVertexOES),
        TARNIX_HOOK(counts_draw, glDrawArraysInstancedBaseInstanceEXT),
        TARNIX_HOOK(counts_draw, glDrawElementsInstancedBaseInstanceEXT),
        TARNIX_HOOK(counts_draw, glDrawElementsInstancedBaseVertexBaseInstanceEXT),
        TARNIX_HOOK(counts_draw, glDrawTransformFeedbackEXT),
        TARNIX_HOOK(counts_draw, glDrawTransformFeedbackInstancedEXT),
        TARNIX_HOOK(counts_draw, glMultiDrawArraysEXT),
        TARNIX_HOOK(counts_draw, glMultiDrawArraysIndirectEXT),
        TARNIX_HOOK(counts_draw, glMultiDrawElementsBaseVertexEXT),
        TARNIX_HOOK(counts_draw, glMultiDrawElementsEXT),
        TARNIX_HOOK(counts_draw, glMultiDrawElementsIndirectEXT),
    };
    return hooks;
}

}  // namespace

// Needs a non-null name, which AndroidGLESLayer_GetProcAddress checks. The match is exact, and
// null means the layer does not hook that function.
void* find_hook(const char* name) {
    const hook_map& hooks = hooked_functions();
    auto found = hooks.find(name);
    return found == hooks.end() ? nullptr : found->second;
}

}  // namespace tarnix::gles

using namespace tarnix::gles;

extern "C" void AndroidGLESLayer_Initialize(void* layer_id, next_lookup_function lookup) {
    next_layer_functions.lookup = lookup;
    if (lookup == nullptr) {
        return;
    }
// Expands to one assignment per listed function; for glFinish it looks up the string glFinish and
// stores the result, cast to its type, in next_layer_functions.glFinish.
#define TARNIX_FETCH(name, type) next_layer_functions.name = reinterpret_cast<type>(lookup(layer_id, #name));
    TARNIX_GLES_FUNCTIONS(TARNIX_FETCH)
#undef TARNIX_FETCH
}

// A null next means that nothing below offers the function, so no hook is given out for it either.
// Otherwise a hooked name such as glDrawArrays gets its hook, and an unhooked one such as
// glUniform1f gets next back unchanged. The hooks call the pointer fetched at initialisation, not
// this next.
extern "C" void* AndroidGLESLayer_GetProcAddress(const char* name, void* next) {
    if (next == nullptr || name == nullptr) {
        return nullptr;
    }
    void* hook = find_hook(name);
    return hook != nullptr ? hook : next;
}
