/*
 * Checks the parsing of strace text at two levels: single lines through parseTraceLine and its
 * helpers, and whole streams through collectTraceEvents, where the halves of a call split over
 * several lines must be joined by pid. Most stream tests go through Collect, which gathers the
 * events, counters, error and rendered report of one run. Diagnostics are compared as text, so
 * their wording, line numbers and order are pinned here too. A line that fails to parse adds an
 * issue and the run goes on, while an overlong line ends it with an error.
 */
#include "quarv-cli/tools-builtin/syscall-trace/source/parser.h"

#include <sstream>

#include <gtest/gtest.h>

namespace lumetra::tools::syscalltrace {
namespace {

struct Collected {
  std::vector<TraceEvent> events;
  ParseTraceStats stats;
  Error err;
  std::string report;
};

Collected Collect(const std::string& text, int64_t defaultPID = 0, bool hasDefaultPID = false) {
  Collected c;
  std::istringstream in(text);
  LineScanner lines(in);
  c.err = collectTraceEvents(lines, c.stats, "R", defaultPID, hasDefaultPID, [&c](TraceEvent&& e) {
    c.events.push_back(std::move(e));
    // A null Error tells the collector to go on; a sink returns a non-null one to stop it.
    return Error();
  });
  std::ostringstream report;
  c.stats.report(report);
  c.report = report.str();
  return c;
}

TEST(ParseTraceLineTest, CompletedLines) {
  struct Case {
    std::string line;
    // Both `ts` and `duration` are in microseconds. The fraction is padded on the right to six
    // digits, so "1.5" gives 1500000, while "12.000034" gives 12000034.
    int64_t pid, ts;
    std::string syscall, args, result;
    bool hasDuration;
    int64_t duration;
    // The trailing underscore is needed because `errno` is a macro.
    std::string errno_;
  };
  // These cover both pid forms, parentheses inside a quoted argument, a result of "?", and blanks
  // or a carriage return at the line's end. The errno name is taken out separately but also stays
  // in `result`.
  const std::vector<Case> cases = {
      {"1234 1700000000.123456 read(3, 0x7f00, 3) = 3 <0.000010>", 1234, 1700000000123456, "read", "3, 0x7f00, 3",
       "3", true, 10, ""},
      {"[pid  42] 1.5 close(3) = -1 EBADF (Bad file descriptor)", 42, 1500000, "close", "3",
       "-1 EBADF (Bad file descriptor)", false, 0, "EBADF"},
      {"  7 12.000034 openat(AT_FDCWD, \"/a (b)\", O_RDONLY) = -2 ENOENT (No such file) <1.25>  ", 7, 12000034,
       "openat", "AT_FDCWD, \"/a (b)\", O_RDONLY", "-2 ENOENT (No such file)", true, 1250000, "ENOENT"},
      {"9 3.000001 exit_group(0) = ?", 9, 3000001, "exit_group", "0", "?", false, 0, ""},
      {"9 3.1 mmap(NULL, 8192) = 0x7f1234 <0.000002>\r", 9, 3100000, "mmap", "NULL, 8192", "0x7f1234", true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParsedLine parsed = parseTraceLine(c.line, 0, false);
    // Has to be an ASSERT: std::get below would throw if the line had come back as an Error.
    ASSERT_TRUE(std::holds_alternative<TraceEvent>(parsed));
    const auto& e = std::get<TraceEvent>(parsed);
    EXPECT_EQ(e.pid, c.pid);
    EXPECT_EQ(e.timestampUS, c.ts);
    EXPECT_EQ(e.syscall, c.syscall);
    EXPECT_EQ(e.args, c.args);
    EXPECT_EQ(e.result, c.result);
    EXPECT_EQ(e.hasDuration, c.hasDuration);
    EXPECT_EQ(e.durationUS, c.duration);
    EXPECT_EQ(e.errno_, c.errno_);
  }
}

TEST(ParseTraceLineTest, Failures) {
  // Messages quote the value at the step that failed. "1.2.3" splits at its first dot, and the
  // rest, "2.3", is padded to six characters before it is parsed, hence "2.3000". The seconds
  // 99999999999999999 would fit in 64 bits, but not once multiplied by 1000000, so the range check
  // must cover the product.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5 close(3) = 0", "missing pid"},
      {"1 1.123456789 close(3) = 0", "invalid timestamp \"1.123456789\": microseconds has 9 digits, want at most 6"},
      {"1 1.5 close(3) = 0 <1.2.3>", "invalid duration \"1.2.3\": invalid microseconds: parsing \"2.3000\": invalid syntax"},
      {"1 1.5 close(3) = 0 <5.>", "invalid duration \"5.\": expected seconds.microseconds"},
      {"1 99999999999999999.5 close(3) = 0", "invalid timestamp \"99999999999999999.5\": invalid seconds: parsing "
                                             "\"99999999999999999\": value out of range"},
      {"[pid 99999999999999999999] 1.5 close(3) = 0",
       "invalid pid \"99999999999999999999\": parsing \"99999999999999999999\": value out of range"},
      {"+++ exited with 0 +++", "line did not match syscall format"},
      {"--- SIGCHLD {si_signo=SIGCHLD} ---", "line did not match syscall format"},
      {"", "line did not match syscall format"},
      {"1 1.123456789 read(3, <unfinished ...>",
       "invalid timestamp \"1.123456789\": microseconds has 9 digits, want at most 6"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    ParsedLine parsed = parseTraceLine(line, 0, false);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed));
    EXPECT_EQ(std::get<Error>(parsed)->Text(), message);
  }
  // A default pid fills in for lines without one.
  ParsedLine parsed = parseTraceLine("1.5 close(3) = 0", 77, true);
  ASSERT_TRUE(std::holds_alternative<TraceEvent>(parsed));
  // The same text without a default pid is the "missing pid" case above.
  EXPECT_EQ(std::get<TraceEvent>(parsed).pid, 77);
}

TEST(ParseTraceLineTest, SecondsToMicroseconds) {
  EXPECT_EQ(*parseSecondsToMicroseconds("1.5"), 1500000);
  EXPECT_EQ(*parseSecondsToMicroseconds("12.000034"), 12000034);
  // Digits are required on both sides of the dot.
  EXPECT_EQ(parseSecondsToMicroseconds("5").error()->Text(), "expected seconds.microseconds");
  EXPECT_EQ(parseSecondsToMicroseconds(".5").error()->Text(), "expected seconds.microseconds");
  EXPECT_EQ(parseMicroseconds("").error()->Text(), "missing microseconds");
}

TEST(CollectTraceEventsTest, JoinsUnfinishedAndResumedLines) {
  Collected c = Collect(
      "7 10.000001 read(3, <unfinished ...>\n"
      "8 10.000020 close(4) = 0 <0.000001>\n"
      "7 10.000050 <... read resumed>0x7f00, 1) = 1 <0.000049>\n");
  ASSERT_EQ(c.err, nullptr);
  ASSERT_EQ(c.events.size(), 2u);
  // Events are delivered when they complete, so the close that ran inside the read comes first.
  EXPECT_EQ(c.events[0].syscall, "close");
  const TraceEvent& read = c.events[1];
  EXPECT_EQ(read.pid, 7);
  // A joined call keeps the time of its unfinished half, when it started; result and duration come
  // from the resumed half.
  EXPECT_EQ(read.timestampUS, 10000001);
  EXPECT_EQ(read.args, "3, 0x7f00, 1");
  EXPECT_EQ(read.result, "1");
  EXPECT_EQ(read.durationUS, 49);
  // Three lines make two events, and `parsed` counts events. A join alone is enough to make the
  // report non-empty, with no issue recorded.
  EXPECT_EQ(c.report, "syscall-trace parser reconstructed 1 resumed syscall line(s); parsed=2\n");

  c = Collect("7 1.0 wait4(-1, <unfinished ...>\n7 2.0 <... wait4 resumed>) = 5\n");
  ASSERT_EQ(c.events.size(), 1u);
  // The resumed half adds no arguments here, so the comma of the first half stays and only the
  // blank after it is trimmed.
  EXPECT_EQ(c.events[0].args, "-1,");
  EXPECT_FALSE(c.events[0].hasDuration);
}

TEST(CollectTraceEventsTest, UnjoinedHalvesAreCounted) {
  Collected c = Collect(
      "7 1.0 read(3, <unfinished ...>\n"
      "7 1.1 <... write resumed>) = 1\n"
      "7 1.2 poll(5, <unfinished ...>\n"
      "7 1.3 poll(6, <unfinished ...>\n"
      "8 1.4 <... read resumed>) = 1\n"
      "9 1.5 read(3, <unfinished ...>\n");
  ASSERT_EQ(c.err, nullptr);
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(c.stats.unmatchedResumed, 2);
  EXPECT_EQ(c.stats.incompleteUnfinished, 3);
  EXPECT_EQ(c.report,
            "syscall-trace parser skipped 2 unmatched resumed and 3 incomplete unfinished syscall line(s); parsed=0\n"
            "syscall-trace parser reported 5 parse issue(s); parsed=0\n"
            "R:2: resumed syscall \"write\" does not match unfinished syscall \"read\": 7 1.1 <... write resumed>) = 1\n"
            "R:3: unfinished syscall was replaced before it resumed: 7 1.2 poll(5, <unfinished ...>\n"
            "R:5: resumed syscall without matching unfinished syscall: 8 1.4 <... read resumed>) = 1\n"
            "R:4: unfinished syscall did not resume: 7 1.3 poll(6, <unfinished ...>\n"
            "R:6: unfinished syscall did not resume: 9 1.5 read(3, <unfinished ...>\n");
}

TEST(CollectTraceEventsTest, ReportListsTheFirstTenIssues) {
  std::string text = "1 1.0 getpid() = 1\n";
  for (int i = 0; i < 25; ++i) text += "+++ exited with 0 +++\n";
  Collected c = Collect(text);
  // The counter takes in all 25 failures, although the report lists only ten.
  EXPECT_EQ(c.stats.issues, 25);
  std::istringstream report(c.report);
  std::string first;
  std::getline(report, first);
  EXPECT_EQ(first, "syscall-trace parser reported 25 parse issue(s); parsed=1");
  int listed = 0;
  for (std::string line; std::getline(report, line); ++listed) {
    EXPECT_EQ(line, "R:" + std::to_string(listed + 2) + ": line did not match syscall format: +++ exited with 0 +++");
  }
  EXPECT_EQ(listed, 10);

  EXPECT_EQ(Collect("1 1.0 getpid() = 1\n1 2.0 getpid() = 1").report, "");
  // The last line has no newline and must still yield its event.
  EXPECT_EQ(Collect("1 1.0 getpid() = 1\n1 2.0 getpid() = 1").events.size(), 2u);
}

TEST(CollectTraceEventsTest, OverlongLineFailsTheFile) {
  std::string text = "1 1.0 getpid() = 1\n" + std::string(LineScanner::kMaxLine + 1, 'x') + "\n";
  Collected c = Collect(text);
  ASSERT_NE(c.err, nullptr);
  EXPECT_EQ(c.err->Text(), "trace line longer than 4194304 bytes");
  // A line of exactly the limit is still read.
  c = Collect(std::string(LineScanner::kMaxLine, 'x') + "\n1 1.0 getpid() = 1\n");
  EXPECT_EQ(c.err, nullptr);
  // The line of x's fails to parse, but it does not end the run, so the call after it is still
  // collected.
  EXPECT_EQ(c.events.size(), 1u);
}

// Lines of strace -t and -tt are told apart from other failed lines.
TEST(ParseTraceLineTest, TimeOfDayStamps) {
  // The stamp counts only at the start of the line or after a pid, and needs hours, minutes and
  // seconds: "14:05" is not enough, and a time in the result does not count. The hour may have one
  // digit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"14:05:09.123456 execve(\"/bin/true\", [\"true\"]) = 0", true},
      {"14:05:09 brk(NULL) = 0x55d68f0d9000", true},
      {"4242  14:05:09.123456 read(3, <unfinished ...>", true},
      {"[pid  42] 9:05:09.1 <... read resumed>\"\", 1) = 0", true},
      {"  14:05:09.123456 +++ exited with 0 +++", true},
      {"1700000000.123456 getpid() = 1", false},
      {"42 1700000000.123456 getpid() = 1", false},
      {"+++ exited with 0 +++", false},
      {"42 14:05 getpid() = 1", false},
      {"getpid() = 14:05:09", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(hasTimeOfDayStamp(line), want) << line;
}

// Only such lines are counted, and the summary then says how to record
// epoch time stamps; collecting lines the same way as the program does.
TEST(CollectTraceEventsTest, TimeOfDayLinesAreCountedAndExplained) {
  std::istringstream in(
      "14:05:09.1 getpid() = 1\n"
      "1.0 getpid() = 1\n"
      "garbage\n"
      "14:05:10.2 getpid() = 1\n");
  LineScanner lines(in);
  ParseTraceStats stats;
  std::vector<TraceEvent> events;
  // The default pid of 7 lets the "1.0" line parse, as none of these lines carries a pid.
  ASSERT_FALSE(collectTraceEvents(lines, stats, "t", 7, true, [&](TraceEvent&& e) -> Error {
    events.push_back(std::move(e));
    return nullptr;
  }));
  EXPECT_EQ(events.size(), 1u);
  // Two time-of-day lines plus "garbage", which is an issue but not a time-of-day line.
  EXPECT_EQ(stats.issues, 3);
  EXPECT_EQ(stats.timeOfDayLines, 2);
  std::ostringstream out;
  stats.report(out);
  // The advice must come last, after the listed issues.
  EXPECT_TRUE(out.str().ends_with(
      "t:4: line did not match syscall format: 14:05:10.2 getpid() = 1\n"
      "syscall-trace parser: 2 line(s) have time-of-day time stamps (strace -t or -tt), not the seconds since the "
      "epoch that strace -ttt writes; record the trace with strace -ttt, for example: strace -f -ttt -T -o FILE "
      "COMMAND\n"))
      << out.str();
}

}  // namespace
}  // namespace lumetra::tools::syscalltrace
