/*
 * Decodes an Arrow IPC stream from a caller-supplied read function into record batches whose
 * arrays point into the message bodies instead of copying values. Open must come first and reads
 * the schema; each call to Next then reads framed messages, stores dictionary batches by id and
 * returns at the first record batch. A message's metadata is verified as flatbuffers tables before
 * its fields are used, and a Loader then walks the batch's nodes and buffers in schema order,
 * checking lengths, offsets and dictionary indices. The array accessors rely on those checks and
 * do none of their own. Shared pointers to the body, schema and dictionaries let a batch outlive
 * its reader.
 */
#include "quarv-engine/query/arrowipc/reader.h"

#include <flatbuffers/flatbuffers.h>

#include "quarv-engine/query/arrowipc/arrowipc.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace lumetra::query::arrowipc {

namespace fb = flatbuffers;
using namespace format;

namespace {

// The most bytes taken from the source at once: a message is read in pieces
// of this size so that its claimed length allocates only what arrived.
constexpr size_t kReadPiece = size_t{1} << 20;

Error Malformed(const std::string& what) { return errors::New("malformed Arrow stream: " + what); }
Error Truncated() { return errors::New("malformed Arrow stream: truncated"); }

// A tag that TypeTagName has no name for is reported by number, so the error still says what the
// stream held.
Error UnsupportedTag(uint8_t tag) {
  const char* name = TypeTagName(tag);
  if (std::string_view(name) == "unknown") return errors::New("unsupported Arrow type Type(" + std::to_string(tag) + ")");
  return errors::New(std::string("unsupported Arrow type ") + name);
}

// `i` counts values, not bytes. The copy through memcpy matters because a buffer may start at any
// byte of the body, so `p` need not be aligned for T. Bytes are taken in the host's order.
template <typename T>
T LoadValue(const uint8_t* p, int64_t i) {
  T v;
  std::memcpy(&v, p + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

// True when `count` values of `width` bytes fit in `len` bytes.
bool Fits(int64_t len, int64_t count, int64_t width) { return count >= 0 && width > 0 && count <= len / width; }

// Rounds up without computing n + 7, which could overflow for a huge length: 8 rows need 1 byte, 9
// rows need 8/8... that is 9/8 = 1 plus 1 for the remainder, so 2.
int64_t BitmapBytes(int64_t n) { return n / 8 + (n % 8 != 0 ? 1 : 0); }

// ---- flatbuffers verification of the tables read below ----

using Table = fb::Table;

// Null when the table lacks the slot. The stored offset is followed as it is, so VerifyOffset must
// have accepted the slot first.
const Table* Sub(const Table* t, int id) { return t->GetPointer<const Table*>(Field(id)); }

// VerifyTableStart and EndTable work as a pair: the first raises the verifier's nesting depth and
// the second lowers it again. A failure may return in between, because the whole message is then
// refused.
bool VerifyIntTable(fb::Verifier& v, const Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<int32_t>(v, Field(0), 4) &&
         t->VerifyField<uint8_t>(v, Field(1), 1) && v.EndTable();
}

// The Type union members read: scalars in slots 0 to 2, a string in slot 1
// for Timestamp.
bool VerifyTypeTable(fb::Verifier& v, uint8_t tag, const Table* t) {
  if (!t->VerifyTableStart(v)) return false;
  bool ok = true;
  switch (tag) {
    case kTagInt: ok = t->VerifyField<int32_t>(v, Field(0), 4) && t->VerifyField<uint8_t>(v, Field(1), 1); break;
    case kTagFloatingPoint:
    case kTagDate:
    case kTagInterval:
    case kTagDuration: ok = t->VerifyField<int16_t>(v, Field(0), 2); break;
    case kTagDecimal:
      ok = t->VerifyField<int32_t>(v, Field(0), 4) && t->VerifyField<int32_t>(v, Field(1), 4) &&
           t->VerifyField<int32_t>(v, Field(2), 4);
      break;
    case kTagTime: ok = t->VerifyField<int16_t>(v, Field(0), 2) && t->VerifyField<int32_t>(v, Field(1), 4); break;
    case kTagTimestamp:
      // The order matters: the offset is checked before GetPointer follows it, and only then the
      // string itself. A missing time zone gives a null pointer, which VerifyString accepts.
      ok = t->VerifyField<int16_t>(v, Field(0), 2) && t->VerifyOffset(v, Field(1)) &&
           v.VerifyString(t->GetPointer<const fb::String*>(Field(1)));
      break;
    case kTagFixedSizeBinary:
    case kTagFixedSizeList: ok = t->VerifyField<int32_t>(v, Field(0), 4); break;
    case kTagMap: ok = t->VerifyField<uint8_t>(v, Field(0), 1); break;
    // Types without members that are read, and unknown tags, pass here; ParseType refuses the
    // unknown ones later.
    default: break;
  }
  return ok && v.EndTable();
}

// Calls itself for child fields. The verifier's depth limit ends overly deep nesting here, which
// also bounds the later recursion in ParseField and Loader::Load over the same schema.
bool VerifyFieldTable(fb::Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v)) return false;
  if (!t->VerifyOffset(v, Field(field_slot::kName)) || !v.VerifyString(t->GetPointer<const fb::String*>(Field(field_slot::kName))))
    return false;
  if (!t->VerifyField<uint8_t>(v, Field(field_slot::kNullable), 1) || !t->VerifyField<uint8_t>(v, Field(field_slot::kTypeType), 1))
    return false;
  if (!t->VerifyOffset(v, Field(field_slot::kType))) return false;
  if (const Table* type = Sub(t, field_slot::kType)) {
    // The tag decides which slots of the type table are checked, so it must be the same tag that
    // ParseType later gets. It was itself verified a few lines up.
    if (!VerifyTypeTable(v, t->GetField<uint8_t>(Field(field_slot::kTypeType), 0), type)) return false;
  }
  if (!t->VerifyOffset(v, Field(field_slot::kDictionary))) return false;
  if (const Table* d = Sub(t, field_slot::kDictionary)) {
    if (!d->VerifyTableStart(v) || !d->VerifyField<int64_t>(v, Field(dictionary_encoding_slot::kId), 8) ||
        !d->VerifyOffset(v, Field(dictionary_encoding_slot::kIndexType)) ||
        !d->VerifyField<uint8_t>(v, Field(dictionary_encoding_slot::kIsOrdered), 1))
      return false;
    if (const Table* it = Sub(d, dictionary_encoding_slot::kIndexType)) {
      if (!VerifyIntTable(v, it)) return false;
    }
    if (!v.EndTable()) return false;
  }
  if (!t->VerifyOffset(v, Field(field_slot::kChildren))) return false;
  const auto* kids = t->GetPointer<const fb::Vector<fb::Offset<Table>>*>(Field(field_slot::kChildren));
  // Covers only the extent of the vector and accepts null; each child table is verified by the
  // recursive call in the loop.
  if (!v.VerifyVector(kids)) return false;
  if (kids != nullptr) {
    for (fb::uoffset_t i = 0; i < kids->size(); ++i) {
      if (!VerifyFieldTable(v, kids->Get(i))) return false;
    }
  }
  return v.EndTable();
}

bool VerifySchemaTable(fb::Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v) || !t->VerifyField<int16_t>(v, Field(schema_slot::kEndianness), 2) ||
      !t->VerifyOffset(v, Field(schema_slot::kFields)))
    return false;
  const auto* fields = t->GetPointer<const fb::Vector<fb::Offset<Table>>*>(Field(schema_slot::kFields));
  if (!v.VerifyVector(fields)) return false;
  if (fields != nullptr) {
    for (fb::uoffset_t i = 0; i < fields->size(); ++i) {
      if (!VerifyFieldTable(v, fields->Get(i))) return false;
    }
  }
  return v.EndTable();
}

