/*
 * Turns a measurement name into a specification with identifier, units, tags and aliases, and
 * orders and groups measurements by those specifications. CreateMeasurementSpecFromName draws on a
 * fixed catalogue and an optional telemetry payload, and falls back to an unknown specification
 * when no match is accepted. The affiliation is added last, as a suffix of identifier and name;
 * ordering cuts a .self or .total suffix again to find the catalogue place. An entry's place in
 * the catalogue is its sort rank. Tags steer the ordering: kind:unknown, affiliation:total and
 * derived:percent are read there. Lookups change copies, so the catalogue stays as built.
 */
#include "quarv-engine/renderimpls/measurements.h"

#include <algorithm>
#include <unordered_map>

#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::renderimpls {

namespace {

void addTag(render::MeasurementSpec& spec, const std::string& tag) {
  if (!spec.HasTag(tag)) spec.Tags.push_back(tag);
}

// Replaces from left to right, for instance "Ratio" by "Percentage" in a metric title. The text
// searched for must not be empty: find would then match at each position and the loop would not
// end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so a replacement that contains the search text is not
    // replaced again.
    pos += to.size();
  }
  return s;
}

// The order of the entries is also their sort rank: catalogBaseOrder numbers them from 1 as they
// stand here, so an entry put in the middle moves the later ones down by one. Lookup by name is
// exact and takes the first hit. Of two entries with the same name the earlier one is found:
// "Single Precision Floating Point Percentage" gives fp.precision.single.percent, not
// ops.mix.fp.single.percent. The later one still has its own rank, which goes by identifier.
std::vector<MeasurementCatalogEntry> buildCatalog() {
  std::vector<MeasurementCatalogEntry> catalog = {
      {"Percentage of Total Samples",
       "Percentage of all samples attributed here.",
       entry("samples.percent", "percent", {})},
      {"Sample Count",
       "Total samples captured for this selection.",
       entry("samples.count", "samples", {})},
      {"Frontend Bound",
       "Percentage of slots stalled by frontend supply limits.",
       entry("pipeline.topdown.frontend_bound.percent", "percent", {})},
      {"Backend Bound",
       "Percentage of slots stalled by backend resource limits.",
       entry("pipeline.topdown.backend_bound.percent", "percent", {})},
      {"Retiring",
       "Percentage of slots used by operations that retired.",
       entry("pipeline.topdown.retiring.percent", "percent", {})},
      {"Bad Speculation",
       "Percentage of slots wasted on operations that did not retire.",
       entry("pipeline.topdown.bad_speculation.percent", "percent", {})},
      {"Frontend Core Bound",
       "Percentage of slots stalled by frontend core limits.",
       entry("pipeline.topdown.frontend_bound.core.percent", "percent", {})},
      {"Frontend Memory Bound",
       "Percentage of slots stalled by frontend memory limits.",
       entry("pipeline.topdown.frontend_bound.memory.percent", "percent", {})},
      {"Frontend Core Flush Bound",
       "Percentage of slots stalled while the frontend recovers from pipeline flushes.",
       entry("pipeline.topdown.frontend_bound.core.flush.percent", "percent", {})},
      {"Frontend Core Flow Bound",
       "Percentage of slots stalled by limits on frontend instruction flow.",
       entry("pipeline.topdown.frontend_bound.core.flow.percent", "percent", {})},
      {"Frontend Mem Cache Bound",
       "Percentage of slots stalled by instruction cache misses.",
       entry("pipeline.topdown.frontend_bound.memory.cache.percent", "percent", {})},
      {"Frontend Mem TLB Bound",
       "Percentage of slots stalled by instruction TLB misses.",
       entry("pipeline.topdown.frontend_bound.memory.TLB.percent", "percent", {})},
      {"Frontend Cache L1I Bound",
       "Percentage of slots stalled by L1 instruction cache misses.",
       entry("pipeline.topdown.frontend_bound.memory.cache.l1.percent", "percent", {})},
      {"Frontend Cache L2I Bound",
       "Percentage of slots stalled by L2 cache misses for instructions.",
       entry("pipeline.topdown.frontend_bound.memory.cache.l2.percent", "percent", {})},
      {"Backend Core Bound",
       "Percentage of slots stalled by backend execution resources.",
       entry("pipeline.topdown.backend_bound.core.percent", "percent", {})},
      {"Backend Memory Bound",
       "Percentage of slots stalled by backend memory accesses.",
       entry("pipeline.topdown.backend_bound.memory.percent", "percent", {})},
      {"Backend Core Rename Bound",
       "Percentage of slots stalled by register rename resources.",
       entry("pipeline.topdown.backend_bound.core.rename.percent", "percent", {})},
      {"Backend Busy Bound",
       "Percentage of slots stalled because backend issue queues were full.",
       entry("pipeline.topdown.backend_bound.busy.percent", "percent", {})},
      {"Backend Memory Cache Bound",
       "Percentage of slots stalled by data cache misses.",
       entry("pipeline.topdown.backend_bound.memory.cache.percent", "percent", {})},
      {"Backend Memory TLB Bound",
       "Percentage of slots stalled by data TLB misses.",
       entry("pipeline.topdown.backend_bound.memory.TLB.percent", "percent", {})},
      {"Backend Memory Store Bound",
       "Percentage of slots stalled by store resources.",
       entry("pipeline.topdown.backend_bound.memory.store.percent", "percent", {})},
      {"Backend Cache L1D Bound",
       "Percentage of slots stalled by L1 data cache misses.",
       entry("pipeline.topdown.backend_bound.memory.cache.l1.percent", "percent", {})},
      {"Backend Cache L2D Bound",
       "Percentage of slots stalled by L2 data cache misses.",
       entry("pipeline.topdown.backend_bound.memory.cache.l2.percent", "percent", {})},
      {"Frontend Stalled Cycles",
       "Percentage of cycles in which the frontend delivered no operations.",
       entry("cycles.stalled.frontend.percent", "percent", {})},
      {"Backend Stalled Cycles",
       "Percentage of cycles in which the backend accepted no operations.",
       entry("cycles.stalled.backend.percent", "percent", {})},
      {"Instructions Per Cycle",
       "Average instructions retired per cycle.",
       entry("instr.ipc", "count", {}, std::map<std::string, std::string>{{"legacy", "IPC"}})},
      {"Retired Operations Percentage",
       "Percentage of speculated operations that retired.",
       entry("ops.retired.percent", "percent", {})},
      {"Branch MPKI",
       "Branch mispredictions per thousand instructions.",
       entry("branch.mispredict.mpki", "mpki", {})},
      {"ITLB MPKI",
       "Instruction TLB walks per thousand instructions.",
       entry("tlb.instruction.mpki", "mpki", {})},
      {"L1 Instruction TLB MPKI",
       "L1 instruction TLB misses per thousand instructions.",
       entry("tlb.instruction.l1.mpki", "mpki", {})},
      {"DTLB MPKI",
       "Data TLB walks per thousand instructions.",
       entry("tlb.data.mpki", "mpki", {})},
      {"L1 Data TLB MPKI",
       "L1 data TLB misses per thousand instructions.",
       entry("tlb.data.l1.mpki", "mpki", {})},
      {"L2 Unified TLB MPKI",
       "L2 unified TLB misses per thousand instructions.",
       entry("tlb.l2.mpki", "mpki", {})},
      {"L1I Cache MPKI",
       "L1 instruction cache misses per thousand instructions.",
       entry("cache.instruction.l1.mpki", "mpki", {})},
      {"L1D Cache MPKI",
       "L1 data cache misses per thousand instructions.",
       entry("cache.data.l1.mpki", "mpki", {})},
      {"L2 Cache MPKI",
       "L2 cache misses per thousand instructions.",
       entry("cache.l2.mpki", "mpki", {})},
      {"LL Cache Read MPKI",
       "Last level cache read misses per thousand instructions.",
       entry("cache.ll.read.mpki", "mpki", {})},
      {"LL Cache Demand Read MPKI",
       "Last level cache demand read misses per thousand instructions.",
       entry("cache.ll.demand_read.mpki", "mpki", {})},
      {"Branch Misprediction Percentage",
       "Percentage of branches that were mispredicted.",
       entry("branch.mispredict.percent", "percent", {})},
      {"ITLB Walk Percentage",
       "Percentage of instruction TLB accesses that caused a table walk.",
       entry("tlb.instruction.walk.percent", "percent", {})},
      {"DTLB Walk Percentage",
       "Percentage of data TLB accesses that caused a table walk.",
       entry("tlb.data.walk.percent", "percent", {})},
      {"L1 Instruction TLB Miss Percentage",
       "Percentage of L1 instruction TLB accesses that missed.",
       entry("tlb.instruction.l1.miss.percent", "percent", {})},
      {"L1 Data TLB Miss Percentage",
       "Percentage of L1 data TLB accesses that missed.",
       entry("tlb.data.l1.miss.percent", "percent", {})},
      {"L2 Unified TLB Miss Percentage",
       "Percentage of L2 unified TLB accesses that missed.",
       entry("tlb.l2.miss.percent", "percent", {})},
      {"L1I Cache Miss Percentage",
       "Percentage of L1 instruction cache accesses that missed.",
       entry("cache.instruction.l1.miss.percent", "percent", {})},
      {"L1D Cache Miss Percentage",
       "Percentage of L1 data cache accesses that missed.",
       entry("cache.data.l1.miss.percent", "percent", {})},
      {"L2 Cache Miss Percentage",
       "Percentage of L2 cache accesses that missed.",
       entry("cache.l2.miss.percent", "percent", {})},
      {"LL Cache Read Miss Percentage",
       "Percentage of last level cache reads that missed.",
       entry("cache.ll.read.miss.percent", "percent", {})},
      {"LL Cache Demand Read Miss Percentage",
       "Percentage of last level cache demand reads that missed.",
       entry("cache.ll.demand_read.miss.percent", "percent", {})},
      {"SVE Predicate Percentage",
       "Percentage of SVE operations that used a predicate.",
       entry("sve.predicate.percent", "percent", {})},
      {"SVE Full Predicate Percentage",
       "Percentage of SVE operations with every predicate lane active.",
       entry("sve.predicate.full.percent", "percent", {})},
      {"SVE Partial Predicate Percentage",
       "Percentage of SVE operations with some predicate lanes active.",
       entry("sve.predicate.partial.percent", "percent", {})},
      {"SVE Empty Predicate Percentage",
       "Percentage of SVE operations with no predicate lane active.",
       entry("sve.predicate.empty.percent", "percent", {})},
      {"SVE Floating Point Operations per Cycle",
       "Floating point operations per cycle performed by SVE instructions.",
       entry("fp.opc.sve", "count", {})},
      {"Non-SVE Floating Point Operations per Cycle",
       "Floating point operations per cycle performed by instructions other than SVE.",
       entry("fp.opc.nonsve", "count", {})},
      {"Floating Point Operations per Cycle",
       "Floating point operations performed per cycle.",
       entry("fp.opc", "count", {})},
      {"Half Precision Floating Point Percentage",
       "Percentage of speculated ops using half-precision floating point instructions.",
       entry("fp.precision.half.percent", "percent", {})},
      {"Single Precision Floating Point Percentage",
       "Percentage of speculated ops using single-precision floating point instructions.",
       entry("fp.precision.single.percent", "percent", {})},
      {"Double Precision Floating Point Percentage",
       "Percentage of speculated ops using double-precision floating point instructions.",
       entry("fp.precision.double.percent", "percent", {})},
      {"Branch Direct Percentage",
       "Percentage of speculated branches that were direct branches.",
       entry("branch.direct.percent", "percent", {})},
      {"Branch Indirect Percentage",
       "Percentage of speculated branches that were indirect branches.",
       entry("branch.indirect.percent", "percent", {})},
      {"Branch Return Percentage",
       "Percentage of speculated branches that were procedure returns.",
       entry("branch.return.percent", "percent", {})},
      {"LL Cache Read Hit Percentage",
       "Percentage of last level cache reads that hit.",
       entry("cache.ll.read.hit.percent", "percent", {})},
      {"LL Cache Demand Read Hit Percentage",
       "Percentage of last level cache demand reads that hit.",
       entry("cache.ll.demand_read.hit.percent", "percent", {})},
      {"Load Operations Percentage",
       "Percentage of speculated ops that were loads.",
       entry("ops.mix.load.percent", "percent", {})},
      {"Store Operations Percentage",
       "Percentage of speculated ops that were stores.",
       entry("ops.mix.store.percent", "percent", {})},
      {"Integer Operations Percentage",
       "Percentage of speculated ops that were integer data processing.",
       entry("ops.mix.integer.percent", "percent", {})},
      {"Advanced SIMD Operations Percentage",
       "Percentage of speculated ops that were Advanced SIMD data processing.",
       entry("ops.mix.simd.percent", "percent", {})},
      {"Floating Point Operations Percentage",
       "Percentage of speculated ops that were floating point data processing.",
       entry("ops.mix.fp.percent", "percent", {})},
      {"Barrier Operations Percentage",
       "Percentage of speculated ops that were barriers.",
       entry("ops.mix.barrier.percent", "percent", {})},
      {"Branch Operations Percentage",
       "Percentage of speculated ops that were branches.",
       entry("ops.mix.branch.percent", "percent", {})},
      {"Crypto Operations Percentage",
       "Percentage of speculated ops that were cryptographic.",
       entry("ops.mix.crypto.percent", "percent", {})},
      {"SVE Operations (Load/Store Inclusive) Percentage",
       "Percentage of speculated ops that were SVE, loads and stores included.",
       entry("ops.mix.sve.percent", "percent", {})},
      {"Load-Acquire Instructions Percentage",
       "Percentage of speculated instructions that were load-acquires.",
       entry("instr.mix.load.acquire.percent", "percent", {})},
      {"Load-Exclusive Instructions Percentage",
       "Percentage of speculated instructions that were load-exclusives.",
       entry("instr.mix.load.exclusive.percent", "percent", {})},
      {"Store-Exclusive Instructions Percentage",
       "Percentage of speculated instructions that were store-exclusives.",
       entry("instr.mix.store.exclusive.percent", "percent", {})},
      {"Store-Release Instructions Percentage",
       "Percentage of speculated instructions that were store-releases.",
       entry("instr.mix.store.release.percent", "percent", {})},
      {"Cycles: CPU Cycles",
       "Percentage of total CPU cycles spent here.",
       entry("cycles.cpu.percent", "percent", {})},
      {"Branch Predictor: Mispredictions",
       "Percentage of all branch mispredictions counted here.",
       entry("branch.mispredict.counter.percent", "percent", {})},
      {"Operations: Executed",
       "Percentage of all executed operations counted here.",
       entry("ops.executed.percent", "percent", {})},
      {"Operations: Speculated",
       "Percentage of all speculated operations counted here.",
       entry("ops.speculated.percent", "percent", {})},
      {"Single Precision Floating Point Percentage",
       "Percentage of speculated ops using single-precision scalar floating-point instructions.",
       entry("ops.mix.fp.single.percent", "percent", {})},
      {"Double Precision Floating Point Percentage",
       "Percentage of speculated ops using double-precision scalar floating-point instructions.",
       entry("ops.mix.fp.double.percent", "percent", {})},
      {"Instructions (Executed): All",
       "Percentage of all executed instructions counted here.",
       entry("instr.executed.all.percent", "percent", {})},
      {"Instructions (Executed): Branch (Any)",
       "Percentage of executed instructions that were branches.",
       entry("instr.executed.branch.any.percent", "percent", {})},
      {"Instructions (Executed): Branch (Mispredicted)",
       "Percentage of executed instructions that were mispredicted branches.",
       entry("instr.executed.branch.mispredict.percent", "percent", {})},
      {"Instructions (Speculated): All",
       "Percentage of all speculated instructions counted here.",
       entry("instr.speculated.all.percent", "percent", {})},
      {"Instructions (Speculated): Branch (return)",
       "Percentage of speculated instructions that were branch returns.",
       entry("instr.speculated.branch.percent", "percent", {})},
      {"Instructions (Speculated): Data Processing (Advanced SIMD)",
       "Percentage of speculated instructions that were Advanced SIMD data processing.",
       entry("instr.speculated.simd.percent", "percent", {})},
      {"Instructions (Speculated): Data Processing (Floating-point)",
       "Percentage of speculated instructions that were floating-point data processing.",
       entry("instr.speculated.fp.percent", "percent", {})},
      {"Instructions (Speculated): Data Processing (Integer)",
       "Percentage of speculated instructions that were integer data processing.",
       entry("instr.speculated.integer.percent", "percent", {})},
      {"Instructions (Speculated): Load",
       "Percentage of speculated instructions that were loads.",
       entry("instr.speculated.load.percent", "percent", {})},
      {"Instructions (Speculated): SVE",
       "Percentage of speculated instructions that were SVE instructions.",
       entry("instr.speculated.sve.percent", "percent", {})},
      {"Instructions (Speculated): Store",
       "Percentage of speculated instructions that were stores.",
       entry("instr.speculated.store.percent", "percent", {})},
      {"L1 Data Cache: Access",
       "Percentage of all L1 data cache accesses counted here.",
       entry("cache.l1d.access.percent", "percent", {})},
      {"L1 Data Cache: Refill",
       "Percentage of all L1 data cache refills counted here.",
       entry("cache.l1d.refill.percent", "percent", {})},
      {"L1 Instruction Cache: Access",
       "Percentage of all L1 instruction cache accesses counted here.",
       entry("cache.l1i.access.percent", "percent", {})},
      {"L1 Instruction Cache: Refill",
       "Percentage of all L1 instruction cache refills counted here.",
       entry("cache.l1i.refill.percent", "percent", {})},
      {"L2 Data Cache: Access",
       "Percentage of all L2 data cache accesses counted here.",
       entry("cache.l2d.access.percent", "percent", {})},
      {"L2 Data Cache: Refill",
       "Percentage of all L2 data cache refills counted here.",
       entry("cache.l2d.refill.percent", "percent", {})},
      {"L2D Cache MPKI",
       "L2 data cache misses per thousand instructions.",
       entry("cache.l2d.miss.mpki", "mpki", {})},
      {"L2D Cache Miss Percentage",
       "Percentage of L2 data cache accesses that missed.",
       entry("cache.l2d.miss.percent", "percent", {})},
      {"L3 Cache MPKI",
       "L3 cache misses per thousand instructions.",
       entry("cache.l3.miss.mpki", "mpki", {})},
      {"L3 Cache Miss Percentage",
       "Percentage of L3 cache accesses that missed.",
       entry("cache.l3.miss.percent", "percent", {})},
      {"L3 Data Cache: Access",
       "Percentage of all L3 data cache accesses counted here.",
       entry("cache.l3d.access.percent", "percent", {})},
      {"L3 Data Cache: Refill",
       "Percentage of all L3 data cache refills counted here.",
       entry("cache.l3d.refill.percent", "percent", {})},
      {"Last Level Cache: Access (due to read)",
       "Percentage of all last level cache read accesses counted here.",
       entry("cache.llc.access.from.read.percent", "percent", {})},
      {"Last Level Cache: Miss (due to read)",
       "Percentage of all last level cache read misses counted here.",
       entry("cache.llc.miss.from.read.percent", "percent", {})},
      {"Stalls (Slots): All",
       "Percentage of all stalled slots counted here.",
       entry("stalls.slots.all.percent", "percent", {})},
      {"Stalls (Slots): Backend",
       "Percentage of slots stalled by the backend counted here.",
       entry("stalls.slots.backend.percent", "percent", {})},
      {"Stalls (Slots): Frontend",
       "Percentage of slots stalled by the frontend counted here.",
       entry("stalls.slots.frontend.percent", "percent", {})},
      {"Stalls: Backend",
       "Percentage of cycles where the backend stalled.",
       entry("stalls.backend.percent", "percent", {})},
      {"Stalls: Frontend",
       "Percentage of cycles where the frontend stalled.",
       entry("stalls.frontend.percent", "percent", {})},
  };
  // The start-up step: each specification takes its entry's name and short
  // description.
  for (auto& e : catalog) {
    // entry() is not given either text, so both are copied in here; without this step a
    // specification from the catalogue would have no name for AffiliateMeasurementSpec to extend.
    e.Spec.Name = e.Name;
    e.Spec.ShortDescription = e.ShortDescription;
  }
  return catalog;
}

}  // namespace

