/*
 * Drives the logging library from its public calls down to the bytes that reach a file. The
 * LoggerTest cases open a log file in a temporary directory, build loggers or queued sinks that
 * write to it, and then compare the text read back with what was logged and, in many cases, with
 * what a hook recorded. The cases at the start check level names and the opening of log files. The
 * queued sink cases add threads, a forked child and a pipe that nobody reads, and the last case
 * checks the text format alone. Tests that change the process output or the time zone do so for
 * their own length, because both are shared by the whole process.
 */
#include "quarv-engine/logging/logger.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "quarv-engine/logging/jsonlines.h"
#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/logging/test_support.h"

namespace lumetra::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace lumetra::logging::testing;

TEST(LevelTest, WrittenNames) {
  const std::vector<std::pair<uint32_t, std::string_view>> cases = {
      {0, "panic"}, {1, "fatal"}, {2, "error"}, {3, "warning"}, {4, "info"},
      {5, "debug"}, {6, "trace"}, {7, "unknown"}, {1000, "unknown"},
  };
  // Level has a fixed underlying type, so casting 7 or 1000 is well defined although no enumerator
  // has that value, and LevelString has to answer for it.
  for (const auto& [n, name] : cases) EXPECT_EQ(LevelString(static_cast<Level>(n)), name) << n;
}

