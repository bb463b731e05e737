#include "quarv-engine/query/query.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/sessionguard.h"

namespace lumetra::query {

namespace sql = render::sql;

const Error& ErrEndOfData() {
  static const Error e = errors::New("EOF");
  return e;
}

namespace {

// ---- the query-context map ----

struct ContextMap {
  std::mutex mu;
  std::map<uint64_t, Context> by_conn;
};
ContextMap& Contexts() {
  static ContextMap m;
  return m;
}

Error DuckError(duckdb_error_data e) {
  Error err;
  if (duckdb_error_data_has_error(e)) err = errors::New(duckdb_error_data_message(e));
  duckdb_destroy_error_data(&e);
  return err;
}

// A client query's own connection: opened from the session's instance, set
// to the session's catalog and schema, registered with the query's context
// and interrupted when that context ends.
class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // `schema` names the session's schema in the compressed catalogue; when
  // empty, the session's own connection is asked where it points.
  static Result<std::shared_ptr<ClientConn>> Open(const Context& ctx, render::Database& db,
                                                  const std::string& schema) {
    std::string use;
    SessionScope scope;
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
    if (!use.empty()) {
      if (Error err = (*conn)->Exec(ctx, use)) {
        cc->Close();
        return err;
      }
    }
    // The names of the instance's catalogues and schemas, for the check
    // that keeps the client's statements in the session's schema.
    auto names = (*conn)->Query(
        ctx, "SELECT lower(database_name) FROM duckdb_databases() UNION SELECT lower(schema_name) FROM duckdb_schemas()");
    if (!names.ok()) {
      cc->Close();
      return names.error();
    }
    for (size_t r = 0; r < names->RowCount(); ++r) {
      if (auto v = names->At(r, 0)) scope.known_names.insert(*v);
    }
    cc->scope_ = std::move(scope);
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

  // The session's own connection, used as it is: no schema change, no
  // registration, never closed here. The statement is still interrupted
  // when `ctx` ends before the result is released.
  static std::shared_ptr<ClientConn> Borrow(const Context& ctx, render::Database& db) {
    auto cc = std::shared_ptr<ClientConn>(new ClientConn(db.Conn(), ctx));
    cc->owned_ = false;
    std::weak_ptr<ClientConn> weak = cc;
    cc->remove_watch_ = ctx.AfterDone([weak] {
      if (auto c = weak.lock()) c->Interrupt();
    });
    return cc;
  }

  ~ClientConn() { Close(); }

  duckdb_connection Native() const { return conn_->Native(); }
  const Context& ctx() const { return ctx_; }
  // The session a client's statements must stay in; none on a borrowed
  // connection, whose statements are the engine's own.
  const std::optional<SessionScope>& scope() const { return scope_; }

  void Interrupt() {
    std::lock_guard lk(mu_);
    if (!closed_ && !conn_->Closed() && conn_->Native() != nullptr) duckdb_interrupt(conn_->Native());
  }

  void Close() {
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

 private:
  ClientConn(std::shared_ptr<sql::Conn> conn, Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  std::shared_ptr<sql::Conn> conn_;
  Context ctx_;
  std::mutex mu_;
  bool closed_ = false;
  bool registered_ = false;
  bool owned_ = true;
  uint64_t id_ = 0;
  std::function<void()> remove_watch_;
  std::optional<SessionScope> scope_;
};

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

// The context's error when it has ended, else `err`.
Error PreferContextError(const Context& ctx, Error err) {
  if (Error c = ctx.Err()) return c;
  return err;
}

// An open streaming result on a client connection.
class StreamingResult {
 public:
  ~StreamingResult() { Destroy(); }

  // Runs every statement of `text`; the last one's result streams.
  static Result<std::unique_ptr<StreamingResult>> Run(const Context& ctx, std::shared_ptr<ClientConn> conn,
                                                      const std::string& text, const std::vector<Arg>& args) {
    auto r = std::unique_ptr<StreamingResult>(new StreamingResult());
    r->conn_ = std::move(conn);
    // A client's statements are checked before DuckDB sees them (splitting
    // the text may already read files, for IMPORT DATABASE).
    std::vector<CheckedStatement> checked;
    const std::optional<SessionScope>& scope = r->conn_->scope();
    if (scope) {
      auto c = CheckSessionSQL(text, *scope);
      if (!c.ok()) return c.error();
      checked = std::move(*c);
    }
    duckdb_extracted_statements ex = nullptr;
    idx_t n = duckdb_extract_statements(r->conn_->Native(), text.c_str(), &ex);
    if (n == 0) {
      const char* e = duckdb_extract_statements_error(ex);
      Error err = errors::New(e != nullptr ? e : "no statement to run");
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
      if (duckdb_prepare_extracted_statement(r->conn_->Native(), ex, i, &st) != DuckDBSuccess) {
        Error err = errors::New(duckdb_prepare_error(st));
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
      if (last) {
        if (Error err = BindArgs(st, args)) {
          duckdb_destroy_prepare(&st);
          duckdb_destroy_extracted(&ex);
          return err;
        }
      }
      duckdb_result res;
      duckdb_state s = last ? duckdb_execute_prepared_streaming(st, &res) : duckdb_execute_prepared(st, &res);
      if (s != DuckDBSuccess) {
        const char* e = duckdb_result_error(&res);
        Error err = errors::New(e != nullptr ? e : "query failed");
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

  duckdb_result* res() { return &res_; }
  ClientConn& conn() { return *conn_; }

  // The next chunk (the caller destroys it), or null at the end.
  Result<duckdb_data_chunk> Fetch() {
    if (done_) return duckdb_data_chunk(nullptr);
    duckdb_data_chunk c = duckdb_fetch_chunk(res_);
    if (c != nullptr) return c;
    done_ = true;
    const char* e = duckdb_result_error(&res_);
    if (e != nullptr && *e != '\0') return PreferContextError(conn_->ctx(), errors::New(e));
    if (Error err = conn_->ctx().Err()) return err;
    return duckdb_data_chunk(nullptr);
  }

  void Destroy() {
    if (has_res_) {
      duckdb_destroy_result(&res_);
      has_res_ = false;
    }
    if (stmt_ != nullptr) duckdb_destroy_prepare(&stmt_);
    if (conn_) conn_->Close();
  }

 private:
  StreamingResult() = default;
  std::shared_ptr<ClientConn> conn_;
  duckdb_result res_{};
  bool has_res_ = false;
  bool done_ = false;
  duckdb_prepared_statement stmt_ = nullptr;
};

// ---- Arrow ----

class DuckArrowReader final : public ArrowRecordReader {
 public:
  ~DuckArrowReader() override {
    if (schema_.release != nullptr) schema_.release(&schema_);
    if (options_ != nullptr) duckdb_destroy_arrow_options(&options_);
    result_.reset();
  }

  static Result<std::shared_ptr<DuckArrowReader>> Make(std::unique_ptr<StreamingResult> result) {
    auto r = std::make_shared<DuckArrowReader>();
    r->result_ = std::move(result);
    duckdb_result* res = r->result_->res();
    r->options_ = duckdb_result_get_arrow_options(res);
    idx_t n = duckdb_column_count(res);
    std::vector<duckdb_logical_type> types(n);
    std::vector<const char*> names(n);
    for (idx_t i = 0; i < n; ++i) {
      types[i] = duckdb_column_logical_type(res, i);
      names[i] = duckdb_column_name(res, i);
    }
    Error err = DuckError(duckdb_to_arrow_schema(r->options_, types.data(), names.data(), n, &r->schema_));
    for (auto& t : types) duckdb_destroy_logical_type(&t);
    if (err) return err;
    return r;
  }

  const ArrowSchema* Schema() const override { return &schema_; }

  Result<bool> Next(ArrowArray* out) override {
    auto chunk = result_->Fetch();
    if (!chunk.ok()) return chunk.error();
    if (*chunk == nullptr) return false;
    duckdb_data_chunk c = *chunk;
    std::memset(out, 0, sizeof(*out));
    Error err = DuckError(duckdb_data_chunk_to_arrow(options_, c, out));
    duckdb_destroy_data_chunk(&c);
    if (err) return err;
    return true;
  }

  void Interrupt() override { result_->conn().Interrupt(); }

  DuckArrowReader() { std::memset(&schema_, 0, sizeof(schema_)); }

 private:
  std::unique_ptr<StreamingResult> result_;
  duckdb_arrow_options options_ = nullptr;
  ArrowSchema schema_;
};

// A synchronous in-memory pipe: a write returns once the reading side has
// taken all its bytes or has closed.
class Pipe {
 public:
  Error Write(std::string_view s) {
    std::unique_lock lk(mu_);
    while (!s.empty()) {
      if (rclosed_) return errors::New("io: read/write on closed pipe");
      data_ = s.data();
      len_ = s.size();
      cv_.notify_all();
      cv_.wait(lk, [&] { return len_ == 0 || rclosed_; });
      size_t taken = s.size() - len_;
      s.remove_prefix(taken);
      data_ = nullptr;
      len_ = 0;
    }
    return nullptr;
  }
  // Ends the writing side: `err` null for a clean end of stream.
  void CloseWrite(Error err) {
    std::lock_guard lk(mu_);
    wclosed_ = true;
    werr_ = std::move(err);
    cv_.notify_all();
  }
  Result<size_t> Read(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return len_ > 0 || wclosed_ || rclosed_; });
    if (rclosed_) return errors::New("io: read/write on closed pipe");
    if (len_ > 0) {
      size_t k = std::min(n, len_);
      std::memcpy(buf, data_, k);
      data_ += k;
      len_ -= k;
      if (len_ == 0) cv_.notify_all();
      return k;
    }
    if (werr_) return werr_;
    return size_t{0};
  }
  void CloseRead() {
    std::lock_guard lk(mu_);
    rclosed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;
  size_t len_ = 0;
  bool rclosed_ = false;
  bool wclosed_ = false;
  Error werr_;
};

class ExportStream final : public ByteStream {
 public:
  explicit ExportStream(std::shared_ptr<ArrowRecordReader> reader) : reader_(std::move(reader)) {
    task_ = std::thread([this] { Run(); });
  }
  ~ExportStream() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override { return pipe_.Read(buf, n); }

  Error Close() override {
    std::lock_guard lk(close_mu_);
    if (closed_) return nullptr;
    closed_ = true;
    pipe_.CloseRead();
    if (!finished_.load()) reader_->Interrupt();
    if (task_.joinable()) task_.join();
    reader_.reset();
    return nullptr;
  }

 private:
  void Run() {
    Error err = Export();
    finished_.store(true);
    pipe_.CloseWrite(err);
  }

  Error Export() {
    arrowipc::StreamWriter w([this](std::string_view s) { return pipe_.Write(s); });
    if (Error err = w.Begin(reader_->Schema())) return err;
    while (true) {
      ArrowArray batch;
      auto more = reader_->Next(&batch);
      if (!more.ok()) return more.error();
      if (!*more) break;
      Error err = w.WriteBatch(&batch);
      if (batch.release != nullptr) batch.release(&batch);
      if (err) return err;
    }
    return w.End();
  }

  std::shared_ptr<ArrowRecordReader> reader_;
  Pipe pipe_;
  std::thread task_;
  std::atomic<bool> finished_{false};
  std::mutex close_mu_;
  bool closed_ = false;
};

// A stream handed out by an Arrow accessor; the accessor can still close the
// export when its caller closes the accessor first.
class SharedStream final : public ByteStream {
 public:
  explicit SharedStream(std::shared_ptr<ExportStream> s) : s_(std::move(s)) {}
  ~SharedStream() override { s_->Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<ExportStream> s_;
};

class TableArrowIPC final : public ByteStreamTableAccessor {
 public:
  explicit TableArrowIPC(std::shared_ptr<ArrowRecordReader> reader) : reader_(std::move(reader)) {}
  ~TableArrowIPC() override { Close(); }
  size_t ColumnCount() const override { return static_cast<size_t>(reader_schema_->n_children); }
  ColumnDescription Column(size_t i) const override {
    const char* n = reader_schema_->children[i]->name;
    return {n != nullptr ? n : ""};
  }
  TableFormat Format() const override { return kFormatArrowStream; }

  Result<std::unique_ptr<ByteStream>> OpenReader() override {
    std::lock_guard lk(mu_);
    if (!reader_) return errors::New("table accessor is closed");
    if (export_) return errors::New("the result stream was already opened");
    export_ = std::make_shared<ExportStream>(reader_);
    return std::unique_ptr<ByteStream>(new SharedStream(export_));
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    if (export_) export_->Close();
    export_.reset();
    reader_.reset();
    return nullptr;
  }

  void Init() { reader_schema_ = reader_->Schema(); }

 private:
  std::mutex mu_;
  std::shared_ptr<ArrowRecordReader> reader_;
  const ArrowSchema* reader_schema_ = nullptr;
  std::shared_ptr<ExportStream> export_;
};

// ---- native rows ----

std::string TypeName(duckdb_logical_type t) {
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_LIST: {
      duckdb_logical_type c = duckdb_list_type_child_type(t);
      std::string n = TypeName(c) + "[]";
      duckdb_destroy_logical_type(&c);
      return n;
    }
    case DUCKDB_TYPE_ARRAY: {
      duckdb_logical_type c = duckdb_array_type_child_type(t);
      std::string n = TypeName(c) + "[" + std::to_string(duckdb_array_type_array_size(t)) + "]";
      duckdb_destroy_logical_type(&c);
      return n;
    }
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_UNION: return "UNION";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_TIME_TZ: return "TIMETZ";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMPTZ";
    case DUCKDB_TYPE_SQLNULL: return "SQLNULL";
    default: return "UNKNOWN";
  }
}

std::string StringAt(duckdb_vector v, idx_t row) {
  auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
  return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

bool IsValid(duckdb_vector v, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(v);
  return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
}

std::string UUIDText(duckdb_hugeint h) {
  uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
  uint64_t lo = h.lower;
  char buf[37];
  std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

// RFC 3339 in UTC, the fraction without trailing zeros.
std::string TimestampText(int64_t micros) {
  using namespace std::chrono;
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%06lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

Result<NativeValue> ListValue(duckdb_vector v, idx_t row, duckdb_type child_type) {
  auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(v));
  duckdb_vector child = duckdb_list_vector_get_child(v);
  NativeList out;
  for (idx_t i = 0; i < entries[row].length; ++i) {
    idx_t k = entries[row].offset + i;
    if (!IsValid(child, k)) {
      out.push_back({});
      continue;
    }
    switch (child_type) {
      case DUCKDB_TYPE_BIGINT: out.push_back({static_cast<int64_t*>(duckdb_vector_get_data(child))[k]}); break;
      case DUCKDB_TYPE_DOUBLE: out.push_back({static_cast<double*>(duckdb_vector_get_data(child))[k]}); break;
      default: out.push_back({StringAt(child, k)}); break;
    }
  }
  return NativeValue{std::move(out)};
}

// One column value of a native row, by the column's type name.
Result<NativeValue> CellValue(const std::string& type, duckdb_vector v, idx_t row) {
  const bool valid = IsValid(v, row);
  void* data = duckdb_vector_get_data(v);
  if (type == "INT" || type == "INT4" || type == "INTEGER") {
    return valid ? NativeValue{int64_t{static_cast<int32_t*>(data)[row]}} : NativeValue{};
  }
  if (type == "BIGINT") return valid ? NativeValue{static_cast<int64_t*>(data)[row]} : NativeValue{};
  if (type == "UINTEGER") return valid ? NativeValue{int64_t{static_cast<uint32_t*>(data)[row]}} : NativeValue{};
  if (type == "HUGEINT") {
    if (!valid) return NativeValue{};
    duckdb_hugeint h = static_cast<duckdb_hugeint*>(data)[row];
    const bool fits = (h.upper == 0 && h.lower <= static_cast<uint64_t>(INT64_MAX)) ||
                      (h.upper == -1 && h.lower >= (uint64_t{1} << 63));
    if (!fits) return errors::New("HUGEINT value out of the signed 64-bit range");
    return NativeValue{static_cast<int64_t>(h.lower)};
  }
  if (type == "BOOL" || type == "BOOLEAN") return valid ? NativeValue{static_cast<bool*>(data)[row]} : NativeValue{};
  if (type == "DOUBLE" || type == "FLOAT64") {
    return valid ? NativeValue{static_cast<double*>(data)[row]} : NativeValue{};
  }
  if (type == "TEXT" || type == "VARCHAR") return valid ? NativeValue{StringAt(v, row)} : NativeValue{};
  if (type == "UUID") return valid ? NativeValue{UUIDText(static_cast<duckdb_hugeint*>(data)[row])} : NativeValue{};
  if (type == "TIMESTAMP" || type == "TIMESTAMPTZ") {
    return valid ? NativeValue{TimestampText(static_cast<int64_t*>(data)[row])} : NativeValue{};
  }
  if (type == "SQLNULL") return NativeValue{};
  if (type == "BIGINT[]" || type == "DOUBLE[]" || type == "VARCHAR[]") {
    if (!valid) return NativeValue{};
    duckdb_type ct = type == "BIGINT[]" ? DUCKDB_TYPE_BIGINT : type == "DOUBLE[]" ? DUCKDB_TYPE_DOUBLE : DUCKDB_TYPE_VARCHAR;
    return ListValue(v, row, ct);
  }
  return errors::New("unsupported database column type '" + type + "'");
}

class NativeRows final : public NativeRowTableAccessor {
 public:
  ~NativeRows() override { Close(); }

  static Result<std::unique_ptr<NativeRows>> Make(const Context& ctx, render::Database& db, const std::string& text,
                                                  int64_t rows_per_batch, const std::string& schema) {
    auto fail = [&](const Error& e) {
      return errors::Wrap("failed to execute query '" + text + "'", e);
    };
    auto conn = ClientConn::Open(ctx, db, schema);
    if (!conn.ok()) return fail(conn.error());
    auto res = StreamingResult::Run(ctx, *conn, text, {});
    if (!res.ok()) return fail(res.error());
    auto out = std::unique_ptr<NativeRows>(new NativeRows());
    out->result_ = std::move(*res);
    out->rows_per_batch_ = rows_per_batch;
    duckdb_result* r = out->result_->res();
    idx_t n = duckdb_column_count(r);
    for (idx_t i = 0; i < n; ++i) {
      duckdb_logical_type t = duckdb_column_logical_type(r, i);
      out->types_.push_back(TypeName(t));
      duckdb_destroy_logical_type(&t);
      const char* name = duckdb_column_name(r, i);
      out->cols_.push_back({name != nullptr ? name : ""});
    }
    return out;
  }

  size_t ColumnCount() const override { return cols_.size(); }
  ColumnDescription Column(size_t i) const override { return cols_.at(i); }
  TableFormat Format() const override { return kFormatNativeRows; }

  Result<std::vector<NativeRow>> NextChunk() override {
    if (eof_ || !result_) return ErrEndOfData();
    const int64_t batch = rows_per_batch_ > 0 ? rows_per_batch_ : 4096;
    std::vector<NativeRow> rows;
    while (static_cast<int64_t>(rows.size()) < batch) {
      if (chunk_ == nullptr || row_ >= duckdb_data_chunk_get_size(chunk_)) {
        if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
        chunk_ = nullptr;
        row_ = 0;
        auto c = result_->Fetch();
        if (!c.ok()) return errors::Wrap("row iteration error", c.error());
        if (*c == nullptr) break;
        chunk_ = *c;
        continue;
      }
      NativeRow row;
      for (size_t col = 0; col < cols_.size(); ++col) {
        auto v = CellValue(types_[col], duckdb_data_chunk_get_vector(chunk_, col), row_);
        if (!v.ok()) return errors::Wrap("failed to read row", v.error());
        row.insert_or_assign(cols_[col].Name, std::move(*v));
      }
      rows.push_back(std::move(row));
      ++row_;
    }
    if (rows.empty()) {
      eof_ = true;
      return ErrEndOfData();
    }
    return rows;
  }

  Error Close() override {
    if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
    chunk_ = nullptr;
    result_.reset();
    return nullptr;
  }

 private:
  NativeRows() = default;
  std::unique_ptr<StreamingResult> result_;
  std::vector<std::string> types_;
  std::vector<ColumnDescription> cols_;
  int64_t rows_per_batch_ = 0;
  bool eof_ = false;
  duckdb_data_chunk chunk_ = nullptr;
  idx_t row_ = 0;
};

bool ValidUTF8(const std::string& s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

Error ToProtoValue(const NativeValue& in, google::protobuf::Value* out) {
  return std::visit(
      [&](const auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->set_null_value(google::protobuf::NULL_VALUE);
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          out->set_number_value(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!ValidUTF8(v)) return errors::New("invalid UTF-8 in string: " + std::to_string(v.size()) + " bytes");
          out->set_string_value(v);
        } else {
          auto* list = out->mutable_list_value();
          for (const auto& e : v) {
            if (Error err = ToProtoValue(e, list->add_values())) return err;
          }
        }
        return nullptr;
      },
      in.v);
}

class ProtoRows final : public ProtoStructTableAccessor {
 public:
  explicit ProtoRows(std::unique_ptr<NativeRowTableAccessor> native) : native_(std::move(native)) {}
  size_t ColumnCount() const override { return native_->ColumnCount(); }
  ColumnDescription Column(size_t i) const override { return native_->Column(i); }
  TableFormat Format() const override { return kFormatProtobufStruct; }
  Error Close() override { return native_->Close(); }

  Result<std::vector<google::protobuf::Struct>> NextChunk() override {
    auto rows = native_->NextChunk();
    if (!rows.ok()) return rows.error();
    std::vector<google::protobuf::Struct> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      google::protobuf::Struct s;
      for (const auto& [k, v] : row) {
        google::protobuf::Value pv;
        if (Error err = ToProtoValue(v, &pv)) return errors::Wrap("failed to convert row to protobuf struct", err);
        (*s.mutable_fields())[k] = std::move(pv);
      }
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::unique_ptr<NativeRowTableAccessor> native_;
};

Error ReadOnlyRequired(Error cause) {
  return message::WithCause(message::New("engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED"),
                            std::move(cause));
}

}  // namespace

namespace {

// A client query's Arrow reader, on a connection of its own.
Result<std::shared_ptr<ArrowRecordReader>> ClientQueryViaArrow(const Context& ctx, render::Database& db,
                                                               const std::string& text, const std::string& schema) {
  auto conn = ClientConn::Open(ctx, db, schema);
  if (!conn.ok()) return errors::Wrap("failed to open Arrow for Conn conn", conn.error());
  auto res = StreamingResult::Run(ctx, *conn, text, {});
  if (!res.ok()) return errors::Wrap("query failed", res.error());
  auto r = DuckArrowReader::Make(std::move(*res));
  if (!r.ok()) return errors::Wrap("query failed", r.error());
  return std::shared_ptr<ArrowRecordReader>(*r);
}

}  // namespace

Result<std::shared_ptr<ArrowRecordReader>> QueryViaArrow(const Context& ctx, render::Database& db,
                                                         const std::string& text, const std::vector<Arg>& args) {
  auto conn = ClientConn::Borrow(ctx, db);
  Result<std::unique_ptr<StreamingResult>> res = errors::New("query did not run");
  // Exclusive use of the session's connection while the statement starts;
  // the result then streams on it until it is released.
  Error err = db.Conn()->WithNative([&](duckdb_connection native) -> Error {
    if (native == nullptr) return render::sql::ErrConnClosed();
    res = StreamingResult::Run(ctx, conn, text, args);
    return nullptr;
  });
  if (err) return errors::Wrap("failed to open Arrow for Conn conn", err);
  if (!res.ok()) return errors::Wrap("query failed", res.error());
  auto r = DuckArrowReader::Make(std::move(*res));
  if (!r.ok()) return errors::Wrap("query failed", r.error());
  return std::shared_ptr<ArrowRecordReader>(*r);
}

std::unique_ptr<ByteStream> ExportArrowToIPCStream(std::shared_ptr<ArrowRecordReader> reader) {
  return std::make_unique<ExportStream>(std::move(reader));
}

Error ValidateReadOnlySQL(const Context& ctx, render::Database& db, const std::string& text) {
  auto stmt = db.Conn()->Prepare(ctx, "SELECT json_serialize_sql(CAST(? AS VARCHAR))");
  Result<sql::Rows> rows = stmt.ok() ? (*stmt)->Query(ctx, {Arg{text}}) : Result<sql::Rows>(stmt.error());
  if (!rows.ok()) {
    if (Error c = ctx.Err()) return c;
    if (errors::Is(rows.error(), errors::Canceled()) || errors::Is(rows.error(), errors::DeadlineExceeded())) {
      return rows.error();
    }
    return ReadOnlyRequired(rows.error());
  }
  std::optional<std::string> value = rows->Scalar();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(value.value_or("null"));
  } catch (const std::exception& e) {
    return ReadOnlyRequired(errors::Wrap("decode serialized SQL", errors::New(e.what())));
  }
  if (!j.is_object()) return ReadOnlyRequired(errors::New("decode serialized SQL: not an object"));
  if (j.value("error", false)) {
    std::string m = j.contains("error_message") && j["error_message"].is_string() ? j["error_message"].get<std::string>()
                                                                                 : std::string();
    return ReadOnlyRequired(errors::New(m.empty() ? "DuckDB could not parse the query" : m));
  }
  size_t n = j.contains("statements") && j["statements"].is_array() ? j["statements"].size() : 0;
  if (n != 1) return ReadOnlyRequired(errors::New("expected one SELECT statement, found " + std::to_string(n)));
  return nullptr;
}

Result<std::unique_ptr<NativeRowTableAccessor>> NewNativeRowTableAccessor(const Context& ctx, render::Database& db,
                                                                          const std::string& text,
                                                                          int64_t rows_per_batch,
                                                                          const std::string& session_schema) {
  auto r = NativeRows::Make(ctx, db, text, rows_per_batch, session_schema);
  if (!r.ok()) return r.error();
  return std::unique_ptr<NativeRowTableAccessor>(std::move(*r));
}

Result<std::unique_ptr<ProtoStructTableAccessor>> NewProtoStructTableAccessor(const Context& ctx,
                                                                              render::Database& db,
                                                                              const std::string& text,
                                                                              int64_t rows_per_batch,
                                                                              const std::string& session_schema) {
  auto native =
      NewNativeRowTableAccessor(ctx, db, text, rows_per_batch > 0 ? rows_per_batch : 64, session_schema);
  if (!native.ok()) return native.error();
  return std::unique_ptr<ProtoStructTableAccessor>(new ProtoRows(std::move(*native)));
}

Result<std::unique_ptr<TableAccessorCloser>> Execute(const Context& ctx, render::Database& db, const std::string& text,
                                                     const TableFormat& format, const FormatSettings& settings,
                                                     bool read_only, const std::string& session_schema) {
  if (read_only) {
    if (Error err = ValidateReadOnlySQL(ctx, db, text)) return err;
  }
  if (format == kFormatArrowStream) {
    (void)std::get<ArrowIPCSettings>(settings);
    auto reader = ClientQueryViaArrow(ctx, db, text, session_schema);
    if (!reader.ok()) return errors::Wrap("query failed", reader.error());
    auto t = std::make_unique<TableArrowIPC>(*reader);
    t->Init();
    return std::unique_ptr<TableAccessorCloser>(std::move(t));
  }
  if (format == kFormatNativeRows) {
    auto r = NewNativeRowTableAccessor(ctx, db, text, std::get<NativeRowSettings>(settings).RowsPerBatch,
                                       session_schema);
    if (!r.ok()) return r.error();
    return std::unique_ptr<TableAccessorCloser>(std::move(*r));
  }
  if (format == kFormatProtobufStruct) {
    auto r = NewProtoStructTableAccessor(ctx, db, text, std::get<ProtobufStructSettings>(settings).RowsPerBatch,
                                         session_schema);
    if (!r.ok()) return r.error();
    return std::unique_ptr<TableAccessorCloser>(std::move(*r));
  }
  return errors::New("unsupported format: '" + format + "'");
}

Result<ExecuteOptions> ExecuteOptionsForFormat(const std::string& format) {
  if (format == kFormatArrowStream) return ExecuteOptions{format, ArrowIPCSettings{}, false};
  if (format == kFormatProtobufStruct) return ExecuteOptions{format, ProtobufStructSettings{0}, false};
  return errors::New("query failed: unsupported format: '" + format + "'");
}

std::optional<Context> QueryContextForConnection(uint64_t connection_id) {
  std::lock_guard lk(Contexts().mu);
  auto it = Contexts().by_conn.find(connection_id);
  if (it == Contexts().by_conn.end()) return std::nullopt;
  return it->second;
}

std::optional<Context> QueryContextForClientContext(duckdb_client_context client_context) {
  if (client_context == nullptr) return std::nullopt;
  return QueryContextForConnection(duckdb_client_context_get_connection_id(client_context));
}

}  // namespace lumetra::query
