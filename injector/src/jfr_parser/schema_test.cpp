// The extraction schema reader: documents, failures in document order,
// validation, the naming rule and the built-in schema.
#include <gtest/gtest.h>

#include <set>

#include "injector/src/jfr_parser/schema.h"

namespace lumetra::injector::jfr {
namespace {

// The inner text goes in raw, with no escaping, so a row can pass CDATA, entities or bare text and
// have the reader meet them inside the root.
std::string wrap(const std::string& inner) { return "<quvexJfrSchema>" + inner + "</quvexJfrSchema>"; }

// One valid field is enough for an event to pass the "no output fields" check, so a row built on
// it fails only for the part it changes.
const std::string kField = R"(<field name="v" source="value" type="int64"/>)";
// extra lands directly after the closing quote of the name, so it has to begin with a blank, as in
// ` native_handler="fast"`. An empty inner still writes a start tag and an end tag. That matters
// because the self-closing `<event name="x"/>` is refused as an unsupported element before its
// fields are ever counted.
std::string event(const std::string& name, const std::string& inner = kField, const std::string& extra = "") {
  return "<event name=\"" + name + "\"" + extra + ">" + inner + "</event>";
}

// Folds both results into one string, so a document that parses when it should not shows up as
// "ok" against the expected message.
std::string outcome(const std::string& text) {
  auto r = parse_jfr_schema(text);
  return r ? "ok" : r.error().message;
}

// Table names drop the part before the dot, so jdk.Foo and other.Foo both become jfr_foo and
// collide. A single recording_id field is already a duplicate because that column name is taken.
// Blank checks count the no-break space `&#xA0;` as blank, while a type is matched untrimmed, so "
// int64" is unsupported. Reading stops at the first failure: in `<x></y>` the unknown x is
// reported, not the mismatched end tag.
TEST(jfr_schema, failures) {
  // The column set a jvm_flags event needs, with an int64 value. Under a.B only the event name is
  // wrong. Under jdk.LongFlag the set is accepted, which lets that row get as far as the clash
  // between jdk.Other and x.Other.
  const std::string flag_fields =
      R"(<field name="event_start_epoch_ns" source="startTime" type="timestamp_ns"/>)"
      R"(<field name="name" source="name" type="string"/>)"
      R"(<field name="value" source="value" type="int64"/>)"
      R"(<field name="origin" source="origin.origin" type="string"/>)";
  struct Case {
    std::string text;
    // Compared in full, so the wording, the quotes and the quoted name are part of what callers
    // can rely on.
    std::string outcome;
  } cases[] = {
      {"", "missing quvexJfrSchema root"},
      {"<quvexJfrSchema/>", "schema must define at least one event"},
      {"<quvexJfrSchema>", "missing quvexJfrSchema root"},
      {"<?xml version=\"1.0\"?><!-- a -- b --><quvexJfrSchema>" + event("a.B"), "missing quvexJfrSchema root"},
      {wrap(R"(<event name="x"/>)"), "unsupported XML element 'event'"},
      {wrap(R"(<fieldSet name="x"/>)"), "unsupported XML element 'fieldSet'"},
      {wrap(event("a.B", R"(<field name="v" source="value" type="int64"></field>)")), "unsupported XML element 'field'"},
      {wrap(event("a.B", R"(<fieldSet name="s">)" + kField + "</fieldSet>")),
       "fieldSet cannot start before the current fieldSet or event is closed"},
      {wrap(R"(<fieldSet name="s">)" + event("a.B") + "</fieldSet>"),
       "event cannot start before the current fieldSet or event is closed"},
      {wrap("<![CDATA[x]]>" + event("a.B")), "unexpected CDATA in schema"},
      {wrap("hello" + event("a.B")), "unexpected text in schema"},
      {wrap(event("a.B", R"(<field name="v" source="a..b" type="int64"/>)")),
       "source path 'a..b' contains an empty segment"},
      {wrap(event("a.B", R"(<field name="v" source=".a" type="int64"/>)")),
       "source path '.a' contains an empty segment"},
      {wrap(event("a.B", R"(<field name="v" source="a." type="int64"/>)")),
       "source path 'a.' contains an empty segment"},
      {wrap(event("a.B", R"(<field name="v" source="a" type="Int64"/>)")), "unsupported field type 'Int64'"},
      {wrap(event("a.B", R"(<field name="v" source="a" type=" int64"/>)")), "unsupported field type ' int64'"},
      {wrap(event("a.B", R"(<field name="  " source="a" type="int64"/>)")), "attribute 'name' must not be empty"},
      {wrap(event("a.B", R"(<field name="&#xA0;" source="a" type="int64"/>)")),
       "attribute 'name' must not be empty"},
      {wrap(event("a.B", R"(<field source="a" type="int64"/>)")), "missing attribute 'name'"},
      {wrap(event("jdk.Foo") + event("other.Foo")), "duplicate output 'jfr_foo'"},
      {wrap(event("a.B", R"(<field name="recording_id" source="a" type="int64"/>)")),
       "duplicate output column 'recording_id'"},
      {wrap(event("a.B") + event("a.B")), "duplicate event 'a.B'"},
      {wrap(R"(<fieldSet name="s"></fieldSet><fieldSet name="s"></fieldSet>)" + event("a.B")),
       "duplicate fieldSet 's'"},
      {wrap(event("a.B", "")), "event 'a.B' has no output fields"},
      {wrap(event("a.B", R"(<object source="t" fieldSet="nope"/>)")), "unknown fieldSet 'nope'"},
      {wrap(event("a.B", kField, R"( native_handler="fast")")), "unsupported native_handler 'fast'"},
      {wrap(event("a.B", kField, R"( native_handler=" ")")), "attribute 'native_handler' must not be empty"},
      {wrap(event("a.B", flag_fields, R"( native_handler="jvm_flags")")), "unsupported JVM flag event 'a.B'"},
      {wrap(event("jdk.IntFlag", kField, R"( native_handler="jvm_flags")")),
       "incompatible JVM flag fields for 'jdk.IntFlag'"},
      {wrap(event("jdk.LongFlag", flag_fields, R"( native_handler="jvm_flags")") + event("jdk.Other") +
            event("x.Other")),
       "duplicate output 'jfr_other'"},
      {wrap(kField + event("a.B")), "field outside fieldSet or event"},
      {wrap(R"(<object source="t" fieldSet="s"/>)" + event("a.B")), "object outside event"},
      {R"(<field name="v" source="a" type="int64"/>)", "field outside quvexJfrSchema"},
      {event("a.B"), "event outside quvexJfrSchema"},
      {"<quvexJfrSchema/><quvexJfrSchema/>", "duplicate quvexJfrSchema root"},
      {wrap(event("a.B")) + "<quvexJfrSchema/>", "duplicate quvexJfrSchema root"},
      {wrap("<other/>"), "unsupported XML element 'other'"},
      {wrap(event("a.B", R"(<field name="a&bogus;" source="a" type="int64"/>)")), "unrecognized entity 'bogus'"},
      {wrap(event("a.B")) + "</x>", "unmatched end tag 'x'"},
      {"<quvexJfrSchema><x></y></quvexJfrSchema>", "unsupported XML element 'x'"},
      // Validation reports the event that sorts first, not the first written.
      {wrap(event("z.Z", "") + event("a.A", "")), "event 'a.A' has no output fields"},
  };
  for (const auto& c : cases) {
    // The rows share one check, so the trace is what tells which document failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

// Also covers what the reader passes over: the XML declaration, a DOCTYPE with an internal subset,
// an attribute on the root, and `&amp;` between elements, although plain text in that place is an
// error.
TEST(jfr_schema, accepted_documents) {
  // An object may name a fieldSet defined after its event; names with
  // surrounding blanks and sources starting with a blank are kept as written.
  auto r = parse_jfr_schema(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE quvexJfrSchema [<!ENTITY e \"x\">]>\n"
      "<quvexJfrSchema version=\"1\">\n"
      "  <event name=\"jdk.ThreadPark\">\n"
      "    <field name=\" spaced \" source=\" lead\" type=\"hex64\" name=\"ignored\"/>\n"
      "    <object source=\"eventThread\" fieldSet=\"thread\"/>\n"
      "  </event>\n"
      "  <fieldSet name=\"thread\"><field name=\"java_name\" source=\"javaName\" type=\"string\"/></fieldSet>\n"
      "  &amp;\n"
      "</quvexJfrSchema>\n");
  // Stops the test here on failure, since the lines below read through r.
  ASSERT_TRUE(r) << r.error().message;
  const SchemaEvent& e = r->events.at("jdk.ThreadPark");
  // The jfr_ prefix plus the snake case of the part after the dot: ThreadPark gives thread_park.
  EXPECT_EQ(e.table_name, "jfr_thread_park");
  ASSERT_EQ(e.fields.size(), 1U);
  // The first of the two name attributes wins. Only a name made up wholly of blanks is refused;
  // blanks around other characters stay.
  EXPECT_EQ(e.fields[0].name, " spaced ");
  // No dot in the source means a path of one segment, and its leading blank is part of that
  // segment.
  EXPECT_EQ(e.fields[0].source_path, std::vector<std::string>{" lead"});
  EXPECT_EQ(e.fields[0].output_type, OutputType::hex64);
  ASSERT_EQ(e.objects.size(), 1U);
  EXPECT_EQ(e.objects[0].field_set, "thread");
  // The set is written after the event that uses it, so references can only be resolved once the
  // whole document has been read.
  EXPECT_EQ(r->field_sets.at("thread").size(), 1U);

  // The flag rule ignores source paths; attribute values are unescaped.
  auto flags = parse_jfr_schema(wrap(
      R"(<event name="jdk.IntFlag" native_handler="jvm_flags">)"
      R"(<field name="event_start_epoch_ns" source="x" type="timestamp_ns"/>)"
      R"(<field name="name" source="y" type="string"/><field name="value" source="a.&lt;b&gt;" type="int64"/>)"
      R"(<field name="origin" source="z" type="string"/></event>)"));
  ASSERT_TRUE(flags) << flags.error().message;
  // Flag events share one fixed table; the usual rule would have given jfr_int_flag.
  EXPECT_EQ(flags->events.at("jdk.IntFlag").table_name, "jvm_flags");
  // Unescaping turns `a.&lt;b&gt;` into `a.<b>`, which splits at the dot into two segments. The
  // outer parentheses keep the macro from taking the comma in the braces as an argument separator.
  EXPECT_EQ(flags->events.at("jdk.IntFlag").fields[2].source_path,
            (std::vector<std::string>{"a", "<b>"}));
}

// A word starts at a capital after a small letter or digit (a1B gives a1_b) and at the last
// capital of a run when a small letter follows (JVMInformation splits before the I). Neighbouring
// separators merge into one underscore, and a trailing one is dropped, so "a\xFF" gives "a".
// Lowercasing goes beyond ASCII and depends on position: the last sigma of ΣΑΣ takes its
// word-final form.
TEST(jfr_schema, snake_case) {
  struct Case {
    // The literal "ab\xED\xA0\x80" "cd" is written in two pieces because a hex escape would
    // otherwise swallow the c and d as further digits.
    const char* in;
    const char* out;
  } cases[] = {
      {"eventThread", "event_thread"}, {"JVMInformation", "jvm_information"},
      {"GCHeapSummary", "gc_heap_summary"}, {"heapSpace", "heap_space"},
      {"", ""}, {"objectClass", "object_class"},
      {"already_snake", "already_snake"}, {"ABC", "abc"},
      {"a1B", "a1_b"}, {"parked_Class x", "parked_class_x"},
      {"ÄrgerÜber", "ärger_über"}, {"ΣΑΣ", "σας"},
      // Bytes that are not UTF-8 separate words, even where they would
      // spell a letter in an overlong form or a surrogate.
      {"x\xC1\x81y", "x_y"}, {"x\xE0\x81\x81y", "x_y"},
      {"ab\xED\xA0\x80" "cd", "ab_cd"}, {"a\xFF", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_snake_case(c.in), c.out) << c.in;
}

TEST(jfr_schema, flag_value_kinds) {
  // Comparing the optional itself with a pair also covers a missing result, since an empty
  // optional is unequal to any value.
  EXPECT_EQ(flag_value_kind("jdk.BooleanFlag"), (std::pair<std::string_view, OutputType>{"Boolean", OutputType::bool_}));
  EXPECT_EQ(flag_value_kind("jdk.UnsignedIntFlag")->second, OutputType::uint64);
  EXPECT_EQ(flag_value_kind("jdk.StringFlag")->first, "String");
  EXPECT_FALSE(flag_value_kind("jdk.DoubleFlag"));
  // Event names are matched with case.
  EXPECT_FALSE(flag_value_kind("jdk.intflag"));
}

// Pins counts and positions in the built-in text, so adding, removing or reordering events or
// fields there means updating the numbers here.
TEST(jfr_schema, built_in_schema) {
  auto r = parse_jfr_schema(default_jfr_schema());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->events.size(), 22U);
  EXPECT_EQ(r->field_sets.size(), 3U);
  // A set, so events that write to the same table count once.
  std::set<std::string> tables;
  int flag_events = 0;
  for (const auto& [name, e] : r->events) {
    tables.insert(e.table_name);
    if (e.table_name == "jvm_flags") {
      ++flag_events;
      EXPECT_EQ(e.handler, native_handler::jvm_flags);
    }
  }
  // Of the 22 events, six share jvm_flags; the other 16 have a table each, and 16 + 1 = 17.
  EXPECT_EQ(tables.size(), 17U);
  EXPECT_EQ(flag_events, 6);
  const auto& summary = r->events.at("jdk.GCHeapSummary");
  EXPECT_EQ(summary.table_name, "jfr_gc_heap_summary");
  EXPECT_EQ(summary.handler, native_handler::gc_heap_summary);
  // The segment repeats because the value sits in a member called when inside an object also
  // called when. Index 2 ties the check to the order of fields in the schema.
  EXPECT_EQ(summary.fields[2].source_path, (std::vector<std::string>{"when", "when"}));
  EXPECT_EQ(r->events.at("jdk.JVMInformation").table_name, "jfr_jvm_information");
  EXPECT_EQ(r->field_sets.at("class").size(), 10U);
  EXPECT_EQ(r->field_sets.at("thread")[6].output_type, OutputType::bool_);
}

}  // namespace
}  // namespace lumetra::injector::jfr
