/*
 * Checks the session storage with real threads and real database connections: closes wait for
 * readers, late readers queue behind a close, and a session is closed once however many closes
 * race. The tests start closes in the background and use WaitForWaitingClose to learn that one has
 * reached the write lock before they check anything. Read holds are ended by hand with Done, and a
 * forgotten one would make the next close of that session wait forever.
 */
#include "quarv-engine/render/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/test_util.h"
#include "quarv-engine/testsupport/logrecorder.h"

namespace lumetra::render {

namespace {

using render::testing::TextOf;
using render::testing::UniqueKey;
using testsupport::LogRecorder;

// A session over a real database whose Close closes it.
class TestSession final : public Session {
 public:
  // The storage itself calls ID and Close; the database is there for the tests' own queries, and
  // the remaining accessors return null or empty values.
  TestSession(std::string id, std::shared_ptr<render::Database> db) : id_(std::move(id)), db_(std::move(db)) {}
  void Close() override {
    closed_ = true;
    ++closes_;
    if (db_) db_->Close();
  }
  const ContentMap& Content() const override { return content_; }
  std::shared_ptr<render::Database> Database() const override { return db_; }
  std::string DatabaseKey() const override { return "key"; }
  std::string ID() const override { return id_; }
  render::Manifest& Manifest() override { return manifest_; }
  std::shared_ptr<Hub> Reference() const override { return nullptr; }
  std::shared_ptr<SessionRenderFS> Rerender() const override { return nullptr; }
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return nullptr; }
  std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return nullptr; }

  // Atomic because a closing thread writes these while the test thread reads them.
  std::atomic<bool> closed_{false};
  std::atomic<int> closes_{0};

 private:
  std::string id_;
  std::shared_ptr<render::Database> db_;
  ContentMap content_;
  render::Manifest manifest_;
};

// A failed connect is recorded as a test failure but still yields a session, with a null database
// that Close skips.
std::shared_ptr<TestSession> NewTestSession(const std::string& id) {
  DuckDBFactory f;
  auto db = f.Connect(UniqueKey("storage-" + id));
  EXPECT_TRUE(db.ok()) << TextOf(db.error());
  return std::make_shared<TestSession>(id, db.ok() ? *db : nullptr);
}

// Waits until a close waits for (or holds) the session's write lock: a
// writer-preferring lock then refuses new read holds.
bool WaitForWaitingClose(SessionAccess& access) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // TryHold fails as soon as a writer waits, even while just readers hold the lock, so a refusal
    // is the sign looked for.
    if (!access.TryHold()) return true;
    // A hold that was granted must be given back at once, or this probe would itself keep the
    // close waiting.
    access.Done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Matches the ID too, so the closing of another session with the same message is not counted.
size_t CountLines(const std::vector<logging::Entry>& all, const std::string& msg, const std::string& id) {
  size_t n = 0;
  for (const auto& e : all) {
    auto it = e.data.find("Id");
    if (e.message == msg && it != e.data.end() && it->second == id) ++n;
  }
  return n;
}

