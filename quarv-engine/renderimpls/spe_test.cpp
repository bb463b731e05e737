// The SPE renderers (latency breakdown and TLB walk score) over real runs:
// the per-function SPE table in the analyser's CSV layout, the symbols
// renderer's tables of the same run, rendered through a session.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "analysis/report/csv_printers.h"
#include "analysis/report/sorted_functions_table.h"

#include "quarv-engine/renderimpls/latencybreakdown.h"
#include "quarv-engine/renderimpls/profile_fixture.h"
#include "quarv-engine/renderimpls/spedrilldown.h"
#include "quarv-engine/renderimpls/tlbwalkscore.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

// Header and rows both walk this list, so its order fixes the columns. The tests also rely on
// positions 0 and 7 of memLevels() being the level 1 cache and DRAM.
const std::vector<std::string> kLevels = {"L1C", "L2C", "LLC", "Peer", "Local Cluster", "Peer Cluster", "Remote", "DRAM"};

// One function of the SPE table; empty texts are empty cells.
struct SPEFunction {
  // The tests fill this struct by position in braces, so reordering the fields would silently move
  // values into other columns, since nearly all of them are strings.
  std::string symbol, image, uid;
  std::string samples, loads, stores;
  std::map<std::string, std::pair<std::string, std::string>> levels;  // short name -> loads, cost
  std::string access, walk, walk_cost;
};

// Without the walk column the title is missing altogether, which is different from a column whose
// cells are empty. SPECSVText must be given the same flag, or its rows would not fit the titles.
std::string SPEHeader(bool with_walk = true) {
  std::string h = "Basic: Samples,Load/Store: Load Operations,Load/Store: Store Operations";
  for (const auto& l : kLevels) h += ",Load Source: Loads: " + l;
  for (const auto& l : kLevels) h += ",Load Source: Load Cost: " + l;
  h += with_walk ? ",TLB: Access,TLB: Walk,TLB: Walk Cost" : ",TLB: Access,TLB: Walk Cost";
  return h + ",uid,image,symbol,inlined from\n";
}

// Cells are joined without quoting, so symbol and image names given here must hold no comma, quote
// or line break. Each row ends in a comma, which leaves the "inlined from" cell empty.
std::string SPECSVText(const std::vector<SPEFunction>& fs, bool with_walk = true) {
  std::string out = SPEHeader(with_walk);
  for (const auto& f : fs) {
    out += f.samples + "," + f.loads + "," + f.stores;
    // A level absent from the map gives an empty cell here and again in the cost loop, while a
    // level present with "0" gives a real zero. The tests depend on that difference.
    for (const auto& l : kLevels) out += "," + (f.levels.count(l) ? f.levels.at(l).first : std::string());
    for (const auto& l : kLevels) out += "," + (f.levels.count(l) ? f.levels.at(l).second : std::string());
    out += "," + f.access + (with_walk ? "," + f.walk : std::string()) + "," + f.walk_cost;
    out += "," + f.uid + "," + f.image + "," + f.symbol + ",\n";
  }
  return out;
}

File SPECSV(const std::string& text, bool pending = false) {
  return {std::string(testing::kOut) + "functions-capture-spe.csv", "cr-collect-functions-spe-csv", "1.1", text, pending};
}
File SPESymbols(const std::string& content) {
  return {std::string(testing::kOut) + "symbols-spe.json", "cr-collect-symbols", "1.1", content};
}

// The symbols renderer over symbols-spe.json (or symbols.json when the run
// has no SPE symbol file), then the SPE renderer bound to its tables.
class SPEFixture : public testing::ProfileFixture {
 protected:
  // Extra configuration members are placed in front of the inputs with a comma between them, so
  // `config` must be a bare member list without braces or a trailing comma.
  render::RenderSessionStart StartSPE(const std::vector<run::RunID>& runs, const std::string& renderer,
                                      bool spe_symbols = true, const std::string& config = "") {
    const std::string inputs = testing::ProfileInputs(runs.size(), false);
    const std::string json = "{" + config + (config.empty() ? "" : ",") + inputs + "}";
    return Start(runs, {{"CorlithVavuzizSymbols", std::string("sym"),
                         spe_symbols ? R"({"symbols":"symbols-spe.json"})" : "{}"},
                        {renderer, std::string("p"), json}});
  }
  // Reduces a start to one text: empty when both renderers succeeded, otherwise the first problem
  // found. A failed start and a failed symbols renderer carry their own prefixes, so an
  // expectation without a prefix also proves that the failure belongs to the SPE renderer.
  static std::string SPEStatus(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    if (s.Statuses.size() != 2) return "statuses: " + std::to_string(s.Statuses.size());
    if (s.Statuses[0]) return "symbols: " + errors::TextOf(s.Statuses[0]);
    return s.Statuses[1] ? testing::WithoutPrefix(errors::TextOf(s.Statuses[1])) : "";
  }
  static std::vector<std::string> Column(render::Session& s, const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : Query(s, sql)) out.push_back(r[0]);
    return out;
  }
};

// The first argument is the symbol's uid and the third its image id. The uids 1 to 4 are the ones
// used in the uid column of the rows, which is how functions find their symbols when the SPE
// symbol file is present.
const std::string kSymbols = "[" + testing::Symbol(1, "f", 7, "libf.so") + "," + testing::Symbol(2, "g", 7, "libf.so") +
                             "," + testing::Symbol(3, "h", 7, "libf.so") + "," + testing::Symbol(4, "k", 7, "libf.so") +
                             "]";

