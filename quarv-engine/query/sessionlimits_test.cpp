// The disk a session's queries can take: what DuckDB spills into the
// instance's temporary directory and what a client writes into its scratch
// directory stay within the configured temporary-space limit, and what is
// dropped or overwritten is given back.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/valid_checker.hpp"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/clientconn.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/query_test_util.h"
#include "quarv-engine/render/database.h"

namespace lumetra::query {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestSession;
using testing::UniqueKey;

constexpr uint64_t kMiB = 1ULL << 20;
// The bounds hold to within the blocks of the writes under way.
constexpr uint64_t kSlack = 2 * kMiB;

// The rows of a client's `sql` on `s` ("a=1;" per row), or its error.
Result<std::string> Client(TestSession& s, const std::string& sql) {
  auto t = Execute(Context::Background(), *s.Database(), sql, kFormatNativeRows, NativeRowSettings{}, false, s.ID());
  if (!t.ok()) return t.error();
  auto* rows = dynamic_cast<NativeRowTableAccessor*>(t->get());
  std::string out;
  for (;;) {
    auto chunk = rows->NextChunk();
    if (!chunk.ok()) {
      (*t)->Close();
      if (errors::Is(chunk.error(), ErrEndOfData())) break;
      return chunk.error();
    }
    for (const auto& row : *chunk) {
      for (const auto& [k, v] : row) {
        if (auto* i = std::get_if<int64_t>(&v.v)) out += k + "=" + std::to_string(*i) + ";";
        if (auto* str = std::get_if<std::string>(&v.v)) out += k + "=" + *str + ";";
      }
    }
  }
  return out;
}

// The disk blocks of the regular files below `dir`; `skip` names entries
// of `dir` itself that are left out.
uint64_t DiskBytes(const std::string& dir, const std::function<bool(const std::string&)>& skip = nullptr) {
  uint64_t total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (skip && skip(name))) continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) total += DiskBytes(path);
  }
  ::closedir(d);
  return total;
}

// The most `measure` gave while `work` ran.
template <typename W>
uint64_t MostWhile(const std::function<uint64_t()>& measure, W&& work) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0};
  std::thread sampler([&] {
    while (!done.load()) {
      most = std::max(most.load(), measure());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(most.load(), measure());
}

class SessionDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    render::SetSessionResourceLimits({64 * kMiB, 16 * kMiB});
    s_ = TestSession::Open("s7", UniqueKey("disk"));
    render::SetSessionResourceLimits({});
    ASSERT_NE(s_, nullptr);
    // A fixed number of threads keeps DuckDB's use of memory the same on
    // every host.
    s_->Exec("SET threads = 4");
    auto tmp = Client(*s_, "SELECT current_setting('temp_directory') AS d");
    ASSERT_TRUE(tmp.ok()) << errors::TextOf(tmp.error());
    temp_ = tmp->substr(2, tmp->size() - 3);
    scratch_ = temp_ + "/session-s7";
  }
  void TearDown() override {
    if (s_) s_->Close();
  }
  // What DuckDB keeps in the instance's temporary directory.
  uint64_t Spilled() const {
    return DiskBytes(temp_, [](const std::string& name) { return name.rfind("session-", 0) == 0; });
  }

  std::shared_ptr<TestSession> s_;
  std::string temp_, scratch_;
};

