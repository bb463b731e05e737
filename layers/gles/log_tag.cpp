#include "layers/common/layer_log.h"

const char* tarnix::layer_log_tag() noexcept {
    return tarnix::gles_log_tag;
}