TEST(LevelTest, ConfigurationNames) {
  // The two name sets differ at one level: LevelString writes "warning" but a configuration says
  // "warn", so a written name cannot always be parsed back. Case and blanks count too.
  const std::vector<std::pair<std::string, std::optional<Level>>> cases = {
      {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
      {"warn", Level::Warn},   {"info", Level::Info},   {"debug", Level::Debug},
      {"trace", Level::Trace}, {"warning", std::nullopt}, {"WARN", std::nullopt},
      {"Info", std::nullopt},  {"", std::nullopt},      {" info", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevelName(name), want) << "'" << name << "'";
}

// Root opening a log in another user's folder appends to no file of
// anyone else's that the user linked there: a link at the log's name, a
// link for its folder, or a second name of a root-only file.
TEST(LogFileOpen, RootAppendsThroughNoLinkOfAnotherUser) {
  // Giving folders and links to another user takes root's rights, so without them the situation
  // cannot be built at all.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root opening a log in another user's folder";
  constexpr uid_t kUser = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string root_only = dir / "root-only";
  ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
  const std::string secret = root_only + "/out.log";
  WriteFile(secret, "root's\n");
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> plant;  // in the user's folder
  };
  // Root makes the link, so its owner has to be changed afterwards. lchown changes the link
  // itself; chown would follow it and hand the target to the user. A failed ASSERT here leaves
  // just the lambda, not the test.
  const auto owned_link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), kUser, kUser), 0);
  };
  const std::vector<Case> cases = {
      {"link at the log", [&](const std::string& f) { owned_link(secret, f + "/logs/out.log"); }},
      {"link for the folder", [&](const std::string& f) {
         // symlink() fails if the name exists, so the empty folder goes first. The log's own name
         // is then no link; the link is one step up the path.
         ASSERT_EQ(::rmdir((f + "/logs").c_str()), 0);
         owned_link(root_only, f + "/logs");
       }},
      {"second name", [&](const std::string& f) {
         // A hard link leaves no symbolic link on the path to notice: this name is the same
         // root-owned file as the secret, whose link count is now 2.
         ASSERT_EQ(::link(secret.c_str(), (f + "/logs/out.log").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the vector numbers the folders user-0 to user-2, so no case meets what
    // another planted. This works because c is a reference to the element, not a copy.
    const std::string folder = dir / (std::string("user-") + std::to_string(&c - cases.data()));
    // Parent first: mkdir makes one directory and fails if the one above it is missing.
    for (const std::string& d : {folder, folder + "/logs"}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      ASSERT_EQ(::chown(d.c_str(), kUser, kUser), 0);
    }
    c.plant(folder);
    auto f = LogFile::Open(folder + "/logs/out.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Reached when the open was not refused. Writing then lets the last check show whether the
    // text landed in the root-only file.
    if (f.ok()) {
      EXPECT_EQ((*f)->Write("planted\n"), nullptr);
    }
    EXPECT_FALSE(f.ok()) << "opened the root-only file through the user's " << c.name;
    EXPECT_EQ(ReadFile(secret), "root's\n");
  }
}

// googletest makes a new fixture object for each test, so tests share neither directory nor file.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = LogFile::Open(dir_ / "out.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use file_
    // without checking it.
    ASSERT_TRUE(f.ok());
    file_ = *f;
  }
  // Reads the whole file anew by its path, so it shows what has reached the file by now, and
  // counts taken late in a test include the lines of its earlier steps.
  std::string Output() { return ReadFile(dir_ / "out.log"); }

  // Declared before file_ because members are destroyed in reverse order: the fixture lets go of
  // the file before its directory.
  TempDir dir_;
  std::shared_ptr<LogFile> file_;
};

TEST_F(LoggerTest, LevelDecidesWhatIsEmittedAndFired) {
  for (Level set : kAllLevels) {
    auto hook = std::make_shared<RecordingHook>();
    auto logger = Logger::Create(std::make_shared<TextFormatter>(), set, OutputTo(file_));
    logger->AddHook(hook);
    // Log() with Panic or Fatal just logs; throwing and exiting belong to Panic() and Fatal().
    // That is why the loop can run through all seven levels.
    for (Level at : kAllLevels) logger->Log(at, "m");
    std::vector<Level> fired;
    for (const auto& e : hook->Entries()) fired.push_back(e.level);
    std::vector<Level> want;
    for (Level at : kAllLevels)
      if (static_cast<uint32_t>(at) <= static_cast<uint32_t>(set)) want.push_back(at);
    EXPECT_EQ(fired, want) << "level " << LevelString(set);
  }
  // One written line per fired entry: 1 + 2 + ... + 7.
  EXPECT_EQ(Lines(Output()).size(), 28u);
}

TEST_F(LoggerTest, HooksSeeOnlyTheirLevelsWithFieldsAndTime) {
  auto warn_only = std::make_shared<RecordingHook>(std::vector<Level>{Level::Warn});
  // Trace lets everything through the logger, so it is the hook's own level list that keeps the
  // info entry from it.
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Trace, OutputTo(file_));
  logger->AddHook(warn_only);
  auto before = std::chrono::system_clock::now();
  logger->WithField("runID", "r-1").Info("not for the hook");
  logger->WithField("runID", "r-1").WithField("n", 3).Warn("for the hook");
  auto after = std::chrono::system_clock::now();

  auto got = warn_only->Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "for the hook");
  EXPECT_EQ(got[0].level, Level::Warn);
  EXPECT_EQ(got[0].data.at("runID"), "r-1");
  EXPECT_EQ(got[0].data.at("n"), 3);
  EXPECT_GE(got[0].time, before);
  EXPECT_LE(got[0].time, after);
}

