#include "quarv-engine/query/clientconn.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"

namespace lumetra::query {
namespace detail {
namespace {

namespace sql = render::sql;

// ---- the query-context map ----

struct ContextMap {
  std::mutex mu;
  std::map<uint64_t, Context> by_conn;
};
ContextMap& Contexts() {
  static ContextMap m;
  return m;
}

Error BindArgs(duckdb_prepared_statement st, const std::vector<Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    idx_t p = i + 1;
    duckdb_state s = std::visit(
        [&](const auto& v) -> duckdb_state {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) return duckdb_bind_null(st, p);
          if constexpr (std::is_same_v<T, bool>) return duckdb_bind_boolean(st, p, v);
          if constexpr (std::is_same_v<T, int64_t>) return duckdb_bind_int64(st, p, v);
          if constexpr (std::is_same_v<T, double>) return duckdb_bind_double(st, p, v);
          if constexpr (std::is_same_v<T, std::string>) return duckdb_bind_varchar_length(st, p, v.data(), v.size());
        },
        args[i]);
    if (s != DuckDBSuccess) {
      const char* e = duckdb_prepare_error(st);
      return errors::New(e != nullptr ? e : "failed to bind argument " + std::to_string(p));
    }
  }
  return nullptr;
}

// The settings `names` of the client's connection, "?" for one that cannot
// be read.
std::vector<std::string> CurrentSettings(ClientConn& conn, const std::vector<std::string>& names) {
  std::vector<std::string> out(names.size(), "?");
  std::string sql = "SELECT ";
  for (size_t i = 0; i < names.size(); ++i) sql += (i ? ", current_setting('" : "current_setting('") + names[i] + "')";
  duckdb_result res;
  if (duckdb_query(conn.Native(), sql.c_str(), &res) == DuckDBSuccess && duckdb_row_count(&res) == 1) {
    for (idx_t c = 0; c < names.size(); ++c) {
      char* v = duckdb_value_varchar(&res, c, 0);
      if (v != nullptr) out[c] = v;
      duckdb_free(v);
    }
  }
  duckdb_destroy_result(&res);
  return out;
}

// DuckDB's text of an error without the advice it adds after a blank line
// ("Possible solutions: ... SET memory_limit ..."): the settings it names
// cannot be changed from a render session.
std::string WithoutDuckDBAdvice(const std::string& text) {
  const size_t blank = text.find("\n\n");
  return blank == std::string::npos ? text : text.substr(0, blank);
}

// The error of a client statement that failed with `text`: DuckDB's own,
// or, when the query ran out of the session's memory, spill space or
// scratch directory, the catalogue message that names the bound and how
// to raise it. DuckDB's suggestions of names outside the session are left
// out.
Error StatementError(ClientConn& conn, const char* text) {
  std::string t = text != nullptr ? text : "query failed";
  if (!conn.scope()) return errors::New(t);
  // A change made where DuckDB only binds leaves a transaction that cannot
  // commit; it must not hold up the checkpoints of later renders.
  if (render::IsFailedReadOnlyCommit(t) && conn.instance()) {
    render::RecoverFromFailedReadOnlyCommit(conn.Native(), *conn.instance());
  }
  t = RestrictSuggestions(t, *conn.scope());
  // DuckDB's own text tells to restart the database and to change settings
  // a session cannot: the instance is retired instead, and the next render
  // of the runs opens a new one.
  if (conn.instance() && render::RetireWhenInvalidated(conn.Native(), *conn.instance())) {
    return message::WithCause(render::InstanceInvalidatedMessage(), errors::New(WithoutDuckDBAdvice(t)));
  }
  if (t.rfind("Out of Memory Error", 0) == 0) {
    const auto limits = CurrentSettings(conn, {"memory_limit", "max_temp_directory_size"});
    return message::WithCause(message::WithMetadata(message::New("engine.render.session_query.MEMORY_LIMIT_REACHED"),
                                                    {{"memoryLimit", limits[0]},
                                                     {"tempLimit", limits[1]},
                                                     {"memoryKey", "render-memory-limit-bytes"},
                                                     {"tempKey", "render-temp-limit-bytes"}}),
                              errors::New(WithoutDuckDBAdvice(t)));
  }
  if (t.find(render::kStateDiskFullText) != std::string::npos) {
    return message::WithCause(render::StateDiskLimitMessage(), errors::New(WithoutDuckDBAdvice(t)));
  }
  if (t.find(render::kScratchFullText) != std::string::npos) {
    // The scratch directory may hold as much as the instance may spill.
    const auto settings = CurrentSettings(conn, {"temp_directory", "max_temp_directory_size"});
    return message::WithCause(
        message::WithMetadata(message::New("engine.render.session_query.SCRATCH_LIMIT_REACHED"),
                              {{"directory", settings[0] + "/session-" + conn.scope()->schema},
                               {"limit", settings[1]},
                               {"entryLimit", std::to_string(render::kScratchEntryLimit)},
                               {"tempKey", "render-temp-limit-bytes"}}),
        errors::New(WithoutDuckDBAdvice(t)));
  }
  return errors::New(t);
}

}  // namespace

