// The trace data renderer: configuration checks and track order, and the
// canonical tables made from fragments that the SQL renderer shapes, among
// them the processes and threads of an analyser's applications.xml.
#include "quarv-engine/renderimpls/tracedata.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "analysis/db/write/metadata/applications_xml.h"
#include "analysis/model/generic_process_model.h"
#include "quarv-engine/renderimpls/trace_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::Code;
using testing::File;
using testing::Fragment;
using testing::json;
using testing::Meta;
using testing::Table;
using testing::Trace;
using testing::Values;
namespace analysis = corlith::analysis;

constexpr const char* kData = "engine.render.trace_data_renderer.";

// Calls Configure directly, without a session, so only the configuration checks run. The name ends
// up in the renderer identity.
Error ConfigureTrace(TraceDataRenderer& r, const std::string& config, const std::string& name = "TraceDataRenderer") {
  return r.Configure(render::Config{render::RendererIdentity{0, std::string("x"), name}, config});
}

// One faulty configuration per rule, with the exact text expected. Validation stops at the first
// fault, so a case must not break an earlier rule than the one it is meant for.
TEST(TraceDataConfig, ValidationFaults) {
  struct Case {
    std::string config, cause;
  } cases[] = {
      {"{}", "trace data renderer requires at least one track"},
      {R"({"tracks":[]})", "trace data renderer requires at least one track"},
      {R"({"tracks":[{"key":"x","name":"X","kind":"Span"}]})", R"(trace track "x" has unsupported kind "Span")"},
      {R"({"tracks":[{"key":"","name":"X","kind":"span"}]})", "trace track key and name must not be empty"},
      {R"({"tracks":[{"key":"x","name":"X","kind":"span"},{"key":"x","name":"Y","kind":"span"}]})",
       R"(duplicate trace track key "x")"},
      {R"({"tracks":[{"key":"p","name":"P","kind":"span"},{"key":"t","name":"T","kind":"span","parent":"p"}]})",
       R"(trace track "t" references non-group parent "p")"},
      {R"({"tracks":[{"key":"t","name":"T","kind":"span","parent":"q"}]})",
       R"(trace track "t" references unknown parent "q")"},
      {R"({"tracks":[{"key":"a","name":"A","kind":"group","parent":"b"},{"key":"b","name":"B","kind":"group","parent":"a"}]})",
       R"(trace track hierarchy contains a cycle at "a")"},
      {R"({"tracks":[{"key":"g","name":"G","kind":"group"}],"spans":[{"input":"a","track":"g"}]})",
       R"(trace span input "a" references non-span track "g")"},
      {R"({"tracks":[{"key":"s","name":"S","kind":"span"}],"spans":[{"input":"a","track":"s","parent_source":"a"}]})",
       R"(trace span source hierarchy contains a cycle at "a")"},
      {R"({"tracks":[{"key":"s","name":"S","kind":"span"}],"spans":[{"input":"a","track":"s"},{"input":"b","track":"s"}]})",
       R"(trace span inputs "a" and "b" both reference track "s")"},
      {R"({"tracks":[{"key":"s","name":"S","kind":"span"}],"spans":[{"input":"a","track":"s"},{"input":"a","track":"s"}]})",
       R"(duplicate trace input "a")"},
      {R"({"tracks":[{"key":"s","name":"S","kind":"span"}],"spans":[{"input":"a","track":"s","parent_source":"z"}]})",
       R"(trace span input "a" references unknown parent source "z")"},
  };
  // The fault must come out wrapped as CONFIG_INVALID, with the configured name in the metadata.
  for (const auto& c : cases) {
    TraceDataRenderer r;
    Error err = ConfigureTrace(r, c.config, "Named");
    EXPECT_EQ(Code(err, kData), "CONFIG_INVALID: " + c.cause) << c.config;
    EXPECT_EQ(Meta(err, "rendererName"), "Named");
  }
  // Text that is not JSON fails in decoding, before validation, and an empty name falls back to
  // the type name.
  TraceDataRenderer unnamed;
  EXPECT_EQ(Meta(ConfigureTrace(unnamed, "not json", ""), "rendererName"), "TraceDataRenderer");
}