TEST_F(LoggerTest, HeldEntriesWaitInOrderWithTheirTimesUntilEmittedOrAWarning) {
  auto hook = std::make_shared<RecordingHook>();
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Trace, OutputTo(file_));
  logger->AddHook(hook);
  auto messages = [&] {
    std::vector<std::string> m;
    for (const auto& e : hook->Entries()) m.push_back(e.message);
    return m;
  };
  std::chrono::system_clock::time_point logged;
  {
    HeldEntries held;
    logger->WithField("n", 1).Info("one");
    // Taken after "one" was logged and before the pause below. Had the entry been stamped when it
    // was emitted, its time would be at least 2 ms later than this and the check on entries[1]
    // would fail.
    logged = std::chrono::system_clock::now();
    logger->Debug("two");
    {
      // A second holder on the thread holds nothing itself.
      HeldEntries inner;
      // Goes to the outer set. The end of inner must neither emit it nor end the holding, which
      // the two checks after the block show.
      logger->Trace("three");
    }
    EXPECT_EQ(Output(), "");
    EXPECT_TRUE(messages().empty());
    // Other threads are not held back.
    std::thread([&] { logger->Info("other"); }).join();
    EXPECT_THAT(messages(), ElementsAre("other"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logger->Warn("four");
    // "other" comes first since its thread held nothing; the warning then pushes out the three
    // held entries before itself.
    EXPECT_THAT(messages(), ElementsAre("other", "one", "two", "three", "four"));
    // The warning ended the holding.
    logger->Info("five");
    EXPECT_THAT(messages(), ElementsAre("other", "one", "two", "three", "four", "five"));
  }
  auto entries = hook->Entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_LE(entries[1].time, logged);  // "one" has the time it was logged at
  EXPECT_EQ(entries[1].data.at("n"), 1);
  auto lines = Lines(Output());
  ASSERT_EQ(lines.size(), 6u);
  const std::vector<std::string> order = {"other", "one", "two", "three", "four", "five"};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_THAT(lines[i], HasSubstr("msg=" + order[i])) << i;

  // Emitted on demand, and at the holder's end for what came after.
  {
    HeldEntries held;
    logger->Info("six");
    EmitHeldEntries();
    EXPECT_EQ(messages().back(), "six");
    // EmitHeldEntries() ended the holding although held is still in scope, so this entry goes out
    // at once.
    logger->Info("seven");
    EXPECT_EQ(messages().back(), "seven");
    EmitHeldEntries();  // nothing held: nothing happens
  }
  {
    // The earlier sets are gone, so the thread can hold again. This time nothing but the
    // destructor emits the entry, hence "seven" is still the last one inside the block.
    HeldEntries held;
    logger->Info("eight");
    EXPECT_EQ(messages().back(), "seven");
  }
  EXPECT_EQ(messages().back(), "eight");
  // Six lines from the first part and three from the two blocks after it.
  EXPECT_EQ(Lines(Output()).size(), 9u);
}

// The mask sees the message and every text among the field values, nested
// ones too, before the line is written and any hook fires; keys and values
// of other kinds stay.
TEST_F(LoggerTest, TextMaskAppliesToTheOutputAndEveryHookAlike) {
  auto hook = std::make_shared<RecordingHook>();
  auto logger = Logger::Create(std::make_shared<JSONLinesFormatter>(), Level::Trace, OutputTo(file_));
  logger->AddHook(hook);
  logger->SetTextMask([](std::string t) {
    // Searching again from the place of the replacement ends, because "#" can never form a new
    // "tok".
    for (size_t at = t.find("tok"); at != std::string::npos; at = t.find("tok", at)) t.replace(at, 3, "#");
    return t;
  });
  // The outer key and an inner key equal the masked word on purpose, to show that keys stay.
  // nlohmann reads a list of pairs that start with a string as an object, and the three-element
  // list as an array.
  logger->WithField("tok", FieldValue{{"list", {"a tok", 3, true}}, {"tok", "tok"}})
      .WithField("n", 7)
      .Warn("the tok is here");
  auto got = hook->Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "the # is here");
  EXPECT_EQ(got[0].data.at("tok"), (FieldValue{{"list", {"a #", 3, true}}, {"tok", "#"}}));
  EXPECT_EQ(got[0].data.at("n"), 7);
  // Parses the whole file as one JSON value, which works while it holds a single line; it has to
  // come before the second entry is logged.
  auto line = nlohmann::json::parse(Output());
  EXPECT_EQ(line["message"], "the # is here");
  EXPECT_EQ(line["context"]["tok"], (nlohmann::json{{"list", {"a #", 3, true}}, {"tok", "#"}}));
  // Without a mask entries go as they are.
  logger->SetTextMask(nullptr);
  logger->Info("tok");
  EXPECT_EQ(hook->Entries().back().message, "tok");
}

