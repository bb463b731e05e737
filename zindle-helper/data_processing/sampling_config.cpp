/*
 * Builds, completes, checks and stores the configuration that ties metric formulas to sampled
 * hardware events. NewSamplingConfig selects metrics from a catalogue and collects the events they
 * need, but leaves the CPU, schedule and scales open. ApplySchedule fills these from the reported
 * test results and then calls Validate, so it has to run before the configuration can be used for
 * evaluation. ValidateSamples later matches a capture against the finished configuration and
 * renames its events to the configured names. ToJSON and FromJSON store and reload it, and loading
 * does not validate. Throughout, the cycle event is kept under kCycleCounterIndex and not under
 * its raw number 0x11.
 */
#include "zindle-helper/data_processing/sampling_config.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_map>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/jsontext/jsontext.h"
#include "quarv-engine/util/quote/quote.h"
#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/bounded_quote.h"
#include "zindle-helper/data_processing/json_fields.h"

namespace zindle::data_processing {
namespace {

using common::Error;
std::string Quote(std::string_view s) { return QuoteBounded(s); }

// Upper limit for periods and for scheduled indexes. Checking against it first keeps the later
// narrowing to 32 bits from losing bits.
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;
constexpr std::size_t kMaxEvents = 399;

// Returns bare digits. Callers put "0x" in front.
std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Braces, commas and white space all just separate, so "{cpu_cycles,inst_retired}" gives two
// names. Runs of separators add no empty items, and a blank string gives an empty list.
std::vector<std::string> splitConfigList(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '{' || c == '}') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Accepts decimal or 0x-prefixed hexadecimal digits, with surrounding white space trimmed. Signs,
// empty text and a bare "0x" are refused. A leading zero does not mean octal: "010" is 10. On
// failure out is left unchanged.
bool parseConfigUint(const std::string& text, std::uint64_t& out) {
  std::string s = std::string(lumetra::util::TrimASCII(text));
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s = s.substr(2);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests before multiplying, because unsigned overflow would wrap silently. For
    // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6, while the limit is
    // (max - 6) / 10 = 1844674407370955160, so it is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

// Catalogue numbers, raw references and schedule entries must all pass through this mapping, or
// the cycle event would not match itself. The cast narrows, so callers check the range first.
std::uint32_t samplingEventCode(std::uint64_t number) {
  return number == 0x11 ? kCycleCounterIndex : static_cast<std::uint32_t>(number);
}

// Rounds up: 5 slots on 2 counters give (5 + 2 - 1) / 2 = 3 groups. The result is at least 1,
// which covers a schedule holding only the cycle event.
std::uint32_t nominalGroupsFor(std::size_t generalSlots, std::uint32_t counters) {
  std::uint64_t groups = counters == 0 ? 0 : (generalSlots + counters - 1) / counters;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(groups, 1));
}

bool isLowerCase(const std::string& s) { return lumetra::util::LowerASCII(s) == s; }

// A formula made of constants alone depends on no event and is refused.
void checkFormulaNames(const SamplingMetric& m, const ParsedFormula& f) {
  if (f.names.empty()) throw Error("metric " + Quote(m.Name) + " does not reference a sampled event");
}

// Works in three steps: index the catalogue's core events by number and alias, expand the
// requested names into metrics, then resolve each metric's references to event numbers. Names are
// compared in lower case throughout. The result still lacks the CPU, the schedule and the event
// scales.
SamplingConfig buildConfig(const ZindleMetricList& catalog, const std::vector<std::string>& requested,
                           std::uint64_t period, std::optional<std::uint32_t> core) {
  // Events of the catalogue, by mapped number, with their aliases.
  std::map<std::uint32_t, SamplingEvent> events;
  std::unordered_map<std::string, std::uint32_t> aliasToIndex;
  for (const auto& ce : catalog.PredefinedEvents) {
    // Filtered before the index is parsed, so an event of another type may carry a number outside
    // the range allowed below.
    if (lumetra::util::LowerASCII(ce.EventType) != "[core pmu event]") continue;
    std::uint64_t number = 0;
    if (!parseConfigUint(ce.RawIndex, number) || number > 0xFFFF)
      throw Error("invalid core event index " + Quote(ce.RawIndex));
    std::string alias = lumetra::util::LowerASCII(std::string(lumetra::util::TrimASCII(ce.AliasName)));
    if (alias.empty()) throw Error("core event 0x" + hex(number) + " has no alias");
    std::uint32_t index = samplingEventCode(number);
    // Entries with the same number share one event. The first names it, and later ones only add
    // their aliases. The cycle event is the exception, being named "cycle" whatever its alias.
    auto [it, inserted] = events.try_emplace(index);
    if (inserted) {
      it->second.Name = index == kCycleCounterIndex ? "cycle" : alias;
      it->second.Index = index;
      it->second.Period = period;
    }
    auto known = aliasToIndex.find(alias);
    // One alias for two numbers would make formulas ambiguous. The same alias and number listed
    // twice is harmless and is not added again.
    if (known != aliasToIndex.end() && known->second != index) throw Error("ambiguous event alias " + Quote(alias));
    if (known == aliasToIndex.end()) {
      it->second.Aliases.push_back(alias);
      aliasToIndex[alias] = index;
    }
  }
  if (events.count(kCycleCounterIndex) != 0) {
    // Both usual names resolve even if the catalogue calls the cycle event something else.
    // try_emplace leaves an alias already taken from the catalogue as it is.
    aliasToIndex.try_emplace("cycle", kCycleCounterIndex);
    aliasToIndex.try_emplace("cpu_cycles", kCycleCounterIndex);
  }

  // The pointers refer to elements of catalog, which is const here and outlives the map. If two
  // metrics differ only in case, the later one wins.
  std::unordered_map<std::string, const ZindleCatalogMetric*> metricsByName;
  for (const auto& m : catalog.PredefinedMetrics) metricsByName[lumetra::util::LowerASCII(m.Metric)] = &m;
  std::unordered_map<std::string, std::vector<std::string>> groups;
  for (const auto& g : catalog.PredefinedGroups) groups[lumetra::util::LowerASCII(g.Group)] = splitConfigList(g.Metrics);

  SamplingConfig cfg;
  // A set, so a metric reached through several groups is taken once and the metric order does not
  // depend on the order of the request.
  std::set<std::string> selected;
  for (const auto& text : requested) {
    for (const auto& field : splitConfigList(text)) {
      std::string name = lumetra::util::LowerASCII(field);
      std::vector<std::string> members;
      // A group is preferred over a metric with the same name. Its members are not checked here;
      // an unknown one, such as "m" in a group listing "ipc m", is reported when the metrics are
      // resolved below.
      if (auto g = groups.find(name); g != groups.end()) members = g->second;
      else if (metricsByName.count(name)) members = {name};
      else throw Error("metric group or metric " + Quote(field) + " is unavailable on this CPU");
      cfg.Groups.push_back(name);
      for (const auto& m : members) selected.insert(lumetra::util::LowerASCII(m));
    }
  }
  if (selected.empty()) throw Error("select at least one CPU-supported metric group or metric");

  // Reserved, because the exported tables put their own "Sample Count" column first.
  std::set<std::string> titles{"Sample Count"};
  std::set<std::uint32_t> needed;
  for (const auto& name : selected) {  // ascending byte order
    auto mit = metricsByName.find(name);
    if (mit == metricsByName.end()) throw Error("metric " + Quote(name) + " referenced by a group is unavailable");
    const ZindleCatalogMetric& m = *mit->second;
    // The catalogue marks an absent value with "---" as well as with blank text.
    auto missing = [](const std::string& s) { return lumetra::util::TrimASCII(s).empty() || s == "---"; };
    if (missing(m.Formula) || m.Description.empty() || m.Description == "---" || m.Unit.empty() || m.Unit == "---")
      throw Error("metric " + Quote(name) +
                  " has no CPU-specific formula, title or unit. Use a CPU with supported zindle telemetry");
    ParsedFormula f;
    try {
      f = parseSamplingFormula(m.Formula);
    } catch (const Error& e) {
      throw Error("metric " + Quote(name) + ": " + e.what());
    }
    if (f.names.empty()) throw Error("metric " + Quote(name) + " does not reference a sampled event");
    // Events listed for the metric are sampled too, even if the formula does not mention them. An
    // unsupported name in that list therefore also rejects the metric.
    std::vector<std::string> refs = f.names;
    for (auto& e : splitConfigList(m.Events)) refs.push_back(e);
    for (const auto& ref : refs) {
      std::string key = lumetra::util::LowerASCII(ref);
      std::optional<std::uint32_t> index;
      if (auto a = aliasToIndex.find(key); a != aliasToIndex.end()) {
        index = a->second;
      } else if (key.size() > 1 && key[0] == 'r') {
        std::uint64_t number = 0;
        std::string digits = key.substr(1);
        bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        if (ok && parseConfigUint("0x" + digits, number) && number <= 0xFFFF) {
          std::uint32_t code = samplingEventCode(number);
          // A raw number is accepted only if the catalogue lists a core event for it. "r10000"
          // already fails the 0xFFFF limit.
          if (events.count(code)) {
            index = code;
            // The raw spelling must be stored as an alias, since eventBindings later resolves the
            // formula's names through names and aliases alone.
            events[code].Aliases.push_back(key);
            aliasToIndex[key] = code;
          }
        }
      }
      if (!index) throw Error("metric " + Quote(name) + " references unsupported core event " + Quote(ref));
      needed.insert(*index);
    }
    // Titles become column names in the exported tables, so each has to be unique.
    if (!titles.insert(m.Description).second) throw Error("metrics have duplicate title " + Quote(m.Description));
    cfg.Metrics.push_back(SamplingMetric{name, m.Description, m.Formula, m.Unit});
  }

  // Copied only now, after the loop above has added the raw aliases. Copying earlier would lose
  // them.
  for (std::uint32_t index : needed) cfg.Events.push_back(events[index]);  // ascending index
  if (cfg.Events.size() > kMaxEvents) throw Error("selected metrics require too many sampling events");
  // Defaults to the lowest index. Index 8 or the cycle event replaces it, and the last match in
  // index order wins. If only indexes 3 and 4 are needed, the event at 3 remains primary. Events
  // cannot be empty here, because each selected metric contributed at least one reference.
  cfg.PrimaryEvent = cfg.Events.front().Name;
  for (const auto& e : cfg.Events)
    if (e.Index == 8 || e.Index == kCycleCounterIndex) cfg.PrimaryEvent = e.Name;
  cfg.Version = 1;
  cfg.Exposure = "nominal";
  cfg.Core = core;
  return cfg;
}

}  // namespace

// Explicit groups must all resolve, and the first problem is thrown. With none given, the groups
// that can be built are used and the others are skipped.
SamplingConfig NewSamplingConfig(std::string_view catalogDocument, const std::vector<std::string>& groups,
                                 std::uint64_t period, std::optional<std::uint32_t> core) {
  // Zero would make the estimates meaningless, and the upper limit is the one Validate applies to
  // saved periods.
  if (period < 1 || period > kMaxU32)
    throw Error("sampling period must be between 1 and " + std::to_string(kMaxU32));
  ZindleMetricList catalog;
  try {
    catalog = DecodeMetricList(catalogDocument);
  } catch (const DecodeError& e) {
    throw Error(std::string("read zindle metric catalog: ") + e.what());
  }
  if (!groups.empty()) return buildConfig(catalog, groups, period, core);
  std::vector<std::string> usable;
  for (const auto& g : catalog.PredefinedGroups) {
    // A trial build whose result is discarded; only its success matters. A group whose metric has
    // the formula "---" drops out here without stopping the rest.
    try {
      buildConfig(catalog, {g.Group}, period, core);
      usable.push_back(g.Group);
    } catch (const Error&) {
    }
  }
  if (usable.empty()) throw Error("no supported metric groups are available on this CPU");
  // Rules that span groups, such as unique titles and the event limit, are applied across the
  // whole selection only in this joint build.
  return buildConfig(catalog, usable, period, core);
}

// Gives comma-separated name:period pairs, such as "a:200000000,b:200000000". The cycle event is
// stored as "cycle" but is requested as cpu_cycles.
std::string SamplingConfig::EventArgument() const {
  std::string out;
  for (const auto& e : Events) {
    if (!out.empty()) out.push_back(',');
    out += (e.Index == kCycleCounterIndex ? std::string("cpu_cycles") : e.Name) + ":" + std::to_string(e.Period);
  }
  return out;
}

// Keeps the order of Events and uses the stored names, so the cycle event appears as "cycle" here,
// unlike in EventArgument.
std::vector<std::string> SamplingConfig::EventNames() const {
  std::vector<std::string> out;
  for (const auto& e : Events) out.push_back(e.Name);
  return out;
}

// Needs Events and Metrics to be filled already, since the closing Validate compares the schedule
// with them. Results are read into locals first, so a parse or range error leaves the object
// unchanged.
void SamplingConfig::ApplySchedule(std::string_view testResults) {
  ZindleTestResults results;
  try {
    results = DecodeTestResults(testResults);
  } catch (const DecodeError& e) {
    throw Error(std::string("read zindle sampling schedule: ") + e.what());
  }
  std::map<std::string, std::string> byName;
  // If a test name occurs twice, the last result is kept.
  for (const auto& r : results.TestResults) byName[r.TestName] = r.Result;
  auto result = [&](const std::string& name) {
    auto it = byName.find(name);
    // A missing result reads as empty text, which the checks for the CPU name, counter count and
    // schedule below refuse.
    return it == byName.end() ? std::string() : it->second;
  };
  std::string cpu = std::string(lumetra::util::TrimASCII(result("pmu_device.product_name")));
  if (cpu.empty() || cpu == "orvanev8-a" || cpu == "orvanev9-a")
    throw Error("zindle has no CPU-specific telemetry model for " + Quote(cpu));
  if (result("pmu_device.is_homogeneous") == "False")
    throw Error("sampled metrics currently require a homogeneous CPU model");
  std::uint64_t counters = 0;
  if (!parseConfigUint(result("PMU_CTL_QUERY_HW_CFG [gpc_num]"), counters) || counters < 1 || counters > 32)
    throw Error("zindle did not report a usable GPC count");
  auto indexes = splitConfigList(result("ioctl_events_sample.index"));
  auto intervals = splitConfigList(result("ioctl_events_sample.interval"));
  // The two lists are parallel: position i holds the index and the period of one slot.
  if (indexes.empty() || indexes.size() != intervals.size())
    throw Error("zindle did not report a complete sampling event schedule");
  std::vector<SamplingSlot> schedule;
  std::size_t general = 0;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    std::uint64_t index = 0, interval = 0;
    if (!parseConfigUint(indexes[i], index) || index > kMaxU32)
      throw Error("invalid scheduled event index " + Quote(indexes[i]));
    if (!parseConfigUint(intervals[i], interval) || interval < 1 || interval > kMaxU32)
      throw Error("invalid scheduled period " + Quote(intervals[i]));
    SamplingSlot slot{samplingEventCode(index), interval};
    // The cycle event does not take a general counter, so it is left out of the group count. Of
    // the six slots 0x11, 0x8, 0x22, 0x21, 0x3 and 0x4, five are general.
    if (slot.Index != kCycleCounterIndex) ++general;
    schedule.push_back(slot);
  }
  // From here on the members change. Validate comes last because it needs the new values, so when
  // it throws they are already in place.
  CPU = cpu;
  GPCCounters = static_cast<std::uint32_t>(counters);
  Schedule = schedule;
  NominalGroups = nominalGroupsFor(general, GPCCounters);
  // General events share the counters in turns, so each estimate is multiplied by the number of
  // groups. With 5 general slots and 2 counters that factor is 3, while the cycle event keeps 1.
  for (auto& e : Events) e.NominalScale = e.Index == kCycleCounterIndex ? 1 : NominalGroups;
  Validate();
}

