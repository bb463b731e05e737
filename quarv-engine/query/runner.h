#pragma once
// Query execution behind the HTTP query endpoint. A QueryRunner starts a SQL
// query on a render session and hands back the result as a byte stream in
// the Apache Arrow IPC stream format; the stream holds the session for
// reading until it is closed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/storage.h"

namespace lumetra::query {

// A readable, closable byte stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most `n` bytes into `buf`; 0 means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the stream and what it holds; called exactly once.
  virtual Error Close() = 0;
};

class TableAccessorCloser;

// The Arrow IPC stream of a result in kFormatArrowStream; closing it closes
// the result, then calls `done`. `done` is called also when it fails.
Result<std::unique_ptr<ByteStream>> ArrowTableStream(std::unique_ptr<TableAccessorCloser> table,
                                                     std::function<void()> done);

class QueryRunner {
 public:
  virtual ~QueryRunner() = default;
  // Runs `sql` on the render session `session_id` with Arrow IPC output.
  // `ctx` ends when the caller no longer wants the result.
  virtual Result<std::unique_ptr<ByteStream>> QueryIPCStream(const Context& ctx, const std::string& session_id,
                                                             const std::string& sql) = 0;
};

// Runs queries on the sessions of a render-session storage: looks the
// session up (taking its read hold), runs the statement with Arrow output and
// no read-only test, and hands back the stream, which gives the hold back
// when it is closed. An unknown id fails with "session with id '<id>' does
// not exist".
class StorageQueryRunner final : public QueryRunner {
 public:
  explicit StorageQueryRunner(std::shared_ptr<render::SessionStorage> storage) : storage_(std::move(storage)) {}
  Result<std::unique_ptr<ByteStream>> QueryIPCStream(const Context& ctx, const std::string& session_id,
                                                     const std::string& sql) override;

 private:
  std::shared_ptr<render::SessionStorage> storage_;
};

}  // namespace lumetra::query
