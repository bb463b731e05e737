/*
 * Serves JSON-RPC messages, one per line, between a reader and a writer: tools and resources are
 * registered first, then Run carries one session to its end. A reader thread splits the input into
 * lines, Run's loop parses and sorts them, and a detached thread for each accepted request
 * computes the answer, so a slow tool does not hold up the input. They meet in a shared Session,
 * whose mu guards the queue and the request tables while write_mu orders the output. Registration
 * takes no lock, so it must be finished before Run starts.
 */
#include "quarv-cli/service/mcpserver/protocol/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "quarv-engine/util/timeutil.h"

namespace lumetra::mcpproto {

// The order matters: the front entry is what NegotiateProtocolVersion falls back to.
const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26"};
  return versions;
}

// A supported version is echoed. For another one, say "2024-01-01", the answer is the front entry,
// "2025-11-25", and it is left to the client whether to go on.
std::string NegotiateProtocolVersion(const std::string& requested) {
  for (const auto& v : SupportedProtocolVersions())
    if (v == requested) return v;
  return SupportedProtocolVersions().front();
}

Json RPCError(int code, const std::string& message, std::optional<Json> data) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = message;
  if (data) e["data"] = *data;
  return e;
}

namespace {

// One entry of the input queue. An overlong line is queued without its text, so that the error for
// it is still answered in its turn.
struct Line {
  std::string text;
  bool too_long = false;
};

// Messages nested deeper than this are refused before they are parsed:
// copying or printing a JSON value recurses once per level.
constexpr int kMaxNesting = 512;

// Whether the JSON text's arrays and objects nest deeper than kMaxNesting
// (brackets inside strings do not count).
bool NestsTooDeeply(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so the quote in "a\"[" does not end the string
      // and the bracket after it is not counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // 512 open levels pass and the 513th is refused. Unbalanced brackets are left for the parser
      // to reject.
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Json TextContent(const std::string& text) {
  Json c = Json::object();
  c["type"] = "text";
  c["text"] = text;
  return c;
}

// Reports a failed call as an ordinary result flagged isError, in contrast to RPCError, which
// fills the error member of the response.
Json ErrorResult(const std::string& text) {
  Json r = Json::object();
  r["content"] = Json::array({TextContent(text)});
  r["isError"] = true;
  return r;
}

}  // namespace

// State of one Run, held through shared_ptr by the loop, the reader thread and the request
// threads. Send takes write_mu and then, on failure, mu; so code that holds mu must not call Send,
// or two threads could wait for each other.
struct Server::Session {
  Writer* out = nullptr;
  std::mutex write_mu;
  // The first output failure, guarded by write_mu and not by mu.
  Error write_err;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Line> lines;
  bool eof = false;
  Error read_err;
  bool stopping = false;  // context ended or output failed
  // Request threads are detached and cannot be joined, so Run waits for this count to reach zero
  // instead.
  int in_flight = 0;
  struct Running {
    Context::CancelFunc cancel;
    // Tells a client's cancellation, after which no answer is sent, from a cancellation by the end
    // of the session.
    bool cancelled_by_client = false;
  };
  std::map<std::string, Running> running;  // by the id's JSON text

  bool initialized = false;
  Json client_capabilities = Json::object();

  // Requests this server sent to the client, by the id's JSON text.
  struct Outgoing {
    bool answered = false;
    Json answer;
  };
  std::map<std::string, std::shared_ptr<Outgoing>> outgoing;
  int64_t next_outgoing = 0;
  bool input_handled = false;  // every line of the input has been handled

