/*
 * Drives an AgentEngine and checks what it leaves behind on disk, on the wire, in the log and at
 * the notifier. Each case builds a Rig around one of three peers: a real agent process, a scripted
 * fake for replies that must be forced, or an address where nobody listens for work done on the
 * host alone. The Rig's recorders collect the effects and the test reads them back as copies.
 * Where calls made by clean-up are counted on a real agent, the call recorder is cleared just
 * before Cleanup, so that set-up traffic does not count.
 */
#include "quarv-engine/tool/agentengine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/tool/agentengine_testsupport.h"
#include "quarv-engine/tool/privilege/privilege.h"

namespace lumetra::tool {
namespace {

using namespace testing;
using logging::Level;
namespace fs = std::filesystem;

// An engine as recipe execution builds it: execution context, clean-up
// context bound to the agent connection, privilege session on the client.
struct Rig {
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<agent::AgentConn> conn;
  Context execCtx = Context::Background();
  Context::CancelFunc cancelExec;
  agent::CancelCauseFunc releaseCleanup;
  Context cleanupCtx = Context::Background();
  std::shared_ptr<PrivilegeSession> session;
  std::shared_ptr<AgentEngine> engine;

  // Builds connection, contexts, session and engine in that order, since each needs the ones
  // before it. A session passed in replaces the default one, which lets a test wrap it and watch
  // what the engine asks of it.
  explicit Rig(std::shared_ptr<const targetagentproto::TargetAgentClient> client, bool preserve = false,
                 std::shared_ptr<run::UserMessageWriter> writer = nullptr,
                 progress::ETAEstimator::NowFunc now = nullptr, std::shared_ptr<PrivilegeSession> s = nullptr) {
    conn = agent::NewAgentConn(client);
    // The log capture goes on before any context is derived, so the execution and clean-up
    // contexts both carry the same logger.
    auto [ctx, cancel] = Context::WithCancel(WithCapture(Context::Background(), logs));
    execCtx = ctx;
    cancelExec = cancel;
    // The clean-up context hangs off a WithoutCancel copy, so cancelling execution is not what
    // ends it. The tests below end it in two other ways: by releaseCleanup and by aborting the
    // connection.
    auto [cctx, release] = conn->BindContext(Context::WithoutCancel(execCtx));
    releaseCleanup = release;
    cleanupCtx = cctx;
    session = s ? s : std::make_shared<privilege::PrivilegeSessionImpl>(client, "Linux");
    AgentEngineOptions o;
    o.client = client;
    o.notifier = notifier;
    o.userMessageWriter = std::move(writer);
    o.execCtx = execCtx;
    o.cleanupCtx = cctx;
    o.preserveTemporaryDirs = preserve;
    o.targetPlatform = {"x86_64", "Linux"};
    o.privilegeSession = session;
    o.now = std::move(now);
    engine = std::make_shared<AgentEngine>(std::move(o));
  }
  // Runs before the members are destroyed, so both contexts end while the engine still exists. One
  // test has already called releaseCleanup by then, so a second release must be harmless.
  ~Rig() {
    cancelExec();
    releaseCleanup(nullptr);
  }
};

process::StartProcess Start(std::vector<std::string> cmd) {
  process::StartProcess sp;
  sp.LaunchCommand.Command = std::move(cmd);
  return sp;
}

// ---------------------------------------------------------------- temporary directories (real agent)

class RealAgentEngine : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so each gets its own agent. As a fixture
  // member it also outlives the Rig, which is a local of the test body.
  RealAgent agent_;
};

// Preserving takes a directory off the engine's list; Cleanup then removes what is left on the
// list.
TEST_F(RealAgentEngine, CleanupRemovesOnlyTheDirectoriesStillManaged) {
  Rig s(agent_.Client());
  auto first = s.engine->CreateTempDir();
  auto second = s.engine->CreateTempDir();
  ASSERT_TRUE(first.ok()) << errors::TextOf(first.error());
  ASSERT_TRUE(second.ok()) << errors::TextOf(second.error());
  ASSERT_TRUE(fs::is_directory(*first));
  ASSERT_TRUE(fs::is_directory(*second));
  EXPECT_EQ(s.engine->PreserveTempDir(*first), nullptr);

  // A path never created, and one already preserved, are refused.
  Error nope = s.engine->PreserveTempDir("/nope");
  ASSERT_NE(nope, nullptr);
  EXPECT_EQ(nope->Text(), "temporary directory \"/nope\" is not managed by this engine");
  // The first call already dropped the path from the list, so a repeat gets the same error as a
  // path the engine has not seen.
  Error again = s.engine->PreserveTempDir(*first);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Text(), "temporary directory \"" + *first + "\" is not managed by this engine");

