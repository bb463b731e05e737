// Byte-level reading: compressed integers, strings, string tables and the
// chunk boundaries of recording files.
#include <gtest/gtest.h>

#include <fstream>

#include "injector/src/jfr_parser/chunk_builder.h"
#include "injector/src/jfr_parser/jfr.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector::jfr {
namespace {

using testing::ByteWriter;
using testing::ChunkBuilder;

// Plain integers are the default; the flag matters to read_int, read_long and the string reads
// built on them, not to read_varint.
ChunkCursor cursor_of(std::vector<std::uint8_t> bytes, bool compressed = false) {
  return ChunkCursor(std::move(bytes), 0, compressed);
}

// Covers one, two, three and nine bytes. 85 01 is 5 + (1 << 7) = 133. The nine-byte cases pin the
// special last byte: it lands at bit 56 and gives all eight of its bits.
TEST(jfr_cursor, compressed_integers) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t value;
  } cases[] = {
      {{0x05}, 5},
      {{0x85, 0x01}, 133},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ~0ULL},
      {{0x80, 0x80, 0x01}, 1ULL << 14},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1ULL << 56},
  };
  for (const auto& c : cases) {
    auto cur = cursor_of(c.bytes);
    auto v = cur.read_varint();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, c.value);
    // Shows that the read stops exactly at the end of the integer, also when the ninth byte has
    // its high bit set and would look like a continuation.
    EXPECT_EQ(cur.position, c.bytes.size());
  }
}

TEST(jfr_cursor, reads_past_the_end_fail_and_leave_the_position_at_the_end) {
  // The high bit of 80 promises another byte, so the read fails after taking the only one there
  // is.
  auto lone = cursor_of({0x80});
  auto v = lone.read_varint();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, JfrErrorKind::Io);
  EXPECT_EQ(v.error().message(), "IO error: failed to fill whole buffer");
  EXPECT_EQ(lone.position, 1U);

  // A fixed-width read that does not fit returns no partial value, yet still moves to the end, so
  // a later read cannot pick up the leftover bytes.
  auto three = cursor_of({1, 2, 3});
  EXPECT_FALSE(three.read_u32());
  EXPECT_EQ(three.position, 3U);

  auto past = cursor_of({1, 2});
  // A position already beyond the bytes must count as nothing left, not wrap around to a huge
  // remainder; the failure pulls it back from 10 to 2.
  past.position = 10;
  EXPECT_FALSE(past.read_u8());
  EXPECT_EQ(past.position, 2U);
}

TEST(jfr_cursor, int_and_long_follow_the_compression_flag) {
  // The int takes the first four bytes and the long the next eight. FF FF FF FE is -2, so the sign
  // survives the unsigned read.
  auto plain = cursor_of({0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 7});
  EXPECT_EQ(*plain.read_int(), -2);
  EXPECT_EQ(*plain.read_long(), 7);
  // The low 32 bits of a compressed integer.
  ByteWriter w(true);
  // The first value is written as 85 80 80 80 10. read_int consumes all five bytes but keeps the
  // low 32 bits, which drops bit 32 and leaves 5; the long after it then starts in the right
  // place.
  w.varint(0x1'0000'0005ULL).varint(300);
  auto packed = cursor_of(w.bytes, true);
  EXPECT_EQ(*packed.read_int(), 5);
  EXPECT_EQ(*packed.read_long(), 300);
}

// Flattens the variant into one string that the case table can compare. The "text " prefix keeps a
// zero-length text apart from the empty-string encoding, which reads as "empty".
std::string describe(const JfrStringValue& v) {
  if (std::holds_alternative<JfrNullString>(v)) return "null";
  if (std::holds_alternative<JfrEmptyString>(v)) return "empty";
  if (auto* p = std::get_if<JfrStringPoolIndex>(&v)) return "pool " + std::to_string(p->index);
  return "text " + std::get<std::string>(v);
}

// `n` replacement characters U+FFFD.
std::string replacements(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "\xEF\xBF\xBD";
  return text;
}