  // Sends a request to the client and blocks the calling request thread until Run's loop delivers
  // the answer. It must not be called from that loop, which would then wait for itself.
  Result<Json> RequestClient(const Context& ctx, const std::string& method, const Json& params) {
    auto o = std::make_shared<Outgoing>();
    Json id;
    {
      std::lock_guard lk(mu);
      id = "server-" + std::to_string(++next_outgoing);
      // The entry is made before the message goes out, so that even an immediate answer finds it.
      // The key is the JSON text, quotes included, which is how the loop looks it up.
      outgoing[id.dump()] = o;
    }
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    Send(msg);
    auto remove_watch = ctx.AfterDone([this] {
      // Taking mu closes the gap between the waiter's test of its condition and its sleep; a
      // notification sent in that gap would be lost.
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      // input_handled belongs here because no answer can arrive after the last line; without it
      // the handler would wait on, and Run would wait for the handler.
      cv.wait(lk, [&] { return o->answered || stopping || input_handled || ctx.Done(); });
      // Done under the same lock as the wait, so a late answer finds no entry and is ignored. From
      // here on the loop no longer touches *o, which is why it is read below without the lock.
      outgoing.erase(id.dump());
    }
    remove_watch();
    // An answer that did arrive is used even if the context ended meanwhile.
    if (!o->answered) {
      if (ctx.Done()) return ctx.Err();
      return errors::New("the client did not answer " + method);
    }
    if (o->answer.contains("error")) {
      const Json& e = o->answer["error"];
      std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                             ? e["message"].get<std::string>()
                             : e.dump();
      return errors::New("the client answered " + method + " with an error: " + text);
    }
    return o->answer.contains("result") ? o->answer["result"] : Json(nullptr);
  }

  // Sends one message; the first failure stops the session.
  void Send(const Json& message) {
    // Held for the whole write, so that messages of different threads do not mix within a line.
    std::lock_guard lk(write_mu);
    // After a failure further messages are dropped silently; Run reports the stored error at the
    // end.
    if (write_err) return;
    auto r = out->Write(Encode(message) + "\n");
    if (!r.ok()) {
      write_err = errors::Wrap("writing message", r.error());
      std::lock_guard g(mu);
      stopping = true;
      cv.notify_all();
    }
  }
  Error WriteError() {
    std::lock_guard lk(write_mu);
    return write_err;
  }
};

Server::Server(Implementation impl, ServerOptions options)
    : impl_(std::move(impl)), options_(std::move(options)) {}

Server::~Server() = default;

Error Server::AddTool(ToolDefinition definition, ToolHandler handler) {
  if (definition.name.empty()) return errors::New("tool without a name");
  if (tools_.count(definition.name)) return errors::New("tool " + definition.name + " is already registered");
  RegisteredTool t;
  // Both schemas are compiled before anything is stored, so a failed call leaves the server as it
  // was. Compile gets a copy, because the definition keeps its own schema for ListTools.
  auto input = jsonschema::Schema::Compile(definition.input_schema);
  if (!input.ok()) return errors::Wrap("input schema of tool " + definition.name, input.error());
  t.input = *input;
  if (!definition.output_schema.is_null()) {
    auto output = jsonschema::Schema::Compile(definition.output_schema);
    if (!output.ok()) return errors::Wrap("output schema of tool " + definition.name, output.error());
    t.output = *output;
  }
  t.handler = std::move(handler);
  // Copied first, since definition is moved from on the next line and the name is still needed as
  // the key.
  const std::string name = definition.name;
  t.definition = std::move(definition);
  tools_.emplace(name, std::move(t));
  // tools_ is for lookup by name; this list keeps the order of registration for ListTools.
  tool_order_.push_back(name);
  return nullptr;
}

Error Server::AddResource(Resource resource, ResourceHandler handler) {
  if (resource.uri.empty()) return errors::New("resource without a URI");
  if (resources_.count(resource.uri)) return errors::New("resource " + resource.uri + " is already registered");
  const std::string uri = resource.uri;
  resources_.emplace(uri, RegisteredResource{std::move(resource), std::move(handler)});
  resource_order_.push_back(uri);
  return nullptr;
}

void Server::Log(const std::string& level, const std::string& msg, const std::string& detail) {
  if (!options_.log) return;
  // The time as every log of the engine writes it (RFC 3339, with its zone);
  // the text fields as JSON strings, so that no text can end the line or
  // fake a field.
  std::string line = "time=" + util::LocalRFC3339(std::chrono::system_clock::now(), util::SecondFraction::kMillis) +
                     " level=" + level + " msg=" + Encode(Json(msg));
  // The error field is left out when there is no detail, as for a session that ended normally.
  if (!detail.empty()) line += " error=" + Encode(Json(detail));
  (void)options_.log->Write(line + "\n");
}

// Builds the answer to "initialize" and remembers the client's capabilities, which CallTool later
// hands to the handlers. Missing or mistyped params are tolerated and lead to the default protocol
// version.
Json Server::Initialize(Session& s, const Json& params) {
  std::string requested;
  if (params.is_object()) {
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) requested = v->get<std::string>();
    if (auto c = params.find("capabilities"); c != params.end() && c->is_object()) {
      std::lock_guard lk(s.mu);
      s.client_capabilities = *c;
    }
  }
  Json caps = Json::object();
  // A capability is announced only if something of its kind is registered.
  if (!resources_.empty()) caps["resources"] = Json{{"listChanged", false}};
  if (!tools_.empty()) caps["tools"] = Json{{"listChanged", false}};
  Json info = Json::object();
  info["name"] = impl_.name;
  info["version"] = impl_.version;
  Json r = Json::object();
  r["capabilities"] = caps;
  if (!options_.instructions.empty()) r["instructions"] = options_.instructions;
  r["protocolVersion"] = NegotiateProtocolVersion(requested);
  r["serverInfo"] = info;
  return r;
}

Json Server::ListTools() const {
  Json tools = Json::array();
  for (const auto& name : tool_order_) {
    const ToolDefinition& d = tools_.at(name).definition;
    Json t = Json::object();
    // Optional parts are left out rather than sent as null.
    if (d.annotations) t["annotations"] = *d.annotations;
    t["description"] = d.description;
    t["inputSchema"] = d.input_schema;
    t["name"] = d.name;
    if (!d.output_schema.is_null()) t["outputSchema"] = d.output_schema;
    tools.push_back(std::move(t));
  }
  return Json{{"tools", tools}};
}

Json Server::ListResources() const {
  Json list = Json::array();
  for (const auto& uri : resource_order_) {
    const Resource& r = resources_.at(uri).resource;
    Json e = Json::object();
    if (!r.description.empty()) e["description"] = r.description;
    if (!r.mime_type.empty()) e["mimeType"] = r.mime_type;
    e["name"] = r.name;
    if (!r.title.empty()) e["title"] = r.title;
    e["uri"] = r.uri;
    list.push_back(std::move(e));
  }
  return Json{{"resources", list}};
}

// Returns either a result or an RPC error. A malformed request, an unknown tool and invalid tool
// output give an RPC error; bad arguments and an error from the handler give a result with isError
// set.
std::pair<Json, std::optional<Json>> Server::CallTool(Session& s, const Context& ctx, const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return {nullptr, RPCError(kInvalidParams, "missing tool name")};
  }
  const std::string name = params["name"].get<std::string>();
  auto it = tools_.find(name);
  if (it == tools_.end()) return {nullptr, RPCError(kInvalidParams, "unknown tool \"" + name + "\"")};
  const RegisteredTool& tool = it->second;

