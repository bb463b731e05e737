// The render session tools open_render_session, close_render_session and
// list_render_sessions, and the operations that run_query and
// generate_ai_insights share with them: opening a session (PrepareRender,
// InvokeRender, renderer outcome checks), describing its published tables
// within the response budget, and closing it again on failure.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/rpc/rpc.h"
#include "quarv-cli/service/mcpserver/protocol/transport.h"
#include "quarv-cli/service/mcpserver/toolimpl/render_tools.h"
#include "quarv-cli/service/run/run.h"
#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/text.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

// The columns of the published tables, described table by table in the
// order of the tables and their columns: a session's queries may not list
// the instance's catalogue (it holds every session's tables), only name
// their own. Each name goes in as a quoted identifier, which DuckDB's parser
// reads back as the one table it is, whatever it holds.
std::string TableSchemasSQL(const std::vector<std::string>& tables) {
  // The list must not be empty, since FROM () would then hold no SELECT. queryRenderTableSchemas
  // returns early on an empty set, and fitRenderTableSchemas switches to kTableNamesSQL.
  std::string sql = "SELECT table_name, column_name, data_type\nFROM (";
  for (size_t i = 0; i < tables.size(); ++i) {
    // Goes between branches only: tables {a, b} give two SELECTs joined by one UNION ALL.
    if (i) sql += "\n  UNION ALL";
    // The name appears twice: as a string literal it becomes the table_name value of the row, as
    // an identifier it is the table that DESCRIBE reads. cid numbers the columns within one table,
    // so that the outer ORDER BY can restore their order after the union.
    sql += "\n  SELECT " + util::SQLStringLiteral(tables[i]) +
           " AS table_name, column_name, column_type AS data_type, row_number() OVER () AS cid FROM (DESCRIBE " +
           util::SQLIdentifier(tables[i]) + ")";
  }
  // cid is sorted on but not selected, so a row has exactly the three values that
  // queryRenderTableSchemas checks for. The full ordering also keeps LIMIT/OFFSET pages from
  // overlapping.
  sql += "\n)\nORDER BY table_name, cid";
  return sql;
}

// When not even the table names fit, the client pages through the names of
// the session's own tables and describes the ones it needs.
constexpr const char* kTableNamesSQL = "SELECT name AS table_name\nFROM (SHOW TABLES)\nORDER BY table_name";

constexpr const char* kJVMGuidance =
    "This run contains JVM data. Read the MCP resource quvex://instructions/jvm-guidance before interpreting it.";

// Puts sep between parts, not after the last one; an empty list gives an empty string.
std::string JoinLines(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Repacks the prepared renderers and visualizations, in their original order, into the form that
// the helpers listing failed and pending renderers take.
service::run::RenderInvocationParams InvocationParams(const ::quarv::PrepareRenderResponse& prepare) {
  service::run::RenderInvocationParams p;
  p.RendererConfig.assign(prepare.renderers().begin(), prepare.renderers().end());
  p.VisualizationConfig.assign(prepare.visualizations().begin(), prepare.visualizations().end());
  return p;
}

// Checks the renderer outcomes; null when every renderer succeeded.
Error CheckRenderOutcomes(const ::quarv::PrepareRenderResponse& prepare, const ::quarv::InvokeRenderResponse& invoke) {
  // The counts are compared before anything else, because a status is tied to its renderer only by
  // position. Two statuses for three renderers are reported as a mismatch rather than as the
  // outcome of two renderers.
  const int statuses = invoke.invocation_statuses_size();
  const int renderers = prepare.renderers_size();
  if (statuses != renderers) {
    return errors::New(fmt::format("render returned {} invocation statuses for {} renderers", statuses, renderers));
  }
  const auto params = InvocationParams(prepare);
  // Failures are looked for before pending renderers, so a render with both is reported as failed.
  if (service::run::AnyRenderError(&invoke)) {
    return errors::New("render failed: " +
                       JoinLines(service::run::ListFailedRenderersForDisplay(params, &invoke), "; "));
  }
  if (service::run::AnyRendererPending(&invoke)) {
    return errors::New("render remained pending: " +
                       JoinLines(service::run::ListPendingRenderersForDisplay(params, &invoke), "; "));
  }
  // Failed and pending renderers have been handled above, so a status without success here is one
  // that neither check recognised, for example one with no outcome set. The index in the message
  // counts from zero.
  for (int i = 0; i < statuses; ++i) {
    if (!invoke.invocation_statuses(i).has_success()) {
      return errors::New(fmt::format("render returned an unknown status for renderer {}", i));
    }
  }
  return nullptr;
}

// error is declared but not required, while sessions and db_instances are. The failure path of
// list_render_sessions therefore sends both arrays empty next to its error.
Json ListSessionsSchema() {
  Json session_props = Json::object();
  session_props["session_id"] = stringSchema("Render session identifier.");
  session_props["db_key"] = stringSchema("Database instance used by this session.");
  Json db_props = Json::object();
  db_props["db_key"] = stringSchema("Database instance identifier.");
  db_props["memory_usage_gib"] = Json{{"type", "number"}, {"description", "Memory used by the database instance in GiB."}};
  Json props = Json::object();
  props["sessions"] = Json{{"type", "array"},
                           {"description", "Active render sessions and the database instance used by each one."},
                           {"items", objectSchema({"session_id", "db_key"}, std::move(session_props))}};
  props["db_instances"] = Json{{"type", "array"},
                               {"description", "Rendered database instances and their current memory use."},
                               {"items", objectSchema({"db_key", "memory_usage_gib"}, std::move(db_props))}};
  props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  return objectSchema({"sessions", "db_instances"}, std::move(props));
}

}  // namespace

