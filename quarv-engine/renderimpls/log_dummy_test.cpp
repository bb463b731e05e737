// The log and dummy renderers over real runs and DuckDB.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

class LogTest : public testing::RenderFixture {
 protected:
  // Puts the rows on lines of the form "timestamp | severity | message | source", so that one
  // string compare checks content and row order together. The table has no sequence column, which
  // is why the order comes from DuckDB's rowid. A NULL cell shows as the word NULL.
  static std::string All(render::Session& s, const std::string& table) {
    std::ostringstream out;
    for (const auto& r : Query(s, "SELECT CAST(timestamp AS VARCHAR), severity, message, source_component FROM " +
                                      table + " ORDER BY rowid"))
      out << r[0] << " | " << r[1] << " | " << r[2] << " | " << r[3] << "\n";
    return out.str();
  }
};

TEST_F(LogTest, RunWithoutLogsGetsThePlaceholderRow) {
  // The component type is "log", neither "log-text" nor "log-json", so the file is passed over
  // although its name is log.txt. The table is created all the same, with one row whose message
  // says that nothing was found.
  auto run = MakeRun({{"tool/x/0/log.txt", "log", "1.0", "not a log component\n"}});
  auto s = StartOK({run}, "Log", "{}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT * FROM log"), (Table{{"NULL", "NULL", "No log files found", "NULL"}}));
  EXPECT_EQ(Describe(*s, "log"), (Table{{"timestamp", "TIMESTAMP"},
                                        {"severity", "VARCHAR"},
                                        {"message", "VARCHAR"},
                                        {"source_component", "VARCHAR"}}));
  // A filter that matches no entity gives the placeholder too.
  storage_.CloseAllRenderSessions();
  auto text = MakeRun({{"tool/x/0/out.log", "log-text", "1.0", "a\n"}});
  auto f = StartOK({text}, "Log", R"({"entity_filter":"nothing/**"})");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Query(*f, "SELECT message FROM log"), (Table{{"No log files found"}}));
}

TEST_F(LogTest, JSONAndTextLogsLoadInRelativePathOrder) {
  const std::string json =
      R"({"timestamp":"2025-03-07T13:05:09Z","severity":"info","message":"started","context":{"pid":12,"mode":"fast"}})"
      "\n"
      R"({"timestamp":"2025-03-07T13:05:10Z","severity":"warning","message":"started","context":{}})"
      "\n"
      R"({"timestamp":"2025-03-07T13:05:09.5Z","severity":"error","message":"odd time"})"
      "\n"
      R"({"timestamp":"2025-03-07T13:05:11Z","message":"dotted","context":{"a.b":1,"s":"it's"}})"
      "\n"
      R"({"severity":"info","context":{"k":true}})"
      "\n";
  // tool/b is listed before tool/a but comes second in the expected rows, which shows that the
  // path sets the order. The run's time is fixed because text rows take it as their timestamp.
  auto run = MakeRun({{"tool/b/0/app.json", "log-json", "7.3", json},
                      {"tool/a/0/z.log", "log-text", "1.0", "one\ntwo, with comma\nthree \"quoted\"\n"}},
                     "2026-01-02T03:04:05Z");
  // An empty string does not count as an empty config: it fails to parse, while "{}" is accepted.
  // Just the start is compared, since the parser's own words follow.
  EXPECT_TRUE(StatusText(Start({run}, {{"Log", std::nullopt, ""}}))
                  .starts_with("failed to configure renderer 'Log': failed to parse config '': "));

  auto s = StartOK({run}, "Log", "{}");
  ASSERT_NE(s, nullptr);
  // The context is appended as " [key=value ...]" in document order: pid stays before mode,
  // although sorting would swap them. An empty context adds nothing. The last line has no message,
  // so its row shows two blanks before the bracket. A JSON row without a usable timestamp gets
  // NULL and not the run's time: 13:05:09.5Z does not fit, and the last line has none.
  EXPECT_EQ(All(*s, "log"),
            "2026-01-02 03:04:05 | NULL | one | tool/a/0/z.log\n"
            "2026-01-02 03:04:05 | NULL | two, with comma | tool/a/0/z.log\n"
            "2026-01-02 03:04:05 | NULL | three \"quoted\" | tool/a/0/z.log\n"
            "2025-03-07 13:05:09 | info | started [pid=12 mode=fast] | tool/b/0/app.json\n"
            "2025-03-07 13:05:10 | warning | started | tool/b/0/app.json\n"
            "NULL | error | odd time | tool/b/0/app.json\n"
            "2025-03-07 13:05:11 | NULL | dotted [a.b=1 s=it's] | tool/b/0/app.json\n"
            "NULL | info |  [k=true] | tool/b/0/app.json\n");
}

TEST_F(LogTest, UserMessagesOfTheRunStoreWriter) {
  run::ConcreteUserMessageWriter writer;
  auto run = MakeRun({}, "2026-01-02T03:04:05Z", [&](run::RunBuilder& b) {
    StagingStore store(*this, b);
    auto closer = writer.Open(store);
    // An ASSERT that fails in this lambda leaves the lambda and not the test; the count of three
    // rows checked further down is what stops the test on a short file.
    ASSERT_TRUE(closer.ok()) << errors::TextOf(closer.error());
    writer.Write("info", "first");
    writer.Write("warn", "second");
    writer.Write("error", "third");
    ASSERT_EQ((*closer)(), nullptr);
  });
  // What the writer wrote, line by line.
  std::istringstream lines(run::testing::ReadFile(RunPath(run) + "/" + run::kUserMessagesPath));
  Table expected;
  // The writer stamps its lines itself, so the expected times are read back from the file and not
  // written out as constants.
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    std::string ts = j.at("timestamp").get<std::string>();
    // A stamp such as 2025-03-07T13:05:09Z has 20 characters. A blank at index 10 and the Z
    // dropped give 2025-03-07 13:05:09, the form DuckDB's cast returns. A fraction of a second
    // would change the length and fail here.
    ASSERT_EQ(ts.size(), 20u) << ts;
    ts[10] = ' ';
    ts.pop_back();
    expected.push_back({ts, j.at("severity").get<std::string>(), j.at("message").get<std::string>(),
                        run::kUserMessagesPath});
  }
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[1][1], "warning");
  auto s = StartOK({run}, "Log", R"({"entity_filter":"user_messages"})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT CAST(timestamp AS VARCHAR), severity, message, source_component FROM log ORDER BY rowid"),
            expected);
}

TEST_F(LogTest, OneTablePerRunInContentOrder) {
  std::vector<run::RunID> runs;
  // The text differs per run, so reading log_2 proves that the third table holds the third run's
  // lines.
  for (int i = 0; i < 3; ++i)
    runs.push_back(MakeRun({{"tool/t/0/out.log", "log-text", "1.0", "line " + std::to_string(i) + "\n"}}));
  auto s = StartOK(runs, "Log", "{}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Entries(*s), (Table{{"log", "log:0.2", runs[0].Value, "ready"},
                                {"log_1", "log:0.2", runs[1].Value, "ready"},
                                {"log_2", "log:0.2", runs[2].Value, "ready"}}));
  EXPECT_EQ(Query(*s, "SELECT message FROM log_2"), (Table{{"line 2"}}));
}

TEST_F(LogTest, LogStillInTransferMakesTheRendererPending) {
  auto run = MakeRun({{"tool/t/0/out.log", "log-text", "1.0", "partial li", true}});
  // The dummy renderer succeeds beside the pending log, so there is a session in which the log's
  // manifest entry can be checked.
  auto s = Start({run}, {{"Log", std::nullopt, "{}"}, {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_TRUE(errors::Is(s.Statuses[0], cdf::ComponentPendingTransfer())) << errors::TextOf(s.Statuses[0]);
  ASSERT_NE(s.Session, nullptr);
  EXPECT_EQ(Entries(*s.Session)[0], (std::vector<std::string>{"log", "log:0.2", run.Value, "pending"}));
}

class DummyTest : public testing::RenderFixture {};

TEST_F(DummyTest, ConfigurationFaultsStopBeforeAnyTable) {
  // Names are compared after cleaning and without case: "my col" and "my-col" both become my_col,
  // and Value collides with value. Id and ID are refused since the renderer adds an id column
  // itself. INT passes as a type name, so in that case it is the value 7.5 that fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema":[{"name":"Id","type":"int"}],"content":[]})", "a dummy renderer cannot configure an id column"},
      {R"({"schema":[{"name":"ID","type":"int"}],"content":[]})", "a dummy renderer cannot configure an id column"},
      {R"({"schema":[{"name":"my col","type":"int"},{"name":"my-col","type":"int"}],"content":[]})",
       "duplicate dummy renderer column name 'my_col'"},
      {R"({"schema":[{"name":"Value","type":"int"},{"name":"value","type":"int"}],"content":[]})",
       "duplicate dummy renderer column name 'value'"},
      {R"({"schema":[{"name":"","type":"int"}],"content":[]})", "dummy renderer column name cannot be empty"},
      {R"({"schema":[{"name":"a","type":"date"}],"content":[]})", "unknown column type 'date'"},
      {R"({"schema":[{"name":"a","type":"INT"}],"content":[{"a":7.5}]})",
       "invalid value 7.5 for dummy renderer int column"},
      {R"({"schema":[{"name":"a","type":"int"}],"content":[{"a":"7"}]})",
       "invalid value 7 for dummy renderer int column"},
      {R"({"schema":[{"name":"a","type":"string"}],"content":[{"a":5}]})",
       "invalid value 5 for dummy renderer string column"},
      {R"({"schema":[{"name":"a","type":"float"}],"content":[{"a":true}]})",
       "invalid value true for dummy renderer float column"},
      {R"({"schema":[]})", "content is required"},
      {R"({"content":[]})", "schema is required"},
      {R"({})", "schema is required"},
  };
  auto run = MakeRun({});
  for (const auto& [config, error] : cases) {
    SCOPED_TRACE(config);
    auto s = Start({run}, {{"DummyRenderer", std::nullopt, config}});
    EXPECT_EQ(StatusText(s), "failed to configure renderer 'DummyRenderer': " + error);
    EXPECT_EQ(s.Session, nullptr);
  }
  // A failed renderer beside a good one: the session stays, without the
  // failed renderer's table.
  auto s = Start({run}, {{"DummyRenderer", std::nullopt, R"({"schema":[{"name":"x","type":"int"}],"content":[]})"},
                         {"DummyRenderer", std::nullopt, R"({"schema":[{"name":"id","type":"int"}],"content":[]})"}});
  ASSERT_NE(s.Session, nullptr);
  // The pattern would also match a numbered name such as custom_table_1, so a count of 1 rules out
  // a table left by the failed renderer.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'custom_table%'"),
            (Table{{"1"}}));
}

TEST_F(DummyTest, RowsTypedAndNumberedAndAssociatedWithEveryRun) {
  auto r1 = MakeRun({});
  auto r2 = MakeRun({});
  // 7.0 is taken as the integer 7, and 5 as the float 5.0. Cells are looked up by the configured
  // name while the column gets the cleaned one: my "s" turns its blank and both quotes into
  // underscores, giving my__s_. The undeclared key "other" is dropped, and a null or absent key
  // becomes NULL.
  auto s = StartOK({r1, r2}, "DummyRenderer",
                   R"({"schema":[{"name":"n","type":"INT"},{"name":"f","type":"Float"},{"name":"my \"s\"","type":"string"}],
                       "content":[{"n":7,"f":5,"my \"s\"":"a'b"},{"n":7.0,"f":1.5,"other":1},{"n":null}]})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Entries(*s), (Table{{"custom_table", "custom_table:0.1.0", r1.Value + "," + r2.Value, "ready"}}));
  EXPECT_EQ(Describe(*s, "custom_table"),
            (Table{{"id", "BIGINT"}, {"n", "BIGINT"}, {"f", "DOUBLE"}, {"my__s_", "VARCHAR"}}));
  EXPECT_EQ(Query(*s, "SELECT id, n, f, my__s_ FROM custom_table ORDER BY id"),
            (Table{{"0", "7", "5.0", "a'b"}, {"1", "7", "1.5", "NULL"}, {"2", "NULL", "NULL", "NULL"}}));
}

TEST_F(DummyTest, EmptyContentGivesAnEmptyTable) {
  auto run = MakeRun({});
  auto s = StartOK({run}, "DummyRenderer", R"({"schema":[{"name":"a","type":"string"}],"content":[]})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Describe(*s, "custom_table"), (Table{{"id", "BIGINT"}, {"a", "VARCHAR"}}));
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM custom_table"), (Table{{"0"}}));
}

}  // namespace
}  // namespace lumetra::renderimpls
