/*
 * The constructor creates a run through a collection rooted in a temporary directory, reads its
 * manifest back and copies the entries into a second builder, which the updater then shares.
 * ReadManifest and Entry ask the collection for the manifest again at each call, so they are meant
 * to show what was written through Updater in the meantime.
 */
#pragma once
// A recorded run for tool tests: a run made in a temporary run collection,
// with a builder over its manifest and a manifest updater that writes to it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/updater.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::tool::testing {

class RecordedRun {
 public:
  RecordedRun() {
    auto c = run::RunCollection::NewRunCollectionWithSecondaryPaths(dir_.Join("runs"), {});
    EXPECT_TRUE(c.ok());
    collection_ = *c;
    auto builder = collection_->RunBuilder();
    EXPECT_TRUE(builder.ok());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    cdf::Metadata md;
    md.EngineVersion = "1.2.3";
    md.Name = "run";
    md.RecipeName = "recipe";
    md.WorkloadType = "Launch";
    md.RunResult = "success";
    md.TargetName = "local";
    auto [id, err] = collection_->CreateRun(*builder, md);
    EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    id_ = id;
    auto manifest = collection_->readManifest(id_);
    EXPECT_TRUE(manifest.ok());
    // The first builder was made before the run had an ID. This one is seeded with the recorded
    // entries, so a manifest written from it still lists the components of CreateRun.
    builder_ = std::make_shared<run::RunBuilder>(id_, collection_->PrimaryPath(), collection_->GetRunPath(id_));
    for (const auto& e : manifest->Entries) builder_->AddComponent(e.ComponentType, e.Path);
    updater_ = std::make_unique<run::RunManifestUpdater>(builder_, std::make_shared<run::ConcreteRunWriter>(collection_));
  }

  std::string Path() const { return collection_->GetRunPath(id_); }
  Result<cdf::Manifest> ReadManifest() const { return collection_->readManifest(id_); }
  // The manifest entry with this path, if any.
  std::optional<cdf::ManifestEntry> Entry(const std::string& path) const {
    auto manifest = ReadManifest();
    if (!manifest.ok()) return std::nullopt;
    for (const auto& e : manifest->Entries) {
      if (e.Path == path) return e;
    }
    return std::nullopt;
  }
  // The fixture keeps ownership, so the pointer must not be used after this object is gone.
  run::RunManifestUpdater* Updater() { return updater_.get(); }

 private:
  // Declared first and so destroyed last, after the collection and the updater that work with
  // paths inside it.
  testsupport::TempDir dir_;
  std::shared_ptr<run::RunCollection> collection_;
  run::RunID id_;
  std::shared_ptr<run::RunBuilder> builder_;
  std::unique_ptr<run::RunManifestUpdater> updater_;
};

}  // namespace lumetra::tool::testing
