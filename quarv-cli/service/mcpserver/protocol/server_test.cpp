/*
 * Exercises the MCP server end to end: most tests register tools or a resource, start a session,
 * send JSON-RPC lines and check the answers and the error that the run ends with. The shared
 * fixture supplies four small tools and one resource, and two promises let a test wait until a
 * blocking handler has started or ended instead of sleeping. A session has to be initialized
 * before it lists or calls anything, and its input closed before a normal end can be awaited. The
 * remaining tests cover version negotiation, log records, tool registration and JSON encoding.
 */
#include "quarv-cli/service/mcpserver/protocol/server.h"
#include "quarv-cli/service/mcpserver/protocol/session_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace lumetra::mcpproto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsession::Session;

ToolDefinition Def(const std::string& name, const char* input, const char* output) {
  ToolDefinition d;
  d.name = name;
  d.description = name + " tool";
  d.input_schema = Json::parse(input);
  // A null `output` becomes a JSON null, which registers a tool without structured output, so its
  // listing has no "outputSchema".
  d.output_schema = output ? Json::parse(output) : Json(nullptr);
  return d;
}

// GoogleTest builds a new fixture for each test. The tests depend on that, because a server runs
// once and a promise can be set once.
class ServerTest : public ::testing::Test {
 protected:
  // Registration order matters: the listing test reads echo, bad_output and fails at indexes 0, 1
  // and 2.
  void SetUp() override {
    auto echo = Def("echo", R"({"type":"object","required":["text"],"properties":{
        "text":{"type":"string"},"times":{"type":"integer","default":2}}})",
                    R"({"type":"object","required":["text"],"properties":{"text":{"type":"string"}}})");
    echo.annotations = Json{{"readOnlyHint", true}};
    ASSERT_EQ(server_.AddTool(echo, [](const Context&, const CallToolRequest& req) {
      std::string text;
      // Reads "times" without checking for it, relying on the server to fill in the schema's
      // default before the call. With "<a&b>" and no "times" the loop runs twice and yields
      // "<a&b><a&b>".
      for (int i = 0; i < req.arguments["times"].get<int>(); ++i) text += req.arguments["text"].get<std::string>();
      ToolResponse r;
      // "caps" hands the capabilities the handler received back to the test. The output schema
      // doesn't name it, but doesn't forbid extra properties either, so the output still
      // validates.
      r.output = Json{{"text", text}, {"caps", req.client_capabilities}};
      return r;
    }), nullptr);
    ASSERT_EQ(server_.AddTool(Def("bad_output", R"({"type":"object"})",
                                  R"({"type":"object","properties":{"n":{"type":"integer"}}})"),
                              [](const Context&, const CallToolRequest&) {
                                ToolResponse r;
                                // A string where the schema wants an integer, so the call gets
                                // past the handler and fails at the output check.
                                r.output = Json{{"n", "x"}};
                                return r;
                              }),
              nullptr);
    ASSERT_EQ(server_.AddTool(Def("fails", R"({"type":"object"})", nullptr),
                              [](const Context&, const CallToolRequest&) {
                                ToolResponse r;
                                r.error = errors::New("refused by the user");
                                return r;
                              }),
              nullptr);
    ASSERT_EQ(server_.AddTool(Def("block", R"({"type":"object"})", R"({"type":"object"})"),
                              [this](const Context& ctx, const CallToolRequest&) {
                                // Tells the test that the handler is running. A second call of
                                // this tool within one test would throw here, since the promise is
                                // already satisfied.
                                blocked_.set_value();
                                // Holds the call open until its context ends. Reaching the next
                                // line therefore proves that a cancellation arrived.
                                ctx.Wait();
                                ended_.set_value();
                                ToolResponse r;
                                r.output = Json{{"ended", true}};
                                return r;
                              }),
              nullptr);
    ASSERT_EQ(server_.AddResource({"x://guide", "guide", "Guide", "about", "text/markdown"},
                                  [](const Context&, const std::string& uri) -> Result<std::vector<ResourceContents>> {
                                    return std::vector<ResourceContents>{{uri, "text/markdown", "# hi"}};
                                  }),
              nullptr);
  }

  Server server_{{"srv", "9.9"}, {"use me", nullptr}};
  std::promise<void> blocked_, ended_;
};