  s.engine->Cleanup();
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_FALSE(fs::exists(*second));
  // Once preserved, the directory is the test's own to delete.
  fs::remove_all(*first);
}

TEST_F(RealAgentEngine, PreservingDirectoriesStillReleasesProcesses) {
  Rig s(agent_.Client(), /*preserve=*/true);
  auto dir = s.engine->CreateTempDir();
  ASSERT_TRUE(dir.ok());
  auto h = s.engine->StartProcess(Start({"true"}));
  ASSERT_TRUE(h.ok()) << errors::TextOf(h.error());
  // Waiting first means the process has ended, so what Cleanup releases is the handle of a
  // finished process.
  auto [rc, werr] = (*h)->Wait();
  EXPECT_EQ(werr, nullptr);
  EXPECT_EQ(rc, 0);
  // Forgets the calls that made the directory and ran the process; the count of one below then
  // belongs to Cleanup alone.
  agent_.Recorder().Clear();
  s.engine->Cleanup();
  EXPECT_TRUE(fs::is_directory(*dir));
  auto calls = agent_.Recorder().Calls();
  // Exactly one call also proves that no Rm was sent for the preserved directory.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ReleaseProcessHandles");
  fs::remove_all(*dir);
}

TEST_F(RealAgentEngine, FileSystemCallsReturnTheAgentsErrorsUnchanged) {
  Rig s(agent_.Client());
  auto dir = s.engine->CreateTempDir();
  ASSERT_TRUE(dir.ok());
  const std::string file = *dir + "/file";
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the agent looks at it.
    std::ofstream(file) << "x";
  }
  // Successes first.
  EXPECT_EQ(s.engine->Mkdir(*dir + "/sub"), nullptr);
  EXPECT_TRUE(fs::is_directory(*dir + "/sub"));
  EXPECT_EQ(s.engine->MakeWritable(*dir + "/sub", true), nullptr);
  // To this user, which any user may do (root only as root).
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(s.engine->Chown(*dir + "/sub", me->pw_name, false), nullptr);
  EXPECT_EQ(s.engine->Rm(*dir + "/sub", true, true), nullptr);
  EXPECT_FALSE(fs::exists(*dir + "/sub"));

  // Each failing operation, and the same request sent straight through the
  // client: the engine hands back exactly what the client received.
  auto client = agent_.Client();
  const Context bg = Context::Background();
  // One request sent by two routes. Both must fail, and neither changes anything on disk, so the
  // second route meets the same conditions as the first.
  struct Case {
    const char* name;
    std::function<Error()> viaEngine;
    std::function<Error()> direct;
  };
  ::MkdirRequest mk;
  // The parent is a regular file, so this fails even for root, whom permissions would not stop.
  mk.set_path(file + "/sub");
  ::RmRequest rm;
  // The recursive and force fields stay at their protobuf default of false, matching the two false
  // arguments of the engine's call.
  rm.set_path(*dir + "/missing");
  ::MakeWritableRequest mw;
  mw.set_path(*dir + "/missing");
  ::ChownRequest ch;
  ch.set_path(file);
  ch.set_owner("no-such-user-xyz");
  const std::vector<Case> cases = {
      {"Mkdir under a file", [&] { return s.engine->Mkdir(file + "/sub"); },
       [&] { return client->Mkdir(bg, mk).error(); }},
      {"Rm of a missing path without force", [&] { return s.engine->Rm(*dir + "/missing", false, false); },
       [&] { return client->Rm(bg, rm).error(); }},
      {"MakeWritable of a missing path", [&] { return s.engine->MakeWritable(*dir + "/missing", false); },
       [&] { return client->MakeWritable(bg, mw).error(); }},
      {"Chown to an unknown owner", [&] { return s.engine->Chown(file, "no-such-user-xyz", false); },
       [&] { return client->Chown(bg, ch).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = c.viaEngine();
    Error want = c.direct();
    ASSERT_NE(got, nullptr);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(got->Text(), want->Text());
    // Compares the dynamic types too, so an engine that wrapped the error in another class with
    // the same text would be caught.
    EXPECT_EQ(typeid(*got), typeid(*want));
    auto gm = message::IsMessage(got);
    auto wm = message::IsMessage(want);
    // An error that is no catalogue message counts as an empty code, so a pair passes when both
    // are plain or both carry the same code.
    EXPECT_EQ(gm ? gm->Code() : "", wm ? wm->Code() : "");
  }
  // The directory still holds the file here, so its removal has to be recursive.
  s.engine->Cleanup();
  EXPECT_FALSE(fs::exists(*dir));
}

// ---------------------------------------------------------------- logs, user messages, run files

class RecordingWriter final : public run::UserMessageWriter {
 public:
  void Write(std::string_view level, std::string_view message) override {
    // Copies both views, because a string_view does not keep the caller's text alive after the
    // call.
    got.emplace_back(std::string(level), std::string(message));
  }
  std::vector<std::pair<std::string, std::string>> got;
};

// Engines whose agent is never reached.
std::shared_ptr<const targetagentproto::TargetAgentClient> UnreachableClient() {
  // A gRPC channel connects lazily, so creating it succeeds although nobody listens there. Tests
  // that make no remote call do not notice.
  auto ch = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  return std::make_shared<const targetagentproto::TargetAgentClient>(std::make_shared<const rpc::ClientConn>(ch));
}

// Level names match exactly, case included. "WARN" and "warning" are as unknown as the empty
// string, and each of these is logged as an error with a prefix, so the text is not lost.
TEST(AgentEngine, LogLevels) {
  struct Case {
    std::string level;
    Level want;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"debug", Level::Debug, "x"},
      {"info", Level::Info, "x"},
      {"warn", Level::Warn, "x"},
      {"error", Level::Error, "x"},
      {"WARN", Level::Error, "unknown log level, defaulting to error: x"},
      {"warning", Level::Error, "unknown log level, defaulting to error: x"},
      {"", Level::Error, "unknown log level, defaulting to error: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A new Rig for each case starts with an empty capture, which is why exactly one entry is
    // expected.
    Rig s(UnreachableClient());
    s.engine->Log(c.level, "x");
    auto entries = s.logs->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, c.want);
    EXPECT_EQ(entries[0].message, c.text);
  }
}

