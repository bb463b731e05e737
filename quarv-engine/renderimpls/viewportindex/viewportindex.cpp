/*
 * Turns a time window into the list of spans to draw. The registry finds a dataset by session and
 * name, the dataset loads any missing tracks through its loader and caches them, and each lane of
 * the wanted tracks is then queried in turn. A dataset's mutex is held for the whole selection,
 * load included, so selections on one dataset run one at a time. Closing gets past that by
 * cancelling the lifetime context before it asks for the mutex.
 */
#include "quarv-engine/renderimpls/viewportindex/viewportindex.h"

#include <algorithm>
#include <thread>

#include "quarv-engine/message/message.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kPrefix = "engine.render.trace_viewport_renderer.";
// An upper bound per load: two missing tracks start two threads, ten start four.
constexpr int kMaxLoadWorkers = 4;

// a - b for a >= b, exact for every pair of 64-bit values.
uint64_t span(int64_t a, int64_t b) { return static_cast<uint64_t>(a) - static_cast<uint64_t>(b); }

}  // namespace

Error viewportMessage(const std::string& reason, const Error& cause) {
  return message::WithCause(message::New(std::string(kPrefix) + reason), cause);
}
Error viewportQueryInvalid(const std::string& text) { return viewportMessage("QUERY_INVALID", errors::New(text)); }

// ---- lanes ----

viewportLane::viewportLane(std::vector<int64_t> events, std::vector<int64_t> starts, std::vector<int64_t> ends)
    : n_(events.size()), events_(std::move(events)), starts_(std::move(starts)), ends_(std::move(ends)) {
  // Slot 0 stays unused, since the root is at position 1.
  durationWinners_.assign(n_, 0);
  latestEndWinners_.assign(n_, 0);
  // Runs from high to low positions so both children are decided before their parent. With zero or
  // one span there is no inner node, and the test on n_ keeps the unsigned n_ - 1 from wrapping.
  for (size_t p = n_ == 0 ? 0 : n_ - 1; p >= 1; --p) {
    const size_t l = winnerDuration(2 * p), r = winnerDuration(2 * p + 1);
    // The right child can hold the earlier span when n_ is not a power of two: with three spans,
    // the root's children cover spans 1 and 2 on the left and span 0 on the right. Ties are
    // therefore settled by index in longer(), not by side.
    durationWinners_[p] = longer(r, l) ? r : l;
    const size_t le = winnerLatestEnd(2 * p), re = winnerLatestEnd(2 * p + 1);
    latestEndWinners_[p] = ends_[re] > ends_[le] ? re : le;
  }
}

bool viewportLane::longer(size_t a, size_t b) const {
  // Durations are compared unsigned because a span from -6e18 to 6e18 lasts 12e18, more than
  // int64_t can hold. Each end must be at or after its start.
  const uint64_t da = span(ends_[a], starts_[a]), db = span(ends_[b], starts_[b]);
  return da > db || (da == db && a < b);
}

// Longest span in the half-open range [from, to), which must not be empty. It climbs from the
// leaves and takes a node when the range edge cuts its parent: of four spans, [1, 4) is covered by
// the leaf of span 1 and the node over spans 2 and 3.
size_t viewportLane::longestIn(size_t from, size_t to) const {
  size_t best = from;
  for (size_t l = n_ + from, r = n_ + to; l < r; l /= 2, r /= 2) {
    if (l & 1) {
      const size_t w = winnerDuration(l++);
      if (longer(w, best)) best = w;
    }
    if (r & 1) {
      const size_t w = winnerDuration(--r);
      if (longer(w, best)) best = w;
    }
  }
  return best;
}

