#pragma once
// Keeps a client's SQL inside its render session. Sessions over the same runs
// share one DuckDB instance, each in a schema of its own of the "vek_memory"
// catalogue; a client query may read and write there, but must not reach
// the schemas of other sessions, the instance's other catalogues or its
// configuration.
//
// The text is split into tokens the way DuckDB's lexer splits it (strings,
// quoted identifiers, dollar quoting, nested block comments), and every
// statement is refused when
//   - it is of a kind that acts on the whole instance: ATTACH, DETACH, USE,
//     SET, RESET, PRAGMA (other than the read-only listings), LOAD, INSTALL,
//     CHECKPOINT, EXPORT/IMPORT DATABASE, COPY FROM DATABASE, CREATE/DROP
//     SECRET, PREPARE/EXECUTE, or CREATE/DROP/ALTER SCHEMA;
//   - a qualified name begins with a catalogue or schema other than the
//     session's own (the session's schema, "vek_memory.<schema>", and the
//     read-only system catalogues are allowed; so are table aliases and
//     column names that name nothing else);
//   - it calls a function that takes SQL or a table name as text (query,
//     query_table, json_execute_serialized_sql) or acts on the whole
//     instance (checkpoint, force_checkpoint, the logging switches,
//     arrow_scan).
// Once DuckDB has prepared a statement, its statement type must be the one
// the statement's first words announce; anything else means the two did not
// read the text alike, and the statement is refused too.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <duckdb.h>

#include "quarv-engine/errors/errors.h"

namespace lumetra::query {

// The session a client query runs in.
struct SessionScope {
  std::string catalog;  // "vek_memory" for render sessions
  std::string schema;   // the session's schema (its id)
  // Lower-case names of every catalogue and schema of the instance, from
  // duckdb_databases() and duckdb_schemas(); names that are not the
  // session's own are refused as the first part of a qualified name.
  std::set<std::string> known_names;
};

// One statement of a client's text, as checked.
struct CheckedStatement {
  std::string head;                             // the statement's first word(s), upper case
  std::vector<duckdb_statement_type> expected;  // what DuckDB must read it as
};

// Checks every statement of `sql`; gives the statements in order (empty
// statements left out, as DuckDB leaves them out) or the first refusal.
Result<std::vector<CheckedStatement>> CheckSessionSQL(const std::string& sql, const SessionScope& scope);

// The refusal when DuckDB prepared statement `index` (from 0) of `count` as
// something else than `checked` announces; nullptr when it matches.
Error CheckPreparedStatementType(const CheckedStatement& checked, duckdb_statement_type type, size_t index,
                                 size_t count);

// The refusal when DuckDB split the text into `duckdb_count` statements and
// the check into `checked_count`; nullptr when both agree.
Error CheckStatementCount(size_t checked_count, size_t duckdb_count);

}  // namespace lumetra::query
