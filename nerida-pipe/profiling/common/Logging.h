#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::pipe {

enum class PipeSeverity : std::uint32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
};

/// "Trace" ... "Fatal"; "Log" for a value outside the enumeration.
[[nodiscard]] const char* SeverityName(PipeSeverity severity) noexcept;

/// Receives finished log lines.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Consume(const std::string& text) = 0;
};

/// Writes each line to standard output with a line end and flushes.
class StandardOutputSink final : public LogSink {
public:
    void Consume(const std::string& text) override;
};

/// The logger of one severity: its sinks and whether it writes at all. There
/// is one per severity for the whole process (`GetPipeLogger`); a new one holds
/// a single standard-output sink and is enabled. The sinks and the flag are
/// read without a lock, so they are changed only while one thread runs.
class PipeLogger {
public:
    using Sinks = std::vector<std::shared_ptr<LogSink>>;

    explicit PipeLogger(PipeSeverity severity);

    [[nodiscard]] PipeSeverity GetSeverity() const noexcept { return m_Severity; }
    [[nodiscard]] bool IsEnabled() const noexcept { return m_Enabled; }
    void Enable(bool enabled) noexcept { m_Enabled = enabled; }

    [[nodiscard]] const Sinks& GetSinks() const noexcept { return m_Sinks; }
    /// Replaces every sink; returns the previous list.
    Sinks ReplaceSinks(Sinks sinks);
    void AddSink(std::shared_ptr<LogSink> sink);

private:
    PipeSeverity m_Severity;
    bool m_Enabled = true;
    Sinks m_Sinks;
};

/// The process-wide logger of `severity`, made on the first request (also
/// when several threads ask at once). A value outside the enumeration raises
/// InvalidArgumentException.
[[nodiscard]] PipeLogger& GetPipeLogger(PipeSeverity severity);

/// One line being written. It starts with "<severity name>: " when its logger
/// is enabled and is handed to every present sink, in order, when the record
/// ends; a record of a disabled logger collects and writes nothing.
class PipeLogRecord {
public:
    explicit PipeLogRecord(PipeLogger& logger);
    PipeLogRecord(const PipeLogRecord&) = delete;
    PipeLogRecord& operator=(const PipeLogRecord&) = delete;
    ~PipeLogRecord();

    PipeLogRecord& operator<<(std::string_view text);
    PipeLogRecord& operator<<(const char* text) { return *this << std::string_view(text); }
    PipeLogRecord& operator<<(const std::string& text) { return *this << std::string_view(text); }

    template <typename T>
        requires(std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, unsigned char>)
    PipeLogRecord& operator<<(T value) {
        if (m_Enabled) {
            m_Buffer += std::to_string(value);
        }
        return *this;
    }

private:
    const PipeLogger::Sinks& m_Sinks;
    PipeSeverity m_Severity;
    bool m_Enabled;
    std::string m_Buffer;
};

}  // namespace orvane::pipe

/// Log statement: PIPE_LOG(Error) << "text " << value;
#define PIPE_LOG(severity) \
    ::orvane::pipe::PipeLogRecord(::orvane::pipe::GetPipeLogger(::orvane::pipe::PipeSeverity::severity))
