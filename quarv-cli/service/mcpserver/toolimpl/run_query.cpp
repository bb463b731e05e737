// The run_query tool: one read-only SELECT on a client's render session or
// on a temporary session of a run, answered as columns and JSON rows. The
// result is bounded three times: the Arrow bytes received, the rows while
// they are decoded, and the whole output.

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "quarv-cli/service/mcpserver/protocol/transport.h"
#include "quarv-cli/service/mcpserver/toolimpl/render_tools.h"
#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/arrowipc/jsonform.h"
#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

namespace aipc = query::arrowipc;

constexpr int64_t kMaxSafeInteger = 9007199254740991;
constexpr size_t kQueryLimitMiB = kRunQueryLimit >> 20;

Json SafeInteger(int64_t v) {
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return v;
  return std::to_string(v);
}

// A decimal in general notation: at most `precision` significant digits
// (the unscaled value never has more), trailing fractional zeros dropped,
// exponent form when the magnitude is below 1e-4 or needs more digits than
// the precision before the point.
std::string DecimalGeneral(const uint8_t* bytes, int width, int precision, int scale) {
  std::string digits = aipc::DecimalDigits(bytes, width);
  const bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (digits == "0") return "0";
  const int n = static_cast<int>(digits.size());
  const int exp = n - 1 - scale;  // decimal exponent of the leading digit
  // Significant digits without trailing zeros.
  std::string sig = digits;
  while (sig.size() > 1 && sig.back() == '0') sig.pop_back();
  std::string out;
  if (exp < -4 || exp >= std::max(precision, 1)) {
    out = sig.substr(0, 1);
    if (sig.size() > 1) out += "." + sig.substr(1);
    const int a = exp < 0 ? -exp : exp;
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', a);
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + sig;
  } else {
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    if (sig.size() <= int_digits) {
      out = sig + std::string(int_digits - sig.size(), '0');
    } else {
      out = sig.substr(0, int_digits) + "." + sig.substr(int_digits);
    }
  }
  return neg ? "-" + out : out;
}

const char* DurationUnit(int16_t unit) {
  switch (unit) {
    case 0: return "s";
    case 1: return "ms";
    case 2: return "us";
    default: return "ns";
  }
}

}  // namespace

