#pragma once
// Byte streams and a copy that a context can stop.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

struct ReadResult {
  size_t n = 0;      // bytes placed in the buffer
  bool eof = false;  // no more input after these bytes
  Error err;         // a failure (after the n bytes)
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(char* buf, size_t len) = 0;
};

struct WriteResult {
  size_t n = 0;  // bytes written
  Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(const char* data, size_t len) = 0;
};

// A file descriptor as a reader or writer (not owned).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(const char* data, size_t len) override;

 private:
  int fd_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  ReadResult Read(char* buf, size_t len) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  WriteResult Write(const char* data, size_t len) override {
    out_.append(data, len);
    return {len, nullptr};
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// The error of a writer that took fewer bytes than given without an error.
const Error& ErrShortWrite();

struct CopyResult {
  int64_t copied = 0;
  Error err;
};

// Copies `src` to `dst` in chunks of 32 KiB, checking `ctx` before each
// chunk: an ended context stops the copy with the context's error and the
// count so far. End of input ends the copy without error.
CopyResult CopyWithContext(const Context& ctx, Writer& dst, Reader& src);

}  // namespace lumetra::util
