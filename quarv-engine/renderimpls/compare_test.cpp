// The two-run comparisons over real runs: flat and call-tree drilldowns of
// the profile renderers, latency-breakdown drilldowns and flat tables of the
// CSV renderer, compared in one session after the renderers that make them.
#include <gtest/gtest.h>

#include "quarv-engine/renderimpls/profile_fixture.h"
#include "quarv-engine/renderimpls/registry.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

// The data_source list of one input: `n` outputs of a renderer, or names.
std::string Refs(const std::string& renderer, const std::string& output, size_t n) {
  std::string list;
  // The content index alternates between the two runs, so n = 2 gives one reference for each run
  // and n = 3 gives 0, 1, 0. The third reference exists only to make the count wrong.
  for (size_t i = 0; i < n; ++i)
    list += std::string(i ? "," : "") + R"j({"renderer_id":")j" + renderer + R"j(","output":")j" + output +
            R"j(","content_index":)j" + std::to_string(i % 2) + "}";
  return "[" + list + "]";
}

// Builds a single JSON member without outer braces, so that StartCompare can place it behind other
// configuration members in one object.
std::string ComparisonInputs(const std::string& drilldowns, const std::string& symbols, const std::string& images) {
  return R"j("data_source":{"tables":{"drilldown":)j" + drilldowns + R"j(,"symbols":)j" + symbols +
         R"j(,"images":)j" + images + "}}";
}

// The defaults "p" and "sym" are the renderer ids that StartCompare assigns to the drilldown
// producer and the symbols renderer. Changing an id there breaks the references made here.
std::string TwoRunInputs(const std::string& producer = "p", const std::string& output = "drilldown") {
  return ComparisonInputs(Refs(producer, output, 2), Refs("sym", "symbols", 2), Refs("sym", "images", 2));
}

// Symbols 4 and 5 differ only in their id. A match by name and image therefore can't tell them
// apart, which is what the dup cases of the flat comparison rest on.
const std::string kFlatSymbols =
    "[" + testing::Symbol(1, "f", 7, "libf.so") + "," + testing::Symbol(2, "g", 7, "libf.so") + "," +
    testing::Symbol(3, "h", 7, "libf.so") + "," + testing::Symbol(4, "dup", 7, "libf.so") + "," +
    testing::Symbol(5, "dup", 7, "libf.so") + "]";

// f grows from 6 to 9; g from 0 to 3; h has only Stalls in the base and only
// Ticks in the compared run; a function without symbol in both; dup is
// held under two nodes in the base run.
const std::string kBaseCSV =
    "Ticks,Stalls,uid,image,symbol,inlined from\n"
    "6,1,1,libf.so,f,\n"
    "0,,2,libf.so,g,\n"
    ",2,3,libf.so,h,\n"
    "1,,unknown,[unknown],anon,\n"
    "2,,4,libf.so,dup,\n"
    "3,,5,libf.so,dup,\n";
// Seen against the base, uid 5 is missing, so dup has one row here and two there, and h has moved
// from Stalls to Ticks. The row without a known symbol is the same in both.
const std::string kComparedCSV =
    "Ticks,Stalls,uid,image,symbol,inlined from\n"
    "9,1,1,libf.so,f,\n"
    "3,,2,libf.so,g,\n"
    "4,,3,libf.so,h,\n"
    "1,,unknown,[unknown],anon,\n"
    "7,,4,libf.so,dup,\n";

// Both runs get the same symbol list, so differences between them come from the CSV alone. Symbol
// 5 is still listed in the compared run although no row uses it.
std::vector<File> FlatRun(const std::string& csv) {
  std::vector<File> files = testing::TargetInfo();
  files.push_back(testing::FlatCSV(csv));
  files.push_back(testing::SymbolsJSON(kFlatSymbols));
  return files;
}