// Checks what Configure derives from a valid configuration: track IDs, input ports and output
// ports.
TEST(TraceDataConfig, TrackOrderPortsAndIdentifiers) {
  TraceDataRenderer r;
  // Both dependents are listed before what they need: t before its group g, and c, which holds the
  // child spans, before p, which holds their parents.
  ASSERT_EQ(ConfigureTrace(r, R"({"tracks":[{"key":"t","name":"T","kind":"span","parent":"g"},
      {"key":"c","name":"C","kind":"span"},{"key":"g","name":"G","kind":"group"},{"key":"p","name":"P","kind":"span"}],
      "spans":[{"input":"child","track":"c","parent_source":"par"},{"input":"par","track":"p"}]})"),
            nullptr);
  // The first sweep skips t and c and places g and p as 1 and 2; the second places t and c as 3
  // and 4.
  EXPECT_EQ(r.TrackIDs(), (std::map<std::string, int64_t>{{"g", 1}, {"p", 2}, {"t", 3}, {"c", 4}}));
  ASSERT_EQ(r.GetInputSpec().Ports.size(), 2u);
  // Ports keep the order of the spans list, unlike the tracks, so child stays ahead of its parent
  // source.
  EXPECT_EQ(r.GetInputSpec().Ports[0].Name, "child");
  EXPECT_EQ(r.GetInputSpec().Ports[0].ComponentType, (cdf::ComponentType{"trace_span_fragment", "0.1"}));
  ASSERT_EQ(r.GetOutputSpec().Ports.size(), 3u);
  EXPECT_EQ(r.GetOutputSpec().Ports[2].ComponentType, (cdf::ComponentType{"trace_metadata", "0.1"}));

  // Tracks without any span source are valid and need no input.
  TraceDataRenderer plain;
  ASSERT_EQ(ConfigureTrace(plain, R"({"tracks":[{"key":"s","name":"S","kind":"span"}]})"), nullptr);
  EXPECT_TRUE(plain.GetInputSpec().Ports.empty());
}

class TraceDataTest : public testing::RenderFixture {
 protected:
  // The tests that use this run take their fragment rows from literals in the SQL, so it needs no
  // content.
  run::RunID Empty() { return MakeRun({}); }
  // Gives an empty string for success, so comparing with "" prints the error text when a renderer
  // fails. A failed start and a missing status have texts of their own.
  static std::string Status(const render::RenderSessionStart& s, size_t i) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    if (i >= s.Statuses.size()) return "no status";
    return s.Statuses[i] ? errors::TextOf(s.Statuses[i]) : "";
  }
};

