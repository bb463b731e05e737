#pragma once
// The trace data renderer: joins span fragments (tables with one span per
// row) into one canonical trace of three session tables: the tracks (a tree
// of group and span tracks), the spans with trace-wide event identifiers and
// parent links, and the spans' JSON metadata, one row per key.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quarv-engine/render/renderer.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::renderimpls {

struct traceTrackConfig {
  std::string Key;     // "key"
  std::string Parent;  // "parent"
  std::string Name;    // "name"
  std::string Kind;    // "kind": "group" or "span"
  Error FromJSON(const util::JSONObjectReader& r);
};

struct traceSpanSourceConfig {
  std::string Input;         // "input"
  std::string Track;         // "track"
  std::string ParentSource;  // "parent_source"
  Error FromJSON(const util::JSONObjectReader& r);
};

struct traceDataConfig {
  std::vector<traceTrackConfig> Tracks;      // "tracks"
  std::vector<traceSpanSourceConfig> Spans;  // "spans"
  Error FromJSON(const util::JSONObjectReader& r);
};

// The first fault of the configuration, or none.
Error validateTraceDataConfig(const traceDataConfig& config);
// The tracks with every group before its members and the track of a parent
// fragment before the tracks of its children.
Result<std::vector<traceTrackConfig>> orderedTraceTracks(const traceDataConfig& config);

class TraceDataRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override { return inputSpec_; }
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "TraceDataRenderer"; }
  std::string Version() const override { return "0.1"; }

  const std::map<std::string, int64_t>& TrackIDs() const { return trackIDs_; }

 private:
  std::string rendererName() const;
  Error materialize(render::Session& session, const std::map<std::string, std::string>& tables,
                    const std::string& tracks, const std::string& spans, const std::string& metadata);

  render::Config config_;
  traceDataConfig specificConfig_;
  std::vector<traceTrackConfig> orderedTracks_;
  std::map<std::string, int64_t> trackIDs_;
  render::InputSpec inputSpec_;
};

}  // namespace lumetra::renderimpls
