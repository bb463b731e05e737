#pragma once
// Real run directories for the render tests: a run collection in a private
// temporary directory and runs made through it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/render/content.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/test_support.h"

namespace lumetra::render::testing {

class RunStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = dir_.Mkdir("runs");
    collection_ = run::testing::NewCollection(primary_);
    ASSERT_NE(collection_, nullptr);
    provider_ = std::make_shared<RunCollectionProvider>(collection_);
  }

  // A finished run with the given component paths (type "file" 1.0) and
  // tools used (tool, version); files of the components are written.
  run::RunID MakeRun(const std::vector<std::string>& components = {},
                     const std::vector<std::pair<std::string, std::string>>& tools = {},
                     const std::string& engine_version = "1.2.3", const std::string& recipe = "recipe") {
    auto builder = collection_->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    for (const auto& p : components) builder->AddComponent(cdf::ComponentType{"file", "1.0"}, p);
    for (const auto& [tool, version] : tools) builder->AddToolOutput(tool, version, 0);
    cdf::Metadata md = run::testing::FinishedMetadata();
    md.EngineVersion = engine_version;
    md.RecipeName = recipe;
    auto [id, err] = collection_->CreateRun(*builder, md);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    for (const auto& p : components) run::testing::WriteFile(collection_->GetRunPath(id) + "/" + p, "data of " + p);
    return id;
  }

  Result<LoadedContent> Load(const std::vector<run::RunID>& ids,
                             const std::shared_ptr<ToolRegistryProvider>& registry = nullptr) {
    return LoadContent(Context::Background(), provider_, ids, registry);
  }

  testsupport::TempDir dir_{"lumetra-render"};
  std::string primary_;
  std::shared_ptr<run::RunCollection> collection_;
  std::shared_ptr<RunCollectionProvider> provider_;
};

}  // namespace lumetra::render::testing