// Measures the text the protocol encoder produces, in bytes rather than characters. Each call
// encodes the whole value again.
size_t encodedSize(const Json& value) { return mcpproto::Encode(value).size(); }

// The maximum is inclusive: a value of exactly that many bytes passes and gives null.
Error ensureJSONSizeAtMost(const Json& value, size_t maximum) {
  const size_t size = encodedSize(value);
  if (size > maximum) return errors::New(fmt::format("serialized response is {} bytes, maximum is {} bytes", size, maximum));
  return nullptr;
}

Error closeRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine, const std::string& session_id) {
  ::quarv::CloseRenderRequest req;
  // The id is sent as given; the callers here trim it first.
  req.set_session_id(session_id);
  auto resp = engine.CloseRender(ctx, req);
  if (!resp.ok()) {
    Error cause = resp.error();
    // An unknown session comes as "not found" with no details: it is told by
    // its words, as the engine's other plain failures are, so the payload
    // reads "close render" and the id before them.
    if (auto st = rpc::StatusOf(cause);
        st && st->CodeNumber() == grpc::StatusCode::NOT_FOUND && st->DetailsBytes().empty()) {
      // Only the bare message is kept, so the wrapper below reads as one sentence. A not-found
      // status that carries details stays as it is, and its details remain in the cause chain.
      cause = errors::New(st->Message());
    }
    return errors::Wrap("close render " + util::QuoteText(session_id), cause);
  }
  return nullptr;
}

// Closes a session on a failure path. The request's own context may already be cancelled, perhaps
// as the very reason for the failure, and closing under it would leave the session holding daemon
// memory.
Error cleanupRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine, const std::string& session_id) {
  // WithoutCancel detaches the call from the request's cancellation; the five second timeout then
  // bounds it, so an engine that does not answer cannot hold up the error response for long.
  auto [cleanup_ctx, cancel] = Context::WithTimeout(Context::WithoutCancel(ctx), std::chrono::seconds(5));
  Error err = closeRenderSession(cleanup_ctx, engine, session_id);
  cancel();
  return err;
}

// Closes the session and hands back the error to report: err alone when the close worked,
// otherwise both joined with err first, so a cleanup failure does not hide the original cause.
Error joinRenderSessionCleanupError(const Context& ctx, const quarvproto::QuarvClient& engine,
                                    const std::string& session_id, Error err) {
  Error cleanup = cleanupRenderSession(ctx, engine, session_id);
  if (!cleanup) return err;
  return errors::Join({std::move(err), std::move(cleanup)});
}

