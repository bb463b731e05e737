/*
 * Turns each run's table of system samples into a numeric raw-sample table and a table describing
 * its series, then makes one measurements view over the raw tables of all runs. Initialize drives
 * this: column names are resolved against a fixed catalogue, the raw table is created, its columns
 * are attached to shared measurements, and the run's time origin is computed from it. The metadata
 * table comes last for each run because it needs the measurement IDs and the origin. The session's
 * manifest supplies the table names, and an error ends the work while leaving finished tables in
 * place.
 */
#include "quarv-engine/renderimpls/sysutiltimelinecanonical.h"

#include <algorithm>
#include <array>
#include <regex>
#include <set>

#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

// One catalogue entry. Only labels of pattern rows contain "%s"; an exact row's label is used
// unchanged.
struct SeriesRow {
  const char* column;  // pattern (anchored) or exact name
  const char* label;   // "%s" takes the captured group of a pattern
  const char* identifier;
  const char* name;
  const char* units;
  const char* description;
};

// Shared by the per-core pattern and cpu_total_percent. Both carry the same identifier, and
// merging keeps the first one's text, so the two rows should not describe it differently.
constexpr const char* kCPUDescription = "Per-core or aggregate CPU utilisation percentage.";

// Each pattern has exactly one capture group and each label one "%s", which
// resolveSysutilSeriesSpec relies on. The size in the type must equal the number of rows: with
// fewer rows, the remaining entries would hold null pointers and could not be compiled as
// patterns.
constexpr std::array<SeriesRow, 9> kPatternRows = {{
    {"cpu(\\d+)_percent", "Core %s", "timeline.cpu.utilisation", "CPU Utilisation", "percent", kCPUDescription},
    {"read_iops_(.+)", "Read IOPS %s", "timeline.disk.read.iops", "Disk Read IOPS", "iops",
     "Read input/output operations per second."},
    {"write_iops_(.+)", "Write IOPS %s", "timeline.disk.write.iops", "Disk Write IOPS", "iops",
     "Write input/output operations per second."},
    {"read_bps_(.+)", "Read Bps %s", "timeline.disk.read.bytes_per_second", "Disk Read Bandwidth", "bytes_per_s",
     "Disk read throughput in bytes per second."},
    {"write_bps_(.+)", "Write Bps %s", "timeline.disk.write.bytes_per_second", "Disk Write Bandwidth", "bytes_per_s",
     "Disk write throughput in bytes per second."},
    {"rx_bps_(.+)", "RX %s", "timeline.network.rx.bytes_per_second", "Network Receive Bandwidth", "bytes_per_s",
     "Network receive throughput in bytes per second."},
    {"tx_bps_(.+)", "TX %s", "timeline.network.tx.bytes_per_second", "Network Transmit Bandwidth", "bytes_per_s",
     "Network transmit throughput in bytes per second."},
    {"numa_node(\\d+)_allocations_per_s", "Node %s Pages/s", "timeline.numa.node.allocations.rate",
     "NUMA Node Pages/s", "pages_per_s", "Rate of memory pages allocated from each NUMA node."},
    {"irq_cpu(\\d+)_per_s", "Core %s", "timeline.interrupts.per_core.rate", "Per-Core IRQ Rate", "count_per_s",
     "Hardware interrupt rate for each individual core, summed across all IRQ sources."},
}};