TEST(AgentEngine, UserMessagesGoToTheWriterOrAreLoggedAsLost) {
  auto writer = std::make_shared<RecordingWriter>();
  Rig with(UnreachableClient(), false, writer);
  // The level goes to the writer word for word; the engine's own record of the message is logged
  // at Info whatever that level is.
  with.engine->WriteUserMessage("Warning", "disk is nearly full");
  ASSERT_EQ(writer->got.size(), 1u);
  EXPECT_EQ(writer->got[0], (std::pair<std::string, std::string>{"Warning", "disk is nearly full"}));
  auto e = with.logs->Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, Level::Info);
  EXPECT_EQ(e[0].message, "writing user message");
  EXPECT_EQ(e[0].data.at("messageLevel"), "Warning");
  EXPECT_EQ(e[0].data.at("message"), "disk is nearly full");

  Rig without(UnreachableClient());
  without.engine->WriteUserMessage("Info", "m");
  auto w = without.logs->Entries();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, Level::Error);
  EXPECT_EQ(w[0].message, "user message requested with no user message writer configured");
  // With no writer the text survives in the log entry's data, so an operator can still find it.
  EXPECT_EQ(w[0].data.at("message"), "m");
}

// The files of one run share one bound, whichever engine (stage, tool) made
// them: a write that would pass it is refused whole and leaves every file as
// it was; a write that fails gives back what it took.
TEST(AgentEngine, RunFilesShareTheRunsBound) {
  agenttest::TempDir tmp;
  // Ten bytes for both files together: small enough that the writes below reach the bound exactly.
  auto budget = std::make_shared<RunFileBudget>(10);
  // The rigs lend their contexts and, later, ReadHostFile; the run files come from separate
  // engines made in open_with.
  Rig first(UnreachableClient()), second(UnreachableClient());
  // The local engine pointer is dropped on return, while the handle it made goes on being written
  // to. ASSERT cannot be used here because the lambda returns a value, so a failure yields null
  // and is caught by the check on a and b.
  auto open_with = [&](Rig& rig, const std::string& name) {
    AgentEngineOptions o;
    o.execCtx = rig.execCtx;
    o.runFileBudget = budget;
    auto engine = std::make_shared<AgentEngine>(std::move(o));
    auto f = engine->CreateRunFile(tmp.path + "/" + name);
    EXPECT_TRUE(f.ok()) << errors::TextOf(f.error());
    return f.ok() ? *f : nullptr;
  };
  auto a = open_with(first, "a.txt"), b = open_with(second, "b.txt");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Append("12345"), nullptr);
  // 5 bytes are used and 6 more would make 11, over the bound of 10. The write is refused whole
  // rather than cut to the 5 that would fit.
  Error refused = b->Append("123456");
  auto m = message::IsMessage(refused);
  ASSERT_TRUE(m) << errors::TextOf(refused);
  EXPECT_EQ(m->Code(), "engine.tool.run_files.LIMIT_REACHED");
  EXPECT_EQ(m->GetMetadata().at("path"), tmp.path + "/b.txt");
  // This is the total of the run, not of the file named in "path": b.txt is still empty at this
  // point.
  EXPECT_EQ(m->GetMetadata().at("written"), "5 B");
  EXPECT_EQ(b->Append("12345"), nullptr);  // exactly the bound
  // At 10 of 10 even a single byte is refused, and the refusal does not change the count.
  EXPECT_NE(a->Append("x"), nullptr);
  EXPECT_EQ(budget->Used(), 10u);
  EXPECT_EQ(a->Close(), nullptr);
  EXPECT_EQ(b->Close(), nullptr);
  // Both files hold just their accepted writes, so the refused ones left no partial data.
  EXPECT_EQ(*first.engine->ReadHostFile(tmp.path + "/a.txt"), "12345");
  EXPECT_EQ(*first.engine->ReadHostFile(tmp.path + "/b.txt"), "12345");

  // A write the file refuses (a descriptor open for reading) takes nothing.
  auto spare = std::make_shared<RunFileBudget>(10);
  const int fd = ::open((tmp.path + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Built directly on the descriptor, since a handle from CreateRunFile would be writable.
  hostFileHandle read_only(tmp.path + "/a.txt", fd, spare);
  // Three bytes fit the budget of 10, so this failure comes from the write itself and not from the
  // bound.
  EXPECT_NE(read_only.Append("123"), nullptr);
  EXPECT_EQ(spare->Used(), 0u);
}

TEST(AgentEngine, RunFilesAndHostFiles) {
  agenttest::TempDir tmp;
  Rig s(UnreachableClient());
  const std::string path = tmp.path + "/a/b/out.txt";
  ::umask(022);
  // The folders a and b do not exist yet; CreateRunFile makes them. Under umask 022 the usual
  // modes would come out as 0755 and 0644, so 0700 and 0600 show that the engine asks for narrower
  // ones itself.
  auto f = s.engine->CreateRunFile(path);
  ASSERT_TRUE(f.ok()) << errors::TextOf(f.error());
  struct stat st{};
  // A run's files are its owner's alone, whatever the umask.
  ASSERT_EQ(::stat((tmp.path + "/a").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ((*f)->Append("one"), nullptr);
  EXPECT_EQ((*f)->Append(" two"), nullptr);
  // Read while the handle is still open, so appended text must reach the file without waiting for
  // Close.
  auto read = s.engine->ReadHostFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "one two");
  EXPECT_EQ((*f)->Close(), nullptr);
  // After Close an append fails with a fixed text, Path still answers and a second Close succeeds.
  Error closed = (*f)->Append("three");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Text(), "host file handle is closed");
  EXPECT_EQ(*(*f)->Path(), path);
  EXPECT_EQ((*f)->Close(), nullptr);

  // Creating again truncates.
  auto g = s.engine->CreateRunFile(path);
  ASSERT_TRUE(g.ok());
  // The handle g is left open on purpose, so that Cleanup at the end has something to close.
  EXPECT_EQ(*s.engine->ReadHostFile(path), "");

  // Failures come as they are.
  EXPECT_FALSE(s.engine->ReadHostFile(tmp.path + "/missing").ok());
  // Whole-file reads stop at 64 MiB: a larger file, or a device that never
  // ends, fails with the limit instead of filling the engine's memory.
  {
    const std::string exact = tmp.path + "/exact", over = tmp.path + "/over";
    std::ofstream(exact).close();
    std::ofstream(over).close();
    // Extending with truncate gives the file its size without writing 64 MiB of data; the added
    // range reads as zeros.
    ASSERT_EQ(::truncate(exact.c_str(), kMaxHostFileBytes), 0);
    ASSERT_EQ(::truncate(over.c_str(), kMaxHostFileBytes + 1), 0);
    auto whole = s.engine->ReadHostFile(exact);
    ASSERT_TRUE(whole.ok()) << errors::TextOf(whole.error());
    EXPECT_EQ(whole->size(), kMaxHostFileBytes);
    // The first is one byte over the limit. The second reports no useful size, so the limit has to
    // hold on the bytes read and not just on a size asked for beforehand.
    for (const std::string& big : {over, std::string("/dev/zero")}) {
      auto r = s.engine->ReadHostFile(big);
      ASSERT_FALSE(r.ok()) << big;
      EXPECT_EQ(errors::TextOf(r.error()), "read " + big + ": file is larger than the limit of 64 MiB");
    }
  }
  EXPECT_FALSE(s.engine->CreateRunFile(path + "/under-a-file").ok());

  // Clean-up closes what is still open.
  s.engine->Cleanup();
  Error after = (*g)->Append("x");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->Text(), "host file handle is closed");
}

