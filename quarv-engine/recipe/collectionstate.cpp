#include "quarv-engine/recipe/collectionstate.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/run/categorization.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/run/sourcepaths.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/target/jsontarget.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/oserror.h"
// Only the workload records are used; their definitions are inline.
#include "tessan-version/versions/versions.h"

namespace lumetra::recipe {

namespace {

// "<text>, <cause text>", keeping the cause reachable.
Error WrapComma(const std::string& text, const Error& cause) {
  return errors::WithCauses(text + ", " + errors::TextOf(cause), {cause});
}

}  // namespace

std::string UTF8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

util::OrderedJSON RecipeVersion::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["version"] = Version;
  return j;
}

// ---- recipe context ----

int64_t RecipeCtx::GetAndIncrementToolInvocationCount(const std::string& tool_name) {
  std::lock_guard lk(toolCountLock.mu);
  int64_t& n = ToolInvocationCounts[tool_name];
  return n++;
}

std::string RecipeCtx::GetNextOutputEntity(const std::string& tool_name) {
  return "tool/" + tool_name + "/" + std::to_string(GetAndIncrementToolInvocationCount(tool_name));
}

Result<cdf::Metadata> RecipeCtx::CreateMetadata(run::RunBuilder& builder,
                                                const parameters::BoundParameters& params) const {
  auto json_target = target::JSONTargetFromEngine(Target);
  if (!json_target.ok()) return json_target.error();

  cdf::Metadata md;
  md.RunResult = run::kRunResultInProgress;
  md.EngineVersion = versions::EffectiveVersionString();
  md.StartTime = util::UTCRFC3339Time(std::chrono::system_clock::now());
  md.RecipeName = Metadata.Name;
  md.Timeout = static_cast<uint32_t>(Timeout.count());
  // Parameters that were never bound (no parameter list) are recorded as
  // null.
  if (params.Params) {
    // A secret input's value is not kept: a re-run asks for it again.
    auto collapsed = scriptutils::EncodeJSON(params.CollapseToMapMasked());
    if (!collapsed.ok()) return collapsed.error();
    md.Parameters = nlohmann::json::parse(collapsed->dump());
  }
  md.TargetName = TargetName;
  md.TargetConfig = target::JSONTarget{*json_target}.ToJSON();

  if (!RunName.empty()) {
    md.Name = RunName;
  } else {
    // The name is cut on a character boundary so that metadata.json stays
    // valid UTF-8 for any recipe name.
    const std::string& id = builder.RunID().Value;
    md.Name = UTF8Prefix(Metadata.Name, 16) + "_" + (id.size() <= 3 ? id : id.substr(id.size() - 3));
  }

  if (const auto* attach = dynamic_cast<const runspec::WorkloadAttach*>(OrigWorkload.get())) {
    md.WorkloadType = "Attach";
    md.Pid = attach->PID;
  } else if (dynamic_cast<const runspec::WorkloadSystemWide*>(OrigWorkload.get()) != nullptr) {
    md.WorkloadType = "System Wide";
    md.Pid = -1;
  } else if (const auto* launch = dynamic_cast<const runspec::WorkloadLaunch*>(OrigWorkload.get())) {
    md.WorkloadType = "Launch";
    md.Cmdline = launch->RawCommand;
    md.Env = launch->Environment;
    md.UseShell = launch->UseShell;
    md.Pid = -2;
  } else if (const auto* android = dynamic_cast<const runspec::WorkloadAndroidLaunch*>(OrigWorkload.get())) {
    md.WorkloadType = "Android Launch";
    md.AndroidPackageName = android->PackageName;
    md.AndroidActivityName = android->ActivityName;
    md.AndroidActivityArguments = android->ActivityArguments;
    md.Pid = -2;
  }

  builder.AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                       cdf::kMetadataFileName);
  return md;
}

// ---- collection state ----

void CollectionState::ConfigureCollectorRunBuilder() {
  const auto& outputs = TargetInfoCollector.TargetCollectorOutput;
  for (const auto& out : outputs.Outputs) {
    const std::string rel = (std::filesystem::path("collector") / outputs.Name / out.Filename).string();
    TargetInfoCollector.TargetCollectionPath.push_back(RunBuilder->AddComponent(out.ComponentType, rel));
  }
}