bool VerifyRecordBatchTable(fb::Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v) || !t->VerifyField<int64_t>(v, Field(record_batch_slot::kLength), 8)) return false;
  for (int id : {record_batch_slot::kNodes, record_batch_slot::kBuffers}) {
    if (!t->VerifyOffset(v, Field(id))) return false;
    const auto* vec = t->GetPointer<const uint8_t*>(Field(id));
    // 16 is the size in bytes of one field node and of one buffer entry. This check is what lets
    // Loader index both vectors by count alone.
    if (vec != nullptr && !v.VerifyVectorOrString(vec, 16)) return false;
  }
  // Only the offset of the compression table is checked, not its contents, since its mere presence
  // makes the callers refuse the batch.
  return t->VerifyOffset(v, Field(record_batch_slot::kCompression)) && v.EndTable();
}

bool VerifyMessageTable(fb::Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v) || !t->VerifyField<int16_t>(v, Field(message_slot::kVersion), 2) ||
      !t->VerifyField<uint8_t>(v, Field(message_slot::kHeaderType), 1) || !t->VerifyOffset(v, Field(message_slot::kHeader)) ||
      !t->VerifyField<int64_t>(v, Field(message_slot::kBodyLength), 8))
    return false;
  const Table* header = Sub(t, message_slot::kHeader);
  // A missing header passes verification; ReadMessage refuses it afterwards with an error of its
  // own.
  if (header != nullptr) {
    switch (t->GetField<uint8_t>(Field(message_slot::kHeaderType), 0)) {
      case kHeaderSchema:
        if (!VerifySchemaTable(v, header)) return false;
        break;
      case kHeaderRecordBatch:
        if (!VerifyRecordBatchTable(v, header)) return false;
        break;
      case kHeaderDictionaryBatch:
        if (!header->VerifyTableStart(v) || !header->VerifyField<int64_t>(v, Field(dictionary_batch_slot::kId), 8) ||
            !header->VerifyOffset(v, Field(dictionary_batch_slot::kData)) ||
            !header->VerifyField<uint8_t>(v, Field(dictionary_batch_slot::kIsDelta), 1))
          return false;
        if (const Table* data = Sub(header, dictionary_batch_slot::kData)) {
          if (!VerifyRecordBatchTable(v, data)) return false;
        }
        if (!v.EndTable()) return false;
        break;
      default: break;  // refused by the caller
    }
  }
  return v.EndTable();
}

// ---- schema ----

