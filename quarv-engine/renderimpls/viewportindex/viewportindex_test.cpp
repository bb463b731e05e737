// The in-memory side of trace viewports without a database: the lane
// index against a brute-force selection, and the lane cache and registry
// under concurrent selections, closes, cancellations and sessions, with
// loaders that stand in for the database reads.
#include "quarv-engine/renderimpls/viewportindex/viewportindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "quarv-engine/message/message.h"

namespace lumetra::renderimpls {
namespace {

using namespace std::chrono_literals;

// "<reason>: <cause>" of a viewport message, the text otherwise.
std::string Code(const Error& err) {
  auto m = message::IsMessage(err);
  if (!m) return errors::TextOf(err);
  std::string code = m->Code();
  const std::string prefix = "engine.render.trace_viewport_renderer.";
  if (code.rfind(prefix, 0) == 0) code = code.substr(prefix.size());
  return code + (m->Unwrap() ? ": " + errors::TextOf(m->Unwrap()) : "");
}

// (index, count) pairs of a lane query.
std::vector<std::pair<size_t, int64_t>> Select(const viewportLane& lane, int64_t start, int64_t end, int64_t res) {
  std::vector<std::pair<size_t, int64_t>> out;
  for (const auto& s : lane.query(start, end, res)) out.emplace_back(s.index, s.count);
  return out;
}

viewportLane Lane(const std::vector<std::pair<int64_t, int64_t>>& spans) {
  std::vector<int64_t> ev, st, en;
  for (size_t i = 0; i < spans.size(); ++i) {
    ev.push_back(static_cast<int64_t>(100 + i));
    st.push_back(spans[i].first);
    en.push_back(spans[i].second);
  }
  return viewportLane(ev, st, en);
}

TEST(ViewportLane, BucketsOverlapsAndWindowEdges) {
  // Ten spans starting in one bucket; two longest of equal length, the
  // first of them wins.
  std::vector<std::pair<int64_t, int64_t>> ten;
  for (int64_t i = 0; i < 10; ++i) ten.push_back({10 + i, 10 + i + (i == 3 || i == 7 ? 50 : 5)});
  EXPECT_EQ(Select(Lane(ten), 0, 100, 50), (std::vector<std::pair<size_t, int64_t>>{{3, 10}}));
  // A resolution beyond the window: one bucket up to the end.
  EXPECT_EQ(Select(Lane(ten), 0, 15, 1000), (std::vector<std::pair<size_t, int64_t>>{{3, 5}}));
  // Ending exactly at the window start is out, one nanosecond later is in,
  // before the buckets of the lane.
  auto edge = Lane({{50, 100}, {60, 101}, {100, 110}, {120, 130}, {200, 210}});
  EXPECT_EQ(Select(edge, 100, 200, 10), (std::vector<std::pair<size_t, int64_t>>{{1, 1}, {2, 1}, {3, 1}}));
  // Buckets are aligned to the window start.
  auto aligned = Lane({{103, 104}, {109, 111}, {110, 112}, {119, 140}});
  EXPECT_EQ(Select(aligned, 101, 200, 10), (std::vector<std::pair<size_t, int64_t>>{{1, 3}, {3, 1}}));
  EXPECT_TRUE(Select(Lane({}), 0, 10, 1).empty());
  EXPECT_TRUE(Select(edge, 10, 10, 1).empty());
  // Values at the ends of the 64-bit range.
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  auto wide = Lane({{lo, lo + 1}, {hi - 2, hi}});
  EXPECT_EQ(Select(wide, lo, hi, hi), (std::vector<std::pair<size_t, int64_t>>{{0, 1}, {1, 1}}));
}

TEST(ViewportLane, MatchesABruteForceSelection) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    const size_t n = rng() % 40;
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (size_t i = 0; i < n; ++i) {
      const int64_t s = static_cast<int64_t>(rng() % 200);
      spans.push_back({s, s + 1 + static_cast<int64_t>(rng() % (rng() % 3 == 0 ? 100 : 6))});
    }
    std::sort(spans.begin(), spans.end());
    auto lane = Lane(spans);
    const int64_t start = static_cast<int64_t>(rng() % 220) - 10, end = start + 1 + static_cast<int64_t>(rng() % 120);
    const int64_t res = 1 + static_cast<int64_t>(rng() % 30);
    std::vector<std::pair<size_t, int64_t>> want;
    for (size_t i = 0; i < n; ++i)
      if (spans[i].first < start && spans[i].second > start) want.push_back({i, 1});
    for (size_t i = 0; i < n;) {
      if (spans[i].first < start || spans[i].first >= end) {
        ++i;
        continue;
      }
      const int64_t bucket = (spans[i].first - start) / res;
      size_t best = i, j = i;
      for (; j < n && spans[j].first < end && (spans[j].first - start) / res == bucket; ++j)
        if (spans[j].second - spans[j].first > spans[best].second - spans[best].first) best = j;
      want.push_back({best, static_cast<int64_t>(j - i)});
      i = j;
    }
    ASSERT_EQ(Select(lane, start, end, res), want) << "round " << round;
  }
}

