#pragma once
// A Model Context Protocol server over newline-delimited JSON-RPC 2.0: the
// handshake, ping, tools (listing and calls with JSON Schema checks of
// arguments and outputs), static resources and cancellation.
//
//   mcpproto::Server server({"orvane-lumetra-mcp-server", version}, {usage, &err});
//   server.AddTool(definition, handler);       // before Run, never after
//   server.AddResource(resource, read_handler);
//   Error err = server.Run(ctx, in, out);      // until the input ends
//
// A session: the client's "initialize" is answered first and alone; every
// later request runs on a task of its own, so a long tool call does not hold
// up the others. "notifications/cancelled" cancels the named request's
// context (its answer is then not sent). A line longer than kMaxLineBytes is
// answered with a parse error and skipped; the session goes on. Run returns
// no error when the input ends (after the running requests have answered),
// the write error when the output fails, and errors::Canceled() when `ctx`
// ends (running requests are cancelled first).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarv-cli/service/mcpserver/protocol/jsonschema.h"
#include "quarv-cli/service/mcpserver/protocol/transport.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::mcpproto {

inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// The protocol revisions this server speaks, newest first.
const std::vector<std::string>& SupportedProtocolVersions();

// The revision answered to a client asking for `requested`: the same when
// supported, else the newest.
std::string NegotiateProtocolVersion(const std::string& requested);

struct Implementation {
  std::string name;
  std::string version;
};

struct ServerOptions {
  std::string instructions;
  // Where the server's own records go (session start and end, failures);
  // null for none.
  Writer* log = nullptr;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::optional<Json> annotations;  // absent: no "annotations" member
  Json input_schema;
  Json output_schema;  // null: the tool has no structured output
};

struct CallToolRequest {
  std::string name;
  Json arguments;  // after defaults, validated
  Json meta;       // the request's "_meta" (null when none)
  // The client's capabilities: those of the handshake, replaced by the
  // request's "_meta" "io.modelcontextprotocol/clientCapabilities" when sent.
  Json client_capabilities;
  // The client's answers to input requests of an earlier result, by name
  // (params "inputResponses"; null when none).
  Json input_responses;
  // Sends a request to the client within this call and waits for its
  // answer: the result, or an error for an error answer, the end of the
  // session or of `ctx`.
  std::function<Result<Json>(const Context& ctx, const std::string& method, const Json& params)> request_client;
};

struct CallToolResult {
  Json content = Json::array();
  bool is_error = false;
  // Named requests for input from the client (sent as "inputRequests";
  // null for none). A result carrying them has no output.
  Json input_requests;
};

// What a tool handler returns: an optional result (a fresh one otherwise),
// the tool's output record, or an error (answered as an error result whose
// only content is the error's text).
struct ToolResponse {
  std::optional<CallToolResult> result;
  std::optional<Json> output;
  Error error;
};

using ToolHandler = std::function<ToolResponse(const Context& ctx, const CallToolRequest& request)>;

struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
};

struct ResourceContents {
  std::string uri;
  std::string mime_type;
  std::string text;
};

using ResourceHandler = std::function<Result<std::vector<ResourceContents>>(const Context& ctx, const std::string& uri)>;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

class Server {
 public:
  Server(Implementation impl, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Compiles both schemas; an invalid schema or a repeated name is an error
  // and adds nothing.
  Error AddTool(ToolDefinition definition, ToolHandler handler);
  Error AddResource(Resource resource, ResourceHandler handler);

  const std::vector<std::string>& ToolNames() const { return tool_order_; }

  // Serves one session (see the file comment). A server runs once.
  Error Run(const Context& ctx, Reader& in, Writer& out);

 private:
  struct RegisteredTool {
    ToolDefinition definition;
    std::shared_ptr<const jsonschema::Schema> input;
    std::shared_ptr<const jsonschema::Schema> output;
    ToolHandler handler;
  };
  struct RegisteredResource {
    Resource resource;
    ResourceHandler handler;
  };
  struct Session;

  Json Initialize(Session& s, const Json& params);
  Json ListTools() const;
  Json ListResources() const;
  // The result of a request, or the JSON-RPC error object.
  std::pair<Json, std::optional<Json>> Dispatch(Session& s, const Context& ctx, const std::string& method,
                                                const Json& params);
  std::pair<Json, std::optional<Json>> CallTool(Session& s, const Context& ctx, const Json& params);
  std::pair<Json, std::optional<Json>> ReadResource(const Context& ctx, const Json& params);
  void Log(const std::string& level, const std::string& msg, const std::string& detail = "");

  Implementation impl_;
  ServerOptions options_;
  std::map<std::string, RegisteredTool> tools_;
  std::vector<std::string> tool_order_;
  std::map<std::string, RegisteredResource> resources_;
  std::vector<std::string> resource_order_;
};

// The JSON-RPC error object.
Json RPCError(int code, const std::string& message, std::optional<Json> data = std::nullopt);

}  // namespace lumetra::mcpproto