// These names are compared whole and with case. None of them matches a pattern above, so the order
// in which the two tables are searched does not change a result. A new row needs the array size
// raised with it.
constexpr std::array<SeriesRow, 24> kExactRows = {{
    {"load1", "Load 1", "timeline.load.1", "Load Average (1m)", "count", "System load average over 1 minute."},
    {"load5", "Load 5", "timeline.load.5", "Load Average (5m)", "count", "System load average over 5 minutes."},
    {"load15", "Load 15", "timeline.load.15", "Load Average (15m)", "count", "System load average over 15 minutes."},
    {"ctxt_per_s", "Context Switches/s", "timeline.context_switches.rate", "Context Switches/s", "count_per_s",
     "Context switches per second."},
    {"intr_per_s", "IRQs/s", "timeline.interrupts.rate", "Interrupts/s", "count_per_s", "Interrupts per second."},
    {"mem_used_kb", "Mem Used", "timeline.memory.used", "Memory Used", "kB", "Used system memory."},
    {"mem_total_kb", "Mem Total", "timeline.memory.total", "Memory Total", "kB", "Total system memory."},
    {"swap_used_kb", "Swap Used", "timeline.swap.used", "Swap Used", "kB", "Used swap space."},
    {"swap_total_kb", "Swap Total", "timeline.swap.total", "Swap Total", "kB", "Total swap space."},
    {"threads_total", "Threads", "timeline.threads.total", "Threads", "count", "Total thread count."},
    {"procs_blocked", "Procs Blocked", "timeline.processes.blocked", "Processes Blocked", "count",
     "Number of blocked processes."},
    {"procs_running", "Procs Running", "timeline.processes.running", "Processes Running", "count",
     "Number of runnable processes."},
    {"numa_hit_per_s", "NUMA Hit Pages/s", "timeline.numa.hit.rate", "NUMA Hit Pages/s", "pages_per_s",
     "Rate of memory pages allocated from the preferred NUMA node."},
    {"numa_miss_per_s", "Preferred Node Miss Pages/s", "timeline.numa.miss.rate", "Preferred Node Miss Pages/s",
     "pages_per_s",
     "Rate of memory pages allocated from a NUMA node other than the preferred NUMA node, summed across all NUMA "
     "nodes."},
    {"mem_available_kb", "Mem Available", "timeline.memory.available", "Memory Available", "kB",
     "Available system memory."},
    {"mem_used_percent", "Mem Use", "timeline.memory.utilisation", "Memory Utilisation", "percent",
     "Used system memory as a percentage."},
    {"cpu_total_percent", "CPU Total", "timeline.cpu.utilisation", "CPU Utilisation", "percent", kCPUDescription},
    {"page_faults_per_s", "Page Faults/s", "timeline.page_faults.rate", "Page Faults/s", "count_per_s",
     "Page faults per second."},
    {"pgmajfaults_per_s", "Major Faults/s", "timeline.page_faults.major.rate", "Major Faults/s", "count_per_s",
     "Major page faults per second."},
    {"numa_local_percent", "NUMA Local (%)", "timeline.numa.local.percent", "NUMA Local", "percent",
     "Percentage of memory pages allocated from the same NUMA node as the running process in the sample interval."},
    {"numa_remote_percent", "NUMA Remote (%)", "timeline.numa.remote.percent", "NUMA Remote", "percent",
     "Percentage of memory pages allocated from a different NUMA node than the running process in the sample "
     "interval."},
    {"numa_local_node_per_s", "NUMA Local Node Pages/s", "timeline.numa.local_node.rate", "NUMA Local Node Pages/s",
     "pages_per_s", "Rate of memory pages allocated from the same NUMA node as the running process."},
    {"numa_other_node_per_s", "NUMA Other Node Pages/s", "timeline.numa.other_node.rate", "NUMA Other Node Pages/s",
     "pages_per_s", "Rate of memory pages allocated from a different NUMA node than the running process."},
    {"numa_interleave_hit_per_s", "NUMA Interleave Hit Pages/s", "timeline.numa.interleave_hit.rate",
     "NUMA Interleave Hit Pages/s", "pages_per_s",
     "Rate of interleave policy memory pages allocated from the intended NUMA node."},
}};

// The patterns, compiled once when the program starts. ECMAScript's "." does
// not match line breaks, as the catalogue requires.
const std::vector<std::regex>& compiledPatterns() {
  // A function-local static is built once, on the first call, even with several threads. The
  // expressions keep the order of kPatternRows, so one index serves both.
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    for (const auto& row : kPatternRows) out.emplace_back(std::string("^") + row.column + "$");
    return out;
  }();
  return patterns;
}
// Nothing reads this value; initialising it is what calls compiledPatterns. A malformed pattern
// therefore throws at that point and not during a later column lookup.
[[maybe_unused]] const bool kPatternsCompiled = !compiledPatterns().empty();

