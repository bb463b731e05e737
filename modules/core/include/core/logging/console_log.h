#pragma once

// The log sink that writes the analyser's log to the console, plain or
// detailed.

#include <cstdarg>
#include <iostream>
#include <mutex>

#include "core/logging/log.h"

namespace corlith::logging {

/// The console back end of the analyser. Plain mode writes OUTPUT lines bare
/// to standard output, INFO to FATAL lines bare to standard error and drops
/// TRACE and DEBUG; detailed mode writes every level except OUTPUT to standard
/// error with a timestamp, level prefix, thread id and source location.
class console_log_sink_t final : public log_sink_t {
public:
    explicit console_log_sink_t(bool detailed);
    /// Writes to the given streams instead of the process's standard streams.
    console_log_sink_t(bool detailed, std::ostream& out, std::ostream& err);
    ~console_log_sink_t() override;

    void set_detailed(bool detailed) override;
    void write(std::uint32_t thread_id, log_level_t level, const std::int64_t& timestamp,
               const source_location_t& location, const char* text, std::size_t length) override;

private:
    std::mutex mutex_;
    bool detailed_;
    std::ostream& out_;
    std::ostream& err_;
};

/// The 6-character prefix of a detailed line ("INFO: ", "ERROR:", ...).
[[nodiscard]] std::string_view detailed_level_prefix(log_level_t level);

/// Formats with printf conventions and passes the message to `log_write`,
/// whatever the minimum level. Returns a negative number when the format
/// cannot be applied (nothing is written), else 0. Only ever pass a literal
/// format: text from a capture goes in as an argument ("%s").
int log_printf(log_level_t level, const source_location_t& location, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int log_vprintf(log_level_t level, const source_location_t& location, const char* format, std::va_list arguments)
    __attribute__((format(printf, 3, 0)));

}  // namespace corlith::logging