// ---------------------------------------------------------------- progress

// Root reading a host file for a tool follows no link another user planted
// (at the file, or for a folder on the way) and reads no second name of a
// file only root may read.
TEST(AgentEngine, HostFilesAreReadThroughNoLinkOfAnotherUser) {
  // Giving files to another user takes root, and so does the situation under test: a reader whom
  // permissions do not stop.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user's links";
  constexpr uid_t kUser = 65534;
  agenttest::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0755), 0);
  const std::string vault = tmp.path + "/vault", home = tmp.path + "/home", secret = vault + "/secret";
  // Mode 0700 shuts other users out of the folder, so a link is how such a user could aim the
  // engine at the secret.
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  std::ofstream(secret) << "root only";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // The folder belongs to the other user, who may therefore plant any name in it.
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  // The path that is read and the place of the link are separate, because the link may be a folder
  // on the way: home/folder is the link while home/folder/secret is read.
  struct Case {
    const char* name;
    std::string read;
    bool hard;  // a second name rather than a link of the user's
    std::string link, target;
  };
  Rig s(UnreachableClient());
  // The relative target resolves from the folder holding the link, so "../vault" in home means the
  // vault beside it.
  for (const Case& c : {Case{"a link at the file", home + "/file", false, home + "/file", secret},
                        Case{"a link at the folder", home + "/folder/secret", false, home + "/folder", vault},
                        Case{"a relative link", home + "/rel/secret", false, home + "/rel", "../vault"},
                        Case{"a second name", home + "/hard", true, home + "/hard", secret}}) {
    SCOPED_TRACE(c.name);
    if (c.hard) {
      // A hard link is another name for the same file: there is no link to detect on the path, and
      // the owner remains root.
      ASSERT_EQ(::link(c.target.c_str(), c.link.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
      // Changes the owner of the link itself. A plain chown would follow it and give the target
      // away, which would spoil the case.
      ASSERT_EQ(::lchown(c.link.c_str(), kUser, kUser), 0);
    }
    auto read = s.engine->ReadHostFile(c.read);
    // The streamed text is evaluated just when the expectation fails, that is, when the read
    // succeeded and there is a value to print.
    EXPECT_FALSE(read.ok()) << "read root's file: " << *read;
  }
  // The user's own file there is read.
  std::ofstream(home + "/own") << "user's";
  // A control case: being owned by another user, in that user's folder, is no ground for refusal
  // by itself.
  ASSERT_EQ(::chown((home + "/own").c_str(), kUser, kUser), 0);
  auto own = s.engine->ReadHostFile(home + "/own");
  ASSERT_TRUE(own.ok()) << errors::TextOf(own.error());
  EXPECT_EQ(*own, "user's");
}

TEST(AgentEngine, ProgressUpdatesAndEstimates) {
  // The engine's clock is a lambda reading this variable by reference, so adding to it moves the
  // engine's time with no real waiting.
  progress::ETAEstimator::Clock::time_point now{};
  Rig s(UnreachableClient(), false, nullptr, [&now] { return now; });
  // A name that was not started is still reported, with zero for number and count and with no
  // estimate, since no start time is known for it.
  EXPECT_EQ(s.engine->UpdateProgress("never", "m", 42.9), nullptr);
  EXPECT_EQ(s.engine->StartProgressTracker("t"), nullptr);
  now += std::chrono::seconds(10);
  // Half done after 10 seconds leaves the same again: 10 * (100 - 50) / 50 = 10 seconds remaining.
  EXPECT_EQ(s.engine->UpdateProgress("t", "half", 50.0), nullptr);
  EXPECT_EQ(s.engine->EndProgress("t"), nullptr);
  EXPECT_EQ(s.engine->EndProgress("never"), nullptr);

  auto ev = s.notifier->Events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].kind, "progress");
  EXPECT_EQ(ev[0].info.Name, "never");
  EXPECT_EQ(ev[0].info.Num, 0);
  EXPECT_EQ(ev[0].info.Count, 0);
  // 42.9 arrives as 42: the fraction is cut off, not rounded.
  EXPECT_EQ(ev[0].progress.Sent, 42);
  EXPECT_EQ(ev[0].progress.Max, 100);
  EXPECT_EQ(static_cast<int>(ev[0].progress.Unit), 2);
  EXPECT_EQ(ev[0].progress.Message, "m");
  EXPECT_FALSE(ev[0].progress.EstimatedRemainingSeconds.has_value());
  EXPECT_EQ(ev[1].kind, "start");
  EXPECT_EQ(ev[2].kind, "progress");
  EXPECT_EQ(ev[2].progress.Sent, 50);
  EXPECT_EQ(ev[2].progress.EstimatedRemainingSeconds, std::optional<uint64_t>(10));
  EXPECT_EQ(ev[3].kind, "end");
  EXPECT_EQ(ev[3].err, "");
  EXPECT_EQ(ev[4].kind, "end");
  EXPECT_EQ(ev[4].info.Name, "never");
}

