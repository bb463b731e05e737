#pragma once
// The handler record behind the `quarv.Quarv` service of the engine daemon.
// NewQuarvServer builds it once at daemon start with the engine parts every
// handler reaches: the effective feature flags, the run collection, the
// recipe lookup, the ADB runner, the target sessions and the per-target lock
// registry (shared with the auth.Auth service). Methods whose engine parts
// are not in this build answer UNIMPLEMENTED through the generated defaults.
// It is also the query executor of the HTTP query endpoint.

#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/conductor/adb/adb.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/featureflags/featureflags.h"
#include "quarv-engine/grpcserver/config/engineversion.h"
#include "quarv-engine/grpcserver/config/runpaths.h"
#include "quarv-engine/grpcserver/config/trailers.h"
#include "quarv-engine/grpcserver/mcpclienthandlers.h"
#include "quarv-engine/grpcserver/quarvserverconfig.h"
#include "quarv-engine/grpcserver/runlisting.h"
#include "quarv-engine/query/runner.h"
#include "quarv-engine/query/worker.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/recipeparser/files.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/storage.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/target/access.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/targetsession/targetsession.h"

namespace lumetra::cmdsync {
class CommandStateMap;
}
namespace lumetra::compatibility {
class CompatibilityChecker;
}
namespace lumetra::packages {
class PackageManager;
}
namespace lumetra::recipe::runtime {
class StageFactory;
class ParameterPipeline;
struct StageConfiguration;
}

namespace lumetra::producttelemetry {
class Service;
struct Event;
}

