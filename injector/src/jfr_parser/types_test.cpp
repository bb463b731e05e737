// The metadata element builder and the class table.
#include <gtest/gtest.h>

#include "injector/src/jfr_parser/jfr.h"

namespace lumetra::injector::jfr {
namespace {

// Keys, values and pool strings are held as shared pointers to constant strings, so a null pointer
// can stand for an absent string. The tests below use that for the empty pool slot and for a
// cleared label.
SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

MetadataElement element(std::string_view name) {
  auto e = new_metadata_element(name);
  EXPECT_TRUE(e) << name;
  return std::move(*e);
}

// ASSERT_TRUE returns from the function it stands in, so this helper must return void. A failure
// here ends only the helper: the calling test runs on with the failure recorded.
void set(MetadataElement& e, const std::string& k, const std::string& v) {
  auto r = set_element_attribute(e, text(k), text(v));
  ASSERT_TRUE(r) << k << "=" << v;
}

// Slot 1 is inside the range but holds null, and it must give the same error as -1 and 3, the
// indexes just outside 0 to 2. The message repeats the index as it was asked for.
TEST(jfr_types, metadata_string_lookups) {
  MetadataStrings strings{text("a"), nullptr, text("c")};
  // The first star opens the Result, the second the pointer to the string.
  EXPECT_EQ(**metadata_string(strings, 0), "a");
  EXPECT_EQ(**metadata_string(strings, 2), "c");
  for (std::int32_t bad : {-1, 1, 3}) {
    auto r = metadata_string(strings, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid string index in pool: " + std::to_string(bad));
  }
}

TEST(jfr_types, element_names_compare_exactly) {
  for (const char* name : {"metadata", "region", "class", "field", "annotation", "setting"}) {
    EXPECT_TRUE(new_metadata_element(name)) << name;
  }
  // These cover a difference in case, the empty name and a longer name that starts with a valid
  // one. "root" is refused too, so the tests make a root as a default MetadataElement and not by
  // name.
  for (const char* name : {"Class", "root", "", "classes"}) {
    auto r = new_metadata_element(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Invalid format");
  }
}

TEST(jfr_types, attribute_values) {
  // Whether a value is parsed depends on the element and the key together. "id" must be a signed
  // 64-bit number on a class but may be any text on a region; "class" is a number on a field or
  // annotation and free text on a setting. The limits are tested from both sides:
  // -9223372036854775808 fits, 9223372036854775808 is one too many, and a dimension of 2147483648
  // exceeds 32 bits. Unknown keys are accepted.
  struct Case {
    const char* element;
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"class", "id", "+5", true},
      {"class", "id", "-9223372036854775808", true},
      {"class", "id", "+", false},
      {"class", "id", "", false},
      {"class", "id", "9223372036854775808", false},
      {"class", "id", "1x", false},
      {"class", "id", " 1", false},
      {"class", "simpleType", "true", true},
      {"class", "simpleType", "1", false},
      {"class", "anything", "!!", true},
      {"field", "dimension", "-1", true},
      {"field", "dimension", "x1", false},
      {"field", "dimension", "2147483648", false},
      {"field", "constantPool", "TRUE", false},
      {"field", "constantPool", "", false},
      {"field", "class", "12", true},
      {"annotation", "class", "abc", false},
      {"annotation", "value", "abc", true},
      {"region", "id", "abc", true},
      {"setting", "class", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + c.key + "=" + c.value);
    auto e = element(c.element);
    auto r = set_element_attribute(e, text(c.key), text(c.value));
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "Invalid format");
    }
  }
  auto e = element("class");
  set(e, "id", "+5");
  EXPECT_EQ(e.id, 5);
}

// root -> metadata -> classes, with annotation types jdk.jfr.* at ids 900..
struct Tree {
  // Default-made, so it has no class list until build() attaches the metadata element.
  MetadataElement root;
  ClassIdNames names;
  // Made through the builder, which gives it a class list at once; tests push classes straight
  // into that list.
  MetadataElement metadata = element("metadata");

