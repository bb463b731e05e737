/*
 * Adds derived rows to a run's drilldown table: percentages of a total, and sample counts turned
 * into milliseconds of CPU time. CreateMetricsProcessorsV2 makes one processor per configured
 * entry; its Compute has a TotalSamplesProcessor sum one measurement and then converts the columns
 * one after another. For each column upsertDerived registers a new measurement based on the
 * column's own, and an INSERT fed from the same table appends the converted rows under the new id,
 * so the source rows stay. Percentages are also given a place in the order table, while CPU times
 * are not. The first error ends the work and is returned.
 */
#include "quarv-engine/renderimpls/metricprocessors.h"

#include <charconv>

#include <algorithm>

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/renderimpls/measurementorder.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/text.h"

namespace lumetra::renderimpls {

namespace {

// "__DRILLDOWN__" and "__MEASUREMENTS__" filled with the context's tables.
std::string withTables(const std::string& sql, const DrilldownProcessorContext& ctx) {
  // Table names cannot be bound as statement parameters, so they are written into the SQL as
  // quoted identifiers. Values such as measurement names stay out of the text and are passed
  // through "?".
  return util::Replacer({{"__DRILLDOWN__", sqlDoubleQuoteString(ctx.DrilldownTable.TableName())},
                         {"__MEASUREMENTS__", sqlDoubleQuoteString(ctx.MeasurementsTable.TableName())}})
      .Replace(sql);
}

// Needs ctx.Session to be set; its default is null.
render::MeasurementsService& measurementsOf(const DrilldownProcessorContext& ctx) {
  return ctx.Session->Reference()->Measurements();
}

// Registers the derived measurement of `column`; returns its id.
Result<int64_t> upsertDerived(const std::string& column, const DrilldownProcessorContext& ctx,
                              const std::string& name_suffix, const std::string& units,
                              const std::string& id_suffix, const std::string& tag) {
  auto& service = measurementsOf(ctx);
  const Context bg = Context::Background();
  // The base measurement must already be registered under the column's name, otherwise the look-up
  // error is returned and nothing is written.
  auto base_id = service.LookupIDByName(bg, column);
  if (!base_id.ok()) return base_id.error();
  auto base = service.GetByID(bg, *base_id);
  if (!base.ok()) return base.error();
  // Everything not overwritten below, such as the base's tags and aliases, carries over to the
  // derived measurement.
  render::MeasurementSpec spec = cloneMeasurementSpec(*base);
  spec.Name += name_suffix;
  spec.Units = units;
  // The suffix goes behind the whole identifier, affiliation included: "samples.count.self"
  // becomes "samples.count.self.percent". insertComputedMetricInOrderedList finds the base by this
  // shape, so the two must change together.
  spec.Identifier += id_suffix;
  if (!spec.HasTag(tag)) spec.Tags.push_back(tag);
  const std::string& drill = ctx.DrilldownTable.TableName();
  // Replaces the references copied from the base, because the derived values exist only as rows of
  // the drilldown table.
  spec.ColumnRefs = {render::ColumnRef{drill, "measurement_value", std::nullopt},
                     render::ColumnRef{drill, "measurement_id", std::nullopt}};
  auto ids = service.Upsert(bg, {spec});
  if (!ids.ok()) return ids.error();
  // One specification went in, so exactly one id must come back; this also guards the front()
  // below against an empty list.
  if (ids->size() != 1)
    return errors::New("unexpected number of measurement IDs returned: " + std::to_string(ids->size()));
  return ids->front();
}

// A missing or empty attribute counts as 0. Otherwise the whole text must be a number: "12x" stops
// before the end and is an error, as are a leading blank and a value too large for 64 bits.
Result<int64_t> parseAttrInt(const util::XMLElement& root, std::string_view name) {
  const std::string* v = root.Attribute(name);
  if (v == nullptr || v->empty()) return int64_t{0};
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || ptr != v->data() + v->size())
    return errors::New("invalid " + std::string(name) + " '" + *v + "' in profiling state");
  return out;
}

std::string attrText(const util::XMLElement& root, std::string_view name) {
  const std::string* v = root.Attribute(name);
  return v != nullptr ? *v : std::string();
}

}  // namespace

// Reads the entry without judging it; the type and the priority are checked in
// CreateMetricsProcessorsV2. Fields read before an error keep their new values.
Error ComputedMetric::FromJSON(const util::JSONObjectReader& r) {
  if (Error err = r.Get("optional", Optional)) return err;
  if (Error err = r.Get("type", Type)) return err;
  if (Error err = r.Get("total-from", TotalFrom)) return err;
  if (Error err = r.Get("columns", Columns)) return err;
  return r.Get("relative-order-priority", RelativeOrderPriority);
}

