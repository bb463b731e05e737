/*
 * Holds the process-wide logging state, a minimum level and one installed sink, and turns log
 * statements into calls on that sink. A record decides at construction whether it is enabled,
 * collects text through its insertion operators, and hands it to log_write when it is destroyed.
 * log_write adds the time and thread id and applies no level filter of its own, so direct callers
 * bypass the minimum level. Without a sink, messages are dropped.
 */
#include "core/logging/log.h"

#include "foreign_log.h"
#include "quarv-engine/util/quote/quote.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace corlith::logging {

namespace {

// Relaxed access is enough because the level stands alone: no other data is published through it.
std::atomic<std::int32_t> minimum_level_value{static_cast<std::int32_t>(log_level_t::warn)};
// Borrowed, not owned: a sink must outlive its installation and any write that has already loaded
// the pointer.
std::atomic<log_sink_t*> installed_sink{nullptr};
std::once_flag foreign_handlers_once;

}  // namespace

std::string_view log_level_name(log_level_t level) noexcept {
    switch (level) {
        case log_level_t::trace: return "TRACE";
        case log_level_t::debug: return "DEBUG";
        case log_level_t::output: return "OUTPUT";
        case log_level_t::info: return "INFO";
        case log_level_t::warn: return "WARN";
        case log_level_t::error: return "ERROR";
        case log_level_t::fatal: return "FATAL";
    }
    // Reached for values outside the enumeration; the function is noexcept and answers with a name
    // rather than an assertion.
    return "UNKNOWN";
}

log_level_t minimum_level() noexcept {
    return static_cast<log_level_t>(minimum_level_value.load(std::memory_order_relaxed));
}

void set_minimum_level(log_level_t level) noexcept {
    minimum_level_value.store(static_cast<std::int32_t>(level), std::memory_order_relaxed);
}

log_sink_t::~log_sink_t() = default;

log_sink_t* set_log_sink(log_sink_t* sink) noexcept {
    // The sink is swapped in before the library handlers are registered, so a library message
    // arriving right after registration finds it. The old pointer is returned so that the caller
    // can restore it.
    log_sink_t* previous = installed_sink.exchange(sink);
    std::call_once(foreign_handlers_once, register_foreign_log_handlers);
    return previous;
}

std::uint32_t current_thread_id() noexcept {
    return static_cast<std::uint32_t>(::gettid());
}

// Steady clock time: good for order and intervals, but not a date.
std::int64_t monotonic_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void log_write(log_level_t level, const source_location_t& location, const char* text, std::size_t length) {
    log_sink_t* sink = installed_sink.load();
    if (sink == nullptr) {
        return;
    }
    // Taken before the sink is entered, so lines from two threads that wait for a sink's lock can
    // appear slightly out of time order.
    const std::int64_t now = monotonic_now_ns();
    sink->write(current_thread_id(), level, now, location, text, length);
}

namespace detail {

// Wraps the path in double quotes and escapes with an ampersand: a "b" & c becomes "a &"b&" && c".
void write_quoted_path(std::ostream& out, const std::filesystem::path& path) {
    out << lumetra::util::QuotePathAmpersand(path.native());
}

}  // namespace detail

// The level is compared once, so a later change of the minimum does not affect a record that
// already exists.
log_record_t::log_record_t(log_level_t level, const source_location_t& location) noexcept
    : location_(location), level_(level), enabled_(minimum_level() <= level) {}

log_record_t::~log_record_t() {
    if (!enabled_) {
        return;
    }
    // Destructors are noexcept by default, so an exception leaving this one would end the process.
    // An enabled record that received no text still logs an empty message.
    try {
        const std::string text = text_ ? std::move(*text_).str() : std::string{};
        log_write(level_, location_, text.data(), text.size());
    } catch (...) {
        // A failing sink must not take the logging statement down with it.
    }
}

// The string stream is costly to build, so it is created on the first insertion; disabled records
// never get that far.
std::ostringstream& log_record_t::stream() {
    if (!text_) {
        text_.emplace();
    }
    return *text_;
}

log_record_t& log_record_t::operator<<(const char* text) {
    if (enabled_) {
        // Inserting a null character pointer into a stream is undefined, so null counts as empty
        // text.
        stream() << (text != nullptr ? text : "");
    }
    return *this;
}

log_record_t& log_record_t::operator<<(std::string_view text) {
    if (enabled_) {
        stream() << text;
    }
    return *this;
}

log_record_t& log_record_t::operator<<(const std::filesystem::path& path) {
    if (enabled_) {
        detail::write_quoted_path(stream(), path);
    }
    return *this;
}

log_record_t& log_record_t::operator<<(const source_location_t& location) {
    if (enabled_) {
        stream() << location;
    }
    return *this;
}

log_record_t& log_record_t::operator<<(thread_id_t id) {
    if (enabled_) {
        stream() << id.value;
    }
    return *this;
}

log_record_t& log_record_t::operator<<(const void* pointer) {
    if (enabled_) {
        stream() << pointer;
    }
    return *this;
}

}  // namespace corlith::logging
