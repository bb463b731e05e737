#include "layers/common/layer_paths.h"

#include <cstdlib>

namespace tarnix {

namespace {
#if defined(TARNIX_HOST_PATHS)
std::string from_environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}
#endif
}  // namespace

std::string layer_config_path() {
#if defined(TARNIX_HOST_PATHS)
    return from_environment("TARNIX_CONFIG_PATH", default_config_path);
#else
    return default_config_path;
#endif
}

std::string screenshot_root() {
#if defined(TARNIX_HOST_PATHS)
    return from_environment("TARNIX_SCREENSHOT_ROOT", default_screenshot_root);
#else
    return default_screenshot_root;
#endif
}

}  // namespace tarnix
