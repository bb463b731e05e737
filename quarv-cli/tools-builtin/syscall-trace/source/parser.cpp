/*
 * Turns lines of strace output into call records and joins calls that the trace split in two. A
 * trimmed line goes first to a hand-written scanner and, where that declines, to regular
 * expressions; both fill the same group array, so the conversion to times, pids and results is
 * shared. Complete calls go straight to the sink of the collecting loop, while failures and the
 * halves of split calls go through a settling step that keeps at most one open call for a pid.
 * That step needs the lines in input order, and its closing call belongs after the last line of a
 * file that was read without error.
 */
#include "quarv-cli/tools-builtin/syscall-trace/source/parser.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "parquet/table_writer.h"
#include "quarv-cli/tools-builtin/toolsupport/text.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::tools::syscalltrace {

namespace {

// The argument group keeps the blanks before the marker: `10 5.000001 read(3, <unfinished ...>`
// captures `3, `, which combineResumedArgs later relies on.
const boost::regex& unfinishedPattern() {
  static const boost::regex re(
      R"(^(?:\[pid\s+([0-9]+)\]\s+)?(?:(\d+)\s+)?(\d+\.\d+)\s+([A-Za-z0-9_]+)\((.*)<unfinished \.\.\.>$)",
      boost::regex::perl);
  return re;
}

// The time stamp is optional here and its group is not used later. `10 5.000003 <... read
// resumed>"abc", 3) = 3 <0.000010>` gives pid 10, name `read`, arguments `"abc", 3`, result `3`
// and duration `0.000010`.
const boost::regex& resumedPattern() {
  static const boost::regex re(
      R"(^(?:\[pid\s+([0-9]+)\]\s+)?(?:(\d+)\s+)?(?:(\d+\.\d+)\s+)?<\.\.\.\s+([A-Za-z0-9_]+)\s+resumed>(.*)\)\s+=\s+(.+?)(?:\s+<([0-9.]+)>)?$)",
      boost::regex::perl);
  return re;
}

// The argument group is greedy, so it runs to the last `) = `; the result group is lazy, so that a
// trailing `<0.000001>` falls into the duration group and not into the result.
const boost::regex& completedPattern() {
  static const boost::regex re(
      R"(^(?:\[pid\s+([0-9]+)\]\s+)?(?:(\d+)\s+)?(\d+\.\d+)\s+([A-Za-z0-9_]+)\((.*)\)\s+=\s+(.+?)(?:\s+<([0-9.]+)>)?$)",
      boost::regex::perl);
  return re;
}

// A time of day where the time stamp belongs, after the optional pid.
const boost::regex& timeOfDayPattern() {
  static const boost::regex re(R"(^(?:\[pid\s+[0-9]+\]\s+)?(?:\d+\s+)?\d{1,2}:\d{2}:\d{2}(?:\.\d+)?\s)",
                               boost::regex::perl);
  return re;
}

// Takes `ENOENT` from `-1 ENOENT (No such file or directory)`. A name needs at least two
// characters, and the number before it must be negative.
const boost::regex& errnoPattern() {
  static const boost::regex re(R"(^-\d+\s+([A-Z][A-Z0-9_]+)(?:\s|$))", boost::regex::perl);
  return re;
}

using Match = boost::match_results<std::string_view::const_iterator>;

// The view points into the searched text and is valid only as long as that text is.
std::string_view Group(const Match& m, int i) {
  if (!m[i].matched) return {};
  return std::string_view(&*m[i].first, static_cast<size_t>(m[i].second - m[i].first));
}

// The capture groups of a line pattern; a group that took no part is empty.
//   1 bracketed pid, 2 bare pid, 3 timestamp, 4 call name, 5 arguments (the
//   part before the marker of an unfinished line, after the marker of a
//   resumed one), 6 result, 7 duration.
using Groups = std::array<std::string_view, 8>;

Groups GroupsOf(const Match& m) {
  Groups g;
  // The unfinished pattern has only five groups; the bound on the match size leaves groups 6 and 7
  // empty for it.
  for (int i = 1; i < 8 && i < static_cast<int>(m.size()); ++i) g[i] = Group(m, i);
  return g;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The scanner of the common line shapes. It takes the same groups as the
// patterns above, character class for character class, in lines where the
// patterns' anchors can only match at the ends: a line holding a line
// separator of the patterns (line feed, carriage return, form feed) is left
// to them, as is any line the scanner does not take.

bool HasPatternLineSeparator(std::string_view s) {
  for (const char c : s) {
    if (c == '\n' || c == '\r' || c == '\f') return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
// Several points are accepted, as in the patterns: `<1.2.3>` is taken as a duration and refused
// later by parseSecondsToMicroseconds, since `2.3` is no digit string.
bool IsDurationChar(char c) { return IsDigit(c) || c == '.'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsErrnoChar(char c) { return IsUpper(c) || IsDigit(c) || c == '_'; }

// The end of the run of characters from `pos` for which `in` holds.
template <typename Pred>
size_t RunEnd(std::string_view s, size_t pos, Pred in) {
  while (pos < s.size() && in(s[pos])) ++pos;
  // Equal to the starting `pos` when no character fits, which is how the callers detect that a `+`
  // of the pattern has nothing to match.
  return pos;
}

constexpr size_t kNoMatch = std::string_view::npos;

// `(\d+\.\d+)\s+([A-Za-z0-9_]+)\(` at `pos`: the position after the
// parenthesis.
size_t ScanStampAndName(std::string_view s, size_t pos, Groups& g) {
  const size_t seconds = RunEnd(s, pos, IsDigit);
  if (seconds == pos || seconds >= s.size() || s[seconds] != '.') return kNoMatch;
  const size_t fraction = RunEnd(s, seconds + 1, IsDigit);
  if (fraction == seconds + 1) return kNoMatch;
  const size_t name = RunEnd(s, fraction, IsSpace);
  if (name == fraction) return kNoMatch;
  const size_t paren = RunEnd(s, name, IsNameChar);
  if (paren == name || paren >= s.size() || s[paren] != '(') return kNoMatch;
  // The groups are written only once the whole shape has matched, so a failed attempt leaves `g`
  // as it was for the next one. With `5.000001 read(3` at position 0, the fraction ends at 8, the
  // name spans 9 to 13 and the result is 14.
  g[3] = s.substr(pos, fraction - pos);
  g[4] = s.substr(name, paren - name);
  return paren + 1;
}

// `(?:(\d+)\s+)?` and the stamp and name at `pos`.
size_t ScanBarePIDStampAndName(std::string_view s, size_t pos, Groups& g) {
  const size_t digits = RunEnd(s, pos, IsDigit);
  // Leading digits are a pid only when blanks and a full stamp follow. In `10 5.0 read(` the run
  // `10` is the pid; in `5.0 read(` the run `5` is followed by a point, so the fallback below
  // reads it as the seconds.
  if (digits > pos) {
    const size_t next = RunEnd(s, digits, IsSpace);
    if (next > digits) {
      const size_t after = ScanStampAndName(s, next, g);
      if (after != kNoMatch) {
        g[2] = s.substr(pos, digits - pos);
        return after;
      }
    }
  }
  return ScanStampAndName(s, pos, g);
}

// `^(?:\[pid\s+([0-9]+)\]\s+)?(?:(\d+)\s+)?(\d+\.\d+)\s+([A-Za-z0-9_]+)\(`:
// the position after the parenthesis.
size_t ScanHead(std::string_view s, Groups& g) {
  // A line may carry both pids: `[pid 7] 8 2.0 getuid(` fills group 1 with 7 and group 2 with 8,
  // and parsePID then prefers the bracketed one.
  static constexpr std::string_view kPID = "[pid";
  if (s.starts_with(kPID)) {
    const size_t digits = RunEnd(s, kPID.size(), IsSpace);
    const size_t close = RunEnd(s, digits, IsDigit);
    if (digits > kPID.size() && close > digits && close < s.size() && s[close] == ']') {
      const size_t next = RunEnd(s, close + 1, IsSpace);
      if (next > close + 1) {
        const size_t after = ScanBarePIDStampAndName(s, next, g);
        if (after != kNoMatch) {
          g[1] = s.substr(digits, close - digits);
          return after;
        }
      }
    }
  }
  // For a line that starts with `[pid` but did not fit above, this attempt fails at the bracket,
  // just as the pattern does when it skips its optional group.
  return ScanBarePIDStampAndName(s, 0, g);
}

// The completed pattern on a line without separators: the head, then the
// arguments up to the last `)\s+=\s+` that leaves a result, the result, and
// a duration when the line ends in `\s+<[0-9.]+>`.
bool ScanCompleted(std::string_view s, Groups& g) {
  const size_t args = ScanHead(s, g);
  if (args == kNoMatch) return false;
  // Walking from the right reproduces the greedy argument group. In `1 1.0 write(1, ") = 2", 5) =
  // 5` the first parenthesis met that has ` = ` after it is the closing one, so the quoted `) = 2`
  // stays within the arguments.
  for (size_t p = s.size(); p-- > args;) {
    if (s[p] != ')') continue;
    const size_t equals = RunEnd(s, p + 1, IsSpace);
    if (equals == p + 1 || equals >= s.size() || s[equals] != '=') continue;
    const size_t result = RunEnd(s, equals + 1, IsSpace);
    if (result == equals + 1) continue;
    // A result of blanks only: not a shape the scanner takes.
    if (result == s.size()) return false;
    g[5] = s.substr(args, p - args);
    size_t result_end = s.size();
    if (s.back() == '>') {
      size_t open = s.size() - 1;
      while (open > result && IsDurationChar(s[open - 1])) --open;
      // At least one character must stand between the angle brackets; a result ending in `<>`
      // keeps them as part of its text.
      if (open < s.size() - 1 && open > result && s[open - 1] == '<') {
        size_t blank = open - 1;
        while (blank > result && IsSpace(s[blank - 1])) --blank;
        // Blanks must precede the bracket and some result must remain before them. In `x(1) =
        // <0.5>` nothing remains, so `<0.5>` is the result and there is no duration, as the
        // pattern decides too.
        if (blank < open - 1 && blank > result) {
          g[7] = s.substr(open, s.size() - 1 - open);
          result_end = blank;
        }
      }
    }
    g[6] = s.substr(result, result_end - result);
    return true;
  }
  return false;
}

constexpr std::string_view kUnfinished = "<unfinished ...>";

// The unfinished pattern on a line without separators that ends in the
// marker.
bool ScanUnfinished(std::string_view s, Groups& g) {
  // Expects the caller to have checked that the line ends in the marker; only the lengths are
  // tested here, which keeps the subtraction below from wrapping around.
  const size_t args = ScanHead(s, g);
  if (args == kNoMatch || s.size() < kUnfinished.size() || s.size() - kUnfinished.size() < args) return false;
  g[5] = s.substr(args, s.size() - kUnfinished.size() - args);
  return true;
}

// `^-\d+\s+([A-Z][A-Z0-9_]+)(?:\s|$)` on a text without separators.
std::string_view ScanErrno(std::string_view s) {
  if (s.empty() || s[0] != '-') return {};
  const size_t digits = RunEnd(s, 1, IsDigit);
  if (digits == 1) return {};
  const size_t name = RunEnd(s, digits, IsSpace);
  if (name == digits || name >= s.size() || !IsUpper(s[name])) return {};
  const size_t end = RunEnd(s, name + 1, IsErrnoChar);
  // The pattern wants a capital and at least one more character, so `-1 E` has no errno name.
  if (end == name + 1) return {};
  // The name must end at a blank or at the end of the text: `-1 ENOENT(x)` gives nothing rather
  // than a part of a word.
  if (end < s.size() && !IsSpace(s[end])) return {};
  return s.substr(name, end - name);
}

// A signed decimal 64-bit number, with an optional sign.
Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The magnitude is read without its sign into an unsigned number, because 9223372036854775808,
  // valid after a minus, does not fit the signed type. A second sign, as in `+-5`, is a syntax
  // error.
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // An overflowing number passes this test when it consists of digits to its end, so that it is
  // reported as out of range below and not as bad syntax.
  if (digits.empty() || ptr != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return errors::New("parsing " + Quote(text) + ": invalid syntax");
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || v > limit) {
    return errors::New("parsing " + Quote(text) + ": value out of range");
  }
  // The negation is done on the unsigned value, where it wraps with a defined result: a magnitude
  // of 2^63 becomes the smallest int64_t without signed overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The pid written on the line wins over the default, which is used only when the line has none.
// The flag is separate from the value, so a default of 0 differs from having no default.
Result<int64_t> parsePID(std::string_view bracketed, std::string_view bare, int64_t defaultPID, bool hasDefaultPID) {
  std::string_view text = !bracketed.empty() ? bracketed : bare;
  if (text.empty()) {
    if (hasDefaultPID) return defaultPID;
    return errors::New("missing pid");
  }
  auto pid = ParseInt64(text);
  if (!pid.ok()) return errors::Wrap("invalid pid " + Quote(text), pid.error());
  return *pid;
}

Result<int64_t> epochToMicroseconds(std::string_view text) {
  auto us = parseSecondsToMicroseconds(text);
  if (!us.ok()) return errors::Wrap("invalid timestamp " + Quote(text), us.error());
  return *us;
}

// `present` tells a call measured at `<0.000000>` from one whose line carries no duration; both
// have `us` 0.
struct Duration {
  int64_t us = 0;
  bool present = false;
};

Result<Duration> parseOptionalDuration(std::string_view text) {
  if (text.empty()) return Duration{};
  auto us = parseSecondsToMicroseconds(text);
  if (!us.ok()) return errors::Wrap("invalid duration " + Quote(text), us.error());
  return Duration{*us, true};
}

// The duration (group 7), the result (group 6) and its errno name of a
// resumed or completed line.
template <typename Record>
Error parseOutcome(const Groups& m, Record& record) {
  auto duration = parseOptionalDuration(m[7]);
  if (!duration.ok()) return duration.error();
  record.durationUS = duration->us;
  record.hasDuration = duration->present;
  record.result = util::TrimASCII(m[6]);
  // Reads the result stored just above, so the two assignments must keep this order.
  record.errno_ = parseErrno(record.result);
  return nullptr;
}

ParsedLine parseUnfinishedMatch(const Groups& m, std::string_view line, int64_t defaultPID, bool hasDefaultPID) {
  auto ts = epochToMicroseconds(m[3]);
  if (!ts.ok()) return ts.error();
  auto pid = parsePID(m[1], m[2], defaultPID, hasDefaultPID);
  if (!pid.ok()) return pid.error();
  UnfinishedTraceEvent u;
  u.timestampUS = *ts;
  u.pid = *pid;
  u.syscall = m[4];
  u.argsPrefix = m[5];
  // Kept because the call may turn out bad only later, when it is replaced or never resumes; the
  // failure then quotes this opening line.
  u.line = line;
  return u;
}

// The time stamp of a resumed line is neither converted nor checked; the joined call takes the
// time of its unfinished half.
ParsedLine parseResumedMatch(const Groups& m, int64_t defaultPID, bool hasDefaultPID) {
  auto pid = parsePID(m[1], m[2], defaultPID, hasDefaultPID);
  if (!pid.ok()) return pid.error();
  ResumedTraceEvent r;
  r.pid = *pid;
  r.syscall = m[4];
  r.argsSuffix = m[5];
  if (Error err = parseOutcome(m, r)) return err;
  return r;
}

ParsedLine parseCompletedMatch(const Groups& m, int64_t defaultPID, bool hasDefaultPID) {
  auto ts = epochToMicroseconds(m[3]);
  if (!ts.ok()) return ts.error();
  auto pid = parsePID(m[1], m[2], defaultPID, hasDefaultPID);
  if (!pid.ok()) return pid.error();
  TraceEvent e;
  e.timestampUS = *ts;
  e.pid = *pid;
  e.syscall = m[4];
  e.args = m[5];
  if (Error err = parseOutcome(m, e)) return err;
  return e;
}

// `3, ` and `"abc", 3` give `3, "abc", 3`, so the blank at the seam must survive. With an empty
// suffix no seam exists, and `3, ` is cut to `3,`.
std::string combineResumedArgs(const std::string& prefix, const std::string& suffix) {
  if (!suffix.empty()) return prefix + suffix;
  std::string args = prefix;
  while (!args.empty() && (args.back() == ' ' || args.back() == '\t')) args.pop_back();
  return args;
}

}  // namespace

Result<int64_t> parseMicroseconds(std::string_view fraction) {
  if (fraction.empty()) return errors::New("missing microseconds");
  if (fraction.size() > 6) {
    return errors::New("microseconds has " + std::to_string(fraction.size()) + " digits, want at most 6");
  }
  std::string padded(fraction);
  // The digits are a decimal fraction, so zeros are added on the right: `5` becomes 500000, while
  // `000001` stays 1. A seventh digit is refused above instead of being rounded away.
  padded.append(6 - padded.size(), '0');
  auto v = ParseInt64(padded);
  if (!v.ok()) return errors::Wrap("invalid microseconds", v.error());
  return *v;
}

// `5.000001` gives 5 * 1000000 + 1 = 5000001. Digits are needed on both sides of the point: `5`,
// `5.` and `.5` all fail.
Result<int64_t> parseSecondsToMicroseconds(std::string_view text) {
  const size_t point = text.find('.');
  if (point == std::string_view::npos || point == 0 || point + 1 == text.size()) {
    return errors::New("expected seconds.microseconds");
  }
  auto seconds = ParseInt64(text.substr(0, point));
  if (!seconds.ok()) return errors::Wrap("invalid seconds", seconds.error());
  auto micros = parseMicroseconds(text.substr(point + 1));
  if (!micros.ok()) return micros.error();
  int64_t scaled = 0;
  int64_t total = 0;
  // Seconds that fit 64 bits may still overflow once scaled; that failure gets the same wording as
  // seconds too large to parse.
  if (__builtin_mul_overflow(*seconds, int64_t{1000000}, &scaled) || __builtin_add_overflow(scaled, *micros, &total)) {
    return errors::Wrap("invalid seconds", errors::New("parsing " + Quote(text.substr(0, point)) + ": value out of range"));
  }
  return total;
}

std::string parseErrno(std::string_view result) {
  const std::string_view trimmed = util::TrimASCII(result);
  // The scanner's answer is used only where it must agree with the pattern; a text with an inner
  // line separator goes to the pattern, whose `$` can also match before such a separator.
  if (!HasPatternLineSeparator(trimmed)) return std::string(ScanErrno(trimmed));
  return parseErrnoByPattern(trimmed);
}

std::string parseErrnoByPattern(std::string_view result) {
  const std::string_view trimmed = util::TrimASCII(result);
  Match m;
  if (boost::regex_search(trimmed.begin(), trimmed.end(), m, errnoPattern())) return std::string(Group(m, 1));
  return {};
}

// Joins the halves: time, pid and name come from the unfinished one, duration, result and errno
// from the resumed one. Settle looks the pending call up by pid, so for its calls only the name
// can differ.
Result<TraceEvent> finishResumedSyscall(const UnfinishedTraceEvent& pending, const ResumedTraceEvent& resumed) {
  if (resumed.pid != pending.pid) {
    return errors::New("resumed pid " + std::to_string(resumed.pid) + " does not match unfinished pid " +
                       std::to_string(pending.pid));
  }
  if (resumed.syscall != pending.syscall) {
    return errors::New("resumed syscall " + Quote(resumed.syscall) + " does not match unfinished syscall " +
                       Quote(pending.syscall));
  }
  TraceEvent e;
  e.timestampUS = pending.timestampUS;
  e.pid = pending.pid;
  e.syscall = pending.syscall;
  e.args = combineResumedArgs(pending.argsPrefix, resumed.argsSuffix);
  e.durationUS = resumed.durationUS;
  e.hasDuration = resumed.hasDuration;
  e.result = resumed.result;
  e.errno_ = resumed.errno_;
  return e;
}

// False means that the line was not taken, not that it is bad: the caller still needs
// parseTraceLine for the record or the error text. `event` is written only after the last check
// that can fail, so it is unchanged on false.
bool scanCompletedTraceLine(std::string_view raw, int64_t defaultPID, bool hasDefaultPID, TraceEventView& event) {
  const std::string_view line = util::TrimASCII(raw);
  // This also turns away complete calls whose arguments merely contain `<...`; they need the full
  // order of patterns in parseTraceLine.
  if (HasPatternLineSeparator(line) || line.ends_with(kUnfinished) || line.find("<...") != std::string_view::npos) {
    return false;
  }
  Groups g;
  if (!ScanCompleted(line, g)) return false;
  auto ts = parseSecondsToMicroseconds(g[3]);
  if (!ts.ok()) return false;
  auto pid = parsePID(g[1], g[2], defaultPID, hasDefaultPID);
  if (!pid.ok()) return false;
  if (!g[7].empty()) {
    auto duration = parseSecondsToMicroseconds(g[7]);
    if (!duration.ok()) return false;
    event.durationUS = *duration;
    event.hasDuration = true;
  } else {
    event.durationUS = 0;
    event.hasDuration = false;
  }
  event.timestampUS = *ts;
  event.pid = *pid;
  event.syscall = g[4];
  event.args = g[5];
  event.result = util::TrimASCII(g[6]);
  // The result holds no separator, so the scanner finds its errno name.
  event.errno_ = ScanErrno(util::TrimASCII(event.result));
  return true;
}

ParsedLine parseTraceLine(std::string_view raw, int64_t defaultPID, bool hasDefaultPID) {
  const std::string_view line = util::TrimASCII(raw);
  if (!HasPatternLineSeparator(line)) {
    Groups g;
    if (line.ends_with(kUnfinished)) {
      if (ScanUnfinished(line, g)) return parseUnfinishedMatch(g, line, defaultPID, hasDefaultPID);
    } else if (line.find("<...") == std::string_view::npos) {
      if (ScanCompleted(line, g)) return parseCompletedMatch(g, defaultPID, hasDefaultPID);
    }
  }
  // Reached by every line that the scanner did not take, including resumed ones, for which there
  // is no scanner. The patterns thus have the last word on whether a line is malformed.
  return parseTraceLineByPatterns(line, defaultPID, hasDefaultPID);
}

ParsedLine parseTraceLineByPatterns(std::string_view raw, int64_t defaultPID, bool hasDefaultPID) {
  const std::string_view line = util::TrimASCII(raw);
  Match m;
  // Each pattern needs its marker text; lines without it skip the pattern.
  if (line.ends_with(kUnfinished) && boost::regex_search(line.begin(), line.end(), m, unfinishedPattern())) {
    return parseUnfinishedMatch(GroupsOf(m), line, defaultPID, hasDefaultPID);
  }
  if (line.find("<...") != std::string_view::npos &&
      boost::regex_search(line.begin(), line.end(), m, resumedPattern())) {
    return parseResumedMatch(GroupsOf(m), defaultPID, hasDefaultPID);
  }
  // Must come after the unfinished pattern: `1 1.0 read("a) = b", <unfinished ...>` would match
  // here too, as a complete call with the result `b", <unfinished ...>`.
  if (boost::regex_search(line.begin(), line.end(), m, completedPattern())) {
    return parseCompletedMatch(GroupsOf(m), defaultPID, hasDefaultPID);
  }
  return errors::New("line did not match syscall format");
}

// Returns `line` itself when it is valid, otherwise a view of `repaired`, which must then outlive
// the view. Callers tell the cases apart by comparing data pointers.
std::string_view validUTF8Line(std::string_view line, std::string& repaired) {
  if (corlith::parquet::is_ascii(line) || util::IsValidUTF8(line)) return line;
  repaired = util::ToValidUTF8(line);
  return repaired;
}

bool hasTimeOfDayStamp(std::string_view raw) {
  const std::string_view line = util::TrimASCII(raw);
  return boost::regex_search(line.begin(), line.end(), timeOfDayPattern());
}

void ParseTraceStats::recordFailure(const std::string& path, int64_t lineNo, const std::string& line,
                                    const Error& err) {
  ++issues;
  // Every failure is counted, but only the first few are kept as text, so memory stays bounded on
  // a bad trace. Which ones are kept depends on the call order, hence the need to record in input
  // order.
  if (issueLines.size() < kMaxIssueLines) {
    issueLines.push_back(path + ":" + std::to_string(lineNo) + ": " + err->Text() + ": " + line);
  }
}

void ParseTraceStats::report(std::ostream& out) const {
  // timeOfDayLines needs no test here: Settle raises it only along with a recorded failure, so
  // `issues` is then above 0.
  if (issues == 0 && unmatchedResumed == 0 && incompleteUnfinished == 0 && reconstructed == 0) return;
  if (reconstructed > 0) {
    out << "syscall-trace parser reconstructed " << reconstructed << " resumed syscall line(s); parsed=" << parsed
        << "\n";
  }
  if (unmatchedResumed > 0 || incompleteUnfinished > 0) {
    out << "syscall-trace parser skipped " << unmatchedResumed << " unmatched resumed and " << incompleteUnfinished
        << " incomplete unfinished syscall line(s); parsed=" << parsed << "\n";
  }
  if (issues > 0) {
    out << "syscall-trace parser reported " << issues << " parse issue(s); parsed=" << parsed << "\n";
    for (const std::string& text : issueLines) out << text << "\n";
  }
  if (timeOfDayLines > 0) {
    out << "syscall-trace parser: " << timeOfDayLines
        << " line(s) have time-of-day time stamps (strace -t or -tt), not the seconds since the epoch that "
           "strace -ttt writes; record the trace with strace -ttt, for example: strace -f -ttt -T -o FILE "
           "COMMAND\n";
  }
}

// Returns false both at the end of the input and on a failure, so the caller must look at err()
// afterwards. A failure is final: later calls return false at once.
bool LineScanner::Next(std::string& line) {
  if (err_) return false;
  while (true) {
    const size_t newline = buffer_.find('\n', begin_);
    if (newline != std::string::npos) {
      // The length is measured before a carriage return is removed, so that byte counts towards
      // the limit. A line of exactly kMaxLine bytes passes.
      if (newline - begin_ > kMaxLine) {
        err_ = errors::New("trace line longer than " + std::to_string(kMaxLine) + " bytes");
        return false;
      }
      size_t end = newline;
      if (end > begin_ && buffer_[end - 1] == '\r') --end;
      line.assign(buffer_, begin_, end - begin_);
      begin_ = newline + 1;
      return true;
    }
    // Stops a line without a line feed from growing the buffer without end. It must stand before
    // the end-of-input case, or an overlong last line would be handed out.
    if (buffer_.size() - begin_ > kMaxLine) {
      err_ = errors::New("trace line longer than " + std::to_string(kMaxLine) + " bytes");
      return false;
    }
    if (eof_) {
      // Input that ends in a line feed has nothing left here, so no extra empty line is reported.
      if (begin_ >= buffer_.size()) return false;
      line.assign(buffer_, begin_, std::string::npos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      begin_ = buffer_.size();
      return true;
    }
    // Drops the lines already handed out, keeping only the start of the current one, before the
    // next block is appended.
    buffer_.erase(0, begin_);
    begin_ = 0;
    const size_t old = buffer_.size();
    buffer_.resize(old + 65536);
    in_.read(buffer_.data() + old, 65536);
    const auto got = static_cast<size_t>(in_.gcount());
    buffer_.resize(old + got);
    if (in_.bad()) {
      err_ = errors::New(std::string("read: ") + std::strerror(errno));
      return false;
    }
    // An empty read counts as the end as well; a stream in a failed state delivers nothing without
    // setting its end flag, and the loop would otherwise never finish. Bytes just read are still
    // searched on the next pass.
    eof_ = in_.eof() || got == 0;
  }
}

// Takes everything but a complete call: a TraceEvent in `parsed` would make the std::get below
// throw. Returns true only when a resumed line completed a pending call, which is then in
// `joined`.
bool PendingTraceCalls::Settle(ParsedLine&& parsed, int64_t lineNo, const std::string& line, TraceEvent& joined) {
  if (auto* failure = std::get_if<Error>(&parsed)) {
    if (hasTimeOfDayStamp(line)) ++stats_.timeOfDayLines;
    stats_.recordFailure(path_, lineNo, line, *failure);
    return false;
  }
  if (auto* unfinished = std::get_if<UnfinishedTraceEvent>(&parsed)) {
    unfinished->lineNo = lineNo;
    auto it = pending_.find(unfinished->pid);
    if (it != pending_.end()) {
      ++stats_.incompleteUnfinished;
      stats_.recordFailure(path_, it->second.lineNo, it->second.line,
                           errors::New("unfinished syscall was replaced before it resumed"));
      it->second = std::move(*unfinished);
    } else {
      pending_.emplace(unfinished->pid, std::move(*unfinished));
    }
    return false;
  }
  const auto& resumed = std::get<ResumedTraceEvent>(parsed);
  auto it = pending_.find(resumed.pid);
  if (it == pending_.end()) {
    ++stats_.unmatchedResumed;
    stats_.recordFailure(path_, lineNo, line, errors::New("resumed syscall without matching unfinished syscall"));
    return false;
  }
  auto finished = finishResumedSyscall(it->second, resumed);
  // The pending call is removed even when the names differ. Such a pair counts as one unmatched
  // resumed line, and Finish does not report its first half again.
  pending_.erase(it);
  if (!finished.ok()) {
    ++stats_.unmatchedResumed;
    stats_.recordFailure(path_, lineNo, line, finished.error());
    return false;
  }
  ++stats_.reconstructed;
  // Joined calls are counted here and complete ones by the caller, so a caller must not count a
  // joined call again.
  ++stats_.parsed;
  joined = std::move(*finished);
  return true;
}

// Reports the calls still open when the input ends, each under the number of the line that opened
// it. Clearing the map keeps a second call from reporting them twice.
void PendingTraceCalls::Finish() {
  for (const auto& [pid, unfinished] : pending_) {
    ++stats_.incompleteUnfinished;
    stats_.recordFailure(path_, unfinished.lineNo, unfinished.line, errors::New("unfinished syscall did not resume"));
  }
  pending_.clear();
}

Error collectTraceEvents(LineScanner& lines, ParseTraceStats& stats, const std::string& path, int64_t defaultPID,
                         bool hasDefaultPID, const std::function<Error(TraceEvent&&)>& sink) {
  // Pending calls live only for this input, so a call left open in one file cannot be resumed by a
  // line of the next; `stats` adds up over all of them.
  PendingTraceCalls pending(stats, path);
  std::string line;
  int64_t lineNo = 0;
  TraceEvent joined;
  std::string repaired;
  while (lines.Next(line)) {
    ++lineNo;
    // The repair comes before parsing so that both the records and the quoted failure lines hold
    // valid UTF-8. Differing pointers mean that `repaired` was filled, and the swap makes it the
    // current line.
    if (const std::string_view valid = validUTF8Line(line, repaired); valid.data() != line.data()) line.swap(repaired);
    ParsedLine parsed = parseTraceLine(line, defaultPID, hasDefaultPID);
    if (auto* event = std::get_if<TraceEvent>(&parsed)) {
      ++stats.parsed;
      if (Error err = sink(std::move(*event))) return err;
    } else if (pending.Settle(std::move(parsed), lineNo, line, joined)) {
      // A joined call reaches the sink at the place of its resumed line but carries the earlier
      // time of its first half, so the sink does not see calls in time order.
      if (Error err = sink(std::move(joined))) return err;
    }
  }
  // Must precede Finish: after a failed read the rest of the input is unknown, and open calls
  // cannot be said to have never resumed.
  if (lines.err()) return lines.err();
  pending.Finish();
  return nullptr;
}

}  // namespace lumetra::tools::syscalltrace