class CompareTest : public testing::ProfileFixture {
 protected:
  // Target information, symbols, the producer of the drilldowns, then the
  // comparison with `config` (members without braces) and `inputs`.
  render::RenderSessionStart StartCompare(const std::vector<run::RunID>& runs, const std::string& producer,
                                          const std::string& producer_config, const std::string& renderer,
                                          const std::string& config, const std::string& inputs) {
    // The order matters: the comparison reads tables that the earlier renderers write, and
    // LastStatus takes the last status as the comparison's. The comma is added only when `config`
    // has members, as an empty one would otherwise leave "{,".
    return Start(runs, {{"TargetInfoRenderer", std::string("ti"), "{}"},
                        {"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                        {producer, std::string("p"), producer_config},
                        {renderer, std::string("cmp"), "{" + config + (config.empty() ? "" : ",") + inputs + "}"}});
  }
  // Gives the comparison's error text, or an empty string on success. A failure to start or in an
  // earlier renderer is reported with its own prefix, so a broken producer can't pass for the
  // comparison error a test expects.
  static std::string LastStatus(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    // Written as i + 1 < size so that an empty list does not wrap the unsigned subtraction. Index
    // 0 is the target information, 1 the symbols and 2 the producer.
    for (size_t i = 0; i + 1 < s.Statuses.size(); ++i)
      if (s.Statuses[i]) return "renderer " + std::to_string(i) + ": " + errors::TextOf(s.Statuses[i]);
    return s.Statuses.back() ? testing::WithoutPrefix(errors::TextOf(s.Statuses.back())) : "";
  }
  render::RenderSessionStart StartFlatCompare(const std::vector<run::RunID>& runs, const std::string& config,
                                              const std::string& inputs = TwoRunInputs()) {
    // The profile inputs follow the number of runs, while the comparison inputs default to exactly
    // two tables per port.
    return StartCompare(runs, "CorlithVavuzizFlatFunctions2", "{" + testing::ProfileInputs(runs.size()) + "}",
                        "CompareDrilldownFlat", config, inputs);
  }
};

// Function, measurement and both sides' values of the delta table.
const char* kFlatDelta =
    "SELECT COALESCE(s1.name, s2.name, '-') AS fn, m.name AS measurement, d.measurement_value_1, d.measurement_value_2, "
    "d.delta_value, d.delta_percentage FROM drilldown_delta d LEFT JOIN symbols s1 ON s1.symbol_id = d.symbol_id_1 "
    "LEFT JOIN symbols_1 s2 ON s2.symbol_id = d.symbol_id_2 JOIN drilldown_measurements m USING (measurement_id) "
    "ORDER BY ALL";

// The delta is compared minus base and the percentage is taken of the base: f goes from 6 to 9, so
// 3 and 3 / 6 = 50 %. For g the base is 0, which leaves the percentage NULL although the delta 3
// is known. A value missing on one side leaves both NULL. Empty cells, such as the Stalls of g,
// give no row at all.
TEST_F(CompareTest, FlatDeltaMatchesFunctionsByNameAndImage) {
  auto a = MakeRun(FlatRun(kBaseCSV));
  auto b = MakeRun(FlatRun(kComparedCSV));
  // An empty configuration leaves the aggregation of duplicates off.
  auto s = StartFlatCompare({a, b}, "");
  ASSERT_EQ(LastStatus(s), "");
  auto& session = *s.Session;
  // Without aggregation each dup node of the base run pairs with the one of
  // the compared run; the nameless function (no image) never matches.
  EXPECT_EQ(Query(session, kFlatDelta),
            (Table{{"-", "Ticks (self)", "1.0", "NULL", "NULL", "NULL"},
                   {"-", "Ticks (self)", "NULL", "1.0", "NULL", "NULL"},
                   {"dup", "Ticks (self)", "2.0", "7.0", "5.0", "250.0"},
                   {"dup", "Ticks (self)", "3.0", "7.0", "4.0", "133.33333333333334"},
                   {"f", "Stalls (self)", "1.0", "1.0", "0.0", "0.0"},
                   {"f", "Ticks (self)", "6.0", "9.0", "3.0", "50.0"},
                   {"g", "Ticks (self)", "0.0", "3.0", "3.0", "NULL"},
                   {"h", "Stalls (self)", "2.0", "NULL", "NULL", "NULL"},
                   {"h", "Ticks (self)", "NULL", "4.0", "NULL", "NULL"}}));
  // h's Ticks exist only in the compared run: its base symbol and node come
  // from the base run's other rows of h; and the other way round.
  EXPECT_EQ(Query(session, "SELECT d.symbol_id_1, d.call_tree_id_1 = (SELECT DISTINCT call_tree_id FROM drilldown WHERE "
                           "symbol_id = 3), d.symbol_id_2, d.call_tree_id_2 = (SELECT DISTINCT call_tree_id FROM drilldown_1 "
                           "WHERE symbol_id = 3) FROM drilldown_delta d WHERE d.symbol_id_1 = 3 OR d.symbol_id_2 = 3 ORDER BY "
                           "d.measurement_value_1 NULLS FIRST"),
            (Table{{"3", "true", "3", "true"}, {"3", "true", "3", "true"}}));
  // Only the compared run's nameless row lacks both base ids. The compared-only Ticks row of h
  // does not count here, because its base ids are filled in from the other rows of h.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM drilldown_delta WHERE symbol_id_1 IS NULL AND call_tree_id_1 IS NULL"),
            (Table{{"1"}}));
  EXPECT_EQ(Describe(session, "drilldown_delta")[0], (std::vector<std::string>{"measurement_id", "INTEGER"}));
  // Entries are collected by name instead of looked up once, so a second entry of the same name
  // would fail the comparison as well.
  Table delta;
  for (auto& e : Entries(session))
    if (e[0] == "drilldown_delta") delta.push_back(e);
  EXPECT_EQ(delta, (Table{{"drilldown_delta", "drilldown_delta:0.2.4", a.Value + "," + b.Value, "ready"}}));
}

// The base run of the comparison is the first table of the inputs, and the
// delta table names its runs in that order.
TEST_F(CompareTest, FlatDeltaFollowsTheInputOrder) {
  auto a = MakeRun(FlatRun(kBaseCSV));
  auto b = MakeRun(FlatRun(kComparedCSV));
  // All three ports are reversed together. Tables are paired by position, so turning only the
  // drilldowns round would join them with the symbols and images of the other run.
  const std::string reversed = R"j([{"renderer_id":"p","output":"drilldown","content_index":1},)j"
                               R"j({"renderer_id":"p","output":"drilldown","content_index":0}])j";
  const std::string symbols = R"j([{"renderer_id":"sym","output":"symbols","content_index":1},)j"
                              R"j({"renderer_id":"sym","output":"symbols","content_index":0}])j";
  const std::string images = R"j([{"renderer_id":"sym","output":"images","content_index":1},)j"
                             R"j({"renderer_id":"sym","output":"images","content_index":0}])j";
  auto s = StartFlatCompare({a, b}, "", ComparisonInputs(reversed, symbols, images));
  ASSERT_EQ(LastStatus(s), "");
  // Symbol 1 is f. With the inputs reversed its Ticks read 9 and then 6, and the delta changes
  // sign to -3, which shows that the input order decides the base and not the order of the runs in
  // the session.
  EXPECT_EQ(Query(*s.Session, "SELECT measurement_value_1, measurement_value_2, delta_value FROM drilldown_delta d JOIN "
                              "drilldown_measurements m USING (measurement_id) WHERE symbol_id_1 = 1 AND m.name = "
                              "'Ticks (self)'"),
            (Table{{"9.0", "6.0", "-3.0"}}));
  for (auto& e : Entries(*s.Session))
    if (e[0] == "drilldown_delta") {
      // The entry's run list follows the inputs too: b comes first although the session was
      // started with a first.
      EXPECT_EQ(e[2], b.Value + "," + a.Value);
    }
}

