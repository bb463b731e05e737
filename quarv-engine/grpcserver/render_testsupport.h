/*
 * Gives tests a started daemon, recipes and runs to render, and a client to call it with. The
 * fixture's SetUp installs a factory for the server record before it starts the daemon, and that
 * factory wires in the fixture's own run store, recipe map, renderers and compatibility table. A
 * test adds recipes and runs, then sends requests: a plan reaches DeclaringStage, which hands over
 * its fixed output, and an invocation reaches TestRenderers, which builds the renderers by name.
 * The run store exists only once the factory has run, so runs can be made only after SetUp.
 * TearDown closes the render sessions before it stops the daemon.
 */
#pragma once
// A daemon in the test's process whose handler record renders real runs of a
// temporary run store into real DuckDB sessions: recipes whose render stages
// are declared in C++, the engine's renderer registry plus a few renderers of
// the tests, and a compatibility table of the tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/logging/test_support.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/renderer_test_util.h"
#include "quarv-engine/render/sessionfactory/factory_test_util.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/render/sql.h"
#include "quarv-engine/renderimpls/registry.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/structjson.h"
#include "tessan-compatibility/compatibility/compatibility.h"

namespace lumetra::grpcserver::testing {

// Every entry of the process logger from the first call on.
using render::testing::ProcessLog;

// The member of a renderer's JSON configuration, or null.
inline nlohmann::json ConfigMember(const render::Config& c, const std::string& key) {
  // Parsing with exceptions turned off makes malformed text a discarded value, which is not an
  // object. Bad text, empty text and a missing key therefore all end as null.
  auto j = nlohmann::json::parse(c.JSON.empty() ? "{}" : c.JSON, nullptr, false);
  if (!j.is_object() || !j.contains(key)) return nullptr;
  return j[key];
}

// "Rows": one table "rows" of {"rows": n} rows (n BIGINT, s VARCHAR of
// {"width": w} letters, 0 by default), plus a hidden table when
// {"hidden": true}.
class RowsRenderer final : public render::testing::PortRenderer {
 public:
  RowsRenderer() : PortRenderer("Rows", {}, {render::testing::Port("rows", "rows")}) {
    // The body runs when a session initialises the renderer, not here. It receives the renderer as
    // `self`, so the lambda captures nothing.
    init = [](render::Session& s, PortRenderer& self, const std::optional<render::TableRefMap>&) -> Error {
      std::vector<run::RunID> runs;
      for (const auto& e : s.Content().Entries) runs.push_back(e.ID);
      const auto n = ConfigMember(self.config(), "rows");
      const auto w = ConfigMember(self.config(), "width");
      // The manifest entry comes first because AddEntry returns the name the table has to be
      // created under.
      const std::string table = s.Manifest().AddEntry(self.Info("rows", runs));
      // For {"rows": 3, "width": 2} the statement selects repeat('x', 2) from range(3): n is 0, 1,
      // 2 and s is 'xx' in each row. A missing or non-numeric "rows" becomes range(0), an empty
      // table that still has both columns.
      if (Error err = s.Database()->Conn()->Exec(
              Context::Background(),
              "CREATE TABLE " + render::sql::QuoteIdentifier(table) + " AS SELECT range AS n, repeat('x', " +
                  std::to_string(w.is_number() ? w.get<int64_t>() : 0) + ") AS s FROM range(" +
                  std::to_string(n.is_number() ? n.get<int64_t>() : 0) + ")"))
        return err;
      // Only the JSON value true counts; a missing key is null and compares unequal.
      if (ConfigMember(self.config(), "hidden") == true) {
        // This table exists in the database, but its entry is skipped when the manifest is put
        // into the answer.
        const std::string hidden = s.Manifest().AddEntryHidden(self.Info("aux", runs));
        return s.Database()->Conn()->Exec(Context::Background(),
                                          "CREATE TABLE " + render::sql::QuoteIdentifier(hidden) + " AS SELECT 1 AS x");
      }
      return nullptr;
    };
  }
};

// "Fail": fails with a catalogue message caused by the plain error "x".
class FailRenderer final : public render::testing::PortRenderer {
 public:
  FailRenderer() : PortRenderer("Fail", {}, {render::testing::Port("out", "out")}) {
    // The single cause lets a test see the whole error text: the catalogue text, then " Cause: x".
    init = [](render::Session&, PortRenderer&, const std::optional<render::TableRefMap>&) -> Error {
      return message::Wrap("common.UNKNOWN_ERROR", errors::New("x"));
    };
  }
};

// The engine's registry with the renderers of the tests.
class TestRenderers final : public render::RendererFactory {
 public:
  // The names of the tests are looked at first and so win over the engine's. Any other name, known
  // or not, gets the engine registry's own answer. Each call for a test renderer builds a new one,
  // so no state passes between sessions.
  Result<std::shared_ptr<render::Renderer>> NewRenderer(const std::string& name) override {
    if (name == "Rows") return std::shared_ptr<render::Renderer>(std::make_shared<RowsRenderer>());
    if (name == "Fail") return std::shared_ptr<render::Renderer>(std::make_shared<FailRenderer>());
    return engine_->NewRenderer(name);
  }

