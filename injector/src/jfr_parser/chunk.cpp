// Recording files chunk by chunk: header, chunk bytes and the metadata event.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "injector/src/jfr_parser/jfr.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::injector::jfr {

namespace {

// Metadata elements nested deeper than this are refused.
constexpr int kMaxElementDepth = 32;

// Takes the error number as an argument so that callers capture `errno` before another call can
// change it. For ENOENT on Linux the message is "No such file or directory (os error 2)".
JfrError os_error(int err) {
  return JfrError::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Reads up to `size` bytes at `offset`; returns the count read (short at the
// end of the file).
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  // A larger offset would turn negative when cast to `off_t`. Here it is an error, whereas
  // reaching the limit midway through a read only ends it early, like the end of the file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EINVAL);
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    // `pread` may return fewer bytes than asked, so the loop continues until the buffer is full or
    // 0 signals the end of the file. It does not use the descriptor's own position.
    const ssize_t n = util::RetryOnEINTR([&] { return ::pread(fd, out + done, size - done, static_cast<off_t>(at)); });
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Moves the descriptor's position to the end, which disturbs nothing here because the reads pass
// explicit offsets.
Result<std::uint64_t> file_size(int fd) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return os_error(errno);
  return static_cast<std::uint64_t>(end);
}

// Reads one element after its name: the attribute count, key and value pairs as string table
// indexes, the child count, then each child's name and body by recursion. The cursor must stand
// exactly behind the element's name.
Status read_element_body(ChunkCursor& cursor, const MetadataStrings& strings, ClassIdNames& names,
                         MetadataElement& element, int depth) {
  auto attribute_count = cursor.read_int();
  if (!attribute_count) return attribute_count.error();
  // Each attribute takes at least two bytes, each child at least three.
  if (*attribute_count > 0 && static_cast<std::uint64_t>(*attribute_count) > cursor.remaining()) {
    cursor.position = cursor.bytes.size();
    return JfrError::unexpected_eof();
  }
  for (std::int32_t i = 0; i < *attribute_count; ++i) {
    auto key_index = cursor.read_int();
    if (!key_index) return key_index.error();
    auto key = metadata_string(strings, *key_index);
    if (!key) return key.error();
    auto value_index = cursor.read_int();
    if (!value_index) return value_index.error();
    auto value = metadata_string(strings, *value_index);
    if (!value) return value.error();
    auto set = set_element_attribute(element, *key, *value);
    if (!set) return set.error();
  }
  // The id and name come from attributes, so this has to follow the attribute loop. If two classes
  // share an id, the later name wins.
  if (element.kind == MetadataElementKind::Class && element.name) {
    names.insert_or_assign(element.id, element.name);
  }
  auto child_count = cursor.read_int();
  if (!child_count) return child_count.error();
  if (*child_count > 0 && static_cast<std::uint64_t>(*child_count) > cursor.remaining()) {
    cursor.position = cursor.bytes.size();
    return JfrError::unexpected_eof();
  }
  for (std::int32_t i = 0; i < *child_count; ++i) {
    auto name_index = cursor.read_int();
    if (!name_index) return name_index.error();
    auto name = metadata_string(strings, *name_index);
    if (!name) return name.error();
    auto child = new_metadata_element(**name);
    if (!child) return child.error();
    // The root has depth 0, so children down to depth 32 are accepted and one at 33 is refused.
    // This bounds the recursion, whose depth the file's contents decide.
    if (depth + 1 > kMaxElementDepth) return JfrError::invalid_format();
    auto body = read_element_body(cursor, strings, names, *child, depth + 1);
    if (!body) return body.error();
    // Attached only after its body is read, so the parent receives a child complete with
    // attributes and children of its own.
    attach_child_element(element, std::move(*child));
  }
  return Unit{};
}

Result<ClassTable> read_metadata_tree(ChunkCursor& cursor, const MetadataStrings& strings) {
  ClassIdNames names;
  // The root's name is never looked up.
  if (cursor.compressed_integers) {
    // The index still has to be consumed, or the attribute count would be read from the wrong
    // place.
    auto skipped = cursor.read_varint();
    if (!skipped) return skipped.error();
  } else {
    auto skipped = cursor.skip(4);
    if (!skipped) return skipped.error();
  }
  MetadataElement root;
  auto body = read_element_body(cursor, strings, names, root, 0);
  if (!body) return body.error();
  return build_class_table(std::move(root.classes), std::move(names));
}

// A compressed integer, or `width` fixed bytes when not compressed.
Result<std::uint64_t> read_header_number(ChunkCursor& cursor, int width) {
  // `width` matters only for uncompressed chunks, where 4 selects a 32-bit read and any other
  // value a 64-bit one.
  if (cursor.compressed_integers) return cursor.read_varint();
  if (width == 4) {
    auto v = cursor.read_u32();
    if (!v) return v.error();
    return std::uint64_t{*v};
  }
  return cursor.read_u64();
}

}  // namespace

// Expects the cursor at the first byte of the event. The fields are read strictly in file order,
// and the string table must come before the tree, whose names and attributes are indexes into it.
Result<ClassTable> read_metadata_event(ChunkCursor& cursor) {
  auto size = read_header_number(cursor, 4);
  if (!size) return size.error();
  auto type = read_header_number(cursor, 8);
  if (!type) return type.error();
  // Type 0 marks the metadata event, so another value means that the offset in the header did not
  // lead to one.
  if (*type != 0) return JfrError::invalid_format();
  for (int i = 0; i < 2; ++i) {  // start time, duration
    auto skipped = read_header_number(cursor, 8);
    if (!skipped) return skipped.error();
  }
  auto id = cursor.read_long();
  if (!id) return id.error();
  auto strings = cursor.read_string_table();
  if (!strings) return strings.error();
  return read_metadata_tree(cursor, *strings);
}

Result<JfrChunk> read_chunk_bytes(std::vector<std::uint8_t> bytes, bool skip_constant_pools) {
  JfrChunk chunk;
  // Parsing starts at byte 8, behind the magic and version that `read_jfr_chunk` has checked.
  // Header fields have a fixed width even in compressed chunks, so compression stays off until the
  // features are known.
  chunk.cursor = ChunkCursor(std::move(bytes), 8, false);
  ChunkCursor& c = chunk.cursor;
  // Listed in file order, because the loop fills them from consecutive 8-byte values. Reordering
  // the entries would silently swap fields.
  std::int64_t* longs[] = {&chunk.header.chunk_size,     &chunk.header.constant_pool_offset,
                           &chunk.header.metadata_offset, &chunk.header.start_time_nanos,
                           &chunk.header.duration_nanos,  &chunk.header.start_ticks,
                           &chunk.header.ticks_per_second};
  for (std::int64_t* field : longs) {
    auto v = c.read_u64();
    if (!v) return v.error();
    *field = static_cast<std::int64_t>(*v);
  }
  auto features = c.read_u32();
  if (!features) return features.error();
  chunk.header.features = *features;
  if (chunk.header.chunk_size < kChunkHeaderSize) return JfrError::invalid_format();
  c.compressed_integers = (chunk.header.features & 1u) != 0;
  // Offsets in the header count from the start of the chunk, which is also index 0 of `bytes`.
  c.position = static_cast<std::uint64_t>(chunk.header.metadata_offset);
  auto classes = read_metadata_event(c);
  if (!classes) return classes.error();
  chunk.classes = std::move(*classes);
  if (!skip_constant_pools) {
    // Needs the class table, so the metadata is read first although both parts are reached through
    // header offsets.
    auto pools = read_constant_pools(c, chunk.header, chunk.classes);
    if (!pools) return pools.error();
    chunk.constant_pools = std::move(*pools);
  }
  return chunk;
}

Result<JfrRecordingCursor> JfrRecordingCursor::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return JfrRecordingCursor(fd);
}

