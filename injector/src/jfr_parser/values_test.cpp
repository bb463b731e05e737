// Constant pools, values, the event walk and the lookups, over chunks built
// byte by byte; and the malformed chunks that must end with an error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "injector/src/jfr_parser/chunk_builder.h"
#include "injector/src/jfr_parser/jfr.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::injector::jfr {
namespace {

using testing::ByteWriter;
using testing::ChunkBuilder;
using testing::ClassSpec;

// These ids must agree with testing::primitive_classes, because the reader finds the class by id
// and then picks the decoding by its name.
constexpr std::int64_t kInt = 100, kLong = 101, kShort = 102, kChar = 103, kByte = 104, kBool = 105,
                       kFloat = 106, kDouble = 107, kString = 108;

Result<JfrChunk> load(const ChunkBuilder& b, bool skip_pools = false) {
  return read_chunk_bytes(b.build(), skip_pools);
}

// The built-in classes always come along, since the fields of the extra ones refer to them by id
// and an unknown id is an error.
std::vector<ClassSpec> with(std::vector<ClassSpec> extra) {
  auto classes = testing::primitive_classes();
  classes.insert(classes.end(), extra.begin(), extra.end());
  return classes;
}

std::string describe(const JfrValue& v);
// The type is part of the text, so an int 7 and a long 7 do not compare equal. Characters are
// shown as numbers, which keeps the expectations plain ASCII.
std::string describe(const JfrPrimitive& p) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int32_t>) return "int " + std::to_string(x);
        if constexpr (std::is_same_v<T, std::int64_t>) return "long " + std::to_string(x);
        if constexpr (std::is_same_v<T, std::int16_t>) return "short " + std::to_string(x);
        if constexpr (std::is_same_v<T, std::int8_t>) return "byte " + std::to_string(x);
        if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        if constexpr (std::is_same_v<T, char32_t>) return "char " + std::to_string(static_cast<std::uint32_t>(x));
        if constexpr (std::is_same_v<T, float>) return "float " + std::to_string(x);
        if constexpr (std::is_same_v<T, double>) return "double " + std::to_string(x);
        if constexpr (std::is_same_v<T, JfrNull>) return "null";
        if constexpr (std::is_same_v<T, std::string>) return "string " + x;
      },
      p);
}
// References are printed as class/index and not resolved, so a test can tell whether a lookup
// followed one.
std::string describe(const JfrValue& v) {
  if (auto* p = v.primitive()) return describe(*p);
  if (auto* r = v.pool_ref()) return "ref " + std::to_string(r->class_id) + "/" + std::to_string(r->index);
  std::string out = v.object() ? "{" : "[";
  // A value that is neither primitive nor reference must be an object or an array. Both keep their
  // contents in a vector of values, so one loop serves the two.
  const auto& list = v.object() ? v.object()->values : v.array()->elements;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + describe(list[i]);
  return out + (v.object() ? "}" : "]");
}

