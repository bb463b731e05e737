#pragma once
// Running one SQL statement of a client on a render session and handing the
// result back in one of three formats: an Apache Arrow IPC byte stream,
// chunks of protocol-buffer Struct rows, or chunks of plain rows.
//
// Every client query runs on a DuckDB connection of its own, opened from
// the session's instance and pointed at the session's schema, and closed
// with its accessor: a second statement on a connection would end an open
// streaming result, and a client's USE, SET or broken transaction must not
// reach later queries or the session's renderers. While the statement runs,
// the query's context is registered under that connection's id, so that
// functions registered on the instance find the context of the query that
// calls them; when the context ends, the statement is interrupted.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <duckdb.h>
#include <google/protobuf/struct.pb.h>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/arrowipc/arrowipc.h"
#include "quarv-engine/query/runner.h"
#include "quarv-engine/render/database.h"

namespace lumetra::query {

// A result format, named by its media type.
using TableFormat = std::string;
inline constexpr const char* kFormatArrowStream = "application/vnd.apache.arrow.stream";
inline constexpr const char* kFormatProtobufStruct = "application/orvane.lumetra.protobuf.struct";
inline constexpr const char* kFormatNativeRows = "application/orvane.lumetra.native.rows";

struct ArrowIPCSettings {};
struct ProtobufStructSettings {
  int64_t RowsPerBatch = 0;  // 0 or less: 64
};
struct NativeRowSettings {
  int64_t RowsPerBatch = 0;  // 0 or less: 4096
};
using FormatSettings = std::variant<ArrowIPCSettings, ProtobufStructSettings, NativeRowSettings>;

struct ColumnDescription {
  std::string Name;
};

// "EOF": the end-of-data signal of NextChunk, not a failure.
const Error& ErrEndOfData();

class TableAccessor {
 public:
  virtual ~TableAccessor() = default;
  virtual size_t ColumnCount() const = 0;
  // `index` must lie below ColumnCount().
  virtual ColumnDescription Column(size_t index) const = 0;
  virtual TableFormat Format() const = 0;
};

class TableAccessorCloser : public TableAccessor {
 public:
  // Releases the result (and the query's connection). Idempotent.
  virtual Error Close() = 0;
};

class ByteStreamTableAccessor : public TableAccessorCloser {
 public:
  // Starts the export of the result; called once.
  virtual Result<std::unique_ptr<ByteStream>> OpenReader() = 0;
};

class ProtoStructTableAccessor : public TableAccessorCloser {
 public:
  // The next rows, or ErrEndOfData().
  virtual Result<std::vector<google::protobuf::Struct>> NextChunk() = 0;
};

// A plain value of a native row: null, integer, double, bool, text or list.
struct NativeValue;
using NativeList = std::vector<NativeValue>;
struct NativeValue {
  std::variant<std::monostate, int64_t, double, bool, std::string, NativeList> v;
  bool operator==(const NativeValue&) const = default;
};
using NativeRow = std::map<std::string, NativeValue>;

class NativeRowTableAccessor : public TableAccessorCloser {
 public:
  // The next rows, or ErrEndOfData().
  virtual Result<std::vector<NativeRow>> NextChunk() = 0;
};

// Reads a query's result as Arrow record batches (C data interface).
class ArrowRecordReader {
 public:
  virtual ~ArrowRecordReader() = default;
  // The result's schema: a struct whose children are the columns.
  virtual const ArrowSchema* Schema() const = 0;
  // Fills `out` with the next batch (the caller releases it) and gives true,
  // or gives false at the end of the result; a failing statement gives its
  // error.
  virtual Result<bool> Next(ArrowArray* out) = 0;
  // Interrupts the running statement; later reads fail.
  virtual void Interrupt() = 0;
};

using Arg = render::sql::Value;

// For renderers: runs `sql` with `args` bound to its placeholders on the
// session's own connection (so it sees the session's temporary tables) and
// gives the reader of its result. The result streams on that connection: the
// caller reads it to its end or releases it before the connection runs its
// next statement, which would end the result. Client queries go through
// Execute, which gives each query a connection of its own.
Result<std::shared_ptr<ArrowRecordReader>> QueryViaArrow(const Context& ctx, render::Database& db,
                                                         const std::string& sql, const std::vector<Arg>& args = {});

// The reader's batches as an Arrow IPC stream, written by a task of its own
// as the stream is read (a write returns once the reader has taken the
// bytes). A failure of the result or of the writer ends the stream with
// that error instead of the end-of-stream marker. Closing the stream stops
// the task at its next write, interrupts the statement and waits for the
// task.
std::unique_ptr<ByteStream> ExportArrowToIPCStream(std::shared_ptr<ArrowRecordReader> reader);

// Refuses everything but one SELECT statement, with
// engine.grpcserver.api_quarv_query.READ_ONLY_SQL_REQUIRED and the reason as
// cause; runs DuckDB's SQL serializer on the session's connection.
// What the daemon's log keeps of a client query's failure: the catalogue
// codes in the error, the kind of DuckDB's error ("Parser Error") or of the
// session's refusal, and where in the text DuckDB points ("line 1, column
// 8"). Never the error's own text: DuckDB echoes the statement, and both it
// and the refusals quote the names and values the client wrote.
std::string QueryFailureLogText(const Error& err);

// The answer to a client query that failed with `err`: 403 for one the
// render session refuses to run, 400 for one that DuckDB or the session's
// bounds stop, each with a catalogue message (its code and the reason, the
// failure kept as its cause); 500 with `err` unchanged for the rest (an
// unknown session, a failure of the engine).
std::pair<int, Error> ClientQueryFailure(const Error& err);

Error ValidateReadOnlySQL(const Context& ctx, render::Database& db, const std::string& sql);

// Runs `sql` and gives the accessor of `format` (which the caller closes);
// `settings` must be the format's own. With `read_only`, the statement must
// be one SELECT statement: a session's text is tested by the check of its
// statements, on the same parse (SessionScope::select_only); without a
// session schema, by ValidateReadOnlySQL first. `session_schema` is the
// session's schema in the "vek_memory" catalogue (its id), which the query's
// own connection is pointed at; when empty, the session's connection is
// asked where it points.
Result<std::unique_ptr<TableAccessorCloser>> Execute(const Context& ctx, render::Database& db, const std::string& sql,
                                                     const TableFormat& format, const FormatSettings& settings,
                                                     bool read_only, const std::string& session_schema = "");

// With `select_only`, the text must be one SELECT statement
// (SessionScope::select_only).
Result<std::unique_ptr<NativeRowTableAccessor>> NewNativeRowTableAccessor(const Context& ctx, render::Database& db,
                                                                          const std::string& sql,
                                                                          int64_t rows_per_batch,
                                                                          const std::string& session_schema = "",
                                                                          bool select_only = false);
Result<std::unique_ptr<ProtoStructTableAccessor>> NewProtoStructTableAccessor(const Context& ctx,
                                                                              render::Database& db,
                                                                              const std::string& sql,
                                                                              int64_t rows_per_batch,
                                                                              const std::string& session_schema = "",
                                                                              bool select_only = false);

// The options of Execute for a result format of the engine's query calls.
struct ExecuteOptions {
  TableFormat Format;
  FormatSettings Settings;
  bool ReadOnly = false;
};
// Arrow stream: ArrowIPCSettings; protocol-buffer struct: RowsPerBatch 0;
// the read-only test off in both. Else "query failed: unsupported format:
// '<format>'".
Result<ExecuteOptions> ExecuteOptionsForFormat(const std::string& format);

// The context of the client query running on the DuckDB connection with
// this id, if one runs there.
std::optional<Context> QueryContextForConnection(uint64_t connection_id);
// The same, for the client context a DuckDB function receives.
std::optional<Context> QueryContextForClientContext(duckdb_client_context client_context);

}  // namespace lumetra::query
