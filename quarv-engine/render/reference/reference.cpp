/*
 * Keeps measurement definitions, with their tags, aliases, column references and groups, in ref_
 * tables of a DuckDB database and reads them back as specs. NewHub creates the tables, prepares
 * two statements and records the tables in the manifest. Upsert appends a batch to temporary
 * staging tables and merges these into the ref_ tables within one transaction, returning ids in
 * input order. GetByIDs has SQL gather the child rows into JSON columns, which it decodes. The
 * write methods share a connection and a mutex, and groups must be stored before a spec can link
 * to them.
 */
#include "quarv-engine/render/reference/reference.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::render {

// The comparison is exact, including case and surrounding spaces. Upsert stores tags trimmed, so a
// search in a spec that was read back needs the trimmed form.
bool MeasurementSpec::HasTag(const std::string& tag) const {
  return std::find(Tags.begin(), Tags.end(), tag) != Tags.end();
}

}  // namespace lumetra::render

namespace lumetra::render::reference {

namespace {

using sql::Value;

// ref_measurements comes first because the tables after it reference its key. IF NOT EXISTS lets
// the script run again on a database that already has the tables and keeps their rows. An ON
// CONFLICT clause that names columns needs a unique key over exactly those columns, so the keys on
// identifier and on (measurement_id, source) must stay in step with the upserts below.
constexpr const char* kCatalogScript = R"SQL(
CREATE TABLE IF NOT EXISTS ref_measurements (
  measurement_id INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  short_description TEXT,
  units TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ref_measurement_aliases (
  measurement_id INTEGER NOT NULL REFERENCES ref_measurements (measurement_id),
  source TEXT NOT NULL,
  alias TEXT NOT NULL,
  UNIQUE (measurement_id, source)
);
CREATE TABLE IF NOT EXISTS ref_measurement_tags (
  measurement_id INTEGER NOT NULL REFERENCES ref_measurements (measurement_id),
  tag TEXT NOT NULL,
  PRIMARY KEY (measurement_id, tag)
);
CREATE TABLE IF NOT EXISTS ref_measurement_column_refs (
  measurement_id INTEGER NOT NULL REFERENCES ref_measurements (measurement_id),
  table_name TEXT NOT NULL,
  column_name TEXT NOT NULL,
  renderer TEXT,
  UNIQUE (measurement_id, table_name, column_name)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ref_meas_identifier ON ref_measurements (identifier);
CREATE UNIQUE INDEX IF NOT EXISTS uq_ref_colref_tbl_col ON ref_measurement_column_refs (measurement_id, table_name, column_name);
CREATE INDEX IF NOT EXISTS idx_ref_alias_mid_source ON ref_measurement_aliases (measurement_id, source);
CREATE SEQUENCE IF NOT EXISTS ref_measurement_id_seq START WITH 1 INCREMENT BY 1 NO MINVALUE NO MAXVALUE;
)SQL";

// Runs after kCatalogScript, since the link table references ref_measurements. The sequence is
// created before the group table because the default of group_id calls nextval on it.
constexpr const char* kGroupScript = R"SQL(
CREATE SEQUENCE IF NOT EXISTS ref_measurement_groups_group_id_seq START WITH 1 INCREMENT BY 1 NO MINVALUE NO MAXVALUE;
CREATE TABLE IF NOT EXISTS ref_measurement_groups (
  group_id INTEGER PRIMARY KEY DEFAULT nextval('ref_measurement_groups_group_id_seq'),
  group_name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS ref_measurement_group_links (
  measurement_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  PRIMARY KEY (measurement_id, group_id),
  FOREIGN KEY (measurement_id) REFERENCES ref_measurements (measurement_id),
  FOREIGN KEY (group_id) REFERENCES ref_measurement_groups (group_id)
);
)SQL";

// The tables NewHub announces in the manifest. A table added to the scripts above needs a line
// here too, or a renderer could be given its name.
constexpr const char* kCatalogTables[] = {
    "ref_measurements",           "ref_measurement_tags",   "ref_measurement_aliases",
    "ref_measurement_column_refs", "ref_measurement_groups", "ref_measurement_group_links",
};

// Run both before and after a batch; IF EXISTS makes it succeed when some or all of the tables are
// absent, as after a creation that stopped halfway.
constexpr const char* kDropStaging =
    "DROP TABLE IF EXISTS stg_measurements; DROP TABLE IF EXISTS stg_tags; DROP TABLE IF EXISTS stg_aliases; "
    "DROP TABLE IF EXISTS stg_colrefs; DROP TABLE IF EXISTS stg_group_links";

// Rows are appended by position, so the column order here must match the value lists in stage. ord
// is the index of the spec in the input: it decides which duplicate wins and restores the input
// order of the ids.
constexpr const char* kCreateStaging =
    "CREATE TEMP TABLE stg_measurements (ord INTEGER, identifier TEXT, name TEXT, description TEXT, "
    "short_description TEXT, units TEXT); "
    "CREATE TEMP TABLE stg_tags (identifier TEXT, tag TEXT); "
    "CREATE TEMP TABLE stg_aliases (ord INTEGER, identifier TEXT, source TEXT, alias TEXT); "
    "CREATE TEMP TABLE stg_colrefs (identifier TEXT, table_name TEXT, column_name TEXT, renderer TEXT NULL);";

constexpr const char* kCreateGroupStaging =
    "CREATE TEMP TABLE stg_group_links (measurement_identifier TEXT NOT NULL, group_id INTEGER NOT NULL);";

// One INSERT may not touch the same target row twice, so DISTINCT ON first reduces the batch to
// one row per identifier, and the descending ord picks the last. With "a" at positions 0 and 2,
// the values of position 2 are stored. An identifier that already exists keeps its measurement_id,
// because the update does not set it; the sequence number drawn for it goes unused, so ids can
// have gaps.
constexpr const char* kUpsertMeasurements =
    "INSERT INTO ref_measurements (measurement_id, identifier, name, description, short_description, units) "
    "SELECT nextval('ref_measurement_id_seq'), s.identifier, s.name, s.description, s.short_description, s.units "
    "FROM (SELECT DISTINCT ON (identifier) identifier, name, description, short_description, units "
    "FROM stg_measurements ORDER BY ord DESC) s "
    "ON CONFLICT (identifier) DO UPDATE SET name = EXCLUDED.name, description = EXCLUDED.description, "
    "short_description = EXCLUDED.short_description, units = EXCLUDED.units;";

// Needs the measurements merged first, because the join reads their final ids. stg_map is not in
// kDropStaging, so the statement drops the map of an earlier batch itself; otherwise the CREATE
// would fail. An identifier staged twice has two rows here, which is why the statements that join
// the map use DISTINCT.
constexpr const char* kBuildIDMap =
    "DROP TABLE IF EXISTS stg_map; CREATE TEMP TABLE stg_map AS SELECT s.ord, s.identifier, r.measurement_id "
    "FROM stg_measurements s JOIN ref_measurements r USING (identifier);";

// Adds tags and removes none: a tag stored earlier stays even if the new spec lacks it.
constexpr const char* kUpsertTags =
    "INSERT INTO ref_measurement_tags (measurement_id, tag) SELECT DISTINCT m.measurement_id, t.tag FROM stg_tags t "
    "JOIN stg_map m USING (identifier) WHERE t.tag IS NOT NULL AND length(trim(t.tag)) > 0 ON CONFLICT DO NOTHING;";

// Keeps one alias per measurement and source, from the spec with the highest ord, and overwrites a
// stored one. If specs 0 and 2 share an identifier and give "p" and "q" for the same source, "q"
// is stored.
constexpr const char* kUpsertAliases =
    "INSERT INTO ref_measurement_aliases (measurement_id, source, alias) "
    "SELECT DISTINCT ON (m.measurement_id, a.source) m.measurement_id, a.source, a.alias FROM stg_aliases a "
    "JOIN stg_map m USING (identifier) WHERE length(trim(a.source)) > 0 AND length(trim(a.alias)) > 0 "
    "ORDER BY m.measurement_id, a.source, a.ord DESC "
    "ON CONFLICT (measurement_id, source) DO UPDATE SET alias = EXCLUDED.alias;";

// A blank renderer becomes NULL. A reference already stored for the same measurement, table and
// column wins, so its renderer is not changed by a later batch.
constexpr const char* kUpsertColumnRefs =
    "INSERT INTO ref_measurement_column_refs (measurement_id, table_name, column_name, renderer) "
    "SELECT DISTINCT m.measurement_id, c.table_name, c.column_name, NULLIF(trim(c.renderer), '') "
    "FROM stg_colrefs c JOIN stg_map m USING (identifier) ON CONFLICT DO NOTHING;";

// Joins ref_measurements by identifier instead of using the map. A group_id without a row in
// ref_measurement_groups violates the foreign key and fails the whole batch.
constexpr const char* kUpsertGroupLinks =
    "INSERT INTO ref_measurement_group_links (measurement_id, group_id) "
    "SELECT DISTINCT m.measurement_id, gl.group_id FROM stg_group_links gl "
    "JOIN ref_measurements m ON m.identifier = gl.measurement_identifier WHERE gl.group_id IS NOT NULL "
    "ON CONFLICT DO NOTHING;";

// Gives one row per staged spec, not per distinct identifier: for "a", "b", "a" with ids 7 and 8
// the result is 7, 8, 7.
constexpr const char* kInsertedIDs =
    "SELECT m.measurement_id FROM stg_measurements s JOIN ref_measurements m ON m.identifier = s.identifier "
    "ORDER BY s.ord;";

// The child tables are grouped to one row per measurement before the joins; joining them directly
// would multiply rows, so that 2 tags and 3 aliases would give 6. Unknown ids drop out at the
// inner join and are detected by GetByIDs. That method reads columns by position and JSON fields
// by the names "table", "column" and "rendererID", so both must change together. The casts to
// VARCHAR deliver the JSON as text.
constexpr const char* kGetByIDs = R"SQL(
WITH ids(id) AS (VALUES __PLACEHOLDERS__),
tags AS (
  SELECT measurement_id, COALESCE(FILTER(LIST(tag ORDER BY tag), lambda x: x <> ''), []) AS tags
  FROM ref_measurement_tags GROUP BY measurement_id
),
aliases AS (
  SELECT measurement_id, COALESCE(LIST({ 'source': source, 'alias': alias, }), []) as aliases
  FROM ref_measurement_aliases GROUP BY measurement_id
),
colrefs AS (
  SELECT measurement_id,
    COALESCE(LIST({ 'table': table_name, 'column': column_name, 'rendererID': NULLIF(TRIM(renderer), '') }
      ORDER BY table_name, column_name, renderer), []) AS colrefs
  FROM ref_measurement_column_refs GROUP BY measurement_id
),
group_ids AS (
  SELECT measurement_id, COALESCE(LIST(group_id ORDER BY group_id), []) AS group_ids
  FROM ref_measurement_group_links GROUP BY measurement_id
)
SELECT m.measurement_id, m.identifier, m.name, m.description, m.short_description, m.units,
  CAST(to_json(t.tags) AS VARCHAR) as tags_json,
  CAST(to_json(map_from_entries(a.aliases)) AS VARCHAR) as aliases_json,
  CAST(to_json(cr.colrefs) AS VARCHAR) as colrefs_json,
  CAST(to_json(gi.group_ids) AS VARCHAR) as groups_ids_json
FROM ids JOIN ref_measurements m ON m.measurement_id = ids.id
LEFT JOIN tags t ON t.measurement_id = m.measurement_id
LEFT JOIN aliases a ON a.measurement_id = m.measurement_id
LEFT JOIN colrefs cr ON cr.measurement_id = m.measurement_id
LEFT JOIN group_ids gi ON gi.measurement_id = m.measurement_id
)SQL";

Error Wrap(const std::string& what, const Error& err) { return errors::Wrap(what, err); }

// Query cells arrive as optional text. stoll throws both for text that is no number and for one
// out of range; the catch turns either into an error value, so no exception leaves this function.
Result<int64_t> ParseID(const std::optional<std::string>& cell) {
  if (!cell) return errors::New("NULL id");
  try {
    return static_cast<int64_t>(std::stoll(*cell));
  } catch (const std::exception&) {
    return errors::New("not an id: " + *cell);
  }
}

// Replaces the first occurrence only, which is enough for kGetByIDs, where the marker appears
// once. Text without the marker is returned unchanged.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

// Init must succeed before use. Close releases the prepared statements but not the database, whose
// ownership is shared.
class MeasurementsImpl final : public MeasurementsService {
 public:
  explicit MeasurementsImpl(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // The group script depends on the catalog script, and preparing a statement requires its tables
  // to exist, so the order of these steps is fixed.
  Error Init(const Context& ctx) {
    const auto& conn = db_->Conn();
    if (Error err = conn->Exec(ctx, kCatalogScript)) return Wrap("failed to create measurements reference table", err);
    if (Error err = conn->Exec(ctx, kGroupScript)) return Wrap("failed to create measurements reference table", err);
    auto lookup = conn->Prepare(ctx, "SELECT measurement_id FROM ref_measurements WHERE identifier = ?");
    if (!lookup.ok()) return lookup.error();
    stmt_lookup_ = std::move(*lookup);
    // DO NOTHING keeps an alias already stored for the source, unlike the batch path in Upsert,
    // which replaces it.
    auto alias = conn->Prepare(ctx,
                               "INSERT INTO ref_measurement_aliases (measurement_id, source, alias) VALUES (?, ?, ?) "
                               "ON CONFLICT DO NOTHING");
    if (!alias.ok()) return alias.error();
    stmt_alias_ = std::move(*alias);
    return nullptr;
  }

  // A second call finds both pointers null and does nothing. After it, the null pointers are what
  // make UpsertAlias and LookupIDByIdentifier report a closed service.
  Error Close() override {
    std::lock_guard lk(mu_);
    if (stmt_lookup_) stmt_lookup_->Close();
    if (stmt_alias_) stmt_alias_->Close();
    stmt_lookup_.reset();
    stmt_alias_.reset();
    return nullptr;
  }

  // Returns one id per spec in input order, with specs of the same identifier getting the same id.
  // The lock is held for the whole batch because the staging tables have fixed names on a shared
  // connection, and two batches at once would mix their rows.
  Result<std::vector<int64_t>> Upsert(const Context& ctx, const std::vector<MeasurementSpec>& specs) override {
    std::lock_guard lk(mu_);
    if (specs.empty()) return std::vector<int64_t>{};
    const auto& conn = db_->Conn();
    // Clears tables that an earlier batch may have left, since the CREATE statements below have no
    // IF NOT EXISTS.
    if (Error err = conn->Exec(ctx, kDropStaging)) return Wrap("drop staging tables", err);
    // The script holds several statements, so a failure can leave some tables behind. The cleanup
    // uses a background context so that it still runs when ctx is what was cancelled.
    if (Error err = conn->Exec(ctx, kCreateStaging)) {
      (void)conn->Exec(Context::Background(), kDropStaging);
      return Wrap("create staging tables", err);
    }
    if (Error err = conn->Exec(ctx, kCreateGroupStaging)) {
      (void)conn->Exec(Context::Background(), kDropStaging);
      return Wrap("create group staging tables", err);
    }
    // The result is kept while the staging tables are dropped, on success and failure alike, and
    // an error from the drop does not replace it.
    auto result = upsertStaged(ctx, specs);
    (void)conn->Exec(Context::Background(), kDropStaging);
    return result;
  }

  // Adds a single alias without staging. The measurement id must exist, because the table
  // references ref_measurements. When the source already has an alias for this measurement, the
  // call succeeds and the old alias stays.
  Error UpsertAlias(const Context& ctx, int64_t id, const std::string& source, const std::string& alias) override {
    std::lock_guard lk(mu_);
    if (util::TrimASCII(source).empty() || util::TrimASCII(alias).empty()) return errors::New("alias source and alias cannot be empty");
    if (!stmt_alias_) return errors::New("measurements service is closed");
    return stmt_alias_->Exec(ctx, {Value{id}, Value{source}, Value{alias}});
  }

  // Returns the ids in input order. No transaction is opened here: an error at the third group
  // leaves the first two stored. A name given twice yields the same id twice, and the later
  // description wins.
  Result<std::vector<int64_t>> UpsertGroups(const Context& ctx, const std::vector<MeasurementGroup>& groups) override {
    if (groups.empty()) return std::vector<int64_t>{};
    std::lock_guard lk(mu_);
    const auto& conn = db_->Conn();
    std::vector<int64_t> ids;
    for (const auto& g : groups) {
      auto ins = conn->Prepare(ctx,
                               "INSERT INTO ref_measurement_groups (group_name, description) VALUES (?, ?) "
                               "ON CONFLICT (group_name) DO UPDATE SET description = EXCLUDED.description");
      // Folds a failed prepare and a failed execution into one error, so both get the group name
      // added below.
      Error err = ins.ok() ? (*ins)->Exec(ctx, {Value{g.Name}, Value{g.Description}}) : ins.error();
      if (err) return Wrap("failed to upsert group '" + g.Name + "'", err);
      // Exec hands back no row, so the id, new or existing, is read by the unique group name.
      auto id = lookupOne(ctx, "SELECT group_id FROM ref_measurement_groups WHERE group_name = ?", Value{g.Name});
      if (!id.ok()) return Wrap("failed to lookup group ID for '" + g.Name + "'", id.error());
      if (!*id) return errors::New("failed to lookup group ID for '" + g.Name + "': no row");
      ids.push_back(**id);
    }
    return ids;
  }

  Result<MeasurementSpec> GetByID(const Context& ctx, int64_t id) override {
    auto m = GetByIDs(ctx, {id});
    if (!m.ok()) return m.error();
    // at cannot throw here, because GetByIDs returns an error when a requested id is missing.
    return m->at(id);
  }

  // Either all requested ids are found or the call fails. The map is ordered by id, not by input,
  // and an id given twice yields one entry.
  Result<std::map<int64_t, MeasurementSpec>> GetByIDs(const Context& ctx, const std::vector<int64_t>& ids) override {
    std::map<int64_t, MeasurementSpec> out;
    if (ids.empty()) return out;
    std::string placeholders;
    std::vector<Value> args;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Three ids give "(?), (?), (?)", one row of the VALUES list per id. The ids themselves are
      // bound as arguments in the same order. An empty list has returned above, as VALUES needs at
      // least one row.
      placeholders += i == 0 ? "(?)" : ", (?)";
      args.push_back(Value{ids[i]});
    }
    auto st = db_->Conn()->Prepare(ctx, ReplaceAll(kGetByIDs, "__PLACEHOLDERS__", placeholders));
    if (!st.ok()) return st.error();
    auto rows = (*st)->Query(ctx, args);
    if (!rows.ok()) return rows.error();
    for (size_t r = 0; r < rows->RowCount(); ++r) {
      auto id = ParseID(rows->At(r, 0));
      if (!id.ok()) return id.error();
      MeasurementSpec s;
      // Description columns may be NULL in the table; NULL reads as an empty string.
      auto text = [&](size_t c) { return rows->At(r, c).value_or(""); };
      s.Identifier = text(1);
      s.Name = text(2);
      s.Description = text(3);
      s.ShortDescription = text(4);
      s.Units = text(5);
      // The lists and the map as DuckDB's to_json wrote them, read by the
      // one reader.
      const auto column = [&](size_t c) -> Result<std::optional<nlohmann::json>> {
        auto j = rows->At(r, c);
        if (!j) return std::optional<nlohmann::json>();
        auto parsed = util::ParseJSON(*j);
        if (!parsed.ok()) return parsed.error();
        return std::optional<nlohmann::json>(nlohmann::json(*parsed));
      };
      // The JSON library throws on a missing key or a value of the wrong type. The catch below
      // turns that into an error naming the measurement.
      try {
        std::optional<nlohmann::json> values[4];
        // Columns 6 to 9 of kGetByIDs hold tags, aliases, column references and group ids, and
        // land in values[0] to values[3]. A NULL cell, from a LEFT JOIN that found nothing, leaves
        // its slot unset and the matching field of the spec empty.
        for (size_t c = 0; c < 4; ++c) {
          auto v = column(6 + c);
          if (!v.ok()) {
            return errors::Wrap("decode measurement " + std::to_string(*id), v.error());
          }
          values[c] = std::move(v).value();
        }
        if (values[0]) {
          for (const auto& t : *values[0]) s.Tags.push_back(t.get<std::string>());
        }
        if (values[1]) {
          for (const auto& [k, v] : values[1]->items()) s.Aliases[k] = v.get<std::string>();
        }
        if (values[2]) {
          for (const auto& c : *values[2]) {
            ColumnRef ref{c.at("table").get<std::string>(), c.at("column").get<std::string>(), std::nullopt};
            // c is const, and operator[] on a const JSON object requires the key to exist, so
            // contains has to be tested first.
            if (c.contains("rendererID") && !c["rendererID"].is_null()) ref.RendererID = c["rendererID"].get<std::string>();
            s.ColumnRefs.push_back(std::move(ref));
          }
        }
        if (values[3]) {
          for (const auto& g : *values[3]) s.GroupIDs.push_back(g.get<int64_t>());
        }
      } catch (const std::exception& e) {
        return errors::New(std::string("decode measurement ") + std::to_string(*id) + ": " + e.what());
      }
      out[*id] = std::move(s);
    }
    // The query silently omits ids it does not know, so the input is checked against the result
    // here.
    for (int64_t id : ids) {
      if (!out.count(id)) return errors::New("measurement id " + std::to_string(id) + " not found");
    }
    return out;
  }