TEST_F(LoggerTest, FailingHookIsReportedAndTheEntryStillWritten) {
  auto hook = std::make_shared<RecordingHook>(std::vector<Level>{kAllLevels.begin(), kAllLevels.end()},
                                              errors::New("disk on fire"));
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  logger->AddHook(hook);
  ::testing::internal::CaptureStderr();
  logger->Info("still here");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Compared in full: one failed hook gives one report, and the entry itself goes to the file, not
  // to standard error.
  EXPECT_EQ(err, "Failed to fire hook: disk on fire\n");
  EXPECT_THAT(Output(), HasSubstr("msg=\"still here\""));
}

TEST_F(LoggerTest, FieldsAccumulateWithoutChangingTheParent) {
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  auto call = logger->WithFields({{"rpcID", "u-1"}, {"method", "/quarv.Quarv/GetVersion"}});
  auto with_client = call.WithField("client", "127.0.0.1:5000");
  EXPECT_EQ(call.Data().size(), 2u);
  EXPECT_EQ(with_client.Data().size(), 3u);
  // Setting a key that exists replaces its value in the new logger, "u-1" by "u-2" here, and
  // with_client keeps its own.
  EXPECT_EQ(with_client.WithField("rpcID", "u-2").Data().at("rpcID"), "u-2");
  EXPECT_EQ(with_client.WithError(errors::New("boom")).Data().at("error"), "boom");
  // No error still sets the field, with a JSON null, instead of leaving it out.
  EXPECT_TRUE(with_client.WithError(nullptr).Data().at("error").is_null());
  EXPECT_EQ(with_client.GetLogger(), logger);
}

// Copies of a logger share its fields; an entry logged through a temporary
// takes the temporary's fields, and never those of a logger still in use.
TEST_F(LoggerTest, EntriesFromTemporariesAndCopiesCarryTheirFields) {
  auto hook = std::make_shared<RecordingHook>();
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  logger->AddHook(hook);
  const FieldLogger base = logger->WithFields({{"runID", "r-1"}, {"n", 1}});
  FieldLogger copy = base;
  // std::move selects the && overload, which may hand the fields on. It must copy them here, or
  // base would log without them below.
  std::move(copy).Info("moved copy");  // `base` still shares the fields
  base.WithField("n", 2).Info("temporary");
  FieldLogger alone = base.WithField("step", "s");
  std::move(alone).Warnf("alone {}", 3);  // no other holder: the fields are handed on
  base.Info("base");
  // The given fields win over those already there: n turns from 1 to 5, runID stays.
  base.WithFields(Fields{{"n", 5}, {"extra", true}}).Info("with");
  logger->WithFields(Fields{{"k", "v"}}).Debug("below the level");

  auto got = hook->Entries();
  // Six calls but five entries, since the debug one is below the logger's level.
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::pair<std::string, Fields>> want = {
      {"moved copy", {{"runID", "r-1"}, {"n", 1}}},
      {"temporary", {{"runID", "r-1"}, {"n", 2}}},
      {"alone 3", {{"runID", "r-1"}, {"n", 1}, {"step", "s"}}},
      {"base", {{"runID", "r-1"}, {"n", 1}}},
      {"with", {{"runID", "r-1"}, {"n", 5}, {"extra", true}}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].message, want[i].first);
    EXPECT_EQ(got[i].data, want[i].second) << want[i].first;
  }
  EXPECT_EQ(base.Data(), (Fields{{"runID", "r-1"}, {"n", 1}}));
  EXPECT_THAT(Lines(Output()), ElementsAre(HasSubstr("msg=\"moved copy\" n=1 runID=r-1"),
                                           HasSubstr("msg=temporary n=2 runID=r-1"),
                                           HasSubstr("level=warning msg=\"alone 3\" n=1 runID=r-1 step=s"),
                                           HasSubstr("msg=base n=1 runID=r-1"),
                                           HasSubstr("msg=with extra=true n=5 runID=r-1")));
}

