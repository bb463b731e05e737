#pragma once
// colquill: writes one Parquet file of any table shape from the QUVP row
// stream on its standard input.
//
// The stream (all integers little-endian, fields back to back):
//
//   "QUVP" | u16 version (1) | u16 metadata count (<= 1024)
//   | count x (short string key, short string value)
//   | u16 column count (1..1024) | count x (short string name, u8 type code)
//   | rows...
//
// A short string is a u16 byte length and that many bytes of UTF-8. Type
// code 1 is int32 (4 bytes), 2 int64 (8 bytes), 3 utf8 (u32 length and
// bytes). A row is one value per column in column order; the stream ends
// where a row would begin. Once the header is read and the output is open,
// the byte 0x01 on standard output tells the producer that rows may follow.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::tools::colquill {

inline constexpr uint16_t kProtocolVersion = 1;
inline constexpr uint16_t kCountLimit = 1024;
// Rows per row group at most: the writer keeps a whole row group in memory
// until it is complete, and ends one earlier at its byte budget, so that a
// wide table or long texts hold about that many bytes.
inline constexpr uint64_t kRowGroupRows = 1048576;

struct WireColumn {
  std::string name;
  uint8_t typeCode = 0;
};

struct Schema {
  std::vector<WireColumn> columns;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The input, read through a buffer of 64 KiB. A read that meets the end
// of input fails with "EOF" when it obtained no byte and "unexpected EOF"
// otherwise.
class InputReader {
 public:
  explicit InputReader(int fd) : fd_(fd) {}

  // Reads exactly `n` bytes into `out`.
  Error ReadFull(char* out, size_t n) {
    if (end_ - begin_ >= n) {
      std::memcpy(out, buffer_ + begin_, n);
      begin_ += n;
      return nullptr;
    }
    return ReadFullSlow(out, n);
  }
  // Appends exactly `n` bytes to `out` in bounded pieces, so the string
  // grows only with the bytes that arrive.
  Error ReadInto(std::string& out, uint64_t n);

  // The bytes in the buffer not read yet, valid until the next read, and
  // the reading of the first `n` of them.
  std::string_view Buffered() const { return {buffer_ + begin_, end_ - begin_}; }
  void Consume(size_t n) { begin_ += n; }

 private:
  Error Fill();
  Error ReadFullSlow(char* out, size_t n);

  int fd_;
  char buffer_[65536];
  size_t begin_ = 0;
  size_t end_ = 0;
};

Result<Schema> ReadSchema(InputReader& in);

// One row's values by column: the number of an int32 or int64 column, the
// text of a utf8 column. The storage is kept from row to row, so reading a
// row allocates nothing once the texts have reached their usual lengths.
struct RowValues {
  std::vector<int64_t> numbers;
  std::vector<std::string> texts;
};

// Reads one row into `row`; `present` is false when the input ended where
// the row would begin.
Error ReadRow(InputReader& in, const std::vector<WireColumn>& columns, RowValues& row, bool& present);

// Header, output file, acknowledgement on `ack_fd`, rows until the end of
// input, completed file.
Error Run(int input_fd, int ack_fd, const std::string& output_path, int64_t batch_size);

// The program: flags, SIGINT ignored, failures as "colquill: <message>".
int Main(int argc, char** argv);

}  // namespace lumetra::tools::colquill