// Maps each lower-case name or alias to a position in Events, so the map becomes stale if Events
// is reordered.
std::map<std::string, std::size_t> SamplingConfig::eventBindings() const {
  std::map<std::string, std::size_t> bindings;
  for (std::size_t i = 0; i < Events.size(); ++i) {
    const auto& e = Events[i];
    std::vector<std::string> names{e.Name};
    names.insert(names.end(), e.Aliases.begin(), e.Aliases.end());
    if (e.Index == kCycleCounterIndex) {
      names.push_back("cycle");
      names.push_back("cpu_cycles");
    }
    for (const auto& n : names) {
      std::string key = lumetra::util::LowerASCII(n);
      if (key.empty()) throw Error("sampling event has an empty alias");
      auto [it, inserted] = bindings.try_emplace(key, i);
      // Meeting a name again for the same event is normal, since the name is often among the
      // aliases as well. Only a clash between two events is an error.
      if (!inserted && it->second != i) throw Error("sampling configuration has ambiguous event alias " + Quote(key));
    }
  }
  return bindings;
}

// Checks the whole configuration and changes nothing. ApplySchedule, the metric evaluator and
// ValidateSamples all call it, so a configuration loaded from JSON is checked when it is used.
void SamplingConfig::Validate() const {
  if (Version != 1 || Exposure != "nominal")
    throw Error("unsupported sampling configuration version or exposure method");
  if (CPU.empty() || CPU == "orvanev8-a" || CPU == "orvanev9-a" || GPCCounters == 0 || GPCCounters > 32 ||
      NominalGroups == 0)
    throw Error("sampling configuration has no supported CPU schedule");
  if (Events.empty() || Events.size() > kMaxEvents || Metrics.empty() || Schedule.empty())
    throw Error("sampling configuration is missing events, metrics or its schedule");
  auto bindings = eventBindings();
  std::set<std::uint32_t> indexes;
  std::map<std::uint32_t, const SamplingEvent*> byIndex;
  for (const auto& e : Events) {
    // Raw 0x11 is refused because the cycle event must be stored under its mapped index.
    if (!(e.Index == kCycleCounterIndex || (e.Index <= 0xFFFF && e.Index != 0x11)))
      throw Error("invalid saved event index 0x" + hex(e.Index));
    if (e.Period < 1 || e.Period > kMaxU32 || e.Name.empty() || !isLowerCase(e.Name))
      throw Error("invalid saved event name or period for " + Quote(e.Name));
    if (!indexes.insert(e.Index).second) throw Error("sampling configuration duplicates event 0x" + hex(e.Index));
    if (e.Index == kCycleCounterIndex && e.Name != "cycle")
      throw Error("fixed cycle event must use the sampling name cycle");
    // The scale is saved with each event but follows from the group count, so the two must agree.
    std::uint32_t want = e.Index == kCycleCounterIndex ? 1 : NominalGroups;
    if (e.NominalScale != want) throw Error("invalid nominal scale for event " + Quote(e.Name));
    // Points into Events, which cannot move during this const method.
    byIndex[e.Index] = &e;
  }
  if (std::none_of(Events.begin(), Events.end(), [&](const SamplingEvent& e) { return e.Name == PrimaryEvent; }))
    throw Error("primary sampling event is not in the saved configuration");
  std::size_t general = 0;
  std::set<std::uint32_t> scheduled;
  for (const auto& slot : Schedule) {
    if (slot.Period == 0 || slot.Period > kMaxU32) throw Error("saved schedule has an invalid period");
    // Counted before the lookup, so a slot with index 0 that matches no event still takes part in
    // the group count. With one counter, slots 1, 2, 3 and 0 need 4 groups, not 3.
    if (slot.Index != kCycleCounterIndex) ++general;
    auto it = byIndex.find(slot.Index);
    if (it == byIndex.end()) {
      if (slot.Index == 0) continue;
      throw Error("saved schedule does not match the requested events");
    }
    // An event may be scheduled only once, and with exactly the period it was requested with.
    if (!scheduled.insert(slot.Index).second || slot.Period != it->second->Period)
      throw Error("saved schedule does not match the requested events");
  }
  // Each scheduled index is distinct and belongs to a configured event, so equal sizes mean that
  // no event is missing.
  if (scheduled.size() != Events.size() || NominalGroups != nominalGroupsFor(general, GPCCounters))
    throw Error("saved schedule has missing events or an incorrect nominal group count");
  std::set<std::string> names;
  std::set<std::string> titles{"Sample Count"};
  for (const auto& m : Metrics) {
    if (m.Name.empty() || !names.insert(m.Name).second || m.Title.empty() || m.Title == "---" ||
        !titles.insert(m.Title).second || m.Unit.empty() || m.Unit == "---")
      throw Error("invalid or duplicated metric name, title or unit");
    ParsedFormula f;
    try {
      f = parseSamplingFormula(m.Formula);
    } catch (const Error& e) {
      throw Error("metric " + Quote(m.Name) + ": " + e.what());
    }
    checkFormulaNames(m, f);
    // Each name in a formula must resolve to an event here, since the evaluator would otherwise
    // just return an empty value for it.
    for (const auto& n : f.names)
      if (bindings.count(lumetra::util::LowerASCII(n)) == 0)
        throw Error("metric " + Quote(m.Name) + " references unknown event " + Quote(n));
  }
}

