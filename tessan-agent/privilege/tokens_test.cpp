/*
 * Tests the token store mostly on a hand-moved clock, with collection passes called directly, so
 * expiry is checked to the second without waiting. NewStore ties a store to a FakeClock, and
 * OnEmptyCount counts the reports of an emptied store, which arrive on another thread. One test
 * instead runs the real clock and the store's own collection thread. The store keeps references to
 * both helpers, so each test declares them before it.
 */
#include "tessan-agent/privilege/tokens.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

namespace lumetra::privilege {
namespace {

using namespace std::chrono_literals;

// Locked because one test moves the clock from a helper thread.
struct FakeClock {
  std::mutex mu;
  TokenClock::time_point t = TokenClock::time_point(std::chrono::hours(1000));
  TokenClock::time_point Now() {
    std::lock_guard<std::mutex> lock(mu);
    return t;
  }
  void Advance(TokenClock::duration d) {
    std::lock_guard<std::mutex> lock(mu);
    t += d;
  }
};

struct OnEmptyCount {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  // Waits for at least `want` reports and gives up after 60 s; a plain Get could run before the
  // reporting thread has counted.
  bool WaitFor(int want) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 60s, [&] { return n >= want; });
  }
  int Get() {
    std::lock_guard<std::mutex> lock(mu);
    return n;
  }
};

// The agent's values, a collection period too long to run in a test, and a
// fake clock; passes run through CollectOnce.
std::shared_ptr<TokenStorageImpl> NewStore(FakeClock& clock, std::function<void()> on_empty = nullptr) {
  auto s = NewTokenStorage({5min, 24h, 1h, 32, std::move(on_empty)});
  EXPECT_TRUE(s.ok());
  (*s)->Now = [&clock] { return clock.Now(); };
  return *s;
}

TEST(TokenStorage, RangeChecksInOrder) {
  struct Case {
    TokenStorageConfig cfg;
    std::string want;
  };
  // The rows with several bad fields show the order: with all four at zero TTL is named, and with
  // a good TTL it is AbsoluteTTL.
  const std::vector<Case> cases = {
      {{0s, 24h, 10s, 32, nullptr}, "TTL out of range (0 < TTL <= 24h0m0s)"},
      {{0s, 0s, 0s, 0, nullptr}, "TTL out of range (0 < TTL <= 24h0m0s)"},
      {{25h, 24h, 10s, 32, nullptr}, "TTL out of range (0 < TTL <= 24h0m0s)"},
      {{5min, 0s, 0s, 0, nullptr}, "AbsoluteTTL out of range (0 < AbsoluteTTL <= 24h0m0s)"},
      {{5min, 24h, 2h, 32, nullptr}, "GCPeriod out of range (0 < GCPeriod <= 1h0m0s)"},
      {{5min, 24h, 10s, 0, nullptr}, "KeyLength out of range (0 < KeyLength <= 1024)"},
      {{5min, 24h, 10s, 1025, nullptr}, "KeyLength out of range (0 < KeyLength <= 1024)"},
  };
  for (const auto& c : cases) {
    auto s = NewTokenStorage(c.cfg);
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error()->Text(), c.want);
  }
  // Both ends of the ranges: the upper limits themselves are allowed, and so is the smallest
  // positive value.
  EXPECT_TRUE(NewTokenStorage({24h, 24h, 1h, 1024, nullptr}).ok());
  EXPECT_TRUE(NewTokenStorage({1ns, 1ns, 1ns, 1, nullptr}).ok());
}

TEST(TokenStorage, TokensAreUrlSafeAndDistinct) {
  FakeClock clock;
  auto s = NewStore(clock);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = s->Generate();
    ASSERT_TRUE(t.ok());
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, without padding.
    ASSERT_EQ(t->size(), 43u) << *t;
    for (char c : *t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << *t;
    EXPECT_TRUE(seen.insert(*t).second);
    EXPECT_TRUE(s->Validate(*t));
  }
  EXPECT_FALSE(s->Validate("not-a-token"));
  EXPECT_FALSE(s->Validate(""));
}

TEST(TokenStorage, IdleTokenExpiresAndIsCollected) {
  FakeClock clock;
  OnEmptyCount empty;
  auto s = NewStore(clock, empty.Fn());
  auto t = *s->Generate();
  clock.Advance(5min);
  EXPECT_TRUE(s->Validate(*&t));  // at the expiry instant it still holds
  clock.Advance(1s);
  EXPECT_FALSE(s->Validate(t));
  EXPECT_EQ(s->Acquire(t)->Text(), "token expired");
  // Expired tokens still count until a pass removes them.
  EXPECT_EQ(s->Size(), 1u);
  s->CollectOnce();
  EXPECT_EQ(s->Size(), 0u);
  EXPECT_EQ(s->Acquire(t)->Text(), "token not found");
  EXPECT_EQ(s->Release(t, true)->Text(), "token not found");
  ASSERT_TRUE(empty.WaitFor(1));
  // Further passes over an empty store do not report it again.
  s->CollectOnce();
  s->CollectOnce();
  EXPECT_EQ(empty.Get(), 1);
}