JfrRecordingCursor::JfrRecordingCursor(JfrRecordingCursor&& other) noexcept
    : next_chunk_offset(other.next_chunk_offset), fd_(other.fd_) {
  // Gives up the descriptor so that only one object closes it.
  other.fd_ = -1;
}

JfrRecordingCursor& JfrRecordingCursor::operator=(JfrRecordingCursor&& other) noexcept {
  // Without this check, a self-assignment would close the descriptor and then go on using it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    next_chunk_offset = other.next_chunk_offset;
    other.fd_ = -1;
  }
  return *this;
}

JfrRecordingCursor::~JfrRecordingCursor() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the chunk at `next_chunk_offset` in two stages: 16 bytes to validate the magic, version
// and size, then the whole chunk for `read_chunk_bytes`. The end of the recording is a normal
// outcome, not an error.
Result<ChunkOutcome> read_jfr_chunk(JfrRecordingCursor& recording, bool skip_constant_pools) {
  const std::uint64_t start = recording.next_chunk_offset;
  std::uint8_t head[16];
  auto first = read_at(recording.fd(), start, head, 1);
  if (!first) {
    // A chunk offset beyond what the file can address has no byte left.
    if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return ChunkOutcome{JfrEndOfRecording{}};
    }
    return first.error();
  }
  // Reading a single byte first separates a clean end, with nothing left, from a header that is
  // cut short.
  if (*first == 0) return ChunkOutcome{JfrEndOfRecording{}};
  auto rest = read_at(recording.fd(), start + 1, head + 1, 15);
  if (!rest) return rest.error();
  // `rest` leaves out the first byte, so 3, 7 and 15 mean that the magic, the version and the size
  // are complete. Checking in stages reports a short file with the wrong magic as an invalid
  // format, not as truncated.
  if (*rest < 3) return JfrError::unexpected_eof();
  if (head[0] != 'F' || head[1] != 'L' || head[2] != 'R' || head[3] != 0) {
    return JfrError::invalid_format();
  }
  if (*rest < 7) return JfrError::unexpected_eof();
  const std::uint16_t major = static_cast<std::uint16_t>((head[4] << 8) | head[5]);
  const std::uint16_t minor = static_cast<std::uint16_t>((head[6] << 8) | head[7]);
  if (major != 1 && major != 2) return JfrError::unsupported_version(major, minor);
  if (*rest < 15) return JfrError::unexpected_eof();
  std::int64_t chunk_size = 0;
  // Shifting as unsigned avoids signed overflow. A size with its top bit set comes out negative
  // and fails the next check.
  for (int i = 8; i < 16; ++i) chunk_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(chunk_size) << 8) | head[i]);
  if (chunk_size < kChunkHeaderSize) return JfrError::invalid_format();
  // Read what the file holds of the chunk, never reserving more than that.
  auto size = file_size(recording.fd());
  if (!size) return size.error();
  // With a chunk at offset 1000 claiming 5000 bytes in a 4000-byte file, 3000 are available and
  // 3000 are read. The limit below applies to this amount, not to the claimed size.
  const std::uint64_t available = *size > start ? *size - start : 0;
  const std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(chunk_size), available);
  if (wanted > kMaxChunkBytes) {
    return JfrError::deserialize("the chunk at offset " + std::to_string(start) + " takes " + std::to_string(wanted) +
                                 " bytes of the file, more than the " + std::to_string(kMaxChunkBytes) +
                                 " a chunk may have");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(wanted));
  auto got = read_at(recording.fd(), start, bytes.data(), bytes.size());
  if (!got) return got.error();
  // The file may have shrunk since its size was taken, so the buffer is cut to the bytes actually
  // read.
  bytes.resize(*got);

  auto chunk = read_chunk_bytes(std::move(bytes), skip_constant_pools);
  if (!chunk) return chunk.error();
  // Advances by the claimed size, and only on success, so a failed call leaves the offset on the
  // same chunk. After a truncated chunk the offset lies past the end of the file, and the next
  // call reports the end of the recording.
  recording.next_chunk_offset = start + static_cast<std::uint64_t>(chunk_size);
  return ChunkOutcome{std::move(*chunk)};
}

}  // namespace lumetra::injector::jfr