// Two lanes of 1000 spans of 5 ns on `track`, one every 10 ns: in the
// window [0, 10000) at resolution 100, 100 buckets of 10 spans per lane.
std::vector<viewportLane> TwoLanes(int64_t track) {
  std::vector<viewportLane> lanes;
  for (int64_t l = 0; l < 2; ++l) {
    std::vector<int64_t> ev, st, en;
    for (int64_t i = 0; i < 1000; ++i) {
      ev.push_back(track * 100000 + l * 10000 + i);
      st.push_back(i * 10);
      en.push_back(i * 10 + 5);
    }
    lanes.emplace_back(ev, st, en);
  }
  return lanes;
}
constexpr size_t kShownPerTrack = 200;

// A loader standing in for the database: counts its calls; the tracks in
// `blocking` wait until their context ends (a long read), the first
// `blockingCalls` times; the tracks in `failing` fail at once.
struct FakeLoader {
  std::set<int64_t> blocking, failing;
  int blockingCalls = std::numeric_limits<int>::max();
  std::atomic<int> calls{0}, waiting{0}, blocked{0};

  viewportTrackLoader Fn() {
    return [this](const Context& ctx, int64_t track) -> Result<std::vector<viewportLane>> {
      ++calls;
      if (failing.count(track)) return errors::New("track " + std::to_string(track) + " is unreadable");
      if (blocking.count(track) && blocked++ < blockingCalls) {
        ++waiting;
        const bool ended = ctx.WaitFor(10s);
        --waiting;
        if (!ended) return errors::New("the load was never cancelled");
        return ctx.Err();
      }
      if (Error err = ctx.Err()) return err;
      return TwoLanes(track);
    };
  }
  void AwaitWaiting(int n) const {
    for (int i = 0; i < 5000 && waiting.load() < n; ++i) std::this_thread::sleep_for(1ms);
  }
};

std::shared_ptr<viewportDataset> Dataset(FakeLoader& loader) {
  return std::make_shared<viewportDataset>("\"m\".\"s\".\"spans\"", std::set<int64_t>{1, 2, 3}, loader.Fn());
}

TEST(ViewportDataset, LoadsEachTrackOnceAndRefusesOthers) {
  FakeLoader loader;
  auto ds = Dataset(loader);
  auto one = ds->selectEvents(Context::Background(), 0, 10000, 100, {2});
  ASSERT_TRUE(one.ok()) << errors::TextOf(one.error());
  EXPECT_EQ(one->events.size(), kShownPerTrack);
  EXPECT_EQ(one->events.front(), 200000);  // the first span of the first lane
  EXPECT_EQ(one->counts.front(), 10);
  EXPECT_EQ(loader.calls.load(), 1);
  auto all = ds->selectEvents(Context::Background(), 0, 10000, 100, {1, 2, 3});
  ASSERT_TRUE(all.ok()) << errors::TextOf(all.error());
  EXPECT_EQ(all->events.size(), 3 * kShownPerTrack);
  EXPECT_TRUE(std::is_sorted(all->tracks.begin(), all->tracks.end()));
  EXPECT_EQ(loader.calls.load(), 3);
  auto unknown = ds->selectEvents(Context::Background(), 0, 10000, 100, {1, 4});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(Code(unknown.error()), "QUERY_INVALID: unknown span track 4");
  EXPECT_EQ(loader.calls.load(), 3);
  EXPECT_EQ(ds->source(), "\"m\".\"s\".\"spans\"");
}