// Only L1C and DRAM have loads. The best L1C cost of the run is 4.
// f: 1000 loads, half at L1C (4), half at DRAM (17): effective 10.5, score
//    6.5 * 1000; its L2C cost has no loads and adds nothing.
// g: 100 loads, 75 at L1C (4): effective 3, below the ideal: score 0.
// h: no loads: only its sample count and L1C cost remain.
// k: 3 loads, one at L1C (4), two at DRAM (10): shares of a third.
std::vector<SPEFunction> LatencyFunctions() {
  // The rows are deliberately not in score order, so the order seen later comes from the view.
  // Traced for k: a third of its loads at 4 cycles gives 1.33 and two thirds at 10 gives 6.67,
  // together 8; the score is (8 - 4) * 3 = 12. Its share of loads among memory operations is 3 /
  // (3 + 1) = 75 %.
  return {
      {"g", "libf.so", "2", "50", "100", "0", {{"L1C", {"75", "4"}}}, "", "", ""},
      {"h", "libf.so", "3", "5", "0", "3", {{"L1C", {"0", "7.5"}}}, "", "", ""},
      {"f", "libf.so", "1", "900", "1000", "250", {{"L1C", {"500", "4"}}, {"L2C", {"0", "9"}}, {"DRAM", {"500", "17"}}}, "", "", ""},
      {"k", "libf.so", "4", "7", "3", "1", {{"L1C", {"1", "4"}}, {"DRAM", {"2", "10"}}}, "", "", ""},
  };
}

TEST_F(SPEFixture, LatencyBreakdownFlatViewDrilldownAndMeasurements) {
  auto run = MakeRun({SPECSV(SPECSVText(LatencyFunctions())), SPESymbols(kSymbols)});
  auto s = StartSPE({run}, "LatencyBreakdown");
  ASSERT_EQ(SPEStatus(s), "");
  auto& session = *s.Session;
  // The view has columns just for the levels that served loads somewhere in the run. L2C has a
  // cost in f's row but zero loads, so it gets no columns, and neither do the levels whose cells
  // are all empty.
  std::vector<std::string> names;
  for (auto& c : Describe(session, "flat_table")) names.push_back(c[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Function", "symbol_id", "Image", "SPE Sample Count", "L1C % Loads",
                                             "L1C Avg Latency", "L1C Contrib (cyc)", "L1C Contrib (%)", "DRAM % Loads",
                                             "DRAM Avg Latency", "DRAM Contrib (cyc)", "DRAM Contrib (%)",
                                             "Avg. E Latency Load", "Load % Instructions",
                                             "Potential Improvement (cyc)"}));
  // In the view's own order: the highest score first, no score last.
  EXPECT_EQ(Query(session, "SELECT * FROM flat_table"),
            (Table{{"f", "1", "libf.so", "900.0", "50.0", "4.0", "2.0", "19.05", "50.0", "17.0", "8.5", "80.95", "10.5",
                    "80.0", "6500.0"},
                   {"k", "4", "libf.so", "7.0", "33.33", "4.0", "1.33", "16.67", "66.67", "10.0", "6.67", "83.33", "8.0",
                    "75.0", "12.0"},
                   {"g", "2", "libf.so", "50.0", "75.0", "4.0", "3.0", "100.0", "0.0", "NULL", "NULL", "NULL", "3.0",
                    "100.0", "0.0"},
                   {"h", "3", "libf.so", "5.0", "NULL", "7.5", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
                    "NULL", "0.0"}}));
  // Every cell with a value is one row, linked to its symbol and to the
  // measurement of the column's name. The database's GREATEST passes over
  // the missing latency of h, so its score is 0.
  EXPECT_EQ(Query(session, "SELECT m.name, d.measurement_value FROM drilldown d JOIN symbols s USING (symbol_id) "
                           "LEFT JOIN drilldown_measurements m USING (measurement_id) WHERE s.name = 'h' ORDER BY m.name"),
            (Table{{"L1C Avg Latency", "7.5"}, {"Potential Improvement (cyc)", "0.0"}, {"SPE Sample Count", "5.0"}}));
  // Of the twelve measurement columns f and k fill all, g nine and h three: 12 + 12 + 9 + 3 = 36
  // rows. A zero counts as a value and a null does not. The tree is flat, with one id per function
  // and no parents.
  EXPECT_EQ(Query(session, "SELECT count(*), count(DISTINCT call_tree_id), count(measurement_id), "
                           "count(call_tree_parent_id), min(node_type), max(node_type) FROM drilldown"),
            (Table{{"36", "4", "36", "0", "function", "function"}}));
  // The tree ids follow the functions' names and not the view's order: k is second in the view by
  // its score but has id 4 here.
  EXPECT_EQ(Query(session, "SELECT d.call_tree_id, d.measurement_value FROM drilldown d JOIN drilldown_measurements m "
                           "USING (measurement_id) WHERE m.identifier = 'cache.l1_hit_improvement_potential' ORDER BY 1"),
            (Table{{"1", "6500.0"}, {"2", "0.0"}, {"3", "0.0"}, {"4", "12.0"}}));
  // Twelve measurements: four for each of the two levels with loads, and four that do not depend
  // on a level.
  EXPECT_EQ(Column(session, "SELECT identifier FROM drilldown_measurements ORDER BY identifier"),
            (std::vector<std::string>{"cache.l1.load.average_latency.cycles", "cache.l1.load.latency_contribution.cycles",
                                      "cache.l1.load.latency_contribution.percent", "cache.l1.load.percent",
                                      "cache.l1_hit_improvement_potential", "memory.dram.load.average_latency.cycles",
                                      "memory.dram.load.latency_contribution.cycles",
                                      "memory.dram.load.latency_contribution.percent", "memory.dram.load.percent",
                                      "memory.load.average_latency.cycles", "memory.load.instructions.percent",
                                      "spe.samples.count"}));
  // The order Upsert receives: the specifications reversed.
  std::vector<std::string> order;
  for (const auto& spec : genLatencyBreakdownMeasurementSpecs({memLevels()[0], memLevels()[7]}, "drilldown", std::nullopt))
    order.push_back(spec.Identifier);
  EXPECT_EQ(order,
            (std::vector<std::string>{"spe.samples.count", "memory.dram.load.latency_contribution.percent",
                                      "memory.dram.load.latency_contribution.cycles",
                                      "memory.dram.load.average_latency.cycles", "memory.dram.load.percent",
                                      "cache.l1.load.latency_contribution.percent",
                                      "cache.l1.load.latency_contribution.cycles", "cache.l1.load.average_latency.cycles",
                                      "cache.l1.load.percent", "memory.load.average_latency.cycles",
                                      "memory.load.instructions.percent", "cache.l1_hit_improvement_potential"}));
  // The raw CSV table is registered like the outputs, but as a hidden entry, which the last check
  // of this test confirms. The first three entries belong to the symbols renderer.
  EXPECT_EQ(Entries(session),
            (Table{{"source_files", "source_files:1.0.0", run.Value, "ready"},
                   {"images", "images:1.0.0", run.Value, "ready"},
                   {"symbols", "symbols:1.0.0", run.Value, "ready"},
                   {"cr_collect_functions_spe_csv", "cr-collect-functions-spe-csv:1.1", run.Value, "ready"},
                   {"drilldown", "drilldown:0.2.4", run.Value, "ready"},
                   {"flat_table", "flat_table:1.0", run.Value, "ready"},
                   {"drilldown_measurements", "drilldown_measurements:2.1", run.Value, "ready"}}));
  auto raw = session.Manifest().GetEntry("cr_collect_functions_spe_csv");
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw->IsHidden());
}

