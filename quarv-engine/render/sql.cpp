/*
 * Runs SQL against an in-memory DuckDB database through its C interface and hands results back as
 * text cells. A DB hands out Conn objects, and a Conn makes Stmt, Tx and Appender objects that
 * hold a shared pointer back to it, so the connection object outlives them. Statements, prepared
 * runs, appends and flushes go through runUnder, which takes the connection's statement lock,
 * refuses a closed connection and ties a DuckDB interrupt to the caller's context. Stmt and
 * Appender take that lock themselves when closing, because their native handles must be released
 * even on a closed connection.
 */
#include "quarv-engine/render/sql.h"

#include <utility>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/util/text.h"

namespace lumetra::render::sql {

std::string QuoteIdentifier(std::string_view name) { return util::SQLIdentifier(name); }

const Error& ErrConnClosed() {
  static const Error& e = errors::Immortal(errors::New("connection is closed"));
  return e;
}

const Error& ErrDBClosed() {
  static const Error& e = errors::Immortal(errors::New("database is closed"));
  return e;
}

// Held by shared_ptr so that an interrupt hook can keep a weak reference and find out that the
// connection is gone. Once the Conn exists, `closed` and `c` change only in Close, under both
// locks, so holding either lock is enough to read them.
struct Conn::Shared {
  std::mutex mu;   // one statement at a time; Close waits for it
  std::mutex imu;  // guards `c` and `running` against a late interrupt
  duckdb_connection c = nullptr;
  bool closed = false;
  uint64_t next_statement = 0;  // under mu
  uint64_t running = 0;         // the statement now running, 0 for none
};

namespace {

// The message belongs to the result, so this must run before duckdb_destroy_result.
Error resultError(duckdb_result* res) {
  const char* msg = duckdb_result_error(res);
  return errors::New(msg != nullptr ? msg : "unknown duckdb error");
}

// Reads a finished result into `rows` (or its error) and releases it.
Error takeResult(duckdb_state st, duckdb_result* res, Rows* rows) {
  Error err;
  if (st == DuckDBError) {
    err = resultError(res);
  } else {
    *rows = Rows::FromResult(res);
  }
  // DuckDB wants the result destroyed after a failed query too, so both paths meet here, once the
  // error or the cells have been taken.
  duckdb_destroy_result(res);
  return err;
}

// Runs `fn` on the connection with the statement lock held, interrupting it
// when `ctx` ends. `fn` returns an error or null.
template <typename F>
Error runUnder(const std::shared_ptr<Conn::Shared>& sp, const Context& ctx, F&& fn) {
  Conn::Shared& s = *sp;
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.closed) return ErrConnClosed();
  // Checked after the wait for the lock: a statement whose context ended while it queued behind
  // another is not started.
  if (auto err = ctx.Err()) return err;
  // Ids start at 1, which leaves 0 free to mean that no statement runs.
  const uint64_t id = ++s.next_statement;
  {
    std::lock_guard<std::mutex> il(s.imu);
    s.running = id;
  }
  // A background context gets no hook; the empty function lets the call after the statement stay
  // unconditional.
  std::function<void()> remove = [] {};
  if (!ctx.IsBackground()) {
    // The hook may fire late (after this statement) or after the
    // connection is gone: it interrupts only the statement it was made for.
    std::weak_ptr<Conn::Shared> weak = sp;
    remove = ctx.AfterDone([weak, id] {
      auto shared = weak.lock();
      if (!shared) return;
      std::lock_guard<std::mutex> il(shared->imu);
      // If the hook of statement 5 fires while statement 6 runs, 6 differs from 5 and nothing is
      // interrupted. Holding `imu` over both the test and the interrupt keeps `running` from
      // moving on, and the handle from being disconnected, between the two.
      if (shared->running == id && shared->c != nullptr) duckdb_interrupt(shared->c);
    });
  }
  // The context may have ended after the check above but before the hook could interrupt anything,
  // so it is asked again before `fn` starts.
  Error err = ctx.Err();
  if (!err) err = fn(s.c);
  remove();
  {
    // A hook already on its way can still arrive after remove(); with `running` at 0 it finds no
    // match.
    std::lock_guard<std::mutex> il(s.imu);
    s.running = 0;
  }
  // An interrupted statement fails with DuckDB's own text; the context's error replaces it so that
  // callers can compare with errors such as Canceled. A statement that succeeded keeps its success
  // even if the context has ended since.
  if (err) {
    if (auto cerr = ctx.Err()) return cerr;
  }
  return err;
}

}  // namespace

// ---- DB ----