TEST_F(CompareTest, FlatDeltaWithAggregatedDuplicates) {
  auto a = MakeRun(FlatRun(kBaseCSV));
  auto b = MakeRun(FlatRun(kComparedCSV));
  // The same runs as in the test without aggregation, so the only difference in the results is the
  // merging of the two dup nodes.
  auto s = StartFlatCompare({a, b}, R"("aggregate_duplicate_symbols":true)");
  ASSERT_EQ(LastStatus(s), "");
  auto& session = *s.Session;
  Table entries;
  // The prefix is tested on the component type and also catches drilldown_measurements and
  // drilldown_delta. The expected list thereby fixes the order of registration: both aggregated
  // tables come before the delta table that is computed from them.
  for (auto& e : Entries(session))
    if (e[1].starts_with("drilldown")) entries.push_back({e[0], e[1], e[2]});
  EXPECT_EQ(entries, (Table{{"drilldown", "drilldown:0.2.4", a.Value},
                            {"drilldown_1", "drilldown:0.2.4", b.Value},
                            {"drilldown_measurements", "drilldown_measurements:2.1", a.Value + "," + b.Value},
                            {"drilldown_2", "drilldown:0.2.4", a.Value},
                            {"drilldown_3", "drilldown:0.2.4", b.Value},
                            {"drilldown_delta", "drilldown_delta:0.2.4", a.Value + "," + b.Value}}));
  // The two dup nodes of the base become one: the smaller node and symbol,
  // values 2 and 3 summed.
  EXPECT_EQ(Query(session, "SELECT a.call_tree_id = (SELECT min(call_tree_id) FROM drilldown WHERE symbol_id IN (4, 5)), "
                           "a.symbol_id, a.measurement_value FROM drilldown_2 a WHERE a.symbol_id IN (4, 5)"),
            (Table{{"true", "4", "5.0"}}));
  // One dup row is left where the plain comparison gives two: the base sum 2 + 3 = 5 against 7, a
  // delta of 2. The compared run has a single dup node, so its value is unchanged.
  EXPECT_EQ(Query(session, "SELECT measurement_value_1, measurement_value_2, delta_value FROM drilldown_delta WHERE "
                           "symbol_id_1 = 4"),
            (Table{{"5.0", "7.0", "2.0"}}));
  // Both aggregated tables must have the same columns and types.
  EXPECT_EQ(Describe(session, "drilldown_2"), (Describe(session, "drilldown_3")));
}

TEST_F(CompareTest, CollectionFailures) {
  auto a = MakeRun(FlatRun(kBaseCSV));
  auto b = MakeRun(FlatRun(kComparedCSV));
  // `want` is the whole message, compared for equality once LastStatus has removed the prefix.
  struct Case {
    std::string renderer, inputs, want;
  };
  // The cases follow the order of the checks, which is drilldowns, then symbols, then images. In
  // the second case only the symbols count is off, and in the third only the images count. Both
  // drilldown comparisons share the messages, so the cases are spread over the two.
  const std::vector<Case> cases = {
      // The drilldown count is checked before the other inputs, which are
      // wrong too here.
      {"CompareDrilldownFlat", ComparisonInputs(Refs("p", "drilldown", 3), Refs("sym", "symbols", 1), Refs("sym", "images", 2)),
       "expected exactly 2 drilldown tables, got 3"},
      {"CompareDrilldownCallStacks",
       ComparisonInputs(Refs("p", "drilldown", 2), Refs("sym", "symbols", 1), Refs("sym", "images", 2)),
       "expected exactly 2 symbols tables, got 1"},
      {"CompareDrilldownFlat", ComparisonInputs(Refs("p", "drilldown", 2), Refs("sym", "symbols", 2), Refs("sym", "images", 3)),
       "expected exactly 2 images tables, got 3"},
  };
  // A new session is started for each case, so entries left by one can't hide or cause a failure
  // in the next.
  for (const auto& c : cases) {
    auto s = StartCompare({a, b}, "CorlithVavuzizFlatFunctions2", "{" + testing::ProfileInputs(2) + "}", c.renderer, "",
                          c.inputs);
    EXPECT_EQ(LastStatus(s), c.want) << c.inputs;
    // After a refused input no entry may carry the comparison's identity. An entry registered
    // before the counts are checked would show up here.
    if (s.Session) {
      for (const auto& e : s.Session->Manifest().Entries()) EXPECT_NE(e.Info().RendererIdentity().Name, c.renderer);
    }
  }
  // A string where a boolean belongs makes the decoder fail. Only the start of the message is
  // compared, since it goes on with the full configuration text and the decoder's own error.
  auto bad = StartFlatCompare({a, b}, R"("aggregate_duplicate_symbols":"yes")");
  EXPECT_TRUE(LastStatus(bad).starts_with("failed to parse config '")) << LastStatus(bad);
}

// A drilldown of another schema version is refused even though its
// component type name fits the port.
TEST_F(CompareTest, WrongDrilldownVersion) {
  auto a = MakeRun(FlatRun(kBaseCSV));
  auto b = MakeRun(FlatRun(kComparedCSV));
  // The first pass must succeed, so that the tables used below exist. It also covers references by
  // table name, which the other tests of this fixture make by renderer id and output.
  auto s = StartCompare({a, b}, "CorlithVavuzizFlatFunctions2", "{" + testing::ProfileInputs(2) + "}", "CompareDrilldownFlat",
                        "", ComparisonInputs(R"j([{"name":"drilldown"},{"name":"drilldown_1"}])j", Refs("sym", "symbols", 2),
                                             Refs("sym", "images", 2)));
  ASSERT_EQ(LastStatus(s), "");
  auto& m = s.Session->Manifest();
  auto drilldown = m.GetEntry("drilldown");
  ASSERT_TRUE(drilldown.ok());
  // An older writer's entry under the same type name.
  render::ManifestEntryInfo old(cdf::ComponentType{"drilldown", "0.2.3"}, drilldown->Info().RendererIdentity(),
                                drilldown->Info().AssociatedContent(), false);
  // The new entry gets a name of its own, and this test creates no table for it. The refusal is
  // therefore expected from the version in the manifest alone.
  const std::string name = m.AddEntry(old);
  // The renderer is driven by hand from here on, because the inputs name an entry that was added
  // after the session's renderers had run.
  auto r = registry_->NewRenderer("CompareDrilldownFlat");
  ASSERT_TRUE(r.ok());
  render::Config config;
  config.Identity.Name = "CompareDrilldownFlat";
  ASSERT_EQ((*r)->Configure(config), nullptr);
  // Only the base drilldown is the old one. The other five tables are those of the successful
  // pass, so the version is the one thing that can be refused.
  render::TableRefMap inputs = {{"drilldown", {{name}, {"drilldown_1"}}},
                                {"symbols", {{"symbols"}, {"symbols_1"}}},
                                {"images", {{"images"}, {"images_1"}}}};
  EXPECT_EQ(errors::TextOf((*r)->Initialize(*s.Session, inputs)),
            "wrong component schema version in component drilldown: 0.2.3; expected 0.2.4");
}