TEST(SessionStorage, CloseWaitsForEveryReader) {
  LogRecorder::Process().Take();
  SessionStorage storage;
  auto s1 = NewTestSession("s1");
  ASSERT_EQ(storage.AddRenderSession(s1), nullptr);
  auto r1 = storage.GetSessionByID("s1");
  auto r2 = storage.GetSessionByID("s1");
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ((*r1)->S, s1);
  // Both readers use the session at the same time.
  EXPECT_TRUE((*r1)->S->Database()->Conn()->Query(Context::Background(), "SELECT 1").ok());
  EXPECT_TRUE((*r2)->S->Database()->Conn()->Query(Context::Background(), "SELECT 2").ok());

  auto closer = std::async(std::launch::async, [&] { storage.CloseRenderSession("s1"); });
  // Without this wait the closer might not have started yet, and an open session would prove
  // nothing.
  ASSERT_TRUE(WaitForWaitingClose(**r1));
  EXPECT_FALSE(s1->closed_);
  (*r1)->Done();
  // One of two holds has ended; the close must still be blocked by the other, so the wait has to
  // run into its time-out.
  EXPECT_EQ(closer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(s1->closed_);
  (*r2)->Done();
  closer.get();
  EXPECT_TRUE(s1->closed_);
  EXPECT_FALSE(storage.SessionRegistered("s1"));
  EXPECT_EQ(CountLines(LogRecorder::Process().Take(), "closing render session", "s1"), 1u);
  auto after = storage.GetSessionByID("s1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(TextOf(after.error()), "engine.render.session.UNKNOWN_SESSION: session with id 's1' does not exist");
}

// The entry stays in the map until Close has returned, so a lookup made meanwhile finds it, waits
// for the read hold, and gets it once the close unlocks. Such a caller receives a session that is
// already closed, not an error.
TEST(SessionStorage, LookupDuringAWaitingCloseGetsTheClosedSession) {
  SessionStorage storage;
  auto s1 = NewTestSession("s1");
  ASSERT_EQ(storage.AddRenderSession(s1), nullptr);
  auto holder = storage.GetSessionByID("s1");
  ASSERT_TRUE(holder.ok());
  auto closer = std::async(std::launch::async, [&] { storage.CloseRenderSession("s1"); });
  ASSERT_TRUE(WaitForWaitingClose(**holder));

  std::atomic<bool> closed_when_returned{false};
  auto late = std::async(std::launch::async, [&]() -> std::shared_ptr<SessionAccess> {
    auto r = storage.GetSessionByID("s1");
    if (!r.ok()) return nullptr;
    // Read right after the lookup returns, so the value shows that the hold came after Close and
    // not before it.
    closed_when_returned = s1->closed_.load();
    return *r;
  });
  // The late reader queues behind the close, which waits for the holder.
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (*holder)->Done();
  closer.get();
  auto access = late.get();
  ASSERT_NE(access, nullptr);
  EXPECT_TRUE(closed_when_returned);
  // The access keeps the session object alive after its removal, so using it gives an ordinary
  // error.
  Error err = access->S->Database()->Conn()->Exec(Context::Background(), "SELECT 1");
  EXPECT_EQ(TextOf(err), "connection is closed");
  access->Done();
  EXPECT_EQ(s1->closes_.load(), 1);
}

TEST(SessionStorage, ClosingAnUnknownSessionDoesNothing) {
  LogRecorder::Process().Take();
  SessionStorage storage;
  // Returns at the first map lookup, before the log line, so the missing entry shows that no close
  // was begun.
  storage.CloseRenderSession("s404");
  EXPECT_TRUE(LogRecorder::With(LogRecorder::Process().Take(), "closing render session").empty());
}

TEST(SessionStorage, RegistrationIsUniqueAndListed) {
  SessionStorage storage;
  EXPECT_TRUE(storage.GetAllSessionIds().empty());
  EXPECT_EQ(storage.SessionCount(), 0u);
  auto first = NewTestSession("s1");
  // Same ID but another object, so the pointer comparison below can tell whether the registered
  // session was replaced.
  auto second = NewTestSession("s1");
  ASSERT_EQ(storage.AddRenderSession(first), nullptr);
  EXPECT_EQ(TextOf(storage.AddRenderSession(second)), "session with id 's1' already exists in storage");
  auto got = storage.GetSessionByID("s1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->S, first);
  (*got)->Done();
  ASSERT_EQ(storage.AddRenderSession(NewTestSession("s2")), nullptr);
  auto ids = storage.GetAllSessionIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(storage.SessionCount(), 2u);
  // Relies on the Done above: with that hold still open, closing s1 would not return.
  storage.CloseAllRenderSessions();
  EXPECT_EQ(storage.SessionCount(), 0u);
  EXPECT_TRUE(first->closed_);
  EXPECT_FALSE(second->closed_);  // never registered: its owner closes it
  second->Close();
}

TEST(SessionStorage, LoopingReadersDoNotStarveAClose) {
  SessionStorage storage;
  auto s1 = NewTestSession("s1");
  ASSERT_EQ(storage.AddRenderSession(s1), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Each of the four readers keeps its hold for at least a millisecond, so holds overlap and the
    // lock is seldom free of readers; a close gets in because new readers queue behind it.
    readers.emplace_back([&] {
      while (!stop) {
        auto r = storage.GetSessionByID("s1");
        // Ends the loop once the session is unregistered. A lookup that found the entry earlier
        // still succeeds after the close, which is why the query's result is ignored.
        if (!r.ok()) break;
        (void)(*r)->S->Database()->Conn()->Query(Context::Background(), "SELECT 1");
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (*r)->Done();
      }
    });
  }
  while (reads < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The readers go on until the session is gone or the close has returned: a
  // close they starved would never return (the test fails by its time-out).
  storage.CloseRenderSession("s1");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(storage.SessionRegistered("s1"));
}

// If both closes found the entry, the second one to get the write lock sees that it is gone and
// returns. If one starts after the other has finished, it finds nothing at all. The count is 1
// either way.
TEST(SessionStorage, TwoClosesOfOneSessionCloseItOnce) {
  SessionStorage storage;
  auto s1 = NewTestSession("s1");
  ASSERT_EQ(storage.AddRenderSession(s1), nullptr);
  auto holder = storage.GetSessionByID("s1");
  ASSERT_TRUE(holder.ok());
  auto c1 = std::async(std::launch::async, [&] { storage.CloseRenderSession("s1"); });
  auto c2 = std::async(std::launch::async, [&] { storage.CloseRenderSession("s1"); });
  // Shows that at least one close is waiting, not that both are.
  ASSERT_TRUE(WaitForWaitingClose(**holder));
  (*holder)->Done();
  c1.get();
  c2.get();
  EXPECT_EQ(s1->closes_.load(), 1);
}

}  // namespace
}  // namespace lumetra::render
