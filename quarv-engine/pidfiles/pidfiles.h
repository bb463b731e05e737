#pragma once
// The file in which a running daemon records its process id. There is one
// file per configured listening address, in the state directory:
//
//   <state dir>/quvexd_127-0-0-1_50051.pid   holding e.g. "41234"
//
// The name carries the configured host (with "." and ":" turned into "-")
// and the configured port, even when that port is 0. The content is the
// process id in decimal and nothing else (no newline).

#include <cstdint>
#include <string>
#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::pidfiles {

// The absolute path of the PID file for a daemon configured with `host` and
// `port`; fails when the state directory is unknown.
Result<std::string> ConstructPidFilePath(const std::string& host, int64_t port);

// Whether `name` (a file name, no folder) has the form of a PID file's
// name: "<daemon folder name>_<host>_<port>.pid".
bool IsPidFileName(std::string_view name);

// The process id stored at `path`. The whole content must be a decimal
// number without surrounding white space; a value that is not a positive
// process id (0, negative, or too large) is refused, since signalling such
// an id would reach a process group or every process.
Result<int64_t> GetPid(const std::string& path);

// Records `pid` as the daemon of `host` and `port`, replacing an older file
// (logged at info level). The folder is created (0755) when missing; the
// file is replaced atomically and ends with mode 0644.
Error SavePid(int64_t pid, const std::string& host, int64_t port);

// Removes the PID file of `host` and `port`. A missing file is no failure;
// other failures are logged at error level and otherwise ignored.
void DeletePid(const std::string& host, int64_t port);

}  // namespace lumetra::pidfiles