  Result<MeasurementGroup> GetGroupByID(const Context& ctx, int64_t id) override {
    auto st = db_->Conn()->Prepare(ctx, "SELECT group_name, description FROM ref_measurement_groups WHERE group_id = ?");
    if (!st.ok()) return st.error();
    auto rows = (*st)->Query(ctx, {Value{id}});
    if (!rows.ok()) return rows.error();
    if (rows->RowCount() == 0) return errors::New("measurement group id " + std::to_string(id) + " not found");
    return MeasurementGroup{id, rows->At(0, 0).value_or(""), rows->At(0, 1).value_or("")};
  }

  Result<int64_t> LookupGroupByName(const Context& ctx, const std::string& name) override {
    auto id = lookupOne(ctx, "SELECT group_id FROM ref_measurement_groups WHERE group_name = ?", Value{name});
    if (!id.ok()) return id.error();
    if (!*id) return errors::New("measurement group name '" + name + "' not found");
    return **id;
  }

  // Uses the statement prepared in Init. The identifier is unique, so there is at most one row.
  Result<int64_t> LookupIDByIdentifier(const Context& ctx, const SlugIdentifier& identifier) override {
    if (!stmt_lookup_) return errors::New("measurements service is closed");
    auto rows = stmt_lookup_->Query(ctx, {Value{identifier}});
    if (!rows.ok()) return rows.error();
    if (rows->RowCount() == 0) return errors::New("measurement identifier '" + identifier + "' not found");
    return ParseID(rows->At(0, 0));
  }