TEST(TokenStorage, UsedTokenLivesUntilItsHardExpiryEvenWhileHeld) {
  FakeClock clock;
  auto s = NewStore(clock);
  auto t = *s->Generate();
  // A call every 4 minutes renews it for 24 hours.
  auto elapsed = 0min;
  // Ends with elapsed at 1436 min, since 1436 + 4 is not below 1440. Each step of 4 min stays
  // within the 5 min TTL.
  while (elapsed + 4min < 24h) {
    clock.Advance(4min);
    elapsed += 4min;
    ASSERT_TRUE(s->Validate(t)) << elapsed.count();
    ASSERT_EQ(s->Acquire(t), nullptr);
    ASSERT_EQ(s->Release(t, true), nullptr);
    s->CollectOnce();
  }
  ASSERT_EQ(s->Acquire(t), nullptr);  // held from here on
  // Moves to 24 h and 1 s after generation. The last renewal, at minute 1436, set the sliding
  // expiry to minute 1441, so only the hard expiry has passed, and the reference does not save the
  // token.
  clock.Advance(24h - elapsed + 1s);
  EXPECT_FALSE(s->Validate(t));
  s->CollectOnce();
  EXPECT_EQ(s->Size(), 0u);
}

TEST(TokenStorage, HeldTokenOutlivesSlidingExpiryAndReleaseRenews) {
  FakeClock clock;
  auto s = NewStore(clock);
  auto t = *s->Generate();
  ASSERT_EQ(s->Acquire(t), nullptr);
  clock.Advance(10min);
  EXPECT_FALSE(s->Validate(t));
  s->CollectOnce();
  // The sliding expiry was at minute 5, but the reference keeps the token in the store.
  EXPECT_EQ(s->Size(), 1u);
  ASSERT_EQ(s->Release(t, true), nullptr);
  EXPECT_TRUE(s->Validate(t));
  // A release without a reference stores nothing, not even the renewal.
  clock.Advance(4min);
  // Now at minute 14 with the expiry at 15, set by the release at minute 10. Had this call
  // renewed, the token would last until 19 and still be valid at 16, where it is checked next.
  ASSERT_EQ(s->Release(t, true), nullptr);
  clock.Advance(2min);
  EXPECT_FALSE(s->Validate(t));
}

TEST(TokenStorage, RenewalBetweenTheHalvesOfAPassKeepsTheToken) {
  FakeClock clock;
  OnEmptyCount empty;
  auto s = NewStore(clock, empty.Fn());
  auto t = *s->Generate();
  ASSERT_EQ(s->Acquire(t), nullptr);
  clock.Advance(24h + 1s);
  // Listed for removal (hard expiry); a call finishing in between cannot
  // save it from that.
  s->BetweenCollectionHalves = [&] { (void)s->Release(t, true); };
  // The release succeeds but moves only the sliding expiry, so the second test still finds the
  // token past its hard one.
  s->CollectOnce();
  EXPECT_EQ(s->Size(), 0u);

  auto u = *s->Generate();
  ASSERT_EQ(s->Acquire(u), nullptr);
  ASSERT_EQ(s->Release(u, false), nullptr);
  clock.Advance(6min);
  // Listed as idle and expired; acquired-and-released with renewal before the
  // removal half: it is kept.
  s->BetweenCollectionHalves = [&] {
    // The action runs while the pass holds no lock, so another thread can use the store; the join
    // completes the renewal before the removal half.
    std::thread([&] {
      // Steps back from minute 6 to 5, the expiry instant itself, where Acquire still succeeds.
      // The release at minute 6 then renews to 11, so the removal half, testing with the pass's
      // time of minute 6, keeps the token.
      clock.Advance(-1min);  // the renewal's own now: still before expiry
      ASSERT_EQ(s->Acquire(u), nullptr);
      clock.Advance(1min);
      ASSERT_EQ(s->Release(u, true), nullptr);
    }).join();
  };
  s->CollectOnce();
  EXPECT_EQ(s->Size(), 1u);
  EXPECT_TRUE(s->Validate(u));
  ASSERT_TRUE(empty.WaitFor(1));
  // The one report comes from the first pass; the second removed nothing.
  EXPECT_EQ(empty.Get(), 1);
}

TEST(TokenStorage, RevokeAndRevokeAllNeverReportEmpty) {
  FakeClock clock;
  OnEmptyCount empty;
  auto s = NewStore(clock, empty.Fn());
  auto a = *s->Generate();
  auto b = *s->Generate();
  s->Revoke(a);
  EXPECT_FALSE(s->Validate(a));
  EXPECT_TRUE(s->Validate(b));
  s->RevokeAll();
  EXPECT_FALSE(s->Validate(b));
  // Finds nothing to list and returns before the point where it would report.
  s->CollectOnce();
  EXPECT_EQ(empty.Get(), 0);
}

TEST(TokenStorage, CollectionTaskRunsOnItsPeriod) {
  OnEmptyCount empty;
  // The token outlives its 1 ms TTL long before the first pass at about 20 ms; no pass is called
  // by hand here.
  auto s = NewTokenStorage({1ms, 24h, 20ms, 32, empty.Fn()});
  ASSERT_TRUE(s.ok());
  auto t = (*s)->Generate();
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(empty.WaitFor(1));
  // The report is started after the removal, so the store is already empty.
  EXPECT_EQ((*s)->Size(), 0u);
}

TEST(LinuxChecker, AnswersByEffectiveUser) {
  auto r = LinuxChecker().IsPrivileged();
  ASSERT_TRUE(r.ok());
  // Compared with the process's own user id, so the test holds both as root and as another user.
  EXPECT_EQ(*r, ::geteuid() == 0);
}

}  // namespace
}  // namespace lumetra::privilege
