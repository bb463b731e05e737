// The second process of the run store tests. Usage:
//   run_test_helper lease <primary> <run ID>
//   run_test_helper lock <primary> <run ID> shared|exclusive
//   run_test_helper renderlock <primary> <run ID> <render ID>
//   run_test_helper churn <primary> <run ID>...
//   run_test_helper update-categorization <primary> <run ID>
//   run_test_helper register-sync <primary> <run ID>
//   run_test_helper create <primary> <component path>...
// The first three take what they name, print "ready" and wait to be killed.
// "create" makes a finished run with those components, prints "run <ID>"
// and "ready", and ends.
// "churn" keeps updating the runs' metadata and manifests (printing
// "ready" after its first round) until it is killed.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/renderfs.h"
#include "quarv-engine/run/updater.h"

using namespace lumetra;
using namespace lumetra::run;

namespace {

int Fail(const std::string& what, const Error& err) {
  std::fprintf(stdout, "error: %s: %s\n", what.c_str(), errors::TextOf(err).c_str());
  std::fflush(stdout);
  return 1;
}

void Ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

int Churn(const std::shared_ptr<RunCollection>& c, const std::vector<RunID>& ids) {
  const Context ctx = Context::Background();
  std::vector<std::unique_ptr<RunManifestUpdater>> updaters;
  for (const auto& id : ids) {
    auto manifest = c->readManifest(id);
    if (!manifest.ok()) return Fail("read manifest", manifest.error());
    auto builder = std::make_shared<RunBuilder>(id, c->PrimaryPath(), c->GetRunPath(id));
    for (const auto& e : manifest->Entries) {
      builder->AddComponentWithFlags(e.ComponentType, e.Path, ComponentFlags{e.Pending, e.Compressed});
    }
    updaters.push_back(std::make_unique<RunManifestUpdater>(builder, std::make_shared<ConcreteRunWriter>(c)));
  }
  for (uint64_t round = 0;; ++round) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const RunID& id = ids[i];
      // Names of varying length so that the file size keeps changing.
      std::string name = "churn-" + std::string(round % 97, 'x') + std::to_string(round);
      if (auto err = c->RenameRun(ctx, id, name)) return Fail("rename", err);
      if (auto err = c->UpdateRunResult(ctx, id, round % 2 ? "success" : "failure",
                                        errors::New("round " + std::to_string(round))))
        return Fail("result", err);
      if (auto err = c->SetRunEndTime(ctx, id)) return Fail("end time", err);
      if (auto [w, err] = c->PersistRunSize(ctx, id); err) return Fail("size", err);
      std::string path = "tool/churn/0/file-" + std::to_string(round) + ".bin";
      if (auto err =
              updaters[i]->AddComponentWithFlags(path, cdf::ComponentType{"file", "1.0"}, ComponentFlags{true, false}))
        return Fail("add", err);
      if (auto err = updaters[i]->ClearPending(path)) return Fail("clear", err);
    }
    if (round == 0) Ready();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: run_test_helper lease|lock|renderlock|churn <primary> <run ID>...\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  auto c = RunCollection::NewRunCollectionWithSecondaryPaths(argv[2], {});
  if (!c.ok()) return Fail("collection", c.error());
  const RunID id{argv[3]};
  const Context ctx = Context::Background();

  if (mode == "lease") {
    auto release = (*c)->LeaseRun(ctx, id);
    if (!release.ok()) return Fail("lease", release.error());
    Ready();
    WaitForever();
  }
  if (mode == "lock" && argc >= 5) {
    bool shared = std::strcmp(argv[4], "shared") == 0;
    auto release = shared ? (*c)->RLockRun(ctx, id) : (*c)->LockRun(ctx, id);
    if (!release.ok()) return Fail("lock", release.error());
    Ready();
    WaitForever();
  }
  if (mode == "renderlock" && argc >= 5) {
    auto fs = (*c)->NewRunRenderFS(id);
    if (!fs.ok()) return Fail("render fs", fs.error());
    auto attempt = fs->TryLockRender(argv[4]);
    if (!attempt.acquired) return Fail("render lock", attempt.err ? attempt.err : errors::New("held elsewhere"));
    Ready();
    WaitForever();
  }
  if (mode == "register-sync") {
    // Registers a transfer, makes it durable, prints its number, then clears
    // it: every number printed must be in manifest.json whenever it dies.
    auto manifest = (*c)->readManifest(id);
    if (!manifest.ok()) return Fail("read manifest", manifest.error());
    auto builder = std::make_shared<RunBuilder>(id, (*c)->PrimaryPath(), (*c)->GetRunPath(id));
    for (const auto& e : manifest->Entries) {
      builder->AddComponentWithFlags(e.ComponentType, e.Path, ComponentFlags{e.Pending, e.Compressed});
    }
    RunManifestUpdater updater(builder, std::make_shared<ConcreteRunWriter>(*c), std::chrono::milliseconds(5));
    for (int i = 0;; ++i) {
      std::string path = "tool/sync/0/f" + std::to_string(i);
      if (auto err = updater.AddComponentWithFlags(path, cdf::ComponentType{"file", "1.0"}, ComponentFlags{true, false}))
        return Fail("register", err);
      if (auto err = updater.SyncRegistrations()) return Fail("sync", err);
      std::printf("synced %d\n", i);
      std::fflush(stdout);
      if (i == 0) Ready();
      if (auto err = updater.ClearPending(path)) return Fail("clear", err);
    }
  }
  if (mode == "update-categorization") {
    // Rewrites both update files in a loop with contents of changing length.
    for (int round = 0;; ++round) {
      std::vector<std::string> tags;
      for (int k = 0; k <= round % 40; ++k) tags.push_back("tag-" + std::to_string(round) + "-" + std::to_string(k));
      std::vector<std::string> paths(static_cast<size_t>(round % 23), "/src/" + std::to_string(round));
      RunUpdate update{{SetRunTags{tags}, SetHostSourceCodePaths{HostSourceCodePath{paths}}}};
      if (auto err = (*c)->UpdateRun(ctx, id, update)) return Fail("update", err);
      if (round == 0) Ready();
    }
  }
  if (mode == "create") {
    auto builder = (*c)->RunBuilder();
    if (!builder.ok()) return Fail("builder", builder.error());
    builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                          cdf::kMetadataFileName);
    for (int i = 3; i < argc; ++i) builder->AddComponent(cdf::ComponentType{"file", "1.0"}, argv[i]);
    cdf::Metadata md;
    md.EngineVersion = "1.2.3";
    md.Name = "made by the helper";
    md.RecipeName = "recipe";
    md.RunResult = "success";
    auto [made, err] = (*c)->CreateRun(*builder, md);
    if (err) return Fail("create", err);
    std::printf("run %s\n", made.Value.c_str());
    Ready();
    return 0;
  }
  if (mode == "churn") {
    std::vector<RunID> ids;
    for (int i = 3; i < argc; ++i) ids.push_back(RunID{argv[i]});
    return Churn(*c, ids);
  }
  std::fputs("unknown mode\n", stderr);
  return 2;
}
