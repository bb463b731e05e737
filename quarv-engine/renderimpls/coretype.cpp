#include "quarv-engine/renderimpls/coretype.h"

#include <charconv>

#include "quarv-engine/message/message.h"
#include "quarv-engine/renderimpls/sqlutil.h"

namespace lumetra::renderimpls {

Result<std::vector<int64_t>> resolveCoreNumbers(const Context& ctx, render::sql::Conn& conn,
                                                const std::string& cpu_table, const std::string& core_type) {
  const std::string sql =
      "SELECT DISTINCT core_number FROM " + sqlDoubleQuoteString(cpu_table) + " WHERE name = ? ORDER BY core_number";
  auto query = [&]() -> Result<render::sql::Rows> {
    auto stmt = conn.Prepare(ctx, sql);
    if (!stmt.ok()) return stmt.error();
    auto rows = (*stmt)->Query(ctx, {render::sql::Value{core_type}});
    (*stmt)->Close();
    return rows;
  };
  auto rows = query();
  if (!rows.ok())
    return errors::Wrap("failed to query target CPU information from table '" + cpu_table + "'", rows.error());
  std::vector<int64_t> out;
  for (size_t i = 0; i < rows->RowCount(); ++i) {
    const auto& cell = rows->At(i, 0);
    int64_t n = 0;
    const char* end = cell ? cell->data() + cell->size() : nullptr;
    if (!cell || std::from_chars(cell->data(), end, n).ptr != end || cell->empty())
      return errors::Wrap("failed to read target CPU information for core type '" + core_type + "'",
                          errors::New("core number " + (cell ? "'" + *cell + "'" : std::string("NULL")) +
                                      " is not an integer"));
    out.push_back(n);
  }
  if (out.empty()) return errors::New("core type '" + core_type + "' not found");
  return out;
}

Error coreTypeUnavailableError(const std::string& core_type, const Error& cause) {
  return message::WithCause(message::WithMetadata(message::New(kCoreTypeUnavailableKey), {{"coreType", core_type}}),
                            cause);
}

Result<std::string> resolveTelemetryCPUName(const Context& ctx, render::sql::Conn& conn, const std::string& cpu_table,
                                            const std::string& configured) {
  if (!configured.empty()) return configured;
  const std::string where = "failed to query target CPU name from table '" + cpu_table + "'";
  auto rows = conn.Query(ctx, "SELECT name FROM " + sqlDoubleQuoteString(cpu_table) + " LIMIT 1");
  if (!rows.ok()) return errors::Wrap(where, rows.error());
  if (rows->RowCount() == 0) return errors::Wrap(where, errors::New("no rows in result set"));
  const auto& cell = rows->At(0, 0);
  if (!cell) return errors::Wrap(where, errors::New("the CPU name is NULL"));
  return *cell;
}

}  // namespace lumetra::renderimpls
