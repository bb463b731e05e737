#include "quarv-engine/query/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/memorygroup.h"

namespace lumetra::query {
namespace {

using testing::ReadAll;
using testing::TestSession;

std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : std::string();
}

constexpr uint64_t kMemory = 64ull << 20;

std::unique_ptr<RenderWorker> StartWorker(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  auto w = RenderWorker::Start(RENDER_WORKER_HELPER, WorkerBounds{kMemory, deadline});
  EXPECT_TRUE(w.ok()) << errors::TextOf(w.error());
  if (!w.ok()) return nullptr;
  EXPECT_EQ((*w)->CreateSchema(Context::Background(), "s1"), nullptr);
  return std::move(*w);
}

// A build with the address sanitizer cannot bound a worker by resource
// limits (its shadow memory counts against them); without a memory cgroup
// of this process's own either, no worker starts on this host.
class RenderWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = RenderWorker::Start(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)});
    if (!probe.ok() && errors::TextOf(probe.error()).find("neither resource limits nor a memory cgroup") !=
                           std::string::npos) {
      GTEST_SKIP() << "this host cannot bound a worker: " << errors::TextOf(probe.error());
    }
    ASSERT_TRUE(probe.ok()) << errors::TextOf(probe.error());
  }
};

// The worker's stream is the bytes the same statement gives in this
// process: the daemon relays it as it is.
TEST_F(RenderWorkerTest, GivesTheArrowStreamOfTheSameStatementInProcess) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  const std::string sql = "SELECT i, i::VARCHAR AS s, [i, i + 1] AS l, {'a': i} AS st FROM range(3000) t(i)";
  auto remote = w->QueryArrowIPC(Context::Background(), "s1", sql);
  ASSERT_TRUE(remote.ok()) << errors::TextOf(remote.error());

  auto s = TestSession::Open("s1");
  ASSERT_NE(s, nullptr);
  auto t = Execute(Context::Background(), *s->Database(), sql, kFormatArrowStream, ArrowIPCSettings{}, false, "s1");
  ASSERT_TRUE(t.ok()) << errors::TextOf(t.error());
  auto r = dynamic_cast<ByteStreamTableAccessor&>(**t).OpenReader();
  ASSERT_TRUE(r.ok());
  auto local = ReadAll(**r);
  (*r)->Close();
  (*t)->Close();
  s->Close();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*remote, *local);
}

// The stream gives the same bytes as the whole result; one closed before
// its end interrupts its statement and leaves the worker serving.
TEST_F(RenderWorkerTest, StreamsTheResultAndAnEarlyCloseLeavesTheWorkerServing) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  const std::string sql = "SELECT i, 'row-' || i AS s FROM range(200000) t(i)";
  auto whole = w->QueryArrowIPC(Context::Background(), "s1", sql);
  ASSERT_TRUE(whole.ok()) << errors::TextOf(whole.error());
  auto stream = w->OpenArrowIPC(Context::Background(), "s1", sql);
  ASSERT_TRUE(stream.ok()) << errors::TextOf(stream.error());
  auto read = ReadAll(**stream);
  ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
  EXPECT_EQ((*stream)->Close(), nullptr);
  EXPECT_EQ(*read, *whole);

  auto endless = w->OpenArrowIPC(Context::Background(), "s1", "SELECT i FROM range(1000000000000) t(i)");
  ASSERT_TRUE(endless.ok()) << errors::TextOf(endless.error());
  char buf[4096];
  auto n = (*endless)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << errors::TextOf(n.error());
  EXPECT_GT(*n, 0u);
  EXPECT_EQ((*endless)->Close(), nullptr);
  EXPECT_TRUE(w->Alive());
  auto next = w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1");
  EXPECT_TRUE(next.ok()) << errors::TextOf(next.error());
}

// One session's running statements take at most its share of the worker's
// turns: another session of the same instance is answered while they run,
// and the session's next statement waits for a turn of its own.
TEST_F(RenderWorkerTest, OneSessionsStatementsLeaveTurnsToAnother) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->CreateSchema(Context::Background(), "s2"), nullptr);
  std::vector<std::unique_ptr<ByteStream>> busy;
  for (int i = 0; i < kMaxRequestsPerSession; ++i) {
    auto st = w->OpenArrowIPC(Context::Background(), "s1", "SELECT i FROM range(1000000000000) t(i)");
    ASSERT_TRUE(st.ok()) << errors::TextOf(st.error());
    char buf[1024];
    auto n = (*st)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0) << errors::TextOf(n.error());
    busy.push_back(std::move(*st));
  }
  auto [waiting_ctx, stop_waiting] = Context::WithCancel(Context::Background());
  Result<std::string> waited = errors::New("not run");
  std::thread more([&, ctx = waiting_ctx] { waited = w->QueryArrowIPC(ctx, "s1", "SELECT 1"); });

  auto other = w->QueryArrowIPC(Context::Background(), "s2", "SELECT 2 AS two");
  EXPECT_TRUE(other.ok()) << errors::TextOf(other.error());
  // Every statement of s1 still runs: s2 was not answered after them.
  for (auto& st : busy) {
    char buf[1024];
    auto n = st->Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok() && *n > 0);
  }
  stop_waiting();
  more.join();
  EXPECT_FALSE(waited.ok());
  for (auto& st : busy) EXPECT_EQ(st->Close(), nullptr);
  EXPECT_TRUE(w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
}

// quvex's own worker mode is the worker the daemon starts: the same stream
// as the worker program of these tests.
TEST_F(RenderWorkerTest, QuvexServesAsTheWorker) {
  const std::string sql = "SELECT 42 AS answer, 'forty-two' AS words";
  std::vector<std::string> streams;
  for (const char* program : {QUVEX_PROGRAM, RENDER_WORKER_HELPER}) {
    SCOPED_TRACE(program);
    auto w = RenderWorker::Start(program, WorkerBounds{kMemory, std::chrono::seconds(60)});
    ASSERT_TRUE(w.ok()) << errors::TextOf(w.error());
    ASSERT_EQ((*w)->CreateSchema(Context::Background(), "s1"), nullptr);
    auto r = (*w)->QueryArrowIPC(Context::Background(), "s1", sql);
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    streams.push_back(*r);
  }
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_FALSE(streams[0].empty());
}