namespace lumetra::grpcserver {

// Deploys, or checks, the tool bundles that every target needs. The deployer
// answers "Deploy" (a bundle is missing and the mode only checks),
// "Deployed" (bundles were deployed now) or "NoAction".
class MandatoryToolDeployer {
 public:
  virtual ~MandatoryToolDeployer() = default;
  virtual Result<std::string> DeployMandatoryTools(const Context& ctx, const target::TargetPtr& target,
                                                   const std::string& deployed_tools_dir, quarv::ToolDeploy mode,
                                                   targetsession::TargetSessionProvider& sessions) = 0;
};

// The engine parts of the record, as NewQuarvServer makes them.
struct QuarvServerParts {
  featureflags::Flags FeatureFlags;  // effective flags
  std::shared_ptr<run::RunCollection> Runs;
  std::string ExecPath;
  std::string ExtensionsDir;
  std::shared_ptr<conductor::ExecADBRunner> ADBRunner;
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions;
  std::shared_ptr<target::TargetAccess> TargetAccess;
  std::shared_ptr<recipeparser::RecipeReader> RecipeReader;
  std::function<Result<recipe::Recipe>(const std::string& name_or_path)> RecipeFinder;
  // The deployer of the core package beside the executable and of the
  // extension packages; a record without one answers TargetPrepare with
  // UNIMPLEMENTED.
  std::shared_ptr<MandatoryToolDeployer> ToolDeployer;
  // ---- recipe runs (recipehandler.cpp)
  // Stop and cancel commands of the running recipes, by run.
  std::shared_ptr<cmdsync::CommandStateMap> RecipeCommands;
  // The stage list of a recipe run; the run stage list when absent.
  std::shared_ptr<recipe::runtime::StageFactory> RunStages;
  // Tool bundles and integrations of the core and extension packages.
  std::shared_ptr<packages::PackageManager> PackageManager;
  // Parameter options and validation of the recipe handlers.
  std::shared_ptr<recipe::runtime::ParameterPipeline> ParameterPipeline;
  // ---- render sessions (renderhandlers.cpp, queryhandlers.cpp)
  // Where render sessions keep their tables (DuckDB instances by key).
  std::shared_ptr<render::DatabaseFactory> DatabaseFactory;
  // The renderers by name (the engine's renderer registry).
  std::shared_ptr<render::RendererFactory> RendererRegistry;
  // Which engine versions can render runs of which recipe.
  std::shared_ptr<const compatibility::CompatibilityChecker> CompatibilityChecker;
  // ---- MCP client registration (mcpclienthandlers.cpp)
  // The installer that registers the engine's MCP server with AI clients; a
  // record without one answers its methods with UNIMPLEMENTED.
  std::shared_ptr<MCPClientInstaller> MCPClients;
  // The workers of the render instances: with them, each instance, its
  // renders and its sessions' statements run in a bounded worker process
  // of its own; without them, in this process.
  std::shared_ptr<query::RenderWorkerPool> RenderWorkers;
  // In a worker: the key of the one instance every render session uses.
  std::string RenderDBKey;
};

// The shape of InvokeRender and PrepareRender, for the daemon's own callers
// (run extras, run summaries).
using InvokeRenderFunc =
    std::function<Result<quarv::InvokeRenderResponse>(const Context&, const quarv::InvokeRenderRequest&)>;
using PrepareRenderFunc =
    std::function<Result<quarv::PrepareRenderResponse>(const Context&, const quarv::PrepareRenderRequest&)>;
// Whether a manifest entry's table is wanted.
using ManifestEntryFilter = std::function<bool(const quarv::RenderManifestEntry&)>;

// Where QuarvServer's handlers are defined (all in this folder):
// - quarvserver.cpp: construction, version, messages, shutdown, the adb
//   path, the telemetry preference and the query stream.
// - runhandlers.cpp: listing, describing, renaming, updating, deleting,
//   exporting and importing runs.
// - renderhandlers.cpp: PrepareRender and InvokeRender.
// - queryhandlers.cpp: Query, ListRenders, CloseRender and the telemetry
//   specification.
// - recipeinfohandler.cpp: listing, parsing and validating recipes;
//   recipehandler.cpp: RecipeIssueCommand.
// - targethandlers.cpp: target preparation, tests and information, SSH keys,
//   settings, Android packages and directory listings.
// - insightshandler.cpp: GetRunSummaryBundle.
// - supporthandler.cpp: CreateSupportPackage.
// - telemetryhandlers.cpp: product telemetry events, markers and the user.
// - mcpclienthandlers.cpp: the MCP clients' status, install and uninstall.
class QuarvServer : public quarvproto::UnimplementedQuarvServer, public query::QueryRunner {
 public:
  // A record without engine parts (handlers that need one fail); tests of
  // the server shell use it. `ctx` is the daemon's run context (recipe jobs
  // run under it); `shutdown_cb` cancels it.
  QuarvServer(Context ctx, std::shared_ptr<QuarvServerConfig> config, std::string deployment_tools_dir,
              std::function<void()> shutdown_cb);
  QuarvServer(Context ctx, std::shared_ptr<QuarvServerConfig> config, std::string deployment_tools_dir,
              std::function<void()> shutdown_cb, QuarvServerParts parts);

  Error GetVersion(const Context& ctx, const ::google::protobuf::Empty& req, ::quarv::ServiceVersion* resp) override;
  // Every later ADB command of every target session uses the new path.
  Error SetAdbPath(const Context& ctx, const ::quarv::SetAdbPathRequest& req, ::google::protobuf::Empty* resp) override;
  // Calls the shutdown callback (the daemon then drains its calls and stops),
  // closes every open render session and every target session, and answers;
  // never fails.
  Error Shutdown(const Context& ctx, const ::google::protobuf::Empty& req, ::google::protobuf::Empty* resp) override;
  // Cancels every recipe run, and every run started from now on, with the
  // daemon's stop as the reason (engine.grpcserver.api_quarv.DAEMON_STOPPED);
  // called before the daemon's run context ends, so that a run cut short by
  // that end finds the reason.
  void CancelRunsForStop();
  // The catalogue entry of `msg.code` with its placeholders filled from
  // `msg.metadata`; engine.message.LOOKUP_FAILED naming the code for an
  // unknown key, and naming "nil" for a code without a dot or no message.
  Error LookupMessage(const Context& ctx, const ::quarv::LookupMessageRequest& req,
                      ::quarv::LookupMessageResponse* resp) override;
  Error GetProductTelemetryPreference(const Context& ctx, const ::google::protobuf::Empty& req,
                                      ::quarv::ProductTelemetryPreference* resp) override;
  // Saves `enabled` into the configuration file, then caches it as stated;
  // engine.product_telemetry.PREFERENCE_UPDATE_FAILED when saving fails.
  Error SetProductTelemetryPreference(const Context& ctx, const ::quarv::ProductTelemetryPreference& req,
                                      ::google::protobuf::Empty* resp) override;