// Copies the row's texts into both the series and its measurement. SeriesOrder and the
// measurement's column references are not set here, since they depend on the other columns and on
// the table.
CanonicalTimeseriesSeriesSpec specOf(const SeriesRow& row, const std::string& column, const std::string& label) {
  CanonicalTimeseriesSeriesSpec spec;
  spec.ColumnName = column;
  spec.Measurement.Identifier = row.identifier;
  spec.Measurement.Name = row.name;
  spec.Measurement.ShortDescription = row.description;
  spec.Measurement.Description = row.description;
  spec.Measurement.Units = row.units;
  spec.SeriesName = label;
  spec.SeriesKind = "line";
  spec.Description = row.description;
  spec.Unit = row.units;
  return spec;
}

// These columns are kept in the raw table but make no series; computeTimeOriginEpoch uses them
// instead.
bool isTimeColumn(const std::string& c) { return c == "ts_utc" || c == "uptime_s"; }

Error wrapf(const std::string& text, const Error& cause) { return errors::Wrap(text, cause); }

// Fixed-width decimal digits at `pos`.
bool digits(const std::string& s, size_t pos, size_t n, int64_t& out) {
  // The length is tested first, so short input gives false without a read past the end. `out` has
  // a meaning only when the result is true, as a bad digit leaves a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. For 2024-02-29, y becomes 2023.
  y -= m <= 2;
  // Rounds down to 400-year blocks, also for a negative year; plain division would round toward
  // zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, with March as month 0. February is month 11, so the 29th gives
  // (153 * 11 + 2) / 5 + 29 - 1 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Adds the leap days of the earlier years in the block: year 23 gives 23 * 365 + 5 - 0 + 365 =
  // 8765.
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year block has 146097 days, and the constant taken off makes 1970-01-01 day 0. For
  // 2024-02-29: 5 * 146097 + 8765 - 719468 = 19782.
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Reads the text from left to right at fixed positions up to the seconds, then an optional
// fraction and a required zone. The result is nanoseconds since 1970-01-01 UTC; refused text gives
// an error that quotes it.
Result<int64_t> parseRFC3339Nanos(const std::string& s) {
  auto bad = [&](const std::string& why) { return errors::New("cannot parse \"" + s + "\" as RFC 3339: " + why); };
  int64_t year, month, day, hour, minute, second;
  // The order of the tests matters: each size check stands before the character it protects, and
  // evaluation stops at the first failure.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return bad("expected a date YYYY-MM-DD");
  // Only a capital "T" is accepted, so the common form with a space is refused.
  if (s.size() < 11 || s[10] != 'T') return bad("expected \"T\" after the date");
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2, second))
    return bad("expected a time hh:mm:ss");
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, which uses month - 1 as its index.
  if (month < 1 || month > 12) return bad("month out of range");
  // February gets its extra day only in leap years, so 2024-02-29 passes and 2023-02-29 is out of
  // range.
  const int64_t maxDay = kMonthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day < 1 || day > maxDay) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second written as 60 is refused too.
  if (second > 59) return bad("second out of range");
  // YYYY-MM-DDThh:mm:ss takes 19 characters, so this is the first position after the seconds.
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // The first digit counts hundreds of millions of nanoseconds, and each further one a tenth of
    // that: ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are still consumed but add nothing, so a longer fraction is cut off
      // and not rounded.
      if (n < 9) frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return bad("expected digits after the decimal point");
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int64_t sign = s[pos] == '-' ? -1 : 1;
    int64_t oh, om;
    // Here too the size is checked before the colon is read. The offset takes six characters, sign
    // included, which is how far `pos` moves afterwards.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad("expected a UTC offset ±hh:mm");
    if (oh > 23 || om > 59) return bad("UTC offset out of range");
    // The offset is local time minus UTC, which is why it is subtracted below: 02:00:10+02:00 less
    // 7200 s is 00:00:10Z.
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad("expected \"Z\" or a UTC offset");
  }
  // The whole text has to be used up, so "Zx" at the end is an error.
  if (pos != s.size()) return bad("extra text after the date-time");
  const int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The fraction always moves forward in time, also before 1970: 1969-12-31T23:59:59.5Z is -1 s
  // plus 500000000 ns, giving -500000000.
  return secs * 1000000000 + frac;
}

