#pragma once

// A log sink that keeps what it receives, for code that looks at what was
// logged.

#include <mutex>
#include <string>
#include <vector>

#include "core/logging/log.h"

namespace corlith::logging {

/// A sink that keeps every message it receives, for code that needs to look
/// at what was logged (tests, diagnostics collection).
class recording_log_sink_t final : public log_sink_t {
public:
    struct entry_t {
        std::uint32_t thread_id;
        log_level_t level;
        std::int64_t timestamp;
        std::string file;
        std::int32_t line;
        std::string text;
    };

    void set_detailed(bool) override {}

    void write(std::uint32_t thread_id, log_level_t level, const std::int64_t& timestamp,
               const source_location_t& location, const char* text, std::size_t length) override {
        std::lock_guard lock(mutex_);
        entries_.push_back(
            entry_t{thread_id, level, timestamp, std::string(location.file_name()), location.line, std::string(text, length)});
    }

    [[nodiscard]] std::vector<entry_t> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    /// The texts of the messages at `level`, in order.
    [[nodiscard]] std::vector<std::string> texts(log_level_t level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const entry_t& entry : entries_) {
            if (entry.level == level) {
                result.push_back(entry.text);
            }
        }
        return result;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<entry_t> entries_;
};

}  // namespace corlith::logging