// ---- the catalogue ----

std::string normalizeUnit(std::string_view units) {
  // The comparison ignores case and outer blanks: " MPKI " gives mpki, Number gives count,
  // number_percent gives percent and sample_counter gives samples. A unit outside this list comes
  // back exactly as passed, blanks and case included. The results map to themselves, so a second
  // pass changes nothing.
  const std::string key = util::LowerASCII(util::TrimASCII(units));
  if (key == "mpki") return "mpki";
  if (key == "number") return "count";
  if (key == "percent" || key == "number_percent") return "percent";
  if (key == "sample_counter") return "samples";
  return std::string(units);
}

std::string titleAfterColon(std::string_view text) {
  // The first colon counts: "Stalls (Slots): All" gives "All", while "X: Cycles: CPU Cycles" gives
  // "Cycles: CPU Cycles". Text without a colon is just trimmed. A colon at the very end gives an
  // empty string, since substr accepts a start equal to the length.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(util::TrimASCII(text));
  return std::string(util::TrimASCII(text.substr(colon + 1)));
}

render::MeasurementSpec entry(const std::string& identifier, const std::string& units,
                              const std::vector<std::string>& tags,
                              std::optional<std::map<std::string, std::string>> aliases) {
  render::MeasurementSpec spec;
  spec.Identifier = identifier;
  spec.Units = normalizeUnit(units);
  spec.Tags = tags;
  spec.Aliases = aliases ? std::move(*aliases) : std::map<std::string, std::string>{};
  return spec;
}

