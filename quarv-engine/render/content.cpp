/*
 * Turns a selection of run IDs into what a render session works on: an ordered list of entries
 * plus a session render file system. LoadContent drives it: it gathers the migrations the tool
 * integrations declare, sorted by version, then takes each run in turn, loads its model, attaches
 * the migrations that fit its recorded tools, and puts an overlay with a fresh render directory on
 * top. A failing run ends the load with its error and no partial content, while a failing registry
 * only costs the migrations.
 */
#include "quarv-engine/render/content.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/tool/tool.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::render {

// ---- RunCollectionProvider ----

Result<std::shared_ptr<cdf::OnDiskModel>> RunCollectionProvider::LoadRun(const run::RunID& id) const {
  return collection_->LoadRun(id);
}

Result<run::RunRenderFS> RunCollectionProvider::NewRunRenderFS(const run::RunID& id) const {
  return collection_->NewRunRenderFS(id);
}

Result<run::RunDescription> RunCollectionProvider::RunDescription(const Context& ctx, const run::RunID& id) const {
  return collection_->RunDescription(ctx, id);
}

// ---- ContentMap ----

int ContentMap::IndexOf(const run::RunID& id) const {
  for (size_t i = 0; i < Entries.size(); ++i)
    if (Entries[i].ID == id) return static_cast<int>(i);
  return -1;
}

const ContentMapEntry* ContentMap::FindByIndex(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= Entries.size()) return nullptr;
  // The pointer goes into Entries, so it is good only until the vector grows or is destroyed.
  return &Entries[static_cast<size_t>(index)];
}

// ---- migrations ----

std::vector<cdf::PathMigration> MigrationsFromRegistry(const tool::Registry& registry) {
  std::vector<cdf::PathMigration> out;
  for (const auto& factory : registry.Factories()) {
    if (!factory) continue;
    for (const auto& m : factory->GetMigrations()) {
      auto pm = cdf::PathMigrationFromDeclaration(m.Type, m.From, m.To, m.Version, m.OldSuffix, m.NewSuffix);
      if (pm) out.push_back(std::move(*pm));
    }
  }
  // SelectRunMigrations walks this list once and follows renames as it goes, so the order must
  // ascend. The sort is stable: migrations of equal version stay in the order in which the
  // factories declared them.
  std::stable_sort(out.begin(), out.end(), [](const cdf::PathMigration& a, const cdf::PathMigration& b) {
    return semver::Cmp(cdf::MigrationVersion(a), cdf::MigrationVersion(b)) < 0;
  });
  return out;
}

namespace {

// The explicit reference return type matters: with a deduced one the lambda would return a copy
// and this function a dangling reference. The result lives as long as `m`.
const std::string& migrationFrom(const cdf::PathMigration& m) {
  return std::visit([](const auto& v) -> const std::string& { return v.From; }, m);
}

}  // namespace

std::vector<cdf::PathMigration> SelectRunMigrations(const std::vector<cdf::ToolUsed>& tools_used,
                                                    const std::vector<cdf::PathMigration>& sorted) {
  std::vector<cdf::PathMigration> out;
  for (const auto& tool : tools_used) {
    // A copy, since renames change it during the walk; each tool starts again from its own
    // recorded name.
    std::string name = tool.Tool;
    auto parsed = semver::ParseSemVer(tool.Version);
    // A version that does not parse becomes the default SemVer, so the tool counts as older than
    // the declared migrations rather than being left out.
    semver::SemVer recorded = parsed.ok() ? *parsed : semver::SemVer{};
    for (const auto& m : sorted) {
      // An equal version is skipped too: a tool recorded at 1.1.0 already has the effect of a
      // 1.1.0 migration.
      if (semver::Cmp(recorded, cdf::MigrationVersion(m)) >= 0) continue;
      if (migrationFrom(m) != name) continue;
      out.push_back(m);
      // From here on migrations match under the new name. With a renamed to b at 1.1.0, a later
      // one for a no longer applies and one for b does.
      if (const auto* rename = std::get_if<cdf::ToolNameMigration>(&m)) name = rename->To;
    }
  }
  return out;
}

// ---- LoadContent ----