// ---- the bound on checks and preparations ----

namespace {

// Checking and preparing a client's text take memory that no instance's
// limit covers (the parser's, the binder's). The checks and preparations
// that run at once in the process together may take at most what one
// instance may use; a text waits until its share is free, or its context
// ends. The budget is shared fairly between the sessions that hold or wait
// for it: beyond its first text, a session holds at most its share (the
// budget over the number of such sessions, at most half of it), so that
// one session's many texts never keep another's out.
class CheckAdmission {
 public:
  static CheckAdmission& Global() {
    // Reached by the query threads of the servers until exit; never freed.
    static auto* a = new CheckAdmission();
    return *a;
  }

  // Takes `*cost` bytes for the session `owner`, at most the whole budget
  // (what one instance may use under the limits set now: `*cost` is cut to
  // it); fails when `ctx` ends first. Release gives back what was taken.
  Error Acquire(const Context& ctx, uint64_t* cost, const std::string& owner) {
    const uint64_t budget = std::max<uint64_t>(render::SessionMemoryBytes(), uint64_t{64} << 20);
    // A waiter is woken when another releases or when its context ends.
    auto stop = ctx.AfterDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    Error err;
    {
      std::unique_lock lk(mu_);
      budget_ = budget;
      *cost = std::min<uint64_t>(*cost, budget_);
      Owner& me = owners_[owner];
      ++me.waiting;
      while (!Fits(me, *cost) && !(err = ctx.Err())) cv_.wait(lk);
      --me.waiting;
      if (!err) {
        used_ += *cost;
        me.held += *cost;
      }
      if (me.held == 0 && me.waiting == 0) owners_.erase(owner);
      // Who waits may fit now that one waiter fewer shares the budget.
      if (err) cv_.notify_all();
    }
    stop();
    return err;
  }
  void Release(uint64_t cost, const std::string& owner) {
    std::lock_guard lk(mu_);
    used_ -= std::min<uint64_t>(cost, used_);
    auto it = owners_.find(owner);
    if (it != owners_.end()) {
      it->second.held -= std::min<uint64_t>(cost, it->second.held);
      if (it->second.held == 0 && it->second.waiting == 0) owners_.erase(it);
    }
    cv_.notify_all();
  }