Result<DataType> ParseType(uint8_t tag, const Table* t) {
  DataType d;
  d.tag = static_cast<TypeTag>(tag);
  // Flatbuffers writers normally leave out a member that equals its default, so the defaults
  // passed to these helpers are part of the format. They also apply when the type table is missing
  // altogether.
  auto i32 = [&](int id, int32_t def) { return t != nullptr ? t->GetField<int32_t>(Field(id), def) : def; };
  auto i16 = [&](int id, int16_t def) { return t != nullptr ? t->GetField<int16_t>(Field(id), def) : def; };
  switch (tag) {
    case kTagNull:
    case kTagBinary:
    case kTagUtf8:
    case kTagLargeBinary:
    case kTagLargeUtf8:
    case kTagBool:
    case kTagList:
    case kTagLargeList:
    case kTagStruct: return d;
    case kTagInt:
      d.bit_width = i32(0, 0);
      d.is_signed = t != nullptr && t->GetField<uint8_t>(Field(1), 0) != 0;
      if (d.bit_width != 8 && d.bit_width != 16 && d.bit_width != 32 && d.bit_width != 64)
        return Malformed("integer width " + std::to_string(d.bit_width));
      return d;
    case kTagFloatingPoint:
      d.unit = i16(0, 0);
      if (d.unit < 0 || d.unit > 2) return Malformed("floating point precision " + std::to_string(d.unit));
      return d;
    case kTagDecimal:
      d.precision = i32(0, 0);
      d.scale = i32(1, 0);
      d.bit_width = i32(2, 128);
      if (d.bit_width != 128 && d.bit_width != 256) return Malformed("decimal width " + std::to_string(d.bit_width));
      if (d.scale < -1000 || d.scale > 1000) return Malformed("decimal scale " + std::to_string(d.scale));
      return d;
    case kTagDate:
      // An absent unit means 1, which FixedWidthOf turns into 8 bytes per value; unit 0 has to be
      // written out and gives 4.
      d.unit = i16(0, 1);
      if (d.unit != 0 && d.unit != 1) return Malformed("date unit " + std::to_string(d.unit));
      return d;
    case kTagTime:
      d.unit = i16(0, 1);
      d.bit_width = i32(1, 32);
      // Units 0 and 1 must have 32 bits, units 2 and 3 must have 64. With both members absent the
      // result is unit 1 with 32 bits, which is valid.
      if (d.unit < 0 || d.unit > 3 || d.bit_width != (d.unit < 2 ? 32 : 64)) return Malformed("time type");
      return d;
    case kTagTimestamp:
      d.unit = i16(0, 0);
      if (d.unit < 0 || d.unit > 3) return Malformed("timestamp unit " + std::to_string(d.unit));
      if (t != nullptr) {
        if (const auto* tz = t->GetPointer<const fb::String*>(Field(1))) d.timezone = tz->str();
      }
      return d;
    case kTagDuration:
      d.unit = i16(0, 1);
      if (d.unit < 0 || d.unit > 3) return Malformed("duration unit " + std::to_string(d.unit));
      return d;
    case kTagInterval:
      d.unit = i16(0, 0);
      if (d.unit < 0 || d.unit > 2) return Malformed("interval unit " + std::to_string(d.unit));
      return d;
    case kTagFixedSizeBinary:
      d.width = i32(0, 0);
      // Zero must be refused here because FixedWidthOf uses 0 to mean that a type has no fixed
      // width.
      if (d.width <= 0) return Malformed("fixed-size binary width " + std::to_string(d.width));
      return d;
    case kTagFixedSizeList:
      d.width = i32(0, 0);
      // Unlike a binary width, a list size of 0 is allowed; Load skips its division by the size in
      // that case.
      if (d.width < 0) return Malformed("fixed-size list size " + std::to_string(d.width));
      return d;
    case kTagMap:
      d.keys_sorted = t != nullptr && t->GetField<uint8_t>(Field(0), 0) != 0;
      return d;
    default: return UnsupportedTag(tag);
  }
}

// Bytes per value of a fixed-width type; 0 for any other.
int64_t FixedWidthOf(const DataType& t) {
  // Relies on ParseType having limited units and bit widths, so the last branch of each
  // conditional stands for exactly one remaining unit.
  switch (t.tag) {
    case kTagInt: return t.bit_width / 8;
    case kTagFloatingPoint: return t.unit == 0 ? 2 : t.unit == 1 ? 4 : 8;
    case kTagDecimal: return t.bit_width / 8;
    case kTagDate: return t.unit == 0 ? 4 : 8;
    case kTagTime: return t.bit_width / 8;
    case kTagTimestamp:
    case kTagDuration: return 8;
    case kTagInterval: return t.unit == 0 ? 4 : t.unit == 1 ? 8 : 16;
    case kTagFixedSizeBinary: return t.width;
    default: return 0;
  }
}

}  // namespace

// ---- Array accessors ----

bool Array::IsNull(int64_t i) const {
  // A null-type column carries no validity bitmap, so without this test its rows would count as
  // present. A dictionary-encoded field is excluded because its nulls are those of the index
  // column.
  if (field != nullptr && field->type.tag == kTagNull && !field->dictionary_id) return true;
  if (validity == nullptr) return false;
  // Bits are numbered from the lowest of each byte, and a set bit means present: row 10 is bit 2
  // of byte 1. Load sets the bitmap only when the node counts nulls, so a null pointer means that
  // no row is null.
  return ((validity[i / 8] >> (i % 8)) & 1) == 0;
}

int64_t Array::FixedWidth() const {
  if (field == nullptr) return 0;
  // For a dictionary-encoded column the stored values are indices, so their width applies. The
  // dictionary's own array has a field without dictionary_id and therefore gets the width of the
  // value type.
  return FixedWidthOf(field->dictionary_id ? field->index_type : field->type);
}

const uint8_t* Array::Fixed(int64_t i) const { return values + i * FixedWidth(); }

