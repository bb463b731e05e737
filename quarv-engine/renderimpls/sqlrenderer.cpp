#include "quarv-engine/renderimpls/sqlrenderer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "quarv-engine/message/message.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/renderimpls/common.h"
#include "quarv-engine/renderimpls/sqlutil.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::renderimpls {

namespace {

constexpr const char* kPrefix = "engine.render.sql_renderer.";

Error sqlMessage(const std::string& reason, const message::Metadata& metadata = {}, const Error& cause = nullptr) {
  message::Message m = message::New(std::string(kPrefix) + reason);
  if (!metadata.empty()) m = message::WithMetadata(m, metadata);
  return message::WithCause(m, cause);
}

std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(':', start);
    if (at == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal integer with an optional sign, nothing else.
Result<int64_t> parseIndex(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+')
    return errors::New("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return errors::New("strconv.Atoi: parsing \"" + text + "\": value out of range");
  if (ec != std::errc() || end != digits.data() + digits.size())
    return errors::New("strconv.Atoi: parsing \"" + text + "\": invalid syntax");
  return value;
}

}  // namespace

Error sqlRendererComponentTypeConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("name", Name)) return err;
  return r.Get("schema_version", SchemaVersion);
}

Error sqlRendererPortConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("name", Name)) return err;
  if (auto err = r.Get("description", Description)) return err;
  if (auto err = r.Get("cardinality", Cardinality)) return err;
  return r.Get("component_type", ComponentType);
}

Error sqlRendererConfig::FromJSON(const util::JSONObjectReader& r) {
  if (auto err = r.Get("materialized", Materialized)) return err;
  if (auto err = r.Get("sql", SQL)) return err;
  if (auto err = r.Get("inputs", Inputs)) return err;
  return r.Get("output", Output);
}

Result<render::PortSpec> buildSQLPortSpec(const sqlRendererPortConfig& port) {
  const std::string cardinality = util::LowerASCII(std::string(util::TrimASCII(port.Cardinality)));
  render::Cardinality c;
  if (cardinality.empty() || cardinality == "one") {
    c = render::CardinalityOne;
  } else if (cardinality == "per_run") {
    c = render::CardinalityPerRun;
  } else {
    return sqlMessage("PORT_CARDINALITY_UNSUPPORTED", {{"portName", port.Name}, {"cardinality", port.Cardinality}});
  }
  return render::PortSpec{port.Name, port.Description, c,
                          cdf::ComponentType{port.ComponentType.Name, port.ComponentType.SchemaVersion}};
}

Result<render::InputSpec> buildSQLInputSpec(const std::vector<sqlRendererPortConfig>& inputs) {
  render::InputSpec spec;
  for (const auto& in : inputs) {
    auto port = buildSQLPortSpec(in);
    if (!port.ok()) return port.error();
    spec.Ports.push_back(std::move(port).value());
  }
  return spec;
}

Result<render::OutputSpec> buildSQLOutputSpec(const sqlRendererPortConfig& output) {
  auto port = buildSQLPortSpec(output);
  if (!port.ok()) return port.error();
  if (port->Cardinality == render::CardinalityPerRun)
    return sqlMessage("OUTPUT_CARDINALITY_INVALID",
                      {{"portName", output.Name}, {"cardinality", util::LowerASCII(std::string(util::TrimASCII(output.Cardinality)))}});
  return render::OutputSpec{{std::move(port).value()}};
}

