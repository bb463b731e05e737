#pragma once
// Where the process logger writes: spdlog's default logger, whose one sink
// forwards to a replaceable target. Internal to the logging packages.

#include <memory>

#include <spdlog/sinks/sink.h>

#include "quarv-engine/logging/logfile.h"

namespace lumetra::logging::internal {

// A sink that writes each formatted line to `file`.
std::shared_ptr<spdlog::sinks::sink> NewFileSink(std::shared_ptr<LogFile> file);

// Makes `sink` the target of the process output.
void SetProcessSink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace lumetra::logging::internal
