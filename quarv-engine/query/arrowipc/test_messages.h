#pragma once
// Hand-built Arrow IPC messages for tests of the stream readers: record
// batches whose header values (lengths, counts, offsets) are whatever the
// test wants, spliced after the schema message of a real stream.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/query/arrowipc/format.h"

namespace lumetra::query::arrowipc::testmsg {

using format::BufferS;
using format::FieldNodeS;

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