int64_t Array::Int(int64_t i) const {
  const DataType& t = field->dictionary_id ? field->index_type : field->type;
  switch (t.bit_width) {
    // Each branch widens on its own: a conditional expression would first
    // convert both to their common (unsigned) type.
    case 8:
      if (t.is_signed) return LoadValue<int8_t>(values, i);
      return LoadValue<uint8_t>(values, i);
    case 16:
      if (t.is_signed) return LoadValue<int16_t>(values, i);
      return LoadValue<uint16_t>(values, i);
    case 32:
      if (t.is_signed) return LoadValue<int32_t>(values, i);
      return LoadValue<uint32_t>(values, i);
    // Unsigned 64-bit values above the signed maximum come out negative here. UInt reads such
    // columns directly, and Load's check for a negative dictionary index catches them among
    // indices.
    default: return LoadValue<int64_t>(values, i);
  }
}

uint64_t Array::UInt(int64_t i) const {
  if (field->type.bit_width == 64) return LoadValue<uint64_t>(values, i);
  // Narrower unsigned values were already zero-extended by Int, so the cast keeps them unchanged.
  return static_cast<uint64_t>(Int(i));
}

double Array::Float(int64_t i) const {
  switch (field->type.unit) {
    case 0: {
      // IEEE 754 half precision.
      const uint16_t h = LoadValue<uint16_t>(values, i);
      // The 16 bits are one sign bit, five exponent bits and ten mantissa bits, from high to low.
      const int sign = (h >> 15) & 1;
      const int exp = (h >> 10) & 0x1F;
      const int mant = h & 0x3FF;
      double v;
      if (exp == 0) {
        // Exponent 0 marks zero and the subnormals, which have no implicit leading 1: the value is
        // mant * 2^-24.
        v = std::ldexp(mant, -24);
      } else if (exp == 31) {
        v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      } else {
        // Adding 1024 restores the implicit leading 1, and 25 is the exponent bias 15 plus the 10
        // mantissa bits. For 0xC100 the sign is 1, exp is 16 and mant is 256, giving 1280 * 2^-9 =
        // 2.5 and so -2.5.
        v = std::ldexp(mant + 1024, exp - 25);
      }
      return sign ? -v : v;
    }
    case 1: return LoadValue<float>(values, i);
    default: return LoadValue<double>(values, i);
  }
}

bool Array::Bool(int64_t i) const { return ((values[i / 8] >> (i % 8)) & 1) != 0; }

// The view points into the batch's body and owns nothing, so the batch must outlive it. With
// offsets 0, 3, 3, 7, row 1 is empty and row 2 is the four bytes from position 3. Nulls are not
// looked at; callers ask IsNull first if they need to tell null from empty.
std::string_view Array::Bytes(int64_t i) const {
  switch (field->type.tag) {
    case kTagLargeBinary:
    case kTagLargeUtf8: {
      const int64_t a = LoadValue<int64_t>(values, i);
      const int64_t b = LoadValue<int64_t>(values, i + 1);
      return {reinterpret_cast<const char*>(data) + a, static_cast<size_t>(b - a)};
    }
    case kTagFixedSizeBinary:
      return {reinterpret_cast<const char*>(values) + i * field->type.width, static_cast<size_t>(field->type.width)};
    default: {
      const int32_t a = LoadValue<int32_t>(values, i);
      const int32_t b = LoadValue<int32_t>(values, i + 1);
      return {reinterpret_cast<const char*>(data) + a, static_cast<size_t>(b - a)};
    }
  }
}

// A half-open range of rows in children[0]. For a fixed-size list of width 3, row 2 covers {6, 9},
// computed without any offsets buffer; maps take the default branch with 32-bit offsets.
std::pair<int64_t, int64_t> Array::ListRange(int64_t i) const {
  switch (field->type.tag) {
    case kTagFixedSizeList: return {i * field->type.width, (i + 1) * field->type.width};
    case kTagLargeList: return {LoadValue<int64_t>(values, i), LoadValue<int64_t>(values, i + 1)};
    default: return {LoadValue<int32_t>(values, i), LoadValue<int32_t>(values, i + 1)};
  }
}

// Works because Int picks the index type whenever the field has a dictionary_id. Load has
// range-checked the index of each row that is not null; the index of a null row may hold anything.
int64_t Array::DictionaryIndex(int64_t i) const { return Int(i); }

// ---- the reader ----

namespace {

// What a batch keeps alive: its body, the schema its arrays point into and
// (through the arrays) the dictionaries.
struct BatchStorage {
  std::string body;
  std::shared_ptr<const std::vector<SchemaField>> schema;
};

// Keeps together what a dictionary's array points into: the body with its bytes and the field
// describing its values. ReadDictionary hands out a pointer to `array` that shares ownership of
// the whole holder.
struct DictionaryHolder {
  std::shared_ptr<const BatchStorage> storage;
  std::shared_ptr<const SchemaField> field;
  Array array;
};

// Walks the nodes and buffers of one record batch header over its body.
struct Loader {
  // The node and buffer pointers refer to the message metadata, so a Loader must not outlive its
  // Msg. The loaded arrays keep pointers into the body only.
  const uint8_t* nodes = nullptr;
  int64_t node_count = 0;
  const uint8_t* buffers = nullptr;
  int64_t buffer_count = 0;
  const uint8_t* body = nullptr;
  int64_t body_len = 0;
  // These two cursors only move forward. Nodes and buffers carry no field names, so consuming one
  // too many or too few would shift every later column onto the wrong data.
  int64_t next_node = 0;
  int64_t next_buffer = 0;
  const std::map<int64_t, std::shared_ptr<const Array>>* dictionaries = nullptr;

  Result<FieldNodeS> Node() {
    if (next_node >= node_count) return Malformed("too few field nodes");
    FieldNodeS n;
    std::memcpy(&n, nodes + 16 * next_node++, 16);
    // A non-negative length and a null count within it are what the size checks in Load build on.
    if (n.length < 0 || n.null_count < 0 || n.null_count > n.length) {
      return Malformed("field node length " + std::to_string(n.length) + ", null count " +
                       std::to_string(n.null_count));
    }
    return n;
  }

