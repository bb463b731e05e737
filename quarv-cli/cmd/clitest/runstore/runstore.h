#pragma once
// Stored runs written straight into a daemon's run folder, for tests of
// large stores.

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/run/collection.h"

namespace lumetra::clitest {

struct StoredRuns {
  std::set<std::string> ids;
  size_t cmdline_bytes = 0;  // of all the runs, a lower bound of a listing's size
};

// Writes `count` finished runs ("bulk-0", "bulk-1", ...) of the local target
// "here" into the run folder `runs_dir`, each with a command line of about
// `cmdline_bytes` bytes, so that a few runs weigh what many ordinary ones do.
// Throws when the store refuses a run.
inline StoredRuns WriteStoredRuns(const std::string& runs_dir, int count, size_t cmdline_bytes) {
  auto store = run::RunCollection::NewRunCollectionWithSecondaryPaths(runs_dir, {});
  if (!store.ok()) throw std::runtime_error(errors::TextOf(store.error()));
  StoredRuns out;
  for (int i = 0; i < count; ++i) {
    auto builder = (*store)->RunBuilder();
    if (!builder.ok()) throw std::runtime_error(errors::TextOf(builder.error()));
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    cdf::Metadata md;
    md.EngineVersion = "1.2.3";
    md.Name = "bulk-" + std::to_string(i);
    md.RecipeName = "recipe";
    md.WorkloadType = "Launch";
    md.Cmdline = "/opt/app/bin/server --run " + std::to_string(i) + " ";
    md.Cmdline.resize(std::max(md.Cmdline.size(), cmdline_bytes), 'x');
    md.RunResult = "success";
    md.TargetName = "here";
    md.TargetConfig = util::OrderedJSON::parse(R"({"type":"local","value":{}})");
    auto [id, err] = (*store)->CreateRun(*builder, md);
    if (err) throw std::runtime_error(errors::TextOf(err));
    out.ids.insert(id.Value);
    out.cmdline_bytes += md.Cmdline.size();
  }
  return out;
}

}  // namespace lumetra::clitest