TEST_F(ServerTest, HandshakeNegotiatesTheRevisionAndAnnouncesCapabilities) {
  Session s(server_);
  // Before the handshake a listing is refused while ping is answered, and neither stops the later
  // "initialize" from succeeding.
  Json before = s.Request(1, "tools/list");
  EXPECT_EQ(before["error"]["code"], kInvalidRequest);
  EXPECT_EQ(s.Request(2, "ping")["result"], Json::object());
  Json r = s.Request(3, "initialize", Json{{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()}});
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(r["result"]["serverInfo"], Json::parse(R"({"name":"srv","version":"9.9"})"));
  EXPECT_EQ(r["result"]["instructions"], "use me");
  EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  EXPECT_TRUE(r["result"]["capabilities"].contains("resources"));
  // A second handshake in the same session is refused.
  EXPECT_EQ(s.Request(4, "initialize")["error"]["code"], kInvalidRequest);
  EXPECT_EQ(s.Request("x", "no/such")["error"]["code"], kMethodNotFound);
  // The run returns once its input ends, so the input is closed before waiting for the result.
  s.CloseInput();
  EXPECT_EQ(s.Result(), nullptr);
}

// The server's own records, as its log writer receives them.
class RecordingWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    // The lock lets the server write records from one thread while a test reads the text from
    // another.
    std::lock_guard lock(mu_);
    text_ += data;
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(ServerLog, RecordsCarryTheZoneAndTheirTextsCannotEndTheLine) {
  RecordingWriter log;
  Server server({"srv", "9.9"}, {"", &log});
  {
    // The inner scope ends the session before the log is read, so the closing record is there too
    // and the count of two holds.
    Session s(server);
    s.Initialize();
    s.CloseInput();
    EXPECT_EQ(s.Result(), nullptr);
  }
  const std::string text = log.Text();
  std::vector<std::string> lines;
  // Collects only text that a newline ends. For "a\nb\n" it takes [0,1) and [2,3), then stops; an
  // unterminated tail would be left out.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  // time=2026-01-02T03:04:05.678+01:00 (or Z) level=INFO msg="..."
  const std::regex form(R"re(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="[^"\\]*"( error=".*")?)re");
  // regex_match has to cover the whole line, so stray text before or after the record fails the
  // test.
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_THAT(lines[0], HasSubstr("msg=\"server session connected\""));
}

TEST(Negotiate, AnswersTheClientsRevisionWhenSupportedElseTheNewest) {
  EXPECT_EQ(NegotiateProtocolVersion("2025-06-18"), "2025-06-18");
  EXPECT_EQ(NegotiateProtocolVersion("2025-11-25"), "2025-11-25");
  EXPECT_EQ(NegotiateProtocolVersion("2024-11-05"), "2025-11-25");
  EXPECT_EQ(NegotiateProtocolVersion(""), "2025-11-25");
}

TEST_F(ServerTest, ToolCallsValidateArgumentsApplyDefaultsAndCheckOutputs) {
  Session s(server_);
  s.Initialize();
  Json tools = s.Request(1, "tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "echo");
  EXPECT_EQ(tools[0]["annotations"], Json::parse(R"({"readOnlyHint":true})"));
  EXPECT_FALSE(tools[1].contains("annotations"));
  EXPECT_FALSE(tools[2].contains("outputSchema"));

  Json ok = s.Request(2, "tools/call", Json{{"name", "echo"}, {"arguments", {{"text", "<a&b>"}}}});
  // A reference into `ok`, which has to stay alive while `r` is used.
  const Json& r = ok["result"];
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(r["structuredContent"]["text"], "<a&b><a&b>");
  const std::string text = r["content"][0]["text"];
  // The text content is the structured output serialized. Parsing undoes the escapes, so the raw
  // form is checked separately below.
  EXPECT_EQ(Json::parse(text), r["structuredContent"]);
  EXPECT_THAT(text, HasSubstr("\\u003ca\\u0026b\\u003e"));  // what is sent is the one encoding

  // Arguments that fail validation come back as a tool result marked isError, not as a JSON-RPC
  // error.
  Json missing = s.Request(3, "tools/call", Json{{"name", "echo"}, {"arguments", Json::object()}});
  EXPECT_TRUE(missing["result"]["isError"].get<bool>());
  EXPECT_THAT(missing["result"]["content"][0]["text"].get<std::string>(),
              StartsWith("validating \"arguments\": validating root: required"));
  // The string "2" is not converted to the integer 2.
  Json wrong = s.Request(4, "tools/call", Json{{"name", "echo"}, {"arguments", {{"text", "a"}, {"times", "2"}}}});
  EXPECT_THAT(wrong["result"]["content"][0]["text"].get<std::string>(), StartsWith("validating \"arguments\": "));

  // Unlike bad arguments, output that breaks the tool's own schema is a JSON-RPC error. The
  // request also leaves out "arguments", which this schema accepts.
  Json bad = s.Request(5, "tools/call", Json{{"name", "bad_output"}});
  EXPECT_EQ(bad["error"]["code"], kInternalError);
  EXPECT_THAT(bad["error"]["message"].get<std::string>(), StartsWith("validating tool output: "));

  Json failed = s.Request(6, "tools/call", Json{{"name", "fails"}});
  EXPECT_EQ(failed["result"], Json::parse(R"({"content":[{"type":"text","text":"refused by the user"}],"isError":true})"));

  Json unknown = s.Request(7, "tools/call", Json{{"name", "nope"}});
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);

  // Capabilities sent with a request replace those of the handshake.
  Json meta = s.Request(8, "tools/call",
                        Json{{"name", "echo"},
                             {"arguments", {{"text", "a"}, {"times", 1}}},
                             {"_meta", {{"io.modelcontextprotocol/clientCapabilities", {{"elicitation", Json::object()}}}}}});
  EXPECT_EQ(meta["result"]["structuredContent"]["caps"], Json::parse(R"({"elicitation":{}})"));
  s.CloseInput();
  EXPECT_EQ(s.Result(), nullptr);
}

TEST_F(ServerTest, ResourcesListAndReadAndAnUnknownURIIsNotFound) {
  Session s(server_);
  s.Initialize();
  EXPECT_EQ(s.Request(1, "resources/list")["result"],
            Json::parse(R"({"resources":[{"description":"about","mimeType":"text/markdown","name":"guide",
                            "title":"Guide","uri":"x://guide"}]})"));
  EXPECT_EQ(s.Request(2, "resources/read", {{"uri", "x://guide"}})["result"],
            Json::parse(R"({"contents":[{"mimeType":"text/markdown","text":"# hi","uri":"x://guide"}]})"));
  Json missing = s.Request(3, "resources/read", {{"uri", "x://other"}});
  EXPECT_EQ(missing["error"]["code"], kResourceNotFound);
  EXPECT_EQ(missing["error"]["message"], "Resource not found");
}

TEST_F(ServerTest, ALongCallDoesNotHoldUpOthersAndCancellationEndsIt) {
  Session s(server_);
  s.Initialize();
  s.Send(Json{{"jsonrpc", "2.0"}, {"id", 10}, {"method", "tools/call"}, {"params", {{"name", "block"}}}});
  // Without this wait the ping could be answered before the call had started, and would prove
  // nothing about concurrency.
  blocked_.get_future().wait();
  EXPECT_EQ(s.Request(11, "ping")["id"], 11);
  // An id still in use is refused without disturbing its request.
  EXPECT_EQ(s.Request(10, "ping")["error"]["code"], kInvalidRequest);
  s.Send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 10}}}});
  // Returns once the handler has left its wait, which shows that the notification reached the
  // context of request 10.
  ended_.get_future().wait();
  // The cancelled request gets no answer: the next message answers 12.
  EXPECT_EQ(s.Request(12, "ping")["id"], 12);
}