CollectionState::Created CollectionState::CreateRun(const Context& ctx,
                                                    const std::shared_ptr<const run::RunCollection>& runs,
                                                    const RecipeCtx& rc,
                                                    std::shared_ptr<run::MetadataUpdateNotifier> notifier) {
  auto fail = [](Error err) { return Created{run::PlaceholderRunID(), nullptr, std::move(err)}; };

  auto builder = runs->RunBuilder();
  if (!builder.ok()) return fail(WrapComma("failed to create run builder", builder.error()));
  *RunBuilder = std::move(builder).value();

  auto metadata = rc.CreateMetadata(*RunBuilder, rc.ParamValues);
  if (!metadata.ok()) return fail(WrapComma("failed to create metadata", metadata.error()));

  const std::string categorization_path =
      RunBuilder->AddComponent(cdf::ComponentType{cdf::kCategorizationComponentName, cdf::kCategorizationSchemaVersion},
                               cdf::kCategorizationFileName);
  ConfigureCollectorRunBuilder();

  const run::RunID id = RunBuilder->RunID();
  auto lease = runs->LeaseRun(ctx, id);
  if (!lease.ok()) return fail(WrapComma("failed to lease run ID", lease.error()));
  run::ReleaseFunc release = *lease;
  auto fail_leased = [&](Error err) {
    release();
    return fail(std::move(err));
  };

  if (auto [created, err] = runs->CreateRun(*RunBuilder, *metadata); err) {
    return fail_leased(WrapComma("failed to create new run", err));
  }
  RunMetadataUpdater = std::make_shared<run::RunMetadataUpdater>(id, runs, std::move(notifier));

  run::RunCategorization categorization;
  categorization.Group = run::TrimUnicodeSpace(rc.GroupName);
  if (Error err = run::WriteRunCategorization(categorization_path, &categorization)) {
    return fail_leased(WrapComma("failed to write run categorization", err));
  }
  if (Error err = preserveRecipeInRun(*this, rc.RecipePath, rc.Metadata)) return fail_leased(err);
  if (Error err = run::CreateInitialHostSourceCodePath(*RunBuilder, rc.SourceCodePaths)) {
    return fail_leased(WrapComma("failed to write source code", err));
  }
  // The recipe and source-code components were registered after the first
  // manifest was written; put them on disk now, so that a run whose job
  // stops early still lists its recipe.
  if (Error err = runs->UpdateManifest(*RunBuilder)) return fail_leased(err);
  return Created{id, std::move(release), nullptr};
}

Error preserveRecipeInRun(CollectionState& state, const std::string& recipe_path, const RecipeMetadata& metadata) {
  const std::string script = state.RunBuilder->AddComponentWithFlags(
      cdf::ComponentType{"recipe", metadata.APIVersion}, run::kRecipeComponentPath, run::ComponentFlags{});
  // The run is its user's alone, like the rest of the store, and its recipe
  // is kept as the store's files are: through no link another user controls,
  // what root makes in a run of another user's store given to that user.
  if (Error err = util::MakeUserFolders(util::DirPath(script), run::fsops::kPrivateDirMode)) {
    return errors::Wrap("failed to create recipe directory in run", err);
  }
  auto source = util::ReadFileBytes(recipe_path);
  if (!source.ok()) return errors::Wrap("failed to copy recipe to run", source.error());
  if (Error err = run::fsops::WriteFile(script, *source, run::fsops::kPrivateFileMode)) {
    return errors::Wrap("failed to copy recipe to run", err);
  }
  const std::string version = state.RunBuilder->AddComponentWithFlags(cdf::ComponentType{"version", "1.0.0"},
                                                                      run::kRecipeVersionPath, run::ComponentFlags{});
  if (Error err = run::fsops::WriteJSONFile(version, RecipeVersion{metadata.Version}, run::fsops::kPrivateFileMode)) {
    return errors::Wrap("failed to write recipe version to run", err);
  }
  return nullptr;
}

}  // namespace lumetra::recipe
