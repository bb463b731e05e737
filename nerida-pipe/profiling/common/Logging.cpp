#include "nerida-pipe/profiling/common/Logging.h"

#include <array>
#include <iostream>
#include <mutex>
#include <utility>

#include "nerida-pipe/profiling/common/ProfilingException.h"

namespace orvane::pipe {

const char* SeverityName(PipeSeverity severity) noexcept {
    switch (severity) {
        case PipeSeverity::Trace:
            return "Trace";
        case PipeSeverity::Debug:
            return "Debug";
        case PipeSeverity::Info:
            return "Info";
        case PipeSeverity::Warning:
            return "Warning";
        case PipeSeverity::Error:
            return "Error";
        case PipeSeverity::Fatal:
            return "Fatal";
    }
    return "Log";
}

void StandardOutputSink::Consume(const std::string& text) {
    std::cout << text << std::endl;
}

PipeLogger::PipeLogger(PipeSeverity severity)
    : m_Severity(severity), m_Sinks{std::make_shared<StandardOutputSink>()} {}

PipeLogger::Sinks PipeLogger::ReplaceSinks(Sinks sinks) {
    return std::exchange(m_Sinks, std::move(sinks));
}

void PipeLogger::AddSink(std::shared_ptr<LogSink> sink) {
    m_Sinks.push_back(std::move(sink));
}

PipeLogger& GetPipeLogger(PipeSeverity severity) {
    constexpr std::size_t count = static_cast<std::size_t>(PipeSeverity::Fatal) + 1;
    const auto index = static_cast<std::size_t>(severity);
    if (index >= count) {
        throw InvalidArgumentException("No logger exists for this severity");
    }
    // The loggers live until the process ends: they are never destroyed, so a
    // line written while static objects are torn down still finds its logger.
    static std::array<std::once_flag, count> made;
    static std::array<PipeLogger*, count> loggers{};
    std::call_once(made[index], [&] { loggers[index] = new PipeLogger(severity); });
    return *loggers[index];
}

PipeLogRecord::PipeLogRecord(PipeLogger& logger)
    : m_Sinks(logger.GetSinks()), m_Severity(logger.GetSeverity()), m_Enabled(logger.IsEnabled()) {
    if (m_Enabled) {
        m_Buffer = SeverityName(m_Severity);
        m_Buffer += ": ";
    }
}

PipeLogRecord::~PipeLogRecord() {
    if (!m_Enabled) {
        return;
    }
    for (const auto& sink : m_Sinks) {
        if (sink) {
            sink->Consume(m_Buffer);
        }
    }
}

PipeLogRecord& PipeLogRecord::operator<<(std::string_view text) {
    if (m_Enabled) {
        m_Buffer += text;
    }
    return *this;
}

}  // namespace orvane::pipe
