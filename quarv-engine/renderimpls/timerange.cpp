/*
 * Writes one row of capture times per run, taken from the run's profiling state. Configure decodes
 * the optional entity, and Initialize uses it to find state.xml, reads the times through
 * getProfilingTimeRange and inserts them into a new table. The first run that fails ends the call
 * with its error.
 */
#include "quarv-engine/renderimpls/timerange.h"

#include "quarv-engine/render/content.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/metricprocessors.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::renderimpls {

Error TimeRangeConfig::FromJSON(const util::JSONObjectReader& r) { return r.Get("entity", Entity); }

Result<std::pair<int64_t, int64_t>> getProfilingTimeRange(const cdf::Component& state) {
  auto s = readProfilingState(state);
  if (!s.ok()) return s.error();
  // Nothing is converted here: a state in any other unit is an error, so the stop time can go into
  // a nanosecond column unchanged.
  if (s->TimeUnit != "nanoseconds")
    return errors::New("unable to convert time unit to ns: unsupported time unit " + s->TimeUnit);
  // Stop comes first and creation second; Initialize relies on this order.
  return std::pair{s->StopTime, s->Created};
}

Error TimeRangeRenderer::Configure(const render::Config& config) {
  config_ = config;
  TimeRangeConfig decoded;
  if (Error err = decodeRendererConfig(config, decoded)) {
    // Drops the settings of an earlier successful call, so a failed one leaves no stale entity
    // behind.
    specificConfig_.reset();
    return err;
  }
  specificConfig_ = decoded;
  return nullptr;
}

render::OutputSpec TimeRangeRenderer::GetOutputSpec() const {
  return {{outputPort("time_limits", render::CardinalityPerRun, "time_limits", "0.1.0")}};
}

Error TimeRangeRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>&) {
  // A missing configuration and an empty entity both lead to the default location.
  const std::string entity =
      specificConfig_ && !specificConfig_->Entity.empty() ? specificConfig_->Entity : "tool/drevik/0/";
  for (const auto& entry : session.Content().Entries) {
    const std::string table =
        session.Manifest().AddEntry(outputEntryInfo(config_, cdf::ComponentType{"time_limits", "0.1.0"}, {entry.ID}));
    auto state = entry.Model->ResolveComponent(util::JoinPath({entity, "state.xml"}));
    if (!state.ok()) return state.error();
    auto range = getProfilingTimeRange(*state);
    if (!range.ok()) return range.error();
    const std::string t = sqlDoubleQuoteString(table);
    if (Error err = execSQL(session, "CREATE TABLE " + t +
                                         " (start_time_ns BIGINT, end_time_ns BIGINT, abs_start_time_us BIGINT)"))
      return errors::Wrap("failed to create time range table", err);
    // With a stop time of 5000000000 and a created value of 1700000000000000 the row is (0,
    // 5000000000, 1700000000000000).
    if (Error err = execSQL(session, "INSERT INTO " + t + " (start_time_ns, end_time_ns, abs_start_time_us) VALUES (?, ?, ?)",
                            {int64_t{0}, range->first, range->second}))
      return errors::Wrap("failed to insert into time range table", err);
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
