#pragma once
// The pieces of the Arrow IPC flatbuffers metadata that the stream writer
// and reader share: the union tags of the Type and Message header unions,
// the metadata version, the vtable slot of a field by its index, and the
// FieldNode and Buffer structs of a record batch.
//
// The metadata is built and read through flatbuffers' generic table API
// rather than generated code; field indices follow the Arrow format's
// Schema.fbs and Message.fbs.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>

namespace lumetra::query::arrowipc::format {

// Union tags of the Arrow Type union.
enum TypeTag : uint8_t {
  kTagNone = 0,
  kTagNull = 1,
  kTagInt = 2,
  kTagFloatingPoint = 3,
  kTagBinary = 4,
  kTagUtf8 = 5,
  kTagBool = 6,
  kTagDecimal = 7,
  kTagDate = 8,
  kTagTime = 9,
  kTagTimestamp = 10,
  kTagInterval = 11,
  kTagList = 12,
  kTagStruct = 13,
  kTagUnion = 14,
  kTagFixedSizeBinary = 15,
  kTagFixedSizeList = 16,
  kTagMap = 17,
  kTagDuration = 18,
  kTagLargeBinary = 19,
  kTagLargeUtf8 = 20,
  kTagLargeList = 21,
  kTagRunEndEncoded = 22,
  kTagBinaryView = 23,
  kTagUtf8View = 24,
  kTagListView = 25,
  kTagLargeListView = 26,
};

// The name of a Type union member as the format spells it.
inline const char* TypeTagName(uint8_t tag) {
  static const char* const kNames[] = {"NONE",           "Null",         "Int",          "FloatingPoint",
                                       "Binary",         "Utf8",         "Bool",         "Decimal",
                                       "Date",           "Time",         "Timestamp",    "Interval",
                                       "List",           "Struct_",      "Union",        "FixedSizeBinary",
                                       "FixedSizeList",  "Map",          "Duration",     "LargeBinary",
                                       "LargeUtf8",      "LargeList",    "RunEndEncoded", "BinaryView",
                                       "Utf8View",       "ListView",     "LargeListView"};
  return tag < sizeof(kNames) / sizeof(kNames[0]) ? kNames[tag] : "unknown";
}

// Union tags of the Message header.
enum HeaderTag : uint8_t { kHeaderSchema = 1, kHeaderDictionaryBatch = 2, kHeaderRecordBatch = 3 };

// MetadataVersion V5.
constexpr int16_t kMetadataV5 = 4;

// The vtable slot of the field with index `id` of a table.
constexpr flatbuffers::voffset_t Field(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// Field indices of the tables.
namespace message_slot {
constexpr int kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3;
}
namespace schema_slot {
constexpr int kEndianness = 0, kFields = 1;
}
namespace field_slot {
constexpr int kName = 0, kNullable = 1, kTypeType = 2, kType = 3, kDictionary = 4, kChildren = 5;
}
namespace dictionary_encoding_slot {
constexpr int kId = 0, kIndexType = 1, kIsOrdered = 2;
}
namespace record_batch_slot {
constexpr int kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3;
}
namespace dictionary_batch_slot {
constexpr int kId = 0, kData = 1, kIsDelta = 2;
}

// The FieldNode and Buffer structs of a record batch, 16 bytes each.
struct FieldNodeS {
  int64_t length;
  int64_t null_count;
};
struct BufferS {
  int64_t offset;
  int64_t length;
};
static_assert(sizeof(FieldNodeS) == 16 && sizeof(BufferS) == 16);

}  // namespace lumetra::query::arrowipc::format