const std::vector<MeasurementCatalogEntry>& measurementCatalog() {
  // Built on the first call and kept until the program ends; the language makes sure that it is
  // built once even with several threads. catalogEntryByName hands out pointers into this vector,
  // which stay valid because it is const and cannot grow.
  static const std::vector<MeasurementCatalogEntry> catalog = buildCatalog();
  return catalog;
}

// Gives the 1-based place of an identifier in the catalogue, or 0 when it is not there:
// samples.percent is 1, samples.count is 2. The identifier must come without its affiliation
// suffix, so samples.count.total gives 0 until baseIdentifier has cut it.
int catalogBaseOrder(std::string_view identifier) {
  static const std::unordered_map<std::string, int> positions = [] {
    std::unordered_map<std::string, int> m;
    int pos = 0;
    // Raised before it is stored, so that no entry has place 0, the value for absent. emplace
    // would keep the first place of a repeated identifier, and the count would still move on.
    for (const auto& e : measurementCatalog()) m.emplace(e.Spec.Identifier, ++pos);
    return m;
  }();
  auto it = positions.find(std::string(identifier));
  return it == positions.end() ? 0 : it->second;
}

const std::map<std::string, std::string>& smeMetricIDs() {
  // Titles paired with metric keys, used by findKovraMetric once both title searches have failed.
  // The title must match exactly, case included, and the key must also exist in the payload. Two
  // titles lead to sve_percentage, so a key does not identify a single title.
  static const std::map<std::string, std::string> ids = {
      {"Backend SME Backpressure Bound", "backend_cme_backpressure_bound"},
      {"Backend SME Arbitration Bound", "backend_cme_busy_arb_bound"},
      {"Backend SME CPU Bound", "backend_cme_cpu_bound"},
      {"Backend Core SME Bound", "backend_core_cme_bound"},
      {"Backend SME LSRT Barrier Bound", "backend_mem_cme_barrier_bound"},
      {"Backend Memory SME Bound", "backend_mem_cme_bound"},
      {"Backend SME Memory Hazard CPU Bound", "backend_mem_cme_hazard_cpu_bound"},
      {"Backend SME LSRT Full Bound", "backend_mem_cme_lsrt_full_bound"},
      {"Backend CPU Memory Hazard SME Bound", "backend_mem_cpu_hazard_cme_bound"},
      {"SME Allocation Cycles Percentage", "cme_alloc_cycles_ratio"},
      {"SME Arbitration Pending Cycles Percentage", "cme_arb_pending_ratio"},
      {"Load as Load/Store Operations Percentage", "load_ls_percentage"},
      {"Store as Load/Store Operations Percentage", "store_ls_percentage"},
      {"SVE Operations Percentage", "sve_percentage"},
      {"Scalable Vector Operations Percentage", "sve_percentage"},
  };
  return ids;
}