  CallToolRequest req;
  req.name = name;
  req.arguments = Json::object();
  // Absent and null arguments both count as an empty object, so that a tool without required
  // parameters can be called with neither.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) req.arguments = *a;
  if (auto m = params.find("_meta"); m != params.end()) req.meta = *m;
  if (auto r = params.find("inputResponses"); r != params.end()) req.input_responses = *r;
  // Captures the session by reference; the request thread holds a shared_ptr to it for the
  // duration of the call.
  req.request_client = [&s](const Context& c, const std::string& method, const Json& p) {
    return s.RequestClient(c, method, p);
  };
  {
    std::lock_guard lk(s.mu);
    req.client_capabilities = s.client_capabilities;
  }
  // Capabilities sent with this one call replace those from "initialize" as a whole; the two are
  // not merged.
  if (req.meta.is_object()) {
    if (auto c = req.meta.find("io.modelcontextprotocol/clientCapabilities"); c != req.meta.end() && c->is_object())
      req.client_capabilities = *c;
  }

  // Tested here because ApplyDefaults leaves a non-object alone and the schema itself need not
  // demand an object.
  if (!req.arguments.is_object()) {
    return {ErrorResult("validating \"arguments\": validating root: type: " +
                        std::string(req.arguments.type_name()) + " should be object"),
            std::nullopt};
  }
  // Defaults go in before validation, so a required property with a default may be omitted, and
  // the default is itself checked against the schema.
  jsonschema::ApplyDefaults(*tool.input, req.arguments);
  if (Error err = tool.input->Validate(req.arguments)) {
    return {ErrorResult("validating \"arguments\": " + err->Text()), std::nullopt};
  }

  ToolResponse resp = tool.handler(ctx, req);
  // An error from the handler takes precedence over a result or output set beside it.
  if (resp.error) return {ErrorResult(resp.error->Text()), std::nullopt};

