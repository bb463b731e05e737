#include "layers/common/layer_log.h"

// Test programs of the shared framework log under the Vulkan layer's tag.
const char* tarnix::layer_log_tag() noexcept {
    return tarnix::vulkan_log_tag;
}