  Result<std::pair<const uint8_t*, int64_t>> Buffer() {
    if (next_buffer >= buffer_count) return Malformed("too few buffers");
    BufferS b;
    std::memcpy(&b, buffers + 16 * next_buffer++, 16);
    // The end is compared by subtraction because offset + length could overflow. In a body of 100
    // bytes, offset 60 with length 50 is refused since 50 > 100 - 60.
    if (b.offset < 0 || b.length < 0 || b.offset > body_len || b.length > body_len - b.offset) {
      return Malformed("buffer at " + std::to_string(b.offset) + " of " + std::to_string(b.length) +
                       " bytes outside a body of " + std::to_string(body_len) + " bytes");
    }
    return std::make_pair(body + b.offset, b.length);
  }

  // Checks `n + 1` offsets of `width` bytes: the first not negative, none
  // smaller than the one before, the last at most `limit`.
  template <typename T>
  Error CheckOffsets(const uint8_t* p, int64_t len, int64_t n, int64_t limit) {
    // A column with no rows may come with an empty offsets buffer instead of the single offset
    // that n + 1 would call for.
    if (n == 0 && len == 0) return nullptr;
    // The same as requiring n + 1 offsets, but without the addition that could overflow. Three
    // rows of 32-bit offsets need 16 bytes: 3 < 16/4 passes, while 12 bytes fail because 3 < 3 is
    // false.
    if (!(n < len / static_cast<int64_t>(sizeof(T)))) return Malformed("offsets buffer too short");
    T prev = LoadValue<T>(p, 0);
    if (prev < 0) return Malformed("negative offset");
    for (int64_t i = 1; i <= n; ++i) {
      T cur = LoadValue<T>(p, i);
      if (cur < prev) return Malformed("decreasing offsets");
      prev = cur;
    }
    // Since the offsets never decrease, the last one is the largest, and testing it alone bounds
    // them all.
    if (static_cast<int64_t>(prev) > limit) return Malformed("offset beyond its data");
    return nullptr;
  }

  // Depth-first: a field takes its node, its validity buffer, its own buffers and then its
  // children's, and this order must match the stream's layout. `out` keeps a pointer to `f`, so
  // the field has to live as long as the array; the batch or dictionary storage sees to that.
  Error Load(const SchemaField& f, Array& out) {
    auto node = Node();
    if (!node.ok()) return node.error();
    out.field = &f;
    out.length = node->length;
    out.null_count = node->null_count;
    const int64_t n = out.length;
    const DataType& t = f.dictionary_id ? f.index_type : f.type;
    // The null type has a node but no buffers, so returning before the first Buffer call keeps the
    // cursor in step.
    if (t.tag == kTagNull) return nullptr;
    auto validity = Buffer();
    if (!validity.ok()) return validity.error();
    // The validity buffer was consumed even if there are no nulls, because the stream still lists
    // it. Its size is checked only when it will be read.
    if (out.null_count > 0) {
      if (validity->second < BitmapBytes(n)) return Malformed("validity bitmap too short");
      out.validity = validity->first;
    }
    if (f.dictionary_id) {
      // The dictionary must have arrived before the batch that uses it. The lookup happens even
      // for a column with no rows.
      auto it = dictionaries->find(*f.dictionary_id);
      if (it == dictionaries->end()) return Malformed("dictionary " + std::to_string(*f.dictionary_id) + " missing");
      auto indices = Buffer();
      if (!indices.ok()) return indices.error();
      if (!Fits(indices->second, n, t.bit_width / 8)) return Malformed("dictionary indices too short");
      out.values = indices->first;
      // Shares ownership of the dictionary current at this moment, so a later dictionary batch
      // with the same id leaves this array unchanged.
      out.dictionary = it->second;
      // IsNull and Int read the fields of `out`, so field, validity and values must be set before
      // this loop. Checking every non-null index once here spares later lookups the range check.
      for (int64_t i = 0; i < n; ++i) {
        if (out.IsNull(i)) continue;
        int64_t k = out.Int(i);
        if (k < 0 || k >= out.dictionary->length) return Malformed("dictionary index out of range");
      }
      return nullptr;
    }
    switch (t.tag) {
      case kTagBool: {
        auto b = Buffer();
        if (!b.ok()) return b.error();
        if (b->second < BitmapBytes(n)) return Malformed("boolean buffer too short");
        out.values = b->first;
        return nullptr;
      }
      case kTagBinary:
      case kTagUtf8:
      case kTagLargeBinary:
      case kTagLargeUtf8: {
        auto offs = Buffer();
        if (!offs.ok()) return offs.error();
        auto data = Buffer();
        if (!data.ok()) return data.error();
        const bool wide = t.tag == kTagLargeBinary || t.tag == kTagLargeUtf8;
        Error err = wide ? CheckOffsets<int64_t>(offs->first, offs->second, n, data->second)
                         : CheckOffsets<int32_t>(offs->first, offs->second, n, data->second);
        if (err) return err;
        out.values = offs->first;
        out.data = data->first;
        return nullptr;
      }
      case kTagList:
      case kTagLargeList:
      case kTagMap: {
        if (f.children.size() != 1) return Malformed("list without one child");
        auto offs = Buffer();
        if (!offs.ok()) return offs.error();
        // The offsets are taken before the child is loaded, as their buffer comes first in the
        // stream, but can be checked only afterwards, because their limit is the child's length.
        out.values = offs->first;
        out.children.resize(1);
        if (Error err = Load(f.children[0], out.children[0])) return err;
        const int64_t limit = out.children[0].length;
        return t.tag == kTagLargeList ? CheckOffsets<int64_t>(offs->first, offs->second, n, limit)
                                      : CheckOffsets<int32_t>(offs->first, offs->second, n, limit);
      }
      case kTagFixedSizeList: {
        if (f.children.size() != 1) return Malformed("list without one child");
        out.children.resize(1);
        if (Error err = Load(f.children[0], out.children[0])) return err;
        // Divides instead of multiplying n by the width, which could overflow. With width 3 and 10
        // child rows, at most 10/3 = 3 lists fit.
        if (t.width > 0 && !(n <= out.children[0].length / t.width)) return Malformed("fixed-size list child too short");
        return nullptr;
      }
      case kTagStruct: {
        out.children.resize(f.children.size());
        for (size_t i = 0; i < f.children.size(); ++i) {
          if (Error err = Load(f.children[i], out.children[i])) return err;
          // A child may be longer than its struct; the surplus rows are simply not addressed by
          // the parent's row numbers.
          if (out.children[i].length < n) return Malformed("struct child shorter than its parent");
        }
        return nullptr;
      }
      default: {
        // The remaining types have one buffer of equally wide values, so the width alone decides
        // how much data is needed.
        const int64_t width = FixedWidthOf(t);
        if (width <= 0) return UnsupportedTag(t.tag);
        auto b = Buffer();
        if (!b.ok()) return b.error();
        if (!Fits(b->second, n, width)) return Malformed("values buffer too short");
        out.values = b->first;
        return nullptr;
      }
    }
  }
};

}  // namespace