 private:
  std::shared_ptr<renderimpls::RendererRegistry> engine_ = renderimpls::NewRegistry();
};

// Runs recorded from `min` on render with every engine up to the current
// one; older runs only with engines below `min`.
class TableChecker final : public compatibility::CompatibilityChecker {
 public:
  explicit TableChecker(std::string recipe, semver::SemVer min, semver::SemVer current)
      : recipe_(std::move(recipe)), min_(min), current_(current) {}
  bool ListsRecipe(const std::string& recipe) const override { return recipe == recipe_; }
  Result<semver::VersionRange> CompatibleVersionRange(const std::string& recipe,
                                                      const semver::SemVer& version) const override {
    if (recipe != recipe_) return errors::New("recipe '" + recipe + "' is not listed");
    // With the fixture's minimum 0.30.0 and current 0.40.0, a run of 0.35.0 gets the range 0.35.0
    // to 0.40.0, which reaches the current engine, while a run of 0.20.0 gets 0.20.0 to 0.29.0,
    // which does not. The 0.29.0 is fixed and does not follow min_, so it belongs with a minimum
    // of 0.30.0.
    if (semver::Cmp(version, min_) < 0) return semver::VersionRange{version, semver::SemVer{0, 29, 0}, true};
    return semver::VersionRange{version, current_, true};
  }
  Result<semver::VersionRange> GetCurrentCompatibilityForRecipe(const std::string&) const override {
    return semver::VersionRange{min_, current_, true};
  }
  semver::SemVer GetCurrentEngineVersion() const override { return current_; }

 private:
  std::string recipe_;
  semver::SemVer min_, current_;
};

// A render stage that declares fixed renderers and widgets.
class DeclaringStage final : public recipe::ScriptedStage {
 public:
  explicit DeclaringStage(recipe::RenderOutput out) : out_(std::move(out)) {}
  // Needs a stage context with a RendererNotifier. The stage passes on whatever OnRender returns,
  // so an output the notifier refuses surfaces as the stage's result.
  recipe::StageResult Execute(recipe::ExecutionContext*, recipe::StageContext& sc) override {
    ++runs;
    return {nullptr, sc.RendererNotifier->OnRender(out_)};
  }
  std::string Name() const override { return "declare"; }
  // Atomic because the stage runs on a thread of the server while the test reads the count through
  // the pointer it got from AddRecipe.
  std::atomic<int> runs{0};

