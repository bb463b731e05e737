/*
 * Compares the drilldown tables of two runs by filling in SQL templates and running them in the
 * session. Both renderers collect the same inputs, a pair each of drilldown, symbol and image
 * tables, with the base run at index 0 and the compared run at index 1, so input order decides the
 * sign of every delta. Each registers its output in the manifest first and then creates the table
 * under the name it gets back. The flat renderer pairs rows by function, the call stack one by
 * path from the root. Configure must come before Initialize, since the stored config goes into the
 * manifest entries.
 */
#include "quarv-engine/renderimpls/comparedrilldown.h"

#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/util/text.h"

namespace lumetra::renderimpls {

namespace {

// Serves both as the version required of drilldown inputs and as the version stamped on the
// outputs. The Version() methods in the header repeat the literal, so a change here has to be made
// there too.
constexpr const char* kDrilldownVersion = "0.2.4";
constexpr const char* kTableVersion = "1.0.0";

// Table names are spliced into the SQL text rather than bound as parameters, so every name put
// into a template goes through here.
std::string q(const std::string& name) { return sqlDoubleQuoteString(name); }

// The port names must stay equal to the strings that CollectDrilldownTablesForComparisons looks
// up, because the tables are found by port name.
render::InputSpec comparisonInputs() {
  return {{outputPort("drilldown", render::CardinalityPerRun, "drilldown", kDrilldownVersion),
           outputPort("symbols", render::CardinalityPerRun, "symbols", kTableVersion),
           outputPort("images", render::CardinalityPerRun, "images", kTableVersion)}};
}

// Keeps the order of the references, so element 0 of the result is the base run's table and
// element 1 the compared run's.
Result<std::vector<TableData>> twoTables(const std::optional<render::TableRefMap>& inputs, const std::string& port,
                                         const std::string& version, render::Session& session) {
  const auto* refs = inputTables(inputs, port);
  if (refs == nullptr) return errors::New(port + " data source not found");
  if (refs->size() != 2)
    return errors::New("expected exactly 2 " + port + " tables, got " + std::to_string(refs->size()));
  return getTableData(version, session, *refs);
}

// Base runs come first, then the compared ones. Nothing is deduplicated, so a run present in both
// drilldowns is listed twice.
std::vector<run::RunID> deltaRuns(const ComparisonTables& t) {
  std::vector<run::RunID> runs = t.Drilldowns[0].RunIDs;
  runs.insert(runs.end(), t.Drilldowns[1].RunIDs.begin(), t.Drilldowns[1].RunIDs.end());
  return runs;
}

// One run's drilldown rows with their function key: the symbol name's hash
// and the image.
std::string functionRows(const std::string& drilldown, const std::string& symbols, const std::string& images,
                         const std::string& s, const std::string& i) {
  // Left joins keep drilldown rows that have no symbol or no image. A missing name is hashed as
  // the empty string, so the key's name part is never NULL and all nameless rows share one value,
  // while image_name stays NULL when no image is found. The s and i arguments are only table
  // aliases within this SELECT.
  return "SELECT t.*, CAST(hash(COALESCE(" + s + ".name, '')) AS VARCHAR) AS name, " + i + ".image_id, " + i +
         ".image_name FROM " + q(drilldown) + " AS t LEFT JOIN " + q(symbols) + " AS " + s + " ON t.symbol_id = " + s +
         ".symbol_id LEFT JOIN " + q(images) + " AS " + i + " ON " + s + ".image_id = " + i + ".image_id";
}

// Merges the nodes that share name, image and node type, then sums their values per measurement.
// Nodes 5 (parent 2) and 9 (parent 1) with values 30 and 12 become node 5, parent 1, value 42:
// each id is a separate minimum, so the pair need not occur in the input. GROUP BY puts NULL
// images in one group, which is why the join back uses IS NOT DISTINCT FROM; plain equality would
// drop those rows. The surviving symbol_id belongs to the group, so functionRows derives the same
// key from the result.
constexpr const char* kAggregate = R"SQL(
CREATE TABLE __RESULT__ AS
WITH joined AS (__JOINED__),
nodes AS (
  SELECT MIN(call_tree_id) AS call_tree_id, MIN(call_tree_parent_id) AS call_tree_parent_id, node_type,
         MIN(symbol_id) AS symbol_id, name, image_name
  FROM joined GROUP BY name, image_name, node_type
)
SELECT n.call_tree_id, n.call_tree_parent_id, n.node_type, SUM(j.measurement_value) AS measurement_value,
       j.measurement_id, n.symbol_id
FROM joined AS j JOIN nodes AS n
  ON j.name = n.name AND j.image_name IS NOT DISTINCT FROM n.image_name AND j.node_type = n.node_type
GROUP BY n.call_tree_id, n.call_tree_parent_id, n.node_type, j.measurement_id, n.symbol_id
)SQL";

// Rows pair on name, image and measurement; a row without a partner is kept with NULL for the
// other value and for the delta. If the function exists in the other run under another
// measurement, n1 or n2 still supplies its symbol and node ids. Their CASE gives NULL for rows
// that did pair, which keeps the lookup from matching there. Values 200 and 250 give a delta of 50
// and 25 percent; a base of 0 gives a NULL percentage. Unmerged nodes multiply: two in one run and
// three in the other make six rows for a shared measurement.
constexpr const char* kFlatDelta = R"SQL(
CREATE TABLE __RESULT__ AS
WITH t1 AS (__T1__), t2 AS (__T2__)
SELECT COALESCE (t1.measurement_id, t2.measurement_id) AS measurement_id,
       COALESCE(t1.node_type, t2.node_type) AS node_type,
       COALESCE(t1.symbol_id, n1.symbol_id) AS symbol_id_1,
       COALESCE(t2.symbol_id, n2.symbol_id) AS symbol_id_2,
       t1.measurement_value AS measurement_value_1,
       t2.measurement_value AS measurement_value_2,
       COALESCE(t1.call_tree_id, n1.call_tree_id) AS call_tree_id_1,
       COALESCE(t2.call_tree_id, n2.call_tree_id) AS call_tree_id_2,
       t2.measurement_value-t1.measurement_value AS delta_value,
       (CASE WHEN t1.measurement_value = 0 THEN NULL ELSE delta_value * 100 / t1.measurement_value END)
         AS delta_percentage
FROM t1 FULL OUTER JOIN t2
  ON t1.name = t2.name AND t1.image_name = t2.image_name AND t1.measurement_id = t2.measurement_id
LEFT JOIN (SELECT DISTINCT name, image_name, symbol_id, call_tree_id FROM t1) AS n1
  ON n1.name = CASE WHEN t1.call_tree_id IS NULL THEN t2.name END AND n1.image_name = t2.image_name
LEFT JOIN (SELECT DISTINCT name, image_name, symbol_id, call_tree_id FROM t2) AS n2
  ON n2.name = CASE WHEN t2.call_tree_id IS NULL THEN t1.name END AND n2.image_name = t1.image_name
)SQL";

