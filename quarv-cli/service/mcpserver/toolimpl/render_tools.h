#pragma once
// The MCP tools that render runs into sessions and query them:
// open_render_session, close_render_session, list_render_sessions,
// run_query and generate_ai_insights, with the operations they share and the
// source-sharing acknowledgement that guards run_query and
// generate_ai_insights.
//
// A session that a tool opened and did not hand to the client is always
// closed before the tool returns, under a context that ignores the call's
// cancellation and is limited to five seconds.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/query/arrowipc/reader.h"

namespace lumetra::mcpserver::toolimpl {

// The byte budget of an output that describes a render session.
inline constexpr size_t kRenderSessionResponseLimit = 24576;
// The byte budget of a query result (Arrow bytes, decoded rows, output).
inline constexpr size_t kRunQueryLimit = 1048576;

// ---- render sessions

struct renderSessionOpen {
  std::optional<::quarv::PrepareRenderResponse> prepare;
  std::optional<::quarv::InvokeRenderResponse> invoke;
  Error err;
};

// Renders one run and checks every renderer's outcome; on error a session
// that was opened is already closed.
renderSessionOpen openRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine,
                                    const std::string& run_id,
                                    const std::map<std::string, google::protobuf::Value>* values);

struct renderSessionOpenResult {
  std::optional<::quarv::PrepareRenderResponse> prepare;
  std::optional<::quarv::InvokeRenderResponse> invoke;
  Json result;  // the renderSessionResult map (success form) when err is null
  Error err;
};
// openRenderSession, then the client form with table schemas and guidance.
renderSessionOpenResult openRenderSessionResult(const Context& ctx, const quarvproto::QuarvClient& engine,
                                                const std::string& run_id,
                                                const std::map<std::string, google::protobuf::Value>* values);

// The failure form of a renderSessionResult.
Json renderSessionErrorResult(const ::quarv::PrepareRenderResponse* prepare, const ::quarv::InvokeRenderResponse* invoke,
                              Error err);

// The protocol JSON of the invoke response without manifest and resolved
// tables, keys sorted.
Result<Json> invokeResponseMap(const ::quarv::InvokeRenderResponse& resp);

// The published tables of the session with their columns and data sources,
// sorted by name.
Result<Json> queryRenderTableSchemas(const Context& ctx, const quarvproto::QuarvClient& engine,
                                     const std::string& session_id, const ::quarv::InvokeRenderResponse& invoke);
// Adds "guidance" when the run holds JVM data.
void addRenderSessionGuidance(Json& result, const ::quarv::InvokeRenderResponse& invoke);

// Keeps `output` (the whole tool output) within kRenderSessionResponseLimit
// by thinning the renderSessionResult that `session_ptr` points to inside it.
Error fitRenderTableSchemas(Json& output, const Json::json_pointer& session_ptr);
// The size of `value` as the server sends it.
size_t encodedSize(const Json& value);
Error ensureJSONSizeAtMost(const Json& value, size_t maximum);

Result<std::map<std::string, google::protobuf::Value>> renderParameterValues(const Json& params);
// The compatibility warning's error tree; null when there is none.
Json compatibilityWarningFromProto(const ::quarv::PrepareRenderResponse* prepare);

Error closeRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine, const std::string& session_id);
Error cleanupRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine, const std::string& session_id);
Error joinRenderSessionCleanupError(const Context& ctx, const quarvproto::QuarvClient& engine,
                                    const std::string& session_id, Error err);

// The render_parameters schema shared by open_render_session and
// generate_ai_insights, and the renderSessionResult output schema.
Json renderParametersSchema();
Json renderSessionResultSchema();

class OpenRenderSessionTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};
class CloseRenderSessionTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};
class ListRenderSessionsTool final : public Tool {
 public:
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

// ---- queries

struct runQueryResult {
  std::vector<std::string> columns;
  Json rows = Json::array();
  int64_t returned_row_count = 0;
  Json compatibility_warning;  // null when absent
  Json cleanup_warning;        // null when absent
  Json ToJSON() const;
};

Result<runQueryResult> executeRunQuery(const Context& ctx, const quarvproto::QuarvClient& engine,
                                       const std::string& run_id, const std::string& session_id,
                                       const std::string& sql, bool close_session, Json* compatibility_warning);
Result<runQueryResult> queryRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine,
                                          const std::string& session_id, const std::string& sql);
// The rows of an Arrow IPC stream, stopping at the first row that would take
// the encoded rows array past `budget`.
Result<Json> runQueryRowsFromArrowIPC(std::string_view stream, size_t budget);
// The JSON value of element `i` of `a`.
Result<Json> runQueryJSONValue(const query::arrowipc::Array& a, int64_t i);
// The sentinel of a rows array that outgrew its budget while decoding.
const Error& errRunQueryRowsTooLarge();
Error runQueryResultTooLargeError(Error cause);

class RunQueryTool final : public Tool {
 public:
  bool SourceSharingAcknowledged = false;
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

// ---- AI insights

class GenerateAIInsightsTool final : public Tool {
 public:
  bool SourceSharingAcknowledged = false;
  Error Register(mcpproto::Server& server, const ToolDependencies& deps) const override;
};

// ---- source-sharing acknowledgement

inline constexpr const char* kSourceCodeSharingKey = "source_code_sharing";
// The question put to the user.
const std::string& sourceSharingMessage();
// The form-mode elicitation request (params of "elicitation/create").
Json sourceSharingElicitation();
// The marker path under `config_dir`.
std::string sourceSharingMarkerPath(const std::string& config_dir);

// Nothing when the tool may go on; else the response that is the tool's
// answer (the input request, or the refusal as a plain error).
std::optional<mcpproto::ToolResponse> checkSourceSharingAcknowledgement(const Context& ctx,
                                                                        const mcpproto::CallToolRequest& req,
                                                                        bool acknowledged);
// Creates the marker (folders 0700, the file 0600, none through a link
// another user controls); failures are ignored.
void saveSourceSharingAcknowledgement(const std::string& marker_path);

}  // namespace lumetra::mcpserver::toolimpl