TEST(LatencyBreakdownSpecs, EveryLevelGivesFourReversedSpecificationsWithHints) {
  const auto specs = genLatencyBreakdownMeasurementSpecs(memLevels(), "drilldown", std::string("lb"));
  // Eight levels with four specifications each, plus the four that belong to no level, make 36.
  ASSERT_EQ(specs.size(), 36u);
  // The list is reversed as a whole, so the sample count comes first and the improvement potential
  // last. Within a level the contribution in percent therefore precedes the one in cycles.
  EXPECT_EQ(specs.front().Identifier, "spe.samples.count");
  EXPECT_EQ(specs[1].Identifier, "memory.dram.load.latency_contribution.percent");
  EXPECT_EQ(specs.back().Identifier, "cache.l1_hit_improvement_potential");
  std::map<std::string, const render::MeasurementSpec*> by_id;
  // The map holds pointers into `specs`, which must stay alive and unchanged while they are used.
  for (const auto& s : specs) by_id[s.Identifier] = &s;
  EXPECT_EQ(by_id.at("memory.peer.load.percent")->Description,
            "Percentage of load operations served from peer core private cache (private cache of a different core "
            "within the local core cluster).");
  EXPECT_EQ(by_id.at("cache.l2.load.percent")->Description, "Percentage of load operations served from level 2 cache.");
  EXPECT_EQ(by_id.at("memory.remote.load.latency_contribution.cycles")->Description,
            "Average cycles per load attributable to remote NUMA memory (cache or DRAM of a remote NUMA node).");
  // The renderer id passed in, "lb", has to reach both column references. They name the id column
  // and the value column of the drilldown, because a measurement is a set of rows there and not a
  // column of its own.
  const auto& p = *by_id.at("memory.local_cluster.load.average_latency.cycles");
  EXPECT_EQ(p.Name, "Local Cluster Avg Latency");
  EXPECT_EQ(p.Units, "cycles");
  EXPECT_EQ(p.ShortDescription, p.Description);
  EXPECT_EQ(p.Tags, (std::vector<std::string>{"source:latency-breakdown", "category:memory-access", "kind:metric"}));
  EXPECT_EQ(p.ColumnRefs, (std::vector<render::ColumnRef>{{"drilldown", "measurement_id", std::string("lb")},
                                                          {"drilldown", "measurement_value", std::string("lb")}}));
}