// A node's path is the chain of its ancestors' names; it is carried as a
// hash chained from the root (the hash of the parent's path and the node's
// own name) rather than as the joined text, whose length grows with the
// depth: a call tree 1 000 frames deep would otherwise hold texts of tens of
// kilobytes per node.
constexpr const char* kCallStackDelta = R"SQL(
CREATE TABLE __DELTA_TABLE__ AS
WITH RECURSIVE
nodes1 AS (
  SELECT DISTINCT t.call_tree_id, t.call_tree_parent_id,
         CASE WHEN s1.name IS NULL OR s1.name = '' THEN '__empty_' || CAST(t.call_tree_id AS VARCHAR)
              ELSE CAST(hash(s1.name) AS VARCHAR) END AS name,
         t.symbol_id,
         CASE WHEN i1.image_name IS NULL OR i1.image_name = '' THEN '__noimg_' || CAST(t.call_tree_id AS VARCHAR)
              ELSE i1.image_name END AS image_name,
         t.node_type
  FROM __DRILLDOWN_TABLE_1__ AS t
  LEFT JOIN __SYMBOLS_TABLE_1__ AS s1 ON t.symbol_id = s1.symbol_id
  LEFT JOIN __IMAGES_TABLE_1__ AS i1 ON s1.image_id = i1.image_id
),
nodes2 AS (
  SELECT DISTINCT t.call_tree_id, t.call_tree_parent_id,
         CASE WHEN s2.name IS NULL OR s2.name = '' THEN '__empty_' || CAST(t.call_tree_id AS VARCHAR)
              ELSE CAST(hash(s2.name) AS VARCHAR) END AS name,
         t.symbol_id,
         CASE WHEN i2.image_name IS NULL OR i2.image_name = '' THEN '__noimg_' || CAST(t.call_tree_id AS VARCHAR)
              ELSE i2.image_name END AS image_name,
         t.node_type
  FROM __DRILLDOWN_TABLE_2__ AS t
  LEFT JOIN __SYMBOLS_TABLE_2__ AS s2 ON t.symbol_id = s2.symbol_id
  LEFT JOIN __IMAGES_TABLE_2__ AS i2 ON s2.image_id = i2.image_id
),
tree1 AS (
  SELECT call_tree_id, call_tree_parent_id, symbol_id, image_name, node_type, hash(COALESCE(name, 'empty')) AS path
  FROM nodes1 WHERE call_tree_parent_id = -1
  UNION ALL
  SELECT n.call_tree_id, n.call_tree_parent_id, n.symbol_id, n.image_name, n.node_type, hash(p.path, n.name)
  FROM nodes1 AS n JOIN tree1 AS p ON n.call_tree_parent_id = p.call_tree_id
),
tree2 AS (
  SELECT call_tree_id, call_tree_parent_id, symbol_id, image_name, node_type, hash(COALESCE(name, 'empty')) AS path
  FROM nodes2 WHERE call_tree_parent_id = -1
  UNION ALL
  SELECT n.call_tree_id, n.call_tree_parent_id, n.symbol_id, n.image_name, n.node_type, hash(p.path, n.name)
  FROM nodes2 AS n JOIN tree2 AS p ON n.call_tree_parent_id = p.call_tree_id
),
unified AS (
  SELECT t1.call_tree_id AS call_tree_id_1, t1.call_tree_parent_id AS call_tree_parent_id_1,
         t2.call_tree_id AS call_tree_id_2, t2.call_tree_parent_id AS call_tree_parent_id_2,
         t1.symbol_id AS symbol_id_1, t2.symbol_id AS symbol_id_2,
         COALESCE(t1.node_type, t2.node_type) AS node_type, COALESCE(t1.path, t2.path) AS path,
         CASE WHEN t1.call_tree_id IS NOT NULL AND t2.call_tree_id IS NOT NULL THEN 0
              WHEN t1.call_tree_id IS NOT NULL THEN 1 ELSE 2 END AS exclusivity
  FROM tree1 AS t1 FULL OUTER JOIN tree2 AS t2
    ON t1.path = t2.path AND t1.node_type = t2.node_type AND t1.image_name = t2.image_name
)
SELECT u.exclusivity, u.call_tree_id_1, u.call_tree_parent_id_1, u.call_tree_id_2, u.call_tree_parent_id_2,
       u.symbol_id_1, u.symbol_id_2, u.node_type, m1.measurement_value AS measurement_value_1,
       m2.measurement_value AS measurement_value_2, COALESCE(m1.measurement_id, m2.measurement_id) AS measurement_id,
       m2.measurement_value - m1.measurement_value AS delta_value,
       CASE WHEN m1.measurement_value <> 0
            THEN (m2.measurement_value - m1.measurement_value) * 100.0 / m1.measurement_value END AS delta_percentage
