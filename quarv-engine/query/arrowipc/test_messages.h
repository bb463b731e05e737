#pragma once
// Test inputs of the Arrow IPC writer and readers: hand-built C data
// interface columns, and record batch messages whose header values
// (lengths, counts, offsets) are whatever the test wants, spliced after the
// schema message of a real stream.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/query/arrowipc/arrowipc.h"
#include "quarv-engine/query/arrowipc/format.h"

namespace lumetra::query::arrowipc::testmsg {

using format::BufferS;
using format::FieldNodeS;

// Hand-built C data interface structures (owned by the test, never released
// through their callbacks).
struct Col {
  ArrowSchema schema{};
  ArrowArray array{};
  std::vector<const void*> buffers;
  std::vector<ArrowSchema*> schema_children;
  std::vector<ArrowArray*> array_children;
};

inline void Fill(Col& c, const char* format, const char* name, int64_t length, int64_t offset, int64_t null_count,
           std::vector<const void*> buffers) {
  c.schema.format = format;
  c.schema.name = name;
  c.schema.flags = ARROW_FLAG_NULLABLE;
  c.buffers = std::move(buffers);
  c.array.length = length;
  c.array.offset = offset;
  c.array.null_count = null_count;
  c.array.n_buffers = static_cast<int64_t>(c.buffers.size());
  c.array.buffers = c.buffers.data();
}

inline void AddChild(Col& parent, Col& child) {
  parent.schema_children.push_back(&child.schema);
  parent.array_children.push_back(&child.array);
  parent.schema.n_children = static_cast<int64_t>(parent.schema_children.size());
  parent.schema.children = parent.schema_children.data();
  parent.array.n_children = static_cast<int64_t>(parent.array_children.size());
  parent.array.children = parent.array_children.data();
}

// The framed schema message at the start of `stream`.
inline std::string SchemaPart(const std::string& stream) {
  int32_t len;
  std::memcpy(&len, stream.data() + 4, 4);
  return stream.substr(0, 8 + static_cast<size_t>(len));
}

// A framed record batch message with the given header values and body.
inline std::string BatchMessage(int64_t length, const std::vector<FieldNodeS>& nodes, const std::vector<BufferS>& buffers,
                         const std::string& body, std::optional<int64_t> body_len = std::nullopt) {
  flatbuffers::FlatBufferBuilder b;
  b.ForceDefaults(true);
  auto n = b.CreateVectorOfStructs(nodes.data(), nodes.size());
  auto bf = b.CreateVectorOfStructs(buffers.data(), buffers.size());
  auto start = b.StartTable();
  b.AddElement<int64_t>(format::Field(0), length, 0);
  b.AddOffset(format::Field(1), n);
  b.AddOffset(format::Field(2), bf);
  auto rb = flatbuffers::Offset<void>(b.EndTable(start));
  start = b.StartTable();
  b.AddElement<int16_t>(format::Field(0), format::kMetadataV5, 0);
  b.AddElement<uint8_t>(format::Field(1), format::kHeaderRecordBatch, 0);
  b.AddOffset(format::Field(2), rb);
  b.AddElement<int64_t>(format::Field(3), body_len ? *body_len : static_cast<int64_t>(body.size()), 0);
  b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
  std::string meta(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  meta.append((8 - meta.size() % 8) % 8, '\0');
  std::string out("\xff\xff\xff\xff", 4);
  int32_t len = static_cast<int32_t>(meta.size());
  out.append(reinterpret_cast<const char*>(&len), 4);
  return out + meta + body;
}

}  // namespace lumetra::query::arrowipc::testmsg
