// The error tree that every failing tool returns under "error", and its
// JSON Schema.

#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/mcpserver/toolimpl/toolimpl.h"
#include "quarv-engine/message/message.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

constexpr const char* kDescription = "Structured error detail from the Lumetra message catalog.";

Json Typed(const char* type, const char* description) {
  Json j = Json::object();
  j["type"] = type;
  j["description"] = description;
  return j;
}

}  // namespace

Json stringSchema(const char* description) { return Typed("string", description); }

Json objectSchema(std::vector<std::string> required, Json properties) {
  Json s = Json::object();
  s["type"] = "object";
  if (!required.empty()) s["required"] = std::move(required);
  s["properties"] = std::move(properties);
  return s;
}

Json toolErrorSchemaProperties(const std::string& id) {
  Json p = Json::object();
  // The field texts are the schema's promise to clients; an empty string is a valid value here, so
  // a plain error can send "message_code":"" and still match.
  p["message_code"] = Typed("string", "Catalog message code, when the failure maps to a known catalog message.");
  Json severity = Typed("string", "Catalog severity.");
  severity["enum"] = Json::array({"Info", "Warning", "Error"});
  p["severity"] = std::move(severity);
  p["message"] = Typed("string", "Human-readable summary of the failure.");
  p["explanation"] = Typed("string", "Detailed explanation of the cause, when available from the catalog.");
  p["advice"] = Typed("string", "Suggested next steps to resolve the problem, when available from the catalog.");
  p["locale"] = Typed("string", "Message locale.");
  Json metadata = Json::object();
  // The null branch is needed because the tree of an error without metadata holds "metadata":null
  // rather than leaving the key out.
  metadata["anyOf"] = Json::array({Json{{"type", "object"}, {"additionalProperties", Json{{"type", "string"}}}},
                                   Json{{"type", "null"}}});
  metadata["description"] = "Message metadata used to render catalog placeholders.";
  p["metadata"] = std::move(metadata);
  Json children = Typed("array", "Wrapped or joined child errors that provide supporting detail.");
  // With id "urn:x" the items refer to "urn:x#/$defs/errorPayload", so the reference resolves only
  // if the enclosing schema carries the same id as its "$id". Pointing back at the definition lets
  // children nest to any depth.
  children["items"] = Json{{"$ref", id + "#/$defs/errorPayload"}};
  p["children"] = std::move(children);
  return p;
}

Json toolErrorSchemaWithID(const std::string& id) {
  // Built twice, once for the root and once for the definition that children refer to, so that
  // both levels obey the same rules.
  auto tree = [&] {
    Json s = Json::object();
    s["type"] = "object";
    s["description"] = kDescription;
    s["required"] = Json::array({"severity", "message"});
    s["properties"] = toolErrorSchemaProperties(id);
    return s;
  };
  Json s = Json::object();
  s["$id"] = id;
  const Json top = tree();
  // Copies type, description, required and properties next to "$id", which makes the root itself
  // describe an error tree.
  for (auto it = top.begin(); it != top.end(); ++it) s[it.key()] = *it;
  s["$defs"] = Json{{"errorPayload", tree()}};
  return s;
}

Json ErrorTree(const Error& err) {
  auto tree = clijson::BuildErrorTree(err);
  if (!tree) return nullptr;
  return message::ToJSON(*tree);
}

mcpproto::ToolResponse ToolErrorResponse(Json output) {
  mcpproto::ToolResponse r;
  // The result has to exist before is_error can be written through it; ToolOutputResponse leaves
  // it unset.
  r.result = mcpproto::CallToolResult{};
  r.result->is_error = true;
  r.output = std::move(output);
  return r;
}

mcpproto::ToolResponse ToolOutputResponse(Json output) {
  mcpproto::ToolResponse r;
  r.output = std::move(output);
  return r;
}

}  // namespace lumetra::mcpserver::toolimpl