  // ---- product telemetry (telemetryhandlers.cpp)

  // engine.product_telemetry.IDENTITY_ACCESS_FAILED while no telemetry
  // service is attached; else the service's own answer.
  Error SendTelemetryEvent(const Context& ctx, const ::quarv::ProductTelemetryEvent& req,
                           ::google::protobuf::Empty* resp) override;
  Error SendFeedbackEvent(const Context& ctx, const ::quarv::ProductTelemetryEvent& req,
                          ::google::protobuf::Empty* resp) override;
  // These three work with or without the telemetry service.
  Error GetOrCreateProductTelemetryUserId(const Context& ctx, const ::google::protobuf::Empty& req,
                                          ::quarv::ProductTelemetryUserId* resp) override;
  Error SetProductTelemetryMarkers(const Context& ctx, const ::quarv::ProductTelemetryUserClassification& req,
                                   ::google::protobuf::Empty* resp) override;
  Error GetProductTelemetryUserClassification(const Context& ctx, const ::google::protobuf::Empty& req,
                                              ::quarv::ProductTelemetryUserClassification* resp) override;
  // The daemon start attaches the service when its directory can be found.
  void SetProductTelemetry(std::shared_ptr<producttelemetry::Service> service);
  std::shared_ptr<producttelemetry::Service> product_telemetry() const;

  // ---- targets and the host (targethandlers.cpp)

  // Connects the target; a failed connection is an answer with status
  // ERROR, not a failed call. No target lock is taken.
  Error TargetTest(const Context& ctx, const ::quarv::TargetTestRequest& req,
                   ::quarv::TargetTestResponse* resp) override;
  // Deploys or checks the mandatory tools under the target's lock.
  Error TargetPrepare(const Context& ctx, const ::quarv::TargetPrepareRequest& req,
                      ::quarv::TargetPrepareResponse* resp) override;
  // Runs the requested collectors through the target's agent, holding the
  // target's lock and the agent's own lock; unknown names are skipped.
  Error TargetInfoCollector(const Context& ctx, const ::quarv::TargetInfoRequest& req,
                            ::quarv::TargetInfoResponse* resp) override;
  Error ListAndroidPackages(const Context& ctx, const ::quarv::ListAndroidPackagesRequest& req,
                            ::quarv::ListAndroidPackagesResponse* resp) override;
  Error ListPrivateSSHKeys(const Context& ctx, const ::google::protobuf::Empty& req,
                           ::quarv::PrivateSSHKeyListing* resp) override;
  // A failed search is reported inside the answer.
  Error FindSSHKeysForTarget(const Context& ctx, const ::quarv::Target& req, ::quarv::SSHKeyResponse* resp) override;
  Error ListDirectories(const Context& ctx, const ::google::protobuf::Empty& req,
                        ::quarv::ListDirectoriesResponse* resp) override;
  Error GetSetting(const Context& ctx, const ::quarv::GetSettingRequest& req, ::quarv::Setting* resp) override;
  Error SetSetting(const Context& ctx, const ::quarv::Setting& req, ::google::protobuf::Empty* resp) override;

  // ---- recipe runs (recipehandler.cpp)

  // A start command streams the run's progress and ends with a finish
  // message; stop and cancel commands only write the run's command state.
  Error RecipeIssueCommand(const ::quarv::RecipeCommand& req, quarvproto::RecipeIssueCommandServer& stream) override;

  // ---- recipe information (recipeinfohandler.cpp)