// Two latency breakdown drilldowns compared function by function.
TEST_F(CompareTest, LatencyBreakdownDrilldownsCompare) {
  // The header has three plain columns, eight load counts, eight load costs and the four columns
  // that identify the function. The data row below depends on this order.
  std::string header = "Basic: Samples,Load/Store: Load Operations,Load/Store: Store Operations";
  for (const char* l : {"L1C", "L2C", "LLC", "Peer", "Local Cluster", "Peer Cluster", "Remote", "DRAM"})
    header += std::string(",Load Source: Loads: ") + l;
  // The same eight names in the same order as the counts, so the cost of a source stands eight
  // columns after its count.
  for (const char* l : {"L1C", "L2C", "LLC", "Peer", "Local Cluster", "Peer Cluster", "Remote", "DRAM"})
    header += std::string(",Load Source: Load Cost: ") + l;
  header += ",uid,image,symbol,inlined from\n";
  // Makes a run that differs from another only in its sample count. Starting from FlatRun supplies
  // the target information and the symbol list that the row for f refers to.
  auto spe = [&](const std::string& samples) {
    std::vector<File> files = FlatRun(kBaseCSV);
    // The row has 10 load operations, 0 stores, 10 loads from L1C and an L1C cost of 4. The seven
    // cells after each L1C value are empty, one for each other source.
    files.push_back({std::string(testing::kOut) + "functions-capture-spe.csv", "cr-collect-functions-spe-csv", "1.1",
                     header + samples + ",10,0,10,,,,,,,,4,,,,,,,,1,libf.so,f,\n"});
    return files;
  };
  auto a = MakeRun(spe("100"));
  auto b = MakeRun(spe("150"));
  // This producer calls its drilldown output latency_breakdown, so the references must ask for
  // that name instead of the default "drilldown".
  auto s = StartCompare({a, b}, "LatencyBreakdown",
                        "{" + testing::ProfileInputs(2, false) + "}", "CompareDrilldownFlat", "", TwoRunInputs("p", "latency_breakdown"));
  ASSERT_EQ(LastStatus(s), "");
  // The sample count grows from 100 to 150, which is 50 %. The L1C latency is 4 in both runs and
  // must come out as a delta of 0 %, not as a missing row.
  EXPECT_EQ(Query(*s.Session, "SELECT m.name, d.measurement_value_1, d.measurement_value_2, d.delta_percentage FROM "
                              "drilldown_delta d JOIN drilldown_measurements m USING (measurement_id) WHERE m.name IN "
                              "('SPE Sample Count', 'L1C Avg Latency') ORDER BY 1"),
            (Table{{"L1C Avg Latency", "4.0", "4.0", "0.0"}, {"SPE Sample Count", "100.0", "150.0", "50.0"}}));
}

// ---- call stacks ----

std::string Node(int64_t id, int64_t sym, const std::string& children = "") {
  // `children` is JSON text already joined with commas. Nesting the calls builds the tree from the
  // leaves up, and a leaf gets an empty list.
  return R"j({"id":)j" + std::to_string(id) + R"j(,"symbol_id":)j" + std::to_string(sym) + R"j(,"children":[)j" + children +
         "]}";
}
std::string Metrics(const std::string& columns, const std::string& rows) {
  return R"j({"columns":[)j" + columns + R"j(],"rows":[)j" + rows + "]}";
}
std::string Col(const std::string& name) { return R"j({"name":")j" + name + R"j(","units":"sample_counter"})j"; }
// The values are matched to the columns by position. A JSON null is allowed and means that the
// frame has no value in that column.
std::string Row(int64_t id, const std::string& values) {
  return R"j({"call_frame_id":)j" + std::to_string(id) + R"j(,"column_data":[)j" + values + "]}";
}

// The ids 0 to 3 are known. Symbol 9 is left out on purpose: the trees below use it for a node
// whose symbol has neither name nor image.
const std::string kTreeSymbols = "[" + testing::Symbol(0, "[root]", 0, "") + "," + testing::Symbol(1, "main", 7, "app") +
                                 "," + testing::Symbol(2, "work", 7, "app") + "," + testing::Symbol(3, "idle", 7, "app") +
                                 "]";

// `total` and `self` go to separate files, and each brings its own columns. A run can therefore
// have a measurement in one of them and lack it in the other.
std::vector<File> TreeRun(const std::string& tree, const std::string& total, const std::string& self) {
  std::vector<File> files = testing::TargetInfo();
  files.push_back(testing::CallTreeJSON(tree));
  files.push_back(testing::SymbolsJSON(kTreeSymbols));
  files.push_back(testing::MetricsJSON("callpath_total_metrics.json", total));
  files.push_back(testing::MetricsJSON("callpath_self_metrics.json", self));
  files.push_back(testing::StateXML(2500000000));
  return files;
}

// An independent reference: root-to-node paths of symbol names (a nameless
// symbol stands for its own node), matched on path, node type and image;
// matched nodes pair their measurements, unmatched ones list theirs.
const char* kReference = R"SQL(
WITH RECURSIVE
n1 AS (SELECT DISTINCT d.call_tree_id AS id, d.call_tree_parent_id AS pid, d.node_type,
              COALESCE(NULLIF(s.name, ''), '#' || d.call_tree_id) AS nm,
              COALESCE(NULLIF(i.image_name, ''), '#' || d.call_tree_id) AS img
       FROM drilldown d LEFT JOIN symbols s USING (symbol_id) LEFT JOIN images i ON i.image_id = s.image_id),
n2 AS (SELECT DISTINCT d.call_tree_id AS id, d.call_tree_parent_id AS pid, d.node_type,
              COALESCE(NULLIF(s.name, ''), '#' || d.call_tree_id) AS nm,
              COALESCE(NULLIF(i.image_name, ''), '#' || d.call_tree_id) AS img
       FROM drilldown_1 d LEFT JOIN symbols_1 s USING (symbol_id) LEFT JOIN images_1 i ON i.image_id = s.image_id),
p1 AS (SELECT id, [nm] AS path, node_type, img FROM n1 WHERE pid = -1
       UNION ALL SELECT n.id, list_append(p.path, n.nm), n.node_type, n.img FROM n1 n JOIN p1 p ON n.pid = p.id),
