#pragma once

// Routing of the Nerida pipe library's error lines to the analyser's log.

#include <string>

#include "nerida-pipe/profiling/common/Logging.h"

namespace corlith::ds::nerida {

/// Writes the pipe library's lines ("Error: ...") to the analyser's log at
/// ERROR, that is to standard error, instead of standard output, which
/// carries the analyser's reports.
class pipe_error_log_sink_t final : public orvane::pipe::LogSink {
public:
    void Consume(const std::string& text) override;
};

/// Replaces the sinks of the pipe library's Error logger with one
/// `pipe_error_log_sink_t`. Called once at start-up, before any thread that
/// decodes streams exists.
void route_pipe_errors_to_log();

}  // namespace corlith::ds::nerida
