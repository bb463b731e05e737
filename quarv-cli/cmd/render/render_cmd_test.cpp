// `render list`, `render close` and `render query` through the real program
// and the daemon it starts on a private port; the render sessions are
// opened by InvokeRender on that daemon, with the engine's configurable
// renderer.

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/daemontest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-cli/service/client/connection.h"
#include "quarv-engine/testsupport/net.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using lumetra::clitest::Output;

// A recipe whose runs record nothing: the renderer's table comes from its
// configuration, but a render needs a run to render.
constexpr const char* kFixture = R"JS(var recipe = {
  Name: "fixture", Title: "fixture", Version: "1.0.0", api_version: "1.0", Description: "",
  Parameters: [],
  RunStages: [{Name: "Collecting", Description: "", Exec: function (api) { api.logInfo("collecting"); }}],
  ReadyStages: [], RenderStages: [],
};
)JS";

class RenderCmd : public lumetra::clitest::LocalDaemonTest {
 protected:
  RenderCmd() : LocalDaemonTest(QUVEX_BINARY, "render-cmd") {}

  void SetUp() override {
    LocalDaemonTest::SetUp();
    // This process talks to the daemon as the user of that environment.
    lumetra::clitest::AdoptUserDirectories(env_);
    dir_.Write("home/.local/share/quvexd/extensions/fx/recipes/fixture.js", kFixture);
  }

  // Opens a render session on the running daemon: one table of the
  // configured rows.
  std::string OpenSession() {
    if (run_id_.empty()) {
      Output r = Run({"--json", "recipe", "run", "fixture", "--system-wide", "--deploy-tools"});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
      auto j = nlohmann::json::parse(last, nullptr, false);
      if (!j.is_discarded()) run_id_ = j["data"]["run_id"].value("value", "");
      EXPECT_FALSE(run_id_.empty()) << r.out;
    }
    auto client = lumetra::client::Client().QuarvClient("127.0.0.1", port_);
    EXPECT_TRUE(client.ok()) << lumetra::errors::TextOf(client.error());
    if (!client.ok()) return "";
    ::quarv::InvokeRenderRequest req;
    req.mutable_content()->add_runs()->set_value(run_id_);
    auto* rc = req.add_renderer_config();
    rc->set_renderer("DummyRenderer");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(
                    R"({"schema": [{"name": "n", "type": "int"}, {"name": "s", "type": "string"}],
                        "content": [{"n": 1, "s": "one"}, {"n": 2, "s": "two"}]})",
                    rc->mutable_config())
                    .ok());
    auto resp = client->InvokeRender(lumetra::Context::Background(), req);
    EXPECT_TRUE(resp.ok()) << lumetra::errors::TextOf(resp.error());
    if (!resp.ok()) return "";
    EXPECT_FALSE(resp->session_id().empty()) << resp->DebugString();
    return resp->session_id();
  }

  std::string run_id_;
};

