#include <filesystem>
#include <system_error>

#include "core/logging/log.h"
#include "utils/capsift_main.h"

namespace corlith {

int run_capture_loop(const options_t& options) {
    bool success = true;
    for (const std::string& path : options.capture_paths) {
        if (path.empty()) {
            continue;
        }
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::path(path), error)) {
            CORLITH_LOG(error) << "Invalid path '" << path << "'";
            return 1;
        }
        // Database generation and the report pipeline are not part of this
        // build; say so instead of reporting a success that did not happen.
        CORLITH_LOG(error) << "Analysis of captures is not available in this build: '" << path << "'";
        success = false;
    }
    return success ? 0 : 1;
}

}  // namespace corlith