// Gives JSON null in three cases: no prepare response, no warning in it, or a chain that rebuilds
// to no error. Callers test is_null() and then leave the key out.
Json compatibilityWarningFromProto(const ::quarv::PrepareRenderResponse* prepare) {
  if (!prepare || !prepare->has_compatibilitywarning()) return nullptr;
  Error warning = message::ReconstructFromChain(prepare->compatibilitywarning());
  if (!warning) return nullptr;
  return ErrorTree(warning);
}

// Converts each parameter by writing it as JSON text and parsing that as a protobuf Value, so
// nested lists and objects work as well: 3 becomes a number_value, "x" a string_value. A Value
// holds numbers as doubles. Params that are not an object, null included, give an empty map and no
// error.
Result<std::map<std::string, google::protobuf::Value>> renderParameterValues(const Json& params) {
  std::map<std::string, google::protobuf::Value> out;
  if (!params.is_object()) return out;
  for (auto it = params.begin(); it != params.end(); ++it) {
    google::protobuf::Value v;
    auto status = google::protobuf::util::JsonStringToMessage(it->dump(), &v);
    // The first value that does not convert fails the whole call, and the message names its key.
    if (!status.ok()) {
      return errors::Wrap("convert render parameter " + util::QuoteText(it.key()),
                          errors::New(std::string(status.message())));
    }
    out[it.key()] = std::move(v);
  }
  return out;
}

// Runs PrepareRender and then InvokeRender, storing each response in the result as soon as it
// arrives. With err set, the result can still hold prepare, or both, which lets the caller report
// the compatibility warning and the renderer statuses. With err null, both are set, the session is
// open, and the caller has to close it.
renderSessionOpen openRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine,
                                    const std::string& run_id,
                                    const std::map<std::string, google::protobuf::Value>* values) {
  renderSessionOpen out;
  ::quarv::ContentSelection content;
  // The same selection goes into both requests, so the render is invoked for the run it was
  // prepared for.
  content.add_runs()->set_value(run_id);

  ::quarv::PrepareRenderRequest prepare_req;
  *prepare_req.mutable_content() = content;
  // A null pointer leaves the parameters out of the request.
  if (values) {
    for (const auto& [k, v] : *values) (*prepare_req.mutable_render_parameters())[k] = v;
  }
  auto prepared = engine.PrepareRender(ctx, prepare_req);
  if (!prepared.ok()) {
    out.err = errors::Wrap("prepare render", prepared.error());
    return out;
  }
  // Stored before the invoke call, so that an invoke failure can still carry the compatibility
  // warning. The renderers and visualizations of the next request are also read from here.
  out.prepare = std::move(*prepared);

  ::quarv::InvokeRenderRequest invoke_req;
  *invoke_req.mutable_content() = content;
  *invoke_req.mutable_renderer_config() = out.prepare->renderers();
  *invoke_req.mutable_visualization_config() = out.prepare->visualizations();
  auto invoked = engine.InvokeRender(ctx, invoke_req);
  if (!invoked.ok()) {
    out.err = errors::Wrap("invoke render", invoked.error());
    return out;
  }
  out.invoke = std::move(*invoked);
  const std::string session = std::string(util::TrimASCII(out.invoke->session_id()));
  // Without an id there is nothing to close, so this path returns without cleanup. Past this
  // point, an error has to close the session as well.
  if (session.empty()) {
    out.err = errors::New("invoke render returned no session ID");
    return out;
  }
  // The engine can return a session even though a renderer failed or stayed pending. Such a
  // session is closed here; out.invoke stays set so its statuses can be reported.
  if (Error check = CheckRenderOutcomes(*out.prepare, *out.invoke)) {
    out.err = joinRenderSessionCleanupError(ctx, engine, session, check);
  }
  return out;
}

