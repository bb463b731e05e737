#pragma once

// A statistics blob of an accelerator with its mode and device, parsed on
// first request.

#include <cstdint>
#include <optional>
#include <vector>

#include "accelerator-stats/stats_parser.h"
#include "accelerator-stats/stats_report.h"

namespace nxstats {

/// One statistics blob with its mode and device, parsed on first request.
class StatsContext {
public:
    /// Takes the blob over; nothing is parsed yet.
    StatsContext(std::vector<std::uint8_t> blob, SourceDevice device, StatsMode mode);

    /// Replaces the blob and drops the cached parse result.
    void initialize(std::vector<std::uint8_t> blob);

    /// The parsed batches, parsed with the context's device and mode on the
    /// first call and cached. An empty blob raises std::runtime_error ("Stats
    /// blob is empty. Call initialize() first."), a malformed one the
    /// parser's error; the blob and the cache stay as they were.
    [[nodiscard]] const std::vector<StatsBatch>& parsedStats();

    [[nodiscard]] const std::vector<std::uint8_t>& blob() const noexcept { return blob_; }
    [[nodiscard]] SourceDevice device() const noexcept { return device_; }
    [[nodiscard]] StatsMode mode() const noexcept { return mode_; }
    [[nodiscard]] bool hasParsedStats() const noexcept { return parsed_.has_value(); }
    [[nodiscard]] const TextFormatter& textFormatter() const noexcept { return textFormatter_; }
    [[nodiscard]] const JsonFormatter& jsonFormatter() const noexcept { return jsonFormatter_; }

private:
    std::vector<std::uint8_t> blob_;
    std::optional<std::vector<StatsBatch>> parsed_;
    StatsMode mode_;
    SourceDevice device_;
    StatsParser parser_;
    TextFormatter textFormatter_;
    JsonFormatter jsonFormatter_;
};

}  // namespace nxstats
