/*
 * Prints envelopes, error trees and plain failures into string streams and checks them either byte
 * for byte or by parsing the line back into ordered JSON. Errors come in the forms a command can
 * meet: plain, catalogue messages made locally, messages passed through a gRPC status and back,
 * and wraps and joins of these. HandleCLIError picks its form from the process-wide configuration,
 * so the tests that call it hold a JSONMode for their scope. The other tests pass their errors
 * straight to the printing or tree functions and do not depend on that setting.
 */
#include "quarv-cli/service/clijson/clijson.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "api/errorsproto/errors.pb.h"
#include "api/rpc/rpc.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::clijson {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// JSON output switched on for the scope of a test.
struct JSONMode {
  // Resets before setting the default, so that a value set earlier in the process does not decide
  // what JSONOutputRequested answers.
  explicit JSONMode(bool on) {
    configstore::Global().Reset();
    configstore::Global().SetDefault("json", on);
  }
  // Runs also when a failed ASSERT returns early from the test, so the chosen mode does not reach
  // the next one.
  ~JSONMode() { configstore::Global().Reset(); }
};

::errors::ErrorMessage Detail(const std::string& s) {
  ::errors::ErrorMessage m;
  m.set_message(s);
  return m;
}

// A catalogue message as the command line receives it from the daemon.
Error ReceivedMessage() {
  // The provided port 0 lies just below the minimum of 1; the tests look for these values again in
  // the explanation and the metadata.
  auto m = message::WithMetadata(message::New("cli.cmd.validation.INVALID_PORT_RANGE"),
                                 {{"name", "server"}, {"min", "1"}, {"max", "65535"}, {"provided", "0"}});
  // The trip to a gRPC status and back gives the error the form it has after crossing the wire,
  // which must still be recognised as a catalogue message.
  return message::FromGRPCStatus(message::ToGRPCStatus(m));
}

TEST(Envelope, SuccessHasAnEmptyErrorTreeAndOK) {
  std::ostringstream out;
  ASSERT_EQ(MarshalJSONCLIResponse(true, out), nullptr);
  // Compared as a whole, which fixes the key order, the null metadata and the closing line break.
  // Without an error the tree is a default payload, so its keys are all there with empty texts.
  EXPECT_EQ(out.str(),
            "{\"code\":\"0\",\"error\":{\"message_code\":\"\",\"severity\":\"\",\"message\":\"\",\"explanation\":\"\","
            "\"advice\":\"\",\"locale\":\"\",\"metadata\":null},\"data\":true,\"grpc_info\":{\"grpc_code\":\"OK\","
            "\"grpc_message\":\"\"}}\n");
}

TEST(Envelope, DataFollowsTheEngineConventions) {
  std::ostringstream out;
  // The map sorts its keys, so `a` is printed before `b` although `b` is given first.
  std::map<std::string, std::string> data = {{"b", "<x&y>"}, {"a", "1"}};
  ASSERT_EQ(MarshalJSONCLIResponse(data, out), nullptr);
  EXPECT_THAT(out.str(), HasSubstr("\"data\":{\"a\":\"1\",\"b\":\"\\u003cx\\u0026y\\u003e\"}"));
  {
    // The only line break is the one that ends the envelope; a reader can take one line as one
    // result.
    std::string s = out.str();
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  }
}

TEST(Envelope, MessagePassedUnchangedCarriesItsStatus) {
  std::ostringstream out;
  ASSERT_EQ(MarshalJSONCLIResponseWithErrorAndSeverity(Json::object(), out, ReceivedMessage(), ""), nullptr);
  Json j = Json::parse(out.str());
  EXPECT_EQ(j["code"], "-1");
  EXPECT_EQ(j["error"]["message_code"], "cli.cmd.validation.INVALID_PORT_RANGE");
  EXPECT_EQ(j["error"]["severity"], "Error");
  EXPECT_EQ(j["error"]["message"], "Invalid port value.");
  EXPECT_THAT(j["error"]["explanation"].get<std::string>(), HasSubstr("`0` for the `server` flag"));
  EXPECT_EQ(j["error"]["metadata"]["provided"], "0");
  EXPECT_EQ(j["data"], Json::object());
  EXPECT_EQ(j["grpc_info"]["grpc_code"], "FailedPrecondition");
  // For a catalogue message the status message is its code, not the readable sentence shown under
  // `error`.
  EXPECT_EQ(j["grpc_info"]["grpc_message"], "cli.cmd.validation.INVALID_PORT_RANGE");
  // The ordered JSON type keeps the keys as they stood in the text. With the sorting
  // nlohmann::json this list would be alphabetical and say nothing about the printed order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "error", "data", "grpc_info"}));
}