  Tree() {
    // An annotation carries only the id of its type, so these names are what lets the table
    // builder tell a Label from a Timespan.
    for (auto [id, name] : {std::pair{900, "jdk.jfr.Label"}, {901, "jdk.jfr.Description"},
                            {902, "jdk.jfr.Category"}, {903, "jdk.jfr.Experimental"},
                            {904, "jdk.jfr.Timespan"}, {905, "jdk.jfr.Timestamp"},
                            {906, "jdk.jfr.DataAmount"}, {907, "jdk.jfr.Unsigned"},
                            {908, "jdk.jfr.Frequency"}, {909, "jdk.jfr.MemoryAddress"},
                            {910, "jdk.jfr.Percentage"}, {911, "jdk.jfr.MemoryAmount"}}) {
      names[id] = text(name);
    }
  }
  // The type id is passed as decimal text because it goes through the same attribute parser as
  // real input.
  static MetadataElement annotation(int type, std::vector<std::pair<std::string, std::string>> attrs = {}) {
    auto a = element("annotation");
    set(a, "class", std::to_string(type));
    for (auto& [k, v] : attrs) set(a, k, v);
    return a;
  }
  // Moves out the metadata, the class list and the names, so call it once per Tree, after the last
  // class was added.
  Result<ClassTable> build() {
    attach_child_element(root, std::move(metadata));
    return build_class_table(std::move(root.classes), std::move(names));
  }
};

TEST(jfr_types, class_table_from_a_tree) {
  Tree t;
  auto klass = element("class");
  set(klass, "id", "300");
  set(klass, "name", "jdk.Test");
  set(klass, "superType", "jdk.jfr.Event");
  attach_child_element(klass, Tree::annotation(900, {{"value", "Test"}}));
  // The numbered values are taken from 0 up to the first gap: value-2 is absent, so value-3 is not
  // reached and two categories remain.
  attach_child_element(klass, Tree::annotation(902, {{"value-0", "A"}, {"value-1", "B"}, {"value-3", "D"}}));
  attach_child_element(klass, Tree::annotation(903));
  // Type 12345 has no entry in names, so its value must not disturb the label "Test".
  attach_child_element(klass, Tree::annotation(12345, {{"value", "ignored"}}));
  struct F {
    const char* name;
    std::vector<MetadataElement> annotations;
    const char* dimension;
  };
  // A null dimension leaves the attribute unset. Of the dimensions used below only "1" makes an
  // array; "0" and "-1" do not.
  auto field = [&](const char* name, std::vector<MetadataElement> annotations, const char* dimension = nullptr) {
    auto f = element("field");
    set(f, "name", name);
    set(f, "class", "101");
    if (dimension) set(f, "dimension", dimension);
    for (auto& a : annotations) attach_child_element(f, std::move(a));
    attach_child_element(klass, std::move(f));
  };
  field("ticks", {Tree::annotation(905, {{"value", "TICKS"}})});
  // Two annotations of one type add up: TICKS sets the tick kind and NANOSECONDS the unit, and
  // neither clears the other.
  field("span", {Tree::annotation(904, {{"value", "TICKS"}}), Tree::annotation(904, {{"value", "NANOSECONDS"}})});
  // A Timespan in a unit the builder does not map leaves both the unit and the tick kind at None.
  field("micros", {Tree::annotation(904, {{"value", "MICROSECONDS"}})});
  field("bits", {Tree::annotation(906, {{"value", "BITS"}}), Tree::annotation(907)}, "0");
  field("epoch", {Tree::annotation(905, {{"value", "MILLISECONDS_SINCE_EPOCH"}})}, "1");
  field("hz", {Tree::annotation(908), Tree::annotation(900, {{"value", "L"}}), Tree::annotation(900)}, "-1");
  auto setting = element("setting");
  // The label on the setting must stay there and not replace the one of the class.
  attach_child_element(setting, Tree::annotation(900, {{"value", "S"}}));
  attach_child_element(klass, std::move(setting));
  t.metadata.classes->push_back(std::move(klass));
  auto table = t.build();
  ASSERT_TRUE(table) << table.error().message();
  const JfrClass* c = class_by_id(*table, 300);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c->name, "jdk.Test");
  EXPECT_EQ(*c->super_type, "jdk.jfr.Event");
  EXPECT_EQ(*c->label, "Test");
  // Asserted and not just expected, since the next line indexes the vector.
  ASSERT_EQ(c->categories.size(), 2U);
  EXPECT_EQ(*c->categories[1], "B");
  EXPECT_TRUE(c->experimental);
  EXPECT_FALSE(c->simple_type);
  ASSERT_EQ(c->fields.size(), 6U);
  const auto& f = c->fields;
  EXPECT_EQ(f[0].tick_kind, JfrTickKind::TimestampTicks);
  EXPECT_EQ(f[0].unit, JfrUnit::None);
  EXPECT_EQ(f[1].tick_kind, JfrTickKind::DurationTicks);
  EXPECT_EQ(f[1].unit, JfrUnit::Nanoseconds);
  EXPECT_EQ(f[2].tick_kind, JfrTickKind::None);
  EXPECT_EQ(f[2].unit, JfrUnit::None);
  EXPECT_EQ(f[3].unit, JfrUnit::Bytes);
  EXPECT_TRUE(f[3].unsigned_);
  EXPECT_FALSE(f[3].array);
  EXPECT_EQ(f[4].unit, JfrUnit::EpochMilliseconds);
  EXPECT_TRUE(f[4].array);
  EXPECT_EQ(f[5].unit, JfrUnit::Hertz);
  EXPECT_EQ(f[5].label, nullptr);  // a later Label without a value clears it
  EXPECT_FALSE(f[5].array);
  EXPECT_EQ(f[0].class_id, 101);