// Starts with the same name are kept apart. Two of "t" and one of "u", less one end for "t", leave
// one of each to be closed.
TEST(AgentEngine, CleanupEndsUnfinishedTrackers) {
  Rig s(UnreachableClient());
  s.engine->StartProgressTracker("t");
  s.engine->StartProgressTracker("t");
  s.engine->StartProgressTracker("u");
  s.engine->EndProgress("t");
  s.engine->CleanupStages();
  auto ev = s.notifier->Events();
  // Three starts and one end take indexes 0 to 3, so the two ends sent by CleanupStages are at 4
  // and 5.
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[4].kind, "end");
  EXPECT_EQ(ev[4].info.Name, "t");
  EXPECT_EQ(ev[4].err, "stage did not complete");
  EXPECT_EQ(ev[5].info.Name, "u");
  EXPECT_EQ(ev[5].err, "stage did not complete");
  auto logs = s.logs->Entries();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, Level::Warn);
  EXPECT_EQ(logs[0].message, "cleaning up unfinished stage: t");
  EXPECT_EQ(logs[1].message, "cleaning up unfinished stage: u");
  // Nothing is left for a second pass.
  s.engine->CleanupStages();
  EXPECT_EQ(s.notifier->Events().size(), 6u);
}

// ---------------------------------------------------------------- clean-up against a fake agent

