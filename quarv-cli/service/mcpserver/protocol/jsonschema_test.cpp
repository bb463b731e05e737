/*
 * Runs small schemas against small values and looks for a fragment in the violation text, which
 * makes the wording of the messages part of what is tested. A table of cases covers keywords,
 * references and $id lookup through one shared test body. Separate tests cover schemas refused at
 * compile time, a reference cycle and the filling in of defaults.
 */
#include "quarv-cli/service/mcpserver/protocol/jsonschema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::mcpproto::jsonschema {
namespace {

using ::testing::HasSubstr;

// One row of the table. name becomes part of the generated test's name, so it must be unique and
// hold only letters, digits and underscores.
struct Case {
  const char* name;
  const char* schema;
  const char* instance;
  const char* error;  // empty: conforms; else a part of the violation text
};

class Keywords : public ::testing::TestWithParam<Case> {};

TEST_P(Keywords, ConformOrReportTheViolation) {
  const Case& c = GetParam();
  auto s = Schema::Compile(Json::parse(c.schema));
  // The streamed text is evaluated only when the assertion fails, so error() is not called for a
  // good schema.
  ASSERT_TRUE(s.ok()) << s.error()->Text();
  Error err = (*s)->Validate(Json::parse(c.instance));
  if (std::string(c.error).empty()) {
    // err is null when this passes; err->Text() runs only on failure, when err is set.
    EXPECT_EQ(err, nullptr) << err->Text();
  } else {
    // ASSERT and not EXPECT: the next line dereferences err, so a null has to end the test here.
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(err->Text(), HasSubstr(c.error));
  }
}

// In ref_through_id the inner $id makes urn:x a resource of its own, so the pointer /$defs/p
// starts at that node and not at the document's root; the second item, {}, lacks "m", which gives
// the path /e/c/1. In enum_bad the quotes belong to the expected text, because values are printed
// as JSON.
INSTANTIATE_TEST_SUITE_P(
    Table, Keywords,
    ::testing::Values(
        Case{"type_ok", R"({"type":"string"})", R"("x")", ""},
        Case{"type_bad", R"({"type":"string"})", "5", "validating root: type: integer should be string"},
        Case{"type_list", R"({"type":["string","null"]})", "null", ""},
        Case{"integer_float", R"({"type":"integer"})", "2.0", ""},
        Case{"integer_fraction", R"({"type":"integer"})", "2.5", "type: number should be integer"},
        Case{"number_accepts_integer", R"({"type":"number"})", "2", ""},
        Case{"enum_ok", R"({"enum":["a","b"]})", R"("b")", ""},
        Case{"enum_bad", R"({"enum":["a","b"]})", R"("")", "enum: \"\" should be one of [\"a\",\"b\"]"},
        Case{"enum_nested_value", R"({"enum":["a"]})", R"([[[1]]])", "enum: array of 1 should be one of"},
        Case{"const_bad", R"({"const":3})", "4", "const"},
        Case{"minimum", R"({"minimum":1})", "0", "minimum"},
        Case{"maximum", R"({"maximum":1})", "2", "maximum"},
        Case{"pattern_ok", R"({"pattern":"^a+$"})", R"("aaa")", ""},
        Case{"pattern_bad", R"({"pattern":"^a+$"})", R"("ab")", "pattern"},
        Case{"items", R"({"type":"array","items":{"type":"string"}})", R"(["a",1])", "validating /1: type"},
        Case{"unique_items", R"({"uniqueItems":true})", "[1,2,1.0]", "uniqueItems"},
        Case{"min_items", R"({"minItems":2})", "[1]", "minItems"},
        Case{"min_properties", R"({"minProperties":1})", "{}", "minProperties"},
        Case{"required", R"({"required":["a","b"]})", R"({"a":1})", "missing properties: [\"b\"]"},
        Case{"properties", R"({"properties":{"a":{"type":"boolean"}}})", R"({"a":"x"})", "validating /a: type"},
        Case{"additional_false", R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})",
             "additionalProperties"},
        Case{"additional_schema", R"({"additionalProperties":{"type":"string"}})", R"({"k":1})", "validating /k"},
        Case{"any_of_ok", R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "null", ""},
        Case{"any_of_bad", R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1", "anyOf"},
        Case{"one_of_two", R"({"oneOf":[{"type":"number"},{"minimum":0}]})", "3", "2 subschemas matched"},
        Case{"one_of_one", R"({"oneOf":[{"type":"number"},{"type":"string"}]})", "3", ""},
        Case{"not", R"({"not":{"type":"null"}})", "null", "not"},
        Case{"local_ref", R"({"$defs":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/s"}}})",
             R"({"a":2})", "validating /a: type"},
        Case{"ref_through_id",
             R"({"properties":{"e":{"$id":"urn:x","type":"object","properties":{"c":{"type":"array",
               "items":{"$ref":"urn:x#/$defs/p"}}},"$defs":{"p":{"required":["m"]}}}}})",
             R"({"e":{"c":[{"m":1},{}]}})", "validating /e/c/1: required"},
        Case{"recursive_ok",
             R"({"$id":"urn:t","properties":{"c":{"items":{"$ref":"urn:t"}}},"required":["m"]})",
             R"({"m":1,"c":[{"m":2,"c":[{"m":3}]}]})", ""},
        Case{"false_schema", R"({"properties":{"a":false}})", R"({"a":1})", "validating /a: false"},
        Case{"annotations_ignored", R"({"description":"d","title":"t","default":1})", "\"x\"", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Compile, RefusesDanglingReferencesAndNonSchemas) {
  // The first reference points at a missing place in the document, the second at a resource that
  // no $id declares, and the third input is a number.
  EXPECT_FALSE(Schema::Compile(Json::parse(R"({"$ref":"#/$defs/none"})")).ok());
  EXPECT_FALSE(Schema::Compile(Json::parse(R"({"items":{"$ref":"urn:elsewhere#/x"}})")).ok());
  EXPECT_FALSE(Schema::Compile(Json::parse("3")).ok());
  EXPECT_TRUE(Schema::Compile(Json::parse("true")).ok());
}

TEST(Validate, ASelfReferenceWithoutProgressEndsInsteadOfRecursingForever) {
  // The definition refers to itself, so each step checks the same value at the same path and only
  // the depth limit ends it. Compile accepts the cycle because the target exists.
  auto s = Schema::Compile(Json::parse(R"({"$defs":{"a":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})"));
  ASSERT_TRUE(s.ok());
  Error err = (*s)->Validate(Json(1));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("too deep"));
}

TEST(ApplyDefaults, FillsMissingPropertiesOnlyAndDescendsIntoObjects) {
  auto s = Schema::Compile(Json::parse(R"({"type":"object","properties":{
      "timeout":{"type":"integer","default":10},
      "name":{"type":"string","default":"x"},
      "opts":{"type":"object","properties":{"depth":{"default":3}}}}})"));
  ASSERT_TRUE(s.ok());
  Json args = Json::parse(R"({"name":"given","opts":{}})");
  ApplyDefaults(**s, args);
  // The order of the keys matters, as ordered_json compares members in sequence: timeout was
  // missing, so it is appended after the given ones. opts is present and therefore entered, which
  // adds depth.
  EXPECT_EQ(args, Json::parse(R"({"name":"given","opts":{"depth":3},"timeout":10})"));
  Json not_object = Json(5);
  ApplyDefaults(**s, not_object);
  EXPECT_EQ(not_object, Json(5));
}

}  // namespace
}  // namespace lumetra::mcpproto::jsonschema