struct StreamReader::Impl {
  ReadFunc read;
  // Shared with each message's BatchStorage, and arrays point at its elements. It is filled while
  // the schema is read and must not grow afterwards, since a reallocation would leave those
  // pointers dangling.
  std::shared_ptr<std::vector<SchemaField>> schema = std::make_shared<std::vector<SchemaField>>();
  // The value field of each dictionary id, and its current dictionary.
  std::map<int64_t, std::shared_ptr<const SchemaField>> dictionary_value_fields;
  std::map<int64_t, std::shared_ptr<const Array>> dictionaries;
  bool opened = false;
  bool ended = false;

  // Appends up to `n` bytes from the source to `out`, in bounded pieces;
  // the number appended (fewer at the end of the source).
  Result<size_t> ReadFull(std::string& out, size_t n) {
    size_t got = 0;
    // A source may return fewer bytes than asked, so reading goes on until `n` is reached or a
    // read gives 0. The string grows by at most one piece ahead of the data: a claimed length of 1
    // GiB with 10 bytes behind it allocates for about 1 MiB.
    while (got < n) {
      const size_t piece = std::min(n - got, kReadPiece);
      const size_t at = out.size();
      out.resize(at + piece);
      auto r = read(out.data() + at, piece);
      if (!r.ok()) {
        out.resize(at);
        return r.error();
      }
      if (*r > piece) return errors::New("Arrow stream source returned more bytes than asked for");
      // Cuts off the part of the piece that was not filled, so the string holds only bytes that
      // arrived and the next read appends right after them.
      out.resize(at + *r);
      if (*r == 0) break;
      got += *r;
    }
    return got;
  }

  // `message` and `header` point into `meta`, so that string must not be changed or moved once
  // they are set. The body sits in separate shared storage because batches keep it after the Msg
  // is gone.
  struct Msg {
    std::string meta;
    std::shared_ptr<BatchStorage> storage;
    const Table* message = nullptr;
    uint8_t header_type = 0;
    const Table* header = nullptr;
  };

  // Reads the next framed message; false at the end-of-stream marker.
  Result<bool> ReadMessage(Msg& m) {
    std::string prefix;
    auto got = ReadFull(prefix, 4);
    if (!got.ok()) return got.error();
    // Only the end-of-stream marker ends a stream: a source that stops
    // between two messages has been cut short.
    if (*got < 4) return Truncated();
    uint32_t first;
    std::memcpy(&first, prefix.data(), 4);
    int32_t len;
    // The marker is followed by the real length in another four bytes; any other first value is
    // already the length.
    if (first == kContinuation) {
      prefix.clear();
      got = ReadFull(prefix, 4);
      if (!got.ok()) return got.error();
      if (*got < 4) return Truncated();
      std::memcpy(&len, prefix.data(), 4);
    } else {
      std::memcpy(&len, &first, 4);  // the older framing without a marker
    }
    // A zero length ends the stream in both framings.
    if (len == 0) return false;
    // The upper bound is the size limit of the flatbuffers verifier created below.
    if (len < 0 || static_cast<uint64_t>(len) >= FLATBUFFERS_MAX_BUFFER_SIZE) {
      return Malformed("message length " + std::to_string(len));
    }
    // Read through a string whose heap buffer is suitably aligned for the
    // verifier's alignment checks.
    got = ReadFull(m.meta, static_cast<size_t>(len));
    if (!got.ok()) return got.error();
    if (*got < static_cast<size_t>(len)) return Truncated();
    const auto* buf = reinterpret_cast<const uint8_t*>(m.meta.data());
    fb::Verifier v(buf, m.meta.size());
    // The size test comes first because the root offset itself takes four bytes. GetRoot follows
    // that offset, so it may run only after VerifyOffset accepted it.
    if (m.meta.size() < sizeof(fb::uoffset_t) || v.VerifyOffset(0) == 0) return Malformed("message metadata");
    m.message = fb::GetRoot<Table>(buf);
    if (!VerifyMessageTable(v, m.message)) return Malformed("message metadata");
    m.header_type = m.message->GetField<uint8_t>(Field(message_slot::kHeaderType), 0);
    m.header = Sub(m.message, message_slot::kHeader);
    if (m.header == nullptr) return Malformed("message without header");
    const int64_t body_len = m.message->GetField<int64_t>(Field(message_slot::kBodyLength), 0);
    if (body_len < 0) return Malformed("body length " + std::to_string(body_len));
    m.storage = std::make_shared<BatchStorage>();
    // Lets arrays keep pointing at their schema fields after the reader has been destroyed.
    m.storage->schema = schema;
    if (body_len > 0) {
      // Matters where size_t has 32 bits: the cast below would otherwise cut the length down and
      // read too little.
      if (static_cast<uint64_t>(body_len) > std::numeric_limits<size_t>::max()) return Truncated();
      got = ReadFull(m.storage->body, static_cast<size_t>(body_len));
      if (!got.ok()) return got.error();
      if (*got < static_cast<size_t>(body_len)) return Truncated();
    }
    return true;
  }