// Tries the patterns in order and then the exact names. No result means the name is not in the
// catalogue, which is also the answer for the time columns.
std::optional<CanonicalTimeseriesSeriesSpec> resolveSysutilSeriesSpec(const std::string& column) {
  const auto& patterns = compiledPatterns();
  for (size_t i = 0; i < kPatternRows.size(); ++i) {
    std::smatch m;
    // The whole name has to match, so irq_cpu7_per_s is not caught by the cpu pattern even though
    // it contains "cpu7".
    if (!std::regex_match(column, m, patterns[i])) continue;
    std::string label = kPatternRows[i].label;
    // Puts the captured text in place of the single "%s", so read_iops_sda becomes "Read IOPS
    // sda". The inserted text is not scanned again, so a "%s" inside a device name stays as it is.
    label.replace(label.find("%s"), 2, m[1].str());
    return specOf(kPatternRows[i], column, label);
  }
  for (const auto& row : kExactRows)
    if (column == row.column) return specOf(row, column, row.label);
  return std::nullopt;
}

Result<std::vector<CanonicalTimeseriesSeriesSpec>> buildSysutilSeriesSpecs(const std::vector<std::string>& columns) {
  std::vector<CanonicalTimeseriesSeriesSpec> specs;
  for (const auto& c : columns) {
    if (isTimeColumn(c)) continue;
    auto spec = resolveSysutilSeriesSpec(c);
    // One unknown column fails the whole table; it is not skipped, and no partial list is
    // returned.
    if (!spec) return errors::New("unsupported sysutil timeline column '" + c + "'");
    // Taken before the push, so the first series gets 0 and skipped time columns leave no gap.
    spec->SeriesOrder = static_cast<int>(specs.size());
    specs.push_back(std::move(*spec));
  }
  std::stable_sort(specs.begin(), specs.end(),
                   [](const auto& a, const auto& b) { return a.SeriesOrder < b.SeriesOrder; });
  return specs;
}

Result<std::vector<std::pair<std::string, std::string>>> sessionTableColumnTypes(render::Session& session,
                                                                                  const std::string& table) {
  // The table name is a bound parameter and needs no quoting. A name that does not exist gives an
  // empty list, not an error. Sorting by column_index keeps the table's own order, on which the
  // series order rests.
  auto rows = querySQL(session,
                       "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() "
                       "AND schema_name = current_schema() AND table_name = ? ORDER BY column_index",
                       {table});
  if (!rows.ok()) return rows.error();
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < rows->RowCount(); ++i) {
    if (!rows->At(i, 0) || !rows->At(i, 1)) return errors::New("column metadata holds NULL");
    out.emplace_back(*rows->At(i, 0), *rows->At(i, 1));
  }
  return out;
}

Error SysutilTimelineCanonicalRenderer::Configure(const render::Config& config) {
  // Kept because Initialize passes it to outputEntryInfo for each entry it registers, so Configure
  // has to run first.
  config_ = config;
  return nullptr;
}

render::InputSpec SysutilTimelineCanonicalRenderer::GetInputSpec() const {
  // Initialize looks its input up under this same name, "samples"; the two must change together.
  return render::InputSpec{{outputPort("samples", render::CardinalityPerRun, "flat_table", "1.0")}};
}

