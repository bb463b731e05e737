/*
 * Prints log messages to two streams and feeds two further sources, printf-style calls and
 * Protocol Buffers, into the same log. Both sources end in log_write, which hands the message to
 * the installed sink. When that is the console sink, its write picks the stream and the layout
 * from the level and the detailed flag. One mutex covers the flag and both streams, so a line is
 * written whole and under a single setting.
 */
#include "core/logging/console_log.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <string>

#include "core/assertion.h"
#include "foreign_log.h"

namespace corlith::logging {

namespace {

// Protocol Buffers logs through its own handler; its messages join the
// analyser's log so that they are filtered and shown like any other line.
void protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message) {
    log_level_t mapped = log_level_t::info;
    switch (level) {
        case google::protobuf::LOGLEVEL_WARNING: mapped = log_level_t::warn; break;
        case google::protobuf::LOGLEVEL_ERROR: mapped = log_level_t::error; break;
        case google::protobuf::LOGLEVEL_FATAL: mapped = log_level_t::fatal; break;
        default: mapped = log_level_t::info; break;
    }
    // A null file name becomes an empty one, because strlen on null is undefined.
    const char* file = filename != nullptr ? filename : "";
    const source_location_t location = make_source_location(file, std::strlen(file), line);
    std::string_view text{message};
    // The console sink ends each line itself, so a trailing line break kept here would show as a
    // blank line. The shortened view has no terminator at its new end, which is why its size
    // travels with it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    try {
        log_write(mapped, location, text.data(), text.size());
    } catch (...) {
        // The handler is called from inside the library; nothing may escape.
    }
}

}  // namespace

void register_foreign_log_handlers() {
    google::protobuf::SetLogHandler(&protobuf_log_handler);
}

// The six named prefixes are all six characters long, so the thread ids after them line up. A
// value that matches no enumerator leaves the switch and fails the assertion.
std::string_view detailed_level_prefix(log_level_t level) {
    switch (level) {
        case log_level_t::trace: return "TRACE:";
        case log_level_t::debug: return "DEBUG:";
        case log_level_t::info: return "INFO: ";
        case log_level_t::warn: return "WARN: ";
        case log_level_t::error: return "ERROR:";
        case log_level_t::fatal: return "FATAL:";
        case log_level_t::output: return "";
    }
    CORLITH_FAIL("Unexpected log_level_t");
}

console_log_sink_t::console_log_sink_t(bool detailed) : console_log_sink_t(detailed, std::cout, std::cerr) {}

console_log_sink_t::console_log_sink_t(bool detailed, std::ostream& out, std::ostream& err)
    : detailed_(detailed), out_(out), err_(err) {
    // unitbuf stays set on the caller's streams after the sink is gone.
    out_ << std::unitbuf;
    err_ << std::unitbuf;
}

console_log_sink_t::~console_log_sink_t() = default;

void console_log_sink_t::set_detailed(bool detailed) {
    std::lock_guard lock(mutex_);
    detailed_ = detailed;
}

void console_log_sink_t::write(std::uint32_t thread_id, log_level_t level, const std::int64_t& timestamp,
                               const source_location_t& location, const char* text, std::size_t length) {
    std::lock_guard lock(mutex_);
    const std::string_view message{text, length};
    const auto value = static_cast<std::int32_t>(level);
    // The check must come before the layouts: in plain mode an unknown level would otherwise be
    // printed as an ordinary line. The assertion throws, and the lock guard frees the mutex on the
    // way out.
    if (value < static_cast<std::int32_t>(log_level_t::trace) || value > static_cast<std::int32_t>(log_level_t::fatal)) {
        CORLITH_FAIL("Unexpected log_level_t");
    }
    // Output lines go out bare in both modes, so this case precedes the test of the detailed flag.
    if (level == log_level_t::output) {
        out_ << message << '\n' << std::flush;
        return;
    }
    if (!detailed_) {
        if (level == log_level_t::trace || level == log_level_t::debug) {
            return;
        }
        err_ << message << '\n' << std::flush;
        return;
    }
    // Nanoseconds are cut to microseconds, then printed as seconds directly followed by six
    // digits: 345999 becomes 345, shown as 0 and 000345, so [0000345].
    const std::int64_t microseconds = timestamp / 1000;
    // setfill persists on the stream, unlike setw, so the old fill character is put back after the
    // padded number.
    const char fill = err_.fill();
    err_ << '[' << microseconds / 1000000 << std::setfill('0') << std::setw(6) << microseconds % 1000000
         << std::setfill(fill) << "] " << detailed_level_prefix(level) << " #" << thread_id << " ("
         << location.file_name() << ':' << location.line << "): " << message << '\n'
         << std::flush;
}

// Formats in two passes, one to measure and one to write, then logs the text whatever the minimum
// level is. Returns 0 on success, or the negative result of vsnprintf with nothing logged.
int log_vprintf(log_level_t level, const source_location_t& location, const char* format, std::va_list arguments) {
    // vsnprintf leaves the list it was given unusable, so each pass works on its own copy and the
    // caller's list stays intact.
    std::va_list measure;
    va_copy(measure, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0) {
        return needed;
    }
    const auto size = static_cast<std::size_t>(needed);
    auto buffer = std::make_unique<char[]>(size + 1);
    std::va_list apply;
    va_copy(apply, arguments);
    const int written = std::vsnprintf(buffer.get(), size + 1, format, apply);
    va_end(apply);
    if (written < 0) {
        return written;
    }
    log_write(level, location, buffer.get(), size);
    return 0;
}

int log_printf(log_level_t level, const source_location_t& location, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    int result = 0;
    // The allocation or the sink may throw, and va_end has to run on that path too.
    try {
        result = log_vprintf(level, location, format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    return result;
}

}  // namespace corlith::logging