p2 AS (SELECT id, [nm] AS path, node_type, img FROM n2 WHERE pid = -1
       UNION ALL SELECT n.id, list_append(p.path, n.nm), n.node_type, n.img FROM n2 n JOIN p2 p ON n.pid = p.id),
pairs AS (SELECT p1.id AS a, p2.id AS b FROM p1 FULL JOIN p2
          ON p1.path = p2.path AND p1.node_type = p2.node_type AND p1.img = p2.img),
keys AS (SELECT DISTINCT * FROM (
           SELECT a, b, x.measurement_id AS mid FROM pairs JOIN drilldown x ON x.call_tree_id = a WHERE b IS NOT NULL
           UNION ALL SELECT a, b, y.measurement_id FROM pairs JOIN drilldown_1 y ON y.call_tree_id = b WHERE a IS NOT NULL))
SELECT 0, a, b, mid,
       (SELECT measurement_value FROM drilldown WHERE call_tree_id = a AND measurement_id = mid),
       (SELECT measurement_value FROM drilldown_1 WHERE call_tree_id = b AND measurement_id = mid) FROM keys
UNION ALL SELECT 1, a, NULL, x.measurement_id, x.measurement_value, NULL
          FROM pairs JOIN drilldown x ON x.call_tree_id = a WHERE b IS NULL
UNION ALL SELECT 2, NULL, b, y.measurement_id, NULL, y.measurement_value
          FROM pairs JOIN drilldown_1 y ON y.call_tree_id = b WHERE a IS NULL
ORDER BY ALL
)SQL";

TEST_F(CompareTest, CallStackDeltaEqualsTheReferencePaths) {
  // Base: root 0 -> main 1 -> work 2, root -> an unknown symbol at node 3
  // and root -> idle 4. Compared: the same main -> work, the unknown symbol
  // at node 3 again, work directly under the root (another path) at 4, the
  // unknown symbol once more at 5, and no idle.
  const std::string base_tree = Node(0, 0, Node(1, 1, Node(2, 2)) + "," + Node(3, 9) + "," + Node(4, 3));
  const std::string compared_tree = Node(0, 0, Node(1, 1, Node(2, 2)) + "," + Node(3, 9) + "," + Node(4, 2) + "," + Node(5, 9));
  // Misses is given only in the total metrics of the base and only in the self metrics of the
  // compared run, so each of the two measurements is present on one side alone. The null of node 4
  // must not turn into a row.
  auto a = MakeRun(TreeRun(base_tree,
                           Metrics(Col("Ticks") + "," + Col("Misses"),
                                   Row(0, "10,4") + "," + Row(1, "8,3") + "," + Row(2, "5,0") + "," + Row(3, "1,1") + "," +
                                       Row(4, "1,null")),
                           Metrics(Col("Ticks"), Row(2, "5"))));
  // Nodes 3 and 5 both hang under the root with the unknown symbol 9, so only their ids tell them
  // apart.
  auto b = MakeRun(TreeRun(compared_tree,
                           Metrics(Col("Ticks"), Row(0, "20") + "," + Row(1, "12") + "," + Row(2, "6") + "," + Row(3, "3") +
                                                     "," + Row(4, "2") + "," + Row(5, "4")),
                           Metrics(Col("Ticks") + "," + Col("Misses"), Row(2, "6,2"))));
  auto s = StartCompare({a, b}, "CorlithVavuzizFunctionProfileRenderer2", "{" + testing::ProfileInputs(2) + "}",
                        "CompareDrilldownCallStacks", "", TwoRunInputs());
  ASSERT_EQ(LastStatus(s), "");
  auto& session = *s.Session;
  // The columns are in the order of the reference query and both sides use ORDER BY ALL, so the
  // two tables can be compared as they are, row by row.
  const Table got = Query(session,
                          "SELECT exclusivity, call_tree_id_1, call_tree_id_2, measurement_id, measurement_value_1, "
                          "measurement_value_2 FROM callstack_drilldown_delta ORDER BY ALL");
  EXPECT_EQ(got, Query(session, kReference));
  // Matched rows: nodes 0, 1 and 3 have total Ticks and Misses, which makes 6, and node 2 adds
  // these two and both self measurements, which makes 10. Base only: the Ticks of idle, as its
  // Misses are null. Compared only: the Ticks of nodes 4 and 5.
  EXPECT_EQ(Query(session, "SELECT exclusivity, count(*) FROM callstack_drilldown_delta GROUP BY ALL ORDER BY 1"),
            (Table{{"0", "10"}, {"1", "1"}, {"2", "2"}}));
  // The unknown symbol matches only the node of the same id.
  EXPECT_EQ(Query(session, "SELECT DISTINCT exclusivity, call_tree_id_1, call_tree_id_2 FROM callstack_drilldown_delta "
                           "WHERE 3 IN (call_tree_id_1, call_tree_id_2) OR call_tree_id_2 = 5 ORDER BY ALL"),
            (Table{{"0", "3", "3"}, {"2", "NULL", "5"}}));
  // Misses (total) of work only in the base: NULL compared value and deltas;
  // Misses (self) of work only in the compared run.
  EXPECT_EQ(Query(session, "SELECT m.name, d.measurement_value_1, d.measurement_value_2, d.delta_value, d.delta_percentage "
                           "FROM callstack_drilldown_delta d JOIN drilldown_measurements m USING (measurement_id) WHERE "
                           "d.call_tree_id_1 = 2 ORDER BY 1"),
            (Table{{"Misses (self)", "NULL", "2.0", "NULL", "NULL"},
                   {"Misses (total)", "0.0", "NULL", "NULL", "NULL"},
                   {"Ticks (self)", "5.0", "6.0", "1.0", "20.0"},
                   {"Ticks (total)", "5.0", "6.0", "1.0", "20.0"}}));
  // The row taken by LIMIT 1 does not matter: the four rows of node 2 differ in their measurements
  // but share parents, symbols and node type.
  EXPECT_EQ(Query(session, "SELECT call_tree_parent_id_1, call_tree_parent_id_2, symbol_id_1, symbol_id_2, node_type FROM "
                           "callstack_drilldown_delta WHERE call_tree_id_1 = 2 LIMIT 1"),
            (Table{{"1", "1", "2", "2", "function"}}));
  // Names and order of the columns are part of the expected schema, so a reordered column fails
  // here even when the values are right.
  std::vector<std::string> columns;
  for (auto& c : Describe(session, "callstack_drilldown_delta")) columns.push_back(c[0]);
  EXPECT_EQ(columns, (std::vector<std::string>{"exclusivity", "call_tree_id_1", "call_tree_parent_id_1", "call_tree_id_2",
                                               "call_tree_parent_id_2", "symbol_id_1", "symbol_id_2", "node_type",
                                               "measurement_value_1", "measurement_value_2", "measurement_id",
                                               "delta_value", "delta_percentage"}));
}