render::OutputSpec SysutilTimelineCanonicalRenderer::GetOutputSpec() const {
  // Initialize repeats these types and versions when it registers its entries, so a version
  // changed here must be changed there as well.
  return render::OutputSpec{{outputPort("raw_samples", render::CardinalityPerRun, "timeseries_raw_samples", "1.0"),
                             outputPort("series_metadata", render::CardinalityPerRun, "timeseries_series_metadata",
                                        "1.0"),
                             outputPort("measurements", render::CardinalityOne, "timeline_measurements", "2.1")}};
}

Result<std::vector<std::string>> SysutilTimelineCanonicalRenderer::getTableColumns(render::Session& session,
                                                                                  const std::string& table) {
  auto cols = sessionTableColumnTypes(session, table);
  if (!cols.ok()) return wrapf("failed to inspect table '" + table + "'", cols.error());
  std::vector<std::string> names;
  for (auto& [name, type] : *cols) names.push_back(name);
  return names;
}

Error SysutilTimelineCanonicalRenderer::createCanonicalRawSamplesTable(render::Session& session,
                                                                      const std::string& table,
                                                                      const std::string& source,
                                                                      const std::vector<std::string>& columns) {
  std::string list;
  // Every source column is carried over under its own name. Quoting both uses keeps names such as
  // read_iops_a"b valid in the statement.
  for (const auto& c : columns) {
    const std::string q = sqlDoubleQuoteString(c);
    if (!list.empty()) list += ", ";
    // ts_utc keeps its type for computeTimeOriginEpoch to inspect. The others, uptime_s included,
    // become DOUBLE, and TRY_CAST turns text like "oops" into NULL where a plain cast would fail
    // the whole table.
    list += c == "ts_utc" ? q + " AS " + q : "TRY_CAST(" + q + " AS DOUBLE) AS " + q;
  }
  // A plain CREATE TABLE fails if the name is taken, so the caller has to pass a fresh one.
  if (Error err = execSQL(session, "CREATE TABLE " + sqlDoubleQuoteString(table) + " AS SELECT " + list + " FROM " +
                                       sqlDoubleQuoteString(source)))
    return wrapf("failed to create canonical raw samples table '" + table + "'", err);
  return nullptr;
}

Result<std::map<std::string, int64_t>> SysutilTimelineCanonicalRenderer::upsertTimeseriesMeasurements(
    render::Session& session, const std::string& table, const std::vector<CanonicalTimeseriesSeriesSpec>& specs) {
  std::map<std::string, render::MeasurementSpec> merged;  // sorted by identifier, byte order
  for (const auto& s : specs) {
    // The first series with an identifier supplies the measurement, and later ones only add their
    // column. cpu0_percent, cpu1_percent and cpu_total_percent thus end as one measurement with
    // three references.
    auto [it, fresh] = merged.try_emplace(s.Measurement.Identifier, s.Measurement);
    it->second.ColumnRefs.push_back(render::ColumnRef{table, s.ColumnName, std::nullopt});
  }
  std::vector<render::MeasurementSpec> list;
  for (auto& [id, m] : merged) list.push_back(m);
  auto hub = session.Reference();
  if (!hub) return errors::New("failed to upsert timeline measurements: session has no reference catalogue");
  auto ids = hub->Measurements().Upsert(Context::Background(), list);
  if (!ids.ok()) return wrapf("failed to upsert timeline measurements", ids.error());
  std::map<std::string, int64_t> out;
  // IDs are paired with measurements by position. If fewer come back than were sent, the rest stay
  // out of the map, and createSeriesMetadataTable reports them as missing.
  for (size_t i = 0; i < list.size() && i < ids->size(); ++i) out[list[i].Identifier] = (*ids)[i];
  return out;
}

