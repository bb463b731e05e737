// Starting render sessions over real runs, the real session factory and
// DuckDB, with renderers of the tests' own.
#include "quarv-engine/render/start.h"

#include <gtest/gtest.h>

#include <map>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/render/renderer_test_util.h"
#include "quarv-engine/render/run_fixture.h"
#include "quarv-engine/render/sessionfactory/factory_test_util.h"
#include "quarv-engine/render/sessionfactory/sessionfactory.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/render/test_util.h"

namespace lumetra::render {
namespace {

using testing::Logged;
using testing::Port;
using testing::PortRenderer;
using testing::ProcessLog;
using testing::TextOf;

// A dependent renderer gets the first code when its dependency ended with an error, and the second
// when the dependency stands later in the list and has not run yet.
constexpr const char* kFailedKey = "engine.render.rendererspec.RENDERER_DEPENDENCY_FAILED";
constexpr const char* kNotInitializedKey = "engine.render.rendererspec.RENDERER_DEPENDENCY_NOT_INITIALIZED";

// A renderer that is also closed with its session and told when the
// initialisation ends.
class TestRenderer final : public PortRenderer, public RendererCloser, public InitializeCompletionListener {
 public:
  using PortRenderer::PortRenderer;
  void Close() override { ++closed; }
  void OnInitializeComplete(Session&) override { ++completed; }
  int closed = 0;
  int completed = 0;
};

// Makes the renderers a test declares, by name; remembers each one made.
class TestFactory final : public RendererFactory {
 public:
  using Maker = std::function<std::shared_ptr<TestRenderer>()>;
  // An unknown name returns an error before anything is remembered, so made holds only renderers
  // that exist, in the order they were asked for.
  Result<std::shared_ptr<Renderer>> NewRenderer(const std::string& name) override {
    auto it = makers.find(name);
    if (it == makers.end()) return errors::New("unrecognized renderer name '" + name + "'");
    auto r = it->second();
    // The shared reference keeps the renderer alive past its session, which lets a test read
    // closed after the session has ended.
    made.push_back(r);
    return std::shared_ptr<Renderer>(r);
  }
  // The renderer made for the configuration named `name` (the first one).
  std::shared_ptr<TestRenderer> Made(const std::string& name) const {
    // Several configurations may use one name, and the scan then gives the earliest. The result is
    // null when none was made, so ask only for names that were.
    for (const auto& r : made)
      if (r->Name() == name) return r;
    return nullptr;
  }
  std::map<std::string, Maker> makers;
  std::vector<std::shared_ptr<TestRenderer>> made;
};

std::vector<run::RunID> AllRuns(Session& s) {
  std::vector<run::RunID> out;
  for (const auto& e : s.Content().Entries) out.push_back(e.ID);
  return out;
}

Error CreateTable(Session& s, const std::string& name) {
  return s.Database()->Conn()->Exec(Context::Background(),
                                    "CREATE TABLE " + sql::QuoteIdentifier(name) + " AS SELECT 42 AS x");
}

// Initialisation that records and creates one table of each type, for all
// runs.
auto Produce(std::vector<std::string> types) {
  // The list is captured by value because the returned function is stored in a renderer and runs
  // after Produce has returned.
  return [types](Session& s, PortRenderer& r, const std::optional<TableRefMap>&) -> Error {
    for (const auto& t : types) {
      // AddEntry comes first because it gives the name under which the table is created. The first
      // error ends the loop and becomes the initialisation error.
      if (auto err = CreateTable(s, s.Manifest().AddEntry(r.Info(t, AllRuns(s))))) return err;
    }
    return nullptr;
  };
}

// An error that carries no message gives an empty string, so a comparison with an expected code
// fails instead of dereferencing null.
std::string Code(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

class StartTest : public testing::RunStoreFixture {
 protected:
  void SetUp() override {
    RunStoreFixture::SetUp();
    ProcessLog();
    // Order matters: per-run outputs are checked against runs_[i], and content_index 1 in a widget
    // means the second of these.
    runs_ = {MakeRun(), MakeRun()};
    factory_.Flags = SessionFlags{true};
  }
  void TearDown() override { storage_.CloseAllRenderSessions(); }

  // A producer of one table of `type` per call, through output port "o".
  void Producer(const std::string& name, const std::string& type = "t") {
    renderers_.makers[name] = [name, type] {
      auto r = std::make_shared<TestRenderer>(name, std::vector<PortSpec>{}, std::vector<PortSpec>{Port("o", type)});
      r->init = Produce({type});
      return r;
    };
  }
  RenderSessionStart Start(std::vector<RendererConfig> configs, std::vector<WidgetConfig> widgets = {},
                           std::optional<std::vector<run::RunID>> runs = std::nullopt) {
    RenderSessionParams p;
    // An absent value means the two runs of the fixture, while an empty vector is passed on as it
    // is, which is how a test asks for an empty selection.
    p.RunIDs = runs ? *runs : runs_;
    p.Renderers = std::move(configs);
    p.Widgets = std::move(widgets);
    p.DatabaseFactory = std::make_shared<DuckDBFactory>();
    // The factory, the storage and the renderer factory belong to the fixture, so a second Start
    // in one test adds to the same session count and to the same list of renderers made.
    return StartRenderSession(Context::Background(), &factory_, &storage_, &renderers_, provider_, p);
  }
  // Computes the key of the DuckDB instance from the run IDs alone, so a test can ask about the
  // instance when no session was returned or after it was closed.
  std::string Key() {
    ContentMap c;
    for (const auto& id : runs_) c.Entries.push_back(ContentMapEntry{id, nullptr, {}});
    return sessionfactory::contentKeyFromMap(&c);
  }

  std::vector<run::RunID> runs_;
  sessionfactory::Impl factory_;
  SessionStorage storage_;
  TestFactory renderers_;
};

TEST_F(StartTest, RequestFailuresBeforeAnyRendererIsMade) {
  Producer("P");
  auto empty = Start({{"P", std::nullopt, "{}"}}, {}, std::vector<run::RunID>{});
  EXPECT_EQ(TextOf(empty.Err), "starting session failed: failed to load content for new render: empty content selection");

  struct Case {
    std::vector<RendererConfig> configs;
    std::string error;
  };
  // In the first case y stands between the two x entries, so a duplicate has to be found among the
  // earlier IDs and not just in the neighbour. Then 9x breaks the rule for the first character, a
  // b the rule for the rest, and an empty ID differs from an absent one, which is allowed.
  const std::vector<Case> cases = {
      {{{"P", "x", ""}, {"P", "y", ""}, {"P", "x", ""}}, "creating dependencies failed: duplicate renderer ID '\"x\"' found"},
      {{{"P", "9x", ""}},
       "creating dependencies failed: invalid renderer ID '\"9x\"': must start with a letter and contain only letters, "
       "numbers, underscores, or hyphens"},
      {{{"P", "a b", ""}},
       "creating dependencies failed: invalid renderer ID '\"a b\"': must start with a letter and contain only letters, "
       "numbers, underscores, or hyphens"},
      {{{"P", "", ""}}, "creating dependencies failed: renderer ID cannot be empty if provided"},
  };
  for (const auto& c : cases) {
    auto got = Start(c.configs);
    EXPECT_EQ(TextOf(got.Err), c.error);
    EXPECT_EQ(got.Session, nullptr);
    EXPECT_TRUE(got.Statuses.empty());
  }
  // Covers the five starts so far, the empty selection and the four cases, since the list of
  // renderers made is not cleared in between.
  EXPECT_TRUE(renderers_.made.empty());
  EXPECT_EQ(storage_.SessionCount(), 0u);

  // No configuration: a session was made, and is closed again.
  auto none = Start({});
  EXPECT_EQ(TextOf(none.Err), "starting session failed: no renderer specified");
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(Key()));
  EXPECT_EQ(storage_.SessionCount(), 0u);

  // Configurations without identifiers are fine.
  auto ok = Start({{"P", std::nullopt, ""}, {"P", std::nullopt, "{}"}, {"P", "a-b_9", ""}});
  ASSERT_EQ(ok.Err, nullptr) << TextOf(ok.Err);
  // Two absent IDs do not count as duplicates of each other.
  EXPECT_EQ(ok.Statuses, (std::vector<Error>{nullptr, nullptr, nullptr}));
}

TEST_F(StartTest, EachRendererHasItsOwnStatus) {
  Producer("Good");
  Producer("Late", "late");
  renderers_.makers["Misconfigured"] = [] {
    auto r = std::make_shared<TestRenderer>("Misconfigured", std::vector<PortSpec>{}, std::vector<PortSpec>{});
    // Configuring fails before initialisation, so this renderer is made, is never initialised, and
    // still has to be closed with the session.
    r->configure_error = errors::New("bad setting");
    return r;
  };
  renderers_.makers["Failing"] = [] {
    auto r = std::make_shared<TestRenderer>("Failing", std::vector<PortSpec>{}, std::vector<PortSpec>{Port("o", "t")});
    r->init = [](Session&, PortRenderer&, const std::optional<TableRefMap>&) { return errors::New("no data"); };
    return r;
  };
  Producer("Dependent", "dep");
  testing::ScopedLogLevel debug(logging::Level::Debug);
  const size_t logged_before = ProcessLog().Entries().size();

  // The trailing numbers are the indexes into the statuses. Position decides the outcome: early at
  // 3 names late at 5, which has not run by then, whereas 6, 8 and 9 name renderers that come
  // before them.
  auto got = Start({
      {"Good", "bad-json", "{not json"},                                         // 0
      {"Nope", std::nullopt, ""},                                                // 1
      {"Misconfigured", "mis", ""},                                              // 2
      {"Dependent", "early", R"({"data_source":{"renderers":[{"renderer_id":"late"}]}})"},  // 3
      {"Good", "good", ""},                                                      // 4
      {"Late", "late", ""},                                                      // 5
      {"Dependent", "after-mis", R"({"data_source":{"renderers":[{"renderer_id":"mis"}]}})"},  // 6
      {"Failing", "failing", ""},                                                // 7
      {"Dependent", "after-failing", R"({"data_source":{"renderers":[{"renderer_id":"failing"}]}})"},  // 8
      {"Dependent", "after-good", R"({"data_source":{"renderers":[{"renderer_id":"good"}]}})"},  // 9
  });
  ASSERT_EQ(got.Err, nullptr) << TextOf(got.Err);
  ASSERT_EQ(got.Statuses.size(), 10u);
  const auto& st = got.Statuses;
  EXPECT_EQ(TextOf(st[0]).rfind("failed to parse dependencies from config: invalid JSON", 0), 0u) << TextOf(st[0]);
  EXPECT_EQ(TextOf(st[1]), "failed to construct renderer with name 'Nope': unrecognized renderer name 'Nope'");
  EXPECT_EQ(TextOf(st[2]), "failed to configure renderer 'Misconfigured': bad setting");
  EXPECT_EQ(Code(st[3]), kNotInitializedKey);
  // Nothing is wrapped here, because the dependency has not failed; it has just not had its turn.
  // The failed ones below unwrap to the dependency's own status, st[2] for index 6 and st[7] for
  // index 8.
  EXPECT_EQ(message::IsMessage(st[3])->Unwrap(), nullptr);
  EXPECT_EQ(message::IsMessage(st[3])->GetMetadata(),
            (message::Metadata{{"type", "Dependent"}, {"id", "early"}, {"dependencyType", "Late"}, {"dependencyId", "late"}}));
  EXPECT_EQ(st[4], nullptr);
  EXPECT_EQ(st[5], nullptr);
  EXPECT_EQ(Code(st[6]), kFailedKey);
  EXPECT_EQ(message::IsMessage(st[6])->Unwrap(), st[2]);
  EXPECT_EQ(TextOf(st[7]), "failed to initialize renderer 'Failing': no data");
  EXPECT_EQ(Code(st[8]), kFailedKey);
  EXPECT_EQ(message::IsMessage(st[8])->Unwrap(), st[7]);
  EXPECT_EQ(st[9], nullptr);

  ASSERT_NE(got.Session, nullptr);
  EXPECT_TRUE(storage_.SessionRegistered(got.Session->ID()));
  // The configuration that did not parse was never made; every renderer
  // made was told the initialisation ended, whatever its status.
  EXPECT_EQ(renderers_.made.size(), 8u);
  // Eight of the ten were made: index 0 stops at parsing and index 1 at the name lookup, which
  // leaves 2 to 9.
  for (const auto& r : renderers_.made) {
    EXPECT_EQ(r->completed, 1) << r->Name();
    EXPECT_NE(r->config().Identity.ID, std::optional<std::string>("bad-json"));
  }
  auto mis = renderers_.Made("Misconfigured");
  EXPECT_EQ(mis->initialized, 0);
  // Identity.Index is the position in the request and not among the renderers made. With 0 and 1
  // never made, made[1] is the fourth configuration, index 3.
  EXPECT_EQ(renderers_.made[1]->config().Identity.Index, 3);  // "early"
  // The dependent is not tried again once late has succeeded, so the order of the configurations
  // is binding.
  EXPECT_EQ(renderers_.made[1]->initialized, 0);

  auto entries = ProcessLog().Entries();
  entries.erase(entries.begin(), entries.begin() + static_cast<long>(logged_before));
  EXPECT_EQ(Logged(entries, "Checkpointing duckdb after render init").size(), 1u);
  // Nine and not eight: Nope is logged although its name is not recognised, while the
  // configuration that did not parse has no entry.
  EXPECT_EQ(Logged(entries, "Creating renderer").size(), 9u);

  // The renderer whose configuration failed is closed with the session.
  storage_.CloseRenderSession(got.Session->ID());
  EXPECT_EQ(mis->closed, 1);
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(Key()));
}

TEST_F(StartTest, PendingRenderersAnnounceTheirOutputs) {
  auto pending = [](const std::string& name, bool wrap) {
    return [name, wrap] {
      auto r = std::make_shared<TestRenderer>(name, std::vector<PortSpec>{},
                                              std::vector<PortSpec>{Port("o", "p", CardinalityPerRun)});
      r->init = [wrap](Session&, PortRenderer&, const std::optional<TableRefMap>&) -> Error {
        // With wrap set, the pending error sits inside another one, so it has to be looked for
        // with errors::Is and not by direct comparison.
        return wrap ? errors::Wrap("waiting for trace", cdf::ComponentPendingTransfer()) : cdf::ComponentPendingTransfer();
      };
      return r;
    };
  };
  renderers_.makers["Pend"] = pending("Pend", true);
  Producer("Good");
  renderers_.makers["Reader"] = [] {
    auto r = std::make_shared<TestRenderer>("Reader", std::vector<PortSpec>{Port("in", "p")},
                                            std::vector<PortSpec>{Port("o", "r", CardinalityOne)});
    r->init = Produce({"r"});
    return r;
  };
  Producer("Dependent", "dep");

  // Reader depends on pend through one of its outputs and Dependent through its renderer ID; both
  // ways have to pass the pending state on. Good has to succeed, because a start without any
  // success returns no session.
  auto got = Start({{"Pend", "pend", ""},
                    {"Reader", "reader", R"({"data_source":{"tables":{"in":[{"renderer_id":"pend","output":"o"}]}}})"},
                    {"Dependent", "dependent", R"({"data_source":{"renderers":[{"renderer_id":"pend"}]}})"},
                    {"Good", "good", ""}},
                   {{"w", R"({"data_source":{"tables":{"t":[{"renderer_id":"pend","output":"o","content_index":1}]}}})"}});
  ASSERT_EQ(got.Err, nullptr) << TextOf(got.Err);
  ASSERT_EQ(got.Statuses.size(), 4u);
  EXPECT_TRUE(errors::Is(got.Statuses[0], cdf::ComponentPendingTransfer()));
  EXPECT_EQ(TextOf(got.Statuses[0]), "waiting for trace: component pending transfer");
  EXPECT_EQ(got.Statuses[1], cdf::ComponentPendingTransfer());
  EXPECT_TRUE(errors::Is(got.Statuses[2], cdf::ComponentPendingTransfer()));
  EXPECT_EQ(got.Statuses[3], nullptr);
  EXPECT_EQ(renderers_.Made("Reader")->initialized, 0);
  EXPECT_EQ(renderers_.Made("Dependent")->initialized, 0);

  // Per run for the pending producer, one for all runs for the reader, and
  // for the dependent's output.
  std::map<std::string, std::vector<const ManifestEntry*>> by_renderer;
  for (const auto& e : got.Session->Manifest().Entries()) by_renderer[e.Info().RendererIdentity().Name].push_back(&e);
  ASSERT_EQ(by_renderer["Pend"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(by_renderer["Pend"][i]->Info().Pending());
    EXPECT_EQ(by_renderer["Pend"][i]->Info().AssociatedContent(), std::vector<run::RunID>{runs_[i]});
  }
  ASSERT_EQ(by_renderer["Reader"].size(), 1u);
  EXPECT_TRUE(by_renderer["Reader"][0]->Info().Pending());
  EXPECT_EQ(by_renderer["Reader"][0]->Info().AssociatedContent(), runs_);
  ASSERT_EQ(by_renderer["Dependent"].size(), 1u);
  EXPECT_TRUE(by_renderer["Dependent"][0]->Info().Pending());

  const auto& widgets = got.Session->WidgetDataSources()->Get();
  ASSERT_TRUE(widgets.at("w").has_value());
  // content_index counts from 0, so 1 selects the entry of runs_[1]. The second field of the
  // reference is true for a table that is only announced; in the tests where the table exists it
  // is false.
  EXPECT_EQ(widgets.at("w")->at("t"), (std::vector<TableRef>{{by_renderer["Pend"][1]->TableName(), true}}));
}

TEST_F(StartTest, InputsAreCheckedAgainstThePortsOnlyWhenTablesAreConfigured) {
  renderers_.makers["In"] = [] {
    return std::make_shared<TestRenderer>("In", std::vector<PortSpec>{Port("in", "t")}, std::vector<PortSpec>{});
  };
  renderers_.makers["BadPorts"] = [] {
    return std::make_shared<TestRenderer>("BadPorts", std::vector<PortSpec>{Port("9in", "t")}, std::vector<PortSpec>{});
  };
  // Configuration a gives tables but leaves out the required in, while b has no data source at all
  // and is not checked. c has a port name that is itself invalid, d names a table the manifest
  // does not hold, and e asks for an output of b, which declares none.
  auto got = Start({{"In", "a", R"({"data_source":{"tables":{}}})"},
                    {"In", "b", R"({"other":true})"},
                    {"BadPorts", "c", ""},
                    {"In", "d", R"({"data_source":{"tables":{"in":[{"name":"nowhere"}]}}})"},
                    {"In", "e", R"({"data_source":{"tables":{"in":[{"renderer_id":"b","output":"o"}]}}})"}});
  ASSERT_EQ(got.Err, nullptr) << TextOf(got.Err);
  EXPECT_EQ(TextOf(got.Statuses[0]),
            "data sources do not match input spec for renderer 'In': required input 'in' not provided in data sources");
  EXPECT_EQ(got.Statuses[1], nullptr);
  EXPECT_EQ(TextOf(got.Statuses[2]), "renderer BadPorts has invalid input spec: invalid port name: 9in: must be a valid identifier");
  EXPECT_EQ(TextOf(got.Statuses[3]),
            "data sources do not match input spec for renderer 'In': table 'nowhere' not found in manifest");
  EXPECT_EQ(TextOf(got.Statuses[4]),
            "failed to resolve data sources for renderer 'In': rendererID 'b' not found for output 'o'");
  EXPECT_EQ(renderers_.made[0]->initialized, 0);
  EXPECT_EQ(renderers_.made[1]->initialized, 1);
  // Without configured tables the renderer gets no input map at all, which differs from getting an
  // empty one.
  EXPECT_FALSE(renderers_.made[1]->seen_inputs.has_value());
}

TEST_F(StartTest, TemporaryTablesAreGoneBeforeTheNextRenderer) {
  renderers_.makers["Temp"] = [] {
    auto r = std::make_shared<TestRenderer>("Temp", std::vector<PortSpec>{}, std::vector<PortSpec>{Port("o", "t")});
    r->init = [](Session& s, PortRenderer& self, const std::optional<TableRefMap>& in) -> Error {
      // A temporary table and a declared output are left behind together, so the test can tell
      // that clean-up takes the first and keeps the second.
      if (auto err = CreateTable(s, s.Manifest().AddTempTable())) return err;
      return Produce({"t"})(s, self, in);
    };
    return r;
  };
  std::vector<std::string> seen;
  renderers_.makers["Look"] = [&seen] {
    auto r = std::make_shared<TestRenderer>("Look", std::vector<PortSpec>{Port("in", "t")}, std::vector<PortSpec>{});
    r->init = [&seen](Session& s, PortRenderer&, const std::optional<TableRefMap>& in) -> Error {
      // Asks DuckDB's own catalog, so a table that was only forgotten by the manifest would still
      // be counted. The pattern has to match the names AddTempTable gives, or the count would be 0
      // in any case. The session ID serves as the schema name.
      auto rows = s.Database()->Conn()->Query(
          Context::Background(), "SELECT count(*) FROM duckdb_tables() WHERE schema_name = '" + s.ID() + "' AND table_name LIKE 'anonymous%'");
      if (!rows.ok()) return rows.error();
      seen.push_back(rows->Scalar().value_or("?"));
      seen.push_back(std::to_string(s.Manifest().TempTableNames().size()));
      seen.push_back(in->at("in").front().Name);
      return nullptr;
    };
    return r;
  };
  auto got = Start({{"Temp", "temp", ""},
                    {"Look", "look", R"({"data_source":{"tables":{"in":[{"renderer_id":"temp","output":"o"}]}}})"}});
  ASSERT_EQ(got.Err, nullptr) << TextOf(got.Err);
  EXPECT_EQ(got.Statuses, (std::vector<Error>{nullptr, nullptr}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "0");
  EXPECT_EQ(seen[1], "0");
  EXPECT_EQ(seen[2], "t");
}

TEST_F(StartTest, UndeclaredOutputsFailTheRendererButStayReadable) {
  renderers_.makers["Loose"] = [] {
    auto r = std::make_shared<TestRenderer>("Loose", std::vector<PortSpec>{}, std::vector<PortSpec>{Port("o", "a")});
    r->init = Produce({"a", "b"});
    return r;
  };
  renderers_.makers["Missing"] = [] {
    auto r = std::make_shared<TestRenderer>("Missing", std::vector<PortSpec>{},
                                            std::vector<PortSpec>{Port("o", "a"), Port("p", "m", CardinalityOne, "2.0")});
    r->init = Produce({"a"});
    return r;
  };
  renderers_.makers["Reader"] = [] {
    auto r = std::make_shared<TestRenderer>("Reader", std::vector<PortSpec>{Port("in", "a")}, std::vector<PortSpec>{});
    return r;
  };
  Producer("Dependent", "dep");
  // Both later renderers point at loose, which fails: Reader asks for its output o, whose table
  // exists, and goes ahead, while Dependent asks for the renderer itself and takes over the
  // failure.
  auto got = Start({{"Loose", "loose", ""},
                    {"Missing", "missing", ""},
                    {"Reader", "reader", R"({"data_source":{"tables":{"in":[{"renderer_id":"loose","output":"o"}]}}})"},
                    {"Dependent", "dependent", R"({"data_source":{"renderers":[{"renderer_id":"loose"}]}})"}});
  ASSERT_EQ(got.Err, nullptr) << TextOf(got.Err);
  EXPECT_EQ(TextOf(got.Statuses[0]), "renderer 'Loose' output spec validation failed: table 'b' not declared in output spec");
  EXPECT_EQ(TextOf(got.Statuses[1]),
            "renderer 'Missing' output spec validation failed: no table produced for declared output 'p' (m:2.0)");
  EXPECT_EQ(got.Statuses[2], nullptr);
  EXPECT_EQ(Code(got.Statuses[3]), kFailedKey);
  EXPECT_EQ(renderers_.Made("Reader")->seen_inputs->at("in"), (std::vector<TableRef>{{"a", false}}));
  EXPECT_TRUE(got.Session->Manifest().GetEntry("b").ok());
}

TEST_F(StartTest, NoSessionWhenNoRendererSucceeds) {
  renderers_.makers["Pend"] = [] {
    auto r = std::make_shared<TestRenderer>("Pend", std::vector<PortSpec>{}, std::vector<PortSpec>{});
    r->init = [](Session&, PortRenderer&, const std::optional<TableRefMap>&) { return cdf::ComponentPendingTransfer(); };
    return r;
  };
  auto got = Start({{"Pend", std::nullopt, ""}, {"Nope", std::nullopt, ""}});
  // Err stays null here, so a caller has to test Session as well before using it.
  EXPECT_EQ(got.Err, nullptr);
  EXPECT_EQ(got.Session, nullptr);
  ASSERT_EQ(got.Statuses.size(), 2u);
  EXPECT_EQ(got.Statuses[0], cdf::ComponentPendingTransfer());
  EXPECT_NE(got.Statuses[1], nullptr);
  EXPECT_EQ(storage_.SessionCount(), 0u);
  EXPECT_FALSE(DuckDBInstanceMap::Global().HasInstance(Key()));
  // The renderer is closed exactly once even though its session was never handed out.
  EXPECT_EQ(renderers_.made[0]->closed, 1);
}

TEST_F(StartTest, WidgetsGetTheTablesTheyRead) {
  Producer("Good");
  renderers_.makers["Failing"] = [] {
    auto r = std::make_shared<TestRenderer>("Failing", std::vector<PortSpec>{}, std::vector<PortSpec>{Port("o", "t")});
    r->init = [](Session&, PortRenderer&, const std::optional<TableRefMap>&) { return errors::New("no data"); };
    return r;
  };
  const std::vector<RendererConfig> configs = {{"Good", "good", ""}, {"Failing", "failing", ""}};
  // The first widget has no ID and is skipped, so its broken JSON does no harm. failed reads an
  // output that was never produced, plain has no data source, and twice is used by two
  // configurations.
  auto got = Start(configs, {
                                {std::nullopt, "{not json"},
                                {"failed", R"({"data_source":{"tables":{"t":[{"renderer_id":"failing","output":"o"}]}}})"},
                                {"plain", R"({"title":"x"})"},
                                {"twice", R"({"data_source":{"tables":{"t":[{"name":"nowhere"}]}}})"},
                                {"twice", R"({"data_source":{"tables":{"u":[{"renderer_id":"good","output":"o"}]}}})"},
                            });
  ASSERT_EQ(got.Err, nullptr) << TextOf(got.Err);
  ASSERT_NE(got.Session, nullptr);
  const auto& w = got.Session->WidgetDataSources()->Get();
  EXPECT_EQ(w.size(), 3u);
  // An entry without a value marks a widget whose tables could not be had, while plain below has a
  // value that is an empty map because it asked for none.
  EXPECT_FALSE(w.at("failed").has_value());
  ASSERT_TRUE(w.at("plain").has_value());
  EXPECT_TRUE(w.at("plain")->empty());
  ASSERT_TRUE(w.at("twice").has_value());
  EXPECT_FALSE(w.at("twice")->contains("t"));
  // Only the second configuration of twice shows in the result: u is resolved, and t, which named
  // a table that does not exist, is absent.
  EXPECT_EQ(w.at("twice")->at("u"), (std::vector<TableRef>{{"t", false}}));

  // A widget configuration that does not parse ends the start.
  auto bad = Start(configs, {{"w", "{not json"}});
  EXPECT_EQ(TextOf(bad.Err).rfind("failed to parse data sources from config: invalid JSON", 0), 0u) << TextOf(bad.Err);
  EXPECT_EQ(bad.Session, nullptr);
  // The first session is still registered and the ended start adds none. Both starts use the same
  // runs and so the same key, and one handle shows that the second gave its own back.
  EXPECT_EQ(storage_.SessionCount(), 1u);
  EXPECT_EQ(DuckDBInstanceMap::Global().ActiveHandleCount(Key()), 1u);
}

TEST_F(StartTest, ALongDependencyChainIsAnswered) {
  renderers_.makers["Link"] = [] {
    return std::make_shared<TestRenderer>("Link", std::vector<PortSpec>{}, std::vector<PortSpec>{});
  };
  // A walk over the dependencies that called itself once for each link would be 10,000 calls deep
  // here.
  constexpr int kN = 10000;
  std::vector<RendererConfig> configs;
  for (int i = 0; i < kN; ++i) {
    // The number is spliced between two raw strings: i = 3 gives a dependency on r2, and r0 has no
    // configuration and so starts the chain.
    std::string deps = i == 0 ? "" : R"({"data_source":{"renderers":[{"renderer_id":"r)" + std::to_string(i - 1) + R"("}]}})";
    configs.push_back({"Link", "r" + std::to_string(i), deps});
  }
  // The last one also depends on the first, declared long before it.
  configs.back().ConfigJSON = R"({"data_source":{"renderers":[{"renderer_id":"r)" + std::to_string(kN - 2) +
                              R"("},{"renderer_id":"r0"}]}})";
  testing::ScopedLogLevel quiet(logging::Level::Warn);
  auto got = Start(configs);
  ASSERT_EQ(got.Err, nullptr) << TextOf(got.Err);
  ASSERT_EQ(got.Statuses.size(), static_cast<size_t>(kN));
  for (const auto& s : got.Statuses) ASSERT_EQ(s, nullptr) << TextOf(s);
  EXPECT_EQ(renderers_.made.back()->initialized, 1);
}

}  // namespace
}  // namespace lumetra::render
