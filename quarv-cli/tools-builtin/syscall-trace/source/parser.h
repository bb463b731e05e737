#pragma once
// The parser of system-call traces written by `strace -f -ttt -T`: one call
// per line with an absolute timestamp, the call, its result and the time
// spent in it. A call interrupted by another process's output is split into
// an unfinished line and a later resumed line, which are joined again here.
// Lines that cannot be used are counted and the first ten kept for the
// summary on standard error; they never stop the parse.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tools::syscalltrace {

struct TraceEvent {
  int64_t timestampUS = 0;  // microseconds since the Unix epoch, UTC
  int64_t pid = 0;
  std::string syscall;
  std::string args;
  int64_t durationUS = 0;
  bool hasDuration = false;
  std::string result;
  std::string errno_;  // empty when the result names no error
};

struct UnfinishedTraceEvent {
  int64_t timestampUS = 0;
  int64_t pid = 0;
  std::string syscall;
  std::string argsPrefix;
  int64_t lineNo = 0;
  std::string line;
};

struct ResumedTraceEvent {
  int64_t pid = 0;
  std::string syscall;
  std::string argsSuffix;
  int64_t durationUS = 0;
  bool hasDuration = false;
  std::string result;
  std::string errno_;
};

inline constexpr size_t kMaxIssueLines = 10;

struct ParseTraceStats {
  int64_t parsed = 0;
  int64_t issues = 0;
  int64_t reconstructed = 0;
  int64_t unmatchedResumed = 0;
  int64_t incompleteUnfinished = 0;
  // Failed lines that begin with a time of day (strace -t or -tt) where a
  // call's time stamp in seconds since the epoch (strace -ttt) belongs.
  int64_t timeOfDayLines = 0;
  std::vector<std::string> issueLines;

  void recordFailure(const std::string& path, int64_t lineNo, const std::string& line, const Error& err);
  // The summary: nothing when there is nothing to say.
  void report(std::ostream& out) const;
};

// `line` itself when it is UTF-8, else a copy in `repaired` with every byte
// that is not part of a well-formed sequence replaced by U+FFFD. Only bytes
// outside ASCII are replaced, so the line parses as it would have.
std::string_view validUTF8Line(std::string_view line, std::string& repaired);

// Whether `line` begins, after its optional pid, with a time of day such as
// "14:05:09.123456" (strace -t or -tt) where the seconds since the epoch of
// strace -ttt belong.
bool hasTimeOfDayStamp(std::string_view line);

// What one line is.
using ParsedLine = std::variant<TraceEvent, UnfinishedTraceEvent, ResumedTraceEvent, Error>;

ParsedLine parseTraceLine(std::string_view line, int64_t defaultPID, bool hasDefaultPID);
// The same through the regular expressions of the line shapes alone, which
// parseTraceLine keeps for the lines its scanner does not take; both give the
// same outcome for every line.
ParsedLine parseTraceLineByPatterns(std::string_view line, int64_t defaultPID, bool hasDefaultPID);

// A completed call as views into its line.
struct TraceEventView {
  int64_t timestampUS = 0;
  int64_t pid = 0;
  std::string_view syscall;
  std::string_view args;
  int64_t durationUS = 0;
  bool hasDuration = false;
  std::string_view result;
  std::string_view errno_;
};

// The completed call of `line` when the scanner of the common line shapes
// takes the line and its fields parse; false for every other line, which
// parseTraceLine then settles. What it gives is what parseTraceLine gives.
bool scanCompletedTraceLine(std::string_view line, int64_t defaultPID, bool hasDefaultPID, TraceEventView& event);

Result<int64_t> parseSecondsToMicroseconds(std::string_view text);
Result<int64_t> parseMicroseconds(std::string_view fraction);
// The errno name at the start of a result such as "-1 ENOENT (...)".
std::string parseErrno(std::string_view result);
std::string parseErrnoByPattern(std::string_view result);
Result<TraceEvent> finishResumedSyscall(const UnfinishedTraceEvent& pending, const ResumedTraceEvent& resumed);

// Splits input at line feeds (one carriage return before a line feed is
// dropped; a last line without a line feed counts). A line longer than
// 4 MiB fails the input.
class LineScanner {
 public:
  static constexpr size_t kMaxLine = 4194304;
  explicit LineScanner(std::istream& in) : in_(in) {}
  // The next line; none at the end of input or after a failure (see err()).
  bool Next(std::string& line);
  const Error& err() const { return err_; }

 private:
  std::istream& in_;
  std::string buffer_;
  size_t begin_ = 0;
  bool eof_ = false;
  Error err_;
};

// The calls of one file that wait for their resumed line, and the lines that
// are not whole calls, settled in input order: failures are recorded, an
// unfinished line waits for its pid's resumed line, and a resumed line gives
// the joined call.
class PendingTraceCalls {
 public:
  PendingTraceCalls(ParseTraceStats& stats, const std::string& path) : stats_(stats), path_(path) {}
  // Line `lineNo` (text `line`), which parsed as anything but a completed
  // call; true when it completes a call, which is then in `joined` (and
  // counted as parsed).
  bool Settle(ParsedLine&& parsed, int64_t lineNo, const std::string& line, TraceEvent& joined);
  // The end of the file: the calls still waiting are recorded.
  void Finish();

 private:
  ParseTraceStats& stats_;
  const std::string& path_;
  std::map<int64_t, UnfinishedTraceEvent> pending_;
};

// Parses the lines of one file, handing each event to `sink` in the order in
// which it is complete (a joined call at its resumed line). Fails only for a
// read error or a failure of `sink`.
Error collectTraceEvents(LineScanner& lines, ParseTraceStats& stats, const std::string& path, int64_t defaultPID,
                         bool hasDefaultPID, const std::function<Error(TraceEvent&&)>& sink);

}  // namespace lumetra::tools::syscalltrace