  CallToolResult result = resp.result ? *resp.result : CallToolResult{};
  Json out = Json::object();
  if (resp.output) {
    const std::string encoded = Encode(*resp.output);
    if (tool.output) {
      // What is checked is what is sent: the encoded text read back.
      Json sent = Json::parse(encoded, nullptr, false);
      // With exceptions off, parse returns a discarded value on failure.
      if (sent.is_discarded()) return {nullptr, RPCError(kInternalError, "validating tool output: not valid JSON")};
      if (Error err = tool.output->Validate(sent)) {
        return {nullptr, RPCError(kInternalError, "validating tool output: " + err->Text())};
      }
    }
    // Structured output is repeated as text when the handler gave no content of its own; content
    // it did give is kept.
    if (result.content.empty()) result.content.push_back(TextContent(encoded));
    out["content"] = result.content;
    if (result.is_error) out["isError"] = true;
    out["structuredContent"] = *resp.output;
  } else {
    out["content"] = result.content;
    if (result.is_error) out["isError"] = true;
  }
  if (!result.input_requests.is_null()) out["inputRequests"] = result.input_requests;
  return {out, std::nullopt};
}

// Finds the resource by an exact match of its URI; there are no templates. The handler may return
// several contents, each with its own URI.
std::pair<Json, std::optional<Json>> Server::ReadResource(const Context& ctx, const Json& params) {
  if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string()) {
    return {nullptr, RPCError(kInvalidParams, "missing resource uri")};
  }
  const std::string uri = params["uri"].get<std::string>();
  auto it = resources_.find(uri);
  if (it == resources_.end()) return {nullptr, RPCError(kResourceNotFound, "Resource not found", Json{{"uri", uri}})};
  auto contents = it->second.handler(ctx, uri);
  if (!contents.ok()) return {nullptr, RPCError(kInternalError, contents.error()->Text())};
  Json list = Json::array();
  for (const auto& c : *contents) {
    Json e = Json::object();
    if (!c.mime_type.empty()) e["mimeType"] = c.mime_type;
    e["text"] = c.text;
    e["uri"] = c.uri;
    list.push_back(std::move(e));
  }
  return {Json{{"contents", list}}, std::nullopt};
}

// Maps the method name to its implementation, on the request's own thread. "initialize" is not
// among them, because Run answers it in its loop.
std::pair<Json, std::optional<Json>> Server::Dispatch(Session& s, const Context& ctx, const std::string& method,
                                                      const Json& params) {
  if (method == "ping") return {Json::object(), std::nullopt};
  if (method == "tools/list") return {ListTools(), std::nullopt};
  if (method == "tools/call") return CallTool(s, ctx, params);
  if (method == "resources/list") return {ListResources(), std::nullopt};
  // A fixed empty list, so that a client asking for templates gets an answer and not "not found".
  if (method == "resources/templates/list") return {Json{{"resourceTemplates", Json::array()}}, std::nullopt};
  if (method == "resources/read") return ReadResource(ctx, params);
  return {nullptr, RPCError(kMethodNotFound, "method \"" + method + "\" not found")};
}

