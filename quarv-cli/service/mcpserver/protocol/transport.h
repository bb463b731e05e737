#pragma once
// The byte streams an MCP session runs over, and the one JSON encoder of
// everything the server sends.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarv-engine/errors/errors.h"

namespace lumetra::mcpproto {

using Json = nlohmann::ordered_json;

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the input: a Read blocked now or later returns 0.
  virtual Error Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails; the count is what was accepted.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// A descriptor as input. Close wakes a blocked Read (through a pipe of its
// own) and, when `owned`, closes the descriptor.
class FdReader final : public Reader {
 public:
  FdReader(int fd, bool owned);
  ~FdReader() override;
  Result<size_t> Read(char* buf, size_t n) override;
  Error Close() override;

 private:
  int fd_;
  bool owned_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  bool closed_ = false;
};

// A descriptor as output; short writes are retried, a failing write (for
// example EPIPE once the reader is gone) is returned as an error.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
};

// Compact JSON: record fields in their order, "<", ">" and "&" as \u003c,
// \u003e and \u0026, invalid UTF-8 replaced. What is measured and what is
// sent are both this text.
std::string Encode(const Json& value);

}  // namespace lumetra::mcpproto
