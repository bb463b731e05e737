/*
 * Checks the exact text DecorateError builds with and without JSON output, and what survives the
 * flattening. Each test that decorates an error first holds a JSONMode, since the output mode is
 * read from the global configuration store and not passed as an argument. One test goes on to
 * marshal the decorated error and reads the status back from the JSON envelope.
 */
#include "quarv-cli/cmd/clierror/clierror.h"

#include <gtest/gtest.h>

#include <sstream>

#include "api/errorsproto/errors.pb.h"
#include "api/rpc/rpc.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::clierror {
namespace {

// Must stay alive for the whole test. The store is reset before the default is set and again on
// destruction, so neither an earlier value nor this one reaches another test.
struct JSONMode {
  explicit JSONMode(bool on) {
    configstore::Global().Reset();
    configstore::Global().SetDefault("json", on);
  }
  ~JSONMode() { configstore::Global().Reset(); }
};

::errors::ErrorMessage Detail(const std::string& s) {
  ::errors::ErrorMessage m;
  m.set_message(s);
  return m;
}

TEST(DecorateError, WithJSONTheTextAndTheErrorText) {
  JSONMode mode(true);
  Error err = DecorateError("Could not close the render.", errors::New("x"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "Could not close the render.\n- x");
}

// With JSON output the decorated failure reads the same, but the envelope
// still carries the status the failure came with; one without a status
// stays without.
TEST(DecorateError, WithJSONTheStatusReachesTheEnvelope) {
  JSONMode mode(true);
  struct Case {
    const char* name;
    Error cause;
    std::string code, message;
  };
  // A wrapped status tells the whole text of its wrapping.
  const Error wrapped = errors::Wrap("while closing", rpc::NewStatus(grpc::StatusCode::INTERNAL, "it broke"));
  // The last case pins the values for an error without a status: the code is "OK" and the message
  // is empty.
  const Case cases[] = {
      {"status", rpc::NewStatus(grpc::StatusCode::NOT_FOUND, "gone"), "NotFound", "gone"},
      {"rebuilt status", message::FromGRPCStatus(rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "down")),
       "Unavailable", "down"},
      {"wrapped status", wrapped, "Internal", errors::TextOf(wrapped)},
      {"plain", errors::New("x"), "OK", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = DecorateError("Could not close the render.", c.cause);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), "Could not close the render.\n- " + errors::TextOf(c.cause));
    // The original error is not kept as a cause, so the status expected below cannot be found by
    // walking the causes.
    EXPECT_TRUE(err->Causes().empty());
    std::ostringstream out;
    ASSERT_EQ(clijson::MarshalJSONCLIResponseWithErrorAndSeverity(util::OrderedJSON::object(), out, err, ""),
              nullptr);
    auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["code"], "-1");
    EXPECT_EQ(j["grpc_info"]["grpc_code"], c.code);
    EXPECT_EQ(j["grpc_info"]["grpc_message"], c.message);
    EXPECT_EQ(j["error"]["message"], err->Text());
    EXPECT_FALSE(j["error"].contains("children"));
  }
}

// Two details give one "- " line each. A status without details still gives a lone "- " line, so
// the bare case expects "Text.", then "- ", then the gRPC message line.
TEST(DecorateError, StatusErrorsShowTheirDetailLines) {
  JSONMode mode(false);
  auto a = Detail("first");
  auto b = Detail("second");
  Error status = rpc::NewStatusWithDetails(grpc::StatusCode::INTERNAL, "it broke", {&a, &b});
  Error err = DecorateError(kCouldNotRenderRun, status);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), std::string(kCouldNotRenderRun) + "\n- first\n- second\n- gRPC Message: it broke");
  Error bare = DecorateError("Text.", rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(bare->Text(), "Text.\n- \n- gRPC Message: down");
}

TEST(DecorateError, PlainErrorsAndNoError) {
  JSONMode mode(false);
  EXPECT_EQ(DecorateError("Text.", errors::New("reason"))->Text(), "Text.\n- reason");
  EXPECT_EQ(DecorateError("Text.", nullptr), nullptr);
}

// The message is flattened to its text, here the catalogue key itself, so neither IsMessage nor
// errors::Is can find it in the result.
TEST(DecorateError, TheResultNoLongerCountsAsAMessage) {
  JSONMode mode(false);
  Error info = message::New("cli.cmd.daemon.stop.NO_RESPONSIVE_DAEMON");
  Error err = DecorateError(kCouldNotListRuns, info);
  EXPECT_EQ(message::IsMessage(err), nullptr);
  EXPECT_FALSE(errors::Is(err, info));
  EXPECT_EQ(err->Text(), std::string(kCouldNotListRuns) + "\n- cli.cmd.daemon.stop.NO_RESPONSIVE_DAEMON");
}

// Reports a status for whatever error it gets, so even a plain error takes the gRPC layout.
class FakeService final : public ErrorService {
 public:
  service::GRPCErrorParts ExtractGRPCError(const Error&) const override {
    return {"Unavailable", "status text", "- one", true};
  }
};

// The text of the error, "e", must not appear: the result is built from the fake's details "- one"
// and its message "status text", and the code "Unavailable" is not shown either.
TEST(DecorateError, UsesTheGivenService) {
  JSONMode mode(false);
  EXPECT_EQ(DecorateErrorWith(FakeService(), "T", errors::New("e"))->Text(), "T\n- one\n- gRPC Message: status text");
}

TEST(DecorateError, TextsKeepTheirLineBreakAndTabs) {
  for (const char* text : {kCouldNotListRuns, kCouldNotProcessRunList, kInvalidRendererConfig, kCouldNotRenderRun}) {
    EXPECT_NE(std::string(text).find("\n\t\t"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lumetra::clierror
