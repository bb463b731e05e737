#pragma once
// Arrow IPC streaming format reader: the counterpart of StreamWriter.
//
//   StreamReader r([&](char* buf, size_t n) { return in.Read(buf, n); });
//   if (Error err = r.Open()) ...            // reads the schema message
//   while (true) {
//     auto batch = r.Next();                 // dictionaries are taken in passing
//     if (!batch.ok()) ...                   // malformed stream or read error
//     if (!*batch) break;                    // end of stream
//     ... (*batch)->columns[i] ...
//   }
//
// Nothing read from the stream is trusted: metadata flatbuffers are
// verified, and message lengths, body lengths, buffer offsets and lengths,
// node lengths and null counts, value offsets and dictionary indices are
// checked against the bytes actually received before a value is read. A
// message's bytes are taken from the source in bounded pieces, so a claimed
// length never allocates more than what arrived. Compressed bodies, delta
// dictionaries and types outside those listed in DataType fail with an
// error ("unsupported Arrow type <name>" for a type).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/arrowipc/format.h"

namespace lumetra::query::arrowipc {

// Reads at most `n` bytes into `buf`; 0 at the end of the source.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// A column type. `tag` is the Type union member; the other members hold
// that member's parameters.
struct DataType {
  format::TypeTag tag = format::kTagNull;
  int bit_width = 0;     // Int, Time, Decimal
  bool is_signed = false;  // Int
  int16_t unit = 0;      // FloatingPoint precision, Date/Time/Timestamp/Duration/Interval unit
  int precision = 0;     // Decimal
  int scale = 0;         // Decimal
  int64_t width = 0;     // FixedSizeBinary byte width, FixedSizeList size
  bool keys_sorted = false;  // Map
  std::string timezone;  // Timestamp
};

struct SchemaField {
  std::string name;
  bool nullable = false;
  DataType type;  // the value type for a dictionary-encoded field
  // For a dictionary-encoded field: its dictionary id and the index type.
  std::optional<int64_t> dictionary_id;
  DataType index_type;
  std::vector<SchemaField> children;
};

// One decoded array. Buffer pointers point into the batch's body (or a
// dictionary's) and are valid while the RecordBatch is; every pointer has
// been checked to cover what the array's length requires.
struct Array {
  const SchemaField* field = nullptr;
  int64_t length = 0;
  int64_t null_count = 0;
  const uint8_t* validity = nullptr;  // null when no value is null
  const uint8_t* values = nullptr;    // fixed-width values, bits, or offsets
  const uint8_t* data = nullptr;      // bytes of variable-size values
  std::vector<Array> children;
  // The dictionary of a dictionary-encoded field; `values` then holds
  // indices, each checked to lie within it.
  std::shared_ptr<const Array> dictionary;

  bool IsNull(int64_t i) const;
  // Accessors by layout; `i` must lie below `length`.
  int64_t Int(int64_t i) const;        // Int of any width, signed or not (uint64 as its bits)
  uint64_t UInt(int64_t i) const;      // unsigned Int of any width
  double Float(int64_t i) const;       // FloatingPoint of any precision
  bool Bool(int64_t i) const;
  std::string_view Bytes(int64_t i) const;  // Binary/Utf8 (any size), FixedSizeBinary
  const uint8_t* Fixed(int64_t i) const;    // value i of a fixed-width layout
  int64_t FixedWidth() const;               // bytes per value of that layout
  // The child range of list i (List, LargeList, Map, FixedSizeList).
  std::pair<int64_t, int64_t> ListRange(int64_t i) const;
  // The dictionary index of value i.
  int64_t DictionaryIndex(int64_t i) const;
};

struct RecordBatch {
  int64_t num_rows = 0;
  std::vector<Array> columns;
  std::shared_ptr<const void> storage;  // keeps the buffers alive
};

class StreamReader {
 public:
  explicit StreamReader(ReadFunc read);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads the schema message; an empty source fails.
  Error Open();
  const std::vector<SchemaField>& Schema() const;
  // The next record batch, or null at the end-of-stream marker. A source
  // that ends before the marker fails ("truncated").
  Result<std::shared_ptr<const RecordBatch>> Next();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a whole stream held in memory.
Result<std::vector<std::shared_ptr<const RecordBatch>>> ReadAllBatches(std::string_view bytes,
                                                                       std::vector<SchemaField>* schema = nullptr);

}  // namespace lumetra::query::arrowipc