Result<std::vector<std::shared_ptr<MetricsProcessor>>> CreateMetricsProcessorsV2(
    const std::vector<ComputedMetric>& metrics) {
  std::vector<std::shared_ptr<MetricsProcessor>> out;
  for (const auto& m : metrics) {
    if (m.Type == "cpu-time") {
      auto p = std::make_shared<CPUTimeProcessor>();
      p->Columns = m.Columns;
      // Each processor owns its total, so entries with the same "total-from" sum it separately.
      p->Total = std::make_shared<TotalSamplesProcessor>(m.TotalFrom);
      out.push_back(std::move(p));
    } else if (m.Type == "percentage") {
      const std::string& priority = m.RelativeOrderPriority;
      OrderPriority order;
      // An empty priority means lower, and case is ignored. Any other word rejects the whole list,
      // so no partial set of processors is returned.
      if (priority.empty() || telemetry::EqualFold(priority, "lower")) {
        order = OrderPriority::Lower;
      } else if (telemetry::EqualFold(priority, "higher")) {
        order = OrderPriority::Higher;
      } else {
        return errors::New("invalid relative-order-priority '" + m.RelativeOrderPriority + "'");
      }
      auto p = std::make_shared<PercentageProcessor>();
      p->Optional = m.Optional;
      p->Columns = m.Columns;
      p->Total = std::make_shared<TotalSamplesProcessor>(m.TotalFrom);
      p->Priority = order;
      out.push_back(std::move(p));
    } else {
      return errors::New("invalid compute metric type supplied");
    }
  }
  return out;
}

Error TotalSamplesProcessor::Compute(const DrilldownProcessorContext& ctx) {
  if (!IsColumnValid(FromMetric, ctx)) return errors::New("total_from metric name invalid: " + FromMetric);
  // IS DISTINCT FROM keeps measurements whose units are NULL, which a plain "<>" would drop.
  // Percent rows are left out because adding them to sample values would distort the total.
  // COALESCE turns a sum over no rows into 0.
  auto rows = querySQL(*ctx.Session,
                       withTables("SELECT COALESCE(SUM(d.measurement_value), 0.0)::DOUBLE AS total_measurement_value "
                                  "FROM __DRILLDOWN__ d JOIN __MEASUREMENTS__ m ON d.measurement_id = m.measurement_id "
                                  "WHERE m.name = ? AND m.units IS DISTINCT FROM 'percent'",
                                  ctx),
                       {FromMetric});
  if (!rows.ok())
    return errors::WithCauses("cannot calculate total from metric: " + FromMetric + ", " + errors::TextOf(rows.error()),
                              {rows.error()});
  const auto value = rows->RowCount() > 0 ? rows->At(0, 0) : std::nullopt;
  Output = value ? std::stod(*value) : 0.0;
  return nullptr;
}

Error PercentageProcessor::Compute(const DrilldownProcessorContext& ctx) {
  // For an optional entry, one missing name, be it the total's or a column's, skips the whole
  // entry and counts as success. The check runs before anything is written, so no column is
  // converted on its own.
  if (Optional) {
    std::vector<std::string> names = {Total->FromMetric};
    names.insert(names.end(), Columns.begin(), Columns.end());
    for (const auto& name : names) {
      auto rows = querySQL(*ctx.Session, withTables("SELECT EXISTS (SELECT 1 FROM __MEASUREMENTS__ WHERE name = ?)", ctx),
                           {name});
      if (!rows.ok()) return errors::Wrap("checking percentage metric " + util::QuoteText(name), rows.error());
      if (rows->Scalar().value_or("false") != "true") return nullptr;
    }
  }
  // Computed once, before any rows are added, so all columns are divided by the same total.
  if (Error err = Total->Compute(ctx)) return err;
  for (const auto& column : Columns) {
    if (!IsColumnValid(column, ctx)) return errors::New("metric name invalid: " + column);
    if (Error err = convertSamplesToPercentage(column, Total->Output, ctx, Priority)) return err;
  }
  return nullptr;
}