TEST(jfr_values, primitives_plain_and_compressed) {
  // Plain numbers are big-endian: the bytes 0x9F 0x99 give 40857. Compressed ones may carry more
  // bits than the type holds, and the excess is dropped: 0x100000007 as an int is 7. Bytes,
  // booleans, floats and doubles have the same form in both encodings. A boolean of 2 counts as
  // true.
  struct Case {
    std::int64_t type;
    std::function<void(ByteWriter&)> write;
    bool compressed;
    std::string outcome;
  } cases[] = {
      {kInt, [](ByteWriter& w) { w.u32(0xFFFFFFFE); }, false, "int -2"},
      {kInt, [](ByteWriter& w) { w.varint(0x1'0000'0007ULL); }, true, "int 7"},
      {kLong, [](ByteWriter& w) { w.u64(1ULL << 40); }, false, "long 1099511627776"},
      {kShort, [](ByteWriter& w) { w.u16(0xFFFF); }, false, "short -1"},
      {kShort, [](ByteWriter& w) { w.varint(0x1'8000); }, true, "short -32768"},
      {kChar, [](ByteWriter& w) { w.u8(0x9F).u8(0x99); }, false, "char 40857"},
      {kChar, [](ByteWriter& w) { w.u8(0xD8).u8(0x00); }, false,
       "Invalid char: converted integer out of range for `char`"},
      {kChar, [](ByteWriter& w) { w.varint(0x1F600); }, true, "char 128512"},
      {kChar, [](ByteWriter& w) { w.varint(0x110000); }, true,
       "Invalid char: converted integer out of range for `char`"},
      {kByte, [](ByteWriter& w) { w.u8(0x80); }, true, "byte -128"},
      {kBool, [](ByteWriter& w) { w.u8(2); }, false, "true"},
      {kBool, [](ByteWriter& w) { w.u8(0); }, true, "false"},
      {kFloat, [](ByteWriter& w) { w.u32(0x3FC00000); }, true, "float 1.500000"},
      {kDouble, [](ByteWriter& w) { w.u64(0xC004000000000000ULL); }, true, "double -2.500000"},
      {kString, [](ByteWriter& w) { w.u8(0); }, false, "null"},
      {kString, [](ByteWriter& w) { w.u8(1); }, false, "string "},
      {kString, [](ByteWriter& w) { w.u8(2).i64(17); }, true, "ref 108/17"},
      {kString, [](ByteWriter& w) { w.utf8("hi"); }, false, "string hi"},
      {kString, [](ByteWriter& w) { w.u8(9).i32(0); }, false, "Invalid string"},
      {kInt, [](ByteWriter& w) { w.u8(1); }, false, "IO error: failed to fill whole buffer"},
      {999, [](ByteWriter&) {}, false, "Class not found for id: 999"},
  };
  // Only the class table of this chunk is used. The value itself is decoded from a separate
  // buffer, so each case controls exactly which bytes there are.
  auto classes_chunk = [](bool compressed) {
    ChunkBuilder b(compressed);
    b.set_classes(testing::primitive_classes());
    return std::move(*load(b));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    JfrChunk chunk = classes_chunk(c.compressed);
    ByteWriter w(c.compressed);
    c.write(w);
    ChunkCursor cursor(w.bytes, 0, c.compressed);
    auto v = read_value(cursor, c.type, chunk.classes);
    // Values and errors are compared as one string, so a case that fails where it should succeed
    // shows its message.
    EXPECT_EQ(v ? describe(*v) : v.error().message(), c.outcome);
    if (v) {
      // The decoder must use up exactly what was written. One that read too little would give the
      // right value here and still spoil whatever follows it in a record.
      EXPECT_EQ(cursor.position, w.bytes.size());
    }
  }
}

// A chunk with pools of strings and of a thread class, and events that use them.
ChunkBuilder pooled_chunk(bool compressed) {
  ChunkBuilder b(compressed);
  // In a field, the first flag marks a constant pool index and the second an array. "inline" has
  // neither, yet its string encoding can still point into the pool.
  b.set_classes(with({
      {200, "java.lang.Thread", {{"javaName", kString}, {"osThreadId", kLong}}, {}},
      {201, "test.Sample",
       {{"startTime", kLong}, {"thread", 200, true}, {"name", kString, true}, {"tags", kInt, false, true},
        {"inline", kString}},
       {}},
  }));
  // Entry bytes are written with the chunk's own encoding, because the reader applies one setting
  // to the whole chunk.
  auto str = [&](const std::string& s) {
    ByteWriter w(compressed);
    w.utf8(s);
    return w.bytes;
  };
  auto thread = [&](const std::string& name, std::int64_t tid) {
    ByteWriter w(compressed);
    w.utf8(name).i64(tid);
    return w.bytes;
  };
  // Index 1 appears in both checkpoints with different text, while index 2 and the thread exist
  // only in the first. This shows both that a later entry replaces an earlier one and that the
  // others survive.
  b.add_checkpoint({{kString, {{1, str("old")}, {2, str("second")}}}, {200, {{5, thread("main", 11)}}}});
  b.add_checkpoint({{kString, {{1, str("first")}}}});
  auto e = b.body();
  // In field order: startTime 1000, thread index 5, name index 1, then tags as the count 3
  // followed by 7, 8 and 9. Last comes inline, as string encoding 2 with pool index 2.
  e.i64(1000).i64(5).i64(1).i32(3).i32(7).i32(8).i32(9).u8(2).i64(2);
  b.add_event(201, e);
  return b;
}

TEST(jfr_values, pools_events_and_lookups) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    auto chunk = load(pooled_chunk(compressed));
    ASSERT_TRUE(chunk) << chunk.error().message();
    // The later checkpoint's entry wins.
    ASSERT_NE(pool_entry(chunk->constant_pools, kString, 1), nullptr);
    EXPECT_EQ(describe(*pool_entry(chunk->constant_pools, kString, 1)), "string first");
    EXPECT_EQ(pool_entry(chunk->constant_pools, kString, 3), nullptr);

    JfrEventIterator it(*chunk);
    auto next = next_event(it);
    ASSERT_TRUE(next) << next.error().message();
    // A reference into next, which must stay alive as long as the event and the lookups based on
    // it are used.
    auto& event = std::get<JfrEvent>(*next);
    EXPECT_EQ(event.offset, 0);
    // Both kinds of reference look alike after decoding: 108/1 came from a pool field, 108/2 from
    // the string encoding.
    EXPECT_EQ(describe(event.value), "{long 1000, ref 200/5, ref 108/1, [int 7, int 8, int 9], ref 108/2}");
    JfrValueRef ref{&*chunk, &event.value};

    auto thread = event_field(ref, "thread");
    ASSERT_TRUE(thread);
    EXPECT_EQ(describe(*thread->value), "{string main, long 11}");
    // A result can be the start of the next lookup, since it carries the chunk along with the
    // value.
    EXPECT_EQ(describe(*event_field(*thread, "javaName")->value), "string main");
    // Without following, the reference itself; field_value through a PoolRef finds the object.
    auto raw = field_value(ref, "thread", false);
    EXPECT_EQ(describe(*raw->value), "ref 200/5");
    EXPECT_EQ(describe(*field_value(*raw, "osThreadId", false)->value), "long 11");
    EXPECT_EQ(describe(*event_field(ref, "name")->value), "string first");
    // A string stored inline with the pool encoding: a PoolRef to resolve.
    auto inline_ref = event_field(ref, "inline");
    EXPECT_EQ(describe(*inline_ref->value), "string second");
    auto unresolved = field_value(ref, "inline", false);
    EXPECT_EQ(describe(*resolve_value(*unresolved)->value), "string second");
    // The event's value is an object and no reference, so the very same pointer comes back.
    EXPECT_EQ(resolve_value(ref)->value, ref.value);

    EXPECT_FALSE(event_field(ref, "absent"));
    // startTime is a plain long and has no fields to look in.
    EXPECT_FALSE(event_field(*event_field(ref, "startTime"), "x"));
    // Class 108 has a pool, but no entry 99. Neither lookup may return the bare reference in its
    // place.
    JfrValue missing{JfrPoolRef{kString, 99}};
    EXPECT_FALSE(resolve_value({&*chunk, &missing}));
    EXPECT_FALSE(event_field({&*chunk, &missing}, "javaName"));
    // The class has a startTime at position 0, but this object holds no values, so the bounds
    // check must answer.
    JfrValue short_object{JfrObject{{}, 201}};
    EXPECT_FALSE(event_field({&*chunk, &short_object}, "startTime"));

    EXPECT_TRUE(std::holds_alternative<JfrEndOfChunk>(*next_event(it)));
    // Skipping the pools leaves the table empty.
    auto skipped = load(pooled_chunk(compressed), true);
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->constant_pools.empty());
  }
}

