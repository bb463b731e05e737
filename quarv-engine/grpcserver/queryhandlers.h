#pragma once
// Streaming a query result of a render session to a client: Struct rows in
// chunks of at most 64, or the Arrow IPC stream in pieces of 1 MiB, after
// one description of the result.

#include <cstddef>

#include "api/quarvproto/quarv.pb.h"
#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/query/query.h"

namespace lumetra::grpcserver {

// The size of every Arrow IPC piece but the last.
inline constexpr size_t kArrowPieceBytes = 1048576;
// The largest message our clients receive; a Struct chunk that encodes
// larger fails the call before it is sent.
inline constexpr size_t kMaxQueryMessageBytes = 4 * 1024 * 1024;

// The protocol's table format of a media type (UNKNOWN for others).
::quarv::TableFormat TableFormatOfMediaType(const std::string& media_type);

// The column names of a result.
::quarv::Columns marshalTableColumns(const query::TableAccessor& table);

// Send the description, then the result; the accessor stays the caller's.
Error streamProtoStructTable(const ::quarv::QueryRequest& req, quarvproto::QueryServer& stream,
                             query::ProtoStructTableAccessor& table);
Error streamByteStreamTable(const ::quarv::QueryRequest& req, quarvproto::QueryServer& stream,
                            query::ByteStreamTableAccessor& table);

}  // namespace lumetra::grpcserver
