// Helpers shared by the target and run tools: Unicode lower-casing for the
// case-insensitive searches, quoting, target kinds and target preparation.

#include <unicode/uchar.h>

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::mcpserver::toolimpl {

// Each code point gets its Unicode lower-case mapping from the character
// database that ICU carries, so the result depends on no locale installed on
// the host.
std::string lowerUnicode(const std::string& text) {
  std::string out;
  // A first estimate, since folding can change the number of bytes: ẞ takes three in UTF-8 and its
  // lower case ß two.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const util::UTF8Char ch = util::DecodeUTF8(text, i);
    if (ch.fault != util::UTF8Fault::kNone) {
      // Copies a single byte and tries again at the next one, so a bad byte costs no valid text
      // after it and the loop still moves forward. `a`, 0xff, `B` becomes `a`, 0xff, `b`.
      out.push_back(text[i++]);
      continue;
    }
    i += ch.length;
    const char32_t cp = ch.code_point;
    char32_t lower = cp;
    // ASCII needs no table lookup: adding 32 turns `A` (65) into `a` (97), and other characters
    // below 0x80 stay as they are.
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + ('a' - 'A');
    } else {
      lower = static_cast<char32_t>(::u_tolower(static_cast<UChar32>(cp)));
    }
    util::AppendUTF8(out, lower);
  }
  return out;
}

// A null target and a type outside the three cases both give `unknown`, so callers need no null
// check of their own.
std::string targetKindName(const target::TargetPtr& t) {
  if (!t) return "unknown";
  switch (t->Type()) {
    case target::TargetType::SSH: return "ssh";
    case target::TargetType::Local: return "local";
    case target::TargetType::Android: return "android";
  }
  return "unknown";
}

// Refuses password logins, converts the target, then asks the engine to prepare it. On success the
// caller gets the converted target and the name of the result, such as NO_ACTION. The text for
// missing tools comes from the caller, so it can say which operation had to stop.
Result<preparedTarget> prepareTarget(const Context& ctx, const quarvproto::QuarvClient& engine,
                                     const target::TargetPtr& t, const std::string& deploy_message) {
  // A password is asked for at the terminal that uses the target; an
  // assistant has none to give, and is never asked for one.
  if (auto ssh = std::dynamic_pointer_cast<const target::SSHTarget>(t)) {
    // Looks at the jumps in order and reports the first that uses a password, before the engine is
    // contacted.
    for (const auto& hop : ssh->Jumps) {
      if (hop.AuthMethod != target::SSHAuthMethod::Password) continue;
      return Error(message::WithMetadata(message::New("cli.cmd.mcp.common.PASSWORD_TARGET"),
                                         {{"host", hop.Host}, {"user", hop.Username}}));
    }
  }
  auto proto = grpcserver::TargetToProto(t);
  if (!proto) return errors::New("target cannot be sent to the engine");
  quarv::TargetPrepareRequest req;
  *req.mutable_target() = *proto;
  req.set_deployment_type(quarv::AUTO);
  auto resp = engine.TargetPrepare(ctx, req);
  if (!resp.ok()) return resp.error();
  switch (resp->result()) {
    case quarv::DEPLOYED:
    case quarv::NO_ACTION: return preparedTarget{*std::move(proto), quarv::TargetPrepareResult_Name(resp->result())};
    // Automatic deployment was requested, so this answer means that mandatory tools are still
    // missing and the target cannot be used.
    case quarv::DEPLOY: return errors::New(deploy_message);
    default: break;
  }
  std::string name = quarv::TargetPrepareResult_Name(resp->result());
  // The name is empty for a number the enum does not define, so the number is shown instead, for
  // example 7.
  if (name.empty()) name = std::to_string(static_cast<int>(resp->result()));
  return errors::New("target preparation returned an unexpected result: " + name);
}

// Builds the handler that the searches share: find the target, let `accept` judge it, prepare it,
// then collect. The first step to fail ends the call. `empty_output` should hold the required keys
// of the output schema, because a failure returns it with an error added.
mcpproto::ToolHandler searchToolHandler(const ToolDependencies& deps, Json empty_output,
                                        std::function<Error(const target::TargetPtr&)> accept,
                                        std::string deploy_message, searchCollector collect) {
  // The handler outlives this function, so it keeps its own copies of the engine and target
  // handles and not a reference to `deps`.
  return [engine = deps.Engine, targets = deps.Targets, empty = std::move(empty_output), accept = std::move(accept),
          deploy_message = std::move(deploy_message),
          collect = std::move(collect)](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const auto failed = [&empty](const Error& err) {
      // Works on a copy, so the error of one call does not remain in the template for the next.
      Json out = empty;
      out["error"] = ErrorTree(err);
      return ToolErrorResponse(std::move(out));
    };
    if (!engine || !targets) return failed(errors::New("engine client or target store is not available"));
    auto t = targets->GetTarget(req.arguments.value("target", std::string()));
    if (!t.ok()) return failed(t.error());
    // An empty `accept` admits any kind of target. It is asked before preparation, so a refused
    // target causes no engine call here.
    if (Error err = accept ? accept(*t) : nullptr) return failed(err);
    auto prepared = prepareTarget(ctx, *engine, *t, deploy_message);
    if (!prepared.ok()) return failed(prepared.error());
    auto out = collect(ctx, *engine, prepared->Proto, req.arguments.value("contains", std::string()));
    if (!out.ok()) return failed(out.error());
    return ToolOutputResponse(*std::move(out));
  };
}

Json searchOutputSchema(const char* list_key, const char* list_description, Json item,
                        const char* total_description, const char* truncated_description) {
  Json props = Json::object();
  props[list_key] = Json{{"type", "array"}, {"description", list_description}, {"items", std::move(item)}};
  props["total_matches"] = Json{{"type", "integer"}, {"minimum", 0}, {"description", total_description}};
  props["results_truncated"] = Json{{"type", "boolean"}, {"description", truncated_description}};
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  // The error property is described but not required: a successful search omits it, and a failed
  // one returns it beside the three required keys.
  return objectSchema({list_key, "total_matches", "results_truncated"}, std::move(props));
}

}  // namespace lumetra::mcpserver::toolimpl
