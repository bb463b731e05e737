/*
 * Holds one raw stats blob and parses it on first request, keeping the result until initialize()
 * supplies another blob.
 */
#include "accelerator-stats/stats_context.h"

#include <stdexcept>
#include <utility>

namespace nxstats {

StatsContext::StatsContext(std::vector<std::uint8_t> blob, SourceDevice device, StatsMode mode)
    : mode_(mode), device_(device) {
    initialize(std::move(blob));
}

void StatsContext::initialize(std::vector<std::uint8_t> blob) {
    blob_ = std::move(blob);
    parsed_.reset();
}

const std::vector<StatsBatch>& StatsContext::parsedStats() {
    if (blob_.empty()) {
        throw std::runtime_error("Stats blob is empty. Call initialize() first.");
    }
    if (!parsed_) {
        // If parse() throws, parsed_ stays unset and the next call parses again.
        parsed_ = parser_.parse(blob_, device_, mode_);
    }
    return *parsed_;
}

}  // namespace nxstats