// Checks a capture and also modifies it: event types are replaced by the configured names. An
// error part-way leaves the earlier events already renamed.
void SamplingConfig::ValidateSamples(ZindleSampleData* data) const {
  Validate();
  if (data == nullptr) throw Error("missing zindle sampling data");
  auto bindings = eventBindings();
  std::set<std::size_t> seen;
  for (auto& event : data->SamplingData.Events) {
    auto it = bindings.find(lumetra::util::LowerASCII(event.Type));
    if (it == bindings.end()) {
      // An unconfigured event is tolerated as long as it carries no data.
      if (!event.Samples.empty() || !event.Callchains.empty() || !event.PCs.empty() || !event.Annotations.empty())
        throw Error("capture contains unexpected sampled event " + Quote(event.Type));
      continue;
    }
    // Compares positions and not names, so "cycle" and "cpu_cycles" in one capture count as a
    // repeat.
    if (!seen.insert(it->second).second) throw Error("capture repeats sampled event " + Quote(event.Type));
    const SamplingEvent& configured = Events[it->second];
    // The cycle event may report an interval of 0. Other events must report the requested period,
    // because the estimates multiply by it.
    bool cycleZero = configured.Index == kCycleCounterIndex && event.Interval == 0;
    if (event.Interval != configured.Period && !cycleZero)
      throw Error("event " + Quote(event.Type) + " period " + std::to_string(event.Interval) +
                  " does not match the saved requested period " + std::to_string(configured.Period));
    // Fewer stored samples than the reported number means that some are missing, which would make
    // the counts too low.
    if (static_cast<std::int64_t>(event.Samples.size()) < event.PrintedSampleNum)
      throw Error("event " + Quote(event.Type) + " has truncated or filtered samples. Metrics require a complete capture");
    // Later lookups of counts use the exact configured name, so an alias must not remain here.
    event.Type = configured.Name;
  }
}

