#pragma once
// Readers of process output and the unbuffered in-memory pipe that carries a
// streamed output from its pump to its reader.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tool {

// A source of bytes. Read fills at most `len` (> 0) bytes of `buf` and gives
// how many it filled; 0 with no error is the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

// Everything up to the end of the data; the bytes read before a failure are
// given together with it.
std::pair<std::string, Error> ReadAll(Reader& r);

// "read/write on closed pipe"
const Error& ErrClosedPipe();

struct pipeState;

// Read end of a pipe.
class PipeReader final : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<pipeState> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t len) override;
  // Pending and later writes fail with `err` (ErrClosedPipe() when null);
  // pending and later reads fail because the pipe is closed.
  void CloseWithError(const Error& err);

 private:
  std::shared_ptr<pipeState> s_;
};

// Write end of a pipe. Writes come one at a time.
class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<pipeState> s) : s_(std::move(s)) {}
  // Waits until the reader has taken every byte (or the read end closes).
  Error Write(std::string_view data);
  // Readers see the end of the data after what was written (err null) or
  // `err` from their next read.
  void CloseWithError(const Error& err);
  void Close() { CloseWithError(nullptr); }

 private:
  std::shared_ptr<pipeState> s_;
};

// A pipe without a buffer: each write waits until the reader has taken all
// of it.
std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe();

}  // namespace lumetra::tool