 private:
  struct Owner {
    uint64_t held = 0;
    size_t waiting = 0;
  };
  // With nothing held a text fits whatever its cost: one taken under a
  // larger budget than the one set since is not held back for good.
  bool Fits(const Owner& me, uint64_t cost) const {
    if (used_ != 0 && used_ + cost > budget_) return false;
    if (me.held == 0) return true;
    const uint64_t share = budget_ / std::max<size_t>(2, owners_.size());
    return me.held + cost <= share;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t budget_ = 0;
  uint64_t used_ = 0;
  std::map<std::string, Owner> owners_;
};

}  // namespace

Error Admitted::Take(const Context& ctx, size_t cost, const std::string& owner) {
  uint64_t taken = cost;
  if (Error err = CheckAdmission::Global().Acquire(ctx, &taken, owner)) return err;
  cost_ = static_cast<size_t>(taken);
  owner_ = owner;
  held_ = true;
  return nullptr;
}

void Admitted::Release() {
  if (held_) CheckAdmission::Global().Release(cost_, owner_);
  held_ = false;
}

Result<std::shared_ptr<ClientConn>> ClientConn::Open(const Context& ctx, render::Database& db,
                                                     const std::string& schema, bool select_only) {
  std::string use;
  SessionScope scope;
  scope.select_only = select_only;
  if (!schema.empty()) {
    scope.catalog = render::kCompressedCatalog;
    scope.schema = schema;
  } else {
    auto where = db.Conn()->Query(ctx, "SELECT current_database(), current_schema()");
    if (!where.ok()) return where.error();
    if (where->RowCount() == 1 && where->At(0, 0) && where->At(0, 1)) {
      scope.catalog = *where->At(0, 0);
      scope.schema = *where->At(0, 1);
    }
  }
  if (!scope.schema.empty()) {
    use = "USE " + sql::QuoteIdentifier(scope.catalog) + "." + sql::QuoteIdentifier(scope.schema);
  }
  auto conn = db.DB()->Connect(ctx);
  if (!conn.ok()) return conn.error();
  auto cc = std::shared_ptr<ClientConn>(new ClientConn(*conn, ctx));
  // The files a client's statements reach are confined to the runs (read)
  // and the session's scratch directory (write).
  if (Error err = render::MarkClientConnection((*conn)->Native(), scope.schema.empty() ? "none" : scope.schema)) {
    cc->Close();
    return err;
  }
  cc->scope_ = std::move(scope);
  cc->for_client_ = !schema.empty();
  cc->instance_ = db.instance();
  if (!use.empty()) {
    if (Error err = (*conn)->Exec(ctx, use)) {
      // DuckDB's failure of the connection's own statement is answered as
      // a client's statement's is (its advice to change settings left out).
      if (!ctx.Err()) err = StatementError(*cc, errors::TextOf(err).c_str());
      cc->Close();
      return err;
    }
  }
  duckdb_client_context client = nullptr;
  duckdb_connection_get_client_context((*conn)->Native(), &client);
  cc->id_ = duckdb_client_context_get_connection_id(client);
  duckdb_destroy_client_context(&client);
  {
    std::lock_guard lk(Contexts().mu);
    Contexts().by_conn.insert_or_assign(cc->id_, ctx);
  }
  cc->registered_ = true;
  std::weak_ptr<ClientConn> weak = cc;
  cc->remove_watch_ = ctx.AfterDone([weak] {
    if (auto c = weak.lock()) c->Interrupt();
  });
  return cc;
}

std::shared_ptr<ClientConn> ClientConn::Borrow(const Context& ctx, render::Database& db) {
  auto cc = std::shared_ptr<ClientConn>(new ClientConn(db.Conn(), ctx));
  cc->owned_ = false;
  std::weak_ptr<ClientConn> weak = cc;
  cc->remove_watch_ = ctx.AfterDone([weak] {
    if (auto c = weak.lock()) c->Interrupt();
  });
  return cc;
}

void ClientConn::Close() {
  std::function<void()> remove;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    remove = std::move(remove_watch_);
  }
  if (remove) remove();
  if (registered_) {
    std::lock_guard lk(Contexts().mu);
    Contexts().by_conn.erase(id_);
  }
  if (owned_) conn_->Close();
}

Error PreferContextError(const Context& ctx, Error err) {
  if (Error c = ctx.Err()) return c;
  return err;
}