TEST(jfr_values, empty_array_and_no_pool_offset) {
  ChunkBuilder b;
  b.set_classes(with({{200, "test.E", {{"tags", kInt, false, true}}, {}}}));
  auto e = b.body();
  // A count of 0 is valid and takes no elements. No checkpoint is added, which leaves the pool
  // offset at 0, the mark for a chunk without pools.
  e.i32(0);
  b.add_event(200, e);
  auto chunk = load(b);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->header.constant_pool_offset, 0);
  EXPECT_TRUE(chunk->constant_pools.empty());
  JfrEventIterator it(*chunk);
  EXPECT_EQ(describe(std::get<JfrEvent>(*next_event(it)).value), "{[]}");
}

TEST(jfr_values, checkpoint_of_another_type_is_invalid) {
  auto b = pooled_chunk(false);
  // The pool reader accepts only records of type 1, and its error fails the loading of the whole
  // chunk.
  b.set_checkpoint_type(2);
  auto chunk = load(b);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "Invalid format");
}

TEST(jfr_values, one_bad_record_fails_only_itself) {
  ChunkBuilder b;
  b.set_classes(with({{200, "test.E", {{"v", kInt}}, {}}, {201, "test.C", {{"c", kChar}}, {}}}));
  auto big = b.body();
  // Decoding stops after the 1, eight bytes before the end of the record. The walk still lands on
  // the next record because it goes by the declared size.
  big.i32(1).u32(0xDEADBEEF).u32(0xDEADBEEF);  // eight bytes more than the class describes
  b.add_event(200, big);
  b.add_event(777, b.body().u32(0));           // unknown type
  b.add_event(201, b.body().u8(0xD8).u8(0));   // bad char
  b.add_event(200, b.body().i32(2));
  auto chunk = load(b);
  ASSERT_TRUE(chunk) << chunk.error().message();
  JfrEventIterator it(*chunk);
  std::vector<std::string> seen;
  std::vector<std::int64_t> offsets;
  // There are four records, so ten rounds are ample; the limit keeps the test finite should the
  // walk never report its end.
  for (int i = 0; i < 10; ++i) {
    auto r = next_event(it);
    if (r && std::holds_alternative<JfrEndOfChunk>(*r)) break;
    if (r) {
      seen.push_back(describe(std::get<JfrEvent>(*r).value));
      offsets.push_back(std::get<JfrEvent>(*r).offset);
    } else {
      seen.push_back(r.error().message());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"{int 1}", "Class not found for id: 777",
                                            "Invalid char: converted integer out of range for `char`", "{int 2}"}));
  ASSERT_EQ(offsets.size(), 2U);
  EXPECT_EQ(offsets[0], 0);
  // 4 (size) + 8 (type) + 4 + 8 for the first, 4 + 8 + 4 for the second, 4 + 8 + 2 for the third.
  EXPECT_EQ(offsets[1], 24 + 16 + 14);
}