 private:
  recipe::RenderOutput out_;
};

// One component of a test run.
struct RunFile {
  // Relative to the run's directory; it may contain subdirectories, which MakeRun creates.
  std::string path;
  std::string type;
  std::string version;
  std::string content;
  bool pending = false;
};

// `os` and `cpus` are the files' complete contents; the cluster list is always the empty array.
// `dir` is a path prefix and not a directory: the first file ends in
// cr-collect-target-info/cr-collect-target-info-os.json.
inline std::vector<RunFile> TargetInfoFiles(const std::string& os, const std::string& cpus) {
  const std::string dir = "collector/cr-collect-target-info/cr-collect-target-info-";
  return {{dir + "os.json", "cr-collect-target-info-os", "1.1.0", os},
          {dir + "cluster.json", "cr-collect-target-info-cluster", "1.0", "[]"},
          {dir + "cpus.json", "cr-collect-target-info-cpus", "1.0", cpus}};
}

// The manifest entries of one component type.
inline std::vector<::quarv::RenderManifestEntry> EntriesOfType(const ::quarv::RenderManifest& m,
                                                              const std::string& type) {
  std::vector<::quarv::RenderManifestEntry> out;
  for (const auto& e : m.entry())
    if (e.component_type() == type) out.push_back(e);
  return out;
}

// The state below is shared with the running server: its callbacks hold `this`, so the daemon must
// be stopped before the fixture goes away, which TearDown sees to.
class RenderDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording begins with this first call, so it has to come before the daemon can log anything.
    ProcessLog();
    checker_ = std::make_shared<TableChecker>("demo", semver::SemVer{0, 30, 0}, semver::SemVer{0, 40, 0});
    // Must be set before Start, and checker_ must exist by then, because the record is built from
    // both.
    daemon_.MakeRecord = [this](const Context& c, std::shared_ptr<QuarvServerConfig> cfg, const std::string& tools,
                                std::function<void()> shutdown) -> Result<std::shared_ptr<QuarvServer>> {
      QuarvServerParts parts;
      auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(daemon_.dir / "runs", {});
      if (!runs.ok()) return runs.error();
      // Kept so that MakeRun writes into the very store the server reads from.
      runs_ = *runs;
      parts.Runs = runs_;
      // The map is searched on each call, so recipes added after the start are found. It has no
      // lock: add recipes while no call is in flight.
      parts.RecipeFinder = [this](const std::string& name) -> Result<recipe::Recipe> {
        auto it = recipes_.find(name);
        if (it == recipes_.end()) return message::New("engine.recipe.DOES_NOT_EXIST");
        return it->second;
      };
      parts.DatabaseFactory = std::make_shared<render::DuckDBFactory>();
      parts.RendererRegistry = std::make_shared<TestRenderers>();
      parts.CompatibilityChecker = checker_;
      return std::make_shared<QuarvServer>(c, std::move(cfg), tools, std::move(shutdown), std::move(parts));
    };
    daemon_.Start();
    server_ = daemon_.quarv;
  }
  void TearDown() override {
    // server_ is null when SetUp did not get as far as a started daemon.
    if (server_) server_->render_sessions()->CloseAllRenderSessions();
    daemon_.Stop();
  }

  // A recipe whose one render stage declares `out`.
  std::shared_ptr<DeclaringStage> AddRecipe(const std::string& name, recipe::RenderOutput out,
                                            parameters::RenderParameters params = {}) {
    // The recipe and its copies share this stage by pointer, so the returned stage counts the runs
    // made through the server as well.
    auto stage = std::make_shared<DeclaringStage>(std::move(out));
    recipe::Recipe r;
    r.Name = name;
    r.Version = "1.0.0";
    r.APIVersion = "1.0";
    r.RenderParameters = std::move(params);
    r.RenderStages = {stage};
    // A second recipe of the same name replaces the first.
    recipes_[name] = r;
    return stage;
  }

  // A finished run of `recipe`, recorded by `engine_version`, holding the
  // files (pending ones registered, and written only when they have content).
  run::RunID MakeRun(const std::string& recipe = "demo", const std::vector<RunFile>& files = {},
                     const std::string& engine_version = "0.35.0", const std::string& result = "success",
                     const nlohmann::json& parameters = nullptr) {
    auto builder = runs_->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    // Components must be in the builder before CreateRun; the files can only be written
    // afterwards, since the run's path needs the ID it returns.
    for (const auto& f : files)
      builder->AddComponentWithFlags(cdf::ComponentType{f.type, f.version}, f.path,
                                     run::ComponentFlags{f.pending, false});
    cdf::Metadata md;
    md.Name = "run";
    md.WorkloadType = "Launch";
    md.TargetName = "local";
    md.EngineVersion = engine_version;
    md.RecipeName = recipe;
    md.RunResult = result;
    md.Parameters = parameters;
    auto [id, err] = runs_->CreateRun(*builder, md);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    // A pending file with content is written and stays flagged as pending; one without content
    // leaves only its registration.
    for (const auto& f : files)
      if (!f.pending || !f.content.empty()) {
        const std::filesystem::path path = runs_->GetRunPath(id) + "/" + f.path;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << f.content;
      }
    return id;
  }

  static recipe::RendererConfig R(const std::string& type, const std::string& id, scriptutils::ValueMap config = {}) {
    return recipe::RendererConfig{type, id, std::move(config)};
  }

  // A client that rebuilds catalogue messages from unary and streaming
  // statuses.
  quarvproto::QuarvClient Client() {
    // The channel is opened by the first client and reused by later ones.
    if (!channel_) channel_ = daemon_.Channel();
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(
        channel_, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor},
        std::vector<rpc::StreamClientInterceptor>{message::ErrorHandlingClientStreamInterceptor}));
  }

  static ::quarv::ContentSelection Content(const std::vector<run::RunID>& ids) {
    ::quarv::ContentSelection c;
    for (const auto& id : ids) c.add_runs()->set_value(id.Value);
    return c;
  }

  // No `id` leaves the field unset, whereas an empty text sends a present but empty ID; the server
  // tells the two apart. An empty `json` likewise sends no configuration at all, unlike "{}".
  static ::quarv::RendererConfig Config(const std::string& renderer, std::optional<std::string> id,
                                        const std::string& json = "") {
    ::quarv::RendererConfig c;
    c.set_renderer(renderer);
    if (id) c.mutable_id()->set_value(*id);
    if (!json.empty()) {
      auto s = util::UnmarshalJSONToStruct(json);
      EXPECT_TRUE(s.ok());
      *c.mutable_config() = *s;
    }
    return c;
  }

  // Invokes the renderers over the runs through the client.
  Result<::quarv::InvokeRenderResponse> Invoke(const std::vector<run::RunID>& runs,
                                               const std::vector<::quarv::RendererConfig>& configs) {
    ::quarv::InvokeRenderRequest req;
    *req.mutable_content() = Content(runs);
    // The request order matters, because the answer's statuses are matched to the configurations
    // by position.
    for (const auto& c : configs) *req.add_renderer_config() = c;
    return Client().InvokeRender(Context::Background(), req);
  }

  // A session of one "Rows" renderer with `n` rows of `width` letters.
  std::string RowsSession(int64_t n, int64_t width = 0) {
    // For 5 rows of width 3 the configuration is {"rows":5,"width":3}. A failed render is recorded
    // as a test failure and gives an empty session ID, so the caller goes on running.
    auto run = MakeRun();
    auto resp = Invoke({run}, {Config("Rows", "r", "{\"rows\":" + std::to_string(n) + ",\"width\":" +
                                                       std::to_string(width) + "}")});
    EXPECT_TRUE(resp.ok()) << errors::TextOf(resp.error());
    return resp.ok() ? resp->session_id() : "";
  }

  TestDaemon daemon_;
  std::shared_ptr<QuarvServer> server_;
  // Set while the daemon starts, by the factory in SetUp; null before that.
  std::shared_ptr<run::RunCollection> runs_;
  std::map<std::string, recipe::Recipe> recipes_;
  std::shared_ptr<TableChecker> checker_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace lumetra::grpcserver::testing