// Two threads select while the lanes load and while the dataset closes:
// each selection is whole or refused, the tracks load once, and nothing
// loads after the close.
TEST(ViewportDataset, SelectionsOnTwoThreadsWhileItCloses) {
  FakeLoader loader;
  auto ds = Dataset(loader);
  std::atomic<int> whole{0}, refused{0}, other{0};
  std::atomic<bool> go{false};
  auto work = [&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      auto r = ds->selectEvents(Context::Background(), 0, 10000, 100, {1, 2, 3});
      if (r.ok()) {
        (r->events.size() == 3 * kShownPerTrack ? whole : other)++;
      } else {
        // Refused after the close, or ended by it while it ran.
        const std::string code = Code(r.error());
        (code == "QUERY_INVALID: dataset closed" || code == "QUERY_FAILED: context canceled" ? refused : other)++;
      }
    }
  };
  std::thread t1(work), t2(work);
  go = true;
  while (whole.load() == 0 && other.load() == 0) std::this_thread::yield();
  ds->close();
  t1.join();
  t2.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(whole.load(), 0);
  EXPECT_EQ(whole.load() + refused.load(), 400);
  EXPECT_EQ(loader.calls.load(), 3);
  auto after = ds->selectEvents(Context::Background(), 0, 10000, 100, {1});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(Code(after.error()), "QUERY_INVALID: dataset closed");
  EXPECT_EQ(loader.calls.load(), 3);
}

// Closing the dataset ends a selection whose loads are under way, and a
// selection waiting for the dataset's lock then loads nothing.
TEST(ViewportDataset, CloseCancelsARunningLoad) {
  FakeLoader loader;
  loader.blocking = {1, 2, 3};
  auto ds = Dataset(loader);
  auto running = std::async(std::launch::async, [&] {
    return ds->selectEvents(Context::Background(), 0, 10000, 100, {1, 2, 3});
  });
  loader.AwaitWaiting(3);
  ASSERT_EQ(loader.waiting.load(), 3);
  auto queued = std::async(std::launch::async, [&] {
    return ds->selectEvents(Context::Background(), 0, 10000, 100, {1});
  });
  std::this_thread::sleep_for(20ms);  // it waits for the lock meanwhile
  // The loads end only when cancelled (or give up with an error of their
  // own): the codes show the close cancelled them.
  ds->close();
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "QUERY_FAILED: context canceled");
  auto q = queued.get();
  ASSERT_FALSE(q.ok());
  // Whichever of the two takes the lock first.
  const std::string code = Code(q.error());
  EXPECT_TRUE(code == "QUERY_INVALID: dataset closed" || code == "QUERY_FAILED: context canceled") << code;
  EXPECT_EQ(loader.calls.load(), 3);
}

// A caller cancelled while one of three tracks loads: the selection ends
// with the cancellation, none of the three tracks is kept (the next
// selection loads all of them again), and later selections answer from the
// cache.
TEST(ViewportDataset, ACancelledCallerKeepsNoLanes) {
  FakeLoader loader;
  loader.blocking = {2};
  loader.blockingCalls = 1;
  auto ds = Dataset(loader);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return ds->selectEvents(ctx, 0, 10000, 100, {1, 2, 3}); });
  loader.AwaitWaiting(1);
  ASSERT_EQ(loader.waiting.load(), 1);
  std::this_thread::sleep_for(20ms);  // tracks 1 and 3 are loaded meanwhile
  cancel();
  // An uncancelled load gives up with an error of its own.
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "QUERY_FAILED: context canceled");
  EXPECT_EQ(loader.calls.load(), 3);

  auto again = ds->selectEvents(Context::Background(), 0, 10000, 100, {1, 2, 3});
  ASSERT_TRUE(again.ok()) << errors::TextOf(again.error());
  EXPECT_EQ(again->events.size(), 3 * kShownPerTrack);
  EXPECT_EQ(loader.calls.load(), 6);
  auto cached = ds->selectEvents(Context::Background(), 0, 10000, 100, {2});
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(loader.calls.load(), 6);
}