// Records the request names the engine gives its privilege session.
class NamingSession final : public PrivilegeSession {
 public:
  explicit NamingSession(std::shared_ptr<PrivilegeSession> inner) : inner_(std::move(inner)) {}
  // Notes the name, then passes the call on unchanged, so the wrapped session does the real work.
  Error Invoke(const Context& ctx, const std::string& request, const Call& call) override {
    {
      // The lock covers the list alone and is released before the inner call, which may take as
      // long as a remote request.
      std::lock_guard<std::mutex> lk(mu_);
      names.push_back(request);
    }
    return inner_->Invoke(ctx, request, call);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lk(mu_);
    return names;
  }

 private:
  std::shared_ptr<PrivilegeSession> inner_;
  std::mutex mu_;
  std::vector<std::string> names;
};

// Tells, on the fake agent's side, whether a request was marked as privileged. Absent metadata, a
// missing key or any value but "true" counts as not privileged.
bool Privileged(const Context& ctx) {
  const rpc::Metadata* md = rpc::IncomingMetadata(ctx);
  if (!md) return false;
  auto it = md->find("quvex-as-privileged");
  return it != md->end() && it->second == "true";
}

TEST(AgentEngineCleanup, PermissionRefusedRemovalGoesThroughThePrivilegeSession) {
  FakeAgentServer server;
  auto& fake = server.Fake();
  fake.Set("CreateTempDir", Handler<targetagentproto::Empty, ::TempDir>([](auto&, auto&, ::TempDir* r) {
             // The path is just text in the fake's answer; this test creates no such directory.
             r->set_path("/tmp/fake-dir");
             return Error();
           }));
  fake.Set("ElevatePrivileges",
           Handler<::ElevatePrivilegesRequest, ::ElevatePrivilegesResponse>([](auto&, auto&, auto* r) {
             r->mutable_token()->set_value("tok");
             return Error();
           }));
  fake.Set("Rm", Handler<::RmRequest, targetagentproto::Empty>([](const Context& ctx, const ::RmRequest& req, auto*) {
             EXPECT_EQ(req.path(), "/tmp/fake-dir");
             EXPECT_TRUE(req.recursive());
             EXPECT_TRUE(req.force());
             // The same request succeeds or is refused by its privilege mark alone, so success
             // proves that the retry carried the mark.
             if (Privileged(ctx)) return Error();
             return Error(message::New("agent.fsutil.COMMON_PERMISSION_ERROR"));
           }));
  auto client = server.Client();
  auto naming = std::make_shared<NamingSession>(std::make_shared<privilege::PrivilegeSessionImpl>(client, "Linux"));
  Rig s(client, false, nullptr, nullptr, naming);
  ASSERT_TRUE(s.engine->CreateTempDir().ok());
  s.engine->Cleanup();
  // The order matters: the plain removal is refused, then a token is obtained, then the removal is
  // repeated with it.
  EXPECT_EQ(fake.served.Methods(), (std::vector<std::string>{"CreateTempDir", "Rm", "ElevatePrivileges", "Rm"}));
  // The agent saw two Rm calls, yet the engine went to its session once.
  EXPECT_EQ(naming->Names(), (std::vector<std::string>{"Rm"}));
  EXPECT_FALSE(s.logs->AllText().find("failed to recursively force remove") != std::string::npos);
}

