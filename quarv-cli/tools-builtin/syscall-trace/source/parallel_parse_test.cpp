#include "quarv-cli/tools-builtin/syscall-trace/source/parallel_parse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace lumetra::tools::syscalltrace {
namespace {

// One call as the table holds it.
using Call = std::tuple<int64_t, int64_t, std::string, std::string, std::string, std::string, bool, int64_t>;

Call CallOf(const TraceEventView& e) {
  return {e.timestampUS,        e.pid,          std::string(e.syscall), std::string(e.args), std::string(e.result),
          std::string(e.errno_), e.hasDuration, e.durationUS};
}

struct Outcome {
  std::vector<Call> calls;
  std::string report;
  std::string err;
};

class ParallelParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("parallel-parse-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  TraceInputFile Write(const std::string& name, const std::string& text, int64_t pid = 0, bool hasPID = false) {
    const std::string path = (root_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return {path, pid, hasPID};
  }

  // The one-thread parse of every file, its calls stably sorted by time,
  // pid and name: what the table must hold.
  static Outcome Sequential(const std::vector<TraceInputFile>& inputs) {
    Outcome o;
    ParseTraceStats stats;
    for (const TraceInputFile& input : inputs) {
      std::ifstream in(input.path, std::ios::binary);
      LineScanner lines(in);
      Error err = collectTraceEvents(lines, stats, input.path, input.defaultPID, input.hasDefaultPID,
                                     [&o](TraceEvent&& e) {
                                       o.calls.push_back(CallOf({e.timestampUS, e.pid, e.syscall, e.args, e.durationUS,
                                                                 e.hasDuration, e.result, e.errno_}));
                                       return Error();
                                     });
      if (err) {
        o.err = err->Text();
        return o;
      }
    }
    std::stable_sort(o.calls.begin(), o.calls.end(), [](const Call& a, const Call& b) {
      return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
             std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });
    std::ostringstream report;
    stats.report(report);
    o.report = report.str();
    return o;
  }

  static Outcome Parallel(const std::vector<TraceInputFile>& inputs, size_t chunkBytes, unsigned threads) {
    Outcome o;
    ParseTraceStats stats;
    SortedTraceRows rows;
    TraceParseOptions options;
    options.chunkBytes = chunkBytes;
    options.threads = threads;
    if (Error err = parseTraceInputs(inputs, options, stats, rows)) {
      o.err = err->Text();
      return o;
    }
    EXPECT_FALSE(rows.Visit(threads, [&o](const TraceEventView& e) {
      o.calls.push_back(CallOf(e));
      return Error();
    }));
    EXPECT_EQ(rows.size(), o.calls.size());
    std::ostringstream report;
    stats.report(report);
    o.report = report.str();
    return o;
  }

  // Every chunk size and thread count gives the one-thread outcome.
  void ExpectSameAsSequential(const std::vector<TraceInputFile>& inputs) {
    const Outcome want = Sequential(inputs);
    for (const size_t chunkBytes : {size_t{1}, size_t{5}, size_t{23}, size_t{64}, size_t{1} << 20}) {
      for (const unsigned threads : {1U, 3U}) {
        const Outcome got = Parallel(inputs, chunkBytes, threads);
        EXPECT_EQ(got.err, want.err) << "chunk " << chunkBytes << " threads " << threads;
        EXPECT_EQ(got.report, want.report) << "chunk " << chunkBytes << " threads " << threads;
        EXPECT_TRUE(got.calls == want.calls) << "chunk " << chunkBytes << " threads " << threads << ": "
                                             << got.calls.size() << " calls, want " << want.calls.size();
      }
    }
  }

  fs::path root_;
};

// Pairs of unfinished and resumed lines, failures and their line numbers,
// across chunk boundaries anywhere in a line.
TEST_F(ParallelParseTest, ChunksGiveTheOneThreadOutcome) {
  const std::vector<std::string> texts = {
      // A pair split by other processes' lines, and equal calls in input order.
      "10 5.000001 read(3, <unfinished ...>\n"
      "11 5.000002 getpid() = 11 <0.000001>\n"
      "11 5.000002 getpid() = 12\n"
      "+++ exited with 0 +++\n"
      "10 5.000003 <... read resumed>\"abc\", 3) = 3 <0.000010>\n"
      "11 4.5 openat(AT_FDCWD, \"/x\", O_RDONLY) = -1 ENOENT (No such file or directory) <0.000002>\n",
      // A replaced unfinished call, an unmatched resumed one, a mismatched
      // name and a call left unfinished at the end.
      "1 1.0 read(3, <unfinished ...>\n"
      "1 1.5 write(1, <unfinished ...>\n"
      "2 1.6 <... close resumed>) = 0\n"
      "1 1.7 <... read resumed>) = 1\n"
      "garbage\n"
      "3 2.0 futex(0x1, FUTEX_WAIT <unfinished ...>\n",
      // Carriage returns, blank lines and no final line feed.
      "1 3.0 getpid() = 1\r\n\r\n\n[pid 7] 2.0 getuid() = 0 <0.5>\r\n1 1.0 x(",
      // More than ten failures, so that only the first are listed.
      std::string(12, '\n') + "1 1.0 getpid() = 1\n" + std::string(3, '\n'),
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ExpectSameAsSequential({Write("R", text)});
  }
}

// Files keep their own pending calls, line numbers and default pids.
TEST_F(ParallelParseTest, FilesAreSettledOneAfterAnother) {
  std::vector<TraceInputFile> inputs = {
      Write("R", "1 1.0 read(3, <unfinished ...>\nbad line\n1 2.0 getpid() = 1\n"),
      Write("R.5", "1.5 <... read resumed>) = 1\n0.5 close(3) = 0\n1.0 read(4, <unfinished ...>\n", 5, true),
      Write("R.6", "nothing\n6 0.5 close(3) = 0\n1.0 <... read resumed>) = 1", 6, true),
  };
  ExpectSameAsSequential(inputs);
  const Outcome got = Parallel(inputs, 3, 2);
  EXPECT_NE(got.report.find("R.5:3: unfinished syscall did not resume"), std::string::npos) << got.report;
  EXPECT_NE(got.report.find("R.6:1: line did not match syscall format: nothing"), std::string::npos) << got.report;
}

// Many chunks and threads over a generated trace with every kind of line.
TEST_F(ParallelParseTest, GeneratedTraceGivesTheOneThreadOutcome) {
  std::string text;
  uint32_t state = 12345;
  const auto next = [&state] { return state = state * 1103515245U + 12345U, (state >> 16) % 1000; };
  for (int i = 0; i < 4000; ++i) {
    const unsigned pid = 1 + next() % 4, ts = next() % 50, kind = next() % 10;
    const std::string head = std::to_string(pid) + " 1." + std::to_string(ts) + " ";
    if (kind < 5) {
      text += head + (next() % 2 ? "read" : "write") + "(3, \"" + std::to_string(i) + "\") = 1 <0.000001>\n";
    } else if (kind < 7) {
      text += head + "read(3, <unfinished ...>\n";
    } else if (kind < 9) {
      text += std::to_string(pid) + " 1.99 <... read resumed>\"" + std::to_string(i) + "\") = -1 EINTR (x)\n";
    } else {
      text += "--- SIGCHLD ---\n";
    }
  }
  std::vector<TraceInputFile> inputs = {Write("R", text)};
  const Outcome want = Sequential(inputs);
  ASSERT_GT(want.calls.size(), 2000u);
  for (const size_t chunkBytes : {size_t{97}, size_t{4096}}) {
    const Outcome got = Parallel(inputs, chunkBytes, 4);
    EXPECT_EQ(got.report, want.report) << chunkBytes;
    EXPECT_TRUE(got.calls == want.calls) << chunkBytes;
  }
}

// A file that is not a regular one (a pipe) is read in one stream and cut
// into chunks at line feeds, with the same outcome.
TEST_F(ParallelParseTest, PipeGivesTheOneThreadOutcome) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += std::to_string(1 + i % 2) + " 1." + std::to_string(i % 17) + (i % 9 == 0 ? " read(3, <unfinished ...>\n"
                                                                                     : " getpid() = 1\n");
    if (i % 9 == 4) text += std::to_string(1 + i % 2) + " <... read resumed>) = 0\r\n";
  }
  text += "1 9.0 close(3) = 0";
  const TraceInputFile input = Write("R", text);
  const Outcome want = Sequential({input});
  fs::remove(input.path);
  for (const size_t chunkBytes : {size_t{29}, size_t{4096}}) {
    ASSERT_EQ(::mkfifo(input.path.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(input.path, std::ios::binary) << text; });
    const Outcome got = Parallel({input}, chunkBytes, 3);
    writer.join();
    fs::remove(input.path);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.report, want.report) << chunkBytes;
    EXPECT_TRUE(got.calls == want.calls) << chunkBytes << ": " << got.calls.size() << " calls";
  }
}