// ---- flat tables ----

namespace flat {

// Used both for the file put into each run and for the component the CSV renderer is told to read,
// so the two can't drift apart.
const std::string kPath = "data/table.csv";

class CompareFlatTableTest : public testing::RenderFixture {
 protected:
  // With n = 1 the only reference is to the first run's table, which suits a session of one run.
  static std::string Inputs(const std::string& renderer, const std::string& output, size_t n) {
    return R"j("data_source":{"tables":{"flat_tables":)j" + Refs(renderer, output, n) + "}}";
  }
  // The CSV renderer over both runs, then the comparison.
  render::RenderSessionStart StartCSV(const std::vector<run::RunID>& runs, const std::string& config, size_t tables = 2) {
    // Ids "csv" and "cmp" are fixed. Inputs refers to the first of them, and its output is also
    // called "csv".
    return Start(runs, {{"CSV", std::string("csv"), R"({"component":")" + kPath + "\"}"},
                        {"CompareFlatTable", std::string("cmp"),
                         "{" + config + (config.empty() ? "" : ",") + Inputs("csv", "csv", tables) + "}"}});
  }
  // The counterpart of LastStatus for a session of exactly two renderers. Any other number of
  // statuses is reported as text, so the indexing below stays in range.
  static std::string Second(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    if (s.Statuses.size() != 2) return "statuses: " + std::to_string(s.Statuses.size());
    if (s.Statuses[0]) return "first: " + errors::TextOf(s.Statuses[0]);
    return s.Statuses[1] ? testing::WithoutPrefix(errors::TextOf(s.Statuses[1])) : "";
  }
  // A comparison made by hand over two tables of the session, registered
  // with the given schema versions.
  std::string Direct(render::Session& session, const std::string& config, const std::string& create_a,
                     const std::string& create_b, const std::string& version_b = "1.0") {
    auto& m = session.Manifest();
    render::RendererIdentity id;
    id.Name = "test";
    // Both entries are added before the tables exist, because the manifest decides the names that
    // the tables are then created under. They belong to no run, so this path checks the comparison
    // itself and not how runs are passed on.
    const std::string a = m.AddEntry(render::NewManifestEntryInfo({"flat_table", "1.0"}, id, {}, false));
    const std::string b = m.AddEntry(render::NewManifestEntryInfo({"flat_table", version_b}, id, {}, false));
    auto& conn = *session.Database()->Conn();
    // `create_a` and `create_b` are SELECT statements, so a test can set the exact column types,
    // which a CSV file doesn't let it do.
    EXPECT_EQ(conn.Exec(Context::Background(), "CREATE TABLE \"" + a + "\" AS " + create_a), nullptr);
    EXPECT_EQ(conn.Exec(Context::Background(), "CREATE TABLE \"" + b + "\" AS " + create_b), nullptr);
    auto r = registry_->NewRenderer("CompareFlatTable");
    EXPECT_TRUE(r.ok());
    render::Config c;
    c.Identity.Name = "CompareFlatTable";
    c.JSON = config;
    // The prefix keeps a configuration error apart from one raised by Initialize. An empty return
    // value means that both steps succeeded.
    if (Error err = (*r)->Configure(c)) return "configure: " + errors::TextOf(err);
    render::TableRefMap inputs = {{"flat_tables", {{a}, {b}}}};
    Error err = (*r)->Initialize(session, inputs);
    return err ? errors::TextOf(err) : "";
  }
};

// The doubled quotes make a column named a"b, which shows whether column names are quoted properly
// in the generated SQL. The last row has no id, and row 3 has no value in that column.
const std::string kBase =
    "id,kind,count,\"a\"\"b\",label\n"
    "1,x,10,2,one\n"
    "2,x,0,4,two\n"
    "3,y,5,,three\n"
    ",z,7,1,nullid\n";
// Ids 1 and 2 are in both tables, with a changed label for 2. Id 3 is only in the base and id 4
// only here. The row without an id has a partner that looks alike but must not be joined to it.
const std::string kCompared =
    "id,kind,count,\"a\"\"b\",label\n"
    "1,x,15,3,one\n"
    "2,x,6,4,two-b\n"
    "4,y,1,1,four\n"
    ",z,8,1,nullid\n";

TEST_F(CompareFlatTableTest, RowsOfBothTablesWithDifferences) {
  auto a = MakeRun({{kPath, "file", "1.0", kBase}});
  auto b = MakeRun({{kPath, "file", "1.0", kCompared}});
  auto s = StartCSV({a, b}, R"("join_columns":["id"],"fixed_columns":["label"],"compare_columns":["count","a\"b"])");
  ASSERT_EQ(Second(s), "");
  auto& session = *s.Session;
  // The join column appears once and the fixed column once for each side. Each compared column
  // yields four: both values, the delta and the percentage. The groups keep the order of the
  // configuration.
  std::vector<std::string> columns;
  for (auto& c : Describe(session, "flat_table_2")) columns.push_back(c[0]);
  EXPECT_EQ(columns, (std::vector<std::string>{"exclusivity", "id", "label_1", "label_2", "count_1", "count_2",
                                               "count_delta", "count_delta_percentage", "a\"b_1", "a\"b_2", "a\"b_delta",
                                               "a\"b_delta_percentage"}));
  // A base 0 gives no percentage; rows without a key never match, and a
  // base row without one counts as the compared table's.
  EXPECT_EQ(Query(session, "SELECT * FROM flat_table_2 ORDER BY exclusivity, id NULLS LAST, label_1 NULLS LAST"),
            (Table{{"0", "1", "one", "one", "10", "15", "5", "50.0", "2", "3", "1", "50.0"},
                   {"0", "2", "two", "two-b", "0", "6", "6", "NULL", "4", "4", "0", "0.0"},
                   {"1", "3", "three", "NULL", "5", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
                   {"2", "4", "NULL", "four", "NULL", "1", "NULL", "NULL", "NULL", "1", "NULL", "NULL"},
                   {"2", "NULL", "nullid", "NULL", "7", "NULL", "NULL", "NULL", "1", "NULL", "NULL", "NULL"},
                   {"2", "NULL", "NULL", "nullid", "NULL", "8", "NULL", "NULL", "NULL", "1", "NULL", "NULL"}}));
  // The two CSV tables already hold flat_table and flat_table_1, so the comparison's output
  // becomes flat_table_2, although all three have the same component type.
  Table out;
  for (auto& e : Entries(session))
    if (e[0] == "flat_table_2") out.push_back(e);
  EXPECT_EQ(out, (Table{{"flat_table_2", "flat_table:1.0", a.Value + "," + b.Value, "ready"}}));
}