const std::vector<std::string>& kovraCoreNames() {
  static const std::vector<std::string> names;
  return names;
}

const std::vector<std::string>& cpuFamilyPrefixes() {
  // Compared with case, against the start of the text before a name's colon.
  // createKovraMeasurementSpec uses them to spot a name that belongs to a CPU other than the
  // payload's. A family without a prefix here has its names treated as if they began with an
  // ordinary label, and matched against the payload at hand.
  static const std::vector<std::string> prefixes = {"kovra-", "Calveth-", "Olvaris-"};
  return prefixes;
}

// ---- specifications from names ----

render::MeasurementSpec cloneMeasurementSpec(const render::MeasurementSpec& spec) {
  // Every member is a value type: the copy shares nothing with the original.
  render::MeasurementSpec copy = spec;
  return copy;
}

// With "total", samples.count becomes samples.count.total, Sample Count becomes Sample Count
// (total), and the tag affiliation:total is added, which OrderCorlithMeasurements reads.
// Identifier and name grow with each call, so it must run once per specification and after any
// lookup that needs the plain name. An empty affiliation changes nothing.
void AffiliateMeasurementSpec(render::MeasurementSpec& spec, const std::string& affiliation) {
  if (affiliation.empty()) return;
  const std::string word = util::LowerASCII(util::TrimASCII(affiliation));
  // Case and outer blanks are ignored for the tag, while identifier and name take the affiliation
  // as passed. Other words get the suffixes but no tag.
  if (word == "self" || word == "total") addTag(spec, "affiliation:" + word);
  spec.Identifier += "." + affiliation;
  spec.Name += " (" + affiliation + ")";
}