FROM unified AS u
LEFT JOIN __DRILLDOWN_TABLE_1__ AS m1 ON m1.call_tree_id = u.call_tree_id_1
LEFT JOIN __DRILLDOWN_TABLE_2__ AS m2 ON m2.call_tree_id = u.call_tree_id_2 AND m2.measurement_id = m1.measurement_id
WHERE u.exclusivity = 0
UNION ALL
SELECT u.exclusivity, u.call_tree_id_1, u.call_tree_parent_id_1, u.call_tree_id_2, u.call_tree_parent_id_2,
       u.symbol_id_1, u.symbol_id_2, u.node_type, NULL, m2.measurement_value, m2.measurement_id, NULL, NULL
FROM unified AS u
LEFT JOIN __DRILLDOWN_TABLE_2__ AS m2 ON m2.call_tree_id = u.call_tree_id_2
LEFT JOIN __DRILLDOWN_TABLE_1__ AS m1 ON m1.call_tree_id = u.call_tree_id_1 AND m1.measurement_id = m2.measurement_id
WHERE u.exclusivity = 0 AND m1.measurement_id IS NULL
UNION ALL
SELECT u.exclusivity, u.call_tree_id_1, u.call_tree_parent_id_1, u.call_tree_id_2, u.call_tree_parent_id_2,
       u.symbol_id_1, u.symbol_id_2, u.node_type, m1.measurement_value, m2.measurement_value,
       COALESCE(m1.measurement_id, m2.measurement_id), NULL, NULL
