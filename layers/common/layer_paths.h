#pragma once
// Where the layers find their configuration file and store screenshots. A
// device build uses the fixed Android paths; the host-test build
// (TARNIX_HOST_PATHS) lets the environment replace them:
//   TARNIX_CONFIG_PATH       the configuration file
//   TARNIX_SCREENSHOT_ROOT   replaces "/data/user"

#include <string>

namespace tarnix {

inline constexpr const char* default_config_path = "/data/local/tmp/pw_tarnix.conf";
inline constexpr const char* default_screenshot_root = "/data/user";

std::string layer_config_path();
std::string screenshot_root();

}  // namespace tarnix