// ---------------------------------------------------------------- malformed

// Each of these inputs would make an unbounded reader walk without end (a
// loop, a cycle, 8^64 objects): that they end at all is what they show.

TEST(jfr_malformed, checkpoint_loop) {
  // Plain encoding, so that the offset and the size can be read below as big-endian numbers of
  // fixed width.
  auto b = pooled_chunk(false);
  // Built once only to learn where the checkpoints lie. Changing a delta later keeps the layout,
  // because a plain delta has the same width whatever its value.
  const auto plain = b.build();
  std::int64_t cp_offset = 0;
  // The offset of the first checkpoint is the 8-byte number at byte 16 of the chunk header.
  for (int i = 0; i < 8; ++i) cp_offset = (cp_offset << 8) | plain[16 + i];
  // The checkpoints are adjacent: the second points back at the first.
  const std::int64_t first_size = (std::int64_t{plain[cp_offset]} << 24) | (plain[cp_offset + 1] << 16) |
                                  (plain[cp_offset + 2] << 8) | plain[cp_offset + 3];
  // The chain now goes first, second, first. The third step meets an offset already visited and is
  // refused.
  b.set_checkpoint_delta(1, -first_size);
  auto chunk = load(b);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "Invalid format");
}

// Without the int, a node takes no bytes at all, so running out of input cannot end the recursion;
// only the depth limit can.
std::vector<ClassSpec> self_recursive(bool with_bytes) {
  std::vector<testing::FieldSpec> fields;
  if (with_bytes) fields.push_back({"v", kInt});
  fields.push_back({"next", 300});
  return with({{300, "test.Node", fields, {}}});
}

TEST(jfr_malformed, self_recursive_class) {
  for (bool with_bytes : {false, true}) {
    SCOPED_TRACE(with_bytes);
    ChunkBuilder b;
    b.set_classes(self_recursive(with_bytes));
    auto body = b.body();
    // Depths 0 to 64 read 65 ints before depth 65 is refused. With 200 of them the record holds
    // enough, so the error is due to the depth and not to missing bytes.
    for (int i = 0; i < 200 && with_bytes; ++i) body.i32(i);
    b.add_event(300, body);
    // A built-in class can be the type of an event too; its value is then a primitive and not an
    // object.
    b.add_event(kInt, b.body().i32(5));
    auto chunk = load(b);
    ASSERT_TRUE(chunk);
    JfrEventIterator it(*chunk);
    auto r = next_event(it);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid format");
    // The walk goes on with the next record.
    auto next = next_event(it);
    ASSERT_TRUE(next);
    EXPECT_EQ(describe(std::get<JfrEvent>(*next).value), "int 5");
  }
}

TEST(jfr_malformed, wide_zero_byte_objects_are_bounded) {
  // Each level holds the next one eight times and reads no bytes: without a
  // bound this would build 8^64 objects.
  std::vector<ClassSpec> classes = testing::primitive_classes();
  // Forty levels stay below the depth limit of 64, so only the budget on objects can stop this
  // read.
  for (int level = 0; level < 40; ++level) {
    ClassSpec c{400 + level, "test.L" + std::to_string(level), {}, {}};
    // The last level has no fields, which ends the nesting. Each level refers to the next by id,
    // from 400 up to 439.
    if (level < 39) {
      for (int k = 0; k < 8; ++k) c.fields.push_back({"f" + std::to_string(k), 401 + level});
    }
    classes.push_back(c);
  }
  ChunkBuilder b;
  b.set_classes(classes);
  b.add_event(400, b.body());
  auto chunk = load(b);
  ASSERT_TRUE(chunk);
  JfrEventIterator it(*chunk);
  auto r = next_event(it);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid format");
}