nlohmann::ordered_json SamplingConfig::ToJSON() const {
  nlohmann::ordered_json j;
  j["version"] = Version;
  j["cpu"] = CPU;
  // Left out when unset, so that FromJSON can tell "no core" from core 0.
  if (Core) j["core"] = *Core;
  j["exposure"] = Exposure;
  j["groups"] = Groups;
  j["gpc_counters"] = GPCCounters;
  j["nominal_groups"] = NominalGroups;
  j["primary_event"] = PrimaryEvent;
  // Created as an array up front, so an empty list is written as [] and not null. The same holds
  // for metrics and schedule.
  j["events"] = nlohmann::ordered_json::array();
  for (const auto& e : Events)
    j["events"].push_back({{"name", e.Name}, {"index", e.Index}, {"period", e.Period}, {"aliases", e.Aliases},
                           {"nominal_scale", e.NominalScale}});
  j["metrics"] = nlohmann::ordered_json::array();
  for (const auto& m : Metrics)
    j["metrics"].push_back({{"name", m.Name}, {"title", m.Title}, {"formula", m.Formula}, {"unit", m.Unit}});
  j["schedule"] = nlohmann::ordered_json::array();
  for (const auto& s : Schedule) j["schedule"].push_back({{"index", s.Index}, {"period", s.Period}});
  return j;
}