// A line too long fails the parse in whichever chunk it lies, before a file
// after it that cannot be opened.
TEST_F(ParallelParseTest, OverlongLineFailsInAnyChunk) {
  const std::string good = "1 1.0 getpid() = 1\n";
  const std::string tooLong = "\n" + std::string(LineScanner::kMaxLine + 1, 'x');
  const std::string longest = "\n" + std::string(LineScanner::kMaxLine, 'x') + "\n";
  const std::string expected = "trace line longer than " + std::to_string(LineScanner::kMaxLine) + " bytes";
  for (const size_t chunkBytes : {size_t{4093}, size_t{1} << 20}) {
    SCOPED_TRACE(chunkBytes);
    EXPECT_EQ(Parallel({Write("R", good + good + tooLong + "\n" + good)}, chunkBytes, 2).err, expected);
    EXPECT_EQ(Parallel({Write("R", good + tooLong)}, chunkBytes, 2).err, expected);
    EXPECT_EQ(Parallel({Write("R", good + tooLong + "\r\n")}, chunkBytes, 2).err, expected);
    const Outcome fits = Parallel({Write("R", good + longest + good)}, chunkBytes, 2);
    EXPECT_EQ(fits.err, "");
    EXPECT_EQ(fits.calls.size(), 2u);
    EXPECT_EQ(Parallel({Write("R", good + tooLong), {(root_ / "missing").string(), 0, false}}, chunkBytes, 2).err,
              expected);
  }
  const Outcome missing = Parallel({Write("R", good), {(root_ / "missing").string(), 0, false}}, 7, 2);
  EXPECT_EQ(missing.err, "open " + (root_ / "missing").string() + ": No such file or directory");
}