Result<std::shared_ptr<DB>> DB::OpenInMemory(const std::map<std::string, std::string>& options, bool log_statements) {
  duckdb_config cfg = nullptr;
  if (duckdb_create_config(&cfg) == DuckDBError) return errors::New("failed to create duckdb config");
  for (const auto& [k, v] : options) {
    if (duckdb_set_config(cfg, k.c_str(), v.c_str()) == DuckDBError) {
      duckdb_destroy_config(&cfg);
      return errors::New("failed to set duckdb config option " + k + "=" + v);
    }
  }
  duckdb_database db = nullptr;
  char* open_err = nullptr;
  // A null path makes the database in-memory. DuckDB allocates the error text, which is copied
  // below and then released with duckdb_free.
  duckdb_state st = duckdb_open_ext(nullptr, &db, cfg, &open_err);
  duckdb_destroy_config(&cfg);
  if (st == DuckDBError) {
    std::string text = open_err != nullptr ? open_err : "failed to open duckdb database";
    if (open_err != nullptr) duckdb_free(open_err);
    return errors::New(text);
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<DB>(new DB(db, log_statements));
}

DB::~DB() { Close(); }

bool DB::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Close leaves the handle null, and that null is the closed mark; there is no separate flag.
  return db_ == nullptr;
}

Error DB::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (db_ != nullptr) duckdb_close(&db_);
  db_ = nullptr;
  return nullptr;
}

Result<std::shared_ptr<Conn>> DB::Connect(const Context& ctx) { return connect(ctx, log_statements_); }
Result<std::shared_ptr<Conn>> DB::ConnectUnlogged(const Context& ctx) { return connect(ctx, false); }

Result<std::shared_ptr<Conn>> DB::connect(const Context& ctx, bool log) {
  if (auto err = ctx.Err()) return err;
  // Held across duckdb_connect so that Close cannot release the handle in the middle of it.
  std::lock_guard<std::mutex> lk(mu_);
  if (db_ == nullptr) return ErrDBClosed();
  auto shared = std::make_shared<Conn::Shared>();
  if (duckdb_connect(db_, &shared->c) == DuckDBError) return errors::New("failed to connect to duckdb database");
  return std::shared_ptr<Conn>(new Conn(std::move(shared), log));
}

// ---- Rows ----

Rows Rows::FromResult(duckdb_result* res) {
  Rows rows;
  idx_t ncol = duckdb_column_count(res);
  idx_t nrow = duckdb_row_count(res);
  for (idx_t c = 0; c < ncol; ++c) {
    // Names are read apart from the rows, so a result without rows still has its columns.
    const char* name = duckdb_column_name(res, c);
    rows.columns_.emplace_back(name != nullptr ? name : "");
  }
  rows.cells_.reserve(nrow);
  for (idx_t r = 0; r < nrow; ++r) {
    std::vector<std::optional<std::string>> row;
    row.reserve(ncol);
    for (idx_t c = 0; c < ncol; ++c) {
      // NULL is asked for first because text alone could not tell it from an empty string: NULL
      // becomes nullopt, '' becomes an empty string.
      if (duckdb_value_is_null(res, c, r)) {
        row.emplace_back(std::nullopt);
        continue;
      }
      char* v = duckdb_value_varchar(res, c, r);
      row.emplace_back(v != nullptr ? std::string(v) : std::string());
      if (v != nullptr) duckdb_free(v);
    }
    rows.cells_.push_back(std::move(row));
  }
  rows.changed_ = static_cast<int64_t>(duckdb_rows_changed(res));
  return rows;
}

// No row and a NULL first cell give the same nullopt; RowCount tells them apart.
std::optional<std::string> Rows::Scalar() const {
  if (cells_.empty() || cells_[0].empty()) return std::nullopt;
  return cells_[0][0];
}

// ---- Conn ----

Conn::~Conn() { Close(); }

// Callers log before they take the statement lock, so the log also holds statements that are still
// waiting or are then refused.
void Conn::logStatement(std::string_view kind, std::string_view sql) const {
  if (!log_) return;
  logging::ProcessLogger()->WithField("query", std::string(sql)).Debug(std::string("sql ") + std::string(kind));
}

// Goes through Query and drops the rows, so a large SELECT run this way is still read in full into
// text cells.
Error Conn::Exec(const Context& ctx, std::string_view sql) {
  auto r = Query(ctx, sql);
  return r.error();
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql) {
  logStatement("query", sql);
  Rows rows;
  // A string_view need not end in a NUL, which duckdb_query relies on, hence the copy.
  std::string text(sql);
  Error err = runUnder(shared_, ctx, [&](duckdb_connection c) -> Error {
    duckdb_result res;
    return takeResult(duckdb_query(c, text.c_str(), &res), &res, &rows);
  });
  if (err) return err;
  return rows;
}