TEST_F(CompareFlatTableTest, ConfigurationAndInputFailures) {
  auto a = MakeRun({{kPath, "file", "1.0", kBase}});
  auto b = MakeRun({{kPath, "file", "1.0", kCompared}});
  // A missing join_columns list and an empty one give the same message. The last case has a string
  // in place of a list and fails earlier, in the decoder.
  const std::vector<std::pair<std::string, std::string>> configs = {
      {R"("compare_columns":["count"])", "join_columns cannot be empty in config"},
      {R"("join_columns":[],"compare_columns":["count"])", "join_columns cannot be empty in config"},
      {R"("join_columns":["id"])", "compare_columns cannot be empty in config"},
      {R"("join_columns":"id","compare_columns":["count"])", "failed to parse config '"},
  };
  // Only the start of the message is compared, because the decoder case continues with the
  // configuration text.
  for (const auto& [config, want] : configs) {
    auto s = StartCSV({a, b}, config);
    EXPECT_TRUE(Second(s).starts_with(want)) << config << ": " << Second(s);
  }
  // A valid configuration with a single table, so that the number of inputs is the only thing that
  // can be refused.
  EXPECT_EQ(Second(StartCSV({a}, R"("join_columns":["id"],"compare_columns":["count"])", 1)),
            "expected exactly 2 flat tables, got 1");
  // The comparison fails here as well, for want of a second table. Only the session it leaves
  // behind is needed, as a place for the tables that Direct creates.
  auto s = StartCSV({a}, R"("join_columns":["id"],"compare_columns":["count"])", 1);
  ASSERT_NE(s.Session, nullptr);
  // The columns would compare without trouble. Only the version 1.1 of the second entry is out of
  // line, and the message names both versions in input order.
  EXPECT_EQ(Direct(*s.Session, R"({"join_columns":["id"],"compare_columns":["n"]})", "SELECT 1 AS id, 2 AS n",
                   "SELECT 1 AS id, 3 AS n", "1.1"),
            "mismatched component schema versions: flat_table (1.0) vs flat_table (1.1)");
}

// "*": numeric columns of both tables spelled alike, without the join,
// fixed and ignored ones whatever their case, and without a DECIMAL of
// given precision.
TEST_F(CompareFlatTableTest, StarTakesCommonNumericColumns) {
  auto a = MakeRun({{kPath, "file", "1.0", kBase}});
  // Started for its session alone; with one table the comparison itself is refused.
  auto s = StartCSV({a}, R"("join_columns":["id"],"compare_columns":["count"])", 1);
  ASSERT_NE(s.Session, nullptr);
  auto& session = *s.Session;
  // Just keep and small are meant to survive the star. Mixed is spelled differently in the other
  // table, dec is a DECIMAL(18,3), skip is ignored, txt is not numeric, and only_base has no
  // partner.
  const std::string base = "SELECT 1 AS id, 2::BIGINT AS keep, 3::DOUBLE AS \"Mixed\", 4::DECIMAL(18,3) AS dec, "
                           "5 AS skip, 'x' AS txt, 6::UTINYINT AS small, 7 AS fixed, 8::FLOAT AS only_base";
  const std::string compared = "SELECT 1 AS id, 3::BIGINT AS keep, 4::DOUBLE AS mixed, 5::DECIMAL(18,3) AS dec, "
                               "6 AS skip, 'y' AS txt, 9::UTINYINT AS small, 8 AS fixed";
  // ID, FIXED and Skip are written in another case than the columns. If names were compared
  // exactly here, id, fixed and skip would be picked up by the star as numeric columns.
  ASSERT_EQ(Direct(session,
                   R"({"join_columns":["ID"],"fixed_columns":["FIXED"],"compare_columns":["*"],"ignore_columns":["Skip"]})",
                   base, compared),
            "");
  // The session already holds one CSV table and the two made by Direct, so the result is
  // flat_table_3.
  std::vector<std::string> columns;
  for (auto& c : Describe(session, "flat_table_3")) columns.push_back(c[0]);
  // The join column keeps its configured spelling.
  EXPECT_EQ(columns, (std::vector<std::string>{"exclusivity", "ID", "FIXED_1", "FIXED_2", "keep_1", "keep_2", "keep_delta",
                                               "keep_delta_percentage", "small_1", "small_2", "small_delta",
                                               "small_delta_percentage"}));
  // One joined row remains: keep goes from 2 to 3 and small from 6 to 9. The deltas 1 and 3 also
  // show that the unsigned type of small is handled.
  EXPECT_EQ(Query(session, "SELECT exclusivity, keep_delta, small_delta FROM flat_table_3"), (Table{{"0", "1", "3"}}));
}