// The last hook of an entry's level gets the entry itself; the others, and
// the written line, see the same entry.
TEST_F(LoggerTest, LastHookOfALevelOwnsTheEntry) {
  struct Hand : Hook {
    explicit Hand(std::vector<Level> l) : levels(std::move(l)) {}
    std::vector<Level> Levels() const override { return levels; }
    Error Fire(const Entry& e) override {
      seen.push_back("copy " + e.message + " " + e.data.at("k").get<std::string>());
      return nullptr;
    }
    Error FireOwned(Entry&& e) override {
      // Really takes the entry, as a hook that keeps entries would. If the logger built its line
      // from the entry after this, message and fields could be missing from the output checked at
      // the end.
      Entry kept = std::move(e);
      seen.push_back("owned " + kept.message + " " + kept.data.at("k").get<std::string>());
      return nullptr;
    }
    std::vector<Level> levels;
    std::vector<std::string> seen;
  };
  auto all = std::make_shared<Hand>(std::vector<Level>{kAllLevels.begin(), kAllLevels.end()});
  auto warn = std::make_shared<Hand>(std::vector<Level>{Level::Warn});
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  logger->AddHook(all);
  logger->AddHook(warn);
  logger->WithField("k", "a").Info("info");
  logger->WithField("k", "b").Warn("warn");
  // The last hook is found per level. For info, all is the only one and owns the entry; for warn,
  // the hook added second owns it and all gets the plain Fire.
  EXPECT_THAT(all->seen, ElementsAre("owned info a", "copy warn b"));
  EXPECT_THAT(warn->seen, ElementsAre("owned warn b"));
  EXPECT_THAT(Lines(Output()), ElementsAre(HasSubstr("msg=info k=a"), HasSubstr("msg=warn k=b")));
}

// Threads log through copies of one logger while hooks are added: every
// entry has its fields, and a hook sees every entry logged after it was added.
TEST_F(LoggerTest, HooksAddedWhileOtherThreadsLog) {
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  auto first = std::make_shared<RecordingHook>();
  logger->AddHook(first);
  const FieldLogger base = logger->WithField("runID", "r-1");
  constexpr int kThreads = 4, kEntries = 200;
  std::vector<std::shared_ptr<RecordingHook>> later(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds its own copy of base, and the copies share one field map, so WithField has
    // to leave that map untouched while other threads read it.
    threads.emplace_back([base, t] {
      for (int i = 0; i < kEntries; ++i) base.WithField("t", t).Info("entry");
    });
  }
  for (auto& h : later) {
    h = std::make_shared<RecordingHook>();
    logger->AddHook(h);
  }
  for (auto& th : threads) th.join();
  // Logged after all hooks are in and all threads are done, so even a hook added too late for the
  // threads' entries has one to show, and it is the last one for every hook. The total is 4 * 200
  // + 1 = 801.
  base.Info("after");
  auto all = first->Entries();
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEntries + 1));
  for (const auto& e : all) EXPECT_EQ(e.data.at("runID"), "r-1");
  for (const auto& h : later) {
    auto seen = h->Entries();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().message, "after");
    EXPECT_LE(seen.size(), all.size());
  }
  EXPECT_EQ(Lines(Output()).size(), all.size());
}

TEST_F(LoggerTest, FormattedCalls) {
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  logger->Infof("started {} of {}", 2, 5);
  // Below the level, so logf returns before it formats anything.
  logger->Debugf("hidden {}", 1);
  logger->WithField("k", "v").Warnf("{}%", 50);
  auto lines = Lines(Output());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=info msg=\"started 2 of 5\""));
  EXPECT_THAT(lines[1], HasSubstr("level=warning msg=\"50%\" k=v"));
}

TEST_F(LoggerTest, FatalLogsThenExitsWithOne) {
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  std::vector<int> exits;
  // Stands in for std::exit, which would end the test program. As it returns, Fatal returns as
  // well and the test can go on.
  logger->SetExitFunc([&](int code) { exits.push_back(code); });
  logger->WithField("why", "config").Fatal("cannot go on");
  EXPECT_THAT(exits, ElementsAre(1));
  EXPECT_THAT(Output(), HasSubstr("level=fatal msg=\"cannot go on\" why=config"));

  // Below the level nothing is written, but the process still ends.
  logger->SetLevel(Level::Panic);
  // Fatal is 1 and the level is now 0, so Log drops the entry, but Exit is called without a look
  // at the level.
  logger->Fatalf("quiet {}", 1);
  EXPECT_THAT(exits, ElementsAre(1, 1));
  EXPECT_THAT(Output(), Not(HasSubstr("quiet")));
}