TEST(LatencyBreakdownText, IdealLatencyIsWrittenInItsShortestForm) {
  // The boundaries are tested from both sides: 999999 stays plain while 1e6 turns to an exponent,
  // and 0.0001 stays plain while 0.00005 does not. The value 1234567 shows that no digit is lost
  // to a fixed precision of six.
  const std::vector<std::pair<double, std::string>> cases = {
      {4, "4"}, {4.25, "4.25"}, {0.1, "0.1"}, {999999, "999999"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00005, "5e-05"}, {0, "0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(shortestNumberText(v), text) << v;
  // The ideal latency is written into the SQL expression as a literal, so its text decides the
  // number the database calculates with.
  EXPECT_NE(potentialImprovementScore(4.25).find(") - (4.25)) * ("), std::string::npos)
      << potentialImprovementScore(4.25);
}

// Short captures may have every load from DRAM: the view is still made,
// with no potential improvement, and a warning names the run.
TEST_F(SPEFixture, LatencyBreakdownWithoutAnyLevel1CostLeavesTheImprovementEmpty) {
  // The two functions lack a usable level 1 cost in different ways: f has empty L1C cells, while g
  // has two loads there at cost 0. A cost of zero must not become the ideal latency, since every
  // load would then seem improvable by its full cost.
  auto run = MakeRun({SPECSV(SPECSVText({{"f", "libf.so", "1", "9", "10", "0", {{"DRAM", {"10", "20"}}}, "", "", ""},
                                         {"g", "libf.so", "2", "3", "4", "0", {{"DRAM", {"2", "30"}}, {"L1C", {"2", "0"}}}, "", "", ""}})),
                      SPESymbols(kSymbols)});
  auto s = StartSPE({run}, "LatencyBreakdown");
  ASSERT_EQ(SPEStatus(s), "");
  // The effective latency does not need the ideal one: f has 10 loads at 20 cycles, and g has half
  // its loads at 30 and half at 0, which gives 15. The improvement is null and not 0, as 0 would
  // claim that nothing can be gained.
  EXPECT_EQ(Query(*s.Session, "SELECT \"Function\", \"Avg. E Latency Load\", \"Potential Improvement (cyc)\" FROM flat_table"),
            (Table{{"f", "20.0", "NULL"}, {"g", "15.0", "NULL"}}));
  bool warned = false;
  // The log is shared by the process, so the entry must also carry this run's id; a warning from
  // another test would otherwise satisfy the check.
  for (const auto& e : testing::ProcessLog().Entries())
    if (e.level == logging::Level::Warn && e.data.count("run") && e.data.at("run") == run.Value &&
        e.message.find("level 1 load cost") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
}

// Without symbols-spe.json the symbol tables gain the raw table's images and
// functions, each (symbol, image) once, and the drilldown matches by name
// and image.
TEST_F(SPEFixture, MissingSymbolFileCompletesTheTablesAndMatchesByNameAndImage) {
  // Both symbols are called "f" and differ only in their image, so matching by name alone would
  // mix up their values.
  const std::string symbols = "[" + testing::Symbol(1, "f", 7, "libf.so") + "," + testing::Symbol(2, "f", 8, "libg.so") + "]";
  // The functions n and a are in neither symbol table, and their uid is the text "unknown". The
  // three rows of n share name and image and must therefore lead to one new symbol.
  std::vector<SPEFunction> fs = {
      {"f", "libf.so", "1", "10", "", "", {}, "", "", ""},
      {"f", "libg.so", "2", "20", "", "", {}, "", "", ""},
      {"n", "libnew.so", "unknown", "1", "", "", {}, "", "", ""},
      {"n", "libnew.so", "unknown", "2", "", "", {}, "", "", ""},
      {"n", "libnew.so", "unknown", "3", "", "", {}, "", "", ""},
      {"a", "liba.so", "unknown", "4", "", "", {}, "", "", ""},
  };
  auto run = MakeRun({SPECSV(SPECSVText(fs)), testing::SymbolsJSON(symbols)});
  auto s = StartSPE({run}, "LatencyBreakdown", false);
  ASSERT_EQ(SPEStatus(s), "");
  auto& session = *s.Session;
  // New images continue after the highest existing id, 8, and are numbered by name: liba.so gets 9
  // and libnew.so gets 10, although libnew.so comes first in the CSV.
  EXPECT_EQ(Query(session, "SELECT image_id, image_name FROM images ORDER BY image_id"),
            (Table{{"7", "libf.so"}, {"8", "libg.so"}, {"9", "liba.so"}, {"10", "libnew.so"}}));
  // The same rule holds for symbols: after 2, a gets 3 and n gets 4, once each, with the image ids
  // just assigned.
  EXPECT_EQ(Query(session, "SELECT symbol_id, name, image_id FROM symbols ORDER BY symbol_id"),
            (Table{{"1", "f", "7"}, {"2", "f", "8"}, {"3", "a", "9"}, {"4", "n", "10"}}));
  // The three rows of n all point at its single symbol but are not merged, so there are three
  // values adding up to 1 + 2 + 3 = 6. The other functions have one value each, since nothing but
  // the sample count is filled.
  EXPECT_EQ(Query(session, "SELECT s.name, i.image_name, sum(d.measurement_value), count(*) FROM drilldown d "
                           "JOIN symbols s USING (symbol_id) JOIN images i ON i.image_id = s.image_id "
                           "GROUP BY ALL ORDER BY 1, 2"),
            (Table{{"a", "liba.so", "4.0", "1"},
                   {"f", "libf.so", "10.0", "1"},
                   {"f", "libg.so", "20.0", "1"},
                   {"n", "libnew.so", "6.0", "3"}}));
  EXPECT_EQ(Query(session, "SELECT count(*) FROM drilldown WHERE symbol_id IS NULL"), (Table{{"0"}}));
}

// With the symbol file, the analyser's "unknown" uid makes the column text;
// such a function keeps its values without a symbol.
TEST_F(SPEFixture, UnknownUidKeepsItsValuesWithoutSymbol) {
  // One "unknown" is enough to make the whole uid column text, so the uid "1" of f has to be
  // matched to a numeric symbol id across types.
  auto run = MakeRun({SPECSV(SPECSVText({{"f", "libf.so", "1", "10", "", "", {}, "", "", ""},
                                         {"[unknown]", "<Unknown image>", "unknown", "5", "", "", {}, "", "", ""}})),
                      SPESymbols(kSymbols)});
  auto s = StartSPE({run}, "LatencyBreakdown");
  ASSERT_EQ(SPEStatus(s), "");
  // The unknown function gets tree id 1 because "[" sorts before "f". Its null symbol id must not
  // make the join drop the row.
  EXPECT_EQ(Query(*s.Session, "SELECT call_tree_id, symbol_id, measurement_value FROM drilldown ORDER BY 1"),
            (Table{{"1", "NULL", "5.0"}, {"2", "1", "10.0"}}));
}

TEST_F(SPEFixture, TwoRunsGiveTablesPerRunAndOneMeasurementsView) {
  auto a = MakeRun({SPECSV(SPECSVText(LatencyFunctions())), SPESymbols(kSymbols)});
  // The second run holds f alone, the entry at index 2 of the list. That makes its counts differ
  // from those of the first run and gives the text column the single value "f".
  auto b = MakeRun({SPECSV(SPECSVText({LatencyFunctions()[2]})), SPESymbols(kSymbols)});
  auto s = StartSPE({a, b}, "LatencyBreakdown");
  ASSERT_EQ(SPEStatus(s), "");
  // Entries of the symbols renderer are filtered out by name, which leaves the SPE renderer's own
  // in manifest order.
  Table mine;
  for (auto& e : Entries(*s.Session))
    if (e[0].find("symbols") == std::string::npos && e[0].find("images") == std::string::npos &&
        e[0].find("source_files") == std::string::npos)
      mine.push_back(e);
  // The second run's tables get the suffix "_1", while the measurements view exists once and names
  // both runs as its source.
  EXPECT_EQ(mine, (Table{{"cr_collect_functions_spe_csv", "cr-collect-functions-spe-csv:1.1", a.Value, "ready"},
                         {"drilldown", "drilldown:0.2.4", a.Value, "ready"},
                         {"flat_table", "flat_table:1.0", a.Value, "ready"},
                         {"cr_collect_functions_spe_csv_1", "cr-collect-functions-spe-csv:1.1", b.Value, "ready"},
                         {"drilldown_1", "drilldown:0.2.4", b.Value, "ready"},
                         {"flat_table_1", "flat_table:1.0", b.Value, "ready"},
                         {"drilldown_measurements", "drilldown_measurements:2.1", a.Value + "," + b.Value, "ready"}}));
  // f fills all twelve measurement columns, so its run has twelve rows.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM drilldown_1"), (Table{{"12"}}));
  // A name that reads as another type stays text (here the only function,
  // "f", which a sniffed column would take for the boolean false).
  EXPECT_EQ(Query(*s.Session, "SELECT \"Function\", typeof(\"Function\") FROM flat_table_1"), (Table{{"f", "VARCHAR"}}));
}

TEST_F(SPEFixture, InputAndFileFailures) {
  auto run = MakeRun({SPECSV(SPECSVText(LatencyFunctions())), SPESymbols(kSymbols)});
  struct Case {
    std::string renderer, inputs, want;
  };
  // Two tables for one input of a single run are as unusable as none: the expected message calls
  // the input missing, not ambiguous.
  const std::string two = R"("symbols":[{"renderer_id":"sym","output":"symbols"},{"name":"symbols"}])";
  const std::string images = R"("images":[{"renderer_id":"sym","output":"images"}])";
  const std::string symbols = R"("symbols":[{"renderer_id":"sym","output":"symbols"}])";
  const std::string two_images = R"("images":[{"renderer_id":"sym","output":"images"},{"name":"images"}])";
  // An input the configuration leaves out never reaches the renderer: the
  // session refuses it first.
  const std::vector<Case> cases = {
      {"LatencyBreakdown", two + "," + images, "missing required input 'symbols' for LatencyBreakdown renderer"},
      {"LatencyBreakdown", symbols + "," + two_images, "missing required input 'images' for LatencyBreakdown renderer"},
      {"TLBWalkScore", symbols + "," + two_images, "missing required input 'images' for TLBWalkScore renderer"},
      {"TLBWalkScore", symbols,
       "data sources do not match input spec for renderer 'TLBWalkScore': required input 'images' not provided in data "
       "sources"},
  };
  // The last case leaves out the images input and is refused by the session, the others by the
  // renderer itself. Both kinds arrive as the second status and not as a failed start, because
  // SPEStatus would otherwise add its own prefix.
  for (const auto& c : cases) {
    auto s = Start({run}, {{"CorlithVavuzizSymbols", std::string("sym"), R"({"symbols":"symbols-spe.json"})"},
                           {c.renderer, std::string("p"), R"({"data_source":{"tables":{)" + c.inputs + "}}}"}});
    EXPECT_EQ(SPEStatus(s), c.want) << c.inputs;
    // Nothing of the renderer exists.
    if (s.Session) {
      for (const auto& e : s.Session->Manifest().Entries()) EXPECT_NE(e.Info().RendererIdentity().Name, c.renderer);
    }
  }
  // A table without one level's loads column.
  std::string text = SPECSVText(LatencyFunctions());
  // The search finds the first occurrence, which is in the header. Renaming the title keeps the
  // number of columns, so the rows still fit and the loads column of one level is all that is
  // missing.
  const std::string column = "Load Source: Loads: LLC";
  text.replace(text.find(column), column.size(), "Something Else");
  auto no_llc = MakeRun({SPECSV(text), SPESymbols(kSymbols)});
  EXPECT_TRUE(SPEStatus(StartSPE({no_llc}, "LatencyBreakdown")).starts_with("checking % Loads for LLC failed: "))
      << SPEStatus(StartSPE({no_llc}, "LatencyBreakdown"));
  // The member is valid JSON of the wrong type, so parsing fails on its meaning and not its
  // syntax. The message quotes the configuration from its start, where StartSPE puts the extra
  // member.
  auto bad = StartSPE({run}, "LatencyBreakdown", true, R"("component":5)");
  EXPECT_TRUE(SPEStatus(bad).starts_with("failed to parse config '{\"component\":5,")) << SPEStatus(bad);
}

TEST_F(SPEFixture, PendingCSVMakesTheRendererPending) {
  auto run = MakeRun({SPECSV("", true), SPESymbols(kSymbols)});
  auto s = StartSPE({run}, "TLBWalkScore");
  // A pending file is no failure of the start: the session exists and the symbols are rendered,
  // and the renderer's own status tells that it has to wait.
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_TRUE(errors::Is(s.Statuses[1], cdf::ComponentPendingTransfer())) << errors::TextOf(s.Statuses[1]);
  ASSERT_NE(s.Session, nullptr);
  Table pending;
  // Column 3 of an entry is its state and column 1 its type with the version. The outputs are
  // announced although no table could be made yet; the raw CSV table is not among the pending
  // entries.
  for (auto& e : Entries(*s.Session))
    if (e[3] == "pending") pending.push_back({e[1]});
  EXPECT_EQ(pending, (Table{{"drilldown:0.2.4"}, {"flat_table:1.0"}, {"drilldown_measurements:2.1"}}));
}

// A flat column no catalogue measurement names keeps its rows without a
// measurement id; a function without any value has no rows.
TEST_F(SPEFixture, FinalTableKeepsUnknownMeasurementsAndSkipsEmptyCells) {
  auto run = MakeRun({SPECSV(SPECSVText(LatencyFunctions())), SPESymbols(kSymbols)});
  auto s = StartSPE({run}, "LatencyBreakdown");
  ASSERT_EQ(SPEStatus(s), "");
  auto& session = *s.Session;
  // The test calls the final step directly on the session's connection. It needs the started
  // session, because the measurement, symbol and image tables it passes were made by the renderers
  // above.
  auto& conn = *session.Database()->Conn();
  // The view has the three identifying columns the step expects, one column known to the catalogue
  // and one that is not. Both values of g are null, so it must vanish from the result, while f
  // must give two rows.
  ASSERT_EQ(conn.Exec(Context::Background(),
                      "CREATE VIEW mixed AS SELECT * FROM (VALUES ('f', '1', 'libf.so', 2.5, 6.0), ('g', '2', 'libf.so', "
                      "NULL, NULL)) AS t(\"Function\", \"symbol_id\", \"Image\", \"No Such Measurement\", \"SPE Sample "
                      "Count\")"),
            nullptr);
  ASSERT_EQ(createFinalTable(conn, "mixed", "ref_measurements", "symbols", "images", "mixed_drilldown", false), nullptr);
  // The left join keeps the row whose measurement id is null, and NULLS FIRST puts it ahead. Both
  // rows have tree id 1 as they belong to one function.
  EXPECT_EQ(Query(session, "SELECT d.call_tree_id, d.symbol_id, m.identifier, d.measurement_value FROM mixed_drilldown d "
                           "LEFT JOIN ref_measurements m USING (measurement_id) ORDER BY 3 NULLS FIRST"),
            (Table{{"1", "1", "NULL", "2.5"}, {"1", "1", "spe.samples.count", "6.0"}}));
}

// The SPE functions CSV as the analyser's CSV functions printer writes it:
// titles of group and name, integer and fractional cells, empty cells, the
// "unknown" uid of a function without symbol.
std::string AnalyserSPECSV() {
  namespace report = corlith::analysis::report;
  namespace profile = corlith::analysis::profile;
  // The helper lambdas work on this vector by reference, and the cell function looks titles up in
  // it by index, so it must be complete before the table is printed.
  std::vector<report::column_properties_t> columns;
  auto column = [&](const std::string& group, const std::string& title) {
    report::column_properties_t c;
    c.group_name = group;
    c.title = title;
    columns.push_back(c);
  };
  column("Basic", "Samples");
  column("Load/Store", "Load Operations");
  column("Load/Store", "Store Operations");
  for (const auto& l : kLevels) column("Load Source", "Loads: " + l);
  for (const auto& l : kLevels) column("Load Source", "Load Cost: " + l);
  column("TLB", "Access");
  column("TLB", "Walk");
  column("TLB", "Walk Cost");
  // uid 10 main: 1000 loads, half at L1C (4 cycles), half at DRAM (17);
  // 200 TLB accesses, 50 walks of 30.25 cycles. uid 11 work: 100 loads at
  // L1C, no TLB accesses. The unknown function: 10 loads at L1C (5 cycles).
  const std::vector<profile::global_symbol_uid_t> uids = {profile::global_symbol_uid_t{10},
                                                          profile::global_symbol_uid_t{11},
                                                          profile::global_symbol_uid_t::unknown};
  // Cells are chosen by full title and not by position, so the columns above can be reordered
  // freely. Titles without a rule, such as the loads of L2C, reach the end and give an empty cell.
  // The checks against 0 treat the unknown uid as the value zero.
  auto cell = [&](profile::global_symbol_uid_t uid, uint64_t c) -> report::cell_value_t {
    const std::string& t = columns[c].group_name + ": " + columns[c].title;
    const uint64_t u = static_cast<uint64_t>(uid);
    if (t == "Basic: Samples") return report::cell_value_t(int64_t(u == 10 ? 900 : u == 11 ? 50 : 5));
    if (t == "Load/Store: Load Operations") return report::cell_value_t(int64_t(u == 10 ? 1000 : u == 11 ? 100 : 10));
    if (t == "Load/Store: Store Operations") return report::cell_value_t(int64_t(u == 10 ? 250 : 0));
    if (t == "Load Source: Loads: L1C") return report::cell_value_t(int64_t(u == 10 ? 500 : u == 11 ? 100 : 10));
    if (t == "Load Source: Loads: DRAM" && u == 10) return report::cell_value_t(int64_t(500));
    if (t == "Load Source: Load Cost: L1C") return report::cell_value_t(u == 0 ? 5.0 : 4.0);
    if (t == "Load Source: Load Cost: DRAM" && u == 10) return report::cell_value_t(17.0);
    if (t == "TLB: Access") return report::cell_value_t(int64_t(u == 10 ? 200 : 0));
    if (t == "TLB: Walk" && u == 10) return report::cell_value_t(int64_t(50));
    if (t == "TLB: Walk Cost" && u == 10) return report::cell_value_t(30.25);
    return report::cell_value_t();
  };
  // The unknown function has neither name nor image here; the flat views show it as "<Unknown
  // code>" in "<Unknown image>".
  auto symbol = [](profile::global_symbol_uid_t uid) {
    report::symbol_info_t info;
    info.uid = uid;
    const uint64_t u = static_cast<uint64_t>(uid);
    info.image_name = u == 0 ? "" : "libapp.so";
    info.name = u == 10 ? "main" : u == 11 ? "work" : "";
    return info;
  };
  report::functions_table_t table{uids, columns, cell, symbol};
  std::ostringstream out;
  // The predicate accepts every row, so the function without a symbol is printed as well.
  report::csv_functions_printer_t printer(out, [](uint64_t) { return true; }, false);
  printer.print(table);
  return out.str();
}

// Both SPE renderers over the analyser's CSV, with the symbol file and
// without it.
TEST_F(SPEFixture, AnalyserWrittenCSVWithAndWithoutSymbolFile) {
  const std::string csv = AnalyserSPECSV();
  // The analyser quotes its titles, unlike the hand-made text of the other tests, so this run also
  // covers quoted headers. The check guards that premise.
  ASSERT_TRUE(csv.starts_with("\"Basic: Samples\",\"Load/Store: Load Operations\"")) << csv;
  const std::string symbols = "[" + testing::Symbol(10, "main", 1, "libapp.so") + "," +
                              testing::Symbol(11, "work", 1, "libapp.so") + "]";
  // The same CSV must give the same flat views whether functions are matched by uid or by name and
  // image; only the symbols of the drilldowns may differ.
  for (bool spe_symbols : {true, false}) {
    SCOPED_TRACE(spe_symbols ? "symbols-spe.json" : "name matching");
    auto run = MakeRun({SPECSV(csv), spe_symbols ? SPESymbols(symbols) : testing::SymbolsJSON(symbols)});
    const std::string inputs = testing::ProfileInputs(1, false);
    // Both SPE renderers read the symbol tables of the first one. The TLB renderer comes last, so
    // its tables are the ones with the suffix "_1".
    auto s = Start({run}, {{"CorlithVavuzizSymbols", std::string("sym"),
                            spe_symbols ? R"({"symbols":"symbols-spe.json"})" : "{}"},
                           {"LatencyBreakdown", std::string("lb"), "{" + inputs + "}"},
                           {"TLBWalkScore", std::string("tlb"), "{" + inputs + "}"}});
    ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
    ASSERT_EQ(s.Statuses.size(), 3u);
    for (const auto& st : s.Statuses) ASSERT_EQ(st, nullptr) << errors::TextOf(st);
    auto& session = *s.Session;
    // The best level 1 cost of the run is 4. main has 0.5 * 4 + 0.5 * 17 = 10.5 and scores 6.5 *
    // 1000 = 6500; the unknown function has (5 - 4) * 10 = 10 and so ranks above work, which
    // already runs at the ideal and scores 0.
    EXPECT_EQ(Query(session, "SELECT \"Function\", \"Image\", \"L1C % Loads\", \"DRAM Avg Latency\", \"Avg. E Latency "
                             "Load\", \"Load % Instructions\", \"Potential Improvement (cyc)\" FROM flat_table"),
              (Table{{"main", "libapp.so", "50.0", "17.0", "10.5", "80.0", "6500.0"},
                     {"<Unknown code>", "<Unknown image>", "100.0", "NULL", "5.0", "100.0", "10.0"},
                     {"work", "libapp.so", "100.0", "NULL", "4.0", "100.0", "0.0"}}));
    // work and the unknown function have zero TLB accesses and do not appear at all. For main, 50
    // walks of 200 accesses are 25 %, and 50 * 30.25 = 1512.5 is shown as 1513.
    EXPECT_EQ(Query(session, "SELECT \"Function\", \"TLB Accesses\", \"TLB Walks\", \"% TLB Walks\", \"TLB Walk Avg. "
                             "Latency\", \"TLB Walk Score\" FROM flat_table_1"),
              (Table{{"main", "200", "50", "25.0", "30.25", "1513.0"}}));
    // Both drilldowns find main and work; the function without symbol has
    // a symbol only when the renderer added it by name.
    for (const std::string t : {"drilldown", "drilldown_1"}) {
      // main fills all twelve latency columns. The other two lack the three DRAM columns that need
      // a DRAM cost, which leaves nine. In the TLB drilldown main is alone with its five values.
      const Table want = t == "drilldown_1" ? Table{{"main", "5"}}
                         : spe_symbols      ? Table{{"main", "12"}, {"work", "9"}, {"NULL", "9"}}
                                            : Table{{"<Unknown code>", "9"}, {"main", "12"}, {"work", "9"}};
      EXPECT_EQ(Query(session, "SELECT s.name, count(*) FROM " + t +
                                   " d LEFT JOIN symbols s USING (symbol_id) GROUP BY ALL ORDER BY 1 NULLS LAST"),
                want)
          << t;
    }
  }
}

// 200 accesses, 50 walks at 30.25 cycles: 25 %, score 1512.5 rounded away
// from zero.
TEST_F(SPEFixture, TLBWalkScoreViewDrilldownAndMeasurements) {
  // Each function covers one case. f is the plain one, g has walks but no accesses and is left
  // out, h has an empty walk cell that reads as 0, and k reaches the same score as f in another
  // way: 10 * 151.25 = 50 * 30.25 = 1512.5.
  std::vector<SPEFunction> fs = {
      {"f", "libf.so", "1", "9", "", "", {}, "200", "50", "30.25"},
      {"g", "libf.so", "2", "9", "", "", {}, "0", "5", "10"},
      {"h", "libf.so", "3", "9", "", "", {}, "40", "", "12"},
      {"k", "libf.so", "4", "9", "", "", {}, "10", "10", "151.25"},
  };
  auto run = MakeRun({SPECSV(SPECSVText(fs)), SPESymbols(kSymbols)});
  auto s = StartSPE({run}, "TLBWalkScore");
  ASSERT_EQ(SPEStatus(s), "");
  auto& session = *s.Session;
  // f and k score 1512.5 alike; k's higher walk cost puts it first.
  EXPECT_EQ(Query(session, "SELECT * FROM flat_table"),
            (Table{{"k", "4", "libf.so", "10", "10", "100.0", "151.25", "1513.0"},
                   {"f", "1", "libf.so", "200", "50", "25.0", "30.25", "1513.0"},
                   {"h", "3", "libf.so", "40", "0", "0.0", "12.0", "NULL"}}));
  // g gives no rows, as it is not in the view. h gives four and not five: its zero walks and zero
  // percent are values, but its score is null and makes no row.
  EXPECT_EQ(Query(session, "SELECT s.name, m.name, d.measurement_value FROM drilldown d JOIN symbols s USING (symbol_id) "
                           "JOIN drilldown_measurements m USING (measurement_id) WHERE s.name IN ('g', 'h') ORDER BY 2"),
            (Table{{"h", "% TLB Walks", "0.0"},
                   {"h", "TLB Accesses", "40.0"},
                   {"h", "TLB Walk Avg. Latency", "12.0"},
                   {"h", "TLB Walks", "0.0"}}));
  std::vector<std::string> order;
  // The order is compared exactly, unlike in the table query below, which sorts by identifier.
  for (const auto& spec : genTLBWalkScoreMeasurementSpecs("drilldown", std::nullopt)) order.push_back(spec.Identifier);
  EXPECT_EQ(order, (std::vector<std::string>{"tlb.walk.average_latency", "tlb.walk.percent", "tlb.access.count",
                                             "tlb.walk.count", "tlb.walk.score"}));
  EXPECT_EQ(Query(session, "SELECT identifier, name, units FROM drilldown_measurements ORDER BY identifier"),
            (Table{{"tlb.access.count", "TLB Accesses", "number"},
                   {"tlb.walk.average_latency", "TLB Walk Avg. Latency", "cycles"},
                   {"tlb.walk.count", "TLB Walks", "number"},
                   {"tlb.walk.percent", "% TLB Walks", "percent"},
                   {"tlb.walk.score", "TLB Walk Score", "cycles"}}));
  EXPECT_EQ(Query(session, "SELECT DISTINCT t.tag FROM ref_measurement_tags t ORDER BY 1"),
            (Table{{"category:memory-access"}, {"kind:metric"}, {"source:tlb-walk-score"}}));
  // The walk column is stored as an integer although h's cell in it is empty, and Describe lists
  // it first although it stands near the end of the CSV.
  EXPECT_EQ(Describe(session, "cr_collect_functions_spe_csv")[0], (std::vector<std::string>{"TLB: Walk", "BIGINT"}));
}

TEST_F(SPEFixture, TLBWalkScoreNeedsTheWalkColumn) {
  // The walk cost is still there, so the missing walk count is the only difference from a usable
  // table.
  auto run = MakeRun({SPECSV(SPECSVText({{"f", "libf.so", "1", "9", "", "", {}, "200", "", "30.25"}}, false)),
                      SPESymbols(kSymbols)});
  auto s = StartSPE({run}, "TLBWalkScore");
  // The missing column is noticed while the CSV is loaded and not later in the view. Only the
  // start of the message is compared, since the rest is the underlying error's text.
  EXPECT_TRUE(SPEStatus(s).starts_with("failed to load CSV into DuckDB: ")) << SPEStatus(s);
}

}  // namespace
}  // namespace lumetra::renderimpls
