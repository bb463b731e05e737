#pragma once
// Reader of Flight Recorder recordings: chunks, their type model, constant
// pools and event values. Everything fails with a JfrError value; bad input
// never ends the process, and memory and recursion stay bounded by the input.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "jni/src/jvmti/expected.h"

namespace lumetra::injector::jfr {

// ---------------------------------------------------------------- errors

enum class JfrErrorKind {
  InvalidFormat,
  InvalidStringIndex,
  InvalidString,
  InvalidChar,
  UnsupportedVersion,
  ClassNotFound,
  Io,
  Deserialize,
};

struct JfrError {
  JfrErrorKind kind = JfrErrorKind::InvalidFormat;
  std::int64_t number = 0;      // string index or class id
  std::uint16_t major = 0;      // UnsupportedVersion
  std::uint16_t minor = 0;
  std::string text;             // Io and Deserialize

  static JfrError make(JfrErrorKind kind, std::int64_t number = 0, std::string text = {}) {
    JfrError e;
    e.kind = kind;
    e.number = number;
    e.text = std::move(text);
    return e;
  }
  static JfrError invalid_format() { return make(JfrErrorKind::InvalidFormat); }
  static JfrError invalid_string_index(std::int64_t index) {
    return make(JfrErrorKind::InvalidStringIndex, index);
  }
  static JfrError invalid_string() { return make(JfrErrorKind::InvalidString); }
  static JfrError invalid_char() { return make(JfrErrorKind::InvalidChar); }
  static JfrError unsupported_version(std::uint16_t major, std::uint16_t minor) {
    JfrError e = make(JfrErrorKind::UnsupportedVersion);
    e.major = major;
    e.minor = minor;
    return e;
  }
  static JfrError class_not_found(std::int64_t id) { return make(JfrErrorKind::ClassNotFound, id); }
  static JfrError io(std::string text) { return make(JfrErrorKind::Io, 0, std::move(text)); }
  static JfrError unexpected_eof() { return io("failed to fill whole buffer"); }
  static JfrError deserialize(std::string text) {
    return make(JfrErrorKind::Deserialize, 0, std::move(text));
  }

  // The text the user sees, for example "Class not found for id: 7".
  std::string message() const;
};

// A value or a failure: the JVM side's one result type.
template <class T, class E = JfrError>
using Result = ::lumetra::jvmti::Expected<T, E>;

struct Unit {};
using Status = Result<Unit>;

// ---------------------------------------------------------------- texts

// The metadata texts: shared, immutable, not copied into the type model.
using SharedText = std::shared_ptr<const std::string>;
// The metadata string table; a null entry stands for a null string.
using MetadataStrings = std::vector<SharedText>;

// ---------------------------------------------------------------- cursor

struct JfrNullString {
  bool operator==(const JfrNullString&) const = default;
};
struct JfrEmptyString {
  bool operator==(const JfrEmptyString&) const = default;
};
struct JfrStringPoolIndex {
  std::int64_t index = 0;
  bool operator==(const JfrStringPoolIndex&) const = default;
};
// What a string read yields: Null, Empty, PoolIndex or Text.
using JfrStringValue = std::variant<JfrNullString, JfrEmptyString, JfrStringPoolIndex, std::string>;

// The in-memory reader of one chunk. Every read fails with Io "failed to
// fill whole buffer" when the bytes run out, leaving the position at the end.
class ChunkCursor {
 public:
  ChunkCursor() = default;
  explicit ChunkCursor(std::vector<std::uint8_t> bytes, std::uint64_t position = 0,
                       bool compressed_integers = false)
      : bytes(std::move(bytes)), position(position), compressed_integers(compressed_integers) {}

  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
  bool compressed_integers = false;

  // Bytes between the position and the end (0 when the position is past it).
  std::uint64_t remaining() const {
    return position < bytes.size() ? bytes.size() - position : 0;
  }

  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  // Skips `count` bytes, or fails as a read of them would.
  Status skip(std::uint64_t count);
  Result<std::uint64_t> read_varint();
  Result<std::int32_t> read_int();
  Result<std::int64_t> read_long();
  Result<JfrStringValue> read_jfr_string();
  Result<MetadataStrings> read_string_table();