TEST_F(LoggerTest, PanicLogsThenThrows) {
  auto logger = Logger::Create(std::make_shared<TextFormatter>(), Level::Info, OutputTo(file_));
  EXPECT_THROW(logger->Panic("invariant broken"), PanicError);
  EXPECT_THAT(Output(), HasSubstr("level=panic msg=\"invariant broken\""));
}

TEST_F(LoggerTest, ProcessLoggerWritesThroughSpdlogDefault) {
  // With UTC the written times end in Z, as the pattern below expects.
  ScopedEnv tz("TZ", "UTC0");
  auto kept = SetLogOutputFile(dir_ / "process.log");
  ASSERT_TRUE(kept.ok()) << errors::TextOf(kept.error());
  ProcessLogger()->WithField("version", "1.2.3").Info("daemon started");
  spdlog::warn("from spdlog {}", 7);
  spdlog::info("plain");
  auto lines = Lines(ReadFile(dir_ / "process.log"));
  ASSERT_EQ(lines.size(), 3u);
  // MatchesRegex has to match the whole line, so nothing may follow the version field.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            R"(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z" )"
                            R"(level=info msg="daemon started" version=1\.2\.3)"));
  EXPECT_THAT(lines[1], HasSubstr(" level=warning msg=\"from spdlog 7\""));
  EXPECT_THAT(lines[2], HasSubstr(" level=info msg=plain"));
  // Puts the process output back to standard error for whatever runs next in this process.
  SetLogOutputStderr();
}

// Lines of many threads through a queued sink: all of them, each thread's
// in its order, and in the file as soon as flush() returns.
TEST_F(LoggerTest, QueuedSinkKeepsEveryLineInOrderAndFlushWaitsForTheWriter) {
  // 8 << 10 is 8192 bytes, far less than the 16001 lines take, so the logging threads have to wait
  // for the writer again and again.
  auto sink = internal::NewQueuedFileSink(file_, 8 << 10);
  spdlog::logger out("", sink);
  out.set_level(spdlog::level::trace);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out, t] {
      for (int n = 0; n < kLines; ++n) out.info("t{} n{}", t, n);
    });
  }
  for (auto& th : threads) th.join();
  out.info("last line");
  out.flush();
  auto lines = Lines(Output());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_THAT(lines.back(), HasSubstr("msg=\"last line\""));
  // The number expected next from each thread. Lines of different threads may mix in any way, so
  // order is checked per thread.
  std::vector<int> next(kThreads, 0);
  const std::regex line(R"re(msg="t([0-9]+) n([0-9]+)")re");
  // Stops before the last line, which does not fit the pattern.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, line)) << lines[i];
    const int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[t]) << lines[i];
    ++next[t];
  }
  EXPECT_LE(internal::QueuedSinkHighWater(sink), size_t{8} << 10);
}

// A child made by fork() has no writer thread: what it logs goes straight
// to the file.
TEST_F(LoggerTest, QueuedSinkInAForkedChildWritesItsLinesItself) {
  auto sink = internal::NewQueuedFileSink(file_, 8 << 10);
  auto out = std::make_shared<spdlog::logger>("", sink);
  out->info("parent before");
  // Empties the buffer before the fork; a line still waiting there would be copied into the
  // child's memory too.
  out->flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit runs no destructors and there is no flush, so the line has to be in the file by the
    // time info() returns.
    out->info("child line");
    ::_exit(0);
  }
  int status = 0;
  // Waiting here fixes the order of the last two lines as well as collecting the exit status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  out->info("parent after");
  out->flush();
  auto lines = Lines(Output());
  ASSERT_EQ(lines.size(), 3u) << Output();
  EXPECT_THAT(lines[0], HasSubstr("msg=\"parent before\""));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"child line\""));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"parent after\""));
}