// The keys read here must match those written by ToJSON. Only the form of the document is checked;
// the rules between fields are left to Validate.
SamplingConfig SamplingConfig::FromJSON(std::string_view document) {
  using jsonfields::Get;
  using jsonfields::GetList;
  // The library's parser would drop what follows a NUL byte, and nothing
  // bounds its nesting: both are refused first.
  if (std::string refusal = lumetra::util::JSONTextRefusal(document); !refusal.empty()) throw DecodeError(refusal);
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(document.begin(), document.end());
  } catch (const nlohmann::json::exception& e) {
    // Converts the library's exception, so that malformed JSON reaches callers as the same
    // DecodeError as the refusals above.
    throw DecodeError(e.what());
  }
  SamplingConfig c;
  const std::string w = "sampling configuration";
  // The configuration returned here has no events or metrics, so Validate refuses it.
  if (!jsonfields::ExpectObject(root, w)) return c;
  Get(root, "version", c.Version, w);
  Get(root, "cpu", c.CPU, w);
  // Core is optional, so it is set only when the field is present, going through a plain integer.
  if (jsonfields::Field(root, "core") != nullptr) {
    std::uint32_t core = 0;
    Get(root, "core", core, w);
    c.Core = core;
  }
  Get(root, "exposure", c.Exposure, w);
  Get(root, "groups", c.Groups, w);
  Get(root, "gpc_counters", c.GPCCounters, w);
  Get(root, "nominal_groups", c.NominalGroups, w);
  Get(root, "primary_event", c.PrimaryEvent, w);
  GetList(root, "events", c.Events, w, [](const nlohmann::json& v, SamplingEvent& e, const std::string& h) {
    if (!jsonfields::ExpectObject(v, h)) return;
    Get(v, "name", e.Name, h);
    Get(v, "index", e.Index, h);
    Get(v, "period", e.Period, h);
    Get(v, "aliases", e.Aliases, h);
    Get(v, "nominal_scale", e.NominalScale, h);
  });
  GetList(root, "metrics", c.Metrics, w, [](const nlohmann::json& v, SamplingMetric& m, const std::string& h) {
    if (!jsonfields::ExpectObject(v, h)) return;
    Get(v, "name", m.Name, h);
    Get(v, "title", m.Title, h);
    Get(v, "formula", m.Formula, h);
    Get(v, "unit", m.Unit, h);
  });
  GetList(root, "schedule", c.Schedule, w, [](const nlohmann::json& v, SamplingSlot& s, const std::string& h) {
    if (!jsonfields::ExpectObject(v, h)) return;
    Get(v, "index", s.Index, h);
    Get(v, "period", s.Period, h);
  });
  return c;
}

}  // namespace zindle::data_processing
