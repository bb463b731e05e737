// Constant pools, value decoding, the event walk and the field lookups.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "injector/src/jfr_parser/jfr.h"

namespace lumetra::injector::jfr {

namespace {

// Values nested deeper than this are refused (self-recursive classes).
constexpr int kMaxValueDepth = 64;

// Decoding state of one top-level value. Objects and arrays that consume no
// bytes could otherwise multiply without bound, so the number of composite
// values one read may build is limited by the bytes it may read.
struct ValueReader {
  // A reference, so the caller's cursor ends up behind the value, or wherever decoding stopped on
  // an error.
  ChunkCursor& cursor;
  const ClassTable& classes;
  // Shared by all levels of the value and never given back, so it limits the total number of
  // objects and arrays, not their nesting.
  std::uint64_t composite_budget;

  Result<JfrValue> read(std::int64_t class_id, int depth);
  Result<JfrValue> read_single(const JfrField& field, int depth);
};

JfrValue primitive(JfrPrimitive p) { return JfrValue{std::move(p)}; }

Result<JfrValue> ValueReader::read_single(const JfrField& field, int depth) {
  // Only the index is read here. Whether the pool has such an entry shows later, in the lookups,
  // so pools may refer to entries that are read after them.
  if (field.constant_pool) {
    auto index = cursor.read_long();
    if (!index) return index.error();
    return JfrValue{JfrPoolRef{field.class_id, *index}};
  }
  return read(field.class_id, depth + 1);
}

Result<JfrValue> ValueReader::read(std::int64_t class_id, int depth) {
  const JfrClass* klass = class_by_id(classes, class_id);
  if (!klass) return JfrError::class_not_found(class_id);
  // The outermost value has depth 0, so 64 passes and 65 is refused.
  if (depth > kMaxValueDepth) return JfrError::invalid_format();
  // Built-in types are recognised by class name, since ids are assigned by the chunk's own
  // metadata. A nameless class matches none of them and is decoded as an object.
  const std::string_view name = klass->name ? std::string_view(*klass->name) : std::string_view();
  if (name == "int") {
    auto v = cursor.read_int();
    if (!v) return v.error();
    return primitive(*v);
  }
  if (name == "long") {
    auto v = cursor.read_long();
    if (!v) return v.error();
    return primitive(*v);
  }
  if (name == "short") {
    if (cursor.compressed_integers) {
      auto v = cursor.read_varint();
      if (!v) return v.error();
      // Keeps the low 16 bits and reads them as signed: 0x18000 becomes 0x8000, which is -32768.
      return primitive(static_cast<std::int16_t>(static_cast<std::uint16_t>(*v)));
    }
    auto v = cursor.read_u16();
    if (!v) return v.error();
    return primitive(static_cast<std::int16_t>(*v));
  }
  if (name == "char") {
    std::uint32_t unit;
    if (cursor.compressed_integers) {
      auto v = cursor.read_varint();
      if (!v) return v.error();
      unit = static_cast<std::uint32_t>(*v);
    } else {
      auto v = cursor.read_u16();
      if (!v) return v.error();
      unit = *v;
    }
    // Surrogates are not characters on their own. The upper bound matters only for compressed
    // input, as a plain unit has 16 bits.
    if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) return JfrError::invalid_char();
    return primitive(static_cast<char32_t>(unit));
  }
  if (name == "byte") {
    auto v = cursor.read_u8();
    if (!v) return v.error();
    return primitive(static_cast<std::int8_t>(*v));
  }
  if (name == "boolean") {
    auto v = cursor.read_u8();
    if (!v) return v.error();
    return primitive(*v != 0);
  }
  if (name == "float") {
    auto v = cursor.read_u32();
    if (!v) return v.error();
    float f;
    // Copies the bit pattern, as a pointer cast would break the aliasing rules: 0x3FC00000 becomes
    // 1.5.
    std::memcpy(&f, &*v, sizeof f);
    return primitive(f);
  }
  if (name == "double") {
    auto v = cursor.read_u64();
    if (!v) return v.error();
    double d;
    std::memcpy(&d, &*v, sizeof d);
    return primitive(d);
  }
  if (name == "java.lang.String") {
    auto s = cursor.read_jfr_string();
    if (!s) return s.error();
    if (std::holds_alternative<JfrNullString>(*s)) return primitive(JfrNull{});
    if (std::holds_alternative<JfrEmptyString>(*s)) return primitive(std::string());
    if (auto* index = std::get_if<JfrStringPoolIndex>(&*s)) {
      // Filed under the string class's own id, so the lookups resolve it like a reference from a
      // constant pool field.
      return JfrValue{JfrPoolRef{class_id, index->index}};
    }
    return primitive(std::move(std::get<std::string>(*s)));
  }