// Turns the invoke response into the JSON object that the tool result is built on, with keys in
// sorted order. PutSorted depends on that order when later keys are added.
Result<Json> invokeResponseMap(const ::quarv::InvokeRenderResponse& resp) {
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps names such as session_id as they are; the default JSON mapping would print sessionId,
  // which the result schema does not know.
  opts.preserve_proto_field_names = true;
  // Without this, a plain field holding its default value, such as an empty string or 0, would be
  // missing from the output.
  opts.always_print_primitive_fields = true;
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(resp, &text, opts);
  if (!status.ok()) {
    return errors::Wrap("convert invoke render response", errors::New(std::string(status.message())));
  }
  // Decoded into a map with sorted keys: this is a generic map, and the
  // encoder writes generic maps with their keys in order.
  nlohmann::json sorted = nlohmann::json::parse(text, nullptr, false);
  // The parse runs with exceptions off, so bad text shows up as a discarded value and not as a
  // throw.
  if (sorted.is_discarded() || !sorted.is_object()) {
    return errors::Wrap("convert invoke render response", errors::New("the response is not a JSON object"));
  }
  // These two parts are left out of the result; queryRenderTableSchemas reads them from the
  // protobuf message and condenses them into table_schemas.
  sorted.erase("manifest");
  sorted.erase("visualization_resolved_tables");
  return Json::parse(sorted.dump());
}

Result<Json> queryRenderTableSchemas(const Context& ctx, const quarvproto::QuarvClient& engine,
                                     const std::string& session_id, const ::quarv::InvokeRenderResponse& invoke) {
  // A set, because several manifest entries may name the same table and a repeated name would
  // describe it twice. Entries without a table name are skipped.
  std::set<std::string> published;
  for (const auto& e : invoke.manifest().entry()) {
    if (!e.table_name().empty()) published.insert(e.table_name());
  }
  // This must come before the query is built, as TableSchemasSQL needs at least one table.
  if (published.empty()) return errors::New("rendered table schema query returned no published tables");
  auto rows = queryRenderSession(ctx, engine, session_id,
                                 TableSchemasSQL(std::vector<std::string>(published.begin(), published.end())));
  if (!rows.ok()) return errors::Wrap("query rendered table schemas", rows.error());
  if (rows->rows.empty()) return errors::New("rendered table schema query returned no columns");

  struct Entry {
    // A nlohmann::json object sorts its keys, so the column order of the query is not kept in the
    // result.
    nlohmann::json columns = nlohmann::json::object();  // sorted by column name
    std::vector<std::pair<std::string, std::string>> sources;
  };
  std::map<std::string, Entry> tables;
  for (const auto& row : rows->rows) {
    // The three values are table_name, column_name and data_type, as TableSchemasSQL selects them.
    // A row that is not an array is reported as having 0 columns.
    if (!row.is_array() || row.size() != 3) {
      return errors::New(fmt::format("rendered table schema query returned a row with {} columns",
                                     row.is_array() ? row.size() : 0));
    }
    if (!row[0].is_string() || !row[1].is_string() || !row[2].is_string()) {
      return errors::New("rendered table schema query returned a non-string value");
    }
    const std::string table = row[0].get<std::string>();
    // Rows for names outside the published set are dropped, so they cannot add a table to the
    // result.
    if (!published.count(table)) continue;
    // The first row of a table creates its entry. A published table that yields no rows gets no
    // entry, and a visualization that resolves to it fails the lookup below.
    tables[table].columns[row[1].get<std::string>()] = row[2].get<std::string>();
  }
  if (tables.empty()) return errors::New("rendered table schema query returned no published tables");

  for (const auto& vis : invoke.visualization_resolved_tables().entries()) {
    for (const auto& [source, list] : vis.tables()) {
      for (const auto& table : list.values()) {
        if (table.empty()) continue;
        // Looked up with find, not operator[], which would silently add a table without columns. A
        // name that is not found fails the whole call, since the client would otherwise be told of
        // a data source it has no schema for.
        auto it = tables.find(table);
        if (it == tables.end()) {
          return errors::New(fmt::format("visualization {} data source {} resolved to table {}, which is absent from "
                                         "the active schema",
                                         util::QuoteText(vis.id().value()), util::QuoteText(source),
                                         util::QuoteText(table)));
        }
        // One table may serve several data sources, so pairs are collected: v1/cpu and v2/cpu
        // resolving to the same table give it two entries.
        it->second.sources.emplace_back(vis.id().value(), source);
      }
    }
  }

  Json list = Json::array();
  for (auto& [name, entry] : tables) {  // std::map: ascending byte order
    // Sorts by visualization id, then by data source. The pairs were gathered from a protobuf map,
    // whose iteration order is unspecified, so without the sort equal renders could produce
    // different output.
    std::sort(entry.sources.begin(), entry.sources.end());
    Json sources = Json::array();
    for (const auto& [vis, source] : entry.sources) {
      Json s = Json::object();
      // The keys of this object and of the one below are inserted in alphabetical order by hand,
      // since they do not pass through PutSorted.
      s["data_source"] = source;
      s["visualization_id"] = vis;
      sources.push_back(std::move(s));
    }
    Json e = Json::object();
    // The round trip through text changes the JSON type while carrying over the sorted column
    // order.
    e["columns"] = Json::parse(entry.columns.dump());
    e["name"] = name;
    e["visualization_data_sources"] = std::move(sources);
    list.push_back(std::move(e));
  }
  return list;
}