// The failure the test program's "wrapped" gives, built here the same way.
Error WrappedRefusal(const std::string& id) {
  return errors::Wrap(
      "query failed",
      errors::WithCauses("query failed: two causes",
                         {message::WithMetadata(message::New("engine.render.session_query.QUERY_REFUSED"),
                                                {{"reason", "refused " + id}}),
                          errors::New("plain " + id)}));
}

// A worker's service runs in the worker's one instance, whatever key it
// connects to, and its answers and failures come back as it gave them: a
// large answer whole, a catalogue failure with its code, metadata and cause.
TEST_F(RenderWorkerTest, ItsServiceSharesItsInstanceAndComesBackUnchanged) {
  auto w = RenderWorker::Start(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)}, {}, "tests");
  ASSERT_TRUE(w.ok()) << errors::TextOf(w.error());
  ASSERT_EQ((*w)->CreateSchema(Context::Background(), "s1"), nullptr);
  auto made = (*w)->CallService(Context::Background(), "s1", "make", "made_by_service");
  ASSERT_TRUE(made.ok()) << errors::TextOf(made.error());
  EXPECT_EQ(*made, "made");
  auto rows = (*w)->Execute(Context::Background(), "s1", "SELECT n FROM made_by_service", kFormatProtobufStruct, true);
  ASSERT_TRUE(rows.ok()) << errors::TextOf(rows.error());
  auto* table = dynamic_cast<ProtoStructTableAccessor*>(rows->get());
  ASSERT_NE(table, nullptr);
  auto chunk = table->NextChunk();
  ASSERT_TRUE(chunk.ok()) << errors::TextOf(chunk.error());
  ASSERT_EQ(chunk->size(), 1u);
  EXPECT_EQ(chunk->front().fields().at("n").number_value(), 7);
  (void)(*rows)->Close();

  const size_t big = (size_t{5} << 20) + 3;
  auto answer = (*w)->CallService(Context::Background(), "s1", "big", std::to_string(big));
  ASSERT_TRUE(answer.ok()) << errors::TextOf(answer.error());
  EXPECT_EQ(*answer, std::string(big, 'x'));

  auto failed = (*w)->CallService(Context::Background(), "s1", "fail", "s9_abc");
  ASSERT_FALSE(failed.ok());
  auto m = message::IsMessage(failed.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(failed.error());
  EXPECT_EQ(m->Code(), "engine.render.session.UNKNOWN_SESSION");
  EXPECT_EQ(m->GetMetadata().at("sessionID"), "s9_abc");
  ASSERT_NE(m->Unwrap(), nullptr);
  EXPECT_EQ(m->Unwrap()->Text(), "the cause of s9_abc");
  // A catalogue message deep in a chain is found there, with the chain's
  // text, as in this process.
  auto wrapped = (*w)->CallService(Context::Background(), "s1", "wrapped", "x1");
  ASSERT_FALSE(wrapped.ok());
  const Error local = WrappedRefusal("x1");
  EXPECT_EQ(errors::TextOf(wrapped.error()), errors::TextOf(local));
  auto deep = errors::As<message::MessageImpl>(wrapped.error());
  ASSERT_NE(deep, nullptr) << errors::TextOf(wrapped.error());
  EXPECT_EQ(deep->Code(), "engine.render.session_query.QUERY_REFUSED");
  EXPECT_EQ(deep->GetMetadata().at("reason"), "refused x1");
  EXPECT_EQ(ClientQueryFailure(wrapped.error()).first, ClientQueryFailure(local).first);
  auto unknown = (*w)->CallService(Context::Background(), "s1", "nothing", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(errors::TextOf(unknown.error()), ::testing::HasSubstr("no method nothing"));
  EXPECT_TRUE((*w)->Alive());

  // A worker without the configuration serves statements and no method.
  auto plain = StartWorker();
  ASSERT_NE(plain, nullptr);
  auto none = plain->CallService(Context::Background(), "s1", "make", "t");
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(errors::TextOf(none.error()), ::testing::HasSubstr("it serves no make"));
  EXPECT_TRUE(plain->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  // A configuration the service refuses stops the start.
  auto refused = RenderWorker::Start(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)}, {}, "nope");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(errors::TextOf(refused.error()), ::testing::HasSubstr("not a configuration of the tests"));
}

