#include "quarv-engine/recipe/transfer/collectors.h"

#include <filesystem>
#include <system_error>

#include "quarv-engine/run/fsops.h"
#include "quarv-engine/run/relpath.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/paths.h"

namespace lumetra::recipe {

namespace {

// Tool integrations name component types without a version; every one of
// them is of version 1.0.
cdf::ComponentType toolComponentType(const std::string& name) { return cdf::ComponentType{name, "1.0"}; }

std::string joinEntity(const std::string& entity_dir, const std::string& file_name) {
  return util::JoinPath({entity_dir, file_name});
}

Error noManifest() { return errors::New("collector has no manifest updater: the run has not been created"); }

}  // namespace

std::string Collector::AddComponent(const cdf::ComponentType& type, const std::string& relative_path) {
  return CollectionState->RunBuilder->AddComponent(type, relative_path);
}

Error Collector::QueueFileRetrieval(const conductor::TargetPlatform& platform, AgentConnSupplier supplier,
                                    const std::string& base_dir, const std::string& remote_path,
                                    const std::string& manifest_relative_path, const cdf::ComponentType& type,
                                    const tool::TransferOptions& options) {
  // A path named by a script or a tool never leaves the run.
  if (Error err = run::CheckRunRelativePath(manifest_relative_path)) return err;
  if (!CollectionState->RunManifestUpdater) return noManifest();
  std::string remote;
  if (!remote_path.empty()) {
    if (platform.Path) remote = platform.Path->GetFullPath(remote_path, base_dir);
    else remote = util::IsAbsolutePath(remote_path) ? remote_path : util::JoinPath({base_dir, remote_path});
  }
  TransferRequest r;
  r.FileTransfer = conductor::FileTransfer{remote, CollectionState->RunManifestUpdater->ComponentPath(manifest_relative_path),
                                           options.Exclude, type};
  r.ManifestRelativePath = manifest_relative_path;
  r.AgentSupplier = std::move(supplier);
  r.ImmediateRetrieval = options.ImmediateRetrieval;
  r.BackgroundTransfer = options.BackgroundTransfer;
  r.Compressed = options.Compressed;
  return TransferManager->AddTransfer(std::move(r));
}

Result<std::string> Collector::StoreComponent(const std::string& manifest_relative_path,
                                              const cdf::ComponentType& type) {
  if (Error err = run::CheckRunRelativePath(manifest_relative_path)) return err;
  auto& updater = CollectionState->RunManifestUpdater;
  if (!updater) return noManifest();
  if (Error err = updater->AddComponentWithFlags(manifest_relative_path, type, run::ComponentFlags{})) return err;
  if (Error err = updater->WriteEntityDirs()) return err;
  return updater->ComponentPath(manifest_relative_path);
}

Result<std::string> RecipeFileCollector::AddComponent(const std::string& entity_dir, const std::string& component_type,
                                                      const std::string& file_name) {
  return Collector->StoreComponent(joinEntity(entity_dir, file_name), toolComponentType(component_type));
}

Error RecipeFileCollector::QueueFileRetrieval(const std::string& entity_dir, const std::string& source_path,
                                              const std::string& file_name, const std::string& component_type,
                                              const tool::TransferOptions& options) {
  return Collector->QueueFileRetrieval(TargetPlatform, AgentSupplier, "", source_path,
                                       joinEntity(entity_dir, file_name), toolComponentType(component_type), options);
}

Result<std::string> RecipeFileCollector::ComponentPath(const std::string& entity_dir, const std::string& file_name) {
  const std::string path = joinEntity(entity_dir, file_name);
  if (Error err = run::CheckRunRelativePath(path)) return err;
  if (!Collector->CollectionState->RunManifestUpdater) return noManifest();
  return Collector->CollectionState->RunManifestUpdater->ComponentPath(path);
}

Error RecipeFileCollector::PublishCapabilityComponent(const std::string& entity_dir, const std::string& component_type,
                                                      const std::string& file_name,
                                                      const std::function<Error(const std::string& path)>& write) {
  const std::string path = joinEntity(entity_dir, file_name);
  auto local = ComponentPath(entity_dir, file_name);
  if (!local.ok()) return local.error();
  // The component's folder is made as the run's own folders are: through
  // no link another user controls, a new one given to the run's owner.
  if (Error err = util::MakeUserFolders(util::DirPath(*local), run::fsops::kPrivateDirMode)) return err;
  Error err = write(*local);
  if (!err)
    err = Collector->CollectionState->RunManifestUpdater->AddComponentWithFlags(
        path, toolComponentType(component_type), run::ComponentFlags{});
  if (!err) return nullptr;
  // The partial file goes beneath its folder, found as the folders were
  // made: a folder swapped for another user's link meanwhile is refused.
  if (Error rm = util::RemoveUserFile(*local); rm && !util::IsNotExist(rm)) return errors::Join({err, rm});
  return err;
}

}  // namespace lumetra::recipe