  // Every loadable recipe by name (experimental ones only while they are
  // enabled), then every recipe file that failed to load by path with its
  // error; failed files do not fail the call.
  Error ListRecipes(const Context& ctx, const ::google::protobuf::Empty& req, ::quarv::RecipeNameListing* resp) override;
  // One recipe: without a target its support on every known platform; with
  // one, its support on that target and the options its option stages
  // compute there.
  Error ParseRecipe(const Context& ctx, const ::quarv::ParseRecipeMessage& req,
                    ::quarv::ParseRecipeResponse* resp) override;
  // Runs the recipe's readiness stages on the request's target, without
  // deploying anything.
  Error RecipeReady(const Context& ctx, const ::quarv::RecipeReadyRequest& req,
                    ::quarv::RecipeReadyResponse* resp) override;
  // One result per finding of the recipe's parameter validation; a recipe
  // that computes options needs a target.
  Error RecipeValidateParameters(const Context& ctx, const ::quarv::RecipeValidateParametersRequest& req,
                                 ::quarv::RecipeValidateParametersResponse* resp) override;

  // ---- render sessions (renderhandlers.cpp)

  // Plans a render of stored runs: the recipe that renders them, a warning
  // when the engine cannot render them for sure, the bound render
  // parameters, and the renderers and visualisations the recipe's render
  // stages declare. Creates nothing.
  Error PrepareRender(const Context& ctx, const ::quarv::PrepareRenderRequest& req,
                      ::quarv::PrepareRenderResponse* resp) override;
  // Opens a render session over the runs with the given renderers; failed
  // renderers are statuses of the answer, and without any success there is
  // no session.
  Error InvokeRender(const Context& ctx, const ::quarv::InvokeRenderRequest& req,
                     ::quarv::InvokeRenderResponse* resp) override;

  // ---- queries and render sessions (queryhandlers.cpp)

  // Runs one statement on an open session and streams the result as Struct
  // rows (64 per chunk) or as an Arrow IPC stream (pieces of 1 MiB); holds
  // the session for reading until the stream ends.
  Error Query(const ::quarv::QueryRequest& req, quarvproto::QueryServer& stream) override;
  // The built-in telemetry specification text of a CPU model by its exact
  // name; an empty answer for any other name.
  Error GetTelemetrySpecification(const Context& ctx, const ::quarv::GetTelemetrySpecificationRequest& req,
                                  ::quarv::GetTelemetrySpecificationResponse* resp) override;
  // Every open session with its database key, and the memory each database
  // uses.
  Error ListRenders(const Context& ctx, const ::google::protobuf::Empty& req, ::quarv::RenderListing* resp) override;
  // Closes one session once its running queries are done.
  Error CloseRender(const Context& ctx, const ::quarv::CloseRenderRequest& req,
                    ::google::protobuf::Empty* resp) override;

  // The listing of the sessions of `ids`, in that order; sessions gone or
  // whose connection was closed are skipped.
  Result<::quarv::RenderListing> listRendersFromSnapshot(const std::vector<std::string>& ids);

  // All rows of a Struct query on an open session, with its description.
  struct InternalQueryResult {
    std::vector<google::protobuf::Struct> Rows;
    ::quarv::TableDescription Description;
  };
  Result<InternalQueryResult> executeQueryInternal(const Context& ctx, const ::quarv::QueryRequest& req);

  // The tables of one renderer over the runs (at most 256 rows each), from a
  // render session opened and closed for this call; a failure is an error
  // entry of the answer.
  ::quarv::RunExtraOrError QueryRunExtra(const Context& ctx, const std::vector<::quarv::RunId>& runs,
                                         const std::string& renderer, const ManifestEntryFilter& filter,
                                         const InvokeRenderFunc& invoke);
  Result<::quarv::RunExtra> queryRunExtraFailOnError(const Context& ctx, const std::vector<::quarv::RunId>& runs,
                                                     const std::string& renderer, const ManifestEntryFilter& filter,
                                                     const InvokeRenderFunc& invoke);

  // ---- run summaries (insightshandler.cpp)

  // The "run_details" summary of one successful run, read from a render
  // session that lives only for this call.
  Error GetRunSummaryBundle(const Context& ctx, const ::quarv::RunSummaryBundleRequest& req,
                            ::quarv::RunSummaryBundleResponse* resp) override;

  // ---- runs (runhandlers.cpp)