 private:
  JfrError fail_at_end();
};

// ---------------------------------------------------------------- type model

enum class JfrUnit {
  None, Bytes, Percentage, Address, Hertz, Nanoseconds, Milliseconds, Seconds,
  EpochNanoseconds, EpochMilliseconds, EpochSeconds,
};

enum class JfrTickKind { None, DurationTicks, TimestampTicks };

struct JfrField {
  SharedText label;
  SharedText description;
  SharedText name;
  std::int64_t class_id = 0;
  JfrUnit unit = JfrUnit::None;
  JfrTickKind tick_kind = JfrTickKind::None;
  bool experimental = false;
  bool constant_pool = false;
  bool array = false;
  bool unsigned_ = false;
};

struct JfrClass {
  std::vector<JfrField> fields;
  std::vector<SharedText> categories;
  SharedText name;
  std::int64_t id = 0;
  SharedText super_type;
  SharedText label;
  SharedText description;
  bool simple_type = false;
  bool experimental = false;
};

// Fast, unseeded integer hashes for the per-chunk tables.
struct ClassIdHash {
  std::size_t operator()(std::int64_t id) const noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(x ^ (x >> 32));
  }
};
struct PoolKey {
  std::int64_t class_id = 0;
  std::int64_t index = 0;
  bool operator==(const PoolKey&) const = default;
};
struct PoolKeyHash {
  std::size_t operator()(const PoolKey& k) const noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(k.class_id) * 0x9E3779B97F4A7C15ULL;
    x ^= static_cast<std::uint64_t>(k.index) + 0x632BE59BD9B4E019ULL + (x << 6) + (x >> 2);
    x *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
};

using ClassTable = std::unordered_map<std::int64_t, JfrClass, ClassIdHash>;
using ClassIdNames = std::unordered_map<std::int64_t, SharedText>;

enum class MetadataElementKind { Root, Metadata, Region, Class, Field, Annotation, Setting };

// One node of the metadata element tree while it is read.
struct MetadataElement {
  MetadataElementKind kind = MetadataElementKind::Root;
  // root (absent until a metadata child is attached) and metadata.
  std::optional<std::vector<MetadataElement>> classes;
  // class, field, setting.
  std::vector<MetadataElement> annotations;
  // class.
  std::vector<MetadataElement> fields;
  std::optional<std::vector<MetadataElement>> settings;
  std::int64_t id = 0;  // class id; field type id; annotation class id
  SharedText name;
  SharedText super_type;
  std::optional<bool> simple_type;
  // field.
  std::optional<std::int32_t> dimension;
  std::optional<bool> constant_pool;
  // annotation.
  std::unordered_map<std::string, SharedText> attributes;
};

// The string at `index`, or InvalidStringIndex for a negative, too large or
// null index.
Result<SharedText> metadata_string(const MetadataStrings& strings, std::int32_t index);
Result<MetadataElement> new_metadata_element(std::string_view name);
Status set_element_attribute(MetadataElement& element, const SharedText& key, const SharedText& value);
void attach_child_element(MetadataElement& parent, MetadataElement child);
Result<ClassTable> build_class_table(std::optional<std::vector<MetadataElement>> classes,
                                     ClassIdNames names);
const JfrClass* class_by_id(const ClassTable& table, std::int64_t id);
std::optional<std::pair<std::size_t, const JfrField*>> field_position(const JfrClass& klass,
                                                                      std::string_view name);
void insert_class(ClassTable& table, std::int64_t id, JfrClass klass);

// ---------------------------------------------------------------- values

struct JfrNull {
  bool operator==(const JfrNull&) const = default;
};
// Int, Long, Float, Double, Char, Boolean, Short, Byte, Null, String.
using JfrPrimitive = std::variant<std::int32_t, std::int64_t, float, double, char32_t, bool,
                                  std::int16_t, std::int8_t, JfrNull, std::string>;

struct JfrValue;
struct JfrObject {
  std::vector<JfrValue> values;
  std::int64_t class_id = 0;
};
struct JfrArray {
  std::vector<JfrValue> elements;
};
struct JfrPoolRef {
  std::int64_t class_id = 0;
  std::int64_t index = 0;
};
struct JfrValue {
  std::variant<JfrPrimitive, JfrObject, JfrArray, JfrPoolRef> v;

  const JfrPrimitive* primitive() const { return std::get_if<JfrPrimitive>(&v); }
  const JfrObject* object() const { return std::get_if<JfrObject>(&v); }
  const JfrArray* array() const { return std::get_if<JfrArray>(&v); }
  const JfrPoolRef* pool_ref() const { return std::get_if<JfrPoolRef>(&v); }
};

using ConstantPoolTable = std::unordered_map<PoolKey, JfrValue, PoolKeyHash>;

const JfrValue* pool_entry(const ConstantPoolTable& table, std::int64_t class_id, std::int64_t index);
void insert_pool_entry(ConstantPoolTable& table, std::int64_t class_id, std::int64_t index, JfrValue value);

