/*
 * Runs SQL on the connection of a render session and quotes the names and texts put into it.
 * Statements go through querySQL; execSQL wraps it and drops the rows, and dropTempTable builds on
 * execSQL. newSessionAppender first asks the database for its current catalog and schema. No state
 * is kept between calls.
 */
#include "quarv-engine/renderimpls/sqlutil.h"

#include "quarv-engine/context/context.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::renderimpls {

std::string sqlQuoteString(std::string_view s) { return util::SQLStringLiteral(s); }

std::string sqlDoubleQuoteString(std::string_view s) { return util::SQLIdentifier(s); }

Result<render::sql::Rows> querySQL(render::Session& session, std::string_view sql,
                                   const std::vector<render::sql::Value>& args) {
  auto db = session.Database();
  if (!db) return errors::New("session has no database");
  const auto& conn = db->Conn();
  const Context ctx = Context::Background();
  // Only a statement with arguments is prepared; otherwise the text goes straight to the
  // connection.
  if (args.empty()) return conn->Query(ctx, sql);
  auto stmt = conn->Prepare(ctx, sql);
  if (!stmt.ok()) return stmt.error();
  auto rows = (*stmt)->Query(ctx, args);
  (*stmt)->Close();
  // The rows are handed on after the statement is closed, so they must not depend on it.
  return rows;
}

Error execSQL(render::Session& session, std::string_view sql, const std::vector<render::sql::Value>& args) {
  auto rows = querySQL(session, sql, args);
  return rows.ok() ? nullptr : rows.error();
}

Result<std::unique_ptr<render::sql::Appender>> newSessionAppender(render::Session& session, const std::string& table) {
  auto where = querySQL(session, "SELECT current_database(), current_schema()");
  if (!where.ok()) return where.error();
  if (where->RowCount() != 1) return errors::New("failed to find the session schema");
  return session.Database()->Conn()->NewAppender(where->At(0, 0).value_or(""), where->At(0, 1).value_or(""), table);
}

void dropTempTable(render::Session& session, std::string_view table) {
  (void)execSQL(session, "DROP TABLE IF EXISTS " + sqlDoubleQuoteString(table));
}

}  // namespace lumetra::renderimpls
