/*
 * Checks measurement names against a session's measurements table and keeps an ordered list of
 * measurement ids in a table. The order table is registered in the manifest first, because that
 * yields its name, and is then created and filled. Creating and replacing share one insert, so
 * positions run from 0 without gaps after either. Reading sorts by those positions, so a list that
 * is written and read back keeps its order.
 */
#include "quarv-engine/renderimpls/measurementorder.h"

#include "quarv-engine/render/database.h"
#include "quarv-engine/renderimpls/metricprocessors.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kOrderType = "measurement_order";
constexpr const char* kOrderVersion = "1.0";

// One INSERT of all ids with their positions; nothing for an empty list.
Error insertOrder(render::Session& session, const std::string& table, const std::vector<int64_t>& ids) {
  // VALUES with no rows after it is not valid SQL.
  if (ids.empty()) return nullptr;
  std::string sql = "INSERT INTO " + sqlDoubleQuoteString(table) + " (measurement_id, order_index) VALUES ";
  std::vector<render::sql::Value> args;
  args.reserve(ids.size() * 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    // For the ids 7 and 3 the text ends in "(?, ?), (?, ?)" and the arguments are 7, 0, 3, 1, so
    // text and arguments must grow in step.
    sql += i == 0 ? "(?, ?)" : ", (?, ?)";
    args.emplace_back(ids[i]);
    args.emplace_back(static_cast<int64_t>(i));
  }
  return execSQL(session, sql + ";", args);
}

}  // namespace

bool IsColumnValid(const std::string& name, const DrilldownProcessorContext& ctx) {
  if (ctx.Session == nullptr) return false;
  auto rows = querySQL(*ctx.Session,
                       "SELECT 1 FROM " + sqlDoubleQuoteString(ctx.MeasurementsTable.TableName()) +
                           " WHERE name = ? LIMIT 1",
                       {name});
  return rows.ok() && rows->RowCount() > 0;
}

Result<std::string> createMeasurementOrderComponent(render::Session& session, const render::RendererIdentity& identity,
                                                    const std::vector<run::RunID>& runs,
                                                    const std::vector<int64_t>& ids) {
  const std::string table = session.Manifest().AddEntry(
      render::NewManifestEntryInfo(cdf::ComponentType{kOrderType, kOrderVersion}, identity, runs, false));
  if (Error err = execSQL(session, "CREATE TABLE " + sqlDoubleQuoteString(table) +
                                       " (measurement_id INTEGER, order_index INTEGER);"))
    return err;
  if (Error err = insertOrder(session, table, ids)) return err;
  return table;
}

Result<std::vector<int64_t>> getMeasurementsInOrder(render::Session& session, const std::string& table) {
  auto rows = querySQL(session, "SELECT measurement_id, order_index FROM " + sqlDoubleQuoteString(table) +
                                    " ORDER BY order_index ASC;");
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> out;
  out.reserve(rows->RowCount());
  for (size_t i = 0; i < rows->RowCount(); ++i) {
    const auto& cell = rows->At(i, 0);
    // A NULL id fails the whole read, so a caller does not get a shorter list with shifted
    // positions.
    if (!cell) return errors::New("measurement order row " + std::to_string(i) + " has no measurement id");
    try {
      // stoll throws when the text does not start with a number or the number does not fit; the
      // catch turns that into an Error.
      out.push_back(std::stoll(*cell));
    } catch (const std::exception&) {
      return errors::New("measurement order row " + std::to_string(i) + " has the id '" + *cell + "'");
    }
  }
  return out;
}

Error replaceAllMeasurements(render::Session& session, const std::string& table, const std::vector<int64_t>& ids) {
  // The table itself stays, so its name and manifest entry still hold, and an empty list leaves it
  // empty.
  if (Error err = execSQL(session, "TRUNCATE TABLE " + sqlDoubleQuoteString(table))) return err;
  return insertOrder(session, table, ids);
}

}  // namespace lumetra::renderimpls
