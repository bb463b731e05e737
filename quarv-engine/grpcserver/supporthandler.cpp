// CreateSupportPackage: the daemon's settings and run store handed to the
// support package builder.

#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/support/support.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::grpcserver {

// Later writes win: a feature flag replaces a record entry with the same key, and the tools
// directory replaces either. Copying into a plain nlohmann::json object also gives up the record's
// key order, since that type sorts its keys.
nlohmann::json QuarvServer::buildSupportPackageConfig() const {
  nlohmann::json out = nlohmann::json::object();
  // The record's JSON form, then its feature flags over it, key by key.
  const util::OrderedJSON record = config_->ToJSON();
  for (const auto& [k, v] : record.items()) out[k] = v;
  const util::OrderedJSON flags = config_->FeatureFlags.ToJSON();
  for (const auto& [k, v] : flags.items()) out[k] = v;
  out["deployment-tools-dir"] = deployment_tools_dir_;
  return out;
}

// The client chooses the runs, the output directory and the log count, while the engine's log
// file, configuration, run store and version come from the daemon itself. The response is filled
// only after the builder succeeds, so a failed call leaves it untouched.
Error QuarvServer::CreateSupportPackage(const Context& ctx, const ::quarv::CreateSupportPackageRequest& req,
                                        ::quarv::CreateSupportPackageResponse* resp) {
  support::PackageRequest p;
  for (const auto& id : req.run_ids()) p.RunIDs.push_back(id.value());
  p.GUIVersion = req.has_gui_version() ? req.gui_version() : "";
  p.OutputDirectory = req.output_directory();
  p.CLIVersion = req.cli_version();
  p.LogCount = req.log_count();
  p.GUILogLocation = req.gui_log_directory();
  p.EngineLogFile = config_->LogFile;
  p.ConfigDirectory = config_->ConfigDirectory;
  p.Config = buildSupportPackageConfig();
  p.Runs = parts_.Runs;
  p.EngineVersion = EngineVersion();
  auto res = support::CreateSupportPackage(ctx, p);
  if (!res.ok()) return res.error();
  resp->set_package_path(res->PackagePath);
  resp->set_package_size_bytes(static_cast<uint64_t>(res->PackageSizeBytes));
  return nullptr;
}

}  // namespace lumetra::grpcserver