// Returns once the input has ended or the session was stopped, and not before the request threads
// and the reader thread are done. That is what lets those threads use the server, in and out by
// plain pointer or reference.
Error Server::Run(const Context& ctx, Reader& in, Writer& out) {
  auto s = std::make_shared<Session>();
  s->out = &out;
  Log("INFO", "server session connected");

  auto remove_watch = ctx.AfterDone([s] {
    std::lock_guard lk(s->mu);
    s->stopping = true;
    s->cv.notify_all();
  });

  std::thread reader([s, &in] {
    // The beginning of a line whose line feed has not arrived yet; it carries over from one read
    // to the next.
    std::string partial;
    bool discarding = false;
    std::vector<char> buf(size_t{1} << 16);
    for (;;) {
      auto got = in.Read(buf.data(), buf.size());
      // An error and a read of zero bytes both end the input. After an error the unfinished line
      // is dropped, as it may be cut short.
      if (!got.ok() || *got == 0) {
        std::lock_guard lk(s->mu);
        if (!got.ok()) s->read_err = got.error();
        // A last line without its line feed still counts.
        if (got.ok() && !discarding && !partial.empty()) s->lines.push_back({std::move(partial), false});
        s->eof = true;
        s->cv.notify_all();
        return;
      }
      std::vector<Line> complete;
      size_t start = 0;
      for (size_t i = 0; i < *got; ++i) {
        if (buf[i] != '\n') continue;
        // The line feed that ends an overlong line: only now is its placeholder queued, once per
        // line.
        if (discarding) {
          complete.push_back({"", true});
          discarding = false;
        } else {
          partial.append(buf.data() + start, i - start);
          // A line of exactly kMaxLineBytes is still accepted.
          if (partial.size() > kMaxLineBytes) complete.push_back({"", true});
          else complete.push_back({std::move(partial), false});
        }
        // partial may have been moved from, which leaves its content unspecified; clear() makes it
        // usable again.
        partial.clear();
        start = i + 1;
      }
      if (!discarding) {
        partial.append(buf.data() + start, *got - start);
        // Stops collecting as soon as the limit is passed, so an endless line holds at most the
        // limit plus one buffer of 65536 bytes. shrink_to_fit asks for the memory back, which
        // clear() alone would keep.
        if (partial.size() > kMaxLineBytes) {
          partial.clear();
          partial.shrink_to_fit();
          discarding = true;
        }
      }
      if (!complete.empty()) {
        std::lock_guard lk(s->mu);
        for (auto& l : complete) s->lines.push_back(std::move(l));
        s->cv.notify_all();
      }
    }
  });

  // Builds and sends one response. An error excludes the result, and a null id is used when the
  // message's own id could not be read.
  auto respond = [s](const Json& id, const Json& result, const std::optional<Json>& error) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    if (error) msg["error"] = *error;
    else msg["result"] = result;
    s->Send(msg);
  };

  for (;;) {
    Line line;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->stopping || s->eof || !s->lines.empty(); });
      // A stopped session leaves its queued lines unhandled, whereas the end of the input ends the
      // loop only after the queue is empty.
      if (s->stopping) break;
      if (s->lines.empty()) {  // end of input, everything handled
        s->input_handled = true;
        // Wakes handlers that wait in RequestClient for an answer that can no longer come.
        s->cv.notify_all();
        break;
      }
      line = std::move(s->lines.front());
      s->lines.pop_front();
    }
    if (line.too_long) {
      respond(nullptr, nullptr, RPCError(kParseError, "message exceeds " + std::to_string(kMaxLineBytes) + " bytes"));
      continue;
    }
    // Blank lines get no answer; "\r" is in the set for input with CRLF line ends.
    if (line.text.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Must come before the parse, so that no deeply nested value is ever built.
    if (NestsTooDeeply(line.text)) {
      respond(nullptr, nullptr, RPCError(kParseError, "message nests deeper than " + std::to_string(kMaxNesting)));
      continue;
    }
    Json msg = Json::parse(line.text, nullptr, false);
    if (msg.is_discarded()) {
      respond(nullptr, nullptr, RPCError(kParseError, "invalid JSON"));
      continue;
    }
    // This refuses arrays too, and with them JSON-RPC batches.
    if (!msg.is_object()) {
      respond(nullptr, nullptr, RPCError(kInvalidRequest, "a message must be a JSON object"));
      continue;
    }
    auto method_it = msg.find("method");
    const bool has_id = msg.contains("id");
    if (method_it == msg.end()) {
      // A response: to a request this server sent, or to nothing.
      if (has_id && (msg.contains("result") || msg.contains("error"))) {
        std::lock_guard lk(s->mu);
        // An answer to an id that is not waiting, be it unknown or given up, is ignored.
        if (auto o = s->outgoing.find(msg["id"].dump()); o != s->outgoing.end()) {
          o->second->answered = true;
          o->second->answer = std::move(msg);
          s->cv.notify_all();
        }
      }
      continue;
    }
    // An id must be a string or an integer. The response repeats a refused id only if it is a
    // string or a number: 1.5 comes back as 1.5, true as null.
    if (!method_it->is_string() || (has_id && !msg["id"].is_string() && !msg["id"].is_number_integer() &&
                                    !msg["id"].is_number_unsigned())) {
      respond(has_id && (msg["id"].is_string() || msg["id"].is_number()) ? msg["id"] : Json(nullptr), nullptr,
              RPCError(kInvalidRequest, "invalid request"));
      continue;
    }
    const std::string method = method_it->get<std::string>();
    const Json params = msg.contains("params") ? msg["params"] : Json::object();

    if (!has_id) {
      if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId") &&
          (params["requestId"].is_string() || params["requestId"].is_number_integer() ||
           params["requestId"].is_number_unsigned())) {
        std::lock_guard lk(s->mu);
        // The lookup uses the id's JSON text, so 7 and "7" are different requests. A cancellation
        // for a request that has already ended finds nothing and is ignored.
        if (auto r = s->running.find(params["requestId"].dump()); r != s->running.end()) {
          r->second.cancelled_by_client = true;
          r->second.cancel();
        }
      }
      continue;  // notifications/initialized and others need no answer
    }
    const Json id = msg["id"];
    // Answered on the loop's own thread, so the requests that follow in the input find the session
    // initialized.
    if (method == "initialize") {
      bool again;
      {
        std::lock_guard lk(s->mu);
        again = s->initialized;
        s->initialized = true;
      }
      // Answers are written without holding the session lock: a failing
      // write takes it to stop the session.
      if (again) respond(id, nullptr, RPCError(kInvalidRequest, "the session is already initialized"));
      else respond(id, Initialize(*s, params), std::nullopt);
      continue;
    }
    bool ready;
    {
      std::lock_guard lk(s->mu);
      ready = s->initialized;
    }
    // "ping" is the one request allowed before "initialize".
    if (!ready && method != "ping") {
      respond(id, nullptr, RPCError(kInvalidRequest, "method \"" + method + "\" is invalid before initialization"));
      continue;
    }

    auto [req_ctx, cancel] = Context::WithCancel(ctx);
    const std::string key = id.dump();
    bool in_use;
    {
      std::lock_guard lk(s->mu);
      // Test and insertion share one lock, and in_flight is raised before the thread starts, so
      // Run cannot see zero while a thread is about to begin.
      in_use = s->running.count(key) > 0;
      if (!in_use) {
        s->running[key] = {cancel, false};
        ++s->in_flight;
      }
    }
    if (in_use) {
      respond(id, nullptr, RPCError(kInvalidRequest, "request id " + key + " is already in use"));
      // The new context was not stored under the key, so it is released here; the running request
      // with the same id goes on.
      cancel();
      continue;
    }
    // req_ctx is captured by an initializer because C++17 does not let a lambda capture a
    // structured binding directly.
    std::thread([this, s, id, key, method, params, req_ctx = req_ctx, respond] {
      std::pair<Json, std::optional<Json>> answer;
      try {
        answer = Dispatch(*s, req_ctx, method, params);
      } catch (const std::exception& e) {
        answer = {nullptr, RPCError(kInternalError, std::string("internal error: ") + e.what())};
      }
      bool cancelled;
      {
        std::lock_guard lk(s->mu);
        cancelled = s->running[key].cancelled_by_client;
      }
      // Sent without holding mu, which Send may take. The id stays in use until the answer is
      // written, so it cannot be taken again before that.
      if (!cancelled) respond(id, answer.first, answer.second);
      std::lock_guard lk(s->mu);
      if (auto r = s->running.find(key); r != s->running.end()) {
        r->second.cancel();
        s->running.erase(r);
      }
      // Comes last, because Run may return as soon as it sees zero; after this the thread uses
      // only the session, which its shared_ptr keeps alive.
      --s->in_flight;
      s->cv.notify_all();
    }).detach();
  }

  bool stopped;
  {
    std::lock_guard lk(s->mu);
    stopped = s->stopping;
    // Only a stopped session cancels its requests. After a normal end of input they run to
    // completion and their answers are still written.
    if (stopped) {
      for (auto& [k, r] : s->running) r.cancel();
    }
  }
  // The reader thread leaves its loop only when Read reports an error or zero bytes, and join()
  // below waits for that; the input is closed to bring it about.
  if (stopped) (void)in.Close();
  {
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->in_flight == 0; });
  }
  reader.join();
  remove_watch();

  Error result;
  // A write error comes first, then the context's error. Since a stop has one of these two causes,
  // a read error that merely follows from closing the input is not reported. A plain end of input
  // gives null.
  if (Error w = s->WriteError()) result = w;
  else if (ctx.Done()) result = ctx.Err();
  else {
    std::lock_guard lk(s->mu);
    result = s->read_err;
  }
  Log("INFO", "server session ended", result ? result->Text() : "");
  return result;
}

}  // namespace lumetra::mcpproto