FROM unified AS u
LEFT JOIN __DRILLDOWN_TABLE_1__ AS m1 ON m1.call_tree_id = u.call_tree_id_1
LEFT JOIN __DRILLDOWN_TABLE_2__ AS m2 ON m2.call_tree_id = u.call_tree_id_2
WHERE u.exclusivity <> 0
)SQL";

}  // namespace

// Results follow the order of refs, which callers rely on when they index by run. The first
// failing reference ends the call and no partial list is returned; empty refs give an empty list.
Result<std::vector<TableData>> getTableData(const std::string& version, render::Session& session,
                                            const std::vector<render::TableRef>& refs) {
  std::vector<TableData> out;
  for (const auto& ref : refs) {
    auto entry = session.Manifest().GetEntry(ref.Name);
    if (!entry.ok()) return errors::Wrap("failed to get table entry " + ref.Name, entry.error());
    const auto& type = entry->Info().ComponentType();
    // The versions are compared as exact strings, so a newer patch level is rejected just like any
    // other difference.
    if (type.SchemaVersion != version)
      return errors::New("wrong component schema version in component " + type.Name + ": " + type.SchemaVersion +
                         "; expected " + version);
    out.push_back(TableData{entry->TableName(), entry->Info().AssociatedContent()});
  }
  return out;
}

// Only the drilldown version is chosen by the caller; symbols and images are held to
// kTableVersion.
Result<ComparisonTables> CollectDrilldownTablesForComparisons(const std::string& drilldown_version,
                                                              render::Session& session,
                                                              const std::optional<render::TableRefMap>& inputs) {
  // Every count is checked before any entry is looked up.
  for (const char* port : {"drilldown", "symbols", "images"}) {
    const auto* refs = inputTables(inputs, port);
    if (refs == nullptr) return errors::New(std::string(port) + " data source not found");
    if (refs->size() != 2)
      return errors::New(std::string("expected exactly 2 ") + port + " tables, got " + std::to_string(refs->size()));
  }
  ComparisonTables t;
  // Resolution order decides which error is reported when several inputs are bad: drilldown first,
  // then symbols, then images.
  auto d = twoTables(inputs, "drilldown", drilldown_version, session);
  if (!d.ok()) return d.error();
  auto s = twoTables(inputs, "symbols", kTableVersion, session);
  if (!s.ok()) return s.error();
  auto i = twoTables(inputs, "images", kTableVersion, session);
  if (!i.ok()) return i.error();
  t.Drilldowns = std::move(*d);
  t.Symbols = std::move(*s);
  t.Images = std::move(*i);
  return t;
}

// ---- function by function ----

Error CompareDrilldownFlatConfig::FromJSON(const util::JSONObjectReader& r) {
  return r.Get("aggregate_duplicate_symbols", AggregateDuplicateSymbols);
}

Error CompareDrilldownFlat::Configure(const render::Config& config) {
  config_ = config;
  // Starting again from defaults keeps options of an earlier Configure from leaking into this one.
  // It also gives the optional a value, which the dereference below needs.
  specificConfig_ = CompareDrilldownFlatConfig{};
  // Without JSON the defaults stand, so duplicate symbols are not aggregated.
  if (config.JSON.empty()) return nullptr;
  return decodeRendererConfig(config, *specificConfig_);
}

render::InputSpec CompareDrilldownFlat::GetInputSpec() const { return comparisonInputs(); }

// The result depends on Configure: until the option has been decoded as true, only the delta port
// is listed.
render::OutputSpec CompareDrilldownFlat::GetOutputSpec() const {
  render::OutputSpec spec{{outputPort("delta_flat", render::CardinalityOne, "drilldown_delta", kDrilldownVersion)}};
  if (specificConfig_ && specificConfig_->AggregateDuplicateSymbols)
    spec.Ports.push_back(outputPort("aggregated_drilldown", render::CardinalityPerRun, "drilldown", kDrilldownVersion));
  return spec;
}

render::ManifestEntryInfo CompareDrilldownFlat::NewManifestEntryInfo(const std::string& component_type,
                                                                     std::vector<run::RunID> runs) const {
  return outputEntryInfo(config_, cdf::ComponentType{component_type, kDrilldownVersion}, std::move(runs));
}

