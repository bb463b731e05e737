#pragma once
// Keeps a client's SQL inside its render session. Sessions over the same runs
// share one DuckDB instance, each in a schema of its own of the "vek_memory"
// catalogue; a client query may read and write there, but must not reach
// the schemas of other sessions, the instance's other catalogues or its
// configuration.
//
// What a statement does is decided from DuckDB's own reading of the text:
// DuckDB's parser splits and reads it, and the parsed statements are walked
// through DuckDB's own serialization of them, so every function call, table
// reference, type and created or dropped object is seen with its real
// (unquoted) name and qualifiers, however the text spells them. Only the
// statement kinds, and the kinds of objects to create, drop and alter, that
// a session needs are checked, each by walking the parts of it listed with
// it (the query of an enumeration type, which the serialized form leaves
// out, among them); every other kind is refused. A statement is refused
// when
//   - it is of a kind that acts on the whole instance: ATTACH, DETACH, USE,
//     SET, RESET, PRAGMA (other than the read-only listings), LOAD, INSTALL,
//     CHECKPOINT, EXPORT/IMPORT DATABASE, COPY FROM DATABASE, CREATE/DROP
//     SECRET, PREPARE/EXECUTE, or CREATE/DROP/ALTER SCHEMA;
//   - anything in it names a catalogue or schema other than the session's
//     own (the session's schema, "vek_memory.<schema>", and the connection's
//     own "temp" catalogue are allowed);
//   - it calls a function that reads tables or runs SQL given as text, acts
//     on the whole instance or lists the objects of every session (query,
//     query_table, checkpoint, the logging switches, duckdb_tables(), ...),
//     reads one of the catalogue views that list every session's objects,
//     or names a catalogue object in a string argument (nextval,
//     pragma_table_info, duckdb_table_sample, ...) that is not a constant
//     of the session's own;
//   - it calls nextval, setval or currval where DuckDB evaluates them while
//     binding the statement (a table function's arguments, COPY's path and
//     options) or in a macro, which may be expanded there.
// The text itself is bounded in size and in tokens, the parsed statements in
// depth, and the check's own work in the objects it walks and the bytes it
// keeps; each refusal is a catalogue message that gives the limit.

#include <cstddef>
#include <string>
#include <vector>

#include <duckdb.h>

#include "quarv-engine/errors/errors.h"

namespace lumetra::query {

// The largest client query text, in bytes.
inline constexpr size_t kMaxSessionQueryBytes = 1 << 20;
// The deepest nesting of a parsed client statement (objects of its
// serialized form: expressions, table references, query nodes, types).
inline constexpr size_t kMaxSessionQueryNesting = 4000;

// The most tokens of a client query text (DuckDB's parser keeps about 130
// bytes a token).
inline constexpr size_t kMaxSessionQueryTokens = 1 << 18;
// The most objects of the serialized form the check walks in one text.
inline constexpr size_t kMaxSessionQueryObjects = 1 << 19;
// The most bytes of names and strings the check keeps of one text.
inline constexpr size_t kMaxSessionQueryHeldBytes = 4 << 20;

// What checking and preparing `text_bytes` of client text may take of the
// process's memory at most, by the bounds above.
size_t SessionQueryCheckCost(size_t text_bytes);

// The session a client query runs in.
struct SessionScope {
  std::string catalog;  // "vek_memory" for render sessions
  std::string schema;   // the session's schema (its id)
  // The text must be exactly one SELECT statement (a read-only query);
  // anything else is refused with READ_ONLY_SQL_REQUIRED.
  bool select_only = false;
};

// engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED with `cause`.
Error ReadOnlySQLRequired(Error cause);

// One statement of a client's text, as checked.
struct CheckedStatement {
  std::string head;                             // what the statement is, as DuckDB read it
  std::vector<duckdb_statement_type> expected;  // what DuckDB may prepare it as
};

// The refusal when `sql` is longer or has more tokens than a client query
// may (QUERY_TOO_LONG, QUERY_TOO_COMPLEX); nullptr when it is within both.
// CheckSessionSQL checks these first.
Error CheckSessionTextBounds(const std::string& sql);

// Checks every statement of `sql`; gives the statements in order (empty
// statements left out, as DuckDB leaves them out) or the first refusal.
// With `scope.select_only`, the read-only test is made on the same parse,
// before the statements' own checks.
Result<std::vector<CheckedStatement>> CheckSessionSQL(const std::string& sql, const SessionScope& scope);

// The refusal when DuckDB prepared statement `index` (from 0) of `count` as
// something else than `checked` announces; nullptr when it matches.
Error CheckPreparedStatementType(const CheckedStatement& checked, duckdb_statement_type type, size_t index,
                                 size_t count);

// `message` (an error DuckDB gave for a client statement) without the
// suggestions ("Did you mean ...?") that name objects outside the session.
std::string RestrictSuggestions(const std::string& message, const SessionScope& scope);

// The refusal when DuckDB split the text into `duckdb_count` statements and
// the check into `checked_count`; nullptr when both agree.
Error CheckStatementCount(size_t checked_count, size_t duckdb_count);

}  // namespace lumetra::query