Result<std::unique_ptr<StreamingResult>> StreamingResult::Run(const Context& ctx, std::shared_ptr<ClientConn> conn,
                                                              const std::string& text,
                                                              const std::vector<Arg>& args) {
  auto r = std::unique_ptr<StreamingResult>(new StreamingResult());
  r->conn_ = std::move(conn);
  // A client's statements are checked before DuckDB sees them (splitting
  // the text may already read files, for IMPORT DATABASE); the check reads
  // them with DuckDB's own parser.
  std::vector<CheckedStatement> checked;
  const std::optional<SessionScope>& scope = r->conn_->scope();
  // A client's check and the preparation of its statements hold a share of
  // the process's bound on them; their executions do not.
  Admitted admitted;
  if (scope) {
    // A write that the bound of all render files cannot take is refused
    // where it is made, by the session file system; a statement that writes
    // nothing runs whatever the others keep.
    if (Error err = admitted.Take(ctx, SessionQueryCheckCost(text.size()), scope->schema)) return err;
    auto c = CheckSessionSQL(text, *scope);
    if (!c.ok()) return c.error();
    checked = std::move(*c);
  }
  duckdb_extracted_statements ex = nullptr;
  idx_t n = duckdb_extract_statements(r->conn_->Native(), text.c_str(), &ex);
  if (n == 0) {
    const char* e = duckdb_extract_statements_error(ex);
    Error err = StatementError(*r->conn_, e != nullptr ? e : "no statement to run");
    duckdb_destroy_extracted(&ex);
    return err;
  }
  if (scope) {
    if (Error err = CheckStatementCount(checked.size(), n)) {
      duckdb_destroy_extracted(&ex);
      return err;
    }
  }
  for (idx_t i = 0; i < n; ++i) {
    duckdb_prepared_statement st = nullptr;
    if (scope && !admitted.held()) {
      if (Error err = admitted.Take(ctx, SessionQueryCheckCost(text.size()), scope->schema)) {
        duckdb_destroy_extracted(&ex);
        return err;
      }
    }
    if (duckdb_prepare_extracted_statement(r->conn_->Native(), ex, i, &st) != DuckDBSuccess) {
      Error err = StatementError(*r->conn_, duckdb_prepare_error(st));
      duckdb_destroy_prepare(&st);
      duckdb_destroy_extracted(&ex);
      return PreferContextError(ctx, err);
    }
    if (scope) {
      if (Error err = CheckPreparedStatementType(checked[i], duckdb_prepared_statement_type(st), i, n)) {
        duckdb_destroy_prepare(&st);
        duckdb_destroy_extracted(&ex);
        return err;
      }
    }
    const bool last = i + 1 == n;
    admitted.Release();
    if (last) {
      if (Error err = BindArgs(st, args)) {
        duckdb_destroy_prepare(&st);
        duckdb_destroy_extracted(&ex);
        return err;
      }
    }
    duckdb_result res;
    if (scope) render::BeginClientStatement(r->conn_->Native());
    duckdb_state s = last ? duckdb_execute_prepared_streaming(st, &res) : duckdb_execute_prepared(st, &res);
    if (s != DuckDBSuccess) {
      // What the failed statement made in the scratch directory goes.
      if (scope) render::DiscardClientStatementWrites(r->conn_->Native());
      Error err = StatementError(*r->conn_, duckdb_result_error(&res));
      duckdb_destroy_result(&res);
      duckdb_destroy_prepare(&st);
      duckdb_destroy_extracted(&ex);
      return PreferContextError(ctx, err);
    }
    if (last) {
      r->res_ = res;
      r->has_res_ = true;
      r->stmt_ = st;
    } else {
      duckdb_destroy_result(&res);
      duckdb_destroy_prepare(&st);
    }
  }
  duckdb_destroy_extracted(&ex);
  return r;
}

Result<duckdb_data_chunk> StreamingResult::Fetch() {
  if (done_) return duckdb_data_chunk(nullptr);
  duckdb_data_chunk c = duckdb_fetch_chunk(res_);
  if (c != nullptr) return c;
  done_ = true;
  const char* e = duckdb_result_error(&res_);
  if (e != nullptr && *e != '\0') {
    if (conn_->scope()) render::DiscardClientStatementWrites(conn_->Native());
    return PreferContextError(conn_->ctx(), StatementError(*conn_, e));
  }
  if (Error err = conn_->ctx().Err()) return err;
  return duckdb_data_chunk(nullptr);
}

void StreamingResult::Destroy() {
  if (has_res_) {
    duckdb_destroy_result(&res_);
    has_res_ = false;
  }
  if (stmt_ != nullptr) duckdb_destroy_prepare(&stmt_);
  if (conn_) conn_->Close();
}

}  // namespace detail

std::optional<Context> QueryContextForConnection(uint64_t connection_id) {
  std::lock_guard lk(detail::Contexts().mu);
  auto it = detail::Contexts().by_conn.find(connection_id);
  if (it == detail::Contexts().by_conn.end()) return std::nullopt;
  return it->second;
}

std::optional<Context> QueryContextForClientContext(duckdb_client_context client_context) {
  if (client_context == nullptr) return std::nullopt;
  return QueryContextForConnection(duckdb_client_context_get_connection_id(client_context));
}

}  // namespace lumetra::query