// A table of the in-memory catalogue larger than memory and spill space
// together fails with the catalogue message, its spill never beyond the
// limit; the session answers after.
TEST_F(SessionDisk, TheSpillOfTheSessionsTablesStaysWithinTheLimit) {
  Result<std::string> big = std::string();
  const uint64_t most = MostWhile([&] { return Spilled(); }, [&] {
    big = Client(*s_, "CREATE TABLE big AS SELECT range AS a, md5(range::VARCHAR) AS b FROM range(8000000)");
  });
  ASSERT_FALSE(big.ok()) << "the table fit; the test needs one that does not";
  auto m = message::IsMessage(big.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(big.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.MEMORY_LIMIT_REACHED");
  EXPECT_LE(most, 16 * kMiB + kSlack);
  // DuckDB's advice names settings a session cannot change.
  EXPECT_THAT(errors::TextOf(big.error()), ::testing::Not(HasSubstr("SET ")));
  auto after = Client(*s_, "SELECT 41 + 1 AS v");
  ASSERT_TRUE(after.ok()) << errors::TextOf(after.error());
  EXPECT_EQ(*after, "v=42;");
}

// DuckDB's own out-of-memory error comes with the catalogue's bounds and
// keys first, without its advice to change settings with SET (refused in
// a render session).
TEST_F(SessionDisk, AQueryOutOfMemoryNamesTheBoundsAndNoSetStatement) {
  auto big = Client(*s_, "SELECT count(*) FROM (SELECT DISTINCT md5(i::VARCHAR) AS h FROM range(10000000) t(i))");
  ASSERT_FALSE(big.ok()) << "the query fit; the test needs one that does not";
  auto m = message::IsMessage(big.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(big.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.MEMORY_LIMIT_REACHED");
  EXPECT_EQ(m->GetMetadata().at("tempKey"), "render-temp-limit-bytes");
  const std::string text = errors::TextOf(big.error());
  EXPECT_THAT(text, HasSubstr("Out of Memory Error"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("SET ")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Possible solutions")));
}

// A table that spills fits again and again once dropped: DROP gives its
// spill back.
TEST_F(SessionDisk, DroppingATableGivesItsSpillBack) {
  const std::string make = "CREATE TABLE mid AS SELECT range AS a, md5(range::VARCHAR) AS b FROM range(1500000)";
  for (int round = 0; round < 3; ++round) {
    uint64_t most = MostWhile([&] { return Spilled(); }, [&] {
      auto made = Client(*s_, make);
      ASSERT_TRUE(made.ok()) << "round " << round << ": " << errors::TextOf(made.error());
    });
    EXPECT_LE(most, 16 * kMiB + kSlack);
    if (round == 0) {
      EXPECT_GT(Spilled(), 0u) << "the table did not spill";
    }
    auto dropped = Client(*s_, "DROP TABLE mid");
    ASSERT_TRUE(dropped.ok()) << errors::TextOf(dropped.error());
    EXPECT_LT(Spilled(), 2 * kMiB) << "round " << round;
  }
}

// A client's writes into its scratch directory stop at the limit with the
// catalogue message; overwriting the file gives the space back.
TEST_F(SessionDisk, TheScratchDirectoryHoldsNoMoreThanTheLimit) {
  const std::string file = scratch_ + "/big.csv";
  Result<std::string> wrote = std::string();
  const uint64_t most = MostWhile([&] { return DiskBytes(scratch_); }, [&] {
    wrote = Client(*s_, "COPY (SELECT range AS a, md5(range::VARCHAR) AS b FROM range(2000000)) TO '" + file + "'");
  });
  ASSERT_FALSE(wrote.ok()) << "the file fit; the test needs one that does not";
  auto m = message::IsMessage(wrote.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(wrote.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.SCRATCH_LIMIT_REACHED");
  EXPECT_EQ(m->GetMetadata().at("directory"), scratch_);
  EXPECT_EQ(m->GetMetadata().at("tempKey"), "render-temp-limit-bytes");
  EXPECT_LE(most, 16 * kMiB + kSlack);
  // Partitioned writes count as well.
  auto parts = Client(*s_, "COPY (SELECT range % 4 AS p, md5(range::VARCHAR) AS b FROM range(2000000)) TO '" +
                               scratch_ + "/parts' (FORMAT csv, PARTITION_BY (p))");
  EXPECT_FALSE(parts.ok());
  EXPECT_LE(DiskBytes(scratch_), 16 * kMiB + kSlack);
  // The same file overwritten in place with little takes little; there is
  // room again.
  auto small = Client(*s_, "COPY (SELECT 1 AS a) TO '" + file + "' (USE_TMP_FILE false)");
  ASSERT_TRUE(small.ok()) << errors::TextOf(small.error());
  auto parts_again = Client(*s_, "COPY (SELECT 1 AS p, 2 AS b) TO '" + scratch_ + "/parts' (FORMAT csv, PARTITION_BY (p), OVERWRITE)");
  ASSERT_TRUE(parts_again.ok()) << errors::TextOf(parts_again.error());
  auto fits = Client(*s_, "COPY (SELECT range AS a FROM range(100000)) TO '" + scratch_ + "/fits.csv'");
  EXPECT_TRUE(fits.ok()) << errors::TextOf(fits.error());
  auto read = Client(*s_, "SELECT count(*) AS n FROM read_csv('" + scratch_ + "/fits.csv')");
  ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
  EXPECT_EQ(*read, "n=100000;");
}

// The files and directories below `dir`, each counted once.
size_t Entries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Directories and files count by their blocks and as entries of the
// scratch directory, whatever they hold; what a failed statement made
// there goes with it; what is removed from outside counts no more.
TEST_F(SessionDisk, TheScratchDirectoryCountsEntriesAndDropsWhatAFailedStatementMade) {
  // One file beyond the byte limit: it is gone after the failure.
  auto big = Client(*s_, "COPY (SELECT range AS a, md5(range::VARCHAR) AS b FROM range(2000000)) TO '" + scratch_ +
                             "/big.json' (FORMAT json)");
  ASSERT_FALSE(big.ok()) << "it fit; the case needs a file that does not";
  auto m = message::IsMessage(big.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(big.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.SCRATCH_LIMIT_REACHED") << errors::TextOf(big.error());
  EXPECT_EQ(Entries(scratch_), 0u) << "the failed statement left what it made";
  EXPECT_LE(DiskBytes(scratch_), kSlack);

  // Partitioned writes of a few bytes a file: 1 + 64 + 128 directories and
  // 128 files each, far below the byte limit; the entries stop them.
  auto partitioned = [&](int i) {
    return Client(*s_, "COPY (SELECT range AS a, range % 64 AS p1, (range // 64) % 2 AS p2 FROM range(128)) TO '" +
                           scratch_ + "/d" + std::to_string(i) + "' (FORMAT csv, PARTITION_BY (p1, p2))");
  };
  int failed = -1;
  for (int i = 0; i < 64 && failed < 0; ++i) {
    auto r = partitioned(i);
    if (r.ok()) continue;
    failed = i;
    auto fm = message::IsMessage(r.error());
    ASSERT_NE(fm, nullptr) << errors::TextOf(r.error());
    EXPECT_EQ(fm->Code(), "engine.render.session_query.SCRATCH_LIMIT_REACHED") << errors::TextOf(r.error());
  }
  ASSERT_GT(failed, 0) << "the entries never reached the limit";
  EXPECT_LE(Entries(scratch_), render::kScratchEntryLimit);
  EXPECT_LE(DiskBytes(scratch_), 16 * kMiB + kSlack);
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/d" + std::to_string(failed)));
  EXPECT_TRUE(std::filesystem::exists(scratch_ + "/d0/p1=0/p2=0"));
  // Removed from outside the daemon, they count no more.
  for (int i = 0; i < failed; ++i) std::filesystem::remove_all(scratch_ + "/d" + std::to_string(i));
  auto again = partitioned(failed);
  EXPECT_TRUE(again.ok()) << errors::TextOf(again.error());

  // Bytes removed from outside count no more either.
  const std::string first = scratch_ + "/first.csv", second = scratch_ + "/second.csv";
  const std::string ten_mib = "SELECT range AS a, md5(range::VARCHAR) AS b FROM range(220000)";
  auto a = Client(*s_, "COPY (" + ten_mib + ") TO '" + first + "'");
  ASSERT_TRUE(a.ok()) << errors::TextOf(a.error());
  ASSERT_GT(DiskBytes(scratch_), 8 * kMiB) << "the file should take most of the room";
  std::filesystem::remove(first);
  auto b = Client(*s_, "COPY (" + ten_mib + ") TO '" + second + "'");
  EXPECT_TRUE(b.ok()) << errors::TextOf(b.error());
  EXPECT_TRUE(std::filesystem::exists(second));
}

// What all instances' files take on the state disk together is bounded,
// whatever each session and instance may take alone: two instances, each
// with room for 16 MiB of scratch, share 20 MiB; the second 12 MiB write is
// refused with the catalogue message and leaves nothing behind.
TEST(StateDisk, AllInstancesTogetherStayWithinTheTotal) {
  render::SetSessionResourceLimits({64 * kMiB, 16 * kMiB, 20 * kMiB});
  auto a = TestSession::Open("s8", UniqueKey("total-a"));
  auto b = TestSession::Open("s9", UniqueKey("total-b"));
  render::SetSessionResourceLimits({});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto scratch = [](TestSession& s) {
    auto tmp = Client(s, "SELECT current_setting('temp_directory') AS d");
    EXPECT_TRUE(tmp.ok()) << errors::TextOf(tmp.error());
    return tmp.ok() ? tmp->substr(2, tmp->size() - 3) + "/session-" + s.ID() : std::string();
  };
  const std::string sa = scratch(*a), sb = scratch(*b);
  ASSERT_NE(sa.substr(0, sa.rfind('/')), sb.substr(0, sb.rfind('/'))) << "the sessions should not share an instance";
  const std::string twelve_mib = "SELECT range AS a, md5(range::VARCHAR) AS b FROM range(270000)";
  auto first = Client(*a, "COPY (" + twelve_mib + ") TO '" + sa + "/a.csv'");
  ASSERT_TRUE(first.ok()) << errors::TextOf(first.error());
  ASSERT_GT(DiskBytes(sa), 10 * kMiB);
  auto second = Client(*b, "COPY (" + twelve_mib + ") TO '" + sb + "/b.csv'");
  ASSERT_FALSE(second.ok()) << "both fit; the test needs writes that do not";
  auto m = message::IsMessage(second.error());
  ASSERT_NE(m, nullptr) << errors::TextOf(second.error());
  EXPECT_EQ(m->Code(), "engine.render.session_query.DISK_LIMIT_REACHED") << errors::TextOf(second.error());
  EXPECT_EQ(m->GetMetadata().at("diskKey"), "render-disk-limit-bytes");
  EXPECT_LE(DiskBytes(sa) + DiskBytes(sb), 20 * kMiB + kSlack);
  EXPECT_FALSE(std::filesystem::exists(sb + "/b.csv"));
  // Removed through its session, the first file gives the room back.
  auto removed = Client(*a, "COPY (SELECT 1 AS a) TO '" + sa + "/a.csv' (USE_TMP_FILE false)");
  ASSERT_TRUE(removed.ok()) << errors::TextOf(removed.error());
  auto again = Client(*b, "COPY (" + twelve_mib + ") TO '" + sb + "/b.csv'");
  EXPECT_TRUE(again.ok()) << errors::TextOf(again.error());
  a->Close();
  b->Close();
}


// The scratch directory of the client session `s`.
std::string ScratchOf(TestSession& s) {
  auto tmp = Client(s, "SELECT current_setting('temp_directory') AS d");
  EXPECT_TRUE(tmp.ok()) << errors::TextOf(tmp.error());
  return tmp.ok() ? tmp->substr(2, tmp->size() - 3) + "/session-" + s.ID() : std::string();
}

// The catalogue code of `err`, or its text when it is none.
std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : errors::TextOf(err);
}

// Files that one session keeps fill the bound of all render files only up
// to the reserve of reads and renders: once they have, that session's next
// write is refused with the catalogue message, however small, while another
// run's session still reads and a new session still opens.
TEST(StateDisk, KeptFilesLeaveAReserveForReadsAndNewSessions) {
  render::SetSessionResourceLimits({64 * kMiB, 16 * kMiB, 8 * kMiB});
  auto a = TestSession::Open("s10", UniqueKey("kept-a"));
  auto b = TestSession::Open("s11", UniqueKey("kept-b"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string sa = ScratchOf(*a);
  // About 1 MiB a file, then 64 KiB, then a block, each until refused.
  int n = 0;
  for (int rows : {22000, 1400, 1}) {
    SCOPED_TRACE(rows);
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i, ++n) {
      auto r = Client(*a, "COPY (SELECT range AS a, md5(range::VARCHAR) AS b FROM range(" + std::to_string(rows) +
                              ")) TO '" + sa + "/f" + std::to_string(n) + ".csv'");
      if (r.ok()) continue;
      refused = true;
      EXPECT_EQ(CodeOf(r.error()), "engine.render.session_query.DISK_LIMIT_REACHED") << errors::TextOf(r.error());
      EXPECT_FALSE(std::filesystem::exists(sa + "/f" + std::to_string(n) + ".csv"));
    }
    ASSERT_TRUE(refused) << "the bound never refused a write";
  }
  EXPECT_LE(DiskBytes(sa), 8 * kMiB);
  EXPECT_GT(DiskBytes(sa), 4 * kMiB) << "the kept files should have most of the bound";

  auto read = Client(*b, "SELECT 41 + 1 AS answer");
  ASSERT_TRUE(read.ok()) << errors::TextOf(read.error());
  EXPECT_EQ(*read, "answer=42;");
  auto made = Client(*b, "CREATE TABLE t AS SELECT range AS a FROM range(1000)");
  EXPECT_TRUE(made.ok()) << errors::TextOf(made.error());
  render::DuckDBFactory f;
  auto c = f.Connect(UniqueKey("kept-c"));
  ASSERT_TRUE(c.ok()) << errors::TextOf(c.error());
  (*c)->Close();
  render::SetSessionResourceLimits({});
  a->Close();
  b->Close();
}

// Empty files hold no blocks, but each takes an inode and an entry: it
// counts one block against the bound of all render files, so that files by
// the thousand stop at it too.
TEST(StateDisk, EmptyFilesCountABlockEachAgainstTheTotal) {
  // A 2 MiB bound of which the kept files may take 1 MiB: 256 blocks.
  render::SetSessionResourceLimits({64 * kMiB, 16 * kMiB, 2 * kMiB});
  auto a = TestSession::Open("s12", UniqueKey("empty"));
  ASSERT_NE(a, nullptr);
  const std::string sa = ScratchOf(*a);
  int made = 0;
  Error refused;
  for (; made < 600 && !refused; ++made) {
    auto r = Client(*a, "COPY (SELECT 1 AS a WHERE false) TO '" + sa + "/e" + std::to_string(made) +
                            ".csv' (HEADER false, USE_TMP_FILE false)");
    if (!r.ok()) refused = r.error();
  }
  ASSERT_NE(refused, nullptr) << made << " empty files were all made";
  EXPECT_EQ(CodeOf(refused), "engine.render.session_query.DISK_LIMIT_REACHED") << errors::TextOf(refused);
  EXPECT_LE(made, 257);
  EXPECT_GE(made, 200);
  render::SetSessionResourceLimits({});
  a->Close();
}

// An instance that DuckDB invalidated after a fatal error answers its
// sessions' statements and checkpoints with the catalogue message (not
// DuckDB's advice to restart it or change its settings) and takes no new
// session: the next one of the same runs opens a new instance and runs.
TEST(InvalidatedInstance, IsToldWithTheCatalogueMessageAndReplaced) {
  const std::string key = UniqueKey("invalidated");
  auto a = TestSession::Open("s13", key);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(Client(*a, "SELECT 1 AS x").ok());
  auto* native = reinterpret_cast<duckdb::Connection*>(a->Database()->Conn()->Native());
  duckdb::ValidChecker::Invalidate(*native->context->db, "a write that could not complete");
  for (const char* sql : {"SELECT 41 + 1 AS answer", "CREATE TABLE t AS SELECT 1 AS x"}) {
    auto r = Client(*a, sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(CodeOf(r.error()), "engine.render.session_query.DATABASE_INVALIDATED") << errors::TextOf(r.error());
    EXPECT_THAT(errors::TextOf(r.error()), Not(HasSubstr("SET threads"))) << sql;
  }
  Error checkpoint = render::CheckpointDatabase(Context::Background(), a->Database().get());
  ASSERT_NE(checkpoint, nullptr);
  EXPECT_EQ(CodeOf(checkpoint), "engine.render.session_query.DATABASE_INVALIDATED") << errors::TextOf(checkpoint);
  EXPECT_TRUE(a->Database()->instance()->Retired());

  auto b = TestSession::Open("s14", key);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->Database()->DB(), a->Database()->DB());
  auto fresh = Client(*b, "SELECT 41 + 1 AS answer");
  ASSERT_TRUE(fresh.ok()) << errors::TextOf(fresh.error());
  EXPECT_EQ(*fresh, "answer=42;");
  a->Close();
  b->Close();
}

// The checks and preparations of one session's texts hold at most its fair
// share of the process's bound on them: while its next text waits, another
// session's text is admitted at once. (A context that has ended admits a
// text only when it fits at once, so nothing here waits.) The bound is
// that of the limits set now, whatever they were when a text was first
// admitted in the process.
TEST(CheckAdmission, OneSessionsTextsLeaveRoomForAnothers) {
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const size_t cost = SessionQueryCheckCost(64 * 1024);
  render::SetSessionResourceLimits({64 * 1024 * kMiB, 16 * kMiB});
  {
    detail::Admitted earlier;
    ASSERT_EQ(earlier.Take(ended, cost, "s0"), nullptr);
  }
  render::SetSessionResourceLimits({256 * kMiB, 16 * kMiB});
  std::vector<std::unique_ptr<detail::Admitted>> first;
  for (int i = 0; i < 64; ++i) {
    auto a = std::make_unique<detail::Admitted>();
    if (a->Take(ended, cost, "s1") != nullptr) break;
    first.push_back(std::move(a));
  }
  ASSERT_GE(first.size(), 1u);
  ASSERT_LT(first.size(), 64u) << "the bound never held a text back";
  detail::Admitted other;
  EXPECT_EQ(other.Take(ended, cost, "s2"), nullptr) << first.size() << " texts of one session kept another's out";
  // With two sessions holding, each keeps to its half.
  detail::Admitted more;
  EXPECT_NE(more.Take(ended, cost, "s1"), nullptr);
  // Released, the first session's texts make room for its own again.
  first.clear();
  EXPECT_EQ(more.Take(ended, cost, "s1"), nullptr);
  render::SetSessionResourceLimits({});
}

}  // namespace
}  // namespace lumetra::query
