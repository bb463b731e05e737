#pragma once
// The trace files parsed on several threads. Each file is cut into chunks at
// line feeds; the chunks are parsed side by side into compact rows, sorted
// chunk by chunk; the lines whose outcome depends on other lines
// (unfinished and resumed calls, failures with their line numbers) are then
// settled in input order, as collectTraceEvents settles them; and the rows
// are merged into the order of the syscall table: time, pid, call name, then
// input order.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-cli/tools-builtin/syscall-trace/source/parser.h"
#include "quarv-cli/tools-builtin/syscall-trace/source/source.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::tools::syscalltrace {

struct TraceParseOptions {
  // A chunk holds the lines that start within about this many bytes, the
  // last one whole.
  size_t chunkBytes = size_t{4} << 20;
  // Threads that parse chunks and merge rows.
  unsigned threads = 1;
  // When set, sees the calls whose texts hold bytes outside ASCII, in input
  // order, up to the first failure of the parse; its failure is the parse's.
  std::function<Error(const TraceEventView&)> checkTexts;
  // The calls go to the writer in batches of this many: of a parse that
  // fails, `checkTexts` sees the calls of the whole batches before the
  // failure only.
  uint64_t checkBatch = 4096;
};

// The rows of a parse, held until they are visited in the table's order.
class SortedTraceRows {
 public:
  SortedTraceRows();
  ~SortedTraceRows();
  SortedTraceRows(const SortedTraceRows&) = delete;
  SortedTraceRows& operator=(const SortedTraceRows&) = delete;

  uint64_t size() const;
  // Hands every row to `visit` in the order of the table, on the calling
  // thread, until `visit` fails. The rows are merged on `threads` threads.
  Error Visit(unsigned threads, const std::function<Error(const TraceEventView&)>& visit);
  // The same, the rows given many at a time: each call of `visit` takes the
  // rows that follow those of the call before.
  Error VisitBatches(unsigned threads, const std::function<Error(std::span<const TraceEventView>)>& visit);

  struct State;

 private:
  friend Error parseTraceInputs(const std::vector<TraceInputFile>&, const TraceParseOptions&, ParseTraceStats&,
                                SortedTraceRows&);
  std::unique_ptr<State> state_;
};

// Parses every input in order into `rows` and `stats`. Fails for a file that
// cannot be opened or read, for a line longer than LineScanner::kMaxLine
// (each with the message of LineScanner's reading) and for a failure of
// `checkTexts`: the first failure in input order wins.
Error parseTraceInputs(const std::vector<TraceInputFile>& inputs, const TraceParseOptions& options,
                       ParseTraceStats& stats, SortedTraceRows& rows);

}  // namespace lumetra::tools::syscalltrace
