/*
 * Gives command code one abstract class to depend on per daemon operation, and for each a final
 * service that implements it over a QuarvClient. The services declare no data members: the client
 * comes in with each call, so the caller has to keep it alive for that long. Rendering has two
 * calls, PrepareRender and InvokeRender, both served by RenderService. The response of the second
 * is what the display helpers read, pairing each renderer status with a renderer configuration by
 * position.
 */
#pragma once
// The daemon calls behind the `run` commands, one small interface per
// operation, and the helpers that turn the renderer statuses of a render
// into display lines.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/service/clijson/runs.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::service::run {

// A default-constructed value is valid input: the request built from it holds the content alone,
// with no recipe policy and no parameters.
struct RenderPreparationParams {
  std::string OverrideRecipeName;  // empty: the run's own recipe
  // Keyed by parameter name. A protobuf Value carries its own kind, so a number stays a number:
  // setting depth to 3 arrives as a number_value of 3, not as text.
  std::map<std::string, google::protobuf::Value> RenderParameterValues;
};

// The order of RendererConfig matters after the call as well: the display lists name the status at
// position i after the configuration at position i. Pass them the same, unreordered params that
// went to InvokeRender, or failures are shown under the wrong renderer.
struct RenderInvocationParams {
  std::vector<::quarv::RendererConfig> RendererConfig;
  std::vector<::quarv::VisualizationConfig> VisualizationConfig;
};

class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual Result<::quarv::DeleteRunsResponse> DeleteRuns(const quarvproto::QuarvClient& client,
                                                         const ::quarv::DeleteRunsRequest& req) = 0;
};
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Result<::quarv::RunExportResponse> ExportRun(const quarvproto::QuarvClient& client,
                                                       const ::quarv::RunExportRequest& req) = 0;
};
class Importer {
 public:
  virtual ~Importer() = default;
  virtual Result<::quarv::RunImportResponse> ImportRun(const quarvproto::QuarvClient& client,
                                                       const ::quarv::RunImportRequest& req) = 0;
};
// Unlike its neighbours this returns a pair, so a description is there even on failure. Test the
// Error first: an empty ID and Name look like a value by themselves, and a null Error is what
// marks success.
class Info {
 public:
  virtual ~Info() = default;
  // The run's description in its command-line form; on an engine failure an
  // empty description together with the error.
  virtual std::pair<clijson::CLIRunDescription, Error> ListRun(const quarvproto::QuarvClient& client,
                                                               const ::quarv::GetRunDescriptionRequest& req) = 0;
};
// The Result keeps a failed listing apart from a store without runs: the first has no vector, the
// second an empty one.
class Lister {
 public:
  virtual ~Lister() = default;
  virtual Result<std::vector<clijson::CLIRunDescription>> ListRuns(const quarvproto::QuarvClient& client) = 0;
};
class Renamer {
 public:
  virtual ~Renamer() = default;
  virtual Result<::quarv::RunRenameResponse> RenameRun(const quarvproto::QuarvClient& client, const ::quarv::RunId& id,
                                                       const std::string& new_name) = 0;
};
class RenderPreparer {
 public:
  virtual ~RenderPreparer() = default;
  virtual Result<::quarv::PrepareRenderResponse> PrepareRender(const quarvproto::QuarvClient& client,
                                                               const ::quarv::ContentSelection& content,
                                                               const RenderPreparationParams& params) = 0;
};
// An ok Result means that the daemon answered, not that each renderer succeeded. Failures of
// single renderers travel inside the response as statuses, so a caller also has to ask
// AnyRenderError and AnyRendererPending.
class RenderInvoker {
 public:
  virtual ~RenderInvoker() = default;
  virtual Result<::quarv::InvokeRenderResponse> InvokeRender(const quarvproto::QuarvClient& client,
                                                             const ::quarv::ContentSelection& content,
                                                             const RenderInvocationParams& params) = 0;
};
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Result<::quarv::UpdateRunsResponse> UpdateRuns(const quarvproto::QuarvClient& client,
                                                         const ::quarv::UpdateRunsRequest& req) = 0;
};