// Runs the whole chain: a model is saved as XML, parsed into process and thread tables, shaped
// into two fragments and joined into one trace.
TEST_F(TraceDataTest, ProcessAndThreadSpansOfAnAnalyserRun) {
  analysis::generic_process_model_t model;
  auto& p3 = model.add_process(corlith::unique_process_id_t{3}, 0, 12, std::nullopt, "app");
  model.add_thread(corlith::unique_process_id_t{3}, corlith::unique_thread_id_t{30}, 13, false, false, false, "main",
                   100, 400, true);
  model.add_thread(corlith::unique_process_id_t{3}, corlith::unique_thread_id_t{31}, 14, false, false, false, "worker",
                   150, 300, true);
  auto& p4 = model.add_process(corlith::unique_process_id_t{4}, 0, 40, std::nullopt, "other");
  model.add_thread(corlith::unique_process_id_t{4}, corlith::unique_thread_id_t{41}, 40, false, false, false, "t",
                   500, 700, true);
  // These become the process spans, 100 to 900 for app and 450 to 800 for other.
  p3.start_timestamp = 100;
  p3.end_timestamp = 900;
  p4.start_timestamp = 450;
  p4.end_timestamp = 800;
  tinyxml2::XMLDocument doc;
  analysis::db::write::build_applications_xml(doc, model);
  const std::string dir = dir_.Mkdir("analyser");
  analysis::db::write::save_applications_xml(doc, dir);
  auto run = MakeRun({{"tool/drevik/0/applications.xml", "file", "1.0", run::testing::ReadFile(dir + "/applications.xml")}});

  // Threads are put on row tid % 2: main (13) on row 1, worker (14) and t (40) on row 0. The
  // highest row is 1, so the Threads track gets a row count of 2, while the processes all sit on
  // row 0 and need 1.
  auto s = Start({run}, {{"ProcessesAndThreadsParser", std::string("pt"), "{}"},
                         Fragment("proc",
                                  "SELECT process_uid::VARCHAR AS source_event_id, start_time AS start_ns, end_time AS "
                                  "end_ns, 0::UINTEGER AS row, name FROM {{table:p}}",
                                  {{{"p", "pt", "processes", "processes"}}}),
                         Fragment("thr",
                                  "SELECT thread_uid::VARCHAR AS source_event_id, start_time AS start_ns, end_time AS "
                                  "end_ns, (tid % 2)::UINTEGER AS row, name, process_uid::VARCHAR AS "
                                  "parent_source_event_id FROM {{table:t}}",
                                  {{{"t", "pt", "threads", "threads"}}}),
                         Trace("td", {{"tracks", {{{"key", "procs"}, {"name", "Processes"}, {"kind", "span"}},
                                                  {{"key", "threads"}, {"name", "Threads"}, {"kind", "span"}}}},
                                      {"spans", {{{"input", "thr"}, {"track", "threads"}, {"parent_source", "proc"}},
                                                 {{"input", "proc"}, {"track", "procs"}}}}})});
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(Status(s, i), "") << i;
  auto& session = *s.Session;
  // The second field is the component type. Fragments also have a type starting with trace_, so
  // they are filtered out to leave the three outputs.
  Table entries;
  for (auto& e : Entries(session))
    if (e[1].rfind("trace_", 0) == 0 && e[1] != "trace_span_fragment:0.1") entries.push_back(e);
  EXPECT_EQ(entries, (Table{{"trace_tracks", "trace_tracks:0.1", run.Value, "ready"},
                            {"trace_spans", "trace_spans:0.1", run.Value, "ready"},
                            {"trace_metadata", "trace_metadata:0.1", run.Value, "ready"}}));
  // The thread fragment comes first in the configuration, the track of its
  // parents first in the track order.
  EXPECT_EQ(Query(session, "SELECT * FROM trace_tracks ORDER BY track_id"),
            (Table{{"1", "NULL", "Processes", "span", "0", "1"}, {"2", "NULL", "Threads", "span", "1", "2"}}));
  // Joins the spans with themselves to show parents by name, since the numeric event IDs depend on
  // the numbering. The thread spans must find their process in the other fragment, and the process
  // spans have no parent.
  EXPECT_EQ(Query(session,
                  "SELECT t.name, t.track_id, p.name, p.track_id, t.start_ns, t.end_ns, t.row FROM trace_spans t "
                  "LEFT JOIN trace_spans p ON p.event_id = t.parent_event_id ORDER BY t.track_id, t.name"),
            (Table{{"app", "1", "NULL", "NULL", "100", "900", "0"},
                   {"other", "1", "NULL", "NULL", "450", "800", "0"},
                   {"main", "2", "app", "1", "100", "400", "1"},
                   {"t", "2", "other", "1", "500", "700", "0"},
                   {"worker", "2", "app", "1", "150", "300", "0"}}));
  // Neither fragment has a metadata column, so the table must exist but hold no rows.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM trace_metadata"), (Table{{"0"}}));
  // The temporary event ID map must be gone once the renderer has finished.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'trace_event_id_map_%'"),
            (Table{{"0"}}));
}