TEST_F(ServerTest, BadLinesAreAnsweredAndTheSessionGoesOn) {
  Session s(server_);
  s.Initialize();
  s.SendRaw("{not json\n");
  EXPECT_EQ(s.Read()["error"]["code"], kParseError);
  // Valid JSON, but an array rather than a request object, hence a different code from the line
  // before.
  s.SendRaw("[1,2]\n");
  EXPECT_EQ(s.Read()["error"]["code"], kInvalidRequest);
  // A blank line gets no answer: the next message read belongs to id 3.
  s.SendRaw("\n");
  s.SendRaw(R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":")" + std::string(100000, '[') + "\"}}\n");
  EXPECT_EQ(s.Read()["id"], 3);  // brackets inside a string are text
  s.SendRaw(std::string(100000, '[') + "\n");
  EXPECT_EQ(s.Read()["error"]["code"], kParseError);
  // A line over the bound is refused as a whole, without holding it.
  std::string huge(kMaxLineBytes + 10, 'x');
  // Written from a second thread so that this one can read the answer while the long write,
  // 16777216 + 10 bytes and a newline, may still be blocked. The join keeps `huge` alive until the
  // write is done.
  std::thread writer([&] { s.SendRaw(huge + "\n"); });
  Json too_long = s.Read();
  writer.join();
  EXPECT_EQ(too_long["error"]["code"], kParseError);
  // The line was never parsed, so there is no id to answer to.
  EXPECT_TRUE(too_long["id"].is_null());
  EXPECT_EQ(s.Request(5, "ping")["id"], 5);
}

