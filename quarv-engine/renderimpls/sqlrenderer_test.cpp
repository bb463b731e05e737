// The SQL renderer: placeholders, the single-statement check and the output
// table or view, in render sessions over real runs.
#include "quarv-engine/renderimpls/sqlrenderer.h"

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

// "<key>" or "<key> {name=value ...}" of a catalogue message; the text of
// any other error.
std::string Key(const Error& err) {
  // A null error carries no message, so it falls through to TextOf, which gives the "<nil>" that
  // the passing cases of SingleStatementCheck expect.
  auto m = message::IsMessage(err);
  if (!m) return errors::TextOf(err);
  // The prefix is cut off by its length and not compared, so a code has to be at least that long:
  // substr throws when the start lies past the end.
  std::string out = m->Code().substr(std::string("engine.render.sql_renderer.").size());
  if (!m->GetMetadata().empty()) {
    out += " {";
    bool first = true;
    // The pairs come out in the order the metadata iterates, and the expected texts rely on it, as
    // in "count=2 index=5".
    for (const auto& [k, v] : m->GetMetadata()) {
      out += (first ? "" : " ") + k + "=" + v;
      first = false;
    }
    out += "}";
  }
  return out;
}

// The JSON is joined as plain text with no escaping, so the arguments must not hold double quotes
// or backslashes. With the default type, the output of a session is expected under the name
// "derived".
std::string Port(const std::string& name, const std::string& cardinality = "", const std::string& type = "derived") {
  return R"({"name":")" + name + R"(","cardinality":")" + cardinality + R"(","component_type":{"name":")" + type +
         R"(","schema_version":"1.0"}})";
}

class SQLRendererTest : public testing::RenderFixture {
 protected:
  // Both runs hold tool/x/out.csv but with different values, 1 and 2, so a result shows which run
  // was read. Only the first run has data/one.csv and only the second has C:/x.csv, which the path
  // cases need to tell a default run from an indexed one.
  void SetUp() override {
    RenderFixture::SetUp();
    r1_ = MakeRun({{"tool/x/out.csv", "file", "1.0", "a\n1\n"}, {"data/one.csv", "file", "1.0", "a\n1\n"}});
    r2_ = MakeRun({{"tool/x/out.csv", "file", "1.0", "a\n2\n"}, {"C:/x.csv", "file", "1.0", "a\n3\n"}});
    for (const auto& id : {r1_, r2_}) {
      auto m = provider_->LoadRun(id);
      ASSERT_TRUE(m.ok());
      // The order of the entries is the run index of a path placeholder: r1_ becomes 0, the
      // default, and r2_ becomes 1.
      content_.Entries.push_back(render::ContentMapEntry{id, *m, {}});
    }
  }
  // The "= " in front of a resolved statement keeps it apart from a fault key, so a case cannot
  // pass by mixing up the two.
  std::string Resolve(const std::string& sql, const render::TableRefMap& inputs = {}) {
    auto r = resolveSQL(sql, inputs, &content_);
    return r.ok() ? "= " + *r : Key(r.error());
  }
  // Inner quotes are not doubled here, so this fits only paths without a single quote;
  // ARunPathHoldingAQuote checks that case through a query result instead.
  std::string Lit(const run::RunID& id, const std::string& rel) { return "'" + RunPath(id) + "/" + rel + "'"; }

  // A session with a CSV table of run 1 ("c") and the SQL renderer.
  render::RenderSessionStart WithSQL(const std::string& sql_config, const std::vector<run::RunID>& runs = {}) {
    // The CSV renderer comes first, so the status of the SQL renderer is the one at index 1.
    return Start(runs.empty() ? std::vector<run::RunID>{r1_} : runs,
                 {{"CSV", std::string("c"), R"({"component":"tool/x/out.csv"})"},
                  {"SQL", std::string("q"), sql_config}});
  }

  run::RunID r1_, r2_;
  render::ContentMap content_;
};