// An instance that DuckDB invalidated ends its worker: the statement that
// found it gets the catalogue message, the worker's sessions then get its
// end with the reason, and the pool opens the instance again in a new
// worker, which answers.
TEST_F(RenderWorkerTest, AnInvalidatedInstanceEndsItsWorkerAndIsOpenedAgain) {
  RenderWorkerPool pool(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)}, "tests");
  auto w = pool.Get("runs");
  ASSERT_TRUE(w.ok()) << errors::TextOf(w.error());
  ASSERT_EQ((*w)->CreateSchema(Context::Background(), "s1"), nullptr);
  ASSERT_TRUE((*w)->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  auto invalidated = (*w)->CallService(Context::Background(), "s1", "invalidate", "");
  ASSERT_TRUE(invalidated.ok()) << errors::TextOf(invalidated.error());
  auto found = (*w)->QueryArrowIPC(Context::Background(), "s1", "SELECT 41 + 1 AS answer");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(CodeOf(found.error()), "engine.render.session_query.DATABASE_INVALIDATED") << errors::TextOf(found.error());
  auto after = (*w)->QueryArrowIPC(Context::Background(), "s1", "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(CodeOf(after.error()), "engine.render.session_query.WORKER_ENDED") << errors::TextOf(after.error());
  EXPECT_EQ(message::IsMessage(after.error())->GetMetadata().at("reason"),
            "DuckDB invalidated its database after a fatal error");
  EXPECT_FALSE((*w)->Alive());
  auto next = pool.Get("runs");
  ASSERT_TRUE(next.ok()) << errors::TextOf(next.error());
  EXPECT_NE(next->get(), w->get());
  ASSERT_EQ((*next)->CreateSchema(Context::Background(), "s1"), nullptr);
  EXPECT_TRUE((*next)->QueryArrowIPC(Context::Background(), "s1", "SELECT 41 + 1 AS answer").ok());
}

// A worker that shuts its socket and ends a moment later is given the time
// to end by itself: its death names how it ended, not the kill of a worker
// that would not go.
TEST_F(RenderWorkerTest, AWorkerThatShutsItsSocketBeforeItExitsIsNamedByItsExit) {
  const struct {
    const char* how;
    const char* reason;
  } cases[] = {
      {"4", "DuckDB invalidated its database after a fatal error"},
      {"3", "a statement needed more memory than it may use"},
      {"0", "it ended"},
      {"abort", "it ended with signal 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto w = RenderWorker::Start(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)}, {}, "tests");
    ASSERT_TRUE(w.ok()) << errors::TextOf(w.error());
    ASSERT_EQ((*w)->CreateSchema(Context::Background(), "s1"), nullptr);
    auto ended = (*w)->CallService(Context::Background(), "s1", "end-late", c.how);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(CodeOf(ended.error()), "engine.render.session_query.WORKER_ENDED") << errors::TextOf(ended.error());
    EXPECT_EQ(message::IsMessage(ended.error())->GetMetadata().at("reason"), c.reason);
    EXPECT_FALSE((*w)->Alive());
  }
}

// The statement check runs in the worker: what a session refuses in this
// process, the worker refuses with the same catalogue code, and goes on.
TEST_F(RenderWorkerTest, RefusesWhatTheSessionCheckRefusesAndGoesOn) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  auto s = TestSession::Open("s1");
  ASSERT_NE(s, nullptr);
  for (const std::string sql : {"ATTACH '/tmp/x.db' AS x", "CREATE TABLE vek_memory.s2.t AS SELECT 1",
                                "SELECT * FROM read_csv('/etc/passwd')", "SET memory_limit = '10GB'"}) {
    auto remote = w->QueryArrowIPC(Context::Background(), "s1", sql);
    auto local = Execute(Context::Background(), *s->Database(), sql, kFormatArrowStream, ArrowIPCSettings{}, false,
                         "s1");
    ASSERT_FALSE(remote.ok()) << sql;
    ASSERT_FALSE(local.ok()) << sql;
    EXPECT_EQ(CodeOf(remote.error()), CodeOf(local.error())) << sql << "\n" << errors::TextOf(remote.error());
  }
  s->Close();
  EXPECT_TRUE(w->Alive());
  EXPECT_TRUE(w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
}

std::string ManyCTEs(int n) {
  std::string sql = "WITH c0 AS (SELECT 1 AS a)";
  for (int i = 1; i < n; ++i) sql += ", c" + std::to_string(i) + " AS (SELECT a FROM c" + std::to_string(i - 1) + ")";
  return sql + " SELECT * FROM c" + std::to_string(n - 1);
}

std::vector<std::string> ViewChain(int n) {
  std::vector<std::string> out = {"CREATE TABLE v0 AS SELECT 1 AS a"};
  for (int i = 1; i <= n; ++i) {
    const std::string prev = "v" + std::to_string(i - 1);
    out.push_back("CREATE VIEW v" + std::to_string(i) + " AS SELECT x.a FROM " + prev + " x, " + prev + " y");
  }
  out.push_back("SELECT count(*) FROM v" + std::to_string(n));
  return out;
}

std::vector<std::string> NestedMacro(int depth) {
  std::string call = "1";
  for (int i = 0; i < depth; ++i) call = "m4(" + call + ")";
  return {"CREATE MACRO m4(x) AS x + x + x + x", "SELECT " + call};
}

// `stars` stars over a table of `columns` columns.
std::vector<std::string> StarExpansion(int stars, int columns) {
  std::string cols = "0 AS c0";
  for (int i = 1; i < columns; ++i) cols += ", " + std::to_string(i) + " AS c" + std::to_string(i);
  std::string select = "*";
  for (int i = 1; i < stars; ++i) select += ", *";
  return {"CREATE TABLE wide AS SELECT " + cols, "SELECT " + select + " FROM wide"};
}

// `items` select items, each `depth` additions deep.
std::string DeepArithmetic(int items, int depth) {
  std::string item = "1";
  for (int i = 0; i < depth; ++i) item = "1+(" + item + ")";
  std::string sql = "SELECT " + item;
  for (int i = 1; i < items; ++i) sql += ", " + item;
  return sql;
}

// Statements whose parse, bind or plan takes memory or time no DuckDB
// setting counts: each ends within the worker's bound (the kernel's, not a
// count of this program's) or its deadline, with a catalogue error, and a
// new worker answers after it.
TEST_F(RenderWorkerTest, StatementsPastTheMemoryBoundEndWithinIt) {
  struct Case {
    std::string name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"2,000 CTEs", {ManyCTEs(2000)}},
      {"a view chain to v25", ViewChain(25)},
      {"macros 10 deep", NestedMacro(10)},
      {"500 stars over 1,000 columns", StarExpansion(500, 1000)},
      {"160 items of 400-deep arithmetic", {DeepArithmetic(160, 400)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shapes that take time rather than memory meet the deadline.
    auto w = StartWorker(std::chrono::seconds(5));
    ASSERT_NE(w, nullptr);
    Error last;
    for (const auto& sql : c.statements) {
      auto r = w->QueryArrowIPC(Context::Background(), "s1", sql);
      last = r.ok() ? nullptr : r.error();
      if (last) break;
    }
    ASSERT_NE(last, nullptr) << "the shape ran to its end";
    const std::string code = CodeOf(last);
    EXPECT_TRUE(code == "engine.render.session_query.WORKER_ENDED" ||
                code == "engine.render.session_query.QUERY_TOO_COMPLEX" ||
                code == "engine.render.session_query.MEMORY_LIMIT_REACHED" ||
                code == "engine.render.session_query.STATEMENT_DEADLINE")
        << errors::TextOf(last);
    if (code == "engine.render.session_query.WORKER_ENDED") {
      const std::string reason = message::IsMessage(last)->GetMetadata().at("reason");
      EXPECT_TRUE(reason == "a statement needed more memory than it may use" ||
                  reason == "a statement did not stop at its deadline")
          << reason;
      EXPECT_FALSE(w->Alive());
      auto again = w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1");
      EXPECT_EQ(CodeOf(again.error()), "engine.render.session_query.WORKER_ENDED");
    }
    if (w->in_memory_group()) {
      EXPECT_LE(w->PeakMemoryBytes(), kMemory + WorkerMemoryMargin(kMemory));
    }
    auto next = StartWorker();
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  }
}

// The groups ended daemons left are removed at a sweep; those of processes
// that run (this one among them), those with a process in them and other
// names stay.
TEST(RenderGroupSweep, RemovesOnlyTheEmptyGroupsOfEndedProcesses) {
  const auto parent = util::OwnMemoryGroup();
  if (!parent) GTEST_SKIP() << "no memory cgroup of this process's own";
  // A process ID that ended: a child's, reaped.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // One that runs, and is held in a group of an ended process's name.
  const pid_t held = ::fork();
  if (held == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(held, 0);
  const std::string e = std::to_string(ended), h = std::to_string(held), self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"lumetra-render-" + e + "-1", true},
      {"lumetra-render-" + e + "-27", true},
      {"lumetra-render-" + e + "-2", false},  // holds the running child
      {"lumetra-render-" + h + "-1", false},
      {"lumetra-render-" + self + "-9999", false},
      {"lumetra-render-" + e, false},
      {"lumetra-render-" + e + "-", false},
      {"lumetra-render-" + e + "-1x", false},
      {"lumetra-render--" + e, false},
      {"lumetra-render-x" + e + "-1", false},
      {"lumetra-rendering-" + e + "-1", false},
      {"Lumetra-render-" + e + "-3", false},
  };
  std::vector<std::string> made;
  struct Cleanup {
    pid_t held;
    std::string parent;
    std::vector<std::string>& made;
    ~Cleanup() {
      ::kill(held, SIGKILL);
      ::waitpid(held, nullptr, 0);
      for (const auto& name : made) {
        const std::string dir = parent + "/" + name;
        for (int i = 0; i < 100 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
      }
    }
  } cleanup{held, parent->dir, made};
  for (const auto& c : cases) {
    if (::mkdir((parent->dir + "/" + c.name).c_str(), 0700) != 0) {
      GTEST_SKIP() << "cannot make memory cgroups below " << parent->dir << ": " << std::strerror(errno);
    }
    made.push_back(c.name);
  }
  { std::ofstream(parent->dir + "/lumetra-render-" + e + "-2/cgroup.procs") << held; }

  const auto removed = RemoveRenderGroupsOfEndedProcesses();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool gone = std::find(removed.begin(), removed.end(), c.name) != removed.end();
    EXPECT_EQ(gone, c.removed);
    struct stat st {};
    EXPECT_EQ(::stat((parent->dir + "/" + c.name).c_str(), &st) != 0, c.removed);
  }
}

// A killed daemon leaves its workers' memory groups behind, named by its
// process ID; a later process given the same ID still puts each worker in
// a group of its own: an empty group of the name it would take is removed
// and made again, one with a process in it is passed over.
TEST_F(RenderWorkerTest, GroupsLeftByAnEarlierProcessOfTheSameIDAreNoObstacle) {
  const auto parent = util::OwnMemoryGroup();
  if (!parent) GTEST_SKIP() << "no memory cgroup of this process's own";
  const std::string prefix = parent->dir + "/lumetra-render-" + std::to_string(::getpid()) + "-";
  // The names the next workers of this process would take, whatever it
  // started before: the first few empty, as a killed daemon leaves them,
  // and one holding a process of its own.
  std::vector<std::string> left;
  for (int n = 1; n <= 24; ++n) {
    const std::string dir = prefix + std::to_string(n);
    if (::mkdir(dir.c_str(), 0700) == 0) left.push_back(dir);
  }
  if (left.size() < 24) {
    for (const auto& dir : left) ::rmdir(dir.c_str());
    GTEST_SKIP() << "cannot make memory cgroups below " << parent->dir;
  }
  const pid_t held = ::fork();
  if (held == 0) {
    ::close(1);
    ::close(2);
    ::pause();
    ::_exit(0);
  }
  // The held process and the groups go however the test ends.
  struct Cleanup {
    pid_t held;
    const std::vector<std::string>& left;
    ~Cleanup() {
      if (held > 0) {
        ::kill(held, SIGKILL);
        ::waitpid(held, nullptr, 0);
      }
      for (const auto& dir : left) {
        for (int i = 0; i < 100 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
      }
    }
  } cleanup{held, left};
  ASSERT_GT(held, 0);
  { std::ofstream(prefix + "3/cgroup.procs") << held; }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto w = RenderWorker::Start(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)});
    ASSERT_TRUE(w.ok()) << errors::TextOf(w.error());
    EXPECT_TRUE((*w)->in_memory_group());
    EXPECT_EQ((*w)->CreateSchema(Context::Background(), "s1"), nullptr);
    EXPECT_TRUE((*w)->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  }
}

// The temporary directory of a worker's instance goes with the worker,
// however it ends.
TEST_F(RenderWorkerTest, AnEndedWorkerLeavesNoTemporaryDirectory) {
  const std::string state = ::testing::TempDir() + "worker-state-" + std::to_string(::getpid());
  std::filesystem::create_directories(state);
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string old = saved ? saved : "";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  auto instance_dirs = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& root : std::filesystem::recursive_directory_iterator(state, ec)) {
      if (root.is_directory() && root.path().parent_path().filename() == "duckdb-tmp") {
        out.push_back(root.path().string());
      }
    }
    return out;
  };
  for (const std::string how : {"killed", "closed", "past its bound"}) {
    SCOPED_TRACE(how);
    auto w = StartWorker();
    ASSERT_NE(w, nullptr);
    // The instance is open: its temporary directory is there.
    ASSERT_TRUE(w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
    EXPECT_FALSE(instance_dirs().empty());
    if (how == "killed") {
      ASSERT_EQ(::kill(w->pid(), SIGKILL), 0);
      EXPECT_FALSE(w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
    } else if (how == "past its bound") {
      EXPECT_FALSE(w->QueryArrowIPC(Context::Background(), "s1", ManyCTEs(2000)).ok());
    }
    w.reset();
    EXPECT_EQ(instance_dirs(), std::vector<std::string>{});
  }
  if (saved) {
    ::setenv("XDG_STATE_HOME", old.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  std::filesystem::remove_all(state);
}

// The files that clients keep in workers count against the daemon's one
// bound of the render files on the state disk: with 20 MiB for all, a
// second instance's 12 MiB write is refused with the catalogue message
// while the first instance's 12 MiB are kept, and goes through once the
// first worker ended and its files went.
TEST_F(RenderWorkerTest, WorkersKeepTheirFilesWithinTheDaemonsDiskTotal) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::string state = ::testing::TempDir() + "worker-total-" + std::to_string(::getpid());
  std::filesystem::create_directories(state);
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string old = saved ? saved : "";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  render::SetSessionResourceLimits({kMemory, 0, 20 * kMiB});
  auto instance_dirs = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(state, ec)) {
      if (e.is_directory() && e.path().parent_path().filename() == "duckdb-tmp") out.push_back(e.path().string());
    }
    return out;
  };
  auto a = StartWorker();
  ASSERT_NE(a, nullptr);
  const auto dirs_a = instance_dirs();
  ASSERT_EQ(dirs_a.size(), 1u);
  auto b = StartWorker();
  ASSERT_NE(b, nullptr);
  std::string dir_b;
  for (const auto& d : instance_dirs()) dir_b = d == dirs_a[0] ? dir_b : d;
  ASSERT_FALSE(dir_b.empty());
  const std::string twelve_mib = "SELECT range AS a, md5(range::VARCHAR) AS b FROM range(270000)";
  auto first = a->QueryArrowIPC(Context::Background(), "s1",
                                "COPY (" + twelve_mib + ") TO '" + dirs_a[0] + "/session-s1/a.csv'");
  ASSERT_TRUE(first.ok()) << errors::TextOf(first.error());
  EXPECT_GT(render::ProcessStateDiskTotal()->Used(), 10 * kMiB) << "the daemon should see the worker's file";
  const std::string write_b = "COPY (" + twelve_mib + ") TO '" + dir_b + "/session-s1/b.csv'";
  auto second = b->QueryArrowIPC(Context::Background(), "s1", write_b);
  ASSERT_FALSE(second.ok()) << "the second worker wrote past the daemon's total";
  EXPECT_EQ(CodeOf(second.error()), "engine.render.session_query.DISK_LIMIT_REACHED") << errors::TextOf(second.error());
  EXPECT_FALSE(std::filesystem::exists(dir_b + "/session-s1/b.csv"));
  EXPECT_TRUE(b->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  // The first worker ends, killed: its files and its share go.
  ASSERT_EQ(::kill(a->pid(), SIGKILL), 0);
  EXPECT_FALSE(a->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  EXPECT_FALSE(std::filesystem::exists(dirs_a[0]));
  EXPECT_LT(render::ProcessStateDiskTotal()->Used(), kMiB);
  auto again = b->QueryArrowIPC(Context::Background(), "s1", write_b);
  EXPECT_TRUE(again.ok()) << errors::TextOf(again.error());
  a.reset();
  b.reset();
  render::SetSessionResourceLimits({});
  if (saved) {
    ::setenv("XDG_STATE_HOME", old.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  std::filesystem::remove_all(state);
}

// A worker's instance takes the spill and scratch space the daemon was
// configured with, not a default of its own: with 4 MiB, a client's 12 MiB
// file is refused with the catalogue message naming that limit.
TEST_F(RenderWorkerTest, TakesTheDaemonsTemporarySpaceLimit) {
  constexpr uint64_t kMiB = 1 << 20;
  render::SetSessionResourceLimits({kMemory, 4 * kMiB, 0});
  auto w = StartWorker();
  render::SetSessionResourceLimits({});
  ASSERT_NE(w, nullptr);
  auto where = w->QueryArrowIPC(Context::Background(), "s1",
                                "SELECT error(current_setting('temp_directory')) AS d");
  ASSERT_FALSE(where.ok());
  std::string dir = errors::TextOf(where.error());
  ASSERT_NE(dir.find('/'), std::string::npos) << dir;
  dir = dir.substr(dir.find('/'));
  dir = dir.substr(0, dir.find_first_of(" \n"));
  auto wrote = w->QueryArrowIPC(Context::Background(), "s1",
                                "COPY (SELECT range AS a, md5(range::VARCHAR) AS b FROM range(270000)) TO '" + dir +
                                    "/session-s1/big.csv'");
  ASSERT_FALSE(wrote.ok()) << "the worker took more than the configured limit";
  auto m = message::IsMessage(wrote.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(wrote.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.SCRATCH_LIMIT_REACHED") << errors::TextOf(wrote.error());
  EXPECT_EQ(m->GetMetadata().at("limit"), "4.0 MiB");
  EXPECT_TRUE(w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
}

// A worker's instance is sandboxed to the run directories it was started
// for: its clients read files below them and write their scratch
// directories, and nothing else, in every spelling; and its configuration
// cannot be changed.
TEST_F(RenderWorkerTest, ReadsOnlyTheRunDirectoriesItWasStartedFor) {
  const std::string base = ::testing::TempDir() + "worker-roots-" + std::to_string(::getpid());
  const std::string runs = base + "/runs", other = base + "/other";
  std::filesystem::create_directories(runs);
  std::filesystem::create_directories(other);
  for (const auto& dir : {runs, other}) {
    std::ofstream(dir + "/t.csv") << "a\n1\n2\n3\n";
  }
  std::filesystem::create_symlink(other, runs + "/link");
  auto w = RenderWorker::Start(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)}, {runs});
  ASSERT_TRUE(w.ok()) << errors::TextOf(w.error());
  ASSERT_EQ((*w)->CreateSchema(Context::Background(), "s1"), nullptr);
  auto read = (*w)->QueryArrowIPC(Context::Background(), "s1", "SELECT count(*) AS n FROM read_csv('" + runs + "/t.csv')");
  EXPECT_TRUE(read.ok()) << errors::TextOf(read.error());
  for (const std::string& path : {other + "/t.csv", runs + "/../other/t.csv", runs + "/link/t.csv",
                                 runs + "//..//other/t.csv", "file://" + other + "/t.csv"}) {
    SCOPED_TRACE(path);
    auto r = (*w)->QueryArrowIPC(Context::Background(), "s1", "SELECT count(*) AS n FROM read_csv('" + path + "')");
    EXPECT_FALSE(r.ok()) << "read outside the run directories";
  }
  auto probe = (*w)->QueryArrowIPC(
      Context::Background(), "s1",
      "SELECT CASE WHEN current_setting('lock_configuration') AND NOT current_setting('enable_external_access') "
      "THEN 1 ELSE error('not sandboxed') END AS ok");
  EXPECT_TRUE(probe.ok()) << errors::TextOf(probe.error());
  EXPECT_TRUE((*w)->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  w->reset();
  std::filesystem::remove_all(base);
}

// What a worker's Execute gives is what Execute gives in this process, in
// both formats a client asks for: the columns, the Arrow bytes or Struct
// rows, and the failures (also of a read-only request that writes). A
// result closed early leaves the worker serving.
TEST_F(RenderWorkerTest, ExecuteGivesTheColumnsRowsAndFailuresOfExecuteInProcess) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  auto s = TestSession::Open("s1");
  ASSERT_NE(s, nullptr);
  struct Result2 {
    Error err;
    std::vector<std::string> columns;
    std::string bytes;
    std::vector<google::protobuf::Struct> rows;
  };
  auto drain = [](Result<std::unique_ptr<TableAccessorCloser>> t) {
    Result2 out;
    if (!t.ok()) {
      out.err = t.error();
      return out;
    }
    for (size_t i = 0; i < (*t)->ColumnCount(); ++i) out.columns.push_back((*t)->Column(i).Name);
    if (auto* b = dynamic_cast<ByteStreamTableAccessor*>(t->get())) {
      auto r = b->OpenReader();
      if (!r.ok()) {
        out.err = r.error();
      } else {
        auto all = ReadAll(**r);
        if (all.ok()) out.bytes = *all;
        else out.err = all.error();
        (*r)->Close();
      }
    } else if (auto* p = dynamic_cast<ProtoStructTableAccessor*>(t->get())) {
      for (;;) {
        auto chunk = p->NextChunk();
        if (!chunk.ok()) {
          if (!errors::Is(chunk.error(), ErrEndOfData())) out.err = chunk.error();
          break;
        }
        for (auto& row : *chunk) out.rows.push_back(std::move(row));
      }
    }
    (*t)->Close();
    return out;
  };
  struct Case {
    std::string sql;
    bool read_only;
    bool fails_as_arrow, fails_as_struct;
  };
  const std::vector<Case> cases = {
      {"SELECT i, i::VARCHAR AS \"we\"\"ird \xe2\x9c\x93\", NULL AS n, [i, i + 1] AS l FROM range(300) t(i)", false,
       false, false},
      // Struct rows have no form for a STRUCT value: a failure after the
      // columns, in both.
      {"SELECT {'a': i} AS st FROM range(3) t(i)", false, false, true},
      {"SELECT 1 AS x WHERE false", false, false, false},
      {"SELECT * FROM no_such_table", false, true, true},
      {"CREATE TABLE made AS SELECT 1 AS x", true, true, true},
      {"SELECT nextval('no_such_sequence')", false, true, true},
  };
  for (const auto* format : {kFormatArrowStream, kFormatProtobufStruct}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(format) + ": " + c.sql);
      const bool fails = format == std::string(kFormatArrowStream) ? c.fails_as_arrow : c.fails_as_struct;
      auto opts = ExecuteOptionsForFormat(format);
      ASSERT_TRUE(opts.ok());
      Result2 remote = drain(w->Execute(Context::Background(), "s1", c.sql, format, c.read_only));
      Result2 local = drain(Execute(Context::Background(), *s->Database(), c.sql, opts->Format, opts->Settings,
                                    c.read_only, "s1"));
      ASSERT_EQ(remote.err != nullptr, fails) << errors::TextOf(remote.err);
      ASSERT_EQ(local.err != nullptr, fails) << errors::TextOf(local.err);
      EXPECT_EQ(remote.columns, local.columns);
      if (fails) {
        EXPECT_EQ(CodeOf(remote.err), CodeOf(local.err)) << errors::TextOf(remote.err);
        EXPECT_EQ(errors::TextOf(remote.err), errors::TextOf(local.err));
        continue;
      }
      EXPECT_EQ(remote.bytes, local.bytes);
      ASSERT_EQ(remote.rows.size(), local.rows.size());
      for (size_t i = 0; i < remote.rows.size(); ++i) {
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(remote.rows[i], local.rows[i])) << i;
      }
    }
  }
  s->Close();
  // A Struct result closed after its first chunk.
  auto endless = w->Execute(Context::Background(), "s1", "SELECT i FROM range(1000000000000) t(i)",
                            kFormatProtobufStruct, false);
  ASSERT_TRUE(endless.ok()) << errors::TextOf(endless.error());
  auto first = static_cast<ProtoStructTableAccessor&>(**endless).NextChunk();
  ASSERT_TRUE(first.ok()) << errors::TextOf(first.error());
  EXPECT_FALSE(first->empty());
  EXPECT_EQ((*endless)->Close(), nullptr);
  EXPECT_TRUE(w->Alive());
  EXPECT_TRUE(w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  EXPECT_FALSE(w->Execute(Context::Background(), "s1", "SELECT 1", kFormatNativeRows, false).ok());
}

// A Struct result closed at any point of its stream gives its turn back and
// leaves the worker serving, the same worker: before its first chunk, after
// one chunk of an endless result, after its last rows but before their end,
// after a failure mid-stream. Each way is taken more often than a session
// has turns, so a turn kept by any of them leaves the last statement waiting
// until its caller gives up.
TEST_F(RenderWorkerTest, AStructResultClosedAtAnyPointGivesItsTurnBack) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  const pid_t pid = w->pid();
  auto s = TestSession::Open("s1");
  ASSERT_NE(s, nullptr);
  auto chunk = [](TableAccessorCloser& t) { return static_cast<ProtoStructTableAccessor&>(t).NextChunk(); };
  const std::string failing =
      "SELECT CASE WHEN i < 1000 THEN i::HUGEINT ELSE i::HUGEINT * 100000000000000000000 END AS v "
      "FROM range(2000) t(i)";
  // Row 1000 has no form as a Struct row, so the result fails after its
  // first chunks; in this process it is the same failure, after its rows.
  std::string local_failure;
  {
    auto opts = ExecuteOptionsForFormat(kFormatProtobufStruct);
    ASSERT_TRUE(opts.ok());
    auto t = Execute(Context::Background(), *s->Database(), failing, opts->Format, opts->Settings, false, "s1");
    ASSERT_TRUE(t.ok()) << errors::TextOf(t.error());
    for (;;) {
      auto c = chunk(**t);
      if (!c.ok()) {
        ASSERT_FALSE(errors::Is(c.error(), ErrEndOfData()));
        local_failure = errors::TextOf(c.error());
        break;
      }
    }
    (*t)->Close();
  }
  s->Close();
  ASSERT_NE(local_failure, "");
  struct Way {
    const char* name;
    std::string sql;
    // Chunks read before the close; -1: all of them, up to a failure.
    int read;
  };
  const Way ways[] = {
      {"before its first chunk", "SELECT i FROM range(1000000000000) t(i)", 0},
      {"after one chunk of an endless result", "SELECT i FROM range(1000000000000) t(i)", 1},
      {"after its last rows, before their end", "SELECT 1 AS one", 1},
      {"after a failure mid-stream", failing, -1},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    for (int round = 0; round < kMaxRequestsPerSession + 1; ++round) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
      auto t = w->Execute(ctx, "s1", way.sql, kFormatProtobufStruct, false);
      ASSERT_TRUE(t.ok()) << errors::TextOf(t.error());
      if (way.read < 0) {
        std::string failure;
        for (;;) {
          auto c = chunk(**t);
          if (!c.ok()) {
            ASSERT_FALSE(errors::Is(c.error(), ErrEndOfData()));
            failure = errors::TextOf(c.error());
            if (auto m = message::IsMessage(c.error())) {
              for (const auto& [k, v] : m->GetMetadata()) failure += " " + k + "=" + v;
            }
            break;
          }
        }
        EXPECT_EQ(failure, local_failure);
      }
      for (int i = 0; i < way.read; ++i) {
        auto c = chunk(**t);
        ASSERT_TRUE(c.ok()) << errors::TextOf(c.error());
        EXPECT_FALSE(c->empty());
      }
      EXPECT_EQ((*t)->Close(), nullptr);
      EXPECT_EQ((*t)->Close(), nullptr);
      cancel();
    }
  }
  // Every turn is back: one statement more of the session is answered, by
  // the worker that served the others.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  auto last = w->QueryArrowIPC(ctx, "s1", "SELECT 1");
  cancel();
  EXPECT_TRUE(last.ok()) << errors::TextOf(last.error());
  EXPECT_TRUE(w->Alive());
  EXPECT_EQ(w->pid(), pid);
}

// A worker's instance holds as many sessions as an instance in the daemon:
// one more is refused with the catalogue message, and a closed session's
// schema goes with what it held and gives its place back.
TEST_F(RenderWorkerTest, HoldsAtMostAnInstancesSessionsAndAClosedOneGivesItsPlaceBack) {
  auto w = StartWorker();  // s1
  ASSERT_NE(w, nullptr);
  const Context bg = Context::Background();
  for (size_t i = 2; i <= render::kMaxSessionsPerInstance; ++i) {
    ASSERT_EQ(w->CreateSchema(bg, "s" + std::to_string(i)), nullptr) << i;
  }
  const std::string extra = "s" + std::to_string(render::kMaxSessionsPerInstance + 1);
  Error refused = w->CreateSchema(bg, extra);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(CodeOf(refused), "engine.render.session.TOO_MANY_SESSIONS") << errors::TextOf(refused);
  EXPECT_NE(w->CreateSchema(bg, "s2"), nullptr) << "a session's schema was made twice";
  for (const std::string bad : {"s2; DROP SCHEMA s3", "main", "s2_XY", "\"s2\""}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(w->DropSchema(bg, bad), nullptr);
  }
  ASSERT_TRUE(w->QueryArrowIPC(bg, "s2", "CREATE TABLE t AS SELECT 7 AS n").ok());
  ASSERT_TRUE(w->QueryArrowIPC(bg, "s3", "CREATE TABLE t AS SELECT 8 AS n").ok());
  ASSERT_EQ(w->DropSchema(bg, "s2"), nullptr);
  EXPECT_FALSE(w->QueryArrowIPC(bg, "s2", "SELECT n FROM t").ok()) << "the closed session's table is still there";
  EXPECT_TRUE(w->QueryArrowIPC(bg, "s3", "SELECT n FROM t").ok());
  EXPECT_EQ(w->CreateSchema(bg, extra), nullptr) << "the closed session's place was not given back";
  ASSERT_EQ(w->DropSchema(bg, extra), nullptr);
  ASSERT_EQ(w->CreateSchema(bg, "s2"), nullptr);
  EXPECT_FALSE(w->QueryArrowIPC(bg, "s2", "SELECT n FROM t").ok()) << "a new session found the old one's table";
}

// One instance's worker ending leaves the other instances' workers and
// sessions as they were; its own sessions are told, and the next session of
// its runs gets a new worker.
TEST_F(RenderWorkerTest, ThePoolReopensOnlyTheInstanceWhoseWorkerEnded) {
  RenderWorkerPool pool(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)});
  auto a = pool.Get("runs-a");
  auto b = pool.Get("runs-b");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NE(a->get(), b->get());
  ASSERT_EQ((*a)->CreateSchema(Context::Background(), "s1"), nullptr);
  ASSERT_EQ((*b)->CreateSchema(Context::Background(), "s2"), nullptr);
  ASSERT_TRUE((*b)->QueryArrowIPC(Context::Background(), "s2", "CREATE TABLE t AS SELECT 5 AS n").ok());
  EXPECT_EQ(pool.Get("runs-a")->get(), a->get());

  auto gone = (*a)->QueryArrowIPC(Context::Background(), "s1", ManyCTEs(2000));
  ASSERT_FALSE(gone.ok());
  ASSERT_EQ(CodeOf(gone.error()), "engine.render.session_query.WORKER_ENDED");
  EXPECT_EQ(pool.Running(), 1u);
  // The old session stays ended; the other instance keeps its table.
  EXPECT_EQ(CodeOf((*a)->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").error()),
            "engine.render.session_query.WORKER_ENDED");
  EXPECT_TRUE((*b)->QueryArrowIPC(Context::Background(), "s2", "SELECT n FROM t").ok());

  auto again = pool.Get("runs-a");
  ASSERT_TRUE(again.ok()) << errors::TextOf(again.error());
  EXPECT_NE(again->get(), a->get());
  ASSERT_EQ((*again)->CreateSchema(Context::Background(), "s3"), nullptr);
  EXPECT_TRUE((*again)->QueryArrowIPC(Context::Background(), "s3", "SELECT 1").ok());
  EXPECT_EQ(pool.Running(), 2u);
  pool.Drop("runs-a");
  EXPECT_EQ(pool.Running(), 1u);
}

