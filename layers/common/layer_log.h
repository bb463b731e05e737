#pragma once
// The layers' one logging call. On Android it goes to the platform log; on a
// host build each entry becomes one line on standard error:
//   "<priority> <tag>: <text>\n"
// so that tests reading a child process's stderr see priority and tag.

#include <cstdarg>

namespace tarnix {

inline constexpr int log_debug = 3;
inline constexpr int log_error = 6;

inline constexpr const char* vulkan_log_tag = "Vesprin Vulkan TARNIX";
inline constexpr const char* gles_log_tag = "Vesprin OpenGLES TARNIX";

/// The tag of the layer this framework is compiled into; each layer library
/// (and each test program) defines it once.
const char* layer_log_tag() noexcept;

/// printf-style entry at `priority` under `layer_log_tag()`.
void layer_log(int priority, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void layer_vlog(int priority, const char* format, va_list args) noexcept;

}  // namespace tarnix