  Error ParseField(const Table* t, SchemaField& out) {
    if (const auto* name = t->GetPointer<const fb::String*>(Field(field_slot::kName))) out.name = name->str();
    out.nullable = t->GetField<uint8_t>(Field(field_slot::kNullable), 0) != 0;
    const uint8_t tag = t->GetField<uint8_t>(Field(field_slot::kTypeType), 0);
    auto type = ParseType(tag, Sub(t, field_slot::kType));
    if (!type.ok()) return type.error();
    out.type = *type;
    const auto* kids = t->GetPointer<const fb::Vector<fb::Offset<Table>>*>(Field(field_slot::kChildren));
    const size_t nkids = kids != nullptr ? kids->size() : 0;
    for (size_t i = 0; i < nkids; ++i) {
      SchemaField c;
      // Children are completed first, so the dictionary copy made further down contains them with
      // their own dictionary ids in place.
      if (Error err = ParseField(kids->Get(static_cast<fb::uoffset_t>(i)), c)) return err;
      out.children.push_back(std::move(c));
    }
    // Fixes the number of children per type, so later code can index children[0], and a map's key
    // and value, without asking again.
    switch (out.type.tag) {
      case kTagList:
      case kTagLargeList:
      case kTagFixedSizeList:
        if (nkids != 1) return Malformed("list field \"" + out.name + "\" without one child");
        break;
      case kTagMap:
        // Entries that are themselves dictionary-encoded are refused because Load gives such an
        // array indices and no children to take keys and values from.
        if (nkids != 1 || out.children[0].type.tag != kTagStruct || out.children[0].children.size() != 2 ||
            out.children[0].dictionary_id)
          return Malformed("map field \"" + out.name + "\" without a key and value struct");
        break;
      case kTagStruct: break;
      default:
        if (nkids != 0) return Malformed("field \"" + out.name + "\" of a primitive type with children");
    }
    if (const Table* d = Sub(t, field_slot::kDictionary)) {
      const int64_t id = d->GetField<int64_t>(Field(dictionary_encoding_slot::kId), 0);
      DataType index;
      // Signed 32-bit indices are assumed when the encoding names no index type.
      index.tag = kTagInt;
      index.bit_width = 32;
      index.is_signed = true;
      if (const Table* it = Sub(d, dictionary_encoding_slot::kIndexType)) {
        auto parsed = ParseType(kTagInt, it);
        if (!parsed.ok()) return parsed.error();
        index = *parsed;
      }
      // One id stands for one value field; a second use would replace the field under which the
      // first column's dictionary is decoded.
      if (dictionary_value_fields.contains(id)) return Malformed("dictionary id " + std::to_string(id) + " used twice");
      // The copy must be taken before dictionary_id is set. It describes the plain values, so Load
      // decodes the dictionary itself as values and not as indices into a dictionary.
      auto value = std::make_shared<const SchemaField>(out);
      out.dictionary_id = id;
      out.index_type = index;
      dictionary_value_fields[id] = std::move(value);
    }
    return nullptr;
  }

  Error ReadSchema() {
    Msg m;
    auto more = ReadMessage(m);
    if (!more.ok()) return more.error();
    if (!*more) return Malformed("no schema");
    if (m.header_type != kHeaderSchema) return Malformed("first message is not a schema");
    // Values are loaded in memory order without swapping, so only byte order 0, little-endian, can
    // be read.
    if (m.header->GetField<int16_t>(Field(schema_slot::kEndianness), 0) != 0) {
      return errors::New("big-endian Arrow streams are not supported");
    }
    const auto* fields = m.header->GetPointer<const fb::Vector<fb::Offset<Table>>*>(Field(schema_slot::kFields));
    const size_t n = fields != nullptr ? fields->size() : 0;
    for (size_t i = 0; i < n; ++i) {
      SchemaField f;
      if (Error err = ParseField(fields->Get(static_cast<fb::uoffset_t>(i)), f)) return err;
      schema->push_back(std::move(f));
    }
    return nullptr;
  }