// Runs each encoding byte through good and broken input. Broken UTF-8 (3) is repaired with
// replacement characters, while a bad code unit in a char array (4) is an error. The pair D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the compressed unit 80 80 C4 00 is
// 0x110000, one past the last code point.
TEST(jfr_cursor, strings) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Selects the encoding of the length, the pool index and the char array units; the bytes of
    // the other texts are the same in both modes.
    bool compressed;
    std::string outcome;  // describe() or the error message
    // The position expected afterwards, on failure too. Running out of bytes moves to the end, a
    // negative length stops right after the length, and an unknown encoding still passes over its
    // payload, leaving the trailing 9 unread.
    std::size_t consumed;
  } cases[] = {
      {"null", {0}, false, "null", 1},
      {"empty", {1}, false, "empty", 1},
      {"pool index", {2, 0, 0, 0, 0, 0, 0, 0, 9}, false, "pool 9", 9},
      {"pool index compressed", {2, 0x85, 0x01}, true, "pool 133", 3},
      {"utf-8", {3, 0, 0, 0, 3, 'a', 0xC3, 0xA9}, false, "text a\xC3\xA9", 8},
      {"utf-8 empty", {3, 0, 0, 0, 0}, false, "text ", 5},
      // Bytes that are not UTF-8 (a command line of another process, a name
      // in modified UTF-8) read as U+FFFD, one per maximal invalid part.
      {"utf-8 invalid", {3, 0, 0, 0, 2, 0xC3, 0x28}, false, "text \xEF\xBF\xBD(", 7},
      {"utf-8 surrogate", {3, 0, 0, 0, 3, 0xED, 0xA0, 0x80}, false,
       "text \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 8},
      // Java's modified UTF-8: U+0000 as C0 80, and a character past U+FFFF
      // as its two surrogates, three bytes each.
      {"modified utf-8 zero", {3, 0, 0, 0, 4, 'a', 0xC0, 0x80, 'b'}, false, std::string("text a\0b", 8), 9},
      {"modified utf-8 zero alone", {3, 0, 0, 0, 2, 0xC0, 0x80}, false, std::string("text \0", 6), 7},
      {"modified utf-8 surrogate pair", {3, 0, 0, 0, 8, 'x', 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 'y'}, false,
       "text x\xF0\x9F\x98\x80y", 13},
      {"modified utf-8 highest pair", {3, 0, 0, 0, 6, 0xED, 0xAF, 0xBF, 0xED, 0xBF, 0xBF}, false,
       "text \xF4\x8F\xBF\xBF", 11},
      {"modified utf-8 with raw bytes", {3, 0, 0, 0, 5, 0xFF, 0xC0, 0x80, 0xC3, 0xA9}, false,
       std::string("text \xEF\xBF\xBD\0\xC3\xA9", 11), 10},
      {"high surrogate then a letter", {3, 0, 0, 0, 4, 0xED, 0xA0, 0xBD, 'a'}, false,
       "text \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "a", 9},
      {"low surrogate before the high one", {3, 0, 0, 0, 6, 0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}, false,
       "text " + replacements(6), 11},
      {"two high surrogates", {3, 0, 0, 0, 6, 0xED, 0xA0, 0xBD, 0xED, 0xA0, 0xBD}, false, "text " + replacements(6),
       11},
      {"overlong other than zero", {3, 0, 0, 0, 2, 0xC0, 0x81}, false, "text \xEF\xBF\xBD\xEF\xBF\xBD", 7},
      {"zero form cut short", {3, 0, 0, 0, 2, 'a', 0xC0}, false, "text a\xEF\xBF\xBD", 7},
      {"utf-8 raw bytes", {3, 0, 0, 0, 4, 'b', 0xFF, 0xFE, 'c'}, false, "text b\xEF\xBF\xBD\xEF\xBF\xBD" "c", 9},
      {"utf-8 cut short", {3, 0, 0, 0, 2, 'a', 0xE2}, false, "text a\xEF\xBF\xBD", 7},
      {"char array", {4, 0, 0, 0, 2, 0x8C, 0x37, 0x00, 0x41}, false, "text \xE8\xB0\xB7" "A", 9},
      {"char array surrogate", {4, 0, 0, 0, 1, 0xD8, 0x00}, false,
       "Invalid char: converted integer out of range for `char`", 7},
      {"char array surrogate pair", {4, 0, 0, 0, 2, 0xD8, 0x3D, 0xDE, 0x00}, false, "text \xF0\x9F\x98\x80", 9},
      {"char array surrogate pair compressed", {4, 2, 0xBD, 0xB0, 0x03, 0x80, 0xBC, 0x03}, true,
       "text \xF0\x9F\x98\x80", 8},
      {"char array high surrogate before a letter", {4, 0, 0, 0, 2, 0xD8, 0x3D, 0x00, 0x41}, false,
       "Invalid char: converted integer out of range for `char`", 9},
      {"char array lone low surrogate", {4, 0, 0, 0, 1, 0xDC, 0x00}, false,
       "Invalid char: converted integer out of range for `char`", 7},
      {"char array compressed", {4, 2, 0xB7, 0x98, 0x02, 0x41}, true, "text \xE8\xB0\xB7" "A", 6},
      {"char array above range", {4, 1, 0x80, 0x80, 0xC4, 0x00}, true,
       "Invalid char: converted integer out of range for `char`", 6},
      {"latin-1", {5, 0, 0, 0, 2, 'A', 0xE9}, false, "text A\xC3\xA9", 7},
      {"unknown encoding", {7, 0, 0, 0, 3, 'a', 'b', 'c', 9}, false, "Invalid string", 8},
      {"negative length", {3, 0xFF, 0xFF, 0xFF, 0xFF}, false, "Invalid format", 5},
      {"length beyond the bytes", {3, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}, false,
       "IO error: failed to fill whole buffer", 6},
      {"char count beyond the bytes", {4, 0, 0, 0, 2, 0x00, 0x41}, false,
       "IO error: failed to fill whole buffer", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cur = cursor_of(c.bytes, c.compressed);
    auto s = cur.read_jfr_string();
    // Values and errors share one expected string. The comparison is between std::string objects,
    // so the cases with an embedded U+0000 are compared beyond the zero.
    EXPECT_EQ(s ? describe(*s) : s.error().message(), c.outcome);
    EXPECT_EQ(cur.position, c.consumed);
  }
}

TEST(jfr_cursor, string_tables) {
  // Three entries follow the count: 0 for null, 1 for empty, and 3 with length 1 for "x".
  auto ok = cursor_of({0, 0, 0, 3, 0, 1, 3, 0, 0, 0, 1, 'x'});
  auto table = ok.read_string_table();
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 3U);
  // A null entry stays a null pointer, distinct from the empty string in the next slot, so users
  // of the table must check before dereferencing.
  EXPECT_EQ((*table)[0], nullptr);
  EXPECT_EQ(*(*table)[1], "");
  EXPECT_EQ(*(*table)[2], "x");

  // A pool index is a valid string elsewhere, but a table entry has to hold its own text.
  auto pool = cursor_of({0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(pool.read_string_table().error().message(), "Invalid string");
  auto negative = cursor_of({0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(negative.read_string_table().error().message(), "Invalid format");
  // The count of 2147483647 is compared with the single byte left and refused before any memory is
  // reserved for it.
  auto huge = cursor_of({0x7F, 0xFF, 0xFF, 0xFF, 1});
  EXPECT_EQ(huge.read_string_table().error().message(), "IO error: failed to fill whole buffer");
  auto empty = cursor_of({0, 0, 0, 0});
  EXPECT_TRUE(empty.read_string_table()->empty());
}

// Gives each test a temporary directory, because the recording cursor opens paths rather than byte
// vectors.
class jfr_files : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = std::filesystem::path(dir_.path()) / name;
    // Opening truncates, so the loops can reuse one name. The stream is flushed and closed when it
    // goes out of scope, before the caller opens the returned path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  Result<ChunkOutcome> first_chunk(const std::vector<std::uint8_t>& bytes) {
    auto rec = JfrRecordingCursor::open(write("f.jfr", bytes));
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(rec);
    return read_jfr_chunk(*rec, false);
  }
  lumetra::testsupport::TempDir dir_;
};

// The common valid chunk: the primitive classes plus test.Event with id 200, whose one int field
// refers to class 100, and a single event holding 42. It has no checkpoint, so the checkpoint
// offset in its header is 0.
std::vector<std::uint8_t> small_chunk(bool compressed = false) {
  ChunkBuilder b(compressed);
  auto classes = testing::primitive_classes();
  classes.push_back({200, "test.Event", {{"value", 100}}, {}});
  b.set_classes(classes);
  // The body must come from this builder, so that the 42 is encoded the way the header's flag
  // says.
  auto body = b.body();
  body.i32(42);
  b.add_event(200, body);
  return b.build();
}

// The cases follow the order of the checks. Bad magic is reported although the size is missing,
// and a wrong major version although the size is zero. Size 67 is one below the header's 68 and is
// refused as a format error, while 68 passes that check and fails only for lack of bytes.
TEST_F(jfr_files, file_starts) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string outcome;
  } cases[] = {
      {"one byte", {'F'}, "IO error: failed to fill whole buffer"},
      {"three bytes", {'F', 'L', 'R'}, "IO error: failed to fill whole buffer"},
      {"bad magic", {'F', 'L', 'R', 1, 0, 2, 0, 0}, "Invalid format"},
      {"magic only", {'F', 'L', 'R', 0}, "IO error: failed to fill whole buffer"},
      {"major 3", {'F', 'L', 'R', 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Unsupported version: 3.0"},
      {"major 0", {'F', 'L', 'R', 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}, "Unsupported version: 0.7"},
      {"size missing", {'F', 'L', 'R', 0, 0, 2, 0, 0, 0, 0}, "IO error: failed to fill whole buffer"},
      {"negative chunk size", {'F', 'L', 'R', 0, 0, 2, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0},
       "Invalid format"},
      {"chunk size below the header", {'F', 'L', 'R', 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 67}, "Invalid format"},
      {"header cut short", {'F', 'L', 'R', 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 68, 0, 0},
       "IO error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = JfrRecordingCursor::open(write("f.jfr", c.bytes));
    // Opening succeeds for all of these files; the contents are judged when the chunk is read.
    ASSERT_TRUE(rec);
    auto r = read_jfr_chunk(*rec, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.outcome);
    // A failed read must not advance the recording, so the offset still points at the chunk that
    // failed.
    EXPECT_EQ(rec->next_chunk_offset, 0U);
  }
}

// Zero bytes at a chunk boundary are a normal end, whereas a single byte there, as in file_starts,
// is an error.
TEST_F(jfr_files, empty_file_is_the_end) {
  auto r = first_chunk({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<JfrEndOfRecording>(*r));
}

TEST_F(jfr_files, two_chunks_then_the_end) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    auto one = small_chunk(compressed);
    // The second copy is byte for byte the first, so its header offsets are right only if they are
    // taken from that chunk's own start, not from the start of the file.
    auto bytes = one;
    bytes.insert(bytes.end(), one.begin(), one.end());
    auto rec = JfrRecordingCursor::open(write("two.jfr", bytes));
    ASSERT_TRUE(rec);
    for (int i = 1; i <= 2; ++i) {
      auto r = read_jfr_chunk(*rec, false);
      ASSERT_TRUE(r) << r.error().message();
      auto& chunk = std::get<JfrChunk>(*r);
      EXPECT_EQ(chunk.header.chunk_size, static_cast<std::int64_t>(one.size()));
      EXPECT_EQ(chunk.cursor.compressed_integers, compressed);
      // After chunk i the offset is i times the chunk size, which is where the next header starts.
      EXPECT_EQ(rec->next_chunk_offset, i * one.size());
      JfrEventIterator it(chunk);
      auto e = next_event(it);
      ASSERT_TRUE(e) << e.error().message();
      auto& event = std::get<JfrEvent>(*e);
      EXPECT_EQ(*event.klass->name, "test.Event");
      EXPECT_EQ(std::get<std::int32_t>(*event.value.object()->values[0].primitive()), 42);
      // The metadata event lies behind the only event record in the chunk, and the iterator passes
      // over it without returning it.
      EXPECT_TRUE(std::holds_alternative<JfrEndOfChunk>(*next_event(it)));
    }
    auto end = read_jfr_chunk(*rec, false);
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<JfrEndOfRecording>(*end));
  }
}

TEST_F(jfr_files, offset_moves_by_the_declared_size) {
  // The declared size is larger than the chunk's bytes; the following chunk
  // starts where the declared size says.
  ChunkBuilder b;
  b.set_classes(testing::primitive_classes());
  auto first = b.build();
  const std::size_t real = first.size();
  const std::size_t declared = real + 10;
  // Byte 15 is the low byte of the big-endian size at bytes 8 to 15. The chunk is 655 bytes, so
  // the size goes from 0x028F to 0x0299 and no other byte has to change.
  first[15] = static_cast<std::uint8_t>(declared);
  // The filler is not a valid magic, so a reader that went on from the real end of the chunk would
  // fail on the second read.
  first.resize(declared, 0xEE);
  auto second = small_chunk();
  first.insert(first.end(), second.begin(), second.end());
  auto rec = JfrRecordingCursor::open(write("gap.jfr", first));
  ASSERT_TRUE(read_jfr_chunk(*rec, false));
  EXPECT_EQ(rec->next_chunk_offset, declared);
  auto r = read_jfr_chunk(*rec, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(rec->next_chunk_offset, declared + second.size());
}

TEST_F(jfr_files, truncated_last_chunk_loads_and_its_events_fail_at_the_end) {
  ChunkBuilder b;
  b.set_classes({{100, "int", {}, {}}, {200, "test.Event", {{"value", 100}}, {}}});
  auto body = b.body();
  body.i32(1);
  b.add_event(200, body);
  auto bytes = b.build();
  // Claim 100 more bytes than the file holds.
  const std::uint64_t declared = bytes.size() + 100;
  // Rewrites the whole size field, highest byte first: i = 0 takes bits 56 to 63 and i = 7 the
  // lowest eight.
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(declared >> (56 - 8 * i));
  auto r = first_chunk(bytes);
  ASSERT_TRUE(r) << r.error().message();
  auto& chunk = std::get<JfrChunk>(*r);
  // The cursor holds the bytes that exist, not the declared number, and loading still succeeds
  // because the metadata lies within them.
  EXPECT_EQ(chunk.cursor.bytes.size(), bytes.size());
  JfrEventIterator it(chunk);
  ASSERT_TRUE(next_event(it));
  // The metadata record is skipped by its size; then the walk runs past the bytes.
  auto past = next_event(it);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "IO error: failed to fill whole buffer");
}

TEST_F(jfr_files, huge_chunk_size_reads_what_the_file_holds_then_ends) {
  auto bytes = small_chunk();
  // A size this large could not be allocated, so the test passes only if the reader limits itself
  // to what the file holds.
  const std::uint64_t declared = 1ULL << 62;
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(declared >> (56 - 8 * i));
  auto rec = JfrRecordingCursor::open(write("huge.jfr", bytes));
  auto r = read_jfr_chunk(*rec, false);
  ASSERT_TRUE(r) << r.error().message();
  auto& chunk = std::get<JfrChunk>(*r);
  EXPECT_EQ(chunk.cursor.bytes.size(), bytes.size());
  JfrEventIterator it(chunk);
  auto e = next_event(it);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(std::holds_alternative<JfrEvent>(*e));
  // The offset still moves by the declared size, far past the end of the file. The next read there
  // reports the end of the recording, not an error.
  EXPECT_EQ(rec->next_chunk_offset, declared);
  auto end = read_jfr_chunk(*rec, false);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_TRUE(std::holds_alternative<JfrEndOfRecording>(*end));
}

TEST_F(jfr_files, metadata_event_of_another_type_is_invalid) {
  auto bytes = small_chunk();
  std::uint64_t metadata_offset = 0;
  // Bytes 24 to 31 of the header hold the metadata offset, also big-endian.
  for (int i = 0; i < 8; ++i) metadata_offset = (metadata_offset << 8) | bytes[24 + i];
  // The plain type is eight bytes, so its lowest byte is 4 + 7 = 11 bytes into the record, and the
  // type changes from 0 to 5.
  bytes[metadata_offset + 4 + 7] = 5;  // type after the 4-byte size
  auto r = first_chunk(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid format");
}

// Here open itself fails, unlike for an empty or damaged file. Error 2 is ENOENT on Linux; only
// the code is matched, not the system's wording.
TEST_F(jfr_files, missing_file_is_an_os_error) {
  auto rec = JfrRecordingCursor::open(std::filesystem::path(dir_.path()) / "absent.jfr");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind, JfrErrorKind::Io);
  EXPECT_NE(rec.error().message().find("(os error 2)"), std::string::npos) << rec.error().message();
}

}  // namespace
}  // namespace lumetra::injector::jfr
