/*
 * Makes an image or jitdump collector from a list of search paths, through the factories held in
 * the capture services, and supplies default behaviour for image collectors. An empty path list
 * gives a null collector, so the result has to be tested before use.
 */
#include "analysis/capture_services.h"

#include <utility>

#include "core/assertion.h"

namespace corlith::analysis {

image_collector_t::~image_collector_t() = default;

// A collector that does not override this runs the full collection again, with the same requested
// images and the caller's own copied_names set.
bool image_collector_t::recollect_images(const capture_directory_t& capture,
                                         const std::unordered_map<std::string, build_id_t>& requested_images,
                                         const cancellation_predicate_t& cancellation,
                                         std::unordered_set<std::string>& copied_names) {
    return collect_images(capture, requested_images, cancellation, copied_names);
}
std::vector<std::filesystem::path> image_collector_t::searched_directories() const { return {}; }

jitdump_collector_t::~jitdump_collector_t() = default;

std::unique_ptr<image_collector_t> make_image_collector(const capture_services_t& services,
                                                        const std::vector<std::filesystem::path>& search_paths) {
    // The factory is not called at all here, so from this function it gets at least one path.
    if (search_paths.empty()) {
        return nullptr;
    }
    return services.image_collector_factory(search_paths);
}

std::unique_ptr<jitdump_collector_t> make_jitdump_collector(const capture_services_t& services,
                                                            const std::vector<std::filesystem::path>& search_paths) {
    if (search_paths.empty()) {
        return nullptr;
    }
    return services.jitdump_collector_factory(search_paths);
}

}  // namespace corlith::analysis