TEST(AgentEngineCleanup, OtherRemovalFailuresAreLoggedNotRetried) {
  FakeAgentServer server;
  auto& fake = server.Fake();
  fake.Set("CreateTempDir", Handler<targetagentproto::Empty, ::TempDir>([](auto&, auto&, ::TempDir* r) {
             r->set_path("/tmp/fake-dir");
             return Error();
           }));
  fake.Set("Rm", Handler<::RmRequest, targetagentproto::Empty>([](auto&, auto&, auto*) {
             // An internal error is not a permission refusal, so raising privileges would not
             // help. The method list below must show neither an elevation nor a second Rm.
             return rpc::NewStatus(grpc::StatusCode::INTERNAL, "disk on fire");
           }));
  Rig s(server.Client());
  ASSERT_TRUE(s.engine->CreateTempDir().ok());
  s.engine->Cleanup();
  EXPECT_EQ(fake.served.Methods(), (std::vector<std::string>{"CreateTempDir", "Rm"}));
  bool logged = false;
  // The error's own text follows the path in the message, so just the start is compared: rfind
  // with position 0 matches at the beginning or not at all.
  for (const auto& e : s.logs->Entries())
    logged |= e.level == Level::Warn &&
              e.message.rfind("failed to recursively force remove temporary directory /tmp/fake-dir: ", 0) == 0;
  EXPECT_TRUE(logged) << s.logs->AllText();
}

