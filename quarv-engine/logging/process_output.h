#pragma once
// Where the process logger writes: spdlog's default logger, whose one sink
// forwards to a replaceable target. Internal to the logging packages.

#include <cstddef>
#include <memory>

#include <spdlog/sinks/sink.h>

#include "quarv-engine/logging/logfile.h"

namespace lumetra::logging::internal {

// A sink that writes each formatted line to `file`.
std::shared_ptr<spdlog::sinks::sink> NewFileSink(std::shared_ptr<LogFile> file);

// A sink that writes the lines of `file` from a thread of its own: a task
// logging only copies its line into a buffer of at most `bound` bytes (and
// waits while the buffer is full); flush() returns once every line logged
// before it is in the file. Lines keep their order and are never dropped.
std::shared_ptr<spdlog::sinks::sink> NewQueuedFileSink(std::shared_ptr<LogFile> file, size_t bound);

// The most bytes a sink of NewQueuedFileSink held waiting at once; 0 for
// any other sink.
size_t QueuedSinkHighWater(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Makes `sink` the target of the process output.
void SetProcessSink(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace lumetra::logging::internal