TEST(jfr_malformed, record_sizes_that_do_not_move) {
  for (std::int32_t size : {0, -8}) {
    SCOPED_TRACE(size);
    ChunkBuilder b;
    b.set_classes(with({{200, "test.E", {{"v", kInt}}, {}}}));
    b.add_event(200, b.body().i32(1));
    // The declared size is false while the type and the bytes after it are those of a normal
    // record, so the size alone causes the error.
    b.add_raw_record(size, 200, {0, 0, 0, 1});
    // Never reached: without a usable size the walk cannot know where this record starts, so after
    // the error it reports the end.
    b.add_event(200, b.body().i32(2));
    auto chunk = load(b);
    ASSERT_TRUE(chunk);
    JfrEventIterator it(*chunk);
    ASSERT_TRUE(std::holds_alternative<JfrEvent>(*next_event(it)));
    auto bad = next_event(it);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid format");
    auto end = next_event(it);
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<JfrEndOfChunk>(*end));
  }
}

TEST(jfr_malformed, array_counts) {
  // Each row fails at another check: more elements than bytes left, a negative count, and an
  // element that leaves the cursor where it was.
  struct Case {
    std::int32_t count;
    std::int64_t element_class;
    std::string outcome;
  } cases[] = {
      {0x7FFFFFFF, kInt, "IO error: failed to fill whole buffer"},
      {-1, kInt, "Invalid format"},
      {3, 500, "Invalid format"},  // elements of a class with no fields take no bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    ChunkBuilder b;
    b.set_classes(with({{200, "test.E", {{"a", c.element_class, false, true}}, {}}, {500, "test.Empty", {}, {}}}));
    // The three ints after the count leave at least 12 bytes. The count of 3 therefore passes the
    // comparison with the bytes left, and the row gets as far as its first element.
    b.add_event(200, b.body().i32(c.count).i32(1).i32(2).i32(3));
    auto chunk = load(b);
    ASSERT_TRUE(chunk);
    JfrEventIterator it(*chunk);
    auto r = next_event(it);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.outcome);
  }
}

TEST(jfr_malformed, string_length_minus_one) {
  ChunkBuilder b;
  b.set_classes(with({{200, "test.E", {{"s", kString}}, {}}}));
  // The 3 selects a string encoding that is followed by a length, here -1. The chunk itself loads,
  // as event bodies are decoded only during the walk.
  b.add_event(200, b.body().u8(3).i32(-1));
  auto chunk = load(b);
  ASSERT_TRUE(chunk);
  JfrEventIterator it(*chunk);
  auto r = next_event(it);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid format");
}

// Metadata whose root holds `depth` regions nested in each other.
std::vector<std::uint8_t> nested_regions(int depth) {
  ByteWriter w;
  // The string pool: index 0 is "root", index 1 is "region". The elements below name themselves by
  // these indexes.
  w.i32(2).utf8("root").utf8("region");
  w.i32(0).i32(0).i32(1);  // root: name, no attributes, one child
  // Each region gives its name index, no attributes and one child, except the innermost, which has
  // none. A depth of 2 writes 1 0 1 and then 1 0 0.
  for (int i = 0; i < depth; ++i) w.i32(1).i32(0).i32(i + 1 < depth ? 1 : 0);
  return w.bytes;
}

TEST(jfr_malformed, metadata_nested_ten_thousand_deep) {
  ChunkBuilder b;
  // Were each level followed without a limit, ten thousand could exhaust the stack; the expected
  // result is an ordinary error.
  b.set_raw_metadata(nested_regions(10000));
  auto chunk = load(b);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "Invalid format");
  // 32 levels are still read.
  ChunkBuilder fine;
  fine.set_raw_metadata(nested_regions(32));
  EXPECT_TRUE(load(fine));
  ChunkBuilder deeper;
  // One level more than the last that is accepted, which pins the limit from both sides.
  deeper.set_raw_metadata(nested_regions(33));
  EXPECT_FALSE(load(deeper));
}