Result<std::string> ExternalAccessRootOf(const run::RunID& id, const std::string& base_path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(base_path, ec);
  if (ec) {
    return errors::Wrap("failed to resolve external access root for run " + util::QuoteText(id.Value),
                        errors::New(ec.message()));
  }
  // Purely lexical, so symbolic links stay unresolved. Normalising keeps a trailing slash, which
  // is dropped below: "/data/x/../run/" becomes "/data/run/" and then "/data/run", while "/" stays
  // as it is.
  std::string root = abs.lexically_normal().generic_string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

Result<LoadedContent> LoadContent(const Context& ctx, const std::shared_ptr<const RunLoader>& loader,
                                  const std::vector<run::RunID>& ids,
                                  const std::shared_ptr<ToolRegistryProvider>& registry) {
  if (ids.empty()) return errors::New("empty content selection");
  auto fs_provider = std::dynamic_pointer_cast<const RunRenderFSProvider>(loader);
  // The cast of a null loader is null as well, so both cases end in this error.
  if (!loader || !fs_provider) return errors::New("starting session failed: run loader does not support rerender");
  auto log = logx::FromContext(ctx);

  // Stays empty without a registry or when the lookup fails; the runs then load without
  // migrations.
  std::vector<cdf::PathMigration> known;
  if (registry) {
    auto reg = registry->FindToolIntegrations();
    if (!reg.ok()) {
      log.Warnf("skipping migrations: {}", reg.error()->Text());
    } else {
      known = MigrationsFromRegistry(*reg);
    }
  }

  auto content = std::make_shared<ContentMap>();
  content->Entries.reserve(ids.size());
  std::map<run::RunID, run::RunRenderFS> builders;
  std::map<run::RunID, RenderTarget> targets;
  for (size_t k = 0; k < ids.size(); ++k) {
    const run::RunID& id = ids[k];
    log.WithField("run", id.Value).Info("Loading run");
    // A repeated run is loaded again and gets its own entry. The break gives one warning per
    // repeated position, however many earlier copies there are.
    for (size_t j = 0; j < k; ++j) {
      if (ids[j] == id) {
        log.Warnf("Content selection contains duplicate run {}", util::QuoteText(id.Value));
        break;
      }
    }
    auto model = loader->LoadRun(id);
    if (!model.ok()) return model.error();
    auto root = ExternalAccessRootOf(id, (*model)->BasePath());
    if (!root.ok()) return root.error();

    const cdf::Manifest manifest = (*model)->GetManifest();
    // A run that lists no tools gets them injected at 1.0.0. The manifest is therefore read again
    // below, or the selection would see the empty list.
    if (manifest.ToolsUsed.empty()) (*model)->InjectLegacyToolOutputs("1.0.0");
    const cdf::Manifest updated = (*model)->GetManifest();
    std::vector<cdf::ToolUsed> tools(updated.ToolsUsed.begin(), updated.ToolsUsed.end());
    auto applied = SelectRunMigrations(tools, known);
    if (!applied.empty()) (*model)->AddPathMigrations(applied);

    auto rfs = fs_provider->NewRunRenderFS(id);
    if (!rfs.ok()) return rfs.error();
    std::string hash = run::newRenderHash();
    // The render's model starts with an empty manifest and the run's metadata, in its own
    // directory "<run>/render/<hash>"; it shares the run's file system.
    auto render_model = cdf::NewOnDiskModel((std::filesystem::path((*model)->BasePath()) / "render" / hash).string(),
                                            std::make_shared<cdf::Manifest>(), (*model)->GetMetadata());
    render_model->FS = (*model)->FS;
    // Keyed by run, so a repeated ID replaces the earlier builder and target, and those of its
    // last occurrence remain.
    builders.insert_or_assign(id, *rfs);
    targets.insert_or_assign(id, NewRenderTarget(hash, render_model));
    content->Entries.push_back(ContentMapEntry{id, cdf::NewOverlayModel(*model, render_model), {*root}});
  }
  // The session file system gets a background context, so cancelling `ctx` after the load does not
  // reach it through this argument.
  return LoadedContent{content, NewSessionRenderFS(Context::Background(), std::move(builders), std::move(targets))};
}

}  // namespace lumetra::render
