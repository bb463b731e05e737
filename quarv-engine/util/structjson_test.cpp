/*
 * Checks the conversions in both directions, including the treatment of null and the wording of
 * the errors.
 */
#include "quarv-engine/util/structjson.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

// The input has "z" before "a" and the output has them sorted. Whole numbers are held as doubles
// yet print without a decimal point, and "<" comes back as an escape.
TEST(StructJSONTest, RoundTripSortsMembersAndNumbersAreFloats) {
  auto s = UnmarshalJSONToStruct(R"({"z":1,"a":{"list":[true,null,"x<y",2.5]},"n":-3})");
  ASSERT_TRUE(s.ok()) << errors::TextOf(s.error());
  EXPECT_EQ(s->fields().at("z").number_value(), 1.0);
  EXPECT_EQ(s->fields().at("n").number_value(), -3.0);
  auto out = MarshalStructToJSON(&*s);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"a":{"list":[true,null,"x\u003cy",2.5]},"n":-3,"z":1})");
}

TEST(StructJSONTest, NullAndNone) {
  auto s = UnmarshalJSONToStruct("null");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->fields_size(), 0);
  auto none = MarshalStructToJSON(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "{}");
}

TEST(StructJSONTest, Failures) {
  // Valid JSON that is no object and text that is no JSON must both give the same prefix; rfind
  // limited to position 0 tests only the start of the message.
  for (const char* text : {"[1]", "42", "{", ""}) {
    auto s = UnmarshalJSONToStruct(text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error()->Text().rfind("failed to unmarshal JSON to map: ", 0), 0u) << s.error()->Text();
  }
  google::protobuf::Struct bad;
  (*bad.mutable_fields())["x"].set_number_value(std::nan(""));
  auto out = MarshalStructToJSON(&bad);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error()->Text(), "failed to marshal structpb.Struct to JSON: json: unsupported value: NaN");
}

}  // namespace
}  // namespace lumetra::util