Result<Json> runQueryJSONValue(const aipc::Array& a, int64_t i) {
  if (a.IsNull(i)) return Json(nullptr);
  const aipc::SchemaField& f = *a.field;
  if (f.dictionary_id) {
    if (!a.dictionary) return errors::New("dictionary-encoded column without dictionary");
    return runQueryJSONValue(*a.dictionary, a.DictionaryIndex(i));
  }
  const aipc::DataType& t = f.type;
  switch (t.tag) {
    case aipc::format::kTagNull: return Json(nullptr);
    case aipc::format::kTagInt:
      if (t.bit_width == 64) {
        if (!t.is_signed) {
          const uint64_t v = a.UInt(i);
          if (v <= static_cast<uint64_t>(kMaxSafeInteger)) return Json(v);
          return Json(std::to_string(v));
        }
        return SafeInteger(a.Int(i));
      }
      return Json(a.Int(i));
    case aipc::format::kTagDecimal:
      return Json(DecimalGeneral(a.Fixed(i), t.bit_width / 8, t.precision, t.scale));
    case aipc::format::kTagDuration: {
      int64_t v;
      std::memcpy(&v, a.Fixed(i), 8);
      return Json(std::to_string(v) + DurationUnit(t.unit));
    }
    case aipc::format::kTagInterval: {
      // The reader's form with the keys in sorted order and nanoseconds
      // outside the safe range as digits.
      Json v = aipc::ValueJSON(a, i);
      std::map<std::string, Json> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = *it;
      if (auto ns = sorted.find("nanoseconds"); ns != sorted.end()) ns->second = SafeInteger(ns->second.get<int64_t>());
      Json o = Json::object();
      for (auto& [k, x] : sorted) o[k] = std::move(x);
      return o;
    }
    case aipc::format::kTagList:
    case aipc::format::kTagLargeList:
    case aipc::format::kTagFixedSizeList: {
      Json arr = Json::array();
      auto [lo, hi] = a.ListRange(i);
      for (int64_t k = lo; k < hi; ++k) {
        auto v = runQueryJSONValue(a.children[0], k);
        if (!v.ok()) return v.error();
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case aipc::format::kTagMap: {
      Json arr = Json::array();
      auto [lo, hi] = a.ListRange(i);
      for (int64_t k = lo; k < hi; ++k) {
        auto v = runQueryJSONValue(a.children[0], k);  // the entry struct
        if (!v.ok()) return v.error();
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case aipc::format::kTagStruct: {
      std::map<std::string, Json> fields;  // keys in sorted order
      for (const auto& child : a.children) {
        auto v = runQueryJSONValue(child, i);
        if (!v.ok()) return v.error();
        fields[child.field->name] = std::move(*v);
      }
      Json o = Json::object();
      for (auto& [k, v] : fields) o[k] = std::move(v);
      return o;
    }
    case aipc::format::kTagBool:
    case aipc::format::kTagFloatingPoint:
    case aipc::format::kTagUtf8:
    case aipc::format::kTagLargeUtf8:
    case aipc::format::kTagBinary:
    case aipc::format::kTagLargeBinary:
    case aipc::format::kTagFixedSizeBinary:
    case aipc::format::kTagDate:
    case aipc::format::kTagTime:
    case aipc::format::kTagTimestamp: {
      // Scalars share the reader's JSON form; a timestamp outside years
      // 0..9999 comes back as its raw count, shown as decimal digits.
      Json v = aipc::ValueJSON(a, i);
      if (t.tag == aipc::format::kTagTimestamp && v.is_number_integer()) return Json(std::to_string(v.get<int64_t>()));
      return v;
    }
    default: return errors::New(fmt::format("unsupported Arrow type Type({})", static_cast<int>(t.tag)));
  }
}

const Error& errRunQueryRowsTooLarge() {
  static const Error& e = errors::Immortal(
      errors::New("serialized response exceeds the size limit while decoding rows"));
  return e;
}

Error runQueryResultTooLargeError(Error cause) {
  const std::string text = fmt::format(
      "query result exceeds the query limit ({} MiB); use aggregation, filters, or LIMIT to reduce the result",
      kQueryLimitMiB);
  if (!cause) return errors::New(text);
  return errors::Wrap(text, std::move(cause));
}

Result<Json> runQueryRowsFromArrowIPC(std::string_view stream, size_t budget) {
  size_t pos = 0;
  aipc::StreamReader reader([&](char* buf, size_t n) -> Result<size_t> {
    const size_t take = std::min(n, stream.size() - pos);
    std::memcpy(buf, stream.data() + pos, take);
    pos += take;
    return take;
  });
  if (Error err = reader.Open()) return err;
  Json rows = Json::array();
  size_t total = 2;  // the enclosing brackets
  for (;;) {
    auto batch = reader.Next();
    if (!batch.ok()) return batch.error();
    if (!*batch) break;
    const auto& b = **batch;
    for (int64_t r = 0; r < b.num_rows; ++r) {
      Json row = Json::array();
      for (const auto& col : b.columns) {
        auto v = runQueryJSONValue(col, r);
        if (!v.ok()) return v.error();
        row.push_back(std::move(*v));
      }
      const size_t len = mcpproto::Encode(row).size();
      const size_t comma = rows.empty() ? 0 : 1;
      if (total + comma > budget || len > budget - total - comma) return errRunQueryRowsTooLarge();
      total += len + comma;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Json runQueryResult::ToJSON() const {
  Json out = Json::object();
  Json cols = Json::array();
  for (const auto& c : columns) cols.push_back(Json{{"name", c}});
  out["columns"] = std::move(cols);
  out["rows"] = rows;
  out["returned_row_count"] = returned_row_count;
  if (!compatibility_warning.is_null()) out["compatibility_warning"] = compatibility_warning;
  if (!cleanup_warning.is_null()) out["cleanup_warning"] = cleanup_warning;
  return out;
}

Result<runQueryResult> queryRenderSession(const Context& ctx, const quarvproto::QuarvClient& engine,
                                          const std::string& session_id, const std::string& sql) {
  auto [qctx, cancel] = Context::WithCancel(ctx);
  struct Cancel {
    Context::CancelFunc f;
    ~Cancel() { f(); }
  } ender{cancel};

  ::quarv::QueryRequest req;
  req.set_session_id(session_id);
  req.set_query_sql(sql);
  req.set_table_format(::quarv::ARROW_IPC_STREAM);
  req.set_read_only(true);
  auto stream = engine.Query(qctx, req);
  // A catalogue message (a refused statement, a bound reached) is the answer
  // itself: its message, explanation, advice and keys stay at the top of the
  // tool's error instead of under a wrapper of ours.
  auto asAnswer = [](const char* what, Error err) {
    return message::IsMessage(err) ? err : errors::Wrap(what, std::move(err));
  };
  if (!stream.ok()) return asAnswer("query render", stream.error());

  runQueryResult result;
  std::string buffer;
  for (;;) {
    auto msg = (*stream)->Recv();
    if (!msg.ok()) {
      if (rpc::IsEndOfStream(msg.error())) break;
      return asAnswer("read query result", msg.error());
    }
    if (msg->has_description()) {
      result.columns.clear();
      for (const auto& c : msg->description().columns().columns()) result.columns.push_back(c.name());
    } else if (msg->has_chunk() && msg->chunk().has_binary_chunk()) {
      const std::string& data = msg->chunk().binary_chunk().bytes();
      if (data.size() > kRunQueryLimit - buffer.size()) return runQueryResultTooLargeError(nullptr);
      buffer += data;
    } else {
      return errors::New("query returned an unexpected table format");
    }
  }
  auto rows = runQueryRowsFromArrowIPC(buffer, kRunQueryLimit);
  if (!rows.ok()) {
    if (errors::Is(rows.error(), errRunQueryRowsTooLarge())) return runQueryResultTooLargeError(rows.error());
    return errors::Wrap("decode Arrow query result", rows.error());
  }
  result.returned_row_count = static_cast<int64_t>(rows->size());
  result.rows = std::move(*rows);
  return result;
}

Result<runQueryResult> executeRunQuery(const Context& ctx, const quarvproto::QuarvClient& engine,
                                       const std::string& run_id_in, const std::string& session_id_in,
                                       const std::string& sql_in, bool close_session, Json* compatibility_warning) {
  const std::string run_id = std::string(util::TrimASCII(run_id_in)), session_id = std::string(util::TrimASCII(session_id_in)), sql = std::string(util::TrimASCII(sql_in));
  if (run_id.empty() == session_id.empty()) return errors::New("exactly one of run_id or session_id is required");
  if (!run_id.empty() && close_session) return errors::New("close_session is only valid with session_id");
  if (sql.empty()) return errors::New("sql is required");

  std::string target = session_id;
  if (!run_id.empty()) {
    if (Error err = grpcserver::ValidateRunID(run_id)) return err;
    renderSessionOpen opened = openRenderSession(ctx, engine, run_id, nullptr);
    Json warning = compatibilityWarningFromProto(opened.prepare ? &*opened.prepare : nullptr);
    if (compatibility_warning) *compatibility_warning = warning;
    if (opened.err) return opened.err;
    target = std::string(util::TrimASCII(opened.invoke->session_id()));
    auto result = queryRenderSession(ctx, engine, target, sql);
    Error measured;
    if (result.ok()) {
      result->compatibility_warning = warning;
      measured = ensureJSONSizeAtMost(result->ToJSON(), kRunQueryLimit);
      if (measured) measured = runQueryResultTooLargeError(measured);
    }
    Error cleanup = cleanupRenderSession(ctx, engine, target);
    if (!result.ok()) return cleanup ? errors::Join({result.error(), cleanup}) : result.error();
    if (measured) return cleanup ? errors::Join({measured, cleanup}) : measured;
    if (cleanup) result->cleanup_warning = ErrorTree(cleanup);
    return result;
  }

  auto result = queryRenderSession(ctx, engine, target, sql);
  if (!result.ok()) return result.error();
  if (Error err = ensureJSONSizeAtMost(result->ToJSON(), kRunQueryLimit)) return runQueryResultTooLargeError(err);
  if (close_session) {
    if (Error err = cleanupRenderSession(ctx, engine, target)) result->cleanup_warning = ErrorTree(err);
  }
  return result;
}

Error RunQueryTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "run_query";
  def.description = fmt::format(
      "Runs one DuckDB SELECT statement against rendered Lumetra data. Pass exactly one of run_id or session_id. run_id "
      "creates and closes a temporary render; session_id reuses a session from open_render_session or "
      "generate_ai_insights.render_session. Set close_session to true with session_id when this is the final query. "
      "Use selective aggregate queries, predicates, or LIMIT to control result size. Query results larger than {} MiB "
      "are rejected.",
      kQueryLimitMiB);
  def.annotations = Json::object();
  auto properties = [] {
    Json p = Json::object();
    p["run_id"] = stringSchema(
        "Unique identifier of a Lumetra run. The tool opens a temporary render session and closes it after this query.");
    p["session_id"] = stringSchema(
        "session_id from open_render_session or from generate_ai_insights.render_session. The session remains open "
        "unless close_session is true.");
    p["sql"] = stringSchema("One DuckDB SELECT statement to execute against the run's rendered data.");
    p["close_session"] = Json{{"type", "boolean"},
                              {"default", false},
                              {"description",
                               "With session_id, close the render session after a successful final query. Failed "
                               "queries leave it open."}};
    return p;
  };
  Json by_run = Json::object();
  by_run["type"] = "object";
  by_run["required"] = Json::array({"sql", "run_id"});
  by_run["not"] = Json{{"required", {"session_id"}}};
  by_run["properties"] = properties();
  by_run["properties"]["close_session"]["const"] = false;
  Json by_session = Json::object();
  by_session["type"] = "object";
  by_session["required"] = Json::array({"sql", "session_id"});
  by_session["not"] = Json{{"required", {"run_id"}}};
  by_session["properties"] = properties();
  Json in = Json::object();
  in["type"] = "object";
  in["required"] = Json::array({"sql"});
  in["additionalProperties"] = false;
  in["properties"] = properties();
  in["oneOf"] = Json::array({std::move(by_run), std::move(by_session)});
  def.input_schema = std::move(in);

  Json out_props = Json::object();
  out_props["columns"] =
      Json{{"type", "array"},
           {"description", "Ordered descriptions of the returned columns."},
           {"items", objectSchema({"name"}, Json{{"name", stringSchema("Column name at this position in each row.")}})}};
  out_props["rows"] = Json{
      {"type", "array"},
      {"description",
       "Each row is an array of JSON values in the same order as columns. Integers outside the JavaScript safe range "
       "are decimal strings."},
      {"items",
       {{"type", "array"},
        {"items", {{"type", Json::array({"null", "boolean", "number", "string", "array", "object"})}}}}}};
  out_props["returned_row_count"] = Json{{"type", "integer"}, {"description", "Number of rows returned by the query."}};
  out_props["compatibility_warning"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  // The identifier is declared once; the other two refer to it.
  out_props["cleanup_warning"] = Json{{"$ref", kToolErrorSchemaID}};
  out_props["error"] = Json{{"$ref", kToolErrorSchemaID}};
  def.output_schema = objectSchema({"columns", "rows", "returned_row_count"}, std::move(out_props));

  auto engine = deps.Engine;
  const bool acknowledged = SourceSharingAcknowledged;
  return server.AddTool(std::move(def), [engine, acknowledged](const Context& ctx,
                                                               const mcpproto::CallToolRequest& req) {
    if (auto answer = checkSourceSharingAcknowledgement(ctx, req, acknowledged)) return std::move(*answer);
    const Json& args = req.arguments;
    Json warning;
    auto fail = [&](Error err) {
      runQueryResult empty;
      empty.compatibility_warning = warning;
      Json out = empty.ToJSON();
      out["error"] = ErrorTree(err);
      return ToolErrorResponse(std::move(out));
    };
    if (!engine) return fail(errors::New("engine client is not available"));
    auto result = executeRunQuery(ctx, *engine, args.value("run_id", ""), args.value("session_id", ""),
                                  args.value("sql", ""), args.value("close_session", false), &warning);
    if (!result.ok()) return fail(result.error());
    return ToolOutputResponse(result->ToJSON());
  });
}

}  // namespace lumetra::mcpserver::toolimpl
