// Field paths, conversions and column layouts on crafted chunks.
#include <gtest/gtest.h>

#include "injector/src/jfr_parser/chunk_builder.h"
#include "injector/src/parquet/extraction.h"

namespace lumetra::injector {
namespace {

using namespace jfr;
using jfr::testing::ByteWriter;
using jfr::testing::ChunkBuilder;
using jfr::testing::ClassSpec;
using jfr::testing::Element;

// event_chunk takes the classes with these ids from primitive_classes() and declares those of the
// next line itself.
constexpr std::int64_t kInt = 100, kLong = 101, kShort = 102, kBool = 105, kString = 108;
constexpr std::int64_t kTimespan = 900, kTimestamp = 901, kThread = 300, kEvent = 301, kNested = 302;

// Field metadata refers to an annotation by the id of its class, written as text. The value names
// the unit or tick kind that the conversions later find in the field's descriptor.
Element annotation(std::int64_t type, const std::string& value) {
  return Element{"annotation", {{"class", std::to_string(type)}, {"value", value}}, {}};
}

// One event of class test.Event with every kind of field the conversions see.
ChunkBuilder event_chunk() {
  // The class lists below and the bytes written further down describe the same event twice. The
  // event body carries no field names, so its values must follow the declared field order exactly;
  // a new field needs an entry in both places at the same position.
  ChunkBuilder b;
  auto classes = jfr::testing::primitive_classes();
  classes.push_back({kTimespan, "jdk.jfr.Timespan", {}, {}});
  classes.push_back({kTimestamp, "jdk.jfr.Timestamp", {}, {}});
  classes.push_back({kThread, "java.lang.Thread", {{"osName", kString}, {"javaName", kString}, {"osThreadId", kLong}}, {}});
  classes.push_back({kNested, "test.Nested", {{"value", kInt}}, {}});
  // The first flag of a field makes it a reference into the constant pool, the second an array.
  // "thread" is therefore stored as a key, "threads" as a count followed by keys, and "nested",
  // with neither flag, inline.
  classes.push_back({kEvent,
                     "test.Event",
                     {
                         {"startTime", kLong, false, false, {annotation(kTimestamp, "TICKS")}},
                         {"duration", kLong, false, false, {annotation(kTimespan, "TICKS")}},
                         {"minusOne", kInt},
                         {"ff", kLong},
                         {"ms", kLong, false, false, {annotation(kTimespan, "MILLISECONDS")}},
                         {"unsetSpan", kLong, false, false, {annotation(kTimespan, "NANOSECONDS")}},
                         {"epochMs", kLong, false, false, {annotation(kTimestamp, "MILLISECONDS_SINCE_EPOCH")}},
                         {"epochNs", kLong, false, false, {annotation(kTimestamp, "NANOSECONDS_SINCE_EPOCH")}},
                         {"text", kString},
                         {"flag", kBool},
                         {"small", kShort},
                         {"thread", kThread, true},
                         {"threads", kThread, true, true},
                         {"nested", kNested},
                         {"absentThread", kThread, true},
                     },
                     {}});
  b.set_classes(classes);
  ByteWriter thread;
  // Written in the order of the Thread class: osName, javaName, osThreadId.
  thread.utf8("os-main").utf8("main").i64(4242);
  // Stores the thread under key 1, the key that "thread" and "threads" use.
  b.add_checkpoint({{kThread, {{1, thread.bytes}}}});
  auto e = b.body();
  // startTime, duration, minusOne, ff, ms and unsetSpan. The last holds the smallest 64-bit
  // integer, the marker for an unset value.
  e.i64(300).i64(2500).i32(-1).i64(255).i64(3).i64(std::numeric_limits<std::int64_t>::min());
  // epochMs, epochNs, text, flag and small. The short -7 is written as the unsigned 16-bit number
  // with the same bits.
  e.i64(1700000000123).i64(-1).utf8("hello").u8(1).u16(static_cast<std::uint16_t>(-7));
  // thread is key 1, threads two elements with key 1 each, nested an inline 17. absentThread
  // refers to key 99, which has no pool entry, so paths through it must end in null.
  e.i64(1).i32(2).i64(1).i64(1).i32(17).i64(99);
  b.add_event(kEvent, e);
  return b;
}

// Keeps a chunk together with its first event. ref() points into this object, so a reference must
// not outlive it or be used after it has moved; load therefore hands it out on the heap.
struct Loaded {
  JfrChunk chunk;
  JfrEvent event;
  JfrValueRef ref() const { return {&chunk, &event.value}; }
};

// Returns null after recording a failure, because fatal assertions need a void function. Callers
// check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<Loaded> load(const ChunkBuilder& b) {
  auto chunk = read_chunk_bytes(b.build(), false);
  EXPECT_TRUE(chunk) << chunk.error().message();
  if (!chunk) return nullptr;
  auto loaded = std::make_unique<Loaded>();
  // The chunk is moved to its final place before the iterator is made, so that what is read
  // through the iterator belongs to the chunk that is kept.
  loaded->chunk = std::move(*chunk);
  JfrEventIterator it(loaded->chunk);
  auto next = next_event(it);
  EXPECT_TRUE(next) << next.error().message();
  // The call can succeed without yielding an event, so the alternative is checked as well.
  if (!next || !std::holds_alternative<JfrEvent>(*next)) return nullptr;
  loaded->event = std::get<JfrEvent>(*next);
  return loaded;
}

// Builds a schema field from a dotted path: "thread.javaName" becomes the segments thread and
// javaName. The column name is a filler, as the conversions do not read it.
SchemaField field(const std::string& source, OutputType type) {
  SchemaField f;
  f.name = "c";
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = source.find('.', start);
    // For the last segment dot is npos, and the difference is a count far beyond the text, which
    // substr cuts at the end of the string.
    f.source_path.push_back(source.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  f.output_type = type;
  return f;
}

// Makes a cell's type visible as well as its value: i1 and u1 differ, and a text is quoted, so the
// text "null" cannot pass for a null cell. The case numbers follow the order of the alternatives
// in CellValue and must change with it.
std::string show(const CellValue& cell) {
  switch (cell.index()) {
    case 1: return "\"" + std::get<std::string>(cell) + "\"";
    case 2: return "i" + std::to_string(std::get<std::int64_t>(cell));
    case 3: return "u" + std::to_string(std::get<std::uint64_t>(cell));
    case 4: return std::get<bool>(cell) ? "true" : "false";
  }
  return "null";
}

TEST(jfr_extraction, conversions_of_event_fields) {
  auto loaded = load(event_chunk());
  ASSERT_TRUE(loaded);
  // The clock of the cases: 1e9 ticks per second from tick 100 at 5000 ns.
  loaded->chunk.header.ticks_per_second = 1'000'000'000;
  // The header is read at each conversion, so changing it after loading is enough to set the
  // clock.
  loaded->chunk.header.start_ticks = 100;
  loaded->chunk.header.start_time_nanos = 5000;
  // Several sources appear under more than one conversion to show that the output type decides,
  // not the stored kind. The int -1 is 18446744073709551615 as uint64 and sixteen f digits as
  // hex64, while -1 ns is 0 in epoch milliseconds because the division truncates. Kinds that do
  // not fit, and paths that lead nowhere, give null.
  struct Case {
    std::string source;
    OutputType type;
    std::string expected;
  } cases[] = {
      {"minusOne", OutputType::uint64, "u18446744073709551615"},
      {"minusOne", OutputType::hex64, "\"0xffffffffffffffff\""},
      {"minusOne", OutputType::int64, "i-1"},
      {"ff", OutputType::hex64, "\"0x00000000000000ff\""},
      {"small", OutputType::int64, "i-7"},
      {"ms", OutputType::duration_ns, "i3000000"},
      {"unsetSpan", OutputType::duration_ns, "null"},
      {"unsetSpan", OutputType::timestamp_ns, "null"},
      {"startTime", OutputType::timestamp_ns, "i5200"},  // 5000 + (300 - 100)
      {"duration", OutputType::duration_ns, "i2500"},
      {"epochMs", OutputType::epoch_milliseconds, "i1700000000123"},
      {"epochMs", OutputType::timestamp_ns, "i1700000000123000000"},
      {"epochNs", OutputType::epoch_milliseconds, "i0"},
      {"epochNs", OutputType::timestamp_ns, "i-1"},
      {"text", OutputType::string, "\"hello\""},
      {"text", OutputType::int64, "null"},
      {"flag", OutputType::bool_, "true"},
      {"flag", OutputType::int64, "null"},
      {"minusOne", OutputType::bool_, "null"},
      {"thread.javaName", OutputType::string, "\"main\""},
      {"thread.osThreadId", OutputType::int64, "i4242"},
      {"thread", OutputType::string, "null"},            // an object is not a text
      {"threads.javaName", OutputType::string, "null"},  // through an array
      {"text.length", OutputType::int64, "null"},        // through a primitive
      {"nested.value", OutputType::int64, "i17"},
      {"missing", OutputType::string, "null"},
      {"absentThread.javaName", OutputType::string, "null"},  // no pool entry
  };
  for (const auto& c : cases) {
    // Names the failing case, since all cases share one assertion.
    SCOPED_TRACE(c.source + " as " + std::string(output_type_name(c.type)));
    EXPECT_EQ(show(extract_field_cell(loaded->ref(), field(c.source, c.type))), c.expected);
  }
  // Without ticks per second a tick value has no time.
  loaded->chunk.header.ticks_per_second = 0;
  // Both fields are marked as ticks, so no unit can stand in for the missing clock rate.
  EXPECT_EQ(show(extract_field_cell(loaded->ref(), field("startTime", OutputType::timestamp_ns))), "null");
  EXPECT_EQ(show(extract_field_cell(loaded->ref(), field("duration", OutputType::duration_ns))), "null");
  // A field of the nested object's fieldSet, anchored at the thread.
  auto thread = resolve_field_path(loaded->ref(), {"thread"});
  ASSERT_TRUE(thread);
  // The path starts inside the thread here, without the "thread" segment, as it does for the
  // fields append_object_cells converts.
  EXPECT_EQ(show(extract_field_cell(*thread, field("osName", OutputType::string))), "\"os-main\"");
}

TEST(jfr_extraction, tick_and_unit_arithmetic) {
  ChunkHeader clock;
  clock.ticks_per_second = 1'000'000'000;
  clock.start_ticks = 100;
  clock.start_time_nanos = 5000;
  // One tick is one nanosecond here, so only the shift by the start shows. Tick 0 lies before the
  // start and gives 4900.
  for (std::int64_t v : {100, 101, 0, 123456789}) EXPECT_EQ(timestamp_ns(v, nullptr, clock), 5000 + (v - 100));
  // Slower clocks scale, truncating toward zero, without overflow on the way.
  clock.ticks_per_second = 3;
  clock.start_ticks = 0;
  clock.start_time_nanos = 0;
  // 1e9 / 3 truncates to 333333333, and the negative tick below mirrors it instead of rounding
  // down to -333333334.
  EXPECT_EQ(timestamp_ns(1, nullptr, clock), 333333333);
  EXPECT_EQ(timestamp_ns(-1, nullptr, clock), -333333333);
  // About 9.2e17 ticks at 3 per second are about 3e26 ns, beyond 64 bits, so the result is none.
  EXPECT_EQ(duration_ns(std::numeric_limits<std::int64_t>::max() / 10, nullptr, clock), std::nullopt);
  clock.ticks_per_second = 1'000'000'000'000;  // finer than nanoseconds
  // The result is just the input divided by 1000, but the product on the way needs more than 64
  // bits. A 64-bit intermediate would fail here.
  EXPECT_EQ(duration_ns(std::numeric_limits<std::int64_t>::max(), nullptr, clock),
            std::numeric_limits<std::int64_t>::max() / 1000);
  // Start tick and start time are still 0 from above, so this is the same division followed by the
  // one to milliseconds.
  EXPECT_EQ(epoch_milliseconds(std::numeric_limits<std::int64_t>::max(), nullptr, clock),
            std::numeric_limits<std::int64_t>::max() / 1000 / 1'000'000);
  JfrField seconds;
  seconds.unit = JfrUnit::EpochSeconds;
  // Milliseconds are taken from the nanoseconds before their range check.
  EXPECT_EQ(timestamp_ns(1'000'000'000'000, &seconds, clock), std::nullopt);
  // The same input as the line before: 1e21 ns do not fit in 64 bits, their 1e15 ms do.
  EXPECT_EQ(epoch_milliseconds(1'000'000'000'000, &seconds, clock), 1'000'000'000'000'000);
  // A unit that is not a time unit counts ticks.
  JfrField bytes;
  bytes.unit = JfrUnit::Bytes;
  clock.ticks_per_second = 1000;
  // 7 ticks at 1000 per second are 7 ms, or 7000000 ns. The timestamp below agrees because the
  // chunk starts at tick 0 and time 0.
  EXPECT_EQ(duration_ns(7, &bytes, clock), 7'000'000);
  EXPECT_EQ(timestamp_ns(7, &bytes, clock), 7'000'000);
}

TEST(jfr_extraction, object_cells_and_flag_texts) {
  auto loaded = load(event_chunk());
  ASSERT_TRUE(loaded);
  FieldSets sets;
  // The order differs from that of the Thread class, so the expected row shows that cells follow
  // the fieldSet.
  sets["thread"] = {field("osName", OutputType::string), field("osThreadId", OutputType::int64),
                    field("javaName", OutputType::string)};
  std::vector<CellValue> row;
  append_object_cells(row, loaded->ref(), SchemaObject{{"thread"}, "thread"}, sets);
  // A reference without a pool entry and a field that does not exist must each still add three
  // nulls.
  append_object_cells(row, loaded->ref(), SchemaObject{{"absentThread"}, "thread"}, sets);
  append_object_cells(row, loaded->ref(), SchemaObject{{"nowhere"}, "thread"}, sets);
  std::vector<std::string> shown;
  for (const auto& cell : row) shown.push_back(show(cell));
  // Nine cells for three objects of three fields: one object with values, then six nulls.
  EXPECT_EQ(shown, (std::vector<std::string>{"\"os-main\"", "i4242", "\"main\"", "null", "null", "null", "null",
                                             "null", "null"}));

  // The first two cases hold the same number. "UnsignedInt" keeps its low 32 bits, 4294967295,
  // while "UnsignedLong" prints all 64. Texts and nulls come back as they were.
  struct FlagCase {
    CellValue cell;
    std::string type;
    std::string expected;
  } flags[] = {
      {std::uint64_t{18446744073709551615ULL}, "UnsignedInt", "\"4294967295\""},
      {std::uint64_t{18446744073709551615ULL}, "UnsignedLong", "\"18446744073709551615\""},
      {std::int64_t{-12}, "Int", "\"-12\""},
      {true, "Boolean", "\"true\""},
      {false, "Boolean", "\"false\""},
      {std::string("G1"), "String", "\"G1\""},
      {CellValue{}, "Long", "null"},
  };
  for (const auto& f : flags) EXPECT_EQ(show(flag_value_text(f.cell, f.type)), f.expected) << f.type;
}

std::vector<std::string> names(const std::vector<ColumnSpec>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

TEST(jfr_extraction, table_layouts) {
  // MyEvent mixes objects and fields on purpose, and the summary declares gc_id last, so the
  // expected layouts differ from the order written here.
  auto schema = parse_jfr_schema(R"(<quvexJfrSchema>
      <fieldSet name="t"><field name="id" source="osThreadId" type="uint64"/><field name="v" source="virtual" type="bool"/></fieldSet>
      <event name="MyEvent">
        <object source="eventThread" fieldSet="t"/>
        <field name="start" source="startTime" type="timestamp_ns"/>
        <object source="stack.topFrame" fieldSet="t"/>
        <field name="addr" source="a" type="hex64"/>
      </event>
      <event name="x.Summary" native_handler="gc_heap_summary">
        <field name="when" source="startTime" type="timestamp_ns"/>
        <field name="gc_phase" source="when.when" type="string"/>
        <field name="gc_id" source="gcId" type="uint64"/>
        <object source="heapSpace" fieldSet="t"/>
      </event>
      <event name="jdk.UnsignedIntFlag" native_handler="jvm_flags">
        <field name="event_start_epoch_ns" source="startTime" type="timestamp_ns"/>
        <field name="name" source="name" type="string"/>
        <field name="value" source="value" type="uint64"/>
        <field name="origin" source="origin.origin" type="string"/>
      </event>
    </quvexJfrSchema>)");
  ASSERT_TRUE(schema) << schema.error().message;
  const auto& my = schema->events.at("MyEvent");
  EXPECT_EQ(my.table_name, "jfr_my_event");
  const auto columns = table_columns(my, schema->field_sets);
  // The event's own fields come first and the objects after them, although the schema starts with
  // an object. Each object repeats the fieldSet under its own prefix.
  EXPECT_EQ(names(columns), (std::vector<std::string>{"recording_id", "start", "addr", "event_thread_id",
                                                      "event_thread_v", "stack_top_frame_id", "stack_top_frame_v"}));
  EXPECT_EQ(columns[0], (ColumnSpec{"recording_id", true, ColumnType::uint64}));
  EXPECT_EQ(columns[1], (ColumnSpec{"start", false, ColumnType::int64}));
  EXPECT_EQ(columns[2], (ColumnSpec{"addr", false, ColumnType::string}));
  EXPECT_EQ(columns[3], (ColumnSpec{"event_thread_id", false, ColumnType::uint64}));
  EXPECT_EQ(columns[4], (ColumnSpec{"event_thread_v", false, ColumnType::bool_}));

  const auto summary = table_columns(schema->events.at("x.Summary"), schema->field_sets);
  // gc_id moves to the front and appears once, gc_phase has no column, and the other columns come
  // once per prefix.
  EXPECT_EQ(names(summary), (std::vector<std::string>{"recording_id", "gc_id", "before_when", "before_heap_space_id",
                                                      "before_heap_space_v", "after_when", "after_heap_space_id",
                                                      "after_heap_space_v"}));
  // Taken from the schema's uint64 for gc_id, not from the int64 default.
  EXPECT_EQ(summary[1].type, ColumnType::uint64);

  const auto flags = table_columns(schema->events.at("jdk.UnsignedIntFlag"), schema->field_sets);
  // "value" is declared as uint64 but its column is text, and the required "type" column is added
  // although the schema does not name it.
  EXPECT_EQ(flags, (std::vector<ColumnSpec>{{"recording_id", true, ColumnType::uint64},
                                            {"event_start_epoch_ns", false, ColumnType::int64},
                                            {"name", false, ColumnType::string},
                                            {"value", false, ColumnType::string},
                                            {"origin", false, ColumnType::string},
                                            {"type", true, ColumnType::string}}));
}

}  // namespace
}  // namespace lumetra::injector