TEST_F(RenderCmd, ListAndClose) {
  Output none = Run({"render", "list"});
  ASSERT_EQ(none.code, 0) << none.out << none.err;
  // The line of the background start (if any) comes first.
  EXPECT_THAT(none.out, ::testing::EndsWith("0 render sessions found\n"));
  EXPECT_THAT(none.out, ::testing::Not(HasSubstr("┏")));
  Output again = Run({"render", "list"});
  EXPECT_EQ(again.out, "0 render sessions found\n");

  const std::string sid = OpenSession();
  ASSERT_FALSE(sid.empty());
  Output one = Run({"render", "list"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_THAT(one.out, StartsWith("┏"));
  EXPECT_THAT(one.out, HasSubstr("┃ SESSION ID "));
  EXPECT_THAT(one.out, HasSubstr("┃ " + sid + " "));
  EXPECT_THAT(one.out, ::testing::ContainsRegex("┃ DB KEY +┃ MEMORY USAGE \\(GIB\\) ┃"));
  EXPECT_THAT(one.out, ::testing::EndsWith("┛\n1 render session found\n"));
  Output json = Run({"--json", "render", "list"});
  auto j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << json.out;
  EXPECT_EQ(j["code"], "0");
  ASSERT_EQ(j["data"]["sessions"].size(), 1u);
  EXPECT_EQ(j["data"]["sessions"][0]["session_id"], sid);
  EXPECT_EQ(j["data"]["db_instances"].size(), 1u);

  Output closed = Run({"render", "close", sid});
  EXPECT_EQ(closed.code, 0) << closed.err;
  EXPECT_EQ(closed.out, "");
  Output twice = Run({"render", "close", sid});
  EXPECT_EQ(twice.code, 1);
  EXPECT_THAT(twice.out + twice.err, HasSubstr("Could not close the render.\n"));
  EXPECT_THAT(twice.out + twice.err, HasSubstr("session with id '" + sid + "' does not exist"));
  EXPECT_EQ(Run({"render", "list"}).out, "0 render sessions found\n");

  const std::string other = OpenSession();
  Output quiet = Run({"--json", "render", "close", other});
  EXPECT_EQ(quiet.code, 0);
  auto cj = nlohmann::json::parse(quiet.out, nullptr, false);
  ASSERT_FALSE(cj.is_discarded()) << quiet.out;
  EXPECT_EQ(cj["code"], "0");
  EXPECT_EQ(cj["data"], nlohmann::json::object());
  EXPECT_THAT(quiet.out, StartsWith(R"({"code":"0",)"));

  Output extra = Run({"render", "list", "x"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_THAT(extra.out + extra.err, HasSubstr("accepts 0 arg(s), received 1"));
}

// A session id the daemon does not know is said to be so, in the text and
// the JSON form, without the advice about data locations and networks that
// a failed query of a session gets; the JSON form carries the daemon's
// status (not found), for a query and a close alike.
TEST_F(RenderCmd, AnUnknownSessionIsShownAsItself) {
  struct Command {
    std::vector<std::string> args;  // the session id goes after them
    std::string shown;              // what the text form starts the reason with
  };
  const Command commands[] = {
      {{"render", "query"}, ""},
      {{"render", "close"}, "Could not close the render.\n- "},
  };
  for (const Command& c : commands) {
    for (const std::string id : {"sNope", "s0123456789abcdef", "it's \"quoted\""}) {
      SCOPED_TRACE(c.args[1] + " " + id);
      std::vector<std::string> args = c.args;
      args.push_back(id);
      if (c.args[1] == "query") args.push_back("SELECT 1");
      const std::string reason = "session with id '" + id + "' does not exist";
      Output text = Run(args);
      EXPECT_EQ(text.code, 1);
      const std::string shown = text.out + text.err;
      EXPECT_THAT(shown, ::testing::EndsWith(c.shown + reason + "\n"));
      EXPECT_THAT(shown, Not(HasSubstr("Could not query")));
      EXPECT_THAT(shown, Not(HasSubstr("right location")));
      EXPECT_THAT(shown, Not(HasSubstr("gRPC Message")));

      args.insert(args.begin(), "--json");
      Output json = Run(args);
      EXPECT_EQ(json.code, 1);
      auto j = nlohmann::json::parse(json.out.substr(json.out.find('{')), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << json.out << json.err;
      EXPECT_EQ(j["code"], "-1");
      EXPECT_EQ(j["grpc_info"]["grpc_code"], "NotFound") << json.out;
      EXPECT_EQ(j["grpc_info"]["grpc_message"], reason) << json.out;
      EXPECT_THAT(j["error"]["message"].get<std::string>(), ::testing::EndsWith(c.shown + reason));
      EXPECT_THAT(j["error"]["message"].get<std::string>(), Not(HasSubstr("Could not query")));
    }
  }
}

TEST_F(RenderCmd, Query) {
  ASSERT_EQ(Run({"render", "list"}).code, 0);
  const std::string sid = OpenSession();
  ASSERT_FALSE(sid.empty());

  const std::string like = "SELECT n, s FROM (VALUES (1, 'one'), (2, 'two')) t(n, s) WHERE s LIKE '%o%' ORDER BY n";
  Output table = Run({"render", "query", sid, like});
  ASSERT_EQ(table.code, 0) << table.out << table.err;
  EXPECT_THAT(table.out, HasSubstr("┃ " + like + " ┃\n"));
  EXPECT_THAT(table.out, HasSubstr("┃ N ┃ S"));
  EXPECT_THAT(table.out, HasSubstr("┃ 1 ┃ one"));
  EXPECT_THAT(table.out, HasSubstr("┃ 2 ┃ two"));

  const std::string values =
      "SELECT 1000000::BIGINT AS big, 9007199254740993::BIGINT AS huge, NULL::INTEGER AS z, 7 AS a, 8 AS a";
  Output t2 = Run({"render", "query", sid, values});
  ASSERT_EQ(t2.code, 0) << t2.err;
  EXPECT_THAT(t2.out, ::testing::ContainsRegex("┃   BIG ┃                  HUGE ┃ Z     ┃ A ┃ +A ┃"));
  EXPECT_THAT(t2.out, ::testing::ContainsRegex("┃ 1e\\+06 ┃ 9\\.007199254740992e\\+15 ┃ <nil> ┃ 8 ┃ +8 ┃"));
  Output j2 = Run({"--json", "render", "query", sid, values});
  ASSERT_EQ(j2.code, 0) << j2.err;
  // One line; the row's keys in byte order, one key for the two columns a.
  EXPECT_THAT(j2.out, StartsWith(R"({"code":"0",)"));
  EXPECT_THAT(j2.out, HasSubstr(R"("data":{"command":")" + values +
                                R"(","rowCount":1,"rows":[{"a":8,"big":1000000,"huge":9007199254740992,"z":null}],)"
                                R"("rowsAsArray":false,"cols":[{"name":"big"},{"name":"huge"},{"name":"z"},)"
                                R"({"name":"a"},{"name":"a"}]},"grpc_info":)"));
  EXPECT_EQ(std::count(j2.out.begin(), j2.out.end(), '\n'), 1);

  const std::string empty = "SELECT 1 AS x WHERE false";
  Output t3 = Run({"render", "query", sid, empty});
  EXPECT_EQ(t3.out,
            "┏━━━━━━━━━━━━━━━━━━━━━━━━━━━┓\n"
            "┃ SELECT 1 AS x WHERE false ┃\n"
            "┣━━━━━━━━━━━━━━━━━━━━━━━━━━━┫\n"
            "┃ X                         ┃\n"
            "┗━━━━━━━━━━━━━━━━━━━━━━━━━━━┛\n");
  auto j3 = nlohmann::json::parse(Run({"--json", "render", "query", sid, empty}).out, nullptr, false);
  ASSERT_FALSE(j3.is_discarded());
  EXPECT_EQ(j3["data"]["rowCount"], 0);
  EXPECT_TRUE(j3["data"]["rows"].is_null());
  EXPECT_EQ(j3["data"]["cols"], nlohmann::json::parse(R"([{"name":"x"}])"));

  // The rows of the renderer's table, several batches of a larger result.
  Output many = Run({"--json", "render", "query", sid, "SELECT range AS i FROM range(5000)"});
  auto jm = nlohmann::json::parse(many.out, nullptr, false);
  ASSERT_FALSE(jm.is_discarded()) << many.out.substr(0, 200) << many.err;
  EXPECT_EQ(jm["data"]["rowCount"], 5000);
  EXPECT_EQ(jm["data"]["rows"][4999]["i"], 4999);

  Output unknown = Run({"render", "query", "sNope", "SELECT 1"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.out + unknown.err, Not(HasSubstr("Could not query the render data.")));
  EXPECT_THAT(unknown.out + unknown.err, HasSubstr("session with id 'sNope' does not exist"));
  Output bad_sql = Run({"render", "query", sid, "SELECT * FROM no_such_table"});
  EXPECT_EQ(bad_sql.code, 1);
  EXPECT_THAT(bad_sql.out + bad_sql.err, HasSubstr("no_such_table"));
  Output args = Run({"render", "query", sid});
  EXPECT_THAT(args.out + args.err, HasSubstr("accepts 2 arg(s), received 1"));
}

}  // namespace
