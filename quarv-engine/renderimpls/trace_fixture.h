#pragma once
// Render sessions with span fragments shaped by the SQL renderer, the trace
// data renderer and trace viewports, for the trace tests.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quarv-engine/message/message.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls::testing {

using json = nlohmann::ordered_json;

// A materialised SQL fragment; `inputs` maps a placeholder name to the
// renderer id and output it binds.
inline render::RendererConfig Fragment(const std::string& id, const std::string& sql,
                                       const std::vector<std::array<std::string, 4>>& inputs = {}) {
  json c = {{"materialized", true},
            {"sql", sql},
            {"output", {{"name", "o"}, {"component_type", {{"name", "trace_span_fragment"}, {"schema_version", "0.1"}}}}}};
  json ports = json::array(), tables = json::object();
  for (const auto& [name, renderer, output, type] : inputs) {
    ports.push_back({{"name", name}, {"component_type", {{"name", type}, {"schema_version", "0.1.0"}}}});
    tables[name] = json::array({{{"renderer_id", renderer}, {"output", output}}});
  }
  c["inputs"] = ports;
  c["data_source"] = {{"tables", tables}};
  return {"SQL", id, c.dump()};
}

// A trace data renderer whose span inputs are bound to the fragments of the
// same names.
inline render::RendererConfig Trace(const std::string& id, json config) {
  json tables = json::object();
  if (config.contains("spans"))
    for (const auto& s : config["spans"])
      tables[s["input"].get<std::string>()] = json::array({{{"renderer_id", s["input"]}, {"output", "o"}}});
  config["data_source"] = {{"tables", tables}};
  return {"TraceDataRenderer", id, config.dump()};
}

inline render::RendererConfig Viewport(const std::string& id, const std::string& trace) {
  json c = {{"data_source",
             {{"tables",
               {{"tracks", json::array({{{"renderer_id", trace}, {"output", "tracks"}}})},
                {"spans", json::array({{{"renderer_id", trace}, {"output", "spans"}}})}}}}}};
  return {"TraceViewportRenderer", id, c.dump()};
}

// Fragment rows as a VALUES list of (source_event_id, start_ns, end_ns, row,
// name).
inline std::string Values(const std::vector<std::tuple<std::string, int64_t, int64_t, int, std::string>>& rows) {
  std::string out = "SELECT * FROM (VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [id, s, e, r, n] = rows[i];
    out += (i ? ", " : "") + std::string("('") + id + "', " + std::to_string(s) + "::BIGINT, " + std::to_string(e) +
           "::BIGINT, " + std::to_string(r) + "::UINTEGER, '" + n + "')";
  }
  return out + ") t(source_event_id, start_ns, end_ns, row, name)";
}

// "<key suffix>: <cause text>" of a catalogue message, the text otherwise.
inline std::string Code(const Error& err, const std::string& prefix) {
  auto m = message::IsMessage(err);
  if (!m) return errors::TextOf(err);
  std::string code = m->Code();
  if (code.rfind(prefix, 0) == 0) code = code.substr(prefix.size());
  return code + (m->Unwrap() ? ": " + errors::TextOf(m->Unwrap()) : "");
}

inline std::string Meta(const Error& err, const std::string& key) {
  auto m = message::IsMessage(err);
  if (!m) return "<no message>";
  auto it = m->GetMetadata().find(key);
  return it == m->GetMetadata().end() ? "<absent>" : it->second;
}

}  // namespace lumetra::renderimpls::testing
