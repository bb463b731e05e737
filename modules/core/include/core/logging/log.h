#pragma once

// The analyser's log: levels, the process-wide minimum level, sinks and the
// CORLITH_LOG statement that collects a record.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/source_location.h"

namespace corlith::logging {

enum class log_level_t : std::int32_t {
    trace = 0,
    debug = 1,
    output = 2,
    info = 3,
    warn = 4,
    error = 5,
    fatal = 6,
};

/// Level name as used in messages ("TRACE" ... "FATAL").
[[nodiscard]] std::string_view log_level_name(log_level_t level) noexcept;

/// The process-wide minimum level; records below it are not collected. It
/// starts at WARN and is changed only before worker threads exist.
[[nodiscard]] log_level_t minimum_level() noexcept;
void set_minimum_level(log_level_t level) noexcept;

/// The logging back end. Implementations accept calls from any number of
/// threads at once.
class log_sink_t {
public:
    virtual ~log_sink_t();
    virtual void set_detailed(bool detailed) = 0;
    /// One finished message: `timestamp` is in nanoseconds of the monotonic
    /// clock, `text` has no line end.
    virtual void write(std::uint32_t thread_id, log_level_t level, const std::int64_t& timestamp,
                       const source_location_t& location, const char* text, std::size_t length) = 0;
};

/// Installs `sink` (possibly null) as the process log sink and returns the one
/// it replaced. The slot does not own the sink.
log_sink_t* set_log_sink(log_sink_t* sink) noexcept;

/// Installs a sink for the lifetime of the object and puts the previous one
/// back afterwards.
class scoped_log_sink_t {
public:
    explicit scoped_log_sink_t(log_sink_t* sink) noexcept : previous_(set_log_sink(sink)) {}
    scoped_log_sink_t(const scoped_log_sink_t&) = delete;
    scoped_log_sink_t& operator=(const scoped_log_sink_t&) = delete;
    ~scoped_log_sink_t() { set_log_sink(previous_); }

private:
    log_sink_t* previous_;
};

/// Sets the minimum level for the lifetime of the object and restores the
/// previous one afterwards.
class scoped_minimum_level_t {
public:
    explicit scoped_minimum_level_t(log_level_t level) noexcept : previous_(minimum_level()) {
        set_minimum_level(level);
    }
    scoped_minimum_level_t(const scoped_minimum_level_t&) = delete;
    scoped_minimum_level_t& operator=(const scoped_minimum_level_t&) = delete;
    ~scoped_minimum_level_t() { set_minimum_level(previous_); }

private:
    log_level_t previous_;
};

/// The single exit of every log message: hands it to the installed sink with
/// the current time and the calling thread's id; drops it when no sink is
/// installed.
void log_write(log_level_t level, const source_location_t& location, const char* text, std::size_t length);

/// The operating system's numeric id of the calling thread.
[[nodiscard]] std::uint32_t current_thread_id() noexcept;

/// Monotonic clock reading in nanoseconds.
[[nodiscard]] std::int64_t monotonic_now_ns() noexcept;

/// A thread id inserted into a record is written as an unsigned number.
struct thread_id_t {
    std::uint32_t value;
};

namespace detail {
template <typename T>
concept plain_integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                        !std::same_as<T, signed char> && !std::same_as<T, unsigned char> &&
                        !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                        !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <typename T>
concept streamable = requires(std::ostream& out, const T& value) { out << value; };

/// Writes a path in double quotes with '&' before every '"' and '&' in it.
void write_quoted_path(std::ostream& out, const std::filesystem::path& path);
}  // namespace detail

/// One log statement: its text is collected only when its level is enabled,
/// and is handed to `log_write` when the record is destroyed at the end of the
/// statement. A disabled record formats nothing.
class log_record_t {
public:
    log_record_t(log_level_t level, const source_location_t& location) noexcept;
    log_record_t(const log_record_t&) = delete;
    log_record_t& operator=(const log_record_t&) = delete;
    ~log_record_t();

    [[nodiscard]] bool enabled() const noexcept { return enabled_; }

    log_record_t& operator<<(const char* text);
    log_record_t& operator<<(std::string_view text);
    log_record_t& operator<<(const std::string& text) { return *this << std::string_view(text); }
    log_record_t& operator<<(const std::filesystem::path& path);
    log_record_t& operator<<(const source_location_t& location);
    log_record_t& operator<<(thread_id_t id);
    log_record_t& operator<<(const void* pointer);

    template <detail::plain_integer T>
    log_record_t& operator<<(T value) {
        if (enabled_) {
            stream() << value;
        }
        return *this;
    }

    /// Any other value with a stream insertion operator (records of the models
    /// print themselves this way).
    template <typename T>
        requires(!detail::plain_integer<T> && !std::is_pointer_v<T> && !std::is_array_v<T> &&
                 !std::is_convertible_v<const T&, std::string_view> &&
                 !std::is_convertible_v<const T&, const std::filesystem::path&> &&
                 detail::streamable<T>)
    log_record_t& operator<<(const T& value) {
        if (enabled_) {
            stream() << value;
        }
        return *this;
    }

private:
    std::ostringstream& stream();

    std::optional<std::ostringstream> text_;
    source_location_t location_;
    log_level_t level_;
    bool enabled_;
};

}  // namespace corlith::logging

/// Log statement: CORLITH_LOG(warn) << "text " << value;
#define CORLITH_LOG(level) \
    ::corlith::logging::log_record_t(::corlith::logging::log_level_t::level, CORLITH_SOURCE_LOCATION)