Result<std::string> resolveTablePlaceholder(const std::string& rest, const render::TableRefMap& inputs) {
  const std::vector<std::string> parts = splitColon(rest);
  if (parts.size() > 2) return sqlMessage("TABLE_PLACEHOLDER_FORMAT_INVALID", {{"placeholder", rest}});
  const std::string& name = parts[0];
  if (name.empty()) return sqlMessage("TABLE_PLACEHOLDER_NAME_REQUIRED");
  auto bound = inputs.find(name);
  if (bound == inputs.end()) return sqlMessage("TABLE_PLACEHOLDER_UNBOUND", {{"placeholderName", name}});
  const auto& tables = bound->second;
  int64_t index = 0;
  if (parts.size() == 2) {
    auto parsed = parseIndex(parts[1]);
    if (!parsed.ok())
      return sqlMessage("TABLE_PLACEHOLDER_INDEX_INVALID", {{"placeholderName", name}, {"index", parts[1]}},
                        parsed.error());
    index = *parsed;
  } else if (tables.size() != 1) {
    return sqlMessage("TABLE_PLACEHOLDER_AMBIGUOUS", {{"placeholderName", name}});
  }
  if (index < 0 || index >= static_cast<int64_t>(tables.size()))
    return sqlMessage("TABLE_PLACEHOLDER_INDEX_OUT_OF_RANGE",
                      {{"placeholderName", name}, {"index", std::to_string(index)}});
  return sqlDoubleQuoteString(tables[static_cast<size_t>(index)].Name);
}

Result<std::string> resolvePathPlaceholder(const std::string& rest, const render::ContentMap* content) {
  const std::vector<std::string> parts = splitColon(rest);
  if (parts.size() > 2) return sqlMessage("PATH_PLACEHOLDER_FORMAT_INVALID", {{"placeholder", rest}});
  int64_t index = 0;
  std::string path = rest;
  if (parts.size() == 2) {
    if (auto parsed = parseIndex(parts[0]); parsed.ok()) {
      index = *parsed;
      path = parts[1];
    }
  }
  if (path.empty()) return sqlMessage("PATH_PLACEHOLDER_PATH_REQUIRED");
  const int64_t count = content ? static_cast<int64_t>(content->Entries.size()) : 0;
  if (index < 0 || index >= count)
    return sqlMessage("PATH_PLACEHOLDER_CONTENT_INDEX_OUT_OF_RANGE",
                      {{"index", std::to_string(index)}, {"count", std::to_string(count)}});
  const auto& entry = content->Entries[static_cast<size_t>(index)];
  Error err;
  if (!entry.Model) {
    err = errors::New("run has no model");
  } else {
    auto component = entry.Model->ResolveComponentByManifestPattern(util::CleanPath(path));
    if (component.ok()) return sqlQuoteString(component->AbsolutePath);
    err = component.error();
  }
  return sqlMessage("PATH_PLACEHOLDER_COMPONENT_NOT_FOUND", {{"path", path}}, err);
}

Result<std::string> resolvePlaceholder(const std::string& placeholder, const render::TableRefMap& inputs,
                                       const render::ContentMap* content) {
  if (placeholder.rfind("table:", 0) == 0) return resolveTablePlaceholder(placeholder.substr(6), inputs);
  if (placeholder.rfind("path:", 0) == 0) return resolvePathPlaceholder(placeholder.substr(5), content);
  return sqlMessage("PLACEHOLDER_UNSUPPORTED", {{"placeholder", placeholder}});
}

Result<std::string> resolveSQL(const std::string& sql, const render::TableRefMap& inputs,
                               const render::ContentMap* content) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = sql.find("{{", pos);
    if (open == std::string::npos) {
      out.append(sql, pos, std::string::npos);
      return out;
    }
    size_t close = sql.find("}}", open + 2);
    if (close == std::string::npos) return sqlMessage("PLACEHOLDER_UNCLOSED");
    auto value = resolvePlaceholder(sql.substr(open + 2, close - open - 2), inputs, content);
    if (!value.ok()) return value.error();
    out.append(sql, pos, open - pos);
    out += *value;
    pos = close + 2;
  }
}