class DeleteService final : public Deleter {
 public:
  Result<::quarv::DeleteRunsResponse> DeleteRuns(const quarvproto::QuarvClient& client,
                                                 const ::quarv::DeleteRunsRequest& req) override;
};
class ExportService final : public Exporter {
 public:
  Result<::quarv::RunExportResponse> ExportRun(const quarvproto::QuarvClient& client,
                                               const ::quarv::RunExportRequest& req) override;
};
class ImportService final : public Importer {
 public:
  Result<::quarv::RunImportResponse> ImportRun(const quarvproto::QuarvClient& client,
                                               const ::quarv::RunImportRequest& req) override;
};
class InfoService final : public Info {
 public:
  std::pair<clijson::CLIRunDescription, Error> ListRun(const quarvproto::QuarvClient& client,
                                                       const ::quarv::GetRunDescriptionRequest& req) override;
};
class ListService final : public Lister {
 public:
  Result<std::vector<clijson::CLIRunDescription>> ListRuns(const quarvproto::QuarvClient& client) override;
};
class RenameService final : public Renamer {
 public:
  Result<::quarv::RunRenameResponse> RenameRun(const quarvproto::QuarvClient& client, const ::quarv::RunId& id,
                                               const std::string& new_name) override;
};
// One object can stand in for both interfaces. Each base brings its own virtual destructor, so it
// may be owned through either of them.
class RenderService final : public RenderPreparer, public RenderInvoker {
 public:
  Result<::quarv::PrepareRenderResponse> PrepareRender(const quarvproto::QuarvClient& client,
                                                       const ::quarv::ContentSelection& content,
                                                       const RenderPreparationParams& params) override;
  Result<::quarv::InvokeRenderResponse> InvokeRender(const quarvproto::QuarvClient& client,
                                                     const ::quarv::ContentSelection& content,
                                                     const RenderInvocationParams& params) override;
};
class UpdateService final : public Updater {
 public:
  Result<::quarv::UpdateRunsResponse> UpdateRuns(const quarvproto::QuarvClient& client,
                                                 const ::quarv::UpdateRunsRequest& req) override;
};

// The PrepareRender request the service sends: the policy only with an
// override name, the parameters only when there are some.
::quarv::PrepareRenderRequest PrepareRenderRequest(const ::quarv::ContentSelection& content,
                                                   const RenderPreparationParams& params);

// Whether some renderer failed (a status holding an error record) or is
// still pending; false for no answer.
bool AnyRenderError(const ::quarv::InvokeRenderResponse* response);
// Independent of AnyRenderError: one response can hold failed and pending renderers together, and
// then both answer true.
bool AnyRendererPending(const ::quarv::InvokeRenderResponse* response);

// "<name> <message>" per failed renderer ("<name>" when the message is
// empty), in status order.
std::vector<std::string> ListFailedRenderersForDisplay(const RenderInvocationParams& params,
                                                       const ::quarv::InvokeRenderResponse* response);
// "<name>" per pending renderer.
std::vector<std::string> ListPendingRenderersForDisplay(const RenderInvocationParams& params,
                                                        const ::quarv::InvokeRenderResponse* response);

// Decides whether a status is listed and with which text.
using StatusSelector = std::function<bool(const ::quarv::RendererInvocationStatus&, std::string& text)>;
// The selector answers twice: its return value lets a status into the list, and text is what
// follows the name. For an error with message "broke" at position 1 that gives "b[1] broke".
// Positions count all statuses, including those left out, so a listed name keeps its index in the
// response.
std::vector<std::string> listRenderersForDisplay(const RenderInvocationParams& params,
                                                 const ::quarv::InvokeRenderResponse* response,
                                                 const StatusSelector& select);

// "R[3=I]" for renderer R at position 3 with id I, "R[3]" without an id.
std::string rendererNameForDisplay(const ::quarv::RendererConfig* config, size_t position);

}  // namespace lumetra::service::run
