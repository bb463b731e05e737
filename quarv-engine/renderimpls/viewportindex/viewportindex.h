#pragma once
// The in-memory side of trace viewports: the index over the spans of one
// lane, the dataset that loads the lanes of its tracks once (through a
// loader it is given) and selects from them, and the registry of the
// datasets of one database. Nothing here talks to a database, so the
// concurrency of the lane cache and the registry can be tested on its own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::renderimpls {

// "engine.render.trace_viewport_renderer.<reason>" with `cause`.
Error viewportMessage(const std::string& reason, const Error& cause);
// QUERY_INVALID caused by `text`.
Error viewportQueryInvalid(const std::string& text);

struct viewportSelection {
  size_t index = 0;   // the span's position in its lane
  int64_t count = 0;  // how many spans it represents
};

// The spans of one track with one display row, ordered by start, end and
// event id, with two tournament trees in the bottom-up array layout
// (positions 1..2n-1, leaf of span k at n+k): the longest span (first of
// equals) and the latest end of every subtree.
class viewportLane {
 public:
  viewportLane(std::vector<int64_t> events, std::vector<int64_t> starts, std::vector<int64_t> ends);
  // The spans that start before `start` and end after it (count 1 each, in
  // lane order), then per non-empty bucket of width `resolution` aligned to
  // `start` the longest span starting in it with the bucket's span count.
  std::vector<viewportSelection> query(int64_t start, int64_t end, int64_t resolution) const;
  size_t size() const { return events_.size(); }
  int64_t event(size_t i) const { return events_[i]; }

 private:
  size_t winnerDuration(size_t pos) const { return pos >= n_ ? pos - n_ : durationWinners_[pos]; }
  size_t winnerLatestEnd(size_t pos) const { return pos >= n_ ? pos - n_ : latestEndWinners_[pos]; }
  bool longer(size_t a, size_t b) const;  // a beats b in the duration tree
  void appendOverlappingEvents(size_t lo, int64_t start, std::vector<viewportSelection>& out) const;
  void appendBucketSelections(size_t lo, int64_t start, int64_t end, int64_t resolution,
                              std::vector<viewportSelection>& out) const;
  size_t longestIn(size_t from, size_t to) const;

  size_t n_ = 0;
  std::vector<int64_t> events_, starts_, ends_;
  std::vector<size_t> durationWinners_, latestEndWinners_;
};

struct viewportEvents {
  std::vector<int64_t> events, tracks, counts;
};

// Reads the lanes of one track, under the context of the selection that
// needs them. Called by up to four threads at once.
using viewportTrackLoader = std::function<Result<std::vector<viewportLane>>(const Context& ctx, int64_t track)>;

class viewportDataset {
 public:
  // `source` names the spans table the loader reads (for the session
  // macro).
  viewportDataset(std::string source, std::set<int64_t> validTracks, viewportTrackLoader load);
  // Selects the spans to draw for the window on the listed tracks (sorted,
  // without repeats). Tracks not yet loaded are loaded first, all of them
  // or none; closing the dataset cancels a running selection.
  Result<viewportEvents> selectEvents(const Context& ctx, int64_t start, int64_t end, int64_t resolution,
                                      const std::vector<int64_t>& tracks);
  // Cancels a running selection, then drops the lanes and the loader.
  void close();
  const std::string& source() const { return source_; }

 private:
  Error loadTracks(const Context& ctx, const std::vector<int64_t>& tracks);

  std::mutex mu_;
  const std::string source_;
  std::set<int64_t> validTracks_;
  viewportTrackLoader load_;
  std::map<int64_t, std::shared_ptr<const std::vector<viewportLane>>> tracks_;
  bool closed_ = false;
  // The dataset's lifetime, ended by close(). Fixed at construction and read
  // without `mu_`, which a running selection holds while it loads.
  const std::pair<Context, Context::CancelFunc> lifetime_;
};

struct viewportKey {
  std::string session, dataset;
  auto operator<=>(const viewportKey&) const = default;
};

struct viewportSQLSource {
  std::string Dataset;
  std::string Table;
};

// The datasets of one database, shared by all sessions on it; `once` and
// `err` belong to the registration of the table function that serves them.
struct viewportRegistry {
  std::once_flag once;
  Error err;
  std::shared_mutex mu;
  std::map<viewportKey, std::shared_ptr<viewportDataset>> datasets;

  Result<std::vector<viewportSQLSource>> add(const std::string& session, const std::string& dataset,
                                             std::shared_ptr<viewportDataset> ds);
  Result<std::shared_ptr<viewportDataset>> lookup(const std::string& session, const std::string& dataset);
  void remove(const std::string& session, const std::string& dataset);
};

}  // namespace lumetra::renderimpls
