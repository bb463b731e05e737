#pragma once
// SQL helpers every renderer shares: quoting of literal texts and
// identifiers, statements with bound parameters on the session connection,
// appenders to session tables and the quiet drop of scratch tables.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::renderimpls {

// `s` as an SQL string literal: inner single quotes doubled, enclosed in
// single quotes.
std::string sqlQuoteString(std::string_view s);
// `s` as an SQL identifier: inner double quotes doubled, enclosed in double
// quotes.
std::string sqlDoubleQuoteString(std::string_view s);

// Runs one statement on the session's connection with `args` bound to its
// `?` placeholders, under a context that is never cancelled. DuckDB's error
// is returned as it is.
Error execSQL(render::Session& session, std::string_view sql, const std::vector<render::sql::Value>& args = {});
// The same for a statement whose rows the caller reads.
Result<render::sql::Rows> querySQL(render::Session& session, std::string_view sql,
                                   const std::vector<render::sql::Value>& args = {});

// An appender to a table of the session's current catalog and schema (the
// appender does not follow the connection's search path).
Result<std::unique_ptr<render::sql::Appender>> newSessionAppender(render::Session& session, const std::string& table);

// DROP TABLE IF EXISTS of the table; any error is ignored.
void dropTempTable(render::Session& session, std::string_view table);

}  // namespace lumetra::renderimpls