TEST_F(SQLRendererTest, TablePlaceholders) {
  const render::TableRefMap one = {{"events", {{"t1"}}}};
  // The second name holds a double quote, which has to come out doubled inside the identifier: t"2
  // becomes "t""2".
  const render::TableRefMap two = {{"events", {{"t1"}, {"t\"2"}}}};
  struct Case {
    std::string sql;
    const render::TableRefMap* inputs;
    std::string want;
  } cases[] = {
      {"SELECT * FROM {{table:events}}", &one, "= SELECT * FROM \"t1\""},
      {"SELECT * FROM {{table:events}}", &two, "TABLE_PLACEHOLDER_AMBIGUOUS {placeholderName=events}"},
      {"SELECT * FROM {{table:events:1}}", &two, "= SELECT * FROM \"t\"\"2\""},
      {"SELECT * FROM {{table:events:+0}}", &two, "= SELECT * FROM \"t1\""},
      {"{{table:events:1:2}}", &two, "TABLE_PLACEHOLDER_FORMAT_INVALID {placeholder=events:1:2}"},
      {"{{table:}}", &two, "TABLE_PLACEHOLDER_NAME_REQUIRED"},
      {"{{table::1}}", &two, "TABLE_PLACEHOLDER_NAME_REQUIRED"},
      {"{{table:events:x}}", &two, "TABLE_PLACEHOLDER_INDEX_INVALID {index=x placeholderName=events}"},
      {"{{table:events:-1}}", &two, "TABLE_PLACEHOLDER_INDEX_OUT_OF_RANGE {index=-1 placeholderName=events}"},
      {"{{table:events:2}}", &two, "TABLE_PLACEHOLDER_INDEX_OUT_OF_RANGE {index=2 placeholderName=events}"},
      {"{{table:other}}", &two, "TABLE_PLACEHOLDER_UNBOUND {placeholderName=other}"},
      {"{{ table:events }}", &one, "PLACEHOLDER_UNSUPPORTED {placeholder= table:events }"},
      {"{{Table:events}}", &one, "PLACEHOLDER_UNSUPPORTED {placeholder=Table:events}"},
      {"SELECT '{{'", &one, "PLACEHOLDER_UNCLOSED"},
      {"SELECT '}}' AS x", &one, "= SELECT '}}' AS x"},
  };
  // An index that parses but lies outside the bound tables, such as -1 or 2 with two tables, is
  // out of range, while x is no index at all. Without an index, two bound tables are ambiguous. An
  // opening {{ counts even inside an SQL string literal, whereas a lone }} is kept as text.
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.sql, *c.inputs), c.want) << c.sql;
  // An inserted value is not scanned again.
  const render::TableRefMap tricky = {{"events", {{"{{table:events}}"}}}};
  EXPECT_EQ(Resolve("SELECT * FROM {{table:events}}", tricky), "= SELECT * FROM \"{{table:events}}\"");
}

TEST_F(SQLRendererTest, PathPlaceholders) {
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {"{{path:tool/x/out.csv}}", "= " + Lit(r1_, "tool/x/out.csv")},
      {"{{path:1:tool/x/out.csv}}", "= " + Lit(r2_, "tool/x/out.csv")},
      {"{{path:1:tool//x/./y/../out.csv}}", "= " + Lit(r2_, "tool/x/out.csv")},
      {"{{path:1:}}", "PATH_PLACEHOLDER_PATH_REQUIRED"},
      {"{{path:}}", "PATH_PLACEHOLDER_PATH_REQUIRED"},
      {"{{path:5:a}}", "PATH_PLACEHOLDER_CONTENT_INDEX_OUT_OF_RANGE {count=2 index=5}"},
      {"{{path:-1:a}}", "PATH_PLACEHOLDER_CONTENT_INDEX_OUT_OF_RANGE {count=2 index=-1}"},
      {"{{path:a:b:c}}", "PATH_PLACEHOLDER_FORMAT_INVALID {placeholder=a:b:c}"},
      {"{{path:data/none.csv}}", "PATH_PLACEHOLDER_COMPONENT_NOT_FOUND {path=data/none.csv}"},
  };
  // The path is normalised before lookup: tool//x/./y/../out.csv finds tool/x/out.csv. A leading
  // number is taken as the run index, so 5 and -1 fail against the count of 2 before the path
  // matters.
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.sql), c.want) << c.sql;
  // "C" is no run index: the whole text is the path, in the first run,
  // where it does not exist; the second run holds it.
  EXPECT_EQ(Resolve("{{path:C:/x.csv}}"), "PATH_PLACEHOLDER_COMPONENT_NOT_FOUND {path=C:/x.csv}");
  // With an index in front, the colon in the path makes a third part, which is refused although
  // the second run does hold the file.
  EXPECT_EQ(Resolve("{{path:1:C:/x.csv}}"), "PATH_PLACEHOLDER_FORMAT_INVALID {placeholder=1:C:/x.csv}");
  // Swapping makes r2_ the default run, so the same placeholder that failed above now finds its
  // file. The checks before this line depend on the original order.
  std::swap(content_.Entries[0], content_.Entries[1]);
  EXPECT_EQ(Resolve("{{path:C:/x.csv}}"), "= " + Lit(r2_, "C:/x.csv"));
  auto r = resolveSQL("{{path:data/none.csv}}", {}, &content_);
  ASSERT_FALSE(r.ok());
  // The catalogue message wraps the lookup error, so callers can still test for the cause with
  // errors::Is.
  EXPECT_TRUE(errors::Is(r.error(), cdf::ComponentNotFound())) << errors::TextOf(r.error());
}

