#pragma once
// Trace viewports over the canonical spans of a trace, on a DuckDB
// database: the reading of a track's lanes (the in-memory index that
// answers, for a time window and a bucket width, which spans to draw and
// how many spans each one stands for is in viewportindex/), the renderer
// that registers a dataset with its database, the table function
// "trace_viewport_native" that serves it, and the session macro
// "trace_viewport" that joins its answer with the spans' columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/renderimpls/viewportindex/viewportindex.h"

namespace lumetra::renderimpls {

// Reads the lanes of a track from a DuckDB result whose columns are event
// id, start, end (BIGINT) and row (UINTEGER), ordered by row, start, end and
// event id.
Result<std::vector<viewportLane>> readViewportLanes(const Context& ctx, int64_t track, duckdb_result* result);

// A dataset whose lanes are read from the spans table `source` of the
// database (held weakly: a closed database fails the load).
std::shared_ptr<viewportDataset> newViewportDataset(std::weak_ptr<render::sql::DB> db, std::string source,
                                                    std::set<int64_t> validTracks);

// How many tracks all viewport datasets of the process have read from their
// database (for tests: a cached track is never read again).
int64_t viewportTrackReadsForTesting();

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