// Adds a guidance key when the manifest has an entry from the jfr_recordings renderer, and leaves
// result untouched otherwise. An entry without a renderer id counts as having an empty one.
void addRenderSessionGuidance(Json& result, const ::quarv::InvokeRenderResponse& invoke) {
  std::vector<std::string> lines;
  for (const auto& e : invoke.manifest().entry()) {
    const std::string id = e.has_renderer_id() ? e.renderer_id().value() : "";
    if (id == "jfr_recordings") {
      lines.push_back(kJVMGuidance);
      // One match is enough; going on would repeat the same text for each further recording table.
      break;
    }
  }
  if (!lines.empty()) result["guidance"] = JoinLines(lines, "\n");
}

namespace {

// Sets `key` in a generic map, keeping its keys in sorted order.
void PutSorted(Json& map, const std::string& key, Json value) {
  // Rebuilds the map, which must already be sorted. Adding b to {a, c}: a is copied, b goes in on
  // reaching c because b < c, then c follows.
  Json out = Json::object();
  bool placed = false;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // An existing entry under this key is dropped, so the new value replaces it instead of
    // appearing twice.
    if (it.key() == key) continue;
    if (!placed && key < it.key()) {
      out[key] = value;
      placed = true;
    }
    out[it.key()] = *it;
  }
  // Reached when the map is empty or no other key sorts after the new one; the key then goes last.
  if (!placed) out[key] = std::move(value);
  map = std::move(out);
}

}  // namespace

// Opens a session and builds the full result for the client: the invoke response plus warning,
// table schemas and guidance. On success the session stays open and belongs to the caller; on an
// error it has been closed, or the close was tried and its failure joined to err.
renderSessionOpenResult openRenderSessionResult(const Context& ctx, const quarvproto::QuarvClient& engine,
                                                const std::string& run_id,
                                                const std::map<std::string, google::protobuf::Value>* values) {
  renderSessionOpenResult out;
  renderSessionOpen opened = openRenderSession(ctx, engine, run_id, values);
  // Moved over before err is checked, so that the caller can describe a failed render from
  // whatever responses exist.
  out.prepare = std::move(opened.prepare);
  out.invoke = std::move(opened.invoke);
  // No cleanup here: openRenderSession has already closed the session if it got one.
  if (opened.err) {
    out.err = opened.err;
    return out;
  }
  // Cannot be empty at this point, because openRenderSession rejects a blank id.
  const std::string session = std::string(util::TrimASCII(out.invoke->session_id()));
  auto map = invokeResponseMap(*out.invoke);
  if (!map.ok()) {
    out.err = joinRenderSessionCleanupError(ctx, engine, session, map.error());
    return out;
  }
  Json result = std::move(*map);
  Json warning = compatibilityWarningFromProto(&*out.prepare);
  if (!warning.is_null()) PutSorted(result, "compatibility_warning", warning);
  // Needs the session open, as it runs SQL in it. If it fails, the client never learns the session
  // id, so the session is closed below.
  auto schemas = queryRenderTableSchemas(ctx, engine, session, *out.invoke);
  if (!schemas.ok()) {
    out.err = joinRenderSessionCleanupError(ctx, engine, session, schemas.error());
    return out;
  }
  PutSorted(result, "table_schemas", std::move(*schemas));
  // addRenderSessionGuidance assigns its key directly, which would put it after all others.
  // Collecting it in a separate object first lets PutSorted place it in order.
  Json guidance = Json::object();
  addRenderSessionGuidance(guidance, *out.invoke);
  if (guidance.contains("guidance")) PutSorted(result, "guidance", guidance["guidance"]);
  out.result = std::move(result);
  return out;
}