TEST_F(SQLRendererTest, PathsOutsideTheRunAreNotComponents) {
  // The component pattern "**" is as wide as a pattern gets, so the refusal cannot come from a
  // path that merely matches no declared component.
  auto run = MakeRun({}, "2026-01-02T03:04:05Z",
                     [](run::RunBuilder& b) { b.AddComponent(cdf::ComponentType{"file", "1.0"}, "**"); });
  auto s = Start({run}, {{"SQL", std::nullopt,
                          R"x({"sql":"SELECT * FROM read_text({{path:../../etc/hostname}})","output":)x" + Port("o") +
                              "}"}});
  ASSERT_EQ(s.Statuses.size(), 1u);
  EXPECT_EQ(Key(message::IsMessage(s.Statuses[0])), "PATH_PLACEHOLDER_COMPONENT_NOT_FOUND {path=../../etc/hostname}")
      << errors::TextOf(s.Statuses[0]);
}

TEST_F(SQLRendererTest, SingleStatementCheck) {
  // The CSV renderer leaves a table named flat_table in the session, which the third case needs in
  // order to prepare.
  auto s = StartOK({r1_}, "CSV", R"({"component":"tool/x/out.csv"})");
  ASSERT_NE(s, nullptr);
  // A borrowed pointer: the session in s has to stay alive as long as conn is used.
  auto* conn = s->Database()->Conn().get();
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {"SELECT 1", "<nil>"},
      {"SELECT 1;", "<nil>"},
      {"SELECT * FROM flat_table", "<nil>"},
      {"SELECT 1; SELECT 2", "SQL_MULTI_STATEMENT"},
      {"-- only a comment", "SQL_INVALID"},
      {"   ", "SQL_INVALID"},
      {"SELEC 1", "SQL_INVALID"},
      {"SELECT * FROM no_such_table", "SQL_INVALID"},
  };
  // A trailing semicolon does not start a second statement, but a text holding only blanks or a
  // comment has no statement and is invalid. The missing table fails too, because preparing a
  // statement also resolves its table names.
  for (const auto& c : cases) EXPECT_EQ(Key(validateSingleSQLStatement(conn, c.sql)), c.want) << c.sql;
  EXPECT_EQ(Key(validateSingleSQLStatement(nullptr, "SELECT 1")), "DATABASE_CONNECTION_REQUIRED");
  // The closed connection belongs to a database of its own, so closing it leaves the session's
  // connection usable for the last check.
  auto db = render::sql::DB::OpenInMemory({}, false);
  ASSERT_TRUE(db.ok());
  auto closed = (*db)->Connect(Context::Background());
  ASSERT_TRUE(closed.ok());
  (*closed)->Close();
  auto invalid = validateSingleSQLStatement(closed->get(), "SELECT 1");
  EXPECT_EQ(Key(invalid), "DATABASE_CONNECTION_INVALID {connectionType=render::sql::Conn}");
  EXPECT_TRUE(errors::Is(invalid, render::sql::ErrConnClosed()));
  auto err = validateSingleSQLStatement(conn, "SELECT 1; SELECT 2");
  ASSERT_NE(message::IsMessage(err), nullptr);
  // The multi-statement message has to wrap a cause with a text of its own.
  EXPECT_NE(errors::TextOf(message::IsMessage(err)->Unwrap()), "");
}

