#pragma once
// Trace viewports: an in-memory index over the canonical spans of a trace
// that answers, for a time window and a bucket width, which spans of the
// requested tracks to draw and how many spans each one stands for; the
// renderer that registers such a dataset with its DuckDB database, the
// table function "trace_viewport_native" that serves it, and the session
// macro "trace_viewport" that joins its answer with the spans' columns.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::renderimpls {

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

// Reads the lanes of a track from a DuckDB result whose columns are event
// id, start, end (BIGINT) and row (UINTEGER), ordered by row, start, end and
// event id.
Result<std::vector<viewportLane>> readViewportLanes(const Context& ctx, int64_t track, duckdb_result* result);

class viewportDataset : public std::enable_shared_from_this<viewportDataset> {
 public:
  viewportDataset(std::weak_ptr<render::sql::DB> db, std::string source, std::set<int64_t> validTracks);
  // Selects the spans to draw for the window on the listed tracks (sorted,
  // without repeats). Closing the dataset cancels a running selection.
  Result<viewportEvents> selectEvents(const Context& ctx, int64_t start, int64_t end, int64_t resolution,
                                      const std::vector<int64_t>& tracks);
  void close();
  const std::string& source() const { return source_; }

 private:
  Error loadTracks(const Context& ctx, const std::vector<int64_t>& tracks);
  Result<std::vector<viewportLane>> buildTrack(const Context& ctx, int64_t track);

  std::mutex mu_;
  std::weak_ptr<render::sql::DB> db_;
  std::string source_;
  std::set<int64_t> validTracks_;
  std::map<int64_t, std::shared_ptr<const std::vector<viewportLane>>> tracks_;
  Context ctx_;
  Context::CancelFunc cancel_;
  bool closed_ = false;
};

std::shared_ptr<viewportDataset> newViewportDataset(std::weak_ptr<render::sql::DB> db, std::string source,
                                                    std::set<int64_t> validTracks);

// How many tracks all viewport datasets of the process have read from their
// database (for tests: a cached track is never read again).
int64_t viewportTrackReadsForTesting();

struct viewportKey {
  std::string session, dataset;
  auto operator<=>(const viewportKey&) const = default;
};

struct viewportSQLSource {
  std::string Dataset;
  std::string Table;
};

// The datasets of one DuckDB database, shared by all sessions on it.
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

// The statement that (re)creates the session's "trace_viewport" macro over
// the sources, ordered by table and then dataset name.
std::string buildViewportMacro(const std::string& session, std::vector<viewportSQLSource> sources);

struct viewportRequest {
  std::string dataset;
  int64_t start = 0, finish = 0, resolution = 0;
  std::vector<int64_t> tracks;  // sorted, without repeats
};
// Decodes the request JSON of the table function.
Result<viewportRequest> decodeViewportRequest(const std::string& json);

class TraceViewportRenderer final : public render::Renderer, public render::RendererCloser {
 public:
  ~TraceViewportRenderer() override;
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override { return {}; }
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "TraceViewportRenderer"; }
  std::string Version() const override { return "0.1"; }
  void Close() override;

 private:
  render::Config config_;
  std::shared_ptr<viewportRegistry> registry_;
  std::shared_ptr<viewportDataset> dataset_;
  viewportKey key_;
};

}  // namespace lumetra::renderimpls