TEST_F(TraceDataTest, EventNumberingMetadataAndRowCounts) {
  auto run = Empty();
  // The CASE has no ELSE, so event 9 has NULL metadata and adds no rows. This fragment has color
  // but no flags, and fragment b has neither, which covers columns that are filled with NULL.
  const std::string a = "SELECT source_event_id, start_ns, end_ns, row, name, "
                        "CASE source_event_id WHEN '10' THEN '{\"k\":1,\"j\":\"v\"}'::JSON END AS metadata, "
                        "'blue' AS color FROM (" +
                        Values({{"9", 0, 10, 0, "nine"}, {"10", 5, 8, 2, "ten"}}) + ")";
  // The ID 10 occurs in both fragments and must lead to two separate events.
  const std::string b = Values({{"1", 0, 1, 0, "b1"}, {"10", 1, 2, 0, "b10"}});
  // The track "empty" has no span source, to check the row count of a span track that receives no
  // spans.
  auto s = Start({run}, {Fragment("a", a), Fragment("b", b),
                         Trace("td", {{"tracks", {{{"key", "g"}, {"name", "G"}, {"kind", "group"}},
                                                  {{"key", "ta"}, {"name", "A"}, {"kind", "span"}, {"parent", "g"}},
                                                  {{"key", "tb"}, {"name", "B"}, {"kind", "span"}, {"parent", "g"}},
                                                  {{"key", "empty"}, {"name", "E"}, {"kind", "span"}}}},
                                      {"spans", {{{"input", "a"}, {"track", "ta"}}, {{"input", "b"}, {"track", "tb"}}}}})});
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(Status(s, i), "") << i;
  auto& session = *s.Session;
  // Fragment a is numbered first, and as text "10" sorts before "9", so ten gets 0 and nine gets 1
  // although nine starts earlier. Fragment b continues with 2 and 3.
  EXPECT_EQ(Query(session, "SELECT name, event_id, track_id, color, flags, parent_event_id FROM trace_spans ORDER BY event_id"),
            (Table{{"ten", "0", "2", "blue", "NULL", "NULL"},
                   {"nine", "1", "2", "blue", "NULL", "NULL"},
                   {"b1", "2", "3", "NULL", "NULL", "NULL"},
                   {"b10", "3", "3", "NULL", "NULL", "NULL"}}));
  // Sort order restarts under each parent: G and E are 0 and 1 at the top level, A and B are 0 and
  // 1 under G. Track A uses rows 0 and 2, so its row count is 3 and includes the unused row 1. The
  // group has NULL and the track without spans 0.
  EXPECT_EQ(Query(session, "SELECT track_id, parent_track_id, sort_order, row_count FROM trace_tracks ORDER BY 1"),
            (Table{{"1", "NULL", "0", "NULL"}, {"2", "1", "0", "3"}, {"3", "1", "1", "1"}, {"4", "NULL", "1", "0"}}));
  // Both rows belong to event 0. The values stay JSON, so the string keeps its quotes.
  EXPECT_EQ(Query(session, "SELECT owner_kind, owner_id, key, value FROM trace_metadata ORDER BY key"),
            (Table{{"span", "0", "j", "\"v\""}, {"span", "0", "k", "1"}}));
  EXPECT_EQ(Query(session, "SELECT count(*) FROM duckdb_indexes() WHERE index_name = 'trace_metadata_owner_id_idx'"),
            (Table{{"1"}}));
}