TEST(jfr_malformed, element_counts) {
  // Negative counts mean none; counts beyond the bytes fail before reserving.
  auto metadata = [](std::int32_t attributes, std::int32_t children) {
    ByteWriter w;
    w.u32(0).u64(0).u64(0).u64(0).u64(1);  // size, type, start, duration, id
    // One string, then the root element: name index 0 and the two counts under test. Nothing
    // follows, so any positive count asks for more than there is.
    w.i32(1).utf8("root").i32(0).i32(attributes).i32(children);
    return ChunkCursor(w.bytes, 0, false);
  };
  for (std::int32_t count : {-1, -5}) {
    auto c = metadata(count, count);
    auto table = read_metadata_event(c);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_TRUE(table->empty());
  }
  // One count is huge while the other is 0, so each check has to fail on its own and cannot hide
  // behind the other.
  for (auto [attributes, children] : {std::pair{0x7FFFFFFF, 0}, std::pair{0, 0x7FFFFFFF}}) {
    auto c = metadata(attributes, children);
    auto table = read_metadata_event(c);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(), "IO error: failed to fill whole buffer");
  }
}

// Pools of a class without fields cost a chunk only their indexes: a
// count of entries past what the chunk's size allows fails before they are
// read, while as many as the bound allows are read.
TEST(jfr_bounds, pool_entries_beyond_the_chunks_share_are_refused) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    const auto chunk_with = [&](std::int64_t count) {
      ChunkBuilder b(compressed);
      b.set_classes(with({{300, "test.Empty", {}, {}}}));
      ChunkBuilder::Pool pool{300, {}};
      // The entries have an index but no value bytes, the cheapest form an entry can take, so the
      // declared count can grow much faster than the chunk.
      for (std::int64_t i = 0; i < count; ++i) pool.entries.push_back({i, {}});
      b.add_checkpoint({pool});
      return b.build();
    };
    // Each entry is its index: at most 9 bytes, so 1/16 of the chunk is
    // far less than the entries declared.
    const auto many = chunk_with(50000);
    auto refused = read_chunk_bytes(many, false);
    ASSERT_FALSE(refused);
    // The limit is worked out from the size of the built chunk, so the expected text fits both
    // encodings.
    EXPECT_EQ(refused.error().message(),
              "Failed to deserialize: the chunk's constant pools declare more than " +
                  std::to_string(many.size() / kChunkBytesPerPoolEntry) + " entries, one per 16 bytes of the chunk "
                  "(at most 4194304)");
    // Without pools read, the chunk is fine.
    EXPECT_TRUE(read_chunk_bytes(many, true));
    // Few enough for the chunk's size: read.
    const auto few = chunk_with(10);
    auto read = read_chunk_bytes(few, false);
    ASSERT_TRUE(read) << read.error().message();
    // Index 9 is the last of the ten, so finding it shows that the pool was read to its end.
    EXPECT_NE(pool_entry(read->constant_pools, 300, 9), nullptr);
  }
}

// A chunk is held in memory whole: one that takes more of the file than the
// bound is refused before anything is reserved, though the file is sparse
// and costs its owner nothing.
TEST(jfr_bounds, a_chunk_larger_than_the_bound_is_refused_unread) {
  lumetra::testsupport::TempDir dir("jfr-bounds");
  const std::string path = dir.Join("sparse.jfr");
  // Just above the limit, so the refusal cannot depend on an extreme size.
  const std::uint64_t declared = kMaxChunkBytes + 4096;
  ChunkBuilder b;
  b.set_classes(testing::primitive_classes());
  // Writes the large size into the header while the builder still produces only a small chunk.
  b.set_declared_size(static_cast<std::int64_t>(declared));
  const auto head = b.build();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Extends the file to the declared size. Otherwise the chunk would claim more than the file
  // holds, and the error could come from that instead of from the limit.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(declared)), 0);  // holes: a few bytes on disk
  // The write left the descriptor's position behind the head, yet the chunk is expected at offset
  // 0, as the message below confirms.
  auto recording = JfrRecordingCursor::adopt(fd);
  auto read = read_jfr_chunk(recording, false);
  ASSERT_FALSE(read);
  // The message gives both sizes, which ties the refusal to this limit and not to some other
  // failed read.
  EXPECT_EQ(read.error().message(), "Failed to deserialize: the chunk at offset 0 takes " +
                                        std::to_string(declared) + " bytes of the file, more than the " +
                                        std::to_string(kMaxChunkBytes) + " a chunk may have");
}

}  // namespace
}  // namespace lumetra::injector::jfr
