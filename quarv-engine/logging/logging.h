#pragma once
// Process-wide logging set-up: the level and the output of the process
// logger, and the file name of a new daemon log.

#include <chrono>
#include <memory>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logger.h"

namespace lumetra::logging {

// Sets the process logger's level from its name ("panic", "fatal", "error",
// "warn", "info", "debug", "trace"; exact, lower case). Any other name fails
// with "unrecognized log level: <name>" and leaves the level as it was.
Error SetLogLevel(const std::string& name);

// Makes the file at `path` the process logger's output: its directory is
// created (0755) when missing, the file is created (0600) when missing and
// appended to otherwise; an existing file of this user loses its group and
// other rights, and a link at `path` is refused. The returned file stays
// open while it is the output; keep it for the life of the process. On
// failure the output is unchanged.
Result<std::shared_ptr<LogFile>> SetLogOutputFile(const std::string& path);

// The file SetLogOutputFile last made the output, while it still is; null
// once the output is standard output or standard error. A process that
// sends its own standard output and error to its log takes this descriptor
// rather than opening the log's path again.
std::shared_ptr<LogFile> CurrentLogOutputFile();

// Takes group and other rights from every regular `*.log` file of this
// user directly in `dir` (links are not followed): the logs earlier daemons
// left in the state directory. A missing `dir` is no error.
Error MakeLogFilesPrivate(const std::string& dir);

// Sends the process logger's output to standard output or standard error.
void SetLogOutputStdout();
void SetLogOutputStderr();

// Writes out what the process logger holds: for a process about to end
// without running its exit handlers.
void FlushLogOutput();

// <state directory>/<local start time>.log, e.g.
// ~/.local/state/quvexd/2025-Mar-07_14-05-09.log. Creates nothing.
Result<std::string> GetNewLogFilePath();

// The file name part for a given time: 2025-Mar-07_14-05-09.log (local time).
std::string LogFileNameAt(std::chrono::system_clock::time_point t);

}  // namespace lumetra::logging
