#pragma once
// Query execution behind the HTTP query endpoint. A QueryRunner starts a SQL
// query on a render session and hands back the result as a byte stream in
// the Apache Arrow IPC stream format; the stream holds the session for
// reading until it is closed.

#include <cstddef>
#include <memory>
#include <string>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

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

class QueryRunner {
 public:
  virtual ~QueryRunner() = default;
  // Runs `sql` on the render session `session_id` with Arrow IPC output.
  // `ctx` ends when the caller no longer wants the result.
  virtual Result<std::unique_ptr<ByteStream>> QueryIPCStream(const Context& ctx, const std::string& session_id,
                                                             const std::string& sql) = 0;
};

// A session store without sessions: every id is unknown. It stands in for
// the render-session storage until render sessions can be opened.
class EmptySessionStore final : public QueryRunner {
 public:
  // Fails with "session with id '<id>' does not exist".
  Error GetSessionByID(const std::string& id) const;
  Result<std::unique_ptr<ByteStream>> QueryIPCStream(const Context& ctx, const std::string& session_id,
                                                     const std::string& sql) override;
};

}  // namespace lumetra::query