  Loader LoaderOf(const Table* rb, const Msg& m) {
    Loader l;
    const auto* nodes = rb->GetPointer<const fb::Vector<uint8_t>*>(Field(record_batch_slot::kNodes));
    const auto* bufs = rb->GetPointer<const fb::Vector<uint8_t>*>(Field(record_batch_slot::kBuffers));
    // The vectors were verified as vectors of 16-byte structs; their size
    // field counts structs.
    if (nodes != nullptr) {
      l.nodes = nodes->Data();
      l.node_count = nodes->size();
    }
    if (bufs != nullptr) {
      l.buffers = bufs->Data();
      l.buffer_count = bufs->size();
    }
    l.body = reinterpret_cast<const uint8_t*>(m.storage->body.data());
    l.body_len = static_cast<int64_t>(m.storage->body.size());
    // Points at the live map, so a batch sees the dictionaries read so far.
    l.dictionaries = &dictionaries;
    return l;
  }

  Error ReadDictionary(const Msg& m) {
    const int64_t id = m.header->GetField<int64_t>(Field(dictionary_batch_slot::kId), 0);
    if (m.header->GetField<uint8_t>(Field(dictionary_batch_slot::kIsDelta), 0) != 0) {
      return errors::New("delta Arrow dictionaries are not supported");
    }
    auto it = dictionary_value_fields.find(id);
    if (it == dictionary_value_fields.end()) return Malformed("dictionary batch for unknown id " + std::to_string(id));
    const Table* rb = Sub(m.header, dictionary_batch_slot::kData);
    if (rb == nullptr) return Malformed("dictionary batch without data");
    if (Sub(rb, record_batch_slot::kCompression) != nullptr) return errors::New("compressed Arrow batches are not supported");
    Loader l = LoaderOf(rb, m);
    auto holder = std::make_shared<DictionaryHolder>();
    holder->storage = m.storage;
    holder->field = it->second;
    // A dictionary whose values contain further dictionary-encoded fields looks those up in the
    // same map, so the inner dictionaries must come earlier in the stream.
    if (Error err = l.Load(*it->second, holder->array)) return err;
    // The aliasing constructor yields a pointer to the array that keeps the whole holder alive.
    // The map changes only after a successful load, and batches already returned hold on to the
    // dictionary replaced here.
    dictionaries[id] = std::shared_ptr<const Array>(holder, &holder->array);
    return nullptr;
  }
};

StreamReader::StreamReader(ReadFunc read) : impl_(std::make_unique<Impl>()) { impl_->read = std::move(read); }
StreamReader::~StreamReader() = default;

Error StreamReader::Open() {
  if (impl_->opened) return errors::New("arrow stream already opened");
  // Set before reading, so a second call is refused even if this one fails.
  impl_->opened = true;
  return impl_->ReadSchema();
}

// The reference is into the reader's own schema, which is empty until Open has read it.
const std::vector<SchemaField>& StreamReader::Schema() const { return *impl_->schema; }

Result<std::shared_ptr<const RecordBatch>> StreamReader::Next() {
  Impl& m = *impl_;
  if (!m.opened) return errors::New("arrow stream not opened");
  // Dictionary messages are absorbed here without returning, so the caller sees only record
  // batches. Once the end marker was read, further calls return a null pointer without touching
  // the source again.
  while (!m.ended) {
    Impl::Msg msg;
    auto more = m.ReadMessage(msg);
    if (!more.ok()) return more.error();
    if (!*more) {
      m.ended = true;
      break;
    }
    if (msg.header_type == kHeaderDictionaryBatch) {
      if (Error err = m.ReadDictionary(msg)) return err;
      continue;
    }
    if (msg.header_type != kHeaderRecordBatch) return Malformed("unexpected message type " + std::to_string(msg.header_type));
    const Table* rb = msg.header;
    if (Sub(rb, record_batch_slot::kCompression) != nullptr) return errors::New("compressed Arrow batches are not supported");
    auto batch = std::make_shared<RecordBatch>();
    batch->num_rows = rb->GetField<int64_t>(Field(record_batch_slot::kLength), 0);
    if (batch->num_rows < 0) return Malformed("record batch length " + std::to_string(batch->num_rows));
    Loader l = m.LoaderOf(rb, msg);
    batch->columns.resize(m.schema->size());
    for (size_t i = 0; i < m.schema->size(); ++i) {
      if (Error err = l.Load((*m.schema)[i], batch->columns[i])) return err;
      // Columns may hold more rows than the batch; num_rows is the count to go by.
      if (batch->columns[i].length < batch->num_rows) return Malformed("column shorter than its record batch");
    }
    // The columns hold bare pointers into the body and the schema, and this reference is what
    // keeps both alive.
    batch->storage = msg.storage;
    return std::shared_ptr<const RecordBatch>(std::move(batch));
  }
  return std::shared_ptr<const RecordBatch>();
}

Result<std::vector<std::shared_ptr<const RecordBatch>>> ReadAllBatches(std::string_view bytes,
                                                                       std::vector<SchemaField>* schema) {
  size_t at = 0;
  StreamReader r([&](char* buf, size_t n) -> Result<size_t> {
    // At the end of `bytes` this gives 0, which ReadFull takes as the end of the source. Input
    // that stops without the end marker is therefore reported as truncated.
    const size_t k = std::min(n, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return k;
  });
  if (Error err = r.Open()) return err;
  // Copied before any batch is read, so the caller has the schema even if a later batch fails.
  if (schema != nullptr) *schema = r.Schema();
  std::vector<std::shared_ptr<const RecordBatch>> out;
  while (true) {
    auto b = r.Next();
    // One bad message fails the whole call, and batches decoded before it are dropped.
    if (!b.ok()) return b.error();
    if (!*b) return out;
    out.push_back(std::move(*b));
  }
}

}  // namespace lumetra::query::arrowipc