// One failing track stops the loads of the others and keeps nothing.
TEST(ViewportDataset, AFailingTrackStopsTheOtherLoads) {
  FakeLoader loader;
  loader.blocking = {1, 3};
  loader.failing = {2};
  auto ds = Dataset(loader);
  auto r = ds->selectEvents(Context::Background(), 0, 10000, 100, {1, 2, 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "QUERY_FAILED: track 2 is unreadable");
  loader.failing.clear();
  loader.blocking.clear();
  const int before = loader.calls.load();
  auto again = ds->selectEvents(Context::Background(), 0, 10000, 100, {1, 3});
  ASSERT_TRUE(again.ok()) << errors::TextOf(again.error());
  EXPECT_EQ(loader.calls.load() - before, 2);
}

// Sessions adding, finding and removing datasets on several threads: one
// of two adds of one key wins, an add lists only its own session's
// datasets, and a removed dataset is unknown.
TEST(ViewportRegistry, SessionsOnSeveralThreads) {
  viewportRegistry registry;
  FakeLoader loader;
  constexpr int kSessions = 8;
  std::atomic<int> sharedWins{0}, duplicates{0}, faults{0};
  auto session = [&](int k) {
    const std::string id = "s" + std::to_string(k);
    for (int round = 0; round < 50; ++round) {
      for (const std::string name : {"d", "e"}) {
        auto ds = std::make_shared<viewportDataset>(id + "." + name, std::set<int64_t>{1}, loader.Fn());
        auto sources = registry.add(id, name, ds);
        if (!sources.ok()) {
          ++faults;
          continue;
        }
        for (const auto& s : *sources)
          if (s.Table != id + "." + s.Dataset) ++faults;
        if (sources->size() != (name == "d" ? 1u : 2u)) ++faults;
      }
      auto found = registry.lookup(id, "e");
      if (!found.ok() || (*found)->source() != id + ".e") ++faults;
      auto dup = registry.add(id, "d", std::make_shared<viewportDataset>("x", std::set<int64_t>{}, loader.Fn()));
      if (dup.ok() || Code(dup.error()) != "CONFIG_INVALID: duplicate dataset \"d\"") ++faults;
      for (const std::string name : {"d", "e"}) {
        auto ds = registry.lookup(id, name);
        registry.remove(id, name);
        if (ds.ok()) (*ds)->close();
        auto gone = registry.lookup(id, name);
        if (gone.ok() || Code(gone.error()) != "QUERY_INVALID: unknown dataset \"" + name + "\"") ++faults;
      }
    }
    // Every session adds the same key of a shared session once.
    auto shared = registry.add("shared", "x", std::make_shared<viewportDataset>("t", std::set<int64_t>{}, loader.Fn()));
    (shared.ok() ? sharedWins : duplicates)++;
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < kSessions; ++k) threads.emplace_back(session, k);
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(sharedWins.load(), 1);
  EXPECT_EQ(duplicates.load(), kSessions - 1);
  EXPECT_EQ(registry.datasets.size(), 1u);
}

// A dataset name from the query is quoted with its quotes, backslashes and
// line ends escaped.
TEST(ViewportRegistry, UnknownNamesAreQuotedWithEscapes) {
  viewportRegistry registry;
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"d", "QUERY_INVALID: unknown dataset \"d\""},
      {"a\"b", "QUERY_INVALID: unknown dataset \"a\\\"b\""},
      {"a\\b", "QUERY_INVALID: unknown dataset \"a\\\\b\""},
      {"two\nlines", "QUERY_INVALID: unknown dataset \"two\\nlines\""},
      {std::string("nul\0x", 5), "QUERY_INVALID: unknown dataset \"nul\\x00x\""},
      {"bad\xff", "QUERY_INVALID: unknown dataset \"bad\\xff\""},
      {"", "QUERY_INVALID: unknown dataset \"\""},
  };
  for (const auto& c : cases) {
    auto found = registry.lookup("s", c.name);
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_EQ(Code(found.error()), c.message);
  }
}

}  // namespace
}  // namespace lumetra::renderimpls
