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

// The Arrow C data interface structs (ArrowSchema, ArrowArray), as DuckDB
// hands them out; only its header is used here, not its library.
#include "duckdb/common/arrow/arrow.hpp"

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