TEST_F(RealAgentEngine, AfterTheConnectionIsLostCleanupSendsNothing) {
  Rig s(agent_.Client());
  auto dir = s.engine->CreateTempDir();
  ASSERT_TRUE(dir.ok());
  auto h = s.engine->StartProcess(Start({"true"}));
  ASSERT_TRUE(h.ok());
  (*h)->Wait();
  agenttest::TempDir tmp;
  auto f = s.engine->CreateRunFile(tmp.path + "/run.txt");
  ASSERT_TRUE(f.ok());
  s.engine->StartProgressTracker("t");

  // Kills the process first, so nothing can answer, and then aborts the connection, which ends the
  // clean-up context.
  agent_.Kill9();
  s.conn->Abort();
  // The abort ends the link's lifetime on a task of its own.
  ASSERT_TRUE(s.cleanupCtx.WaitFor(std::chrono::seconds(60)));
  agent_.Recorder().Clear();
  s.engine->Cleanup();

  // The recorder sits on the client side and notes a call before it is sent, so even an attempt
  // towards the dead agent would show up here.
  EXPECT_TRUE(agent_.Recorder().Calls().empty()) << ::testing::PrintToString(agent_.Recorder().Methods());
  auto ev = s.notifier->Events();
  ASSERT_FALSE(ev.empty());
  // The work that needs no agent is still done: the open tracker is ended and the run file closed.
  EXPECT_EQ(ev.back().kind, "end");
  EXPECT_EQ(ev.back().err, "stage did not complete");
  Error closed = (*f)->Append("x");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->Text(), "host file handle is closed");
  fs::remove_all(*dir);
}

// The counterpart of the lost connection: an ended clean-up context does not by itself stop the
// engine from trying, it takes the loss of the link.
TEST_F(RealAgentEngine, CleanupContextEndedForAnotherReasonStillCalls) {
  Rig s(agent_.Client());
  auto dir = s.engine->CreateTempDir();
  ASSERT_TRUE(dir.ok());
  s.releaseCleanup(nullptr);  // ends the clean-up context, plainly
  agent_.Recorder().Clear();
  s.engine->Cleanup();
  // The interceptor records before it invokes, so the attempt is listed although the call then
  // fails on the ended context.
  EXPECT_EQ(agent_.Recorder().Methods(), (std::vector<std::string>{"Rm"}));
  // The call failed on the ended context: the directory is still there and
  // the failure was logged.
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_NE(s.logs->AllText().find("failed to recursively force remove temporary directory " + *dir),
            std::string::npos);
  fs::remove_all(*dir);
}

// ---------------------------------------------------------------- races

TEST_F(RealAgentEngine, ConcurrentTrackersAndProcessesThenOneRelease) {
  // Trackers and processes are used from sixteen threads at once; afterwards no event and no
  // process handle may be missing.
  Rig s(agent_.Client());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share three names: t % 3 gives 0, 1, 2, 0, 1, 2, 0, 1. Starts and ends of
      // one name thus interleave between threads.
      const std::string name = "tracker-" + std::to_string(t % 3);
      for (int i = 0; i < 1000; ++i) {
        s.engine->StartProgressTracker(name);
        s.engine->UpdateProgress(name, "m", i % 100);
        s.engine->EndProgress(name);
      }
    });
  }
  std::mutex mu;
  std::vector<int> pids;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto h = s.engine->StartProcess(Start({"true"}));
      // A failed ASSERT here leaves the lambda alone, not the test. The missing entry then shows
      // in the check of pids.size() after the join.
      ASSERT_TRUE(h.ok()) << errors::TextOf(h.error());
      (*h)->Wait();
      std::lock_guard<std::mutex> lk(mu);
      pids.push_back((*h)->PID());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(pids.size(), 8u);
  agent_.Recorder().Clear();
  s.engine->Cleanup();
  auto calls = agent_.Recorder().Calls();
  // All eight handles go back in a single request rather than one call each.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ReleaseProcessHandles");
  ::ReleaseProcessHandlesRequest sent;
  ASSERT_TRUE(sent.ParseFromString(calls[0].request));
  std::vector<int> released(sent.pids().begin(), sent.pids().end());
  // Threads finish in any order, so both lists are sorted before they are compared.
  std::sort(released.begin(), released.end());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(released, pids);
  // 8 threads times 1000 rounds times 3 events each, 24000 in all. Processes send no stage events,
  // and Cleanup adds none because each tracker was ended.
  EXPECT_EQ(s.notifier->Events().size(), 8u * 3000u);
}

}  // namespace
}  // namespace lumetra::tool
