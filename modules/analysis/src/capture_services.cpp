#include "analysis/capture_services.h"

#include <atomic>
#include <utility>

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis {

namespace {

capture_services_t& services_slot() {
    static capture_services_t services;
    return services;
}

/// Logs WARN `text` the first time it is called for `flag` in this process.
void warn_once(std::atomic<bool>& flag, const char* text) {
    if (!flag.exchange(true)) {
        CORLITH_LOG(warn) << text;
    }
}

std::atomic<bool> image_search_warned{false};
std::atomic<bool> jitdump_search_warned{false};

}  // namespace

image_collector_t::~image_collector_t() = default;

bool image_collector_t::recollect_images(const capture_directory_t& capture,
                                         const std::unordered_map<std::string, build_id_t>& requested_images,
                                         const cancellation_predicate_t& cancellation,
                                         std::unordered_set<std::string>& copied_names) {
    return collect_images(capture, requested_images, cancellation, copied_names);
}
jitdump_collector_t::~jitdump_collector_t() = default;

const capture_services_t& installed_capture_services() noexcept {
    return services_slot();
}

scoped_capture_services_t::scoped_capture_services_t(capture_services_t services)
    : previous_(std::make_unique<capture_services_t>(std::exchange(services_slot(), std::move(services)))) {}

scoped_capture_services_t::~scoped_capture_services_t() {
    services_slot() = std::move(*previous_);
}

std::unique_ptr<image_collector_t> make_image_collector(const std::vector<std::filesystem::path>& search_paths) {
    if (search_paths.empty()) {
        return nullptr;
    }
    const auto& factory = installed_capture_services().image_collector_factory;
    if (!factory) {
        warn_once(image_search_warned,
                  "--search-images has no effect yet: searching for images is not available in this build");
        return nullptr;
    }
    return factory(search_paths);
}

std::unique_ptr<jitdump_collector_t> make_jitdump_collector(const std::vector<std::filesystem::path>& search_paths) {
    if (search_paths.empty()) {
        return nullptr;
    }
    const auto& factory = installed_capture_services().jitdump_collector_factory;
    if (!factory) {
        warn_once(jitdump_search_warned,
                  "--search-jitdumps has no effect yet: searching for jitdump files is not available in this build");
        return nullptr;
    }
    return factory(search_paths);
}

}  // namespace corlith::analysis
