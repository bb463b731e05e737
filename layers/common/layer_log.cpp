#include "layers/common/layer_log.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#if defined(__ANDROID__)
#include <android/log.h>
#endif

namespace tarnix {

void layer_vlog(int priority, const char* format, va_list args) noexcept {
#if defined(__ANDROID__)
    __android_log_vprint(priority, layer_log_tag(), format, args);
#else
    // Build the whole line first so that one write() carries it: lines of
    // several threads never interleave.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string text;
    if (length < 0) {
        text.clear();
    } else if (static_cast<std::size_t>(length) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(length));
    } else {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
    }
    std::string line = std::to_string(priority) + " " + layer_log_tag() + ": " + text + "\n";
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) {
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
#endif
}

void layer_log(int priority, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    layer_vlog(priority, format, args);
    va_end(args);
}

}  // namespace tarnix