Error validateSingleSQLStatement(render::sql::Conn* conn, const std::string& sql) {
  if (conn == nullptr) return sqlMessage("DATABASE_CONNECTION_REQUIRED");
  Error outcome;
  Error borrow = conn->WithNative([&](duckdb_connection native) -> Error {
    if (native == nullptr) {
      outcome = sqlMessage("DATABASE_CONNECTION_INVALID", {{"connectionType", "render::sql::Conn"}},
                           errors::New("no native DuckDB connection"));
      return nullptr;
    }
    duckdb_extracted_statements extracted = nullptr;
    const idx_t count = duckdb_extract_statements(native, sql.c_str(), &extracted);
    if (count == 0) {
      const char* text = extracted ? duckdb_extract_statements_error(extracted) : nullptr;
      outcome = sqlMessage("SQL_INVALID", {},
                           errors::New(text && *text ? text : "the query holds no SQL statement"));
    } else if (count > 1) {
      outcome = sqlMessage("SQL_MULTI_STATEMENT", {},
                           errors::New("cannot prepare multiple statements at once: the query holds " +
                                       std::to_string(count) + " statements"));
    } else {
      duckdb_prepared_statement prepared = nullptr;
      if (duckdb_prepare_extracted_statement(native, extracted, 0, &prepared) == DuckDBError) {
        const char* text = prepared ? duckdb_prepare_error(prepared) : nullptr;
        outcome = sqlMessage("SQL_INVALID", {}, errors::New(text && *text ? text : "failed to prepare the query"));
      }
      duckdb_destroy_prepare(&prepared);
    }
    duckdb_destroy_extracted(&extracted);
    return nullptr;
  });
  if (borrow)
    return sqlMessage("DATABASE_CONNECTION_INVALID", {{"connectionType", "render::sql::Conn"}}, borrow);
  return outcome;
}

Error SQLRenderer::Configure(const render::Config& config) {
  config_ = config;
  auto decoded = util::DecodeJSON<sqlRendererConfig>(config.JSON);
  if (!decoded.ok()) return sqlMessage("CONFIG_INVALID_JSON", {}, decoded.error());
  specificConfig_ = std::move(decoded).value();
  if (util::TrimASCII(specificConfig_.SQL).empty()) return sqlMessage("SQL_REQUIRED");
  if (!specificConfig_.Output) return sqlMessage("OUTPUT_REQUIRED");
  auto in = buildSQLInputSpec(specificConfig_.Inputs);
  if (!in.ok()) return in.error();
  auto out = buildSQLOutputSpec(*specificConfig_.Output);
  if (!out.ok()) return out.error();
  inputSpec_ = std::move(in).value();
  outputSpec_ = std::move(out).value();
  return nullptr;
}

Error SQLRenderer::Initialize(render::Session& session, const std::optional<render::TableRefMap>& inputs) {
  if (outputSpec_.Ports.size() != 1)
    return sqlMessage("OUTPUT_PORT_COUNT_INVALID", {{"count", std::to_string(outputSpec_.Ports.size())}});
  const render::TableRefMap bound = inputs ? *inputs : render::TableRefMap{};
  auto resolved = resolveSQL(specificConfig_.SQL, bound, &session.Content());
  if (!resolved.ok()) return resolved.error();
  auto db = session.Database();
  render::sql::Conn* conn = db ? db->Conn().get() : nullptr;
  if (Error err = validateSingleSQLStatement(conn, *resolved)) return err;

  const render::PortSpec& port = outputSpec_.Ports[0];
  const std::string table = session.Manifest().AddEntry(outputEntryInfo(config_, port.ComponentType, allRuns(session)));
  const std::string kind = specificConfig_.Materialized ? "TABLE" : "VIEW";
  if (Error err = execSQL(session, "CREATE OR REPLACE " + kind + " " + sqlDoubleQuoteString(table) + " AS " + *resolved)) {
    (void)session.Manifest().RemoveEntry(table);
    return sqlMessage(specificConfig_.Materialized ? "TABLE_CREATE_FAILED" : "VIEW_CREATE_FAILED",
                      {{"outputName", table}, {"portName", port.Name}}, err);
  }
  return nullptr;
}

}  // namespace lumetra::renderimpls