TEST_F(ServerTest, CancellingTheContextEndsTheSessionAndItsCalls) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Session s(server_, ctx);
  s.Initialize();
  s.Send(Json{{"jsonrpc", "2.0"}, {"id", 10}, {"method", "tools/call"}, {"params", {{"name", "block"}}}});
  // Cancelling before the handler runs would not test that a call in progress is ended.
  blocked_.get_future().wait();
  cancel();
  Error err = s.Result();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << err->Text();
  ended_.get_future().wait();
}

TEST_F(ServerTest, AFailingOutputEndsTheSessionWithTheWriteError) {
  Session s(server_);
  s.Initialize();
  // Closed after the handshake, whose answer still needs the output. The ping's answer is then the
  // write that fails, so it is sent without waiting for a reply.
  s.CloseOutput();
  s.Send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  Error err = s.Result();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), HasSubstr("writing message"));
}

TEST(AddTool, RefusesInvalidSchemasAndRepeatedNames) {
  Server server({"s", "1"}, {});
  ToolDefinition d;
  d.name = "t";
  // The reference points at nothing in the schema, so compiling it fails.
  d.input_schema = Json::parse(R"({"$ref":"#/nowhere"})");
  EXPECT_NE(server.AddTool(d, nullptr), nullptr);
  d.input_schema = Json::parse(R"({"type":"object"})");
  // The name is still free because the refused attempt added nothing. A null handler will do here,
  // as the tool is never called.
  EXPECT_EQ(server.AddTool(d, nullptr), nullptr);
  EXPECT_NE(server.AddTool(d, nullptr), nullptr);
  EXPECT_EQ(server.ToolNames(), std::vector<std::string>{"t"});
}

TEST(Encode, EscapesMarkupCharactersAndKeepsFieldOrder) {
  Json j = Json::object();
  j["z"] = "<b> & c";
  j["a"] = 1;
  EXPECT_EQ(Encode(j), R"({"z":"\u003cb\u003e \u0026 c","a":1})");
}

}  // namespace
}  // namespace lumetra::mcpproto