  Result<int64_t> LookupIDByName(const Context& ctx, const std::string& name) override {
    auto st = db_->Conn()->Prepare(ctx, "SELECT measurement_id FROM ref_measurements WHERE name = ?");
    if (!st.ok()) return st.error();
    auto rows = (*st)->Query(ctx, {Value{name}});
    if (!rows.ok()) return rows.error();
    if (rows->RowCount() == 0) return errors::New("measurement name '" + name + "' not found");
    // Names, unlike identifiers, have no unique key, so an ambiguous name is an error rather than
    // an arbitrary pick.
    if (rows->RowCount() > 1) return errors::New("multiple measurements found with name '" + name + "'");
    return ParseID(rows->At(0, 0));
  }

  // Builds a view of the measurements that have a column reference to at least one of the tables.
  // DISTINCT ON keeps a measurement once, even though a renderer's spec usually refers to two
  // columns of the same table. Being a view, it also shows measurements stored after its creation.
  Error CreateViewByTableRefs(const Context& ctx, const std::string& view_name,
                              const std::vector<std::string>& tables) override {
    std::string list;
    for (size_t i = 0; i < tables.size(); ++i) {
      if (i > 0) list += ", ";
      // Sanitised names hold only ASCII letters, digits and underscores, so no quote can end the
      // literal: "a-b" becomes 'a_b'. References are matched against that form, which is also the
      // form of the names AddEntry returns.
      list += "'" + SanitizeTableName(tables[i]) + "'";
    }
    // IN () does not parse, so an empty list still needs one literal.
    if (tables.empty()) list = "''";
    // The view name is written as a quoted identifier, so no name can
    // change what the statement does.
    std::string stmt = "CREATE OR REPLACE VIEW " + sql::QuoteIdentifier(view_name) +
                       " AS SELECT DISTINCT ON (m.measurement_id) m.* FROM ref_measurements m "
                       "JOIN ref_measurement_column_refs c ON m.measurement_id = c.measurement_id "
                       "WHERE c.table_name IN (" + list + ");";
    if (Error err = db_->Conn()->Exec(ctx, stmt)) return Wrap("create measurement view '" + view_name + "'", err);
    return nullptr;
  }