  if (composite_budget == 0) return JfrError::invalid_format();
  --composite_budget;
  JfrObject object;
  object.class_id = class_id;
  object.values.reserve(klass->fields.size());
  // One value is pushed per field, in declared order. field_value relies on this when it uses a
  // field's position as an index into values.
  for (const JfrField& field : klass->fields) {
    if (!field.array) {
      auto v = read_single(field, depth);
      if (!v) return v.error();
      object.values.push_back(std::move(*v));
      continue;
    }
    auto count = cursor.read_int();
    if (!count) return count.error();
    if (*count < 0) return JfrError::invalid_format();
    // Each element must take at least one byte, so a count above the bytes left cannot be met.
    // Checking it first keeps the reserve below from asking for memory on the word of the input.
    if (static_cast<std::uint64_t>(*count) > cursor.remaining()) {
      cursor.position = cursor.bytes.size();
      return JfrError::unexpected_eof();
    }
    // The array costs one unit itself, apart from what its elements use.
    if (composite_budget == 0) return JfrError::invalid_format();
    --composite_budget;
    JfrArray array;
    array.elements.reserve(static_cast<std::size_t>(*count));
    for (std::int32_t i = 0; i < *count; ++i) {
      const std::uint64_t before = cursor.position;
      auto v = read_single(field, depth);
      if (!v) return v.error();
      // Elements that take no bytes would let a count repeat nothing.
      if (cursor.position == before) return JfrError::invalid_format();
      array.elements.push_back(std::move(*v));
    }
    object.values.push_back(JfrValue{std::move(array)});
  }
  return JfrValue{std::move(object)};
}

}  // namespace

Result<JfrValue> read_value(ChunkCursor& cursor, std::int64_t class_id, const ClassTable& classes) {
  // The budget is the bytes left in the whole chunk plus 1024: with 100 bytes left, 1124 objects
  // and arrays. The fixed part leaves room for objects without bytes near the end of the chunk.
  ValueReader reader{cursor, classes, cursor.remaining() + 1024};
  return reader.read(class_id, 0);
}

// The result points into the table and is valid only while that entry stays in place; null means
// there is no such entry.
const JfrValue* pool_entry(const ConstantPoolTable& table, std::int64_t class_id, std::int64_t index) {
  auto it = table.find(PoolKey{class_id, index});
  return it == table.end() ? nullptr : &it->second;
}

void insert_pool_entry(ConstantPoolTable& table, std::int64_t class_id, std::int64_t index, JfrValue value) {
  // Overwrites an existing entry, so the one read last wins.
  table.insert_or_assign(PoolKey{class_id, index}, std::move(value));
}

Result<ConstantPoolTable> read_constant_pools(ChunkCursor& cursor, const ChunkHeader& header,
                                              const ClassTable& classes) {
  ConstantPoolTable table;
  if (header.constant_pool_offset == 0) return table;
  // The bound grows with the chunk up to a fixed ceiling: at 16 bytes per entry, a chunk of 1600
  // bytes may declare 100 entries. It covers all checkpoints together.
  const std::uint64_t max_entries = std::min(cursor.bytes.size() / kChunkBytesPerPoolEntry, kMaxPoolEntries);
  std::uint64_t entries = 0;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t at = static_cast<std::uint64_t>(header.constant_pool_offset);
  for (;;) {
    // A chain that leads back to a checkpoint already read would never end.
    if (!visited.insert(at).second) return JfrError::invalid_format();
    cursor.position = at;
    auto size = cursor.read_int();
    if (!size) return size.error();
    auto type = cursor.read_long();
    if (!type) return type.error();
    if (*type != 1) return JfrError::invalid_format();
    for (int i = 0; i < 2; ++i) {  // start time, duration
      auto skipped = cursor.read_long();
      if (!skipped) return skipped.error();
    }
    auto delta = cursor.read_long();
    if (!delta) return delta.error();
    auto kind = cursor.skip(1);
    if (!kind) return kind.error();
    auto pool_count = cursor.read_int();
    if (!pool_count) return pool_count.error();
    for (std::int32_t p = 0; p < *pool_count; ++p) {
      auto class_id = cursor.read_long();
      if (!class_id) return class_id.error();
      auto entry_count = cursor.read_int();
      if (!entry_count) return entry_count.error();
      // Counted as declared, before any is read: a count past the bound
      // fails at once.
      if (*entry_count > 0) entries += static_cast<std::uint64_t>(*entry_count);
      if (entries > max_entries) {
        return JfrError::deserialize("the chunk's constant pools declare more than " + std::to_string(max_entries) +
                                     " entries, one per " + std::to_string(kChunkBytesPerPoolEntry) +
                                     " bytes of the chunk (at most " + std::to_string(kMaxPoolEntries) + ")");
      }
      for (std::int32_t e = 0; e < *entry_count; ++e) {
        auto index = cursor.read_long();
        if (!index) return index.error();
        auto value = read_value(cursor, *class_id, classes);
        if (!value) return value.error();
        insert_pool_entry(table, *class_id, *index, std::move(*value));
      }
    }
    if (*delta == 0) break;
    // The delta is signed and counts from the start of this checkpoint. Unsigned addition wraps,
    // so it can also lead backwards: 500 with a delta of -200 gives 300.
    at += static_cast<std::uint64_t>(*delta);
  }
  return table;
}