  // Every run of the store with its description; a run whose description
  // cannot be read is listed with its error instead.
  Error ListRuns(const Context& ctx, const ::google::protobuf::Empty& req, ::quarv::RunListing* resp) override;
  // ListRuns with every run encoded from the converted runs kept for it.
  Error ServeListRuns(const Context& ctx, const ::google::protobuf::Empty& req, ::quarv::RunListing* resp) override;
  // One run's description, its host source paths when they can be read, and
  // the requested extras (the target information tables).
  Error GetRunDescription(const Context& ctx, const ::quarv::GetRunDescriptionRequest& req,
                          ::quarv::RunDescription* resp) override;
  Error RenameRun(const Context& ctx, const ::quarv::RunRenameRequest& req, ::quarv::RunRenameResponse* resp) override;
  Error DeleteRun(const Context& ctx, const ::quarv::RunId& req, ::quarv::DeleteRunResponse* resp) override;
  // One status per run; the call fails only when the store cannot be listed.
  Error DeleteRuns(const Context& ctx, const ::quarv::DeleteRunsRequest& req,
                   ::quarv::DeleteRunsResponse* resp) override;
  Error ExportRun(const Context& ctx, const ::quarv::RunExportRequest& req, ::quarv::RunExportResponse* resp) override;
  Error ImportRun(const Context& ctx, const ::quarv::RunImportRequest& req, ::quarv::RunImportResponse* resp) override;
  // Applies the whole patch to each run in turn; one status per run, and no
  // run touched when the patch is invalid.
  Error UpdateRuns(const Context& ctx, const ::quarv::UpdateRunsRequest& req,
                   ::quarv::UpdateRunsResponse* resp) override;

  // ---- support packages (supporthandler.cpp)

  // A package of the daemon's logs, the requested runs, a summary of every
  // run, settings, targets and host details, written into the request's
  // output directory (the daemon's working directory when empty).
  Error CreateSupportPackage(const Context& ctx, const ::quarv::CreateSupportPackageRequest& req,
                             ::quarv::CreateSupportPackageResponse* resp) override;
  // The configuration record's JSON form with its feature flags and the
  // deployed-tools directory, keys in lexical order.
  nlohmann::json buildSupportPackageConfig() const;

  // ---- MCP client registration (mcpclienthandlers.cpp)

  // The server launch configuration and every client's status; statuses
  // that carry an error do not fail the call.
  Error ListMCPClients(const Context& ctx, const ::google::protobuf::Empty& req,
                       ::quarv::MCPClientListing* resp) override;
  Error GetMCPClientStatus(const Context& ctx, const ::quarv::GetMCPClientStatusRequest& req,
                           ::quarv::MCPClientListing* resp) override;
  Error InstallMCPClient(const Context& ctx, const ::quarv::InstallMCPClientRequest& req,
                         ::quarv::MCPClientInstallResult* resp) override;
  Error UninstallMCPClient(const Context& ctx, const ::quarv::UninstallMCPClientRequest& req,
                           ::quarv::MCPClientUninstallResult* resp) override;

  // query::QueryRunner: runs the statement on the open render session
  // `session_id` and streams its result as Arrow IPC; the stream holds the
  // session for reading until it is closed.
  Result<std::unique_ptr<query::ByteStream>> QueryIPCStream(const Context& ctx, const std::string& session_id,
                                                            const std::string& sql) override;

  // The recipe lookup of every recipe and render handler: a recipe file path
  // inside the recipe directories or a recipe name;
  // engine.recipe.EXPERIMENTAL_DISABLED (metadata `recipe`) for an
  // experimental recipe while experimental recipes are off.
  Result<recipe::Recipe> getRecipe(const std::string& name_or_path) const;