  // The manifest chooses the view name, so it must be asked before the view is created; a second
  // call on the same manifest gets a numbered name. The name is returned even when creation fails,
  // and the entry then remains in the manifest.
  std::pair<std::string, Error> CreateDrilldownMeasurementsViewByTableRefs(
      const Context& ctx, Manifest& manifest, const std::vector<std::string>& tables,
      const RendererIdentity& identity, const std::vector<run::RunID>& runs) override {
    std::string name =
        manifest.AddEntry(NewManifestEntryInfo(cdf::ComponentType{"drilldown_measurements", "2.1"}, identity, runs, false));
    return {name, CreateViewByTableRefs(ctx, name, tables)};
  }

 private:
  // The first value of the single-parameter query, absent for no row.
  Result<std::optional<int64_t>> lookupOne(const Context& ctx, const std::string& q, const Value& arg) {
    auto st = db_->Conn()->Prepare(ctx, q);
    if (!st.ok()) return st.error();
    auto rows = (*st)->Query(ctx, {arg});
    if (!rows.ok()) return rows.error();
    if (rows->RowCount() == 0) return std::optional<int64_t>{};
    auto id = ParseID(rows->At(0, 0));
    if (!id.ok()) return id.error();
    return std::optional<int64_t>{*id};
  }

  // Copies the specs into the staging tables and leaves the ref_ tables untouched. Values that
  // would be useless, such as blank tags, are filtered here.
  Error stage(const std::vector<MeasurementSpec>& specs) {
    const auto& conn = db_->Conn();
    // Runs one appender from opening to closing. An appender buffers rows, so the error of the
    // final Close is returned as well; if writing has already failed, that first error is the one
    // reported.
    auto fill = [&](const char* table, auto&& rows) -> Error {
      auto app = conn->NewAppender("temp", "main", table);
      if (!app.ok()) return app.error();
      if (Error err = rows(**app)) {
        (*app)->Close();
        return err;
      }
      return (*app)->Close();
    };
    if (Error err = fill("stg_measurements", [&](sql::Appender& a) -> Error {
          for (size_t i = 0; i < specs.size(); ++i) {
            const auto& s = specs[i];
            if (Error err = a.Append({Value{static_cast<int64_t>(i)}, Value{s.Identifier}, Value{s.Name},
                                      Value{s.Description}, Value{s.ShortDescription}, Value{s.Units}})) {
              return err;
            }
          }
          return nullptr;
        })) {
      return err;
    }
    if (Error err = fill("stg_tags", [&](sql::Appender& a) -> Error {
          for (const auto& s : specs) {
            for (const auto& t : s.Tags) {
              std::string tag = std::string(util::TrimASCII(t));
              if (tag.empty()) continue;
              if (Error err = a.Append({Value{s.Identifier}, Value{tag}})) return err;
            }
          }
          return nullptr;
        })) {
      return err;
    }
    if (Error err = fill("stg_aliases", [&](sql::Appender& a) -> Error {
          for (size_t i = 0; i < specs.size(); ++i) {
            for (const auto& [src, al] : specs[i].Aliases) {
              // The trimmed forms are tested and stored, so " s " and "s" count as the same
              // source.
              std::string source = std::string(util::TrimASCII(src)), alias = std::string(util::TrimASCII(al));
              if (source.empty() || alias.empty()) continue;
              if (Error err = a.Append({Value{static_cast<int64_t>(i)}, Value{specs[i].Identifier}, Value{source},
                                        Value{alias}})) {
                return err;
              }
            }
          }
          return nullptr;
        })) {
      return err;
    }
    if (Error err = fill("stg_colrefs", [&](sql::Appender& a) -> Error {
          for (const auto& s : specs) {
            for (const auto& c : s.ColumnRefs) {
              if (c.Table.empty() || c.Column.empty()) continue;
              // An absent renderer is staged as NULL. A blank one is trimmed to an empty string
              // here and becomes NULL in kUpsertColumnRefs.
              Value renderer = c.RendererID ? Value{std::string(util::TrimASCII(*c.RendererID))} : Value{};
              if (Error err = a.Append({Value{s.Identifier}, Value{c.Table}, Value{c.Column}, renderer})) return err;
            }
          }
          return nullptr;
        })) {
      return err;
    }
    return fill("stg_group_links", [&](sql::Appender& a) -> Error {
      for (const auto& s : specs) {
        for (int64_t g : s.GroupIDs) {
          if (Error err = a.Append({Value{s.Identifier}, Value{g}})) return err;
        }
      }
      return nullptr;
    });
  }