// Faults found before any output is reserved: a wrong column type, a missing column and a port
// with two tables.
TEST_F(TraceDataTest, InputFaults) {
  auto run = Empty();
  const json oneTrack = {{"tracks", {{{"key", "s"}, {"name", "S"}, {"kind", "span"}}}},
                         {"spans", {{{"input", "a"}, {"track", "s"}}}}};
  // flags of the wrong type.
  auto flags = Start({run}, {Fragment("a", "SELECT *, 1::INTEGER AS flags FROM (" + Values({{"1", 0, 1, 0, "x"}}) + ")"),
                             Trace("td", oneTrack)});
  // Statuses follow the order of the renderers, so the fragment is at 0 and the trace renderer at
  // 1.
  ASSERT_EQ(flags.Statuses.size(), 2u);
  EXPECT_EQ(Code(flags.Statuses[1], kData),
            R"(INPUT_INVALID: trace input "a" column "flags" must have type UINTEGER, got INTEGER)");
  // Column faults name the input in the text only; the metadata key is set for binding faults, as
  // the last case shows.
  EXPECT_EQ(Meta(flags.Statuses[1], "input"), "<absent>");
  EXPECT_EQ(Meta(flags.Statuses[1], "rendererName"), "TraceDataRenderer");

  // A missing column.
  auto missing = Start({run}, {Fragment("a", "SELECT 'x' AS source_event_id"), Trace("td", oneTrack)});
  // source_event_id is present, so the next required column in the list is the first one reported.
  EXPECT_EQ(Code(missing.Statuses[1], kData), R"(INPUT_INVALID: trace input "a" is missing required column "start_ns")");

  // A port bound to two tables.
  json two = oneTrack;
  // Trace() binds one table per input, so the second binding is added by editing the finished
  // JSON.
  auto cfg = Trace("td", two);
  json c = json::parse(cfg.ConfigJSON);
  c["data_source"]["tables"]["a"].push_back({{"renderer_id", "a2"}, {"output", "o"}});
  cfg.ConfigJSON = c.dump();
  auto bound = Start({run}, {Fragment("a", Values({{"1", 0, 1, 0, "x"}})), Fragment("a2", Values({{"1", 0, 1, 0, "x"}})),
                             cfg});
  ASSERT_EQ(bound.Statuses.size(), 3u);
  // Both tables are valid fragments; it is their number alone that is refused.
  EXPECT_EQ(Code(bound.Statuses[2], kData), R"(INPUT_INVALID: trace input "a" requires exactly one table, got 2)");
  EXPECT_EQ(Meta(bound.Statuses[2], "input"), "a");
}

// Rows that pass the schema check but break a constraint on insert. By then the tracks and spans
// tables exist and all three outputs are in the manifest, so the clean-up has real work to do.
TEST_F(TraceDataTest, BadSpansRemoveTheOutputs) {
  auto run = Empty();
  const json oneTrack = {{"tracks", {{{"key", "s"}, {"name", "S"}, {"kind", "span"}}}},
                         {"spans", {{{"input", "a"}, {"track", "s"}}}}};
  // The first row starts and ends at 5 and fails end_ns > start_ns. The second lies on row 1000,
  // just past the highest allowed row, 999.
  for (const auto& rows : {Values({{"1", 5, 5, 0, "zero"}}), Values({{"1", 0, 5, 1000, "deep"}})}) {
    auto s = Start({run}, {Fragment("a", rows), Trace("td", oneTrack)});
    ASSERT_EQ(s.Statuses.size(), 2u);
    ASSERT_NE(s.Statuses[1], nullptr);
    // Compares only the beginning, because the rest of the text comes from the database.
    EXPECT_EQ(Code(s.Statuses[1], kData).rfind(R"(MATERIALIZATION_FAILED: insert canonical trace spans from input "a": )", 0),
              0u)
        << errors::TextOf(s.Statuses[1]);
    EXPECT_EQ(Meta(s.Statuses[1], "operation"), "create spans");
    // A failing renderer must not take the session with it; the queries below need it.
    ASSERT_NE(s.Session, nullptr);
    // The metadata table was never created in this run, so its drop also relies on IF EXISTS.
    EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM duckdb_tables() WHERE schema_name = current_schema() AND table_name IN "
                                 "('trace_tracks', 'trace_spans', 'trace_metadata')"),
              (Table{{"0"}}));
    // The manifest must hold no trace outputs either. The input fragment keeps its entry, which is
    // why its type is exempt.
    for (const auto& e : s.Session->Manifest().Entries())
      EXPECT_EQ(e.Info().ComponentType().Name.rfind("trace_", 0) == 0 &&
                    e.Info().ComponentType().Name != "trace_span_fragment",
                false)
          << e.TableName();
  }
}

}  // namespace
}  // namespace lumetra::renderimpls