// Builds the failure form of the result. Either pointer may be null, depending on how far the
// render got. Of the invoke response only invocation_statuses is copied: the schema forbids
// session_id beside error, and the session is not left for the client to use.
Json renderSessionErrorResult(const ::quarv::PrepareRenderResponse* prepare, const ::quarv::InvokeRenderResponse* invoke,
                              Error err) {
  Json out = Json::object();
  Json warning = compatibilityWarningFromProto(prepare);
  if (!warning.is_null()) out["compatibility_warning"] = warning;
  if (invoke) {
    auto map = invokeResponseMap(*invoke);
    if (map.ok()) {
      if (map->contains("invocation_statuses")) out["invocation_statuses"] = (*map)["invocation_statuses"];
    } else {
      // A response that cannot be converted does not replace the original error; both are
      // reported.
      err = errors::Join({err, map.error()});
    }
  }
  // Keys of the failure form in sorted order, as in the success form.
  PutSorted(out, "error", ErrorTree(err));
  return out;
}

// Shrinks output in up to two steps until it fits the limit: first it empties the column maps,
// then it drops the table list too. Both steps leave a query with which the client can fetch the
// omitted part. session_ptr locates the session object inside output, but the size counted is that
// of the whole output. An error means that even the smallest form is too large.
Error fitRenderTableSchemas(Json& output, const Json::json_pointer& session_ptr) {
  // A result that fits is left unchanged and gets no table_schemas_query, the key whose presence
  // tells the client that schemas were omitted.
  if (encodedSize(output) <= kRenderSessionResponseLimit) return nullptr;
  Json& session = output[session_ptr];
  Json thinned = Json::array();
  if (session.contains("table_schemas")) {
    for (const auto& e : session["table_schemas"]) {
      Json copy = e;
      // Only the columns are emptied; the table's name and its visualization data sources stay.
      copy["columns"] = Json::object();
      thinned.push_back(std::move(copy));
    }
  }
  // Collected before thinned is moved into the session below.
  std::vector<std::string> names;
  for (const auto& e : thinned) {
    if (e.contains("name") && e["name"].is_string()) names.push_back(e["name"].get<std::string>());
  }
  std::sort(names.begin(), names.end());
  PutSorted(session, "table_schemas", std::move(thinned));
  // With no names the union query cannot be built, so the query that lists tables is used. The
  // suffix asks for the first page of 50 rows; the client raises OFFSET by 50 for the next.
  PutSorted(session, "table_schemas_query",
            names.empty() ? std::string(kTableNamesSQL) + "\nLIMIT 50 OFFSET 0"
                          : TableSchemasSQL(names) + "\nLIMIT 50 OFFSET 0");
  // The new query counts towards the size as well and holds every table name twice, so a render
  // with many tables can still be over the limit.
  if (encodedSize(output) <= kRenderSessionResponseLimit) return nullptr;
  // Both keys exist by now, so plain assignment keeps their sorted places. The query set next has
  // a fixed length, whatever the number of tables.
  output[session_ptr]["table_schemas"] = Json::array();
  output[session_ptr]["table_schemas_query"] = std::string(kTableNamesSQL) + "\nLIMIT 50 OFFSET 0";
  // Nothing further is cut: if other parts of output are too large by themselves, the caller gets
  // an error.
  return ensureJSONSizeAtMost(output, kRenderSessionResponseLimit);
}

Json renderParametersSchema() {
  return Json{{"type", "object"},
              {"additionalProperties", true},
              {"description",
               "Optional recipe render parameters as name/value pairs. Use recipe_info to discover the supported names "
               "and value types."}};
}