Result<int64_t> SysutilTimelineCanonicalRenderer::computeTimeOriginEpoch(render::Session& session,
                                                                        const std::string& table) {
  const std::string ts = sqlDoubleQuoteString("ts_utc"), up = sqlDoubleQuoteString("uptime_s");
  // A timestamp column is written in its RFC 3339 form (UTC, with the
  // fraction); text is read as it is.
  std::string tsText = ts;
  auto cols = sessionTableColumnTypes(session, table);
  // A failed lookup is not returned here: the column is then treated as text, and the query below
  // still reports its own errors.
  if (cols.ok()) {
    for (const auto& [name, type] : *cols)
      if (name == "ts_utc" && type.rfind("TIMESTAMP", 0) == 0)
        tsText = "strftime(CAST(" + ts + " AS TIMESTAMP), '%Y-%m-%dT%H:%M:%S.%fZ')";
  }
  // Picks the sample with the lowest uptime among those that have both values, so the order of
  // rows in the file does not matter.
  auto rows = querySQL(session, "SELECT " + tsText + ", " + up + " FROM " + sqlDoubleQuoteString(table) + " WHERE " +
                                    ts + " IS NOT NULL AND " + up + " IS NOT NULL ORDER BY " + up + " ASC LIMIT 1");
  if (!rows.ok()) return wrapf("failed to compute time origin for '" + table + "'", rows.error());
  // Without a usable sample the origin is 0 and the run still succeeds.
  if (rows->RowCount() == 0 || !rows->At(0, 0) || !rows->At(0, 1)) return int64_t{0};
  const std::string text = *rows->At(0, 0);
  auto instant = parseRFC3339Nanos(text);
  if (!instant.ok()) return wrapf("failed to parse ts_utc '" + text + "'", instant.error());
  double uptime = 0;
  // std::stod reports bad or out-of-range text by throwing, which is turned into an ordinary error
  // here.
  try {
    uptime = std::stod(*rows->At(0, 1));
  } catch (...) {
    return errors::New("failed to compute time origin for '" + table + "': uptime_s '" + *rows->At(0, 1) +
                       "' is not a number");
  }
  // The uptime is taken off in nanoseconds: 1704067210 s less 10.5 s is 1704067199.5 s, which ends
  // as 1704067199500 ms.
  const int64_t origin = *instant - static_cast<int64_t>(uptime * 1e9);
  // The millisecond in which the instant lies (floor, also before 1970).
  int64_t ms = origin / 1000000;
  // Integer division rounds toward zero, so a negative remainder needs one step down: -1500000 ns
  // gives -1 with -500000 left over, and becomes -2.
  if (origin % 1000000 < 0) --ms;
  return ms;
}

Error SysutilTimelineCanonicalRenderer::createSeriesMetadataTable(
    render::Session& session, const std::string& table, const std::vector<CanonicalTimeseriesSeriesSpec>& specs,
    const std::map<std::string, int64_t>& ids, int64_t origin) {
  const std::string q = sqlDoubleQuoteString(table);
  // Created before any rows are prepared, so a run without series still gets its table.
  if (Error err = execSQL(session, "CREATE TABLE " + q +
                                       " (series_id VARCHAR, column_name VARCHAR, measurement_id INTEGER, "
                                       "series_name VARCHAR, series_kind VARCHAR, series_order INTEGER, "
                                       "description VARCHAR, unit VARCHAR, time_origin_epoch BIGINT)"))
    return wrapf("failed to create series metadata table '" + table + "'", err);
  std::string values;
  for (const auto& s : specs) {
    auto it = ids.find(s.Measurement.Identifier);
    // This return comes after the CREATE, so the empty table remains in the session.
    if (it == ids.end()) return errors::New("missing measurement ID for identifier '" + s.Measurement.Identifier + "'");
    if (!values.empty()) values += ", ";
    // The values follow the column list of the INSERT below. The column name goes in twice, since
    // it also serves as series_id, and every row carries the same origin.
    values += "(" + sqlQuoteString(s.ColumnName) + ", " + sqlQuoteString(s.ColumnName) + ", " +
              std::to_string(it->second) + ", " + sqlQuoteString(s.SeriesName) + ", " + sqlQuoteString(s.SeriesKind) +
              ", " + std::to_string(s.SeriesOrder) + ", " + sqlQuoteString(s.Description) + ", " +
              sqlQuoteString(s.Unit) + ", " + std::to_string(origin) + ")";
  }
  // VALUES needs at least one row, so an INSERT without series would be a syntax error.
  if (values.empty()) return nullptr;
  if (Error err = execSQL(session, "INSERT INTO " + q +
                                       " (series_id, column_name, measurement_id, series_name, series_kind, "
                                       "series_order, description, unit, time_origin_epoch) VALUES " + values))
    return wrapf("failed to populate series metadata table '" + table + "'", err);
  return nullptr;
}

