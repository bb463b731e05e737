#include "quarv-engine/query/query.h"

#include "quarv-engine/query/clientconn.h"

// The statement's connection and streaming result are in clientconn.cpp, the
// formats in arrowstream.cpp and rows.cpp, the read-only check in
// validation.cpp.

namespace lumetra::query {

const Error& ErrEndOfData() {
  static const Error& e = errors::Immortal(errors::New("EOF"));
  return e;
}

Result<std::unique_ptr<TableAccessorCloser>> Execute(const Context& ctx, render::Database& db, const std::string& text,
                                                     const TableFormat& format, const FormatSettings& settings,
                                                     bool read_only, const std::string& session_schema) {
  // A session's read-only text is tested where its statements are
  // checked, on the one parse the check makes of it (bounded, and holding
  // its share of the bound on checks, as every client text).
  const bool select_only = read_only && !session_schema.empty();
  if (read_only && !select_only) {
    if (Error err = ValidateReadOnlySQL(ctx, db, text)) return err;
  }
  if (format == kFormatArrowStream) {
    (void)std::get<ArrowIPCSettings>(settings);
    return detail::NewArrowIPCTableAccessor(ctx, db, text, session_schema, select_only);
  }
  if (format == kFormatNativeRows) {
    auto r = NewNativeRowTableAccessor(ctx, db, text, std::get<NativeRowSettings>(settings).RowsPerBatch,
                                       session_schema, select_only);
    if (!r.ok()) return r.error();
    return std::unique_ptr<TableAccessorCloser>(std::move(*r));
  }
  if (format == kFormatProtobufStruct) {
    auto r = NewProtoStructTableAccessor(ctx, db, text, std::get<ProtobufStructSettings>(settings).RowsPerBatch,
                                         session_schema, select_only);
    if (!r.ok()) return r.error();
    return std::unique_ptr<TableAccessorCloser>(std::move(*r));
  }
  return errors::New("unsupported format: '" + format + "'");
}

Result<ExecuteOptions> ExecuteOptionsForFormat(const std::string& format) {
  if (format == kFormatArrowStream) return ExecuteOptions{format, ArrowIPCSettings{}, false};
  if (format == kFormatProtobufStruct) return ExecuteOptions{format, ProtobufStructSettings{0}, false};
  return errors::New("query failed: unsupported format: '" + format + "'");
}

}  // namespace lumetra::query