Error convertSamplesToPercentage(const std::string& column, double total, const DrilldownProcessorContext& ctx,
                                 OrderPriority priority) {
  // Registration comes first because both the order table and the new rows need the id.
  auto id = upsertDerived(column, ctx, " - percentage", "percent", ".percent", "derived:percent");
  if (!id.ok()) return id.error();
  render::Session& session = *ctx.Session;
  auto order = getMeasurementsInOrder(session, ctx.OrderTable.TableName());
  if (!order.ok()) return order.error();
  // An id that is already in the order keeps its place. If the list comes back without the id,
  // because the base is not in it, the rows are still inserted below.
  if (std::find(order->begin(), order->end(), *id) == order->end()) {
    auto placed = insertComputedMetricInOrderedList(session, *order, *id, priority);
    if (!placed.ok()) return placed.error();
    if (Error err = replaceAllMeasurements(session, ctx.OrderTable.TableName(), *placed)) return err;
  }
  // REPLACE swaps the value and the id and copies the other columns as they are, so the rows fit
  // the table whatever else it holds. A value of 50 with a total of 200 gives 25; a zero total
  // gives NULL. The total is bound twice, once for the test and once for the division.
  return execSQL(session,
                 withTables("INSERT INTO __DRILLDOWN__ SELECT * REPLACE ("
                            "CASE WHEN ?::DOUBLE = 0 THEN NULL ELSE (measurement_value / ?::DOUBLE) * 100 END "
                            "AS measurement_value, (?::BIGINT) AS measurement_id) FROM __DRILLDOWN__ "
                            "WHERE measurement_id IN (SELECT measurement_id FROM __MEASUREMENTS__ WHERE name = ?)",
                            ctx),
                 {total, total, *id, column});
}

Error CPUTimeProcessor::Compute(const DrilldownProcessorContext& ctx) {
  if (ctx.ProfilingState.AbsolutePath.empty()) return errors::New("no profiling state data available");
  // The duration is read before any table is touched, so an unusable state file leaves the run's
  // tables as they were.
  auto duration = getProfilingDurationInMS(ctx.ProfilingState);
  if (!duration.ok()) return duration.error();
  if (Error err = Total->Compute(ctx)) return err;
  for (const auto& column : Columns) {
    if (!IsColumnValid(column, ctx)) return errors::New("metric name invalid: " + column);
    if (Error err = convertSamplesToCPUTime(column, Total->Output, *duration, ctx)) return err;
  }
  return nullptr;
}

Error convertSamplesToCPUTime(const std::string& column, double total, double duration_ms,
                              const DrilldownProcessorContext& ctx) {
  // Each value gets its share of the duration: 50 of 200 samples in 8000 ms gives 50 * 8000 / 200
  // = 2000 ms. The id is not entered in the order table here.
  auto id = upsertDerived(column, ctx, " - CPU Time", "ms", ".cputime", "derived:cputime");
  if (!id.ok()) return id.error();
  // A zero total gives NULL rather than the infinities of a division by 0.
  return execSQL(*ctx.Session,
                 withTables("INSERT INTO __DRILLDOWN__ (node_type, call_tree_id, call_tree_parent_id, "
                            "measurement_value, measurement_id) SELECT d.node_type, d.call_tree_id, "
                            "d.call_tree_parent_id, CASE WHEN ?::DOUBLE = 0 THEN NULL ELSE "
                            "(d.measurement_value * ?::DOUBLE) / ?::DOUBLE END, ?::BIGINT FROM __DRILLDOWN__ d "
                            "JOIN __MEASUREMENTS__ m ON d.measurement_id = m.measurement_id WHERE m.name = ?",
                            ctx),
                 {total, duration_ms, total, *id, column});
}

Error ProfilingState::FromXML(const util::XMLElement& root) {
  Version = attrText(root, "version");
  Name = attrText(root, "name");
  Edition = attrText(root, "edition");
  ApplicationMode = attrText(root, "application_mode");
  TimeUnit = attrText(root, "time_unit");
  // Unlike the text attributes, which become empty when absent, a malformed number makes the whole
  // decoding fail.
  auto created = parseAttrInt(root, "created");
  if (!created.ok()) return created.error();
  Created = *created;
  auto stop = parseAttrInt(root, "stop_time");
  if (!stop.ok()) return stop.error();
  StopTime = *stop;
  return nullptr;
}

Result<ProfilingState> readProfilingState(const cdf::Component& component) {
  auto data = component.ReadAll();
  if (!data.ok()) return data.error();
  return util::DecodeXML<ProfilingState>(*data);
}

Result<double> getProfilingDurationInMS(const cdf::Component& component) {
  auto state = readProfilingState(component);
  if (!state.ok()) return state.error();
  // A missing time_unit arrives here as an empty string and is rejected too, so no unit is ever
  // assumed.
  if (state->TimeUnit != "nanoseconds")
    return errors::New("unable to convert time unit to ms: unsupported time unit " + state->TimeUnit);
  // StopTime itself is taken as the length, without subtracting Created: 2500000000 ns gives 2500
  // ms. The cast comes before the division, so fractions of a millisecond are kept.
  return static_cast<double>(state->StopTime) / 1000000.0;
}

}  // namespace lumetra::renderimpls