void viewportLane::appendOverlappingEvents(size_t lo, int64_t start, std::vector<viewportSelection>& out) const {
  const size_t first = out.size();
  std::vector<size_t> stack;
  auto visit = [&](size_t root) {
    stack.push_back(root);
    while (!stack.empty()) {
      const size_t pos = stack.back();
      stack.pop_back();
      const size_t w = winnerLatestEnd(pos);
      // Nothing below this node ends after the window start, so the whole subtree is skipped. A
      // span ending exactly at the start is left out.
      if (ends_[w] <= start) continue;
      if (pos >= n_) {
        out.push_back({w, 1});
        continue;
      }
      stack.push_back(2 * pos + 1);
      stack.push_back(2 * pos);
    }
  };
  for (size_t l = n_, r = n_ + lo; l < r; l /= 2, r /= 2) {
    if (l & 1) visit(l++);
    if (r & 1) visit(--r);
  }
  // The cover is not visited in lane order: of four spans with lo 3, span 2 comes before spans 0
  // and 1. Only the entries added by this call are sorted.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const viewportSelection& a, const viewportSelection& b) { return a.index < b.index; });
}

void viewportLane::appendBucketSelections(size_t lo, int64_t start, int64_t end, int64_t resolution,
                                          std::vector<viewportSelection>& out) const {
  const uint64_t res = static_cast<uint64_t>(resolution);
  for (size_t i = lo; i < n_ && starts_[i] < end;) {
    const int64_t e = starts_[i];
    // Distance from this start to the next bucket boundary, between 1 and res. With start 100,
    // resolution 10 and a span at 123, f is 7 and the bucket stops at 130. The resolution must be
    // positive, as it is the divisor.
    const uint64_t f = res - span(e, start) % res;
    // Comparing distances before adding keeps e + f from overflowing and clips the last bucket to
    // the window. As b is greater than e, j always passes i, so the loop advances and longestIn
    // gets a non-empty range.
    const int64_t b = f < span(end, e) ? static_cast<int64_t>(static_cast<uint64_t>(e) + f) : end;
    const size_t j = static_cast<size_t>(std::lower_bound(starts_.begin() + static_cast<std::ptrdiff_t>(i),
                                                          starts_.end(), b) -
                                         starts_.begin());
    out.push_back({longestIn(i, j), static_cast<int64_t>(j - i)});
    i = j;
  }
}

std::vector<viewportSelection> viewportLane::query(int64_t start, int64_t end, int64_t resolution) const {
  std::vector<viewportSelection> out;
  if (n_ == 0 || end <= start) return out;
  // Splits the lane so that no span is selected twice: those before lo can only be overlaps, those
  // from lo on only go into buckets.
  const size_t lo = static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end(), start) - starts_.begin());
  appendOverlappingEvents(lo, start, out);
  appendBucketSelections(lo, start, end, resolution, out);
  return out;
}

// ---- datasets ----

viewportDataset::viewportDataset(std::string source, std::set<int64_t> validTracks, viewportTrackLoader load)
    : source_(std::move(source)),
      validTracks_(std::move(validTracks)),
      load_(std::move(load)),
      lifetime_(Context::WithCancel(Context::Background())) {}

// Called with mu_ held, which is what protects tracks_ here.
Error viewportDataset::loadTracks(const Context& ctx, const std::vector<int64_t>& tracks) {
  std::vector<int64_t> missing;
  for (int64_t t : tracks)
    if (!tracks_.count(t)) missing.push_back(t);
  if (missing.empty()) return nullptr;
  std::vector<std::vector<viewportLane>> built(missing.size());
  if (missing.size() == 1) {
    auto lanes = load_(ctx, missing[0]);
    if (!lanes.ok()) return lanes.error();
    built[0] = std::move(lanes).value();
  } else {
    auto [group, cancelGroup] = Context::WithCancel(ctx);
    std::mutex mu;
    size_t next = 0;
    Error first;
    auto worker = [&, group = group, cancelGroup = cancelGroup] {
      for (;;) {
        size_t at;
        {
          std::lock_guard lk(mu);
          if (next >= missing.size() || group.Done()) return;
          at = next++;
        }
        auto lanes = load_(group, missing[at]);
        std::lock_guard lk(mu);
        if (!lanes.ok()) {
          // Only the first failure is kept, because later ones may merely result from the
          // cancellation it triggers.
          if (!first) first = lanes.error();
          cancelGroup();
          return;
        }
        built[at] = std::move(lanes).value();
      }
    };
    std::vector<std::thread> workers;
    const size_t count = std::min<size_t>(missing.size(), kMaxLoadWorkers);
    for (size_t i = 0; i < count; ++i) workers.emplace_back(worker);
    // The workers refer to locals of this function, so all must have finished before it returns.
    for (auto& w : workers) w.join();
    cancelGroup();
    if (first) return first;
  }
  // A cancelled caller can make workers stop without reporting an error, leaving empty slots in
  // built. This check keeps those from being cached as tracks without lanes.
  if (Error err = ctx.Err()) return err;
  for (size_t i = 0; i < missing.size(); ++i)
    tracks_[missing[i]] = std::make_shared<const std::vector<viewportLane>>(std::move(built[i]));
  return nullptr;
}