namespace {
const MeasurementCatalogEntry* catalogEntryByName(const std::string& name) {
  for (const auto& e : measurementCatalog())
    if (e.Name == name) return &e;
  return nullptr;
}

// The flag sets which of the two fixed tags comes first, as the tags are a list in order. If
// LookupMeasurementSpec has already added them, a later call with the other order does not move
// them, because addTag skips what is there.
void addTelemetryTags(render::MeasurementSpec& spec, const std::string& key, const telemetry::Payload& payload,
                      bool kind_first) {
  if (kind_first) {
    addTag(spec, "kind:metric");
    addTag(spec, "telemetry:" + key);
  } else {
    addTag(spec, "telemetry:" + key);
    addTag(spec, "kind:metric");
  }
  for (const auto& group : payload.GetGroupNamesByMetricID(key)) addTag(spec, "group:" + group);
}
}  // namespace

std::string FindBestCatalogMatch(const std::string& name, const std::string& affiliation) {
  // The full name goes first because many catalogue names hold a colon themselves: "Stalls:
  // Backend" would otherwise be cut to "Backend" and missed.
  if (catalogEntryByName(name)) return name;
  const std::string title = titleAfterColon(name);
  // Drops a leading label: "Core 0: Retiring" finds "Retiring". When the cut changes nothing, the
  // search just made is not repeated.
  if (title != name && catalogEntryByName(title)) return title;
  if (!affiliation.empty()) {
    // Covers catalogue names that include the affiliation: "Instructions (Speculated): Branch"
    // with "return" finds "Instructions (Speculated): Branch (return)".
    const std::string with = name + " (" + affiliation + ")";
    if (catalogEntryByName(with)) return with;
  }
  return "";
}

