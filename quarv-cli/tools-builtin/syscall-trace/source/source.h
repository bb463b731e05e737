#pragma once
// source: the converter of the syscall-trace tool. Finds the trace files
// that `strace -o R -ff` or `strace -o R -f` wrote (R itself and R.<pid>),
// parses them and writes the system calls, sorted by time, as one Parquet
// table (the syscall table).

#include <cstdint>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tools::syscalltrace {

struct TraceInputFile {
  std::string path;
  int64_t defaultPID = 0;
  bool hasDefaultPID = false;
};

// Row groups of the syscall table hold at most this many rows.
inline constexpr uint64_t kRowGroupRows = 131072;
// Threads at most that parse the trace files and merge their rows.
inline constexpr unsigned kParseThreadsLimit = 16;
// Parsed calls go to the writer in batches of this many: a parse that fails
// has handed it the whole batches before the failure.
inline constexpr uint64_t kEventBatch = 4096;
// Rows are handed to the sorting writer in batches of this many.
inline constexpr int64_t kBatchRows = 8192;
// DuckDB's threads at most, which sort the rows of large inputs into a
// temporary table.
inline constexpr unsigned kEncodeThreadsLimit = 4;
// A sorted table on several threads takes row groups longer than DuckDB's
// table row groups.
static_assert(kRowGroupRows > 122880);

// The trace files of raw path `rawPath`: the file itself when it exists,
// then the files "<rawPath>.*" in byte order. Only the ".*" suffix is a
// pattern: glob characters inside `rawPath` stand for themselves.
Result<std::vector<TraceInputFile>> discoverTraceInputs(const std::string& rawPath);

// The pid of a per-process file "<rawPath>.<pid>".
bool pidFromTracePath(const std::string& path, const std::string& rawPath, int64_t* pid);

// The input bytes at most whose rows are held in memory and sorted there
// (a quarter of the host's memory); larger inputs are sorted by the writer.
uint64_t InMemoryInputLimit();

// Discovery, parsing (summary on standard error) and the sorted table; the
// table is the same whichever way its rows are sorted (in memory, or by
// DuckDB into a temporary table beside the output for inputs larger than
// `inMemoryLimit` bytes).
Error parseTraceFile(const std::string& rawPath, const std::string& outputPath,
                     uint64_t inMemoryLimit = InMemoryInputLimit());

// The program.
int Main(int argc, char** argv);

}  // namespace lumetra::tools::syscalltrace