  // Called by Upsert with the lock held and the staging tables freshly created.
  Result<std::vector<int64_t>> upsertStaged(const Context& ctx, const std::vector<MeasurementSpec>& specs) {
    if (Error err = stage(specs)) return err;
    // Staging is finished before the transaction begins, so a staging error needs no rollback.
    auto tx = db_->Conn()->Begin(ctx);
    if (!tx.ok()) return tx.error();
    struct Step {
      const char* sql;
      const char* what;
    };
    // The order matters: the id map needs the merged measurements, and tags, aliases and column
    // references need the map. what is the text put before the error of a failed step.
    const Step steps[] = {
        {kUpsertMeasurements, "batch upsert measurements"}, {kBuildIDMap, "build id map"},
        {kUpsertTags, "batch upsert tags"},                 {kUpsertAliases, "batch upsert aliases"},
        {kUpsertColumnRefs, "batch upsert column refs"},    {kUpsertGroupLinks, "batch upsert group links"},
    };
    for (const auto& s : steps) {
      // A failed step undoes the earlier ones. The rollback uses a background context so that a
      // cancelled ctx cannot prevent it.
      if (Error err = (*tx)->Exec(ctx, s.sql)) {
        (void)(*tx)->Rollback(Context::Background());
        return Wrap(s.what, err);
      }
    }
    auto rows = (*tx)->Query(ctx, kInsertedIDs);
    if (!rows.ok()) {
      (void)(*tx)->Rollback(Context::Background());
      return Wrap("get inserted ids", Wrap("select ids by input order", rows.error()));
    }
    std::vector<int64_t> ids;
    for (size_t r = 0; r < rows->RowCount(); ++r) {
      auto id = ParseID(rows->At(r, 0));
      if (!id.ok()) {
        (void)(*tx)->Rollback(Context::Background());
        return Wrap("get inserted ids", Wrap("scan id", id.error()));
      }
      ids.push_back(*id);
    }
    // Callers pair ids with specs by position, so a differing count is refused before anything is
    // committed.
    if (ids.size() != specs.size()) {
      (void)(*tx)->Rollback(Context::Background());
      return Wrap("get inserted ids", errors::New("expected " + std::to_string(specs.size()) + " ids, got " +
                                                  std::to_string(ids.size())));
    }
    if (Error err = (*tx)->Commit(ctx)) return Wrap("commit", err);
    return ids;
  }

