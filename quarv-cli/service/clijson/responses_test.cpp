/*
 * Pins the printed JSON of the response forms by building protocol messages in memory, converting
 * them and comparing the serialised text, so member order, dropped members and nulls all count.
 * Where an error is involved, the expected tree is made from the original error, while the actual
 * one for validations, deletions and renders has gone through an error chain; equality shows that
 * the chain loses nothing the tree prints. The last test checks that the forms arrive under "data"
 * in the envelope.
 */
#include "quarv-cli/service/clijson/responses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <sstream>

#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::clijson {
namespace {

using ::testing::HasSubstr;

// A serialisation failure is recorded and gives "", so the caller's comparison goes on and reports
// its own mismatch.
std::string Text(const util::OrderedJSON& j) {
  auto s = util::SerializeJSON(j);
  EXPECT_TRUE(s.ok()) << errors::TextOf(s.error());
  return s.ok() ? *s : "";
}

template <typename T>
std::string Write(const T& value) {
  return Text(util::ToJSONValue(value));
}

// A catalogue message as the daemon sends it inside a response.
Error SentMessage() {
  return message::WithMetadata(message::New("engine.target.config.INVALID_HOST_FORMAT"),
                               {{"hostAddress", "-bad"}, {"jumpNode", "u@-bad"}});
}

// Needs an error for which a chain is built, because the result is dereferenced at once.
quarv::ErrorChain ChainOf(const Error& err) { return *message::BuildErrorChain(err); }

// The error tree the envelope writes for `err`.
std::string TreeText(const Error& err) { return Text(message::ToJSON(*BuildErrorTree(err))); }

TEST(CliResponseJSON, TargetTest) {
  EXPECT_EQ(Write(TestTargetResponseJSON{TestTargetResponseToJSON(quarv::CONNECTION_STATUS_OK, nullptr)}),
            R"({"connection":{"status":0,"error":null}})");

  Error failed = SentMessage();
  auto conn = TestTargetResponseToJSON(quarv::CONNECTION_STATUS_ERROR, failed);
  EXPECT_EQ(Write(conn), R"({"status":1,"error":)" + TreeText(failed) + "}");
  // TreeText comes from the same tree builder as the actual text, so the comparison above would
  // hold even if both lacked the code or metadata. These two checks name them literally.
  EXPECT_THAT(Write(conn), HasSubstr(R"("message_code":"engine.target.config.INVALID_HOST_FORMAT")"));
  EXPECT_THAT(Write(conn), HasSubstr(R"("hostAddress":"-bad")"));
}

TEST(CliResponseJSON, ParameterValidation) {
  EXPECT_FALSE(ValidateParamsResponseToJSON(nullptr).has_value());
  // An absent response stays distinct in the struct but prints just like one without messages.
  EXPECT_EQ(Write(ValidateParamsResponseJSON{ValidateParamsResponseToJSON(nullptr)}), "{}");

  quarv::RecipeValidateParametersResponse resp;
  auto* bad = resp.add_messages();
  bad->set_parameter_id("frequency");
  Error why = message::WithMetadata(message::New("engine.common.INVALID_PORT_FORMAT"),
                                    {{"portNum", "0"}, {"jumpNode", "x"}});
  *bad->mutable_message() = ChainOf(why);
  // An empty result must keep its place in the list and print as {}, so that entries still line up
  // with the results received.
  resp.add_messages();  // no id, no message

  auto list = ValidateParamsResponseToJSON(&resp);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(Write(ValidateParamsResponseJSON{list}),
            R"({"messages":[{"parameter_id":"frequency","message":)" + TreeText(why) + R"(},{}]})");

  quarv::RecipeValidateParametersResponse none;
  EXPECT_EQ(Write(ValidateParamsResponseJSON{ValidateParamsResponseToJSON(&none)}), "{}");
}

TEST(CliResponseJSON, RunDeletion) {
  // Unlike the validation list, an absent list of statuses is printed as null, and an empty one
  // further down as [].
  EXPECT_EQ(Write(RunDeletionStatusesJSON{DeleteRunsResponseToJSON(nullptr)}), R"({"statuses":null})");

  quarv::DeleteRunsResponse resp;
  resp.add_statuses()->set_id("run-a");
  auto* busy = resp.add_statuses();
  busy->set_id("run-b");
  Error why = message::WithMetadata(message::New("engine.run.BUSY"), {{"runID", "run-b"}});
  *busy->mutable_error() = ChainOf(why);
  EXPECT_EQ(Write(RunDeletionStatusesJSON{DeleteRunsResponseToJSON(&resp)}),
            R"({"statuses":[{"id":"run-a","error":null},{"id":"run-b","error":)" + TreeText(why) + "}]}");

  quarv::DeleteRunsResponse empty;
  EXPECT_EQ(Write(RunDeletionStatusesJSON{DeleteRunsResponseToJSON(&empty)}), R"({"statuses":[]})");
}

TEST(CliResponseJSON, PreparedRender) {
  quarv::PrepareRenderResponse resp;
  auto* renderer = resp.add_renderers();
  renderer->set_renderer("flame");
  // Filled as title, depth, list, opts but expected as depth, list, opts, title, which shows that
  // map keys are sorted.
  auto& fields = *renderer->mutable_config()->mutable_fields();
  fields["title"].set_string_value("x");
  fields["depth"].set_number_value(3);
  fields["list"].mutable_list_value()->add_values()->set_bool_value(true);
  (*fields["opts"].mutable_struct_value()->mutable_fields())["a"].set_null_value(google::protobuf::NULL_VALUE);
  renderer->mutable_id()->set_value("r1");
  // With neither config nor id set, just the renderer name may appear.
  resp.add_renderers()->set_renderer("bare");

  auto* vis = resp.add_visualizations();
  vis->mutable_id()->set_value("v1");
  vis->set_type("table");
  vis->set_title("");  // present although empty
  (*vis->mutable_parameter_bindings())["k"] = "v";

  // "b" is filled before "a" on purpose; the expected text has "a" first.
  auto& params = *resp.mutable_render_parameters();
  auto& b = params["b"];
  b.mutable_value()->set_string_value("x");
  b.mutable_default_value()->set_number_value(1);
  b.add_options("x");
  b.add_options("y");
  // Calling mutable_value marks the value as present without choosing a kind, so the member
  // appears with a null oneof: {"value":{"Kind":null}}.
  params["a"].mutable_value();  // a value with nothing chosen

  Error warning = message::New("engine.run.DOES_NOT_EXIST");
  *resp.mutable_compatibilitywarning() = ChainOf(warning);

  EXPECT_EQ(Write(PrepareRenderResponseToJSON(&resp)),
            R"({"renderers":[{"renderer":"flame","config":{"fields":{)"
            R"("depth":{"Kind":{"NumberValue":3}},)"
            R"("list":{"Kind":{"ListValue":{"values":[{"Kind":{"BoolValue":true}}]}}},)"
            R"("opts":{"Kind":{"StructValue":{"fields":{"a":{"Kind":{"NullValue":0}}}}}},)"
            R"("title":{"Kind":{"StringValue":"x"}}}},"id":{"value":"r1"}},{"renderer":"bare"}],)"
            R"("visualizations":[{"id":{"value":"v1"},"type":"table","title":"","parameter_bindings":{"k":"v"}}],)"
            R"("render_parameters":{"a":{"value":{"Kind":null}},)"
            R"("b":{"value":{"Kind":{"StringValue":"x"}},"default_value":{"Kind":{"NumberValue":1}},"options":["x","y"]}},)"
            R"("compatibilityWarning":)" +
                TreeText(warning) + "}");

  // A null response and an empty one share the form {}.
  EXPECT_EQ(Write(PrepareRenderResponseToJSON(nullptr)), "{}");
  quarv::PrepareRenderResponse empty;
  EXPECT_EQ(Write(PrepareRenderResponseToJSON(&empty)), "{}");
}

TEST(CliResponseJSON, RecordFormOfScalarKinds) {
  google::protobuf::FloatValue f;
  // Fails if the float is merely widened to a double, which would print as 0.10000000149011612.
  f.set_value(0.1f);
  EXPECT_EQ(Text(ProtoRecordJSON(f)), R"({"value":0.1})");
  google::protobuf::BytesValue bytes;
  // Three bytes fill a group exactly, so no padding appears, and the final "/" is the last
  // character of the alphabet.
  bytes.set_value("hi?");
  EXPECT_EQ(Text(ProtoRecordJSON(bytes)), R"({"value":"aGk/"})");
  // Two bytes leave one place to pad, hence the single "=".
  bytes.set_value("ab");
  EXPECT_EQ(Text(ProtoRecordJSON(bytes)), R"({"value":"YWI="})");
  google::protobuf::Int64Value zero;
  EXPECT_EQ(Text(ProtoRecordJSON(zero)), "{}");
  google::protobuf::UInt64Value big;
  // The largest 64-bit value, 2^64 - 1, fits neither a signed integer nor a double exactly, so its
  // digits survive just when it is stored as unsigned.
  big.set_value(18446744073709551615ull);
  EXPECT_EQ(Text(ProtoRecordJSON(big)), R"({"value":18446744073709551615})");
  quarv::TargetTestConnection conn;  // enum 0 and no chain: nothing to write
  EXPECT_EQ(Text(ProtoRecordJSON(conn)), "{}");
  // Enumerations print as numbers, and a value other than zero is enough for the member to appear.
  conn.set_status(quarv::CONNECTION_STATUS_ERROR);
  EXPECT_EQ(Text(ProtoRecordJSON(conn)), R"({"status":1})");
}

TEST(CliResponseJSON, CapitalisedNames) {
  // The cases cover separators before lower case letters, a leading "_", a doubled "_", digits in
  // front of a letter, and an inner capital that must be kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kind", "Kind"},          {"number_value", "NumberValue"}, {"struct_value", "StructValue"},
      {"a_b_c", "ABC"},          {"abc1def", "Abc1Def"},          {"x2_y", "X2Y"},
      {"_private", "XPrivate"},  {"foo__bar", "Foo_Bar"},         {"sub_message", "SubMessage"},
      {"specificWorkload", "SpecificWorkload"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CapitalisedProtoName(in), want) << in;
}

TEST(CliResponseJSON, EnvelopeCarriesTheForms) {
  std::ostringstream out;
  ASSERT_EQ(MarshalJSONCLIResponse(EmptyStruct{}, out), nullptr);
  // Matching a fragment leaves the rest of the envelope out of this test; "grpc_info" after the
  // data shows where the empty object ends.
  EXPECT_THAT(out.str(), HasSubstr(R"("data":{},"grpc_info")"));
  // Empties the stream, so the next check cannot match text from the first envelope.
  out.str("");
  ASSERT_EQ(MarshalJSONCLIResponse(
                TestTargetResponseJSON{TestTargetResponseToJSON(quarv::CONNECTION_STATUS_OK, nullptr)}, out),
            nullptr);
  EXPECT_THAT(out.str(), HasSubstr(R"("data":{"connection":{"status":0,"error":null}})"));
}

}  // namespace
}  // namespace lumetra::clijson
