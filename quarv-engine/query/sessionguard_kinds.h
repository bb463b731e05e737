#pragma once
// The statement kinds and catalogue object kinds a render session's queries
// may use. Each accepted kind is checked by walking the parts of it that the
// check lists; every kind not listed here, a new one of a later DuckDB among
// them, is refused.

#include "duckdb/common/enums/catalog_type.hpp"
#include "duckdb/common/enums/statement_type.hpp"
#include "duckdb/parser/parsed_data/alter_info.hpp"
#include "duckdb/parser/sql_statement.hpp"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/sessionguard.h"

namespace lumetra::query {

// Whether statements of kind `t` are checked (and may then pass).
bool SessionStatementKind(duckdb::StatementType t);
// Whether objects of kind `t` may be created and dropped in the session's
// schema.
bool SessionCatalogKind(duckdb::CatalogType t);
// Whether ALTER statements of kind `t` are checked (and may then pass).
bool SessionAlterKind(duckdb::AlterType t);

// The check of one parsed statement; nullptr when it passes.
Error CheckSessionStatement(const duckdb::SQLStatement& st, const SessionScope& scope);

}  // namespace lumetra::query