  auto pos = field_position(*c, "epoch");
  ASSERT_TRUE(pos);
  // The first member is the index in declaration order: ticks, span, micros, bits, epoch gives 4.
  // Names compare with case, so "Epoch" finds nothing.
  EXPECT_EQ(pos->first, 4U);
  EXPECT_FALSE(field_position(*c, "Epoch"));
  EXPECT_EQ(class_by_id(*table, 301), nullptr);
}

TEST(jfr_types, class_table_edges) {
  {  // no metadata element
    MetadataElement root;
    // With no metadata attached the class list is absent, which gives an empty table and not an
    // error.
    auto table = build_class_table(std::move(root.classes), {});
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());
  }
  {  // same id twice: the later class; a class without an id sits under 0
    Tree t;
    for (const char* name : {"first", "second"}) {
      auto c = element("class");
      set(c, "id", "7");
      set(c, "name", name);
      t.metadata.classes->push_back(std::move(c));
    }
    auto c = element("class");
    set(c, "name", "no.id");
    t.metadata.classes->push_back(std::move(c));
    auto table = t.build();
    ASSERT_TRUE(table);
    EXPECT_EQ(*class_by_id(*table, 7)->name, "second");
    EXPECT_EQ(*class_by_id(*table, 0)->name, "no.id");
  }
  {  // a class without a name
    Tree t;
    // One nameless class fails the whole build, not only its own entry.
    auto c = element("class");
    set(c, "id", "7");
    t.metadata.classes->push_back(std::move(c));
    auto table = t.build();
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(), "Invalid format");
  }
  {  // a field without a name
    Tree t;
    auto c = element("class");
    set(c, "name", "x");
    // The class itself is valid here, so the failure can only come from its nameless field.
    attach_child_element(c, element("field"));
    t.metadata.classes->push_back(std::move(c));
    EXPECT_FALSE(t.build());
  }
}

TEST(jfr_types, attach_ignores_pairings_it_does_not_know) {
  MetadataElement root;
  attach_child_element(root, element("region"));
  EXPECT_FALSE(root.classes);
  auto region = element("region");
  attach_child_element(region, element("class"));
  auto klass = element("class");
  attach_child_element(klass, element("class"));
  EXPECT_TRUE(klass.fields.empty());
  EXPECT_TRUE(klass.annotations.empty());
  // A second metadata element replaces the first's classes.
  auto m1 = element("metadata");
  // The class has no name, which is harmless because no table is built from it. It only makes the
  // first list non-empty, so that the replacement can be seen.
  m1.classes->push_back(element("class"));
  attach_child_element(root, std::move(m1));
  attach_child_element(root, element("metadata"));
  // The list is present but empty, unlike the absent list checked after attaching the region.
  ASSERT_TRUE(root.classes);
  EXPECT_TRUE(root.classes->empty());
}

TEST(jfr_types, insert_class_replaces) {
  ClassTable table;
  JfrClass a;
  a.name = text("a");
  insert_class(table, 3, a);
  JfrClass b;
  b.name = text("b");
  insert_class(table, 3, b);
  EXPECT_EQ(table.size(), 1U);
  EXPECT_EQ(*class_by_id(table, 3)->name, "b");
}

}  // namespace
}  // namespace lumetra::injector::jfr