// Two mesh average tables of the same mesh in two runs.
TEST_F(CompareFlatTableTest, MeshTables) {
  // Two nodes of one mesh report the same metric. The second is fixed at 10, so `value` alone
  // decides how the averages of two runs differ.
  auto mesh = [](const std::string& value) {
    return File{"tool/ostrel_analysis/0/ostrel-csv-data/ostrel0_meshA_1.csv", "ostrel-csv-data", "1.0",
                "run,time,level,stage,group,metric,node,nodeid,value,interrupted,units\n1,0,l,s,g,bw,n0,0," + value +
                    ",no,GB/s\n1,0,l,s,g,bw,n1,1,10,no,GB/s\n"};
  };
  auto a = MakeRun({mesh("20")});
  auto b = MakeRun({mesh("30")});
  // The component types are configured away from flat_table, both for the port's input and for the
  // output. The standard deviation is numeric too and has to be ignored by name, or the star would
  // add four columns for it.
  auto s = Start({a, b},
                 {{"OstrelCsvAverage", std::string("mesh"), "{}"},
                  {"CompareFlatTable", std::string("cmp"),
                   R"({"input_component_type":"ostrel_metrics","output_component_type":"ostrel_delta",)"
                   R"("join_columns":["mesh_id","group","metric"],"fixed_columns":["units"],"compare_columns":["*"],)"
                   R"("ignore_columns":["STDDEV_VALUE"],)" +
                       Inputs("mesh", "ostrel_average_table", 2) + "}"}});
  ASSERT_EQ(Second(s), "");
  // The averages are (20 + 10) / 2 = 15 and (30 + 10) / 2 = 20, a delta of 5 or 33.3 % of the
  // base. The second group holds the larger of the two values, 20 and 30, with a delta of 10 or 50
  // %.
  EXPECT_EQ(Query(*s.Session, "SELECT * FROM ostrel_delta"),
            (Table{{"0", "meshA", "g", "bw", "GB/s", "GB/s", "15.0", "20.0", "5.0", "33.333333333333336", "20.0", "30.0",
                    "10.0", "50.0"}}));
  Table out;
  // The output type given in the configuration also supplies the table name, and the entry names
  // both runs in input order.
  for (auto& e : Entries(*s.Session))
    if (e[0] == "ostrel_delta") out.push_back(e);
  EXPECT_EQ(out, (Table{{"ostrel_delta", "ostrel_delta:1.0", a.Value + "," + b.Value, "ready"}}));
}

}  // namespace flat

// ---- identities and ports ----

std::string Ports(const std::vector<render::PortSpec>& ports) {
  // Writes the ports as one line such as "symbols=symbols:1.0.0/run", joined by spaces. The order
  // of the ports is thereby checked along with their names, and a cardinality other than per run
  // shows as "/one".
  std::string out;
  for (const auto& p : ports)
    out += (out.empty() ? "" : " ") + p.Name + "=" + p.ComponentType.Name + ":" + p.ComponentType.SchemaVersion +
           (p.Cardinality == render::CardinalityPerRun ? "/run" : "/one");
  return out;
}

TEST(ComparisonRenderers, NamesVersionsAndPorts) {
  // `registry` is the name a renderer is created by, and `name` is the identity it is given and
  // must report. They differ for CacheSharing, whose identity is written with a space.
  struct Case {
    std::string registry, config, name, version, inputs, outputs;
  };
  // The input ports shared by the flat and the call-stack comparison.
  const std::string tables = "drilldown=drilldown:0.2.4/run symbols=symbols:1.0.0/run images=images:1.0.0/run";
  // CompareDrilldownFlat and CompareFlatTable appear twice because their ports depend on the
  // configuration: aggregation adds the aggregated_drilldown output, and the configured component
  // types replace flat_table on the input and output ports.
  const std::vector<Case> cases = {
      {"LatencyBreakdown", "{}", "LatencyBreakdown", "1.0", "symbols=symbols:1.0.0/run images=images:1.0.0/run",
       "latency_breakdown=drilldown:0.2.4/run latency_breakdown_flat=flat_table:1.0/run "
       "measurements=drilldown_measurements:2.1/run"},
      {"TLBWalkScore", "{}", "TLBWalkScore", "1.0", "symbols=symbols:1.0.0/run images=images:1.0.0/run",
       "tlb_walk_score=drilldown:0.2.4/run tlb_walk_score_flat=flat_table:1.0/run "
       "measurements=drilldown_measurements:2.1/run"},
      {"CacheSharing", "{}", "Cache Sharing", "1.0.0",
       "symbols=symbols:1.0.0/run images=images:1.0.0/run source_files=source_files:1.0.0/run",
       "cachelines_flat=flat_table:1.0.0/run drilldown=drilldown:0.2.4/run measurements=drilldown_measurements:2.1/run"},
      {"CompareDrilldownFlat", "", "CompareDrilldownFlat", "0.2.4", tables, "delta_flat=drilldown_delta:0.2.4/one"},
      {"CompareDrilldownFlat", R"({"aggregate_duplicate_symbols":true})", "CompareDrilldownFlat", "0.2.4", tables,
       "delta_flat=drilldown_delta:0.2.4/one aggregated_drilldown=drilldown:0.2.4/run"},
      {"CompareDrilldownCallStacks", "", "CompareDrilldownCallStacks", "0.2.4", tables,
       "delta=callstack_drilldown_delta:0.2.4/one"},
      {"CompareFlatTable", R"({"join_columns":["a"],"compare_columns":["b"]})", "CompareFlatTable", "1.0",
       "flat_tables=flat_table:1.0/run", "delta_flat_table=flat_table:1.0/one"},
      {"CompareFlatTable",
       R"({"input_component_type":"ostrel_metrics","output_component_type":"mesh_delta","join_columns":["a"],"compare_columns":["b"]})",
       "CompareFlatTable", "1.0", "flat_tables=ostrel_metrics:1.0/run", "delta_flat_table=mesh_delta:1.0/one"},
  };
  auto registry = NewRegistry();
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.registry + " " + c.config);
    auto r = registry->NewRenderer(c.registry);
    ASSERT_TRUE(r.ok());
    render::Config config;
    config.Identity.Name = c.name;
    config.JSON = c.config;
    // Configure has to come before the ports are read, as some of them are settled by it. The two
    // drilldown comparisons must accept empty configuration text as well.
    ASSERT_EQ((*r)->Configure(config), nullptr);
    EXPECT_EQ((*r)->Name(), c.name);
    EXPECT_EQ((*r)->Version(), c.version);
    EXPECT_EQ(Ports((*r)->GetInputSpec().Ports), c.inputs);
    EXPECT_EQ(Ports((*r)->GetOutputSpec().Ports), c.outputs);
  }
}
}  // namespace
}  // namespace lumetra::renderimpls
