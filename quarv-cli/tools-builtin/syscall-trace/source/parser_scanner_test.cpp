// The hand-written scanner of parseTraceLine against the regular expressions
// it stands in for: every line, real or generated, must come out of both
// with the same kind, the same fields and the same failure text.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-cli/tools-builtin/syscall-trace/source/parser.h"

namespace lumetra::tools::syscalltrace {
namespace {

// Lines as strace -f (-tt, -ttt, -T) writes them, and the near misses that
// reach the parser in real traces.
const std::vector<std::string>& RealLines() {
  // Each entry is one trace line, and string literals with no comma between them join into one
  // entry, as the first call and its "<0.000010>" do. A dropped comma would silently merge two
  // lines into one and lose both cases. The table is built on the first call and returned by
  // reference, so its two loops read the same strings.
  static const std::vector<std::string> lines = {
      // Completed calls, with and without -f prefixes and -T durations.
      "1234 1700000000.123456 read(3, \"\\177ELF\\2\\1\\1\\0\\0\\0\\0\\0\\0\\0\\0\\0\\3\\0>\\0\\1\\0\\0\\0\"..., 832) = 832 "
      "<0.000010>",
      "[pid  4242] 1700000000.000001 close(3) = 0 <0.000002>",
      "[pid 17] 1700000000.5 write(1, \"hello\\n\", 6) = 6",
      "1700000000.123456 openat(AT_FDCWD, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = 3 <0.000015>",
      "1700000000.123456 openat(AT_FDCWD, \"/lib/x (y)\", O_RDONLY) = -1 ENOENT (No such file or directory) "
      "<0.000007>",
      "1700000000.123456 access(\"/etc/ld.so.preload\", R_OK) = -1 ENOENT (No such file or directory)",
      "99 1700000000.000100 fstat(3, {st_mode=S_IFREG|0644, st_size=27002, ...}) = 0 <0.000003>",
      "99 1700000000.000100 newfstatat(AT_FDCWD, \"/\", {st_mode=S_IFDIR|0755, st_size=4096, ...}, 0) = 0",
      "99 1700000000.000101 mmap(NULL, 8192, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0) = 0x7f3c2a1b4000 "
      "<0.000004>",
      "99 1700000000.000102 rt_sigaction(SIGINT, {sa_handler=0x55d0c4a0, sa_mask=[], sa_flags=SA_RESTORER, "
      "sa_restorer=0x7f3c}, NULL, 8) = 0",
      "99 1700000000.000103 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 1235 <0.001000>",
      "99 1700000000.000104 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, "
      "child_tidptr=0x7f3c) = 1235",
      "99 1700000000.000105 execve(\"/bin/true\", [\"true\"], 0x7ffd /* 24 vars */) = 0 <0.000300>",
      "99 1700000000.000106 exit_group(0) = ?",
      "99 1700000000.000107 ioctl(1, TCGETS, 0x7ffd) = -1 ENOTTY (Inappropriate ioctl for device) <0.000002>",
      "99 1700000000.000108 read(0, \"a) = 5 <0.1>\", 12) = 12 <0.000002>",
      "99 1700000000.000109 write(2, \"x <1.5>\\t\\\"q\\\"\", 12) = 12",
      "99 1700000000.000110 futex(0x7f3c, FUTEX_WAIT_PRIVATE, 2, NULL) = -1 EAGAIN (Resource temporarily unavailable)",
      "99 1700000000.000111 rt_sigreturn({mask=[]}) = 0",
      "99 1700000000.000112 select(4, [3], NULL, NULL, {tv_sec=1, tv_usec=0}) = 0 (Timeout) <1.001000>",
      "99 1700000000.000113 nanosleep({tv_sec=0, tv_nsec=1000}, NULL) = ? ERESTART_RESTARTBLOCK (Interrupted by "
      "signal)",
      "99 1700000000.000114 pause() = ? ERESTARTNOHAND (To be restarted if no handler)",
      "99 1700000000.000115 getpid() = 99 <0.000001>",
      "99 1700000000.000116 lseek(3, 0, SEEK_CUR) = -1 ESPIPE (Illegal seek)\t<0.000001>",
      "  7 12.000034 openat(AT_FDCWD, \"/a (b)\", O_RDONLY) = -2 ENOENT (No such file) <1.25>  ",
      // Unfinished and resumed halves, with and without prefixes.
      "1234 1700000000.123456 read(3,  <unfinished ...>",
      "[pid  4243] 1700000000.123457 futex(0x7f3c, FUTEX_WAIT_PRIVATE, 0, NULL <unfinished ...>",
      "1700000000.123458 wait4(-1, <unfinished ...>",
      "1234 1700000000.123459 <... read resumed>\"abc\", 4096) = 3 <0.000040>",
      "[pid  4243] 1700000000.200000 <... futex resumed>) = 0 <0.076543>",
      "1234 <... wait4 resumed>[{WIFEXITED(s)}], 0, NULL) = 1235",
      "1700000000.123460 <... read resumed>) = -1 EINTR (Interrupted system call)",
      "1234 1700000000.1 write(1, \"<unfinished ...>\", 16) = 16 <unfinished ...>",
      "1234 1700000000.1 write(1, \"<...\", 4) = 4",
      // Signals, exits and other lines that carry no call.
      "1234 1700000000.300000 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=1235, si_status=0} ---",
      "[pid  4243] 1700000000.3 --- SIGSEGV {si_signo=SIGSEGV, si_code=SEGV_MAPERR, si_addr=NULL} ---",
      "1234 1700000000.400000 +++ exited with 0 +++",
      "+++ killed by SIGKILL +++",
      "1234 1700000000.5 +++ exited with 1 +++",
      "strace: Process 1235 attached",
      "[pid  1235] 1700000000.6 ) = 0",
      // -tt wall-clock stamps and other stamps the patterns do not take.
      "1234 10:20:30.123456 read(3, \"\", 10) = 0",
      "10:20:30.123456 close(3) = 0 <0.000002>",
      "1234 1700000000 getpid() = 1",
      "1234 .5 getpid() = 1",
      "1234 1.5.6 getpid() = 1",
      // Failures of the fields the patterns do take.
      "1.5 close(3) = 0",
      "1 1.123456789 close(3) = 0",
      "1 1.5 close(3) = 0 <1.2.3>",
      "1 1.5 close(3) = 0 <5.>",
      "1 1.5 close(3) = 0 <.>",
      "1 99999999999999999.5 close(3) = 0",
      "[pid 99999999999999999999] 1.5 close(3) = 0",
      "1 1.123456789 read(3, <unfinished ...>",
      "",
      "   ",
      // Separators and blanks inside a line, where the patterns' anchors
      // also match.
      "9 3.1 mmap(NULL, 8192) = 0x7f1234 <0.000002>\r",
      "9 3.1 write(1, \"a\rb\", 3) = 3 <0.000002>",
      "junk\r9 3.1 close(3) = 0",
      "9 3.1 close(3) = 0\f<0.5>",
      "9 3.1 close(3) = -1\fEBADF (x)",
      "9 3.1 close(3) =\v0 <0.5>",
      "9\t3.1\tclose(3)\t=\t0\t<0.5>",
      "9 3.1 close(3) = 0 <0.5> <0.25>",
      "9 3.1 close(3) = 0  <0.5>",
      "9 3.1 close(3) = <0.5>",
      "9 3.1 close(3) =  <0.5>",
      "9 3.1 close(3) = 0<0.5>",
      "9 3.1 close(3) = -1 E",
      "9 3.1 close(3) = -1 EB",
      "9 3.1 close(3) = -1 EBADF(x)",
      "9 3.1 close(3) = -12 E_2 x",
      "9 3.1 close(3) = - EBADF",
      "9 3.1 close(3)=0",
      "9 3.1 close(3) =0",
      "9 3.1 close(3)= 0",
      "9 3.1 close (3) = 0",
      "9 3.1 close() = 0) = 1 <2.0>",
      "[pid 9]3.1 close(3) = 0",
      "[pid9] 3.1 close(3) = 0",
      "[pid 9] [pid 10] 3.1 close(3) = 0",
      "[pid 9] 10 3.1 close(3) = 0",
      "9 10 3.1 close(3) = 0",
      "9 3.1 c\xc3\xa9(3) = 0",
      "9 3.1 close(\"\xc2\x85\", 3) = 0 <0.1>",
  };
  return lines;
}

// Turns a parse outcome into text, so that two outcomes can be compared as strings and a mismatch
// shows which field differs. The leading word keeps the kinds apart, and the brackets make blanks
// visible: a result of "0 " prints as [0 ], not [0]. A field added to one of the event structs
// must be added here too, or differences in it go unnoticed.
std::string Describe(const ParsedLine& p) {
  // std::visit needs an overload for each alternative of ParsedLine, so a new alternative needs
  // its own here.
  struct Visitor {
    // An absent duration prints as "-", which keeps it distinct from a measured duration of 0. The
    // value of durationUS is then left out of the comparison.
    std::string operator()(const TraceEvent& e) const {
      return "event ts=" + std::to_string(e.timestampUS) + " pid=" + std::to_string(e.pid) + " syscall=[" +
             e.syscall + "] args=[" + e.args + "] duration=" + (e.hasDuration ? std::to_string(e.durationUS) : "-") +
             " result=[" + e.result + "] errno=[" + e.errno_ + "]";
    }
    // lineNo is compared although the parse functions take no line number, so it differs only if
    // one of them sets the field by itself.
    std::string operator()(const UnfinishedTraceEvent& u) const {
      return "unfinished ts=" + std::to_string(u.timestampUS) + " pid=" + std::to_string(u.pid) + " syscall=[" +
             u.syscall + "] args=[" + u.argsPrefix + "] line=[" + u.line + "] lineNo=" + std::to_string(u.lineNo);
    }
    // ResumedTraceEvent has no timestamp field, so a stamp in front of "<... read resumed>" shows
    // up here only through its effect on whether the line parses.
    std::string operator()(const ResumedTraceEvent& r) const {
      return "resumed pid=" + std::to_string(r.pid) + " syscall=[" + r.syscall + "] args=[" + r.argsSuffix +
             "] duration=" + (r.hasDuration ? std::to_string(r.durationUS) : "-") + " result=[" + r.result +
             "] errno=[" + r.errno_ + "]";
    }
    std::string operator()(const Error& err) const { return "error " + (err ? err->Text() : std::string("<none>")); }
  };
  return std::visit(Visitor{}, p);
}

// Both parsers on one line, with and without a default pid; true when they
// agree.
bool Agree(const std::string& line) {
  bool same = true;
  // 31 is passed in both rounds and only the flag changes. If just one parser mishandled the flag
  // on a line without a pid, the two texts would differ in their pid or in their kind.
  for (const bool hasDefault : {false, true}) {
    const std::string scanned = Describe(parseTraceLine(line, 31, hasDefault));
    const std::string matched = Describe(parseTraceLineByPatterns(line, 31, hasDefault));
    // EXPECT rather than ASSERT, because the second round should still run after a mismatch in the
    // first, and because ASSERT macros return without a value and so do not compile in a function
    // that returns bool.
    EXPECT_EQ(scanned, matched) << "line: [" << line << "] default pid: " << hasDefault;
    same = same && scanned == matched;
  }
  return same;
}

TEST(TraceLineScannerTest, RealLinesParseAsThePatternsParseThem) {
  for (const std::string& line : RealLines()) {
    SCOPED_TRACE(line);
    // The return value can be dropped here, since a mismatch has already been recorded as a test
    // failure inside Agree.
    Agree(line);
  }
  // The table reaches every kind of outcome.
  bool event = false, unfinished = false, resumed = false, failure = false;
  for (const std::string& line : RealLines()) {
    // One parser is enough in this pass, because the loop above has already compared both on the
    // same lines.
    const ParsedLine p = parseTraceLine(line, 0, false);
    event = event || std::holds_alternative<TraceEvent>(p);
    unfinished = unfinished || std::holds_alternative<UnfinishedTraceEvent>(p);
    resumed = resumed || std::holds_alternative<ResumedTraceEvent>(p);
    failure = failure || std::holds_alternative<Error>(p);
  }
  // Guards against an empty agreement: if both parsers rejected every line, the comparisons above
  // would still pass, but this check would fail.
  EXPECT_TRUE(event && unfinished && resumed && failure);
}

// Builds a line as prefix, stamp, call or resumed opening, up to five pieces, and an ending. For
// example "1234 ", "1.5 ", "read(", "3", ") = ", "0" and " <0.000010>" give "1234 1.5 read(3) = 0
// <0.000010>". There is no expected outcome for a line; the test only requires that both parsers
// agree on it.
TEST(TraceLineScannerTest, GeneratedLinesParseAsThePatternsParseThem) {
  // Lines put together from the pieces of real lines and the characters the
  // patterns treat specially, so that near misses of every part come up.
  const std::vector<std::string> prefixes = {"", "", "1234 ", "[pid  42] ", "[pid 7]\t", "42  ", "[pid 42]", "[pid] ",
                                             "12 34 ", "[pid 9] 10 ", " ", "x "};
  // Nothing is put between stamp and name, so each entry carries its own blank, and "1.5" without
  // one runs into the name as "1.5read(". The twenty-digit entry is larger than an int64_t can
  // hold.
  const std::vector<std::string> stamps = {"1700000000.123456 ", "1.5 ", "1.5\t", "12.0000001 ", "1. ",   ".5 ",
                                           "1.5",                "10:20:30.5 ", "99999999999999999999.1 ", "",
                                           "1.5  "};
  const std::vector<std::string> names = {"read", "rt_sigaction", "_llseek", "x9", "", "re ad", "é"};
  // Several pieces look like the end of a call, so the arguments can contain a false ending: ") =
  // " and "3" before the real ") = 0" give "read() = 3) = 0". The bytes \xc2\x85 are UTF-8 for
  // U+0085, which Unicode counts as white space.
  const std::vector<std::string> pieces = {
      "3",   ", ",   "\"a\\\"b\"", "(",      ")",   "=",     " = ",  ") = ", "<",    ">",   "<0.5>", " <1.0>",
      "...", "<...", "resumed>", "{a=1}", "[]",  "\\n",   "\t",   "\r",   "\f",   "\v",  "-1",    " ENOENT",
      " (x)", "E",   "0x7f",     " ",     "  ",  "<unfinished ...>", "\xc2\x85", "EBADF_2", "?"};
  const std::vector<std::string> results = {"0", "-1 ENOENT (No such file or directory)", "?", "-1 EB", "-1 E",
                                            "-22 EINVAL", "= 1", "0x7f00", "", " ", "-1\tEAGAIN\t(x)", "-1 EAGAIN(x)",
                                            "3 <", "5 <x>", "-1 E_ (y)"};
  // The empty tail is listed twice, so a line without a duration is drawn twice as often as any
  // other single tail.
  const std::vector<std::string> tails = {"", "", " <0.000010>", "\t<1.5>", " <1.2.3>", " <5.>", " <>", "<0.5>",
                                          "  <0.5>  ", " <0.5> <0.25>", " <unfinished ...>", "\r", " <0.5>\r"};
  // The seed is fixed so that a failing run can be repeated. The engine's sequence is set by the
  // C++ standard but the distribution's is not, so another standard library may generate other
  // lines.
  std::mt19937_64 random(20240229);
  auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    // Both bounds are inclusive, hence size() - 1. The list must not be empty, as the subtraction
    // would wrap around. The result refers into the list, which has to outlive its use.
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  int disagreements = 0;
  // Stops after 20 disagreeing lines to keep the output readable; each can report up to two
  // failures, one per default pid setting.
  for (int i = 0; i < 60000 && disagreements < 20; ++i) {
    std::string line = pick(prefixes) + pick(stamps);
    const int shape = static_cast<int>(random() % 4);
    // About one line in four is a resumed one; the rest open a call.
    if (shape == 0) line += "<... " + pick(names) + " resumed>";
    else line += pick(names) + "(";
    const int count = static_cast<int>(random() % 6);
    for (int k = 0; k < count; ++k) line += pick(pieces);
    // The ending is drawn independently of the opening, so a resumed line can also end in
    // "<unfinished ...>". Cases 2 and 3 share the default, which gives about half the lines a
    // result and a tail.
    switch (random() % 4) {
      case 0:
        line += "<unfinished ...>";
        break;
      case 1:
        // One more random piece in place of an ending, which mostly leaves the call without a
        // result.
        line += pick(pieces);
        break;
      default:
        line += ") = " + pick(results) + pick(tails);
        break;
    }
    if (!Agree(line)) ++disagreements;
  }
  // A count of 20 here means the loop stopped early and more lines may disagree.
  EXPECT_EQ(disagreements, 0);
}

TEST(TraceLineScannerTest, ErrnoNamesAsThePatternFindsThem) {
  // Varies what surrounds the name: the blank before it (space, tab, carriage return, form feed),
  // what follows it, a sign without digits, lower case, and a "-1" that comes only after a
  // carriage return.
  const std::vector<std::string> results = {
      "-1 ENOENT (No such file or directory)", "-1 EBADF", "-1 E", "-1 EB", "-1 EBADF(x)", "-12 E_2 x", "- EBADF",
      "-1  EAGAIN\t(x)", "0", "?", "? ERESTARTSYS (To be restarted)", "-1 eBADF", "-1 E9", "  -1 ENOENT  ",
      "-1\rENOENT", "x\r-1 ENOENT", "-1 ENOENT\f", "-1\fENOENT", "", "-", "-1", "-1 ", "-1 ENOENT\v(x)"};
  for (const std::string& result : results) {
    SCOPED_TRACE(result);
    EXPECT_EQ(parseErrno(result), parseErrnoByPattern(result));
  }
  // Agreement alone would also hold if both functions returned nothing, so these two checks pin
  // actual values: the name without its explanation, and an empty string for a lone "E".
  EXPECT_EQ(parseErrno("-1 ENOENT (No such file or directory)"), "ENOENT");
  EXPECT_EQ(parseErrno("-1 E"), "");
}

}  // namespace
}  // namespace lumetra::tools::syscalltrace