Result<std::unique_ptr<Stmt>> Conn::Prepare(const Context& ctx, std::string_view sql) {
  logStatement("prepare", sql);
  duckdb_prepared_statement st = nullptr;
  std::string text(sql);
  Error err = runUnder(shared_, ctx, [&](duckdb_connection c) -> Error {
    if (duckdb_prepare(c, text.c_str(), &st) == DuckDBError) {
      // After a failed prepare the handle still carries the error and still has to be destroyed,
      // so the message is read first.
      const char* msg = duckdb_prepare_error(st);
      Error e = errors::New(msg != nullptr ? msg : "failed to prepare statement");
      duckdb_destroy_prepare(&st);
      st = nullptr;
      return e;
    }
    return nullptr;
  });
  if (err) return err;
  // shared_from_this needs the Conn to be owned by a shared_ptr, as DB::connect makes it. The
  // pointer keeps the Conn from being destroyed under the statement, but an explicit Conn::Close
  // still takes effect.
  return std::unique_ptr<Stmt>(new Stmt(shared_from_this(), st, std::move(text)));
}

// The transaction belongs to the native connection, not to the Tx object: statements sent through
// the Conn itself while it is open take part in it too.
Result<std::unique_ptr<Tx>> Conn::Begin(const Context& ctx) {
  if (auto err = Exec(ctx, "BEGIN TRANSACTION")) return err;
  return std::unique_ptr<Tx>(new Tx(shared_from_this()));
}

Result<std::unique_ptr<Appender>> Conn::NewAppender(const std::string& catalog, const std::string& schema,
                                                    const std::string& table) {
  duckdb_appender app = nullptr;
  Error err = runUnder(shared_, Context::Background(), [&](duckdb_connection c) -> Error {
    duckdb_state st = duckdb_appender_create_ext(c, catalog.empty() ? nullptr : catalog.c_str(),
                                                 schema.empty() ? nullptr : schema.c_str(), table.c_str(), &app);
    if (st == DuckDBError) {
      // A failed create can leave an appender that holds the error, so the message is taken from
      // it before both it and the error data are destroyed.
      duckdb_error_data ed = duckdb_appender_error_data(app);
      const char* msg = ed != nullptr ? duckdb_error_data_message(ed) : nullptr;
      Error e = errors::New(msg != nullptr ? msg : "failed to create appender");
      if (ed != nullptr) duckdb_destroy_error_data(&ed);
      duckdb_appender_destroy(&app);
      app = nullptr;
      return e;
    }
    return nullptr;
  });
  if (err) return err;
  return std::unique_ptr<Appender>(new Appender(shared_from_this(), app));
}

// Takes `imu` and not the statement lock, so it returns at once even while a statement runs.
// Nothing stops a later Close from disconnecting the handle; WithNative holds that off for the
// length of a call.
duckdb_connection Conn::Native() const {
  std::lock_guard<std::mutex> il(shared_->imu);
  return shared_->c;
}

// `fn` runs with the statement lock held, and that mutex is not recursive: calling Exec, Query or
// Close on the same Conn from inside `fn` would lock it twice. The background context means that
// no cancellation interrupts `fn`.
Error Conn::WithNative(const std::function<Error(duckdb_connection)>& fn) {
  return runUnder(shared_, Context::Background(), fn);
}

bool Conn::Closed() const {
  std::lock_guard<std::mutex> il(shared_->imu);
  return shared_->closed;
}

Error Conn::Close() {
  // Same lock order as runUnder, `mu` before `imu`; the reverse could deadlock. The second lock
  // keeps an interrupt hook from using the handle during the disconnect.
  std::lock_guard<std::mutex> lk(shared_->mu);
  std::lock_guard<std::mutex> il(shared_->imu);
  if (shared_->closed) return nullptr;
  shared_->closed = true;
  if (shared_->c != nullptr) duckdb_disconnect(&shared_->c);
  shared_->c = nullptr;
  return nullptr;
}

// ---- Stmt ----

Stmt::~Stmt() { Close(); }

void Stmt::Close() {
  if (st_ == nullptr) return;
  // Destroying a prepared statement must not race a statement of the
  // connection; a closed connection has already invalidated it.
  std::lock_guard<std::mutex> lk(conn_->shared_->mu);
  duckdb_destroy_prepare(&st_);
  st_ = nullptr;
}

Error Stmt::Exec(const Context& ctx, const std::vector<Value>& args) { return run(ctx, args).error(); }
Result<Rows> Stmt::Query(const Context& ctx, const std::vector<Value>& args) { return run(ctx, args); }