// The texts outside ASCII are checked in input order; of a failed parse,
// only those of the whole batches before the failure.
TEST_F(ParallelParseTest, TextsOutsideASCIIAreCheckedInInputOrder) {
  const std::string good = "1 1.0 getpid() = 1\n";
  const std::string text = "2 9.0 read(3, \"\xc3\xa9\") = 1\n" + good + "1 0.5 read(3, <unfinished ...>\n" + good +
                           "1 <... read resumed>\"\xe2\x82\xac\") = 1\n" + "3 0.1 write(1, \"\xf0\x9f\x99\x82\") = 4\n";
  for (const size_t chunkBytes : {size_t{3}, size_t{1} << 20}) {
    std::vector<std::string> seen;
    ParseTraceStats stats;
    SortedTraceRows rows;
    TraceParseOptions options;
    options.chunkBytes = chunkBytes;
    options.threads = 3;
    options.checkTexts = [&seen](const TraceEventView& e) {
      seen.emplace_back(e.args);
      return seen.size() == 2 ? errors::New("refused") : Error();
    };
    Error err = parseTraceInputs({Write("R", text)}, options, stats, rows);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "refused");
    EXPECT_EQ(seen, (std::vector<std::string>{"3, \"\xc3\xa9\"", "3, \"\xe2\x82\xac\""})) << chunkBytes;
  }

  // A call outside ASCII is checked when the parse fails after a whole batch
  // of calls following it, and not otherwise.
  const std::string tooLong = std::string(LineScanner::kMaxLine + 1, 'x') + "\n";
  const std::string odd = "1 1.0 read(3, \"\xc3\xa9\") = 1\n";
  for (const auto& [before, after, checked] : std::vector<std::tuple<int, int, bool>>{
           {0, 3, true}, {1, 2, true}, {3, 0, true}, {4, 0, false}, {0, 2, false}, {4, 3, true}}) {
    std::string trace;
    for (int i = 0; i < before; ++i) trace += good;
    trace += odd;
    for (int i = 0; i < after; ++i) trace += good;
    trace += tooLong;
    int seen = 0;
    ParseTraceStats stats;
    SortedTraceRows rows;
    TraceParseOptions options;
    options.chunkBytes = 4093;
    options.threads = 2;
    options.checkBatch = 4;
    options.checkTexts = [&seen](const TraceEventView&) { return ++seen, Error(); };
    Error err = parseTraceInputs({Write("R", trace)}, options, stats, rows);
    ASSERT_TRUE(err);
    EXPECT_EQ(seen, checked ? 1 : 0) << before << " before, " << after << " after";
  }
}