Error SysutilTimelineCanonicalRenderer::Initialize(render::Session& session,
                                                   const std::optional<render::TableRefMap>& inputs) {
  const std::vector<render::TableRef>* samples = nullptr;
  if (inputs) {
    auto it = inputs->find("samples");
    if (it != inputs->end() && !it->second.empty()) samples = &it->second;
  }
  // An absent key and an empty list end alike, before any entry or table is made.
  if (!samples) return errors::New("missing required data source 'samples'");

  std::vector<std::string> canonical;
  // A set, so a run that appears in several source tables is listed once for the view.
  std::set<std::string> runIDs;
  // Each source table is finished before the next is read. A failure therefore leaves the outputs
  // of the earlier tables in the session, without the view.
  for (const auto& ref : *samples) {
    auto entry = session.Manifest().GetEntry(ref.Name);
    if (!entry.ok()) return wrapf("failed to get manifest entry for source table '" + ref.Name + "'", entry.error());
    const auto runs = entry->Info().AssociatedContent();
    auto columns = getTableColumns(session, ref.Name);
    if (!columns.ok()) return columns.error();
    // Resolved before AddEntry, so an unsupported column leaves no entry or table for this run.
    auto specs = buildSysutilSeriesSpecs(*columns);
    if (!specs.ok()) return specs.error();

    // The table must use the name that AddEntry returns and not the type name, as the second run's
    // table is called timeseries_raw_samples_1.
    const std::string raw =
        session.Manifest().AddEntry(outputEntryInfo(config_, {"timeseries_raw_samples", "1.0"}, runs));
    if (Error err = createCanonicalRawSamplesTable(session, raw, ref.Name, *columns)) return err;
    canonical.push_back(raw);
    for (const auto& r : runs) runIDs.insert(r.Value);

    // The references name the raw table, not the source, because the view at the end selects
    // measurements by those names.
    auto ids = upsertTimeseriesMeasurements(session, raw, *specs);
    if (!ids.ok()) return ids.error();
    // Read from the raw table, where uptime_s is already numeric, so its order is by value and not
    // by text.
    auto origin = computeTimeOriginEpoch(session, raw);
    if (!origin.ok()) return origin.error();
    const std::string meta =
        session.Manifest().AddEntry(outputEntryInfo(config_, {"timeseries_series_metadata", "1.0"}, runs));
    if (Error err = createSeriesMetadataTable(session, meta, *specs, *ids, *origin)) return err;
  }

  // The set hands the IDs over in ascending order, so the entry does not depend on the order of
  // the inputs.
  std::vector<run::RunID> sorted;
  for (const auto& r : runIDs) sorted.push_back(run::RunID{r});
  const std::string view =
      session.Manifest().AddEntry(outputEntryInfo(config_, {"timeline_measurements", "2.1"}, sorted));
  auto hub = session.Reference();
  if (!hub) return errors::New("create timeline measurements view: session has no reference catalogue");
  // Runs after the loop, when `canonical` holds every raw table and their columns are in the
  // catalogue.
  if (Error err = hub->Measurements().CreateViewByTableRefs(Context::Background(), view, canonical))
    return wrapf("create timeline measurements view", err);
  return nullptr;
}

}  // namespace lumetra::renderimpls
