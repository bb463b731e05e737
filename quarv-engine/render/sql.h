#pragma once
// A thin SQL layer over DuckDB's C interface for render sessions: an
// in-memory database, connections taken from it, statements run under a
// cancellation context, prepared statements, transactions and the bulk
// appender. Renderers that need more (table functions, Arrow export) take the
// native connection with Conn::Native().
//
// A database decides once, when it is opened, whether its connections log
// every statement at debug level; connections taken with ConnectUnlogged
// never log.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <duckdb.h>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::render::sql {

// "connection is closed": every statement on a closed connection.
const Error& ErrConnClosed();
// "database is closed": connecting to a closed database.
const Error& ErrDBClosed();

class Conn;

// `name` as a double-quoted SQL identifier (inner quotes doubled), so that
// no name can change what a statement does.
std::string QuoteIdentifier(std::string_view name);

// One in-memory DuckDB database.
class DB : public std::enable_shared_from_this<DB> {
 public:
  // Opens a new in-memory database with the given configuration options
  // (DuckDB option name -> value). The DuckDB error is returned as it is.
  static Result<std::shared_ptr<DB>> OpenInMemory(const std::map<std::string, std::string>& options,
                                                  bool log_statements);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A new connection; it logs statements when the database does.
  Result<std::shared_ptr<Conn>> Connect(const Context& ctx);
  // A new connection that never logs statements.
  Result<std::shared_ptr<Conn>> ConnectUnlogged(const Context& ctx);
  // Closes the database handle. Connections still open keep the database
  // alive until they close; new connections are refused. Idempotent.
  Error Close();
  bool Closed() const;
  bool LogsStatements() const { return log_statements_; }

 private:
  DB(duckdb_database db, bool log_statements) : db_(db), log_statements_(log_statements) {}
  Result<std::shared_ptr<Conn>> connect(const Context& ctx, bool log);

  mutable std::mutex mu_;
  duckdb_database db_ = nullptr;
  bool log_statements_;
};

// A bound statement argument.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

// A fully read result: column names and each cell as text (absent for NULL).
class Rows {
 public:
  const std::vector<std::string>& Columns() const { return columns_; }
  size_t RowCount() const { return cells_.size(); }
  const std::optional<std::string>& At(size_t row, size_t col) const { return cells_.at(row).at(col); }
  // The first cell of the first row, absent for no row or NULL.
  std::optional<std::string> Scalar() const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t RowsChanged() const { return changed_; }

  // Reads a materialised native result (the caller still destroys it).
  static Rows FromResult(duckdb_result* res);

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::optional<std::string>>> cells_;
  int64_t changed_ = 0;
};

class Stmt;
class Tx;
class Appender;

// One DuckDB connection. Statements on one connection run one at a time;
// a statement whose context ends is interrupted and fails with the
// context's error.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Exec(const Context& ctx, std::string_view sql);
  Result<Rows> Query(const Context& ctx, std::string_view sql);
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view sql);
  // BEGIN TRANSACTION; the transaction rolls back when dropped unfinished.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  // A bulk appender for catalog.schema.table; an empty catalog or schema
  // means the connection's default. TEMP tables live in catalog "temp",
  // schema "main".
  Result<std::unique_ptr<Appender>> NewAppender(const std::string& catalog, const std::string& schema,
                                                const std::string& table);

  // The native connection, null once closed. Callers must not disconnect it.
  duckdb_connection Native() const;
  // Runs `fn` with the native connection while no statement of this
  // connection runs; ErrConnClosed() once closed.
  Error WithNative(const std::function<Error(duckdb_connection)>& fn);
  // Closes the connection; waits for a running statement. Idempotent.
  Error Close();
  bool Closed() const;
  bool LogsStatements() const { return log_; }

  struct Shared;

 private:
  friend class DB;
  friend class Stmt;
  friend class Tx;
  friend class Appender;
  Conn(std::shared_ptr<Shared> shared, bool log) : shared_(std::move(shared)), log_(log) {}
  void logStatement(std::string_view kind, std::string_view sql) const;

  std::shared_ptr<Shared> shared_;
  bool log_;
};

class Stmt {
 public:
  ~Stmt();
  Error Exec(const Context& ctx, const std::vector<Value>& args);
  Result<Rows> Query(const Context& ctx, const std::vector<Value>& args);
  void Close();

 private:
  friend class Conn;
  Stmt(std::shared_ptr<Conn> conn, duckdb_prepared_statement st, std::string sql)
      : conn_(std::move(conn)), st_(st), sql_(std::move(sql)) {}
  Result<Rows> run(const Context& ctx, const std::vector<Value>& args);
  std::shared_ptr<Conn> conn_;
  duckdb_prepared_statement st_ = nullptr;
  std::string sql_;
};

class Tx {
 public:
  ~Tx();
  Error Exec(const Context& ctx, std::string_view sql) { return conn_->Exec(ctx, sql); }
  Result<Rows> Query(const Context& ctx, std::string_view sql) { return conn_->Query(ctx, sql); }
  Error Commit(const Context& ctx);
  Error Rollback(const Context& ctx);

 private:
  friend class Conn;
  explicit Tx(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Conn> conn_;
  bool done_ = false;
};

class Appender {
 public:
  ~Appender();
  Error Append(const std::vector<Value>& row);
  Error Flush();
  // Flushes and releases the appender. Idempotent.
  Error Close();

 private:
  friend class Conn;
  Appender(std::shared_ptr<Conn> conn, duckdb_appender app) : conn_(std::move(conn)), app_(app) {}
  Error appenderError(const char* what);
  std::shared_ptr<Conn> conn_;
  duckdb_appender app_ = nullptr;
};

}  // namespace lumetra::render::sql
