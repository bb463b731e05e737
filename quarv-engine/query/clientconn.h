#pragma once
// The connection a client query runs on and its streaming result, shared by
// the result formats of this folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <duckdb.h>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/runner.h"
#include "quarv-engine/query/sessionguard.h"
#include "quarv-engine/render/database.h"

namespace lumetra::query::detail {

// A client query's own connection: opened from the session's instance, set
// to the session's catalog and schema, registered with the query's context
// and interrupted when that context ends.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // `schema` names the session's schema in the compressed catalogue; when
  // empty, the session's own connection is asked where it points. With
  // `select_only`, its texts must each be one SELECT statement
  // (SessionScope::select_only).
  static Result<std::shared_ptr<ClientConn>> Open(const Context& ctx, render::Database& db,
                                                  const std::string& schema, bool select_only = false);

  // The session's own connection, used as it is: no schema change, no
  // registration, never closed here. The statement is still interrupted
  // when `ctx` ends before the result is released.
  static std::shared_ptr<ClientConn> Borrow(const Context& ctx, render::Database& db);

  ~ClientConn() { Close(); }

  duckdb_connection Native() const { return conn_->Native(); }
  const Context& ctx() const { return ctx_; }
  // The session a client's statements must stay in; none on a borrowed
  // connection, whose statements are the engine's own.
  const std::optional<SessionScope>& scope() const { return scope_; }
  // Whether the connection was opened for a client's query, naming the
  // session's schema (the engine's own questions of a session do not).
  bool for_client() const { return for_client_; }

  void Interrupt() {
    std::lock_guard lk(mu_);
    if (!closed_ && !conn_->Closed() && conn_->Native() != nullptr) duckdb_interrupt(conn_->Native());
  }

  void Close();

 private:
  ClientConn(std::shared_ptr<render::sql::Conn> conn, Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  std::shared_ptr<render::sql::Conn> conn_;
  Context ctx_;
  std::mutex mu_;
  bool closed_ = false;
  bool registered_ = false;
  bool owned_ = true;
  uint64_t id_ = 0;
  std::function<void()> remove_watch_;
  std::optional<SessionScope> scope_;
  bool for_client_ = false;

 public:
  // The state of the connection's instance (null on a borrowed connection).
  const std::shared_ptr<render::InstanceState>& instance() const { return instance_; }

 private:
  std::shared_ptr<render::InstanceState> instance_;
};

// A share of the process's bound on the memory that checking and preparing
// client texts take at once (SessionQueryCheckCost), held until released or
// destroyed.
class Admitted {
 public:
  Admitted() = default;
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  ~Admitted() { Release(); }
  // Waits until `cost` bytes of the bound are free (at most the whole bound)
  // within the fair share of the session `owner`; fails when `ctx` ends
  // first.
  Error Take(const Context& ctx, size_t cost, const std::string& owner);
  bool held() const { return held_; }
  void Release();

 private:
  size_t cost_ = 0;
  std::string owner_;
  bool held_ = false;
};

// The context's error when it has ended, else `err`.
Error PreferContextError(const Context& ctx, Error err);

// An open streaming result on a client connection.
class StreamingResult {
 public:
  ~StreamingResult() { Destroy(); }

  // Runs every statement of `text`; the last one's result streams.
  static Result<std::unique_ptr<StreamingResult>> Run(const Context& ctx, std::shared_ptr<ClientConn> conn,
                                                      const std::string& text, const std::vector<Arg>& args);

  duckdb_result* res() { return &res_; }
  ClientConn& conn() { return *conn_; }

  // The next chunk (the caller destroys it), or null at the end.
  Result<duckdb_data_chunk> Fetch();
  void Destroy();

 private:
  StreamingResult() = default;
  std::shared_ptr<ClientConn> conn_;
  duckdb_result res_{};
  bool has_res_ = false;
  bool done_ = false;
  duckdb_prepared_statement stmt_ = nullptr;
};

// The accessor of the Arrow IPC format (arrowstream.cpp) for Execute.
Result<std::unique_ptr<TableAccessorCloser>> NewArrowIPCTableAccessor(const Context& ctx, render::Database& db,
                                                                      const std::string& text,
                                                                      const std::string& session_schema,
                                                                      bool select_only = false);

}  // namespace lumetra::query::detail