  const std::shared_ptr<QuarvServerConfig>& config() const { return config_; }
  // The daemon's open render sessions.
  const std::shared_ptr<render::SessionStorage>& render_sessions() const { return render_sessions_; }
  const std::string& deployment_tools_dir() const { return deployment_tools_dir_; }
  const featureflags::Flags& feature_flags() const { return parts_.FeatureFlags; }
  const std::shared_ptr<run::RunCollection>& runs() const { return parts_.Runs; }
  const std::shared_ptr<conductor::ExecADBRunner>& adb_runner() const { return parts_.ADBRunner; }
  const std::shared_ptr<targetsession::TargetSessionProvider>& target_sessions() const {
    return parts_.TargetSessions;
  }
  const std::shared_ptr<target::TargetAccess>& target_access() const { return parts_.TargetAccess; }
  const std::shared_ptr<recipeparser::RecipeReader>& recipe_reader() const { return parts_.RecipeReader; }
  const std::string& exec_path() const { return parts_.ExecPath; }
  const std::string& extensions_dir() const { return parts_.ExtensionsDir; }
  const std::shared_ptr<render::DatabaseFactory>& database_factory() const { return parts_.DatabaseFactory; }
  const std::shared_ptr<render::RendererFactory>& renderer_registry() const { return parts_.RendererRegistry; }
  const std::shared_ptr<const compatibility::CompatibilityChecker>& compatibility_checker() const {
    return parts_.CompatibilityChecker;
  }

  // Installs the tool deployer; the daemon start does this before serving.
  void SetToolDeployer(std::shared_ptr<MandatoryToolDeployer> deployer) { parts_.ToolDeployer = std::move(deployer); }

 private:
  // The deploy root, target sessions and feature flags that every recipe
  // information handler starts its stage configuration from.
  recipe::runtime::StageConfiguration baseStageConfiguration() const;
  // ListRuns and ServeListRuns: the runs typed, or encoded.
  Error listRuns(const Context& ctx, ::quarv::RunListing* resp, bool encoded);
  // A render session whose instance runs in a worker: the daemon's
  // stand-in, through which its requests go to that worker.
  struct WorkerSession {
    std::shared_ptr<query::RenderWorker> worker;
    std::string key;
  };
  // The render of InvokeRender in this process (and in a worker's).
  Error invokeRenderHere(const Context& ctx, const ::quarv::InvokeRenderRequest& req,
                         ::quarv::InvokeRenderResponse* resp);
  Error invokeRenderInWorker(const Context& ctx, const ::quarv::InvokeRenderRequest& req,
                             ::quarv::InvokeRenderResponse* resp);
  // The session's stand-in, when its instance runs in a worker.
  std::optional<WorkerSession> workerSession(const std::string& session_id);
  // Closes the session in its worker and forgets it; ends the worker with
  // the last session of its instance.
  void closeWorkerSession(const Context& ctx, const std::string& session_id);
  Context ctx_;
  std::function<void()> shutdown_cb_;
  std::shared_ptr<QuarvServerConfig> config_;
  std::string deployment_tools_dir_;
  QuarvServerParts parts_;
  std::shared_ptr<render::SessionStorage> render_sessions_ = std::make_shared<render::SessionStorage>();
  // ListRuns's converted runs.
  std::shared_ptr<RunListingReplies> run_replies_ = std::make_shared<RunListingReplies>();
  mutable std::mutex telemetry_mu_;
  std::shared_ptr<producttelemetry::Service> telemetry_;
  std::mutex worker_sessions_mu_;
  std::map<std::string, WorkerSession> worker_sessions_;
};

// The event name (empty for no event) and its properties as plain values.
producttelemetry::Event productEvent(const ::quarv::ProductTelemetryEvent* event);

// Starts the repair of the runs that an earlier daemon left in progress in
// `runs`, then the reconciliation of run sizes, on a task of their own under
// `ctx`; calls on a run wait for its repair through the store's recovery
// gate. Fails only when the run store cannot be read.
Error RecoverRuns(const Context& ctx, const std::shared_ptr<run::RunCollection>& runs);

// The Quarv server of a daemon start, or engine.lifecycle.STARTUP_FAILED
// with the cause. Interrupted runs are recovered in the background.
Result<std::shared_ptr<QuarvServer>> NewQuarvServer(const Context& ctx, std::shared_ptr<QuarvServerConfig> config,
                                                    const std::string& deployment_tools_dir,
                                                    std::function<void()> shutdown_cb);

// The effective flags of configured ones: re-rendering needs full capture
// support, custom PMU capture needs the drevik timeline.
featureflags::Flags EffectiveFeatureFlags(const featureflags::Flags& configured);

}  // namespace lumetra::grpcserver
