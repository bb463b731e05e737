// The acknowledgement that run_query and generate_ai_insights need before
// they put source code and profiling data into the model's context: the
// server flag, or the user's answer to a form that the tool asks the client
// to show, recorded once in an empty marker file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "quarv-cli/service/mcpserver/toolimpl/render_tools.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPermissionDenied =
    "permission denied: the user did not approve source code sharing. Tell the user that the request was not "
    "completed because permission was denied. ";

// Whether the client can show a form: an elicitation capability that
// declares form mode, or declares neither mode.
bool SupportsForms(const Json& capabilities) {
  if (!capabilities.is_object()) return false;
  auto e = capabilities.find("elicitation");
  if (e == capabilities.end() || !e->is_object()) return false;
  const bool form = e->contains("form");
  const bool url = e->contains("url");
  return form || !url;
}

bool Accepted(const Json& answer) {
  if (!answer.is_object()) return false;
  auto action = answer.find("action");
  if (action == answer.end() || *action != "accept") return false;
  auto content = answer.find("content");
  if (content == answer.end() || !content->is_object()) return false;
  auto ack = content->find("acknowledged");
  return ack != content->end() && ack->is_boolean() && ack->get<bool>();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

const std::string& sourceSharingMessage() {
  static const std::string message =
      "Some " + terminology::GetProductFullName() + " MCP tools may add portions of your source code " +
      "and related profiling data to your model's context. Do you allow this? If accepted, your acknowledgement " +
      "will be saved locally and apply to future conversations, including with other MCP clients, language models, " +
      "or model providers.";
  return message;
}

Json sourceSharingElicitation() {
  Json ack = Json::object();
  ack["type"] = "boolean";
  ack["title"] = "I acknowledge that source code and profiling data may be shared";
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json{{"acknowledged", std::move(ack)}};
  schema["required"] = Json::array({"acknowledged"});
  Json params = Json::object();
  params["mode"] = "form";
  params["message"] = sourceSharingMessage();
  params["requestedSchema"] = std::move(schema);
  return params;
}

std::string sourceSharingMarkerPath(const std::string& config_dir) {
  return (fs::path(config_dir) / "mcp-acknowledgments" / "source-code-sharing").string();
}

void saveSourceSharingAcknowledgement(const std::string& marker_path) {
  // The folders are found and made as the user's own folders are (no link
  // another user controls is followed; root gives what it makes in a
  // user's folder to that user), and the marker is made beneath the
  // folder's descriptor, never through a link.
  const fs::path path(marker_path);
  const std::string dir = path.parent_path().string();
  if (util::MakeUserFolders(dir, 0700)) return;
  auto folder = util::OpenUserFolder(dir);
  if (!folder.ok()) return;
  (void)util::OpenFileInFolderAt(folder->get(), path.filename().string(), marker_path, 0600, O_WRONLY);
}

std::optional<mcpproto::ToolResponse> checkSourceSharingAcknowledgement(const Context& ctx,
                                                                        const mcpproto::CallToolRequest& req,
                                                                        bool acknowledged) {
  if (acknowledged) return std::nullopt;
  if (!SupportsForms(req.client_capabilities)) return std::nullopt;

  bool answered = false;
  if (req.input_responses.is_object()) {
    if (auto a = req.input_responses.find(kSourceCodeSharingKey); a != req.input_responses.end()) {
      if (!Accepted(*a)) {
        mcpproto::ToolResponse refused;
        refused.error = errors::New(kPermissionDenied);
        return refused;
      }
      answered = true;
    }
  }

  auto dir = userdirs::ConfigDir();
  if (dir.ok()) {
    const std::string marker = sourceSharingMarkerPath(*dir);
    if (Exists(marker)) return std::nullopt;
    if (answered) {
      saveSourceSharingAcknowledgement(marker);
      return std::nullopt;
    }
  } else if (answered) {
    return std::nullopt;
  }

  // Capabilities carried by the request mean a client that reads input
  // requests from the result and answers on a repeated call. A client that
  // declared them only in the handshake is asked within this call, with a
  // server request of the same form.
  const bool per_request = req.meta.is_object() && req.meta.contains("io.modelcontextprotocol/clientCapabilities");
  if (!per_request && req.request_client) {
    auto answer = req.request_client(ctx, "elicitation/create", sourceSharingElicitation());
    if (!answer.ok() || !Accepted(*answer)) {
      mcpproto::ToolResponse refused;
      refused.error = errors::New(kPermissionDenied);
      return refused;
    }
    if (dir.ok()) saveSourceSharingAcknowledgement(sourceSharingMarkerPath(*dir));
    return std::nullopt;
  }

  mcpproto::ToolResponse ask;
  ask.result = mcpproto::CallToolResult{};
  ask.result->input_requests = Json::object();
  ask.result->input_requests[kSourceCodeSharingKey] =
      Json{{"method", "elicitation/create"}, {"params", sourceSharingElicitation()}};
  return ask;
}

}  // namespace lumetra::mcpserver::toolimpl