TEST_F(SQLRendererTest, ConfigurationFaults) {
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {"not json", "CONFIG_INVALID_JSON"},
      {R"({"sql":"  ","output":)" + Port("o") + "}", "SQL_REQUIRED"},
      {R"({"sql":"SELECT 1"})", "OUTPUT_REQUIRED"},
      {R"({"sql":"SELECT 1","output":)" + Port("o", " PER_RUN ") + "}",
       "OUTPUT_CARDINALITY_INVALID {cardinality=per_run portName=o}"},
      {R"({"sql":"SELECT 1","inputs":[)" + Port("e", "many") + R"(],"output":)" + Port("o") + "}",
       "PORT_CARDINALITY_UNSUPPORTED {cardinality=many portName=e}"},
  };
  // Each case gets a fresh renderer, so no configuration carries over. SQL made of blanks counts
  // as missing, and " PER_RUN " is reported as per_run, trimmed and in lower case. That
  // cardinality is refused for an output, while the inputs below accept it.
  for (const auto& c : cases) {
    SQLRenderer r;
    EXPECT_EQ(Key(r.Configure(render::Config{{0, std::nullopt, "SQL"}, c.config})), c.want) << c.config;
  }
  SQLRenderer r;
  ASSERT_EQ(r.Configure(render::Config{{0, std::nullopt, "SQL"},
                                       R"({"sql":"SELECT 1","inputs":[)" + Port("e", "Per_Run", "flat_table") + "," +
                                           Port("f", "one") + R"(],"output":)" + Port("o") + "}"}),
            nullptr);
  ASSERT_EQ(r.GetInputSpec().Ports.size(), 2u);
  EXPECT_EQ(r.GetInputSpec().Ports[0].Cardinality, render::CardinalityPerRun);
  EXPECT_EQ(r.GetInputSpec().Ports[0].ComponentType, (cdf::ComponentType{"flat_table", "1.0"}));
  EXPECT_EQ(r.GetInputSpec().Ports[1].Cardinality, render::CardinalityOne);
  ASSERT_EQ(r.GetOutputSpec().Ports.size(), 1u);
  EXPECT_EQ(r.GetOutputSpec().Ports[0].Name, "o");
}