Result<Rows> Stmt::run(const Context& ctx, const std::vector<Value>& args) {
  if (st_ == nullptr) return errors::New("statement is closed");
  conn_->logStatement("exec", sql_);
  Rows rows;
  Error err = runUnder(conn_->shared_, ctx, [&](duckdb_connection) -> Error {
    // Bindings outlive a run. Without this, a run with (7, 1.5) followed by one with just (8)
    // would reuse 1.5 for the second parameter instead of failing.
    duckdb_clear_bindings(st_);
    for (size_t i = 0; i < args.size(); ++i) {
      // DuckDB numbers parameters from 1, so args[0] binds to parameter 1; the error below uses
      // the same numbering.
      idx_t idx = static_cast<idx_t>(i + 1);
      duckdb_state bs = std::visit(
          [&](const auto& v) -> duckdb_state {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return duckdb_bind_null(st_, idx);
            } else if constexpr (std::is_same_v<T, bool>) {
              return duckdb_bind_boolean(st_, idx, v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return duckdb_bind_int64(st_, idx, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return duckdb_bind_double(st_, idx, v);
            } else {
              // Passing the length keeps text with embedded NUL bytes whole.
              return duckdb_bind_varchar_length(st_, idx, v.data(), v.size());
            }
          },
          args[i]);
      if (bs == DuckDBError) return errors::New("failed to bind argument " + std::to_string(i + 1));
    }
    duckdb_result res;
    return takeResult(duckdb_execute_prepared(st_, &res), &res, &rows);
  });
  if (err) return err;
  return rows;
}

// ---- Tx ----

Tx::~Tx() {
  // The background context lets the rollback run even when the context the transaction was used
  // with has ended. A destructor has no way to return the error, so it is dropped.
  if (!done_) Rollback(Context::Background());
}

Error Tx::Commit(const Context& ctx) {
  if (done_) return errors::New("transaction has already been committed or rolled back");
  done_ = true;
  return conn_->Exec(ctx, "COMMIT");
}

Error Tx::Rollback(const Context& ctx) {
  if (done_) return errors::New("transaction has already been committed or rolled back");
  done_ = true;
  return conn_->Exec(ctx, "ROLLBACK");
}

// ---- Appender ----

Appender::~Appender() { Close(); }

// Needs a live `app_` and the statement lock, which its callers hold. The text is built before the
// error data that owns the message is destroyed.
Error Appender::appenderError(const char* what) {
  duckdb_error_data ed = duckdb_appender_error_data(app_);
  const char* msg = ed != nullptr ? duckdb_error_data_message(ed) : nullptr;
  std::string text = std::string(what) + ": " + (msg != nullptr ? msg : "unknown appender error");
  if (ed != nullptr) duckdb_destroy_error_data(&ed);
  return errors::New(text);
}

// Takes the statement lock once for a whole row, so another thread's statement can run between two
// rows but not between two values of one row.
Error Appender::Append(const std::vector<Value>& row) {
  if (app_ == nullptr) return errors::New("appender is closed");
  return runUnder(conn_->shared_, Context::Background(), [&](duckdb_connection) -> Error {
    for (const auto& value : row) {
      duckdb_state st = std::visit(
          [&](const auto& v) -> duckdb_state {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return duckdb_append_null(app_);
            } else if constexpr (std::is_same_v<T, bool>) {
              return duckdb_append_bool(app_, v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return duckdb_append_int64(app_, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return duckdb_append_double(app_, v);
            } else {
              return duckdb_append_varchar_length(app_, v.data(), v.size());
            }
          },
          value);
      if (st == DuckDBError) return appenderError("failed to append value");
    }
    // Ending the row is where a short row shows: one value for a table of four columns fails here,
    // not in the loop above.
    if (duckdb_appender_end_row(app_) == DuckDBError) return appenderError("failed to end appender row");
    return nullptr;
  });
}

Error Appender::Flush() {
  if (app_ == nullptr) return errors::New("appender is closed");
  return runUnder(conn_->shared_, Context::Background(), [&](duckdb_connection) -> Error {
    if (duckdb_appender_flush(app_) == DuckDBError) return appenderError("failed to flush appender");
    return nullptr;
  });
}

Error Appender::Close() {
  if (app_ == nullptr) return nullptr;
  // Not done through runUnder, which would return ErrConnClosed on a closed connection before the
  // native appender was destroyed.
  std::lock_guard<std::mutex> lk(conn_->shared_->mu);
  Error err;
  // The close flushes what is buffered and needs a live connection. Its error is read here because
  // the destroy below releases the appender that holds it.
  if (!conn_->shared_->closed && duckdb_appender_close(app_) == DuckDBError) err = appenderError("failed to close appender");
  duckdb_appender_destroy(&app_);
  app_ = nullptr;
  return err;
}

}  // namespace lumetra::render::sql