std::tuple<std::string, telemetry::Metric, bool> findTelemetryMetric(const std::string& name,
                                                                     const telemetry::Payload& spec) {
  // The payload is asked for the title after the first colon, so "Core 0: Retiring" and "Retiring"
  // lead to the same search. The tuple holds the metric's key, the metric and whether it was
  // found; check the flag before using the other two.
  return spec.FindMetricByName(titleAfterColon(name));
}

std::pair<std::string, bool> buildMeasurementDescription(const std::string& name, const telemetry::Payload* spec) {
  // No payload and an unknown metric both give empty text and false, so a caller can tell them
  // from a real text and keep the description it has.
  if (spec == nullptr) return {"", false};
  auto [key, m, found] = findTelemetryMetric(name, *spec);
  if (!found) return {"", false};
  std::string text = m.Title + " [" + m.Units + "]\n\n" + m.Description + "\n\n    " + m.Formula;
  if (m.Events.empty()) return {text, true};
  text += "\n\nComposed of the following events:\n";
  for (size_t i = 0; i < m.Events.size(); ++i) {
    if (i > 0) text += "\n";
    const std::string& ev = m.Events[i];
    // An event that the payload does not describe is still listed, by its bare name, so the list
    // stays complete.
    auto it = spec->Events.find(ev);
    if (it == spec->Events.end())
      text += "  - " + ev;
    else
      text += "  - " + ev + ": " + it->second.Title + "\n      " + it->second.Description;
  }
  return {text, true};
}

// Starts from a catalogue entry and adds what the payload knows. The bool is false when the
// catalogue has no match, even if the payload has the metric; createKovraMeasurementSpec deals
// with that case itself. "Sample Count" with "self" and no payload gives samples.count.self with
// the tags kind:unknown and affiliation:self.
std::pair<render::MeasurementSpec, bool> LookupMeasurementSpec(const std::string& name, const std::string& affiliation,
                                                               const telemetry::Payload* spec) {
  const std::string title = FindBestCatalogMatch(name, affiliation);
  if (title.empty()) return {render::MeasurementSpec{}, false};
  // A copy, because the catalogue is shared and the steps below change the specification. The
  // title came from FindBestCatalogMatch, so catalogEntryByName cannot return null here.
  render::MeasurementSpec out = cloneMeasurementSpec(catalogEntryByName(title)->Spec);
  if (spec == nullptr) {
    // This affects sorting: OrderCorlithMeasurements puts a specification with this tag behind the
    // catalogued ones, even though its identifier has a catalogue place. With a payload that lacks
    // the metric, this tag is not added and the place counts.
    addTag(out, "kind:unknown");
  } else {
    auto [key, m, found] = findTelemetryMetric(name, *spec);
    if (found) {
      out.Aliases["telemetry"] = key;
      addTelemetryTags(out, key, *spec, false);
    }
    auto [text, ok] = buildMeasurementDescription(name, spec);
    if (ok) out.Description = text;
  }
  AffiliateMeasurementSpec(out, affiliation);
  return {std::move(out), true};
}

std::tuple<std::string, telemetry::Metric, bool> findKovraMetric(const std::string& title,
                                                                 const telemetry::Payload& spec) {
  if (auto found = spec.FindMetricByName(title); std::get<2>(found)) return found;
  // A payload title with "Ratio" is compared as if it said "Percentage", without regard to case:
  // "Branch Misprediction Ratio" answers to "Branch Misprediction Percentage". The first hit in
  // the order of Metrics wins.
  for (const auto& [key, m] : spec.Metrics)
    if (telemetry::EqualFold(replaceAll(m.Title, "Ratio", "Percentage"), title)) return {key, m, true};
  if (auto it = smeMetricIDs().find(title); it != smeMetricIDs().end()) {
    if (auto m = spec.Metrics.find(it->second); m != spec.Metrics.end()) return {m->first, m->second, true};
  }
  return {"", telemetry::Metric{}, false};
}