// Points t at the merged tables, so the delta step that follows reads them without knowing whether
// merging took place. The run lists stay as they were.
Error CompareDrilldownFlat::createAggregatedDrilldownTables(render::Session& session, ComparisonTables& t) {
  for (size_t i = 0; i < 2; ++i) {
    // The entry has to come first because AddEntry returns the name under which the table is
    // created.
    const std::string table = session.Manifest().AddEntry(NewManifestEntryInfo("drilldown", t.Drilldowns[i].RunIDs));
    const util::Replacer r(
        {{"__RESULT__", q(table)},
         {"__JOINED__", functionRows(t.Drilldowns[i].Name, t.Symbols[i].Name, t.Images[i].Name, "s", "i")}});
    if (Error err = execSQL(session, r.Replace(kAggregate))) return err;
    // Renamed only after the SQL has succeeded, and after the original name has been used as its
    // source.
    t.Drilldowns[i].Name = table;
  }
  return nullptr;
}

Error CompareDrilldownFlat::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  auto tables = CollectDrilldownTablesForComparisons(kDrilldownVersion, session, inputs);
  if (!tables.ok()) return tables.error();
  // Not const, because aggregation swaps the drilldown names in place.
  ComparisonTables& t = *tables;
  const std::vector<run::RunID> runs = deltaRuns(t);
  // Must precede the building of the replacer below, which reads the drilldown names; in the other
  // order the delta would be computed from the unmerged tables.
  if (specificConfig_ && specificConfig_->AggregateDuplicateSymbols)
    if (Error err = createAggregatedDrilldownTables(session, t)) return err;
  const std::string delta = session.Manifest().AddEntry(NewManifestEntryInfo("drilldown_delta", runs));
  const util::Replacer r(
      {{"__RESULT__", q(delta)},
       {"__T1__", functionRows(t.Drilldowns[0].Name, t.Symbols[0].Name, t.Images[0].Name, "s1", "i1")},
       {"__T2__", functionRows(t.Drilldowns[1].Name, t.Symbols[1].Name, t.Images[1].Name, "s2", "i2")}});
  return execSQL(session, r.Replace(kFlatDelta));
}

// ---- call path by call path ----

Error CompareDrilldownCallStacks::Configure(const render::Config& config) {
  // No JSON is decoded here, as this renderer has no options of its own; the config is kept for
  // the manifest entry.
  config_ = config;
  return nullptr;
}

render::InputSpec CompareDrilldownCallStacks::GetInputSpec() const { return comparisonInputs(); }

render::OutputSpec CompareDrilldownCallStacks::GetOutputSpec() const {
  return {{outputPort("delta", render::CardinalityOne, "callstack_drilldown_delta", kDrilldownVersion)}};
}

render::ManifestEntryInfo CompareDrilldownCallStacks::NewManifestEntryInfo(const std::string& component_type,
                                                                           std::vector<run::RunID> runs) const {
  return outputEntryInfo(config_, cdf::ComponentType{component_type, kDrilldownVersion}, std::move(runs));
}

// Works on the input drilldowns directly, without a merging step, since nodes are told apart by
// their path and not only by function.
Error CompareDrilldownCallStacks::Initialize(render::Session& session,
                                             const std::optional<render::TableRefMap>& inputs) {
  auto tables = CollectDrilldownTablesForComparisons(kDrilldownVersion, session, inputs);
  if (!tables.ok()) return tables.error();
  const ComparisonTables& t = *tables;
  const std::string delta = session.Manifest().AddEntry(NewManifestEntryInfo("callstack_drilldown_delta", deltaRuns(t)));
  // Suffix _1 must go with index 0 and _2 with index 1 for all three kinds of table; a mix-up
  // would join one run's nodes to the other run's symbols.
  const util::Replacer r({{"__DELTA_TABLE__", q(delta)},
                          {"__DRILLDOWN_TABLE_1__", q(t.Drilldowns[0].Name)},
                          {"__SYMBOLS_TABLE_1__", q(t.Symbols[0].Name)},
                          {"__IMAGES_TABLE_1__", q(t.Images[0].Name)},
                          {"__DRILLDOWN_TABLE_2__", q(t.Drilldowns[1].Name)},
                          {"__SYMBOLS_TABLE_2__", q(t.Symbols[1].Name)},
                          {"__IMAGES_TABLE_2__", q(t.Images[1].Name)}});
  // Paths grow from rows whose parent is -1, so nodes not reachable from such a root are left out.
  // Exclusivity is 0 for nodes in both runs, 1 for base only and 2 for compared only. Shared nodes
  // need two SELECTs: if the base has measurements 1 and 2 and the compared run 1 and 3, the first
  // yields 1 and 2 and the second adds 3. Values 40 and 50 for measurement 1 give a delta of 10
  // and 25 percent; one-sided rows have NULL deltas.
  return execSQL(session, r.Replace(kCallStackDelta));
}

}  // namespace lumetra::renderimpls