// ---------------------------------------------------------------- chunks

struct ChunkHeader {
  std::int64_t chunk_size = 0;
  std::int64_t constant_pool_offset = 0;
  std::int64_t metadata_offset = 0;
  std::int64_t start_time_nanos = 0;
  std::int64_t duration_nanos = 0;
  std::int64_t start_ticks = 0;
  std::int64_t ticks_per_second = 0;
  std::uint32_t features = 0;
};

inline constexpr std::int64_t kChunkHeaderSize = 68;

struct JfrChunk {
  ChunkCursor cursor;
  ClassTable classes;
  ConstantPoolTable constant_pools;
  ChunkHeader header;
};

// The per-file state: the open file and where the next chunk starts.
class JfrRecordingCursor {
 public:
  static Result<JfrRecordingCursor> open(const std::filesystem::path& path);
  // Takes over an open, readable and seekable file descriptor.
  static JfrRecordingCursor adopt(int fd) { return JfrRecordingCursor(fd); }
  JfrRecordingCursor(JfrRecordingCursor&& other) noexcept;
  JfrRecordingCursor& operator=(JfrRecordingCursor&& other) noexcept;
  JfrRecordingCursor(const JfrRecordingCursor&) = delete;
  JfrRecordingCursor& operator=(const JfrRecordingCursor&) = delete;
  ~JfrRecordingCursor();

  int fd() const { return fd_; }
  std::uint64_t next_chunk_offset = 0;

 private:
  explicit JfrRecordingCursor(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct JfrEndOfRecording {};
using ChunkOutcome = std::variant<JfrEndOfRecording, JfrChunk>;

// The largest chunk read: the whole chunk is held in memory, so a chunk
// that takes more of the file (a sparse file can be of any length at no
// cost to its owner) is refused. Recorders write chunks of some megabytes;
// a chunk that declares more than the file holds is read as far as it goes.
inline constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{256} << 20;
// The most constant-pool entries a chunk may hold, in all its pools: one per
// `kChunkBytesPerPoolEntry` bytes of the chunk, and never more than
// `kMaxPoolEntries`. An entry in memory costs some hundred bytes, however
// few it takes in the file (an entry of a class without fields is its index
// alone), so that the pools stay within about 1 GiB for any input.
inline constexpr std::uint64_t kChunkBytesPerPoolEntry = 16;
inline constexpr std::uint64_t kMaxPoolEntries = std::uint64_t{4} << 20;

// Reads the next chunk of the recording, or reports its end. A chunk that
// takes more than `kMaxChunkBytes` of the file fails.
Result<ChunkOutcome> read_jfr_chunk(JfrRecordingCursor& recording, bool skip_constant_pools);

// Reads the metadata event at the cursor's position into the class table.
Result<ClassTable> read_metadata_event(ChunkCursor& cursor);
// Reads a chunk already in memory (the bytes from its first byte), as
// read_jfr_chunk does after loading them.
Result<JfrChunk> read_chunk_bytes(std::vector<std::uint8_t> bytes, bool skip_constant_pools);

Result<ConstantPoolTable> read_constant_pools(ChunkCursor& cursor, const ChunkHeader& header,
                                              const ClassTable& classes);
Result<JfrValue> read_value(ChunkCursor& cursor, std::int64_t class_id, const ClassTable& classes);

// ---------------------------------------------------------------- events

struct JfrEvent {
  JfrValue value;
  const JfrClass* klass = nullptr;
  const JfrChunk* chunk = nullptr;
  std::int64_t offset = 0;
};

// Walks the event records of one chunk; starts at offset 0 (just after the
// chunk header).
struct JfrEventIterator {
  explicit JfrEventIterator(JfrChunk& chunk) : chunk(&chunk) {}
  JfrChunk* chunk;
  std::int64_t offset = 0;
};

struct JfrEndOfChunk {};
using EventOutcome = std::variant<JfrEndOfChunk, JfrEvent>;

Result<EventOutcome> next_event(JfrEventIterator& iterator);

// A value together with the chunk whose pools it refers to.
struct JfrValueRef {
  const JfrChunk* chunk = nullptr;
  const JfrValue* value = nullptr;
};

std::optional<JfrValueRef> field_value(JfrValueRef ref, std::string_view name, bool follow);
std::optional<JfrValueRef> event_field(JfrValueRef ref, std::string_view name);
std::optional<JfrValueRef> resolve_value(JfrValueRef ref);

}  // namespace lumetra::injector::jfr