TEST(Envelope, WrappedMessageKeepsTreeAndStatusAndSeverityCanBeOverridden) {
  std::ostringstream out;
  // The wrapper is itself no catalogue message, so StatusOfFailure has to find the status below
  // it. Its text differs from that of its cause, so it also keeps a node of its own in the tree.
  Error wrapped = errors::Wrap("while starting", ReceivedMessage());
  ASSERT_EQ(MarshalJSONCLIResponseWithErrorAndSeverity(Json::object(), out, wrapped, "Warning"), nullptr);
  Json j = Json::parse(out.str());
  EXPECT_EQ(j["grpc_info"]["grpc_code"], "FailedPrecondition");
  EXPECT_EQ(j["grpc_info"]["grpc_message"], "cli.cmd.validation.INVALID_PORT_RANGE");
  // The override reaches the top node alone: the wrapper reads Warning while the message below it
  // still reads Error.
  EXPECT_EQ(j["error"]["severity"], "Warning");
  EXPECT_EQ(j["error"]["message"], wrapped->Text());
  ASSERT_EQ(j["error"]["children"].size(), 1u);
  EXPECT_EQ(j["error"]["children"][0]["message_code"], "cli.cmd.validation.INVALID_PORT_RANGE");
  EXPECT_EQ(j["error"]["children"][0]["severity"], "Error");
}

// However a failure is wrapped on its way to the output, the envelope
// carries its status, never OK; a failure that carries none stays OK.
TEST(Envelope, FailureStatusSurvivesEveryWrapping) {
  // This message never crosses the wire. Its expected code is read from the message itself, so the
  // case does not repeat what the catalogue says.
  const Error local = message::New("cli.cmd.validation.INVALID_PORT_RANGE");
  struct Case {
    const char* name;
    Error err;
    std::string code;
  };
  // In the joined case the plain error stands first, so finding the status means looking past a
  // cause that has none.
  const Case cases[] = {
      {"message", ReceivedMessage(), "FailedPrecondition"},
      {"wrapped once", errors::Wrap("while starting", ReceivedMessage()), "FailedPrecondition"},
      {"wrapped twice", errors::Wrap("outer", errors::Wrap("inner", ReceivedMessage())), "FailedPrecondition"},
      {"joined", errors::Join({errors::New("first"), ReceivedMessage()}), "FailedPrecondition"},
      {"local message wrapped", errors::Wrap("while checking", local), message::IsMessage(local)->GRPCCode()},
      {"plain error", errors::New("plain"), "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    ASSERT_EQ(MarshalJSONCLIResponseWithErrorAndSeverity(Json::object(), out, c.err, ""), nullptr);
    Json j = Json::parse(out.str());
    // The envelope's own code is "-1" for each failure, even for the plain error whose grpc_code
    // stays OK; only this field tells that failure from a success.
    EXPECT_EQ(j["code"], "-1");
    EXPECT_EQ(j["grpc_info"]["grpc_code"], c.code);
  }
}

TEST(Envelope, ValueThatCannotBeWrittenPrintsNothing) {
  std::ostringstream out;
  // NaN has no JSON form. The data is turned into text before the first byte is written, so the
  // failure leaves the stream empty instead of holding half an envelope.
  Error err = MarshalJSONCLIResponse(std::nan(""), out);
  auto m = message::IsMessage(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Code(), "cli.cmd.common.JSON_MARSHAL_FAILED");
  // The marshalling error keeps the underlying reason as its cause.
  EXPECT_NE(m->Unwrap(), nullptr);
  EXPECT_EQ(out.str(), "");
}

TEST(Envelope, DataGivenAsTextInPiecesPrintsAsTheValueWould) {
  const Json data = Json::parse(R"({"rows":[{"a":"<x>","b":1.5}],"n":null})");
  // The null error covers the success form, where the severity "Warning" has no effect because it
  // is applied only to the tree of an error.
  for (const Error& err : {Error(), ReceivedMessage(), errors::Wrap("while starting", ReceivedMessage())}) {
    std::ostringstream want;
    ASSERT_EQ(MarshalJSONCLIResponseValue(data, want, err, "Warning"), nullptr);
    std::ostringstream got;
    const std::vector<std::string_view> pieces = {R"({"rows":[)", "", R"({"a":"\u003cx\u003e","b":1.5})", R"(],"n":null})"};
    ASSERT_EQ(MarshalJSONCLIResponseText(pieces, got, err, "Warning"), nullptr);
    EXPECT_EQ(got.str(), want.str());
  }
}

TEST(ErrorTree, StatusErrorsShowTheirDetailsAndMessage) {
  auto a = Detail("disk full");
  auto b = Detail("retry later");
  struct Case {
    Error err;
    std::string text;
  };
  // The text is the details, then " \n- gRPC Message: " and the message. With no details the first
  // part is "- ", which is why two spaces precede the line break in the first case.
  std::vector<Case> cases = {
      {rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "down"), "-  \n- gRPC Message: down"},
      {rpc::NewStatusWithDetails(grpc::StatusCode::INTERNAL, "broken", {&a, &b}),
       "- disk full\n- retry later \n- gRPC Message: broken"},
      {errors::New("plain words"), "plain words"},
  };
  for (const auto& c : cases) {
    auto tree = BuildErrorTree(c.err);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->Message, c.text);
    EXPECT_EQ(tree->Severity, "Error");
    EXPECT_FALSE(tree->Meta.has_value());
  }
  EXPECT_FALSE(BuildErrorTree(nullptr).has_value());
}