Result<viewportEvents> viewportDataset::selectEvents(const Context& caller, int64_t start, int64_t end,
                                                     int64_t resolution, const std::vector<int64_t>& tracks) {
  auto [ctx, cancel] = Context::WithCancel(caller);
  auto unhook = lifetime_.first.AfterDone(cancel);
  struct cleanup {
    std::function<void()> a, b;
    ~cleanup() {
      a();
      b();
    }
  } done{unhook, cancel};

  std::lock_guard lk(mu_);
  // A close that has begun counts as done: it ends the selections one after
  // the other, and one that takes the lock before its own turn came must not
  // start a load.
  if (closed_ || lifetime_.first.Done()) return viewportQueryInvalid("dataset closed");
  for (int64_t t : tracks)
    if (!validTracks_.count(t)) return viewportQueryInvalid("unknown span track " + std::to_string(t));
  // A selection that ended while it waited for the lock loads nothing.
  if (Error err = ctx.Err()) return viewportMessage("QUERY_FAILED", err);
  if (Error err = loadTracks(ctx, tracks)) return viewportMessage("QUERY_FAILED", err);
  // The three vectors run in parallel, one entry per selected span.
  viewportEvents out;
  for (int64_t t : tracks) {
    if (Error err = ctx.Err()) return viewportMessage("QUERY_FAILED", err);
    for (const auto& lane : *tracks_.at(t)) {
      for (const auto& sel : lane.query(start, end, resolution)) {
        out.events.push_back(lane.event(sel.index));
        out.tracks.push_back(t);
        out.counts.push_back(sel.count);
      }
    }
  }
  return out;
}

void viewportDataset::close() {
  // First end the selection that may be loading (it holds the lock), then
  // drop what the dataset holds.
  lifetime_.second();
  std::lock_guard lk(mu_);
  closed_ = true;
  tracks_.clear();
  validTracks_.clear();
  // Also destroys whatever the loader captured.
  load_ = nullptr;
}

// ---- registry ----

Result<std::vector<viewportSQLSource>> viewportRegistry::add(const std::string& session, const std::string& dataset,
                                                             std::shared_ptr<viewportDataset> ds) {
  std::unique_lock lk(mu);
  // On a duplicate key the dataset already registered stays in place.
  if (!datasets.emplace(viewportKey{session, dataset}, std::move(ds)).second)
    return viewportMessage("CONFIG_INVALID", errors::New("duplicate dataset " + util::QuoteText(dataset)));
  std::vector<viewportSQLSource> out;
  for (const auto& [key, d] : datasets)
    if (key.session == session) out.push_back({key.dataset, d->source()});
  return out;
}

Result<std::shared_ptr<viewportDataset>> viewportRegistry::lookup(const std::string& session,
                                                                  const std::string& dataset) {
  std::shared_lock lk(mu);
  auto it = datasets.find(viewportKey{session, dataset});
  if (it == datasets.end()) return viewportQueryInvalid("unknown dataset " + util::QuoteText(dataset));
  // The caller shares ownership, so the dataset outlives a remove() that happens while it is in
  // use.
  return it->second;
}

// Drops only the registry's reference and does not close the dataset; an unknown key is ignored.
void viewportRegistry::remove(const std::string& session, const std::string& dataset) {
  std::unique_lock lk(mu);
  datasets.erase(viewportKey{session, dataset});
}

}  // namespace lumetra::renderimpls