Result<EventOutcome> next_event(JfrEventIterator& iterator) {
  JfrChunk& chunk = *iterator.chunk;
  ChunkCursor& cursor = chunk.cursor;
  const std::int64_t body_size = chunk.header.chunk_size - kChunkHeaderSize;
  while (iterator.offset < body_size) {
    const std::int64_t offset = iterator.offset;
    // Offsets in the iterator count from the end of the header, while the cursor counts from the
    // start of the chunk.
    cursor.position = static_cast<std::uint64_t>(offset + kChunkHeaderSize);
    auto size = cursor.read_int();
    if (!size) return size.error();
    auto type = cursor.read_long();
    if (!type) return type.error();
    if (*size <= 0) {
      // A record that does not move the walk forward ends it.
      iterator.offset = body_size;
      return JfrError::invalid_format();
    }
    // Set before the value is decoded, so a record that fails costs only itself. The next record
    // is found by the declared size, not by the bytes decoding used.
    iterator.offset = offset + *size;
    // Types 0 and 1 are metadata and checkpoint records, not events. The unsigned comparison lets
    // a negative type through to the class lookup, where it is reported if unknown.
    if (static_cast<std::uint64_t>(*type) < 2) continue;
    const JfrClass* klass = class_by_id(chunk.classes, *type);
    if (!klass) return JfrError::class_not_found(*type);
    auto value = read_value(cursor, *type, chunk.classes);
    if (!value) return value.error();
    // The event points to the chunk and to a class in its table, so the chunk must outlive it and
    // stay where it is.
    return EventOutcome{JfrEvent{std::move(*value), klass, &chunk, offset}};
  }
  return EventOutcome{JfrEndOfChunk{}};
}

std::optional<JfrValueRef> field_value(JfrValueRef ref, std::string_view name, bool follow) {
  if (!ref.chunk || !ref.value) return std::nullopt;
  const JfrObject* object = ref.value->object();
  // A reference given as the starting point is followed whatever follow says; that flag concerns
  // only the field found. This is a single step: an entry that is not itself an object ends the
  // lookup.
  if (!object) {
    const JfrPoolRef* pool_ref = ref.value->pool_ref();
    if (!pool_ref) return std::nullopt;
    const JfrValue* entry = pool_entry(ref.chunk->constant_pools, pool_ref->class_id, pool_ref->index);
    if (!entry) return std::nullopt;
    object = entry->object();
    if (!object) return std::nullopt;
  }
  const JfrClass* klass = class_by_id(ref.chunk->classes, object->class_id);
  if (!klass) return std::nullopt;
  auto position = field_position(*klass, name);
  // An object may hold fewer values than its class has fields, so the position is checked against
  // the values too.
  if (!position || position->first >= object->values.size()) return std::nullopt;
  const JfrValue* value = &object->values[position->first];
  if (follow) {
    if (const JfrPoolRef* pool_ref = value->pool_ref()) {
      value = pool_entry(ref.chunk->constant_pools, pool_ref->class_id, pool_ref->index);
      if (!value) return std::nullopt;
    }
  }
  return JfrValueRef{ref.chunk, value};
}

std::optional<JfrValueRef> event_field(JfrValueRef ref, std::string_view name) {
  return field_value(ref, name, true);
}

std::optional<JfrValueRef> resolve_value(JfrValueRef ref) {
  // A value that is no reference comes back unchanged, while a reference without an entry gives
  // nullopt. An entry that is a reference in turn is returned as it is.
  if (!ref.chunk || !ref.value) return std::nullopt;
  if (const JfrPoolRef* pool_ref = ref.value->pool_ref()) {
    const JfrValue* entry = pool_entry(ref.chunk->constant_pools, pool_ref->class_id, pool_ref->index);
    if (!entry) return std::nullopt;
    return JfrValueRef{ref.chunk, entry};
  }
  return ref;
}

}  // namespace lumetra::injector::jfr
