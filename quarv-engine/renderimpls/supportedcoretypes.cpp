/*
 * Reduces each run's CPU table to the rows whose name is a supported CPU model and writes them to
 * a new table per run. Initialize pairs input tables with session entries by position, gets an
 * output name from the manifest for each, and passes both names to createSupportedCoreTypesTable.
 * That function builds one CREATE TABLE AS statement with the model names as bound arguments. The
 * first error ends the loop and is returned.
 */
#include "quarv-engine/renderimpls/supportedcoretypes.h"

#include "quarv-engine/render/database.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/telemetry/telemetry.h"

namespace lumetra::renderimpls {

namespace {
constexpr const char* kInput = "target_info_cpus";
const cdf::ComponentType kOutputType{"target-info-supported-core-types", "0.1"};
}  // namespace

render::InputSpec SupportedCoreTypesRenderer::GetInputSpec() const {
  return render::InputSpec{{outputPort(kInput, render::CardinalityPerRun, "target-info-cpus", "0.1")}};
}

render::OutputSpec SupportedCoreTypesRenderer::GetOutputSpec() const {
  return render::OutputSpec{
      {outputPort("supported_core_types", render::CardinalityPerRun, kOutputType.Name, kOutputType.SchemaVersion)}};
}

Error createSupportedCoreTypesTable(const Context& ctx, render::sql::Conn& conn, const std::string& input,
                                    const std::string& output) {
  const std::vector<std::string> models = telemetry::SupportedCPUModels();
  // With no supported models the filter stays FALSE, because an empty IN () is not valid SQL. The
  // output table is then still created, with its columns and no rows.
  std::string filter = "FALSE";
  std::vector<render::sql::Value> args;
  if (!models.empty()) {
    filter = "name IN (";
    for (size_t i = 0; i < models.size(); ++i) {
      // Each model adds one placeholder and one argument, so the counts stay equal: two models
      // give "name IN (?, ?)".
      filter += i ? ", ?" : "?";
      args.emplace_back(models[i]);
    }
    filter += ")";
  }
  // Table names cannot be bound as arguments, so they are quoted as identifiers. The casts fix the
  // output column types whatever types the input has.
  const std::string sql = "CREATE TABLE " + sqlDoubleQuoteString(output) +
                          " AS SELECT CAST(core_number AS BIGINT) AS core_number, CAST(cluster_id AS BIGINT) AS "
                          "cluster_id, CAST(midr AS VARCHAR) AS midr, CAST(name AS VARCHAR) AS name FROM " +
                          sqlDoubleQuoteString(input) + " WHERE " + filter;
  Error err;
  if (args.empty()) {
    err = conn.Exec(ctx, sql);
  } else {
    auto stmt = conn.Prepare(ctx, sql);
    if (!stmt.ok()) {
      err = stmt.error();
    } else {
      // The result is kept in err so that the statement is closed after a failed execution too.
      err = (*stmt)->Exec(ctx, args);
      (*stmt)->Close();
    }
  }
  if (err) return errors::Wrap("failed to create supported core types table from '" + input + "'", err);
  return nullptr;
}

Error SupportedCoreTypesRenderer::Initialize(render::Session& session,
                                             const std::optional<render::TableRefMap>& inputs) {
  const std::vector<render::TableRef>* tables = nullptr;
  if (inputs) {
    auto it = inputs->find(kInput);
    // An input that is absent and one with an empty list both leave tables null and give the same
    // error.
    if (it != inputs->end() && !it->second.empty()) tables = &it->second;
  }
  if (tables == nullptr) return errors::New(std::string("missing required input '") + kInput + "'");
  const auto& entries = session.Content().Entries;
  if (tables->size() != entries.size())
    return errors::New("expected one 'target_info_cpus' input per run: got " + std::to_string(tables->size()) +
                       " inputs for " + std::to_string(entries.size()) + " runs");
  auto db = session.Database();
  if (!db) return errors::New("session has no database");
  for (size_t i = 0; i < entries.size(); ++i) {
    // The entry is added first because AddEntry returns the name under which the table must be
    // created.
    const std::string table = session.Manifest().AddEntry(outputEntryInfo(config, kOutputType, {entries[i].ID}));
    if (Error err = createSupportedCoreTypesTable(Context::Background(), *db->Conn(), (*tables)[i].Name, table))
      return err;
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