// The payload's metric leads here, and the catalogue supplies identifier, name and units if it
// knows the metric. Take product P, the name "P: Branch Misprediction Ratio" and a payload metric
// titled "Branch Misprediction Ratio": the prefix is cut, the metric is found, t becomes "Branch
// Misprediction Percentage", and the catalogue gives branch.mispredict.percent. False means that
// neither source gave a match.
std::pair<render::MeasurementSpec, bool> createKovraMeasurementSpec(const std::string& name,
                                                                    const std::string& affiliation,
                                                                    const std::string& units,
                                                                    const std::string& alias_key,
                                                                    const telemetry::Payload& spec) {
  std::string source = name;
  if (const size_t colon = name.find(':'); colon != std::string::npos) {
    const std::string_view prefix = util::TrimASCII(std::string_view(name).substr(0, colon));
    // The payload's own product name is cut off and the rest goes on. With product P, "P: Cycles:
    // CPU Cycles" leaves "Cycles: CPU Cycles", from which titleAfterColon then takes "CPU Cycles".
    if (prefix == spec.ProductConfiguration.ProductName) {
      source = std::string(util::TrimASCII(std::string_view(name).substr(colon + 1)));
    } else {
      // A prefix of a listed family that is not this product means that the payload describes
      // another CPU. Returning false makes CreateMeasurementSpecFromName build an unknown
      // specification instead of borrowing this payload's metric. A prefix of another kind, as in
      // "Stalls: Backend", goes on and is cut as an ordinary label.
      for (const auto& family : cpuFamilyPrefixes())
        if (prefix.starts_with(family)) return {render::MeasurementSpec{}, false};
    }
  }
  const std::string title = titleAfterColon(source);
  auto [key, metric, found] = findKovraMetric(title, spec);
  // The fallback takes the whole name, not the cut title, so catalogue names with a colon can
  // still match: in "P: Cycles: CPU Cycles" the text after the first colon is a catalogue name,
  // while "CPU Cycles" is not.
  if (!found) return LookupMeasurementSpec(name, affiliation, &spec);

  // Catalogue names say "Percentage" where a payload title may say "Ratio", so the title is
  // reworded before the catalogue is asked.
  const std::string t = replaceAll(metric.Title, "Ratio", "Percentage");
  // Called without the affiliation, which is added once at the end; passing it here would give the
  // suffix twice.
  auto [out, known] = LookupMeasurementSpec(t, "", &spec);
  if (!known) {
    out = render::MeasurementSpec{};
    // A metric outside the catalogue gets its key as identifier, for example
    // telemetry.load_ls_percentage. catalogBaseOrder gives 0 for that, so it sorts with the
    // uncatalogued ids.
    out.Identifier = "telemetry." + key;
    out.Name = t;
    out.Units = normalizeUnit(units);
  }
  // Keeps the name as passed, prefix included, under the caller's key, since Name may now hold a
  // reworded title.
  out.Aliases[alias_key] = name;
  out.Aliases["telemetry"] = key;
  out.ShortDescription = metric.Description;
  // Asks with the payload's own title and not with t, whose "Percentage" may stand where the
  // payload has "Ratio".
  out.Description = buildMeasurementDescription(metric.Title, &spec).first;
  addTelemetryTags(out, key, spec, true);
  AffiliateMeasurementSpec(out, affiliation);
  return {std::move(out), true};
}

// Has no failure result: a name that no search accepts gets a specification made from the
// arguments. On the plain catalogue path description, units and alias_key are not used.
render::MeasurementSpec CreateMeasurementSpecFromName(const std::string& name, const std::string& affiliation,
                                                      const std::string& description, const std::string& units,
                                                      const telemetry::Payload* spec, const std::string& alias_key,
                                                      const std::vector<std::string>& kovra_core_names) {
  std::pair<render::MeasurementSpec, bool> found;
  if (spec != nullptr && std::find(kovra_core_names.begin(), kovra_core_names.end(),
                                   spec->ProductConfiguration.ProductName) != kovra_core_names.end()) {
    found = createKovraMeasurementSpec(name, affiliation, units, alias_key, *spec);
  } else {
    found = LookupMeasurementSpec(name, affiliation, spec);
  }
  if (found.second) return std::move(found.first);

  render::MeasurementSpec out;
  // The name is put in lower case with dots for blanks before the slug is made, so "Foo Bar" goes
  // in as unknown.measurement.foo.bar. Names that differ just in case therefore share an
  // identifier.
  out.Identifier = render::reference::GenerateSlugIdentifierFromTitle("unknown.measurement." +
                                                                      replaceAll(util::LowerASCII(name), " ", "."));
  out.Name = name;
  out.Description = description;
  out.ShortDescription = description;
  out.Units = units;
  out.Tags = {"kind:unknown"};
  out.Aliases = {{alias_key, name}};
  AffiliateMeasurementSpec(out, affiliation);
  return out;
}

render::MeasurementSpec CreateMeasurementSpecFromName(const std::string& name, const std::string& affiliation,
                                                      const std::string& description, const std::string& units,
                                                      const telemetry::Payload* spec, const std::string& alias_key) {
  return CreateMeasurementSpecFromName(name, affiliation, description, units, spec, alias_key, kovraCoreNames());
}

// ---- order and groups ----

namespace {
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Undoes the identifier suffix of AffiliateMeasurementSpec, so that samples.count.self and
// samples.count.total share the place of samples.count. The amounts 5 and 6 are the lengths of the
// two suffixes, which are matched in lower case.
std::string baseIdentifier(std::string id) {
  if (endsWith(id, ".self")) id.resize(id.size() - 5);
  if (endsWith(id, ".total")) id.resize(id.size() - 6);
  return id;
}
}  // namespace

// Returns the ids without repeats in four blocks: catalogued, catalogued totals, others, other
// totals. The first two follow the catalogue, the last two the input. Let 10 be samples.count, 11
// its total, 12 samples.percent and 13 unknown: the input 13, 11, 10, 12, 10 gives 12, 10, 11, 13.
// An empty list returns before the reference is asked, and a failed lookup fails the call.
Result<std::vector<int64_t>> OrderCorlithMeasurements(render::Session& session, const std::vector<int64_t>& ids) {
  std::vector<int64_t> unique;
  for (int64_t id : ids)
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  if (unique.empty()) return unique;
  auto specs = session.Reference()->Measurements().GetByIDs(Context::Background(), unique);
  if (!specs.ok()) return specs.error();

  std::vector<measurementIDWithCatalogBaseOrder> catalogued, cataloguedTotals;
  std::vector<int64_t> others, otherTotals;
  for (int64_t id : unique) {
    auto it = specs->find(id);
    // An id without a specification is treated as having an empty one: no catalogue place and no
    // total tag, so it lands among the others and is not lost.
    const render::MeasurementSpec empty;
    const render::MeasurementSpec& s = it == specs->end() ? empty : it->second;
    const int order = s.Identifier.empty() ? 0 : catalogBaseOrder(baseIdentifier(s.Identifier));
    const bool isCatalogued = order > 0 && !s.HasTag("kind:unknown");
    const bool isTotal = s.HasTag("affiliation:total");
    if (isCatalogued)
      (isTotal ? cataloguedTotals : catalogued).push_back({id, order});
    else
      (isTotal ? otherTotals : others).push_back(id);
  }
  auto byOrder = [](const measurementIDWithCatalogBaseOrder& a, const measurementIDWithCatalogBaseOrder& b) {
    return a.BaseOrder < b.BaseOrder;
  };
  // Stable, because a measurement and its self variant share one catalogue place, and equal places
  // have to stay in input order.
  std::stable_sort(catalogued.begin(), catalogued.end(), byOrder);
  std::stable_sort(cataloguedTotals.begin(), cataloguedTotals.end(), byOrder);
  std::vector<int64_t> out;
  for (const auto& m : catalogued) out.push_back(m.ID);
  for (const auto& m : cataloguedTotals) out.push_back(m.ID);
  out.insert(out.end(), others.begin(), others.end());
  out.insert(out.end(), otherTotals.begin(), otherTotals.end());
  return out;
}