// The rows given many at a time are the rows given one by one, in batches
// that follow each other; a failing batch ends the visit with its failure.
TEST_F(ParallelParseTest, BatchesHoldTheRowsInOrderAndAFailureEndsThem) {
  std::string text;
  for (int i = 0; i < 80000; ++i) {
    // Times out of order, some calls without a duration or with an errno.
    const int t = (i * 7919) % 80000;
    text += std::to_string(1000 + i % 5) + " 1700000000." + std::string(6 - std::to_string(t % 1000000).size(), '0') +
            std::to_string(t % 1000000) + (i % 3 == 0 ? " openat(AT_FDCWD, \"/x\", O_RDONLY) = -1 ENOENT (nope)"
                                                        : " read(3, \"ab\", 2) = 2") +
            (i % 4 == 0 ? "\n" : " <0.000004>\n");
  }
  const std::vector<TraceInputFile> inputs = {Write("trace", text)};
  for (const unsigned threads : {1U, 4U}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const Outcome want = Parallel(inputs, size_t{64} << 10, threads);
    ASSERT_EQ(want.calls.size(), 80000U);
    ParseTraceStats stats;
    SortedTraceRows rows;
    TraceParseOptions options;
    options.chunkBytes = size_t{64} << 10;
    options.threads = threads;
    ASSERT_FALSE(parseTraceInputs(inputs, options, stats, rows));
    std::vector<Call> got;
    size_t batches = 0;
    EXPECT_FALSE(rows.VisitBatches(threads, [&](std::span<const TraceEventView> batch) {
      ++batches;
      EXPECT_FALSE(batch.empty());
      for (const TraceEventView& e : batch) got.push_back(CallOf(e));
      return Error();
    }));
    EXPECT_GT(batches, 1U);
    EXPECT_TRUE(got == want.calls) << got.size() << " calls, want " << want.calls.size();
    size_t calls = 0;
    const Error failed = rows.VisitBatches(threads, [&calls](std::span<const TraceEventView>) -> Error {
      return ++calls == 2 ? errors::New("stop here") : Error();
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Text(), "stop here");
    EXPECT_EQ(calls, 2U);
  }
}

}  // namespace
}  // namespace lumetra::tools::syscalltrace
