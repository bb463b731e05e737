#include "quarv-cli/cmd/support/support.h"

#include <iostream>

#include <fmt/format.h>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/interrupt/interrupt.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/text.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::supportcmd {

namespace {

constexpr const char* kOutputDir = "output-dir";
constexpr const char* kLogCount = "log-count";

const char* kCollectLong =
    "Collect diagnostic information into a support package that can be uploaded to an Orvane support case.\n"
    "Support packages will be saved to the configured data directory for local storage, or to the specified output "
    "directory if provided.\n\n"
    "By default, the support package will contain:\n"
    "- Host system information (operating system details, hostname, IP address)\n"
    "- {} diagnostic logs and configuration data\n\n"
    "Optionally, you can specify one or more run IDs to include in the support package. Each run contains:\n"
    "- Run information (workload details with environment variable values masked, recipe parameters, results)\n"
    "- Logs and data capture files for any tools invoked during the recipe (which may contain workload symbol "
    "names)\n"
    "- Target system information (operating system details, hardware details)\n"
    "- A copy of the recipe used\n\n"
    "Logs can contain sensitive information such as usernames, file paths, or system-specific data.\n"
    "If you are working in a sensitive environment, review and remove any information you do not wish to share.";

std::string DefaultOutputDir() {
  const std::string& data = serverconfig::GetStartDefaults().data_dir;
  return data.empty() ? std::string() : util::JoinPath({data, "support"});
}

Error CancelledOr(const Context& ctx, const Error& err) {
  if (ctx.Done()) return message::CancellationError(&ctx, err);
  return err;
}

Error collect(client::ClientConnector& connector, cli::Command& cmd, const collectCLIParams& params) {
  auto [ctx, release] = service::ContextWithInterrupt(cmd.Ctx());
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_at_end{release};

  ::quarv::CreateSupportPackageRequest req;
  for (const auto& id : params.runIDs) req.add_run_ids()->set_value(id);
  // Relative to where the command was typed, not to the daemon's directory.
  req.set_output_directory(params.OutputDir.empty() ? params.OutputDir : util::AbsPath(params.OutputDir));
  req.set_cli_version(versions::EffectiveVersionString());
  req.set_log_count(params.LogCount);

  auto config = serverconfig::FromConfigStoreForBackground(configstore::Global());
  if (!config.ok()) return CancelledOr(ctx, config.error());
  auto client = connector.QuarvClient(*config);
  if (!client.ok()) return CancelledOr(ctx, client.error());
  if (ctx.Done()) return message::CancellationError(&ctx, nullptr);
  auto resp = client->CreateSupportPackage(ctx, req);
  if (!resp.ok()) return CancelledOr(ctx, resp.error());

  collectJSON out{resp->package_path(), resp->package_size_bytes(), util::FormatBytesIEC(resp->package_size_bytes())};
  if (clijson::JSONOutputRequested()) return clijson::MarshalJSONCLIResponse(out, cmd.OutOrStdout());
  return message::WithMetadata(message::New("engine.support.collect.SUCCESS"),
                               {{"path", out.PackagePath},
                                {"sizeBytes", std::to_string(out.PackageSizeBytes)},
                                {"sizeDisplay", out.PackageSizeDisplay}});
}

}  // namespace

util::OrderedJSON collectJSON::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["package_path"] = PackagePath;
  j["package_size_bytes"] = PackageSizeBytes;
  j["package_size_display"] = PackageSizeDisplay;
  return j;
}

std::unique_ptr<cli::Command> NewSupportCommand(std::shared_ptr<client::ClientConnector> connector) {
  const std::string& product = terminology::GetProductFullName();
  auto group = std::make_unique<cli::Command>("support");
  group->short_desc = "Operations related to support packages.";
  group->long_desc = fmt::format(
      "Create and manage {} support packages containing diagnostic information.\nUse these commands to gather logs "
      "and run data to share with Orvane support.",
      product);
  group->annotations[grouping::kGroupAnnotation] = "support";

  auto c = std::make_unique<cli::Command>("collect [run_id...]");
  c->short_desc = fmt::format(
      "Create a support package containing {} logs, host system information, and optional run data.", product);
  c->long_desc = fmt::format(fmt::runtime(kCollectLong), product);
  c->annotations[grouping::kGroupAnnotation] = "supportSub";
  c->args = cli::ArbitraryArgs();
  c->Flags().String(kOutputDir, "", DefaultOutputDir(), "Directory where the support package should be written to.");
  auto* count = c->Flags().Int(kLogCount, "", 3, "Number of recent log files to include.");
  count->type_word = "uint32";
  count->validate = [](const nlohmann::json& v) -> std::string {
    const int64_t n = v.get<int64_t>();
    return n < 0 || n > 4294967295LL ? "value out of range" : "";
  };
  c->run = [connector](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    collectCLIParams p;
    p.runIDs = args;
    p.OutputDir = cmd.Flags().Lookup(kOutputDir)->GetString();
    p.LogCount = static_cast<uint32_t>(cmd.Flags().Lookup(kLogCount)->GetInt());
    return collect(*connector, cmd, p);
  };
  group->AddCommand(std::move(c));
  return group;
}

}  // namespace lumetra::supportcmd
