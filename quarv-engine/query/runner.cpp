#include "quarv-engine/query/runner.h"

#include <functional>

#include "quarv-engine/query/query.h"

namespace lumetra::query {

namespace {

// The stream of one HTTP query: the Arrow IPC bytes, the accessor they come
// from and the session's read hold, given back once both are closed. The
// stream closes first, which ends the export task before the accessor
// releases the result it reads.
class TableReadCloser final : public ByteStream {
 public:
  TableReadCloser(std::unique_ptr<ByteStream> reader, std::unique_ptr<TableAccessorCloser> table,
                  std::function<void()> done)
      : reader_(std::move(reader)), table_(std::move(table)), done_(std::move(done)) {}
  ~TableReadCloser() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override { return reader_->Read(buf, n); }

  Error Close() override {
    if (closed_) return nullptr;
    closed_ = true;
    std::vector<Error> errs;
    if (Error err = reader_->Close()) errs.push_back(err);
    if (Error err = table_->Close()) errs.push_back(err);
    reader_.reset();
    table_.reset();
    if (done_) done_();
    return errs.empty() ? nullptr : errors::Join(std::move(errs));
  }

 private:
  std::unique_ptr<ByteStream> reader_;
  std::unique_ptr<TableAccessorCloser> table_;
  std::function<void()> done_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteStream>> StorageQueryRunner::QueryIPCStream(const Context& ctx,
                                                                       const std::string& session_id,
                                                                       const std::string& sql) {
  auto access = storage_->GetSessionByID(session_id);
  if (!access.ok()) return access.error();
  std::shared_ptr<render::SessionAccess> held = *access;
  auto done = [held] { held->Done(); };
  auto opts = ExecuteOptionsForFormat(kFormatArrowStream);
  if (!opts.ok()) {
    done();
    return opts.error();
  }
  std::shared_ptr<render::Database> db = held->S->Database();
  if (!db) {
    done();
    return errors::New("session with id '" + session_id + "' has no database");
  }
  // The query's connection points at the session's schema, named by its
  // id, without a statement on the session's own connection.
  auto table = Execute(ctx, *db, sql, opts->Format, opts->Settings, opts->ReadOnly, session_id);
  if (!table.ok()) {
    done();
    return table.error();
  }
  return ArrowTableStream(std::move(*table), done);
}

Result<std::unique_ptr<ByteStream>> ArrowTableStream(std::unique_ptr<TableAccessorCloser> table,
                                                     std::function<void()> done) {
  auto* stream_table = dynamic_cast<ByteStreamTableAccessor*>(table.get());
  if (stream_table == nullptr) {
    const std::string name = typeid(*table).name();
    table->Close();
    if (done) done();
    return errors::New("unexpected table format " + name);
  }
  auto reader = stream_table->OpenReader();
  if (!reader.ok()) {
    table->Close();
    if (done) done();
    return reader.error();
  }
  return std::unique_ptr<ByteStream>(new TableReadCloser(std::move(*reader), std::move(table), std::move(done)));
}

}  // namespace lumetra::query