  std::shared_ptr<Database> db_;
  // Held by Upsert, UpsertAlias, UpsertGroups and Close for their database work. The private
  // helpers rely on their callers for it.
  std::mutex mu_;
  // Both statements are null until Init has prepared them and again after Close.
  std::unique_ptr<sql::Stmt> stmt_lookup_;
  std::unique_ptr<sql::Stmt> stmt_alias_;
};

// Owns the service; the reference from Measurements is valid only while the hub lives.
class HubImpl final : public Hub {
 public:
  explicit HubImpl(std::unique_ptr<MeasurementsImpl> m) : meas_(std::move(m)) {}
  Error Close() override { return meas_->Close(); }
  MeasurementsService& Measurements() override { return *meas_; }

 private:
  std::unique_ptr<MeasurementsImpl> meas_;
};

}  // namespace

// The tables are created before the manifest is touched, so a failed Init adds no entries.
Result<std::shared_ptr<Hub>> NewHub(std::shared_ptr<Database> db, Manifest& manifest) {
  auto m = std::make_unique<MeasurementsImpl>(std::move(db));
  if (Error err = m->Init(Context::Background())) return err;
  for (const char* t : kCatalogTables) {
    // A table already listed is skipped. Adding it again would not fail but would record a second,
    // numbered name such as "ref_measurements_1" that no table has.
    if (manifest.GetEntry(t).ok()) continue;
    // No renderer of the request produces these tables, hence the index -1 and the absent
    // identifier.
    manifest.AddEntry(NewManifestEntryInfo(cdf::ComponentType{t, "1.0"}, RendererIdentity{-1, std::nullopt, ""}, {},
                                           false));
  }
  return std::shared_ptr<Hub>(std::make_shared<HubImpl>(std::move(m)));
}

// Lowercases ASCII letters, treats any other byte that is not a digit as a separator and joins the
// remaining runs with single dots. "Bytes Read (MB/s)" is first walked to "bytes.read..mb.s." and
// ends as "bytes.read.mb.s". A title without ASCII letters or digits gives an empty result.
SlugIdentifier GenerateSlugIdentifierFromTitle(const std::string& title) {
  std::string walked;
  for (char ch : title) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    walked += ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '.';
  }
  std::string out;
  size_t i = 0;
  while (i < walked.size()) {
    size_t j = walked.find('.', i);
    if (j == std::string::npos) j = walked.size();
    // Empty runs, from leading, trailing or repeated dots, are skipped, so the result neither
    // starts nor ends with a dot.
    if (j > i) {
      if (!out.empty()) out += '.';
      out += walked.substr(i, j - i);
    }
    i = j + 1;
  }
  return out;
}

// Builds a spec for a table that has the columns measurement_id and measurement_value. Without an
// identifier one is derived from the name, so two measurements of the same name would share a row
// after Upsert.
MeasurementSpec NewRendererMeasurementSpec(const std::string& table, const SlugIdentifier& identifier,
                                           const std::string& name, const std::string& units,
                                           const std::optional<std::string>& renderer_id,
                                           const std::string& description, const std::string& short_description,
                                           const std::vector<std::string>& tags,
                                           const std::vector<std::string>& more_tags) {
  MeasurementSpec s;
  s.Identifier = identifier.empty() ? GenerateSlugIdentifierFromTitle(name) : identifier;
  s.Name = name;
  s.Units = units;
  s.Description = description;
  s.ShortDescription = short_description.empty() ? description : short_description;
  s.Tags = tags;
  s.Tags.insert(s.Tags.end(), more_tags.begin(), more_tags.end());
  // These references are what CreateViewByTableRefs searches, so table should be the name the
  // manifest returned.
  s.ColumnRefs = {ColumnRef{table, "measurement_id", renderer_id}, ColumnRef{table, "measurement_value", renderer_id}};
  return s;
}

}  // namespace lumetra::render::reference