// Every message_code of the tree, depth first, "" for a node that is none.
void Codes(const message::ErrorPayload& p, std::vector<std::string>& out, int depth = 0) {
  // The number of leading > signs is the depth, so ">>engine.run.DOES_NOT_EXIST" sits two levels
  // below the top and a bare ">" is a child without a code.
  out.push_back(std::string(static_cast<size_t>(depth), '>') + p.Code);
  for (const auto& c : p.Children) Codes(c, out, depth + 1);
}

TEST(ErrorTree, NodesThatOnlyRepeatWhatTheyWrapAreLeftOut) {
  // Without a cause the message is a leaf of the tree.
  auto msg = [](const char* key, Error cause = nullptr) { return Error(message::WithCause(message::New(key), cause)); };
  const Error cancelled = msg("engine.common.USER_CANCELED");
  const Error full = msg("engine.run.DOES_NOT_EXIST");
  struct Case {
    const char* what;
    Error err;
    std::vector<std::string> codes;
  };
  // A join's text is just its causes' texts, so its causes move up into its place. At the top this
  // works only when one node is left; two causes need a common root, so there the join stays with
  // the code "". A wrapper with its own words stays at any level, also after the trip over the
  // wire.
  const std::vector<Case> cases = {
      {"a join of one message", errors::Join({cancelled}), {"engine.common.USER_CANCELED"}},
      {"joins of joins", errors::Join({errors::Join({errors::Join({cancelled})})}), {"engine.common.USER_CANCELED"}},
      {"a message caused by a joined pair",
       msg("common.UNKNOWN_ERROR", errors::Join({cancelled, full})),
       {"common.UNKNOWN_ERROR", ">engine.common.USER_CANCELED", ">engine.run.DOES_NOT_EXIST"}},
      {"a top join of two keeps its node", errors::Join({cancelled, full}),
       {"", ">engine.common.USER_CANCELED", ">engine.run.DOES_NOT_EXIST"}},
      {"a wrapper with words of its own stays", errors::Wrap("while starting", cancelled),
       {"", ">engine.common.USER_CANCELED"}},
      {"the same through the daemon's wire",
       message::FromGRPCStatus(message::ToGRPCStatus(message::IsMessage(
           msg("common.UNKNOWN_ERROR", errors::Join({errors::Join({cancelled}), errors::Wrap("disk", full)}))))),
       {"common.UNKNOWN_ERROR", ">engine.common.USER_CANCELED", ">", ">>engine.run.DOES_NOT_EXIST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tree = BuildErrorTree(c.err);
    ASSERT_TRUE(tree.has_value());
    std::vector<std::string> codes;
    Codes(*tree, codes);
    EXPECT_EQ(codes, c.codes) << message::ToJSON(*tree).dump();
  }
  // The top node is the message itself: its severity is the envelope's.
  JSONMode json(true);
  std::ostringstream out;
  HandleCLIError(out, errors::Join({cancelled}));
  Json j = Json::parse(out.str());
  EXPECT_EQ(j["error"]["message_code"], "engine.common.USER_CANCELED");
  // HandleCLIError passes an empty severity, so the message's own Info is kept.
  EXPECT_EQ(j["error"]["severity"], "Info");
  // A leaf has no `children` key at all, rather than an empty array.
  EXPECT_FALSE(j["error"].contains("children")) << out.str();
}

TEST(ErrorTree, ExtractGRPCMessage) {
  // Gives the bare status message, without the details and the label that the tree puts around it.
  EXPECT_EQ(ExtractGRPCMessage(rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "down")), "down");
  EXPECT_EQ(ExtractGRPCMessage(errors::New("plain")), "plain");
}

TEST(HandleCLIError, MarkerPrintsNothingInEitherMode) {
  for (bool json : {false, true}) {
    JSONMode mode(json);
    // The third error is a separate object that merely shares the marker's text;
    // IsCLIErrorAlreadyHandled accepts it by comparing texts.
    for (const Error& err : {ErrCLIErrorAlreadyHandled(), errors::Wrap("outer", ErrCLIErrorAlreadyHandled()),
                             errors::New("CLI error already handled")}) {
      std::ostringstream out;
      HandleCLIError(out, err);
      EXPECT_EQ(out.str(), "") << json << " " << err->Text();
    }
  }
}

TEST(HandleCLIError, JSONModePrintsOneEnvelopeWithEmptyData) {
  JSONMode mode(true);
  std::ostringstream out;
  HandleCLIError(out, errors::New("boom"));
  Json j = Json::parse(out.str());
  EXPECT_EQ(j["code"], "-1");
  EXPECT_EQ(j["data"], Json::object());
  EXPECT_EQ(j["error"]["message"], "boom");
  {
    std::string s = out.str();
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  }
}

TEST(HandleCLIError, PlainTextForms) {
  JSONMode mode(false);
  struct Case {
    Error err;
    int indent;
    std::string text;
  };
  Error port = message::WithMetadata(message::New("cli.cmd.validation.INVALID_PORT_RANGE"),
                                     {{"name", "--server-port"}, {"min", "1"}, {"max", "65535"}, {"provided", "0"}});
  // The indent is a number of leading spaces. In the wrapped case only the message found inside is
  // printed, and the word "outer" does not appear.
  std::vector<Case> cases = {
      {errors::New("not in the catalogue"), 0, "not in the catalogue\n"},
      {errors::New("not in the catalogue"), 2, "  not in the catalogue\n"},
      {port, 0,
       "[Error]: Invalid port value.\n"
       "[Explanation]: The value `0` for the `--server-port` flag is invalid. The port number must be a valid TCP "
       "port between `1` and `65535`.\n"
       "[Advice]: Ensure the provided port number is valid and retry.\n"
       "[Code]: cli.cmd.validation.INVALID_PORT_RANGE\n"},
      {errors::Wrap("outer", message::WithMetadata(message::New("cli.cmd.daemon.stop.NO_RESPONSIVE_DAEMON"),
                                                   {{"serverAddress", "127.0.0.1:9"}})),
       4, "    [Info]: No responsive Orvane Lumetra daemon was found at `127.0.0.1:9`.\n"},
      {message::New("cli.cmd.made.UP_KEY"), 0, ""},  // filled below
  };
  // The last case is recognised by its position and checked for one part of the output only, so
  // new cases must go before it.
  for (size_t i = 0; i < cases.size(); ++i) {
    std::ostringstream out;
    HandlePlaintextCLIErrorWithIndent(out, cases[i].err, cases[i].indent);
    if (i + 1 == cases.size()) {
      EXPECT_THAT(out.str(), HasSubstr("[Code]: engine.message.LOOKUP_FAILED\n"));
    } else {
      EXPECT_EQ(out.str(), cases[i].text);
    }
  }
  std::ostringstream none;
  HandlePlaintextCLIErrorWithIndent(none, nullptr, 0);
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace lumetra::clijson