// Describes both outcomes in one schema: all properties are listed together, and the oneOf at the
// end decides which may occur together.
Json renderSessionResultSchema() {
  Json props = Json::object();
  props["session_id"] = stringSchema(
      "Render session identifier returned after a successful render. Pass this to run_query and close_render_session.");
  props["connection_string"] = stringSchema("Daemon connection string for the rendered database.");
  props["invocation_statuses"] =
      Json{{"type", "array"}, {"description", "Outcome of each renderer invocation."}, {"items", {{"type", "object"}}}};
  Json vis_props = Json::object();
  vis_props["visualization_id"] = stringSchema("Visualization identifier.");
  vis_props["data_source"] = stringSchema("Data-source name within the visualization.");
  Json table_props = Json::object();
  table_props["name"] = stringSchema("Physical relation name to use in SQL.");
  table_props["columns"] = Json{{"type", "object"},
                                {"additionalProperties", {{"type", "string"}}},
                                {"description", "Column names mapped to their DuckDB data types."}};
  table_props["visualization_data_sources"] =
      Json{{"type", "array"},
           {"description",
            "Logical visualization data sources that resolve to this relation. Empty for other queryable relations."},
           {"items", objectSchema({"visualization_id", "data_source"}, std::move(vis_props))}};
  props["table_schemas"] = Json{
      {"type", "array"},
      {"description",
       "Non-hidden tables published by the render, including their columns and any visualization data sources that use "
       "them. When table_schemas_query is present, column maps are empty; the table list is also empty if its metadata "
       "cannot fit. Hidden inputs and internal helper views remain queryable but are omitted."},
      {"items", objectSchema({"name", "columns", "visualization_data_sources"}, std::move(table_props))}};
  props["guidance"] = stringSchema("Guidance for interpreting rendered data. Read linked resources when applicable.");
  props["table_schemas_query"] = stringSchema(
      "Present when table schemas were omitted to keep the response within 24 KiB. Pass this SQL and session_id to "
      "run_query to discover columns. Filter by table or column name when possible; otherwise increase OFFSET by 50 "
      "until fewer than 50 rows are returned.");
  // One document may declare an identifier once; the second error property
  // refers to the first.
  props["compatibility_warning"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  props["error"] = Json{{"$ref", kToolErrorSchemaID}};
  // The two forms exclude each other: success needs its four keys and no error, failure needs
  // error and no session_id. An object with both session_id and error matches neither, which is
  // why renderSessionErrorResult leaves the id out.
  Json success = Json{{"required", {"session_id", "connection_string", "invocation_statuses", "table_schemas"}},
                      {"not", {{"required", {"error"}}}}};
  Json failure = Json{{"required", {"error"}}, {"not", {{"required", {"session_id"}}}}};
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["oneOf"] = Json::array({std::move(success), std::move(failure)});
  return s;
}

Error OpenRenderSessionTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "open_render_session";
  def.description =
      "Opens rendered data for one existing Lumetra run for later run_query calls. Use recipe_info to discover optional "
      "render_parameters. The session consumes daemon memory and remains open until explicitly closed or the daemon "
      "exits. Always call close_render_session when no further queries are needed.";
  def.annotations = Json::object();
  Json props = Json::object();
  props["run_id"] = stringSchema("Unique identifier of the Lumetra run to render.");
  props["render_parameters"] = renderParametersSchema();
  def.input_schema = objectSchema({"run_id"}, std::move(props));
  def.output_schema = renderSessionResultSchema();
  // Copied into a local so that the handler captures it by value and does not refer to deps after
  // Register has returned.
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const Json& args = req.arguments;
    // A missing run_id reads as an empty string, so absent, empty and blank ids all get the same
    // error.
    const std::string run_id = std::string(util::TrimASCII(args.value("run_id", "")));
    if (run_id.empty()) return ToolErrorResponse(renderSessionErrorResult(nullptr, nullptr, errors::New("run_id is required")));
    if (Error err = grpcserver::ValidateRunID(run_id)) {
      return ToolErrorResponse(renderSessionErrorResult(nullptr, nullptr, err));
    }
    // Checked on each call and not at registration, so the tool is still offered without an engine
    // and answers with an error.
    if (!engine) {
      return ToolErrorResponse(
          renderSessionErrorResult(nullptr, nullptr, errors::New("engine client is not available")));
    }
    std::map<std::string, google::protobuf::Value> values;
    // Absent parameters and an empty object end up alike: values stays empty and a null pointer is
    // passed on.
    if (auto p = args.find("render_parameters"); p != args.end()) {
      auto converted = renderParameterValues(*p);
      if (!converted.ok()) return ToolErrorResponse(renderSessionErrorResult(nullptr, nullptr, converted.error()));
      values = std::move(*converted);
    }
    auto opened = openRenderSessionResult(ctx, *engine, run_id, values.empty() ? nullptr : &values);
    // Null when that step was not reached or failed; renderSessionErrorResult accepts null for
    // both.
    const auto* prepare = opened.prepare ? &*opened.prepare : nullptr;
    const auto* invoke = opened.invoke ? &*opened.invoke : nullptr;
    if (opened.err) return ToolErrorResponse(renderSessionErrorResult(prepare, invoke, opened.err));
    Json output = std::move(opened.result);
    // The empty pointer stands for the root, as here the session object is the whole output. The
    // session is still open at this point, and the error response will not carry its id, so it
    // must be closed before returning.
    if (Error err = fitRenderTableSchemas(output, Json::json_pointer(""))) {
      err = joinRenderSessionCleanupError(ctx, *engine, std::string(util::TrimASCII(invoke->session_id())), err);
      return ToolErrorResponse(renderSessionErrorResult(prepare, invoke, err));
    }
    return ToolOutputResponse(std::move(output));
  });
}

