// The check that a client's text is one read-only statement.

#include <nlohmann/json.hpp>

#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"
#include "quarv-engine/query/sessionguard.h"

namespace lumetra::query {
namespace {

namespace sql = render::sql;

// Has DuckDB parse the client's text and turn it into JSON, then judges that JSON; the text itself
// is not run. It passes only as an object without an error that holds exactly one statement.
// Rejections go through ReadOnlyRequired with their cause, while a cancellation or deadline is
// returned as it is.
Error ReadOnlyRequired(Error cause) { return ReadOnlySQLRequired(std::move(cause)); }

}  // namespace

Error ValidateReadOnlySQL(const Context& ctx, render::Database& db, const std::string& text) {
  // Bound as a parameter, the text cannot break out of this statement through its quotes.
  auto stmt = db.Conn()->Prepare(ctx, "SELECT json_serialize_sql(CAST(? AS VARCHAR))");
  Result<sql::Rows> rows = stmt.ok() ? (*stmt)->Query(ctx, {Arg{text}}) : Result<sql::Rows>(stmt.error());
  if (!rows.ok()) {
    if (Error c = ctx.Err()) return c;
    if (errors::Is(rows.error(), errors::Canceled()) || errors::Is(rows.error(), errors::DeadlineExceeded())) {
      return rows.error();
    }
    return ReadOnlyRequired(rows.error());
  }
  std::optional<std::string> value = rows->Scalar();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(value.value_or("null"));
  } catch (const std::exception& e) {
    return ReadOnlyRequired(errors::Wrap("decode serialized SQL", errors::New(e.what())));
  }
  if (!j.is_object()) return ReadOnlyRequired(errors::New("decode serialized SQL: not an object"));
  // json_serialize_sql reports text it cannot serialize in its JSON, not as a failed query.
  if (j.value("error", false)) {
    std::string m = j.contains("error_message") && j["error_message"].is_string() ? j["error_message"].get<std::string>()
                                                                                 : std::string();
    return ReadOnlyRequired(errors::New(m.empty() ? "DuckDB could not parse the query" : m));
  }
  size_t n = j.contains("statements") && j["statements"].is_array() ? j["statements"].size() : 0;
  // "SELECT 1; SELECT 2" gives 2 and is rejected; a missing array counts as 0.
  if (n != 1) return ReadOnlyRequired(errors::New("expected one SELECT statement, found " + std::to_string(n)));
  return nullptr;
}

}  // namespace lumetra::query
