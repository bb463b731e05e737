#pragma once
// Render sessions over real stored runs for the renderer tests: runs made
// through the run store with typed components, a session started through
// StartRenderSession with the engine's registry, and its tables read back
// with SQL.

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/logging/test_support.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/sessionfactory/sessionfactory.h"
#include "quarv-engine/render/start.h"
#include "quarv-engine/render/storage.h"
#include "quarv-engine/renderimpls/registry.h"
#include "quarv-engine/run/builder.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/test_support.h"
#include "quarv-engine/run/usermessages.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::renderimpls::testing {

// One component of a test run.
struct File {
  std::string path;
  std::string type = "file";
  std::string version = "1.0";
  std::string content;
  bool pending = false;
};

// Zstandard frame of `data`.
inline std::string Zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Every entry of the process logger from the first call on.
inline logging::testing::RecordingHook& ProcessLog() {
  static auto hook = [] {
    auto h = std::make_shared<logging::testing::RecordingHook>();
    logging::ProcessLogger()->AddHook(h);
    return h;
  }();
  return *hook;
}

using Table = std::vector<std::vector<std::string>>;

class RenderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessLog();
    primary_ = dir_.Mkdir("runs");
    collection_ = run::testing::NewCollection(primary_);
    ASSERT_NE(collection_, nullptr);
    provider_ = std::make_shared<render::RunCollectionProvider>(collection_);
    factory_.Flags = render::SessionFlags{true};
    registry_ = NewRegistry();
  }
  void TearDown() override { storage_.CloseAllRenderSessions(); }

  // A finished run holding the files, each registered with its type; a
  // pending file is registered, and written only when it has content (a
  // transfer under way). `extra` may add components
  // through the builder (and write their files into the staging directory
  // returned by Staging()).
  run::RunID MakeRun(const std::vector<File>& files, const std::string& end_time = "2026-01-02T03:04:05Z",
                     const std::function<void(run::RunBuilder&)>& extra = nullptr) {
    auto builder = collection_->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    for (const auto& f : files)
      builder->AddComponentWithFlags(cdf::ComponentType{f.type, f.version}, f.path, run::ComponentFlags{f.pending, false});
    staged_.clear();
    if (extra) extra(*builder);
    cdf::Metadata md = run::testing::FinishedMetadata();
    if (editMetadata) editMetadata(md);
    auto t = util::UTCRFC3339Time::Parse(end_time);
    EXPECT_TRUE(t.ok());
    md.EndTime = *t;
    auto [id, err] = collection_->CreateRun(*builder, md);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    const std::string root = collection_->GetRunPath(id);
    for (const auto& f : files)
      if (!f.pending || !f.content.empty()) run::testing::WriteFile(root + "/" + f.path, f.content);
    for (const auto& [rel, staged] : staged_) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
      std::filesystem::copy_file(staged, root + "/" + rel, std::filesystem::copy_options::overwrite_existing);
    }
    return id;
  }
  std::string RunPath(const run::RunID& id) const { return collection_->GetRunPath(id); }

  // A component store for writers that add their own components to the run
  // being built: files go to a staging directory and are copied into the
  // run once it exists.
  class StagingStore final : public run::ComponentStore {
   public:
    StagingStore(RenderFixture& f, run::RunBuilder& b) : f_(f), b_(b) {}
    Result<std::string> StoreComponent(std::string_view rel, const cdf::ComponentType& type) override {
      b_.AddComponent(type, rel);
      std::string path = f_.dir_.path() + "/staging/" + std::to_string(f_.staged_.size()) + "/" + std::string(rel);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      f_.staged_[std::string(rel)] = path;
      return path;
    }

   private:
    RenderFixture& f_;
    run::RunBuilder& b_;
  };

  render::RenderSessionStart Start(const std::vector<run::RunID>& runs, std::vector<render::RendererConfig> renderers) {
    render::RenderSessionParams p;
    p.RunIDs = runs;
    p.Renderers = std::move(renderers);
    p.DatabaseFactory = std::make_shared<render::DuckDBFactory>();
    p.TargetSessions = targetSessions_;
    return render::StartRenderSession(Context::Background(), &factory_, &storage_, registry_.get(), provider_, p);
  }

  // Starts one renderer over the runs and expects it to succeed.
  std::shared_ptr<render::Session> StartOK(const std::vector<run::RunID>& runs, const std::string& name,
                                           const std::string& config) {
    auto s = Start(runs, {{name, std::nullopt, config}});
    EXPECT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
    if (s.Statuses.size() == 1) {
      EXPECT_EQ(s.Statuses[0], nullptr) << errors::TextOf(s.Statuses[0]);
    }
    return s.Session;
  }

  // The renderer's status text of a one-renderer start ("" for success).
  std::string StatusText(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    if (s.Statuses.size() != 1) return "statuses: " + std::to_string(s.Statuses.size());
    return s.Statuses[0] ? errors::TextOf(s.Statuses[0]) : "";
  }

  // The rows of a query, every cell as text ("NULL" for NULL).
  static Table Query(render::Session& s, const std::string& sql) {
    auto rows = s.Database()->Conn()->Query(Context::Background(), sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << errors::TextOf(rows.error());
    Table out;
    if (!rows.ok()) return out;
    for (size_t i = 0; i < rows->RowCount(); ++i) {
      std::vector<std::string> r;
      for (size_t j = 0; j < rows->Columns().size(); ++j) r.push_back(rows->At(i, j).value_or("NULL"));
      out.push_back(std::move(r));
    }
    return out;
  }
  // Column name and type of each column of a table, in order.
  static Table Describe(render::Session& s, const std::string& table) {
    auto rows = Query(s, "DESCRIBE \"" + table + "\"");
    Table out;
    for (auto& r : rows) out.push_back({r[0], r[1]});
    return out;
  }
  // Table name, component type, associated runs and pending flag of every
  // manifest entry made by a renderer.
  static Table Entries(render::Session& s) {
    Table out;
    for (const auto& e : s.Manifest().Entries()) {
      if (e.Info().RendererIdentity().Name.empty()) continue;  // the session's own catalogue tables
      std::string runs;
      for (const auto& r : e.Info().AssociatedContent()) runs += (runs.empty() ? "" : ",") + r.Value;
      out.push_back({e.TableName(), e.Info().ComponentType().Name + ":" + e.Info().ComponentType().SchemaVersion,
                     runs, e.Info().Pending() ? "pending" : "ready"});
    }
    return out;
  }

  // Applied to the metadata of every run MakeRun makes, when set.
  std::function<void(cdf::Metadata&)> editMetadata;
  // The target sessions handed to every session started, when set.
  std::shared_ptr<targetsession::TargetSessionProvider> targetSessions_;
  testsupport::TempDir dir_{"lumetra-renderimpls"};
  std::string primary_;
  std::shared_ptr<run::RunCollection> collection_;
  std::shared_ptr<render::RunCollectionProvider> provider_;
  render::sessionfactory::Impl factory_;
  render::SessionStorage storage_;
  std::shared_ptr<RendererRegistry> registry_;
  std::map<std::string, std::string> staged_;
};

}  // namespace lumetra::renderimpls::testing
