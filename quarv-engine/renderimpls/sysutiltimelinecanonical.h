#pragma once
// System-utilisation timelines: the catalogue that maps the metric columns of
// a sample table (one row per sampling instant, one column per metric) to
// timeline series and reference measurements, and the renderer that makes
// the canonical numeric copy of each run's samples, a table describing its
// series and the view of the measurements those series use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/render/renderer.h"

namespace lumetra::renderimpls {

// One timeline series of a sample column.
struct CanonicalTimeseriesSeriesSpec {
  std::string ColumnName;
  render::MeasurementSpec Measurement;
  std::string SeriesName;
  std::string SeriesKind;
  int SeriesOrder = 0;
  std::string Description;
  std::string Unit;
};

// The series of a column; absent when the catalogue does not know it. The
// time columns "ts_utc" and "uptime_s" are not in the catalogue.
std::optional<CanonicalTimeseriesSeriesSpec> resolveSysutilSeriesSpec(const std::string& column);
// The series of every column but the time columns, in column order; the
// first unknown column fails with "unsupported sysutil timeline column '%s'".
Result<std::vector<CanonicalTimeseriesSeriesSpec>> buildSysutilSeriesSpecs(const std::vector<std::string>& columns);

// Name and DuckDB type text of every column of a table (or view) of the
// session's current schema, in column order. Schema and table name are bound
// as values, so any name is read as data.
Result<std::vector<std::pair<std::string, std::string>>> sessionTableColumnTypes(render::Session& session,
                                                                                  const std::string& table);

// Parses an RFC 3339 date-time ("2024-01-01T00:00:10Z",
// "2024-01-01T00:00:10.25+02:00") into nanoseconds since the Unix epoch.
Result<int64_t> parseRFC3339Nanos(const std::string& text);

class SysutilTimelineCanonicalRenderer final : public render::Renderer {
 public:
  Error Configure(const render::Config& config) override;
  render::InputSpec GetInputSpec() const override;
  render::OutputSpec GetOutputSpec() const override;
  Error Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) override;
  std::string Name() const override { return "SysutilTimelineCanonicalRenderer"; }
  std::string Version() const override { return "1.0"; }

  static Result<std::vector<std::string>> getTableColumns(render::Session& session, const std::string& table);
  static Error createCanonicalRawSamplesTable(render::Session& session, const std::string& table,
                                              const std::string& source, const std::vector<std::string>& columns);
  static Result<std::map<std::string, int64_t>> upsertTimeseriesMeasurements(
      render::Session& session, const std::string& table, const std::vector<CanonicalTimeseriesSeriesSpec>& specs);
  static Result<int64_t> computeTimeOriginEpoch(render::Session& session, const std::string& table);
  static Error createSeriesMetadataTable(render::Session& session, const std::string& table,
                                         const std::vector<CanonicalTimeseriesSeriesSpec>& specs,
                                         const std::map<std::string, int64_t>& ids, int64_t origin);

 private:
  render::Config config_;
};

}  // namespace lumetra::renderimpls