Error CloseRenderSessionTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "close_render_session";
  def.description =
      "Closes a Lumetra render session and releases its daemon resources. Pass open_render_session.session_id or "
      "generate_ai_insights.render_session.session_id when related queries finish or are abandoned.";
  def.annotations = Json::object();
  Json props = Json::object();
  props["session_id"] = stringSchema("session_id from open_render_session or from generate_ai_insights.render_session.");
  def.input_schema = objectSchema({"session_id"}, std::move(props));
  Json out_props = Json::object();
  out_props["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  def.output_schema = objectSchema({}, std::move(out_props));
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest& req) {
    // The failure form is just the error object, the one property that the output schema declares.
    auto fail = [](Error err) { return ToolErrorResponse(Json{{"error", ErrorTree(err)}}); };
    // Trimmed as the id is when a session is opened, so surrounding blanks do not make it unknown.
    const std::string session = std::string(util::TrimASCII(req.arguments.value("session_id", "")));
    if (session.empty()) return fail(errors::New("session_id is required"));
    if (!engine) return fail(errors::New("engine client is not available"));
    // Runs under the request's context, unlike cleanupRenderSession: a cancelled request may
    // cancel the close, and the client can call again.
    if (Error err = closeRenderSession(ctx, *engine, session)) return fail(err);
    // Success is an empty object, which fits the schema because error is optional there.
    return ToolOutputResponse(Json::object());
  });
}

Error ListRenderSessionsTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "list_render_sessions";
  def.description = "Lists active Lumetra render sessions and their database memory use.";
  def.annotations = Json{{"readOnlyHint", true}};
  def.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  def.output_schema = ListSessionsSchema();
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest&) {
    // Sends both arrays empty along with the error, since the output schema requires them in every
    // response.
    auto fail = [](Error err) {
      Json out = Json::object();
      out["sessions"] = Json::array();
      out["db_instances"] = Json::array();
      out["error"] = ErrorTree(err);
      return ToolErrorResponse(std::move(out));
    };
    if (!engine) return fail(errors::New("engine client is not available"));
    auto listing = engine->ListRenders(ctx, google::protobuf::Empty());
    if (!listing.ok()) return fail(listing.error());
    Json out = Json::object();
    Json sessions = Json::array();
    // Sessions and instances are listed separately and linked by db_key, so a client finds the
    // memory behind a session by matching that key. With none active, the arrays are empty and
    // this is still a success.
    for (const auto& s : listing->sessions()) {
      Json e = Json::object();
      e["session_id"] = s.session_id();
      e["db_key"] = s.db_key();
      sessions.push_back(std::move(e));
    }
    Json dbs = Json::array();
    for (const auto& d : listing->db_instances()) {
      Json e = Json::object();
      e["db_key"] = d.db_key();
      e["memory_usage_gib"] = d.memory_usage_gib();
      dbs.push_back(std::move(e));
    }
    out["sessions"] = std::move(sessions);
    out["db_instances"] = std::move(dbs);
    return ToolOutputResponse(std::move(out));
  });
}

}  // namespace lumetra::mcpserver::toolimpl
