/*
 * Tests the stat parser first on made-up lines, then the reader on a live child process and on a
 * fake proc tree. The made-up lines share kFields, whose values differ at the positions that are
 * read, so a count that is off by one shows up as a wrong number. The child is followed through
 * running, ended but not reaped, and gone, and those steps must stay in that order.
 */
#include "quarv-engine/util/procstat/procstat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::util {
namespace {

// The fields after the name, as the kernel writes them: state S, parent 7,
// group 8, session 9, terminal 10, utime (14th) 140, stime 150, start time
// (22nd) 220.
constexpr const char* kFields = "S 7 8 9 10 11 12 13 14 15 16 140 150 16 17 18 19 20 21 220 23 24\n";

// A name may itself contain text that looks like fields: in '42 (a) S 1 2 (b) ' a parser stopping
// at the first ')' would read parent 1 instead of 7. The last row ends right after field 22, the
// last one needed.
TEST(ParseProcStat, CountsTheFieldsFromTheLastParenthesisOfTheName) {
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"a plain name", std::string("42 (sleep) ") + kFields},
      {"spaces and parentheses", std::string("42 (a) S 1 2 (b) ") + kFields},
      {"a closing parenthesis last", std::string("42 (x)) ") + kFields},
      {"a line feed", std::string("42 (two\nlines) ") + kFields},
      {"an empty name", std::string("42 () ") + kFields},
      {"no line feed at the end", std::string("42 (sleep) S 7 8 9 10 11 12 13 14 15 16 140 150 16 17 18 19 20 21 220")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = ParseProcStat(c.line);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->parent, 7);
    EXPECT_EQ(s->group, 8);
    EXPECT_EQ(s->session, 9);
    EXPECT_EQ(s->terminal, 10);
    EXPECT_EQ(s->user_ticks, 140u);
    EXPECT_EQ(s->system_ticks, 150u);
    EXPECT_EQ(s->start_ticks, 220u);
    EXPECT_TRUE(s->Runs());
  }
}

// Each line breaks one thing: missing parentheses, too few fields, a state of two letters, or a
// number that is not wholly digits. The start time is unsigned, so '-1' is refused, and the last
// value overflows 64 bits.
TEST(ParseProcStat, RefusesWhatIsNotAStatLine) {
  const char* lines[] = {
      "",
      "42 sleep S 7 8",
      "42 (sleep S 7 8 9 10 11 12 13 14 15 16 140 15 16 17 18 19 20 21 220",
      "42 (sleep) S 7 8 9 10 11 12 13 14 15 16 140 18 19 20 21",
      "42 (sleep) S 7 8 9 10 11 12 13 14 15 16 140 15 16 17 18 19 20 21  ",
      "42 (sleep) S 7 8 9 x 11 12 13 14 15 16 140 15 16 17 18 19 20 21 220",
      "42 (sleep) SS 7 8 9 10 11 12 13 14 15 16 140 15 16 17 18 19 20 21 220",
      "42 (sleep) S x 8 9 10 11 12 13 14 15 16 140 15 16 17 18 19 20 21 220",
      "42 (sleep) S 7 8 9 10 11 12 13 14 15 16 14x 15 16 17 18 19 20 21 220",
      "42 (sleep) S 7 8 9 10 11 12 13 14 15 16 140 15 16 17 18 19 20 21 -1",
      "42 (sleep) S 7 8 9 10 11 12 13 14 15 16 140 15 16 17 18 19 20 21 99999999999999999999999",
  };
  for (const char* line : lines) EXPECT_FALSE(ParseProcStat(line).has_value()) << line;
}

TEST(ParseProcStat, AnEndedProcessDoesNotRun) {
  for (const char state : {'Z', 'X'}) {
    // Skipping the first character of kFields drops its 'S', so the state under test takes that
    // place.
    const auto s = ParseProcStat(std::string("42 (sleep) ") + state + (kFields + 1));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, state);
    EXPECT_FALSE(s->Runs());
  }
}

// A child whose name is made to look like the fields that follow it.
TEST(ReadProcStat, ReadsTheKernelsLineOfAChildNamedLikeItsFields) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, ") Z 1 1 (", 0, 0, 0);
    ::setpgid(0, 0);
    // The child must never return into the test runner, so it waits here until it is killed.
    for (;;) ::pause();
  }
  // The name and group are the child's own once it has set them.
  std::optional<ProcStat> s;
  // The child sets its name before its group, so seeing the new group means the name is in place
  // too. The wait is bounded at 2000 rounds of 5 ms, about ten seconds.
  for (int i = 0; i < 2000; ++i) {
    s = ReadProcStat(child);
    if (s && s->group == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->parent, ::getpid());
  EXPECT_EQ(s->group, child);
  EXPECT_EQ(s->session, ::getsid(0));
  EXPECT_TRUE(s->Runs());
  EXPECT_TRUE(ProcessRuns(child));
  const auto again = ReadProcStat(child);
  ASSERT_TRUE(again.has_value());
  // The start time must not change between reads, since together with the id it identifies the
  // process.
  EXPECT_EQ(again->start_ticks, s->start_ticks);
  const auto self = ReadProcStat(::getpid());
  ASSERT_TRUE(self.has_value());
  // The parent started no later than its child; equality is allowed because ticks are coarse.
  EXPECT_LE(self->start_ticks, s->start_ticks);

  // Ended and not yet reaped: there, but not running.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the zombie in place, so its stat line can still be read.
  // The waitpid below then reaps it, and the entry disappears.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const auto ended = ReadProcStat(child);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->state, 'Z');
  EXPECT_FALSE(ProcessRuns(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ReadProcStat(child).has_value());
  EXPECT_FALSE(ProcessRuns(child));
}

TEST(ReadProcStat, ReadsUnderTheRootItIsGivenAndFollowsNoLink) {
  testsupport::TempDir root;
  root.Write("5/stat", std::string("5 (fake) ") + kFields);
  const auto s = ReadProcStat(5, root.path());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->parent, 7);
  ASSERT_EQ(::mkdir((root.path() + "/6").c_str(), 0700), 0);
  // The link points to a stat file that was just read successfully, so only the refusal to follow
  // links can make this read fail.
  ASSERT_EQ(::symlink((root.path() + "/5/stat").c_str(), (root.path() + "/6/stat").c_str()), 0);
  EXPECT_FALSE(ReadProcStat(6, root.path()).has_value());
  // The line would parse if it were read whole, but it is longer than the 4096-byte buffer, and a
  // full buffer is refused instead of parsing a cut line.
  root.Write("7/stat", std::string(5000, 'x') + " (fake) " + kFields);
  EXPECT_FALSE(ReadProcStat(7, root.path()).has_value());
  EXPECT_FALSE(ReadProcStat(0, root.path()).has_value());
  EXPECT_FALSE(ReadProcStat(-1).has_value());
}

}  // namespace
}  // namespace lumetra::util