TEST_F(SQLRendererTest, ViewOverTheBoundTableAndMaterialisedTables) {
  // The data source binds the port "events" to the output "csv" of the renderer with id "c"; both
  // SQL renderers below share this binding.
  const std::string inputs = R"("inputs":[)" + Port("events", "", "flat_table") +
                             R"(],"data_source":{"tables":{"events":[{"renderer_id":"c","output":"csv"}]}})";
  // From the single value 1, the view gives 1 * 10 = 10 and the table 1 + 1 = 2, so the two
  // results cannot be confused. Both outputs have the type derived, and the later one gets the
  // name derived_1. The semicolon ending the materialised statement must not break the creation of
  // the table.
  auto s = Start({r1_}, {{"CSV", std::string("c"), R"({"component":"tool/x/out.csv"})"},
                         {"SQL", std::string("v"),
                          R"({"sql":"SELECT a * 10 AS b FROM {{table:events}}","output":)" + Port("o") + "," + inputs + "}"},
                         {"SQL", std::string("t"),
                          R"({"materialized":true,"sql":"SELECT a + 1 AS b FROM {{table:events}};","output":)" +
                              Port("o") + "," + inputs + "}"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 3u);
  for (const auto& st : s.Statuses) ASSERT_EQ(st, nullptr) << errors::TextOf(st);
  auto& session = *s.Session;
  EXPECT_EQ(Query(session, "SELECT b FROM derived"), (Table{{"10"}}));
  EXPECT_EQ(Query(session, "SELECT b FROM derived_1"), (Table{{"2"}}));
  EXPECT_EQ(Query(session, "SELECT table_name, table_type FROM information_schema.tables WHERE table_name LIKE "
                           "'derived%' ORDER BY table_name"),
            (Table{{"derived", "VIEW"}, {"derived_1", "BASE TABLE"}}));
  auto entries = Entries(session);
  ASSERT_EQ(entries.size(), 3u);
  // Entry 0 belongs to the CSV renderer; the SQL outputs follow in recipe order.
  EXPECT_EQ(entries[1], (std::vector<std::string>{"derived", "derived:1.0", r1_.Value, "ready"}));
  EXPECT_EQ(entries[2], (std::vector<std::string>{"derived_1", "derived:1.0", r1_.Value, "ready"}));
}

TEST_F(SQLRendererTest, PathPlaceholderReadsTheRunFileInTheSandbox) {
  auto s = Start({r1_, r2_}, {{"SQL", std::nullopt,
                               R"x({"sql":"SELECT (SELECT a FROM read_csv({{path:tool/x/out.csv}})) * 100 + (SELECT a FROM read_csv({{path:1:tool/x/out.csv}})) AS n","output":)x" +
                                   Port("o") + "}"}});
  ASSERT_EQ(s.Statuses.size(), 1u);
  ASSERT_EQ(s.Statuses[0], nullptr) << errors::TextOf(s.Statuses[0]);
  // 1 * 100 + 2 = 102; with the two runs exchanged the result would be 201.
  EXPECT_EQ(Query(*s.Session, "SELECT n FROM derived"), (Table{{"102"}}));
  // The entry names both runs of the session, joined by a comma in session order.
  EXPECT_EQ(Entries(*s.Session)[0], (std::vector<std::string>{"derived", "derived:1.0", r1_.Value + "," + r2_.Value,
                                                               "ready"}));
}

TEST_F(SQLRendererTest, TheSessionSandboxAppliesToTheStatement) {
  const std::string outside = dir_.path() + "/outside.csv";
  // The file really exists, so the statement fails because of where the file lies and not because
  // it is missing.
  run::testing::WriteFile(outside, "a\n1\n");
  auto s = WithSQL(R"({"sql":"SELECT * FROM read_csv(')" + outside + R"x(')","output":)x" + Port("o") + "}");
  ASSERT_EQ(s.Statuses.size(), 2u);
  // read_csv has to open the file to learn its columns, so the fault already shows when the
  // statement is prepared, before any view is created.
  EXPECT_EQ(Key(s.Statuses[1]), "SQL_INVALID") << errors::TextOf(s.Statuses[1]);
  EXPECT_NE(errors::TextOf(s.Statuses[1]).find("outside.csv"), std::string::npos) << errors::TextOf(s.Statuses[1]);
}

TEST_F(SQLRendererTest, ARunPathHoldingAQuote) {
  // Both the directory and the file name hold a single quote, so the query reads 41 and returns 42
  // only if the literal doubles each of them.
  const std::string primary = dir_.Mkdir("it's runs");
  auto collection = run::testing::NewCollection(primary);
  ASSERT_NE(collection, nullptr);
  auto builder = collection->RunBuilder();
  ASSERT_TRUE(builder.ok());
  builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                        cdf::kMetadataFileName);
  builder->AddComponent(cdf::ComponentType{"file", "1.0"}, "o'k.csv");
  auto [id, err] = collection->CreateRun(*builder, run::testing::FinishedMetadata());
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  // The file is written after CreateRun, since the run's path follows from the id it returns.
  run::testing::WriteFile(collection->GetRunPath(id) + "/o'k.csv", "a\n41\n");
  // The new run exists only in this collection, so the fixture's provider has to be replaced
  // before the session starts.
  provider_ = std::make_shared<render::RunCollectionProvider>(collection);
  auto s = Start({id}, {{"SQL", std::nullopt,
                         R"x({"sql":"SELECT a + 1 AS n FROM read_csv({{path:o'k.csv}})","output":)x" + Port("o") + "}"}});
  ASSERT_EQ(s.Statuses.size(), 1u);
  ASSERT_EQ(s.Statuses[0], nullptr) << errors::TextOf(s.Statuses[0]);
  EXPECT_EQ(Query(*s.Session, "SELECT n FROM derived"), (Table{{"42"}}));
}

TEST_F(SQLRendererTest, AFailedCreateLeavesNoManifestEntry) {
  // A statement with a ? parameter prepares as one valid statement and passes the check, but no
  // value is bound when the view is created, so the failure comes from that later step.
  auto s = WithSQL(R"({"sql":"SELECT ? AS x","output":)" + Port("o") + "}");
  ASSERT_EQ(s.Statuses.size(), 2u);
  auto m = message::IsMessage(s.Statuses[1]);
  ASSERT_NE(m, nullptr) << errors::TextOf(s.Statuses[1]);
  EXPECT_EQ(Key(m), "VIEW_CREATE_FAILED {outputName=derived portName=o}");
  EXPECT_NE(m->Unwrap(), nullptr);
  // The failed output must not be listed, while the CSV renderer's own entry may remain.
  for (const auto& e : Entries(*s.Session)) EXPECT_NE(e[0], "derived");

  // The materialised form fails at the same step but reports the fault under its own key.
  s = WithSQL(R"({"materialized":true,"sql":"SELECT ? AS x","output":)" + Port("o") + "}");
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_EQ(Key(s.Statuses[1]), "TABLE_CREATE_FAILED {outputName=derived portName=o}");
}

}  // namespace
}  // namespace lumetra::renderimpls