// A worker's start holds no other key's lookup: the first worker's start
// goes on only once a second key's worker has started beside it. Lookups of
// one key share its one start.
TEST_F(RenderWorkerTest, AStartingWorkerHoldsNoOtherKeysLookup) {
  lumetra::testsupport::TempDir dir;
  RenderWorkerPool pool(RENDER_WORKER_HELPER, WorkerBounds{kMemory, std::chrono::seconds(60)},
                        "tests-pair:" + dir.path());
  std::vector<std::shared_ptr<RenderWorker>> first(3);
  std::vector<std::string> failures(3);
  std::vector<std::thread> lookups;
  for (size_t i = 0; i < first.size(); ++i) {
    lookups.emplace_back([&, i] {
      auto w = pool.Get("runs-a");
      if (w.ok()) first[i] = *w;
      else failures[i] = errors::TextOf(w.error());
    });
  }
  // The first start has taken its mark and waits for the second.
  struct stat st {};
  while (::stat(dir.Join("first").c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = pool.Get("runs-b");
  ASSERT_TRUE(second.ok()) << errors::TextOf(second.error());
  for (auto& t : lookups) t.join();
  for (size_t i = 0; i < first.size(); ++i) {
    ASSERT_NE(first[i], nullptr) << failures[i];
    EXPECT_EQ(first[i], first[0]);
  }
  EXPECT_NE(first[0], *second);
  EXPECT_EQ(pool.Running(), 2u);
  ASSERT_EQ(first[0]->CreateSchema(Context::Background(), "s1"), nullptr);
  EXPECT_TRUE(first[0]->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
}

// The worker holds none of the descriptors of the process that started it
// but the standard streams.
TEST_F(RenderWorkerTest, HoldsNoDescriptorOfTheDaemon) {
  const std::string daemons_file = std::filesystem::canonical("/proc/self/status").string();
  // Without O_CLOEXEC, and above the worker's socket, which dup2 would put
  // in its place.
  const int first = ::open(daemons_file.c_str(), O_RDONLY);
  ASSERT_GE(first, 0);
  const int open_fd = ::fcntl(first, F_DUPFD, 20);
  ::close(first);
  ASSERT_GE(open_fd, 20);
  auto w = StartWorker();
  ::close(open_fd);
  ASSERT_NE(w, nullptr);
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(w->pid()) + "/fd", ec)) {
    targets.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(std::count(targets.begin(), targets.end(), daemons_file), 0) << daemons_file;
}

// A statement past its deadline is interrupted and fails, its worker going
// on; one that does not stop when interrupted (DuckDB's parser does not
// look) ends its worker.
TEST_F(RenderWorkerTest, AStatementPastItsDeadlineIsStoppedOrEndsTheWorker) {
  {
    auto w = StartWorker(std::chrono::milliseconds(300));
    ASSERT_NE(w, nullptr);
    auto r = w->QueryArrowIPC(Context::Background(), "s1", "SELECT sum(i) FROM range(1000000000000) t(i)");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), "engine.render.session_query.STATEMENT_DEADLINE") << errors::TextOf(r.error());
    EXPECT_TRUE(w->Alive());
    EXPECT_TRUE(w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1").ok());
  }
  // A bound the parse fits in, and a deadline and grace it does not.
  const uint64_t memory = 1ull << 30;
  auto started = RenderWorker::Start(RENDER_WORKER_HELPER,
                                     WorkerBounds{memory, std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  ASSERT_TRUE(started.ok()) << errors::TextOf(started.error());
  auto& w = *started;
  ASSERT_EQ(w->CreateSchema(Context::Background(), "s1"), nullptr);
  auto r = w->QueryArrowIPC(Context::Background(), "s1", ManyCTEs(1000));
  ASSERT_FALSE(r.ok());
  auto m = message::IsMessage(r.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(r.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.WORKER_ENDED");
  EXPECT_EQ(m->GetMetadata().at("reason"), "a statement did not stop at its deadline");
  EXPECT_FALSE(w->Alive());
}

// A caller that goes away interrupts its statement; the worker and its
// instance go on.
TEST_F(RenderWorkerTest, AnEndedContextInterruptsOnlyItsStatement) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->QueryArrowIPC(Context::Background(), "s1", "CREATE TABLE kept AS SELECT 7 AS n").ok());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = w->QueryArrowIPC(ctx, "s1", "SELECT sum(i) FROM range(1000000000000) t(i)");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(CodeOf(r.error()), "engine.render.session_query.WORKER_ENDED") << errors::TextOf(r.error());
  EXPECT_TRUE(w->Alive());
  auto kept = w->QueryArrowIPC(Context::Background(), "s1", "SELECT n FROM kept");
  EXPECT_TRUE(kept.ok()) << errors::TextOf(kept.error());
}

TEST_F(RenderWorkerTest, AWorkerThatDiesEndsItsRequestsWithTheCatalogueError) {
  auto w = StartWorker();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(::kill(w->pid(), SIGKILL), 0);
  auto r = w->QueryArrowIPC(Context::Background(), "s1", "SELECT 1");
  ASSERT_FALSE(r.ok());
  auto m = message::IsMessage(r.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(r.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.WORKER_ENDED");
  EXPECT_EQ(m->GetMetadata().at("memoryKey"), "render-memory-limit-bytes");
  EXPECT_EQ(m->GetMetadata().at("limit"), std::to_string(kMemory + WorkerMemoryMargin(kMemory)));
  EXPECT_FALSE(w->Alive());
}

}  // namespace
}  // namespace lumetra::query
