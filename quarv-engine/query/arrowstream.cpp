// Results as Apache Arrow: the record reader over a streaming result, the
// IPC byte stream written from it and the table accessor of that format.

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "quarv-engine/query/clientconn.h"
#include "quarv-engine/query/query.h"

namespace lumetra::query {

using detail::ClientConn;
using detail::StreamingResult;

namespace {

// Turns DuckDB's error object into an Error, null when it holds no error. It takes ownership: the
// message is read first, then the object is destroyed on both paths, so a caller passes the handle
// straight in and must not use it again.
Error DuckError(duckdb_error_data e) {
  Error err;
  if (duckdb_error_data_has_error(e)) err = errors::New(duckdb_error_data_message(e));
  duckdb_destroy_error_data(&e);
  return err;
}

// Yields a streaming result as Arrow arrays, one DuckDB chunk per batch, and owns the result, the
// Arrow options and the schema. Schema hands out a pointer into the reader itself, valid only
// while the reader lives.
class DuckArrowReader final : public ArrowRecordReader {
 public:
  ~DuckArrowReader() override {
    // A null release means that no schema was filled, as when Make fails early. The result goes
    // last, after the schema and the options obtained from it.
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
    // The logical types are the caller's to destroy, so they go before the error check and are
    // freed on both paths. The names belong to the result and are not freed here.
    for (auto& t : types) duckdb_destroy_logical_type(&t);
    if (err) return err;
    return r;
  }

  const ArrowSchema* Schema() const override { return &schema_; }

  // True means that `out` holds a batch the caller must release. False is the end of the result
  // and leaves `out` untouched, so it must not be read then.
  Result<bool> Next(ArrowArray* out) override {
    auto chunk = result_->Fetch();
    if (!chunk.ok()) return chunk.error();
    if (*chunk == nullptr) return false;
    duckdb_data_chunk c = *chunk;
    // Zeroed so that `release` is null unless the conversion sets it.
    std::memset(out, 0, sizeof(*out));
    Error err = DuckError(duckdb_data_chunk_to_arrow(options_, c, out));
    duckdb_destroy_data_chunk(&c);
    if (err) return err;
    return true;
  }

  // Meant to be called from another thread while Next is blocked in a fetch; ExportStream::Close
  // relies on that.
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
  // The bytes are lent, not copied: `data_` points into the caller's buffer until the wait ends.
  // For a write of 10 bytes and reads of up to 4, `len_` goes 10, 6, 2, 0, and only the last read
  // wakes the writer. If the reader closes after the first read, 4 bytes are dropped from `s`, and
  // the loop finds `rclosed_` and fails with 6 left. An empty write returns at once.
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
    // The error is set under the same lock as the flag, so a reader that sees `wclosed_` also sees
    // why the stream ended.
    std::lock_guard lk(mu_);
    wclosed_ = true;
    werr_ = std::move(err);
    cv_.notify_all();
  }
  Result<size_t> Read(char* buf, size_t n) {
    // Answered without waiting; for a nonzero `n`, a return of 0 means the end of the stream.
    if (n == 0) return size_t{0};
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return len_ > 0 || wclosed_ || rclosed_; });
    if (rclosed_) return errors::New("io: read/write on closed pipe");
    // Pending bytes come before the writer's end or error. A read may return fewer than `n` bytes,
    // since it takes from one write only.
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

// Runs the export on its own thread, which blocks in the pipe until the consumer reads, so batches
// are fetched about as fast as they are consumed.
class ExportStream final : public ByteStream {
 public:
  explicit ExportStream(std::shared_ptr<ArrowRecordReader> reader) : reader_(std::move(reader)) {
    // Started in the constructor body, when all members are initialized, including those declared
    // after `task_`.
    task_ = std::thread([this] { Run(); });
  }
  ~ExportStream() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override { return pipe_.Read(buf, n); }

  Error Close() override {
    // Held through the join, so a second concurrent Close returns only when the thread has ended.
    std::lock_guard lk(close_mu_);
    if (closed_) return nullptr;
    closed_ = true;
    // The order matters: closing the pipe frees a thread blocked in Write, the interrupt breaks
    // off one inside a fetch, and only then can the join finish. The reader is dropped last
    // because the thread uses it.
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

  // Writes the schema, the batches and then the end marker. A failure skips the end marker and
  // reaches the consumer through CloseWrite as a read error, not as a clean end.
  Error Export() {
    arrowipc::StreamWriter w([this](std::string_view s) { return pipe_.Write(s); });
    if (Error err = w.Begin(reader_->Schema())) return err;
    while (true) {
      ArrowArray batch;
      auto more = reader_->Next(&batch);
      if (!more.ok()) return more.error();
      if (!*more) break;
      Error err = w.WriteBatch(&batch);
      // Released before the write's error is checked, so a failed write does not leak the batch.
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

// Offers one query result as a stream that can be opened once. Init must run before the column
// methods, which read the schema pointer it sets.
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
    // `export_` stays set after the handed-out stream is closed, because the reader's rows can be
    // consumed only once.
    if (export_) return errors::New("the result stream was already opened");
    export_ = std::make_shared<ExportStream>(reader_);
    return std::unique_ptr<ByteStream>(new SharedStream(export_));
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    // Stops the export thread before the reader is let go. A stream the caller still holds stays
    // valid, but its reads now fail.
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

// A client query's Arrow reader, on a connection of its own.
Result<std::shared_ptr<ArrowRecordReader>> ClientQueryViaArrow(const Context& ctx, render::Database& db,
                                                               const std::string& text, const std::string& schema,
                                                               bool select_only) {
  // The connection passes into the streaming result, which closes it when destroyed through
  // StreamingResult::Destroy.
  auto conn = ClientConn::Open(ctx, db, schema, select_only);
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
  // Borrowed, so closing it drops the context watch but leaves the session's connection open.
  auto conn = ClientConn::Borrow(ctx, db);
  // A placeholder that the callback overwrites with the outcome of Run.
  Result<std::unique_ptr<StreamingResult>> res = errors::New("query did not run");
  // Exclusive use of the session's connection while the statement starts;
  // the result then streams on it until it is released.
  Error err = db.Conn()->WithNative([&](duckdb_connection native) -> Error {
    if (native == nullptr) return render::sql::ErrConnClosed();
    res = StreamingResult::Run(ctx, conn, text, args);
    // A failed Run is kept in `res` and not returned here, so that it is reported as a failed
    // query and not as a failure to open the connection.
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

namespace detail {

Result<std::unique_ptr<TableAccessorCloser>> NewArrowIPCTableAccessor(const Context& ctx, render::Database& db,
                                                                      const std::string& text,
                                                                      const std::string& session_schema,
                                                                      bool select_only) {
  auto reader = ClientQueryViaArrow(ctx, db, text, session_schema, select_only);
  if (!reader.ok()) return errors::Wrap("query failed", reader.error());
  auto t = std::make_unique<TableArrowIPC>(*reader);
  t->Init();
  return std::unique_ptr<TableAccessorCloser>(std::move(t));
}

}  // namespace detail
}  // namespace lumetra::query