// A log that cannot be written (a pipe no one reads) stops the tasks that
// log once the buffer is full: the sink never holds more than its bound,
// and every line comes out, in order, once the file takes them again.
TEST_F(LoggerTest, QueuedSinkHoldsNoMoreThanItsBoundWhileTheFileIsStuck) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int pipeBytes = ::fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeBytes, 0);
  constexpr size_t kBound = 4096;
  auto sink = internal::NewQueuedFileSink(LogFile::Adopt(p[1], "pipe"), kBound);
  auto out = std::make_shared<spdlog::logger>("", sink);
  // Three times what the pipe and the buffer together hold.
  const std::string filler(100, 'x');
  // With a pipe of 65536 bytes this is 3 * (65536 + 4096) / 100 = 2088 lines. Each is longer than
  // its 100 filler characters, so at most about a third fits before someone reads.
  const int lines = 3 * (pipeBytes + static_cast<int>(kBound)) / 100;
  std::atomic<int> logged{0};
  std::thread logger([&] {
    for (int n = 0; n < lines; ++n) {
      out->info("n{} {}", n, filler);
      // Counts calls that have returned; one that is stopped inside info() is not included.
      logged.fetch_add(1);
    }
    out->flush();
  });
  // The logging task stays stopped while nothing is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(logged.load(), lines);
  EXPECT_LE(internal::QueuedSinkHighWater(sink), kBound);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<size_t>(n));
    // The write end stays open, so read() would block after the last line instead of reporting the
    // end. The loop therefore stops on the text: the last number, closed by a blank, and a
    // complete final line.
    if (text.find("msg=\"n" + std::to_string(lines - 1) + " ") != std::string::npos && text.back() == '\n') break;
  }
  // Must follow the reading, since the thread cannot finish while its lines have nowhere to go.
  logger.join();
  ::close(p[0]);
  EXPECT_LE(internal::QueuedSinkHighWater(sink), kBound);
  auto got = Lines(text);
  ASSERT_EQ(got.size(), static_cast<size_t>(lines));
  for (int n = 0; n < lines; ++n) EXPECT_THAT(got[n], HasSubstr("msg=\"n" + std::to_string(n) + " x")) << n;
}

TEST(TextFormatterTest, Golden) {
  struct Case {
    std::string tz;
    Fields data;
    std::string message;
    std::string want;
  };
  // POSIX time zone strings count westward: "CET-1" is one hour ahead of UTC and "EST5" five
  // behind, so the instant 13:05 UTC is written as 14:05 and 08:05. The cases also show what gets
  // quotes: blanks, line breaks, the empty text and the list do, while <nil>, numbers and true do
  // not.
  const std::vector<Case> cases = {
      {"CET-1", {}, "hello", R"(time="2025-03-07T14:05:09.812+01:00" level=info msg=hello)"},
      {"UTC0", {}, "two words", R"(time="2025-03-07T13:05:09.812Z" level=info msg="two words")"},
      {"EST5", {}, "", R"(time="2025-03-07T08:05:09.812-05:00" level=info msg="")"},
      {"UTC0",
       {{"runID", "r-1"}, {"count", 5}, {"ok", true}, {"none", nullptr}, {"path", "/tmp/a b"}, {"list", {1, 2}}},
       "line\nbreak \"quoted\"",
       R"(time="2025-03-07T13:05:09.812Z" level=info msg="line\nbreak \"quoted\"" count=5 list="[1,2]" )"
       R"(none=<nil> ok=true path="/tmp/a b" runID=r-1)"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    Entry e{March7(), Level::Info, c.message, c.data};
    // Text already in the buffer shows that Format appends and does not overwrite.
    std::string out = "keep:";
    ASSERT_EQ(TextFormatter().Format(e, out), nullptr);
    EXPECT_EQ(out, "keep:" + c.want + "\n");
  }
}

}  // namespace
}  // namespace lumetra::logging