// Puts a derived percentage next to the measurement it comes from. A computed specification
// samples.count.percent with the tag derived:percent has the base samples.count. For the ids 4, 5
// with 5 as the base and 9 as the computed id, Higher gives 4, 9, 5 and Lower gives 4, 5, 9. If
// the tag is missing or no listed id has the base identifier, the list comes back without the
// computed id being added.
Result<std::vector<int64_t>> insertComputedMetricInOrderedList(render::Session& session,
                                                               const std::vector<int64_t>& ordered, int64_t computed,
                                                               OrderPriority priority) {
  auto& service = session.Reference()->Measurements();
  auto spec = service.GetByID(Context::Background(), computed);
  if (!spec.ok()) return spec.error();
  std::optional<std::string> base;
  if (spec->HasTag("derived:percent")) {
    base = spec->Identifier;
    if (endsWith(*base, ".percent")) base->resize(base->size() - 8);
  }
  auto specs = service.GetByIDs(Context::Background(), ordered);
  if (!specs.ok()) return specs.error();
  std::vector<int64_t> out;
  for (int64_t id : ordered) {
    auto it = specs->find(id);
    // The whole identifier is compared, affiliation suffix included, so samples.count.self.percent
    // goes beside samples.count.self and not beside samples.count. An id without a specification
    // cannot be the base but is still copied.
    const bool isBase = base && it != specs->end() && it->second.Identifier == *base;
    if (isBase && priority == OrderPriority::Higher) out.push_back(computed);
    out.push_back(id);
    if (isBase && priority == OrderPriority::Lower) out.push_back(computed);
  }
  return out;
}

std::vector<render::MeasurementGroup> CreateGroupSpecsByTelemetryID(const std::string& metric_id,
                                                                    const telemetry::Payload* spec) {
  std::vector<render::MeasurementGroup> out;
  if (spec == nullptr || metric_id.empty()) return out;
  for (const auto& name : spec->GetGroupNamesByMetricID(metric_id)) {
    if (util::TrimASCII(name).empty()) continue;
    // The id stays 0 here; the stored one comes from UpsertGroups. at() throws on a missing key,
    // so the names from GetGroupNamesByMetricID have to be keys of Groups.Metrics.
    out.push_back(render::MeasurementGroup{0, name, spec->Groups.Metrics.at(name).Description});
  }
  return out;
}

// Stores the telemetry groups of the specifications in one call, then adds the returned ids to the
// specifications in place. The first pass goes by the "telemetry" alias that the lookup functions
// set, so a specification without it brings no groups. The second pass goes by identifier, so
// specifications that share one get the same groups. GroupIDs is appended to, so a second call on
// the same list would add the ids again.
Error UpsertAndLinkTelemetryGroups(std::vector<render::MeasurementSpec>& specs, const telemetry::Payload* spec,
                                   render::Session& session) {
  if (spec == nullptr || specs.empty()) return nullptr;
  std::vector<render::MeasurementGroup> all;
  std::map<std::string, std::vector<std::string>> groupsByIdentifier;
  for (const auto& s : specs) {
    auto alias = s.Aliases.find("telemetry");
    if (alias == s.Aliases.end()) continue;
    auto groups = CreateGroupSpecsByTelemetryID(alias->second, spec);
    if (groups.empty()) continue;
    // A later specification with the same identifier replaces what an
    // earlier one remembered; its groups are still stored.
    std::vector<std::string> names;
    for (auto& g : groups) {
      // The name is copied before the move below, after which g.Name can no longer be relied on.
      names.push_back(g.Name);
      all.push_back(std::move(g));
    }
    groupsByIdentifier[s.Identifier] = std::move(names);
  }
  if (all.empty()) return nullptr;
  auto ids = session.Reference()->Measurements().UpsertGroups(Context::Background(), all);
  if (!ids.ok()) return ids.error();
  std::map<std::string, int64_t> idByName;
  // The returned ids are matched to the groups by position. A group shared by several metrics is
  // in the list more than once, and the map then keeps the id of its last occurrence. The second
  // bound ends the loop at the shorter list.
  for (size_t i = 0; i < all.size() && i < ids->size(); ++i) idByName[all[i].Name] = (*ids)[i];
  for (auto& s : specs) {
    auto it = groupsByIdentifier.find(s.Identifier);
    if (it == groupsByIdentifier.end()) continue;
    for (const auto& name : it->second)
      if (auto id = idByName.find(name); id != idByName.end()) s.GroupIDs.push_back(id->second);
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
