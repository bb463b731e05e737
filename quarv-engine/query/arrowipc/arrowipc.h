#pragma once
// Arrow IPC streaming format writer over the Arrow C data interface.
//
// A stream is a schema message, then for every record batch the dictionary
// batches it needs followed by the batch itself, then the end-of-stream
// marker. Every message is framed as
//
//   0xFFFFFFFF | int32 metadata length | Message flatbuffer (padded to 8) | body
//
// and every body buffer is padded to 8 bytes. Dictionaries (DuckDB's ENUM
// columns) are written before the first batch that uses them and written
// again, as a replacement, only when a later batch carries a different one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

namespace lumetra::query::arrowipc {

// The continuation marker that opens every framed message.
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;

// Receives the stream's bytes in order; an error ends the stream.
using WriteFunc = std::function<Error(std::string_view)>;

class StreamWriter {
 public:
  explicit StreamWriter(WriteFunc write);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Writes the schema message. `schema` is a struct ("+s") whose children
  // are the columns; it must outlive the writer. A type the writer cannot
  // encode fails with "unsupported Arrow type <format>".
  Error Begin(const ArrowSchema* schema);
  // Writes one record batch: `batch` is the struct array of the columns.
  // Batches of zero rows are skipped.
  Error WriteBatch(const ArrowArray* batch);
  // Writes the end-of-stream marker (the schema first when Begin was not
  // reached with a schema). Idempotent.
  Error End();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The end-of-stream marker: continuation marker and a zero length.
std::string_view EndOfStreamMarker();

// The encapsulated Schema message of `schema` alone (continuation marker,
// length, Message flatbuffer, padding), as Parquet files keep it under
// "ARROW:schema": the fields with their names, types and nullability, and
// the schema's own metadata (`schema->metadata` in the C data interface's
// encoding) as custom metadata in its order.
Result<std::string> SchemaMessage(const ArrowSchema* schema);

}  // namespace lumetra::query::arrowipc
