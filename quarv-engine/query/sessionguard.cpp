#include "quarv-engine/query/sessionguard.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace lumetra::query {

namespace {

const char* const kRefused = "session query refused: ";

// The reason of a refusal; CheckSessionSQL puts it into the message.
Error Refused(const std::string& why) { return errors::New(why); }

// ---- tokens ----

enum class Kind {
  Word,    // an unquoted identifier or key word
  Quoted,  // a double-quoted identifier
  String,  // any string literal, dollar-quoted ones included
  Number,
  Param,  // ?, $1, $name
  Punct,  // one character: ( ) [ ] { } , ; . : and operator characters
};

struct Token {
  Kind kind;
  std::string text;  // a word as written, a quoted identifier unquoted, a punctuation character
};

bool IdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IdentCont(unsigned char c) { return IdentStart(c) || std::isdigit(c) || c == '$'; }
bool DollarTagCont(unsigned char c) { return IdentStart(c) || std::isdigit(c); }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Splits the text as DuckDB's lexer does. Strings and comments that do not
// end are refused (DuckDB refuses them too).
Result<std::vector<Token>> Tokenize(const std::string& s) {
  std::vector<Token> out;
  const size_t n = s.size();
  size_t i = 0;
  auto at = [&](size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
  // A quoted run from the quote at `i`; `backslash` lets a backslash escape
  // the next character. Gives the index after the closing quote.
  auto quoted = [&](size_t start, char q, bool backslash, std::string* value) -> std::optional<size_t> {
    size_t k = start + 1;
    while (k < n) {
      char c = s[k];
      if (backslash && c == '\\') {
        if (k + 1 < n && value) value->push_back(s[k + 1]);
        k += 2;
        continue;
      }
      if (c == q) {
        if (k + 1 < n && s[k + 1] == q) {
          if (value) value->push_back(q);
          k += 2;
          continue;
        }
        return k + 1;
      }
      if (value) value->push_back(c);
      ++k;
    }
    return std::nullopt;
  };
  while (i < n) {
    unsigned char c = at(i);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    if (c == '-' && at(i + 1) == '-') {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      int depth = 0;
      size_t k = i;
      while (k < n) {
        if (s[k] == '/' && at(k + 1) == '*') {
          ++depth;
          k += 2;
        } else if (s[k] == '*' && at(k + 1) == '/') {
          k += 2;
          if (--depth == 0) break;
        } else {
          ++k;
        }
      }
      if (depth != 0) return Refused("the query has a comment that does not end");
      i = k;
      continue;
    }
    if (c == '\'') {
      auto end = quoted(i, '\'', false, nullptr);
      if (!end) return Refused("the query has a string that does not end");
      out.push_back({Kind::String, s.substr(i, *end - i)});
      i = *end;
      continue;
    }
    if (c == '"') {
      std::string value;
      auto end = quoted(i, '"', false, &value);
      if (!end) return Refused("the query has a quoted identifier that does not end");
      out.push_back({Kind::Quoted, std::move(value)});
      i = *end;
      continue;
    }
    if (IdentStart(c)) {
      size_t k = i + 1;
      while (k < n && IdentCont(at(k))) ++k;
      std::string word = s.substr(i, k - i);
      if (word.size() == 1 && at(k) == '\'') {
        // E'...' takes backslash escapes; B'...', X'...' and N'...' are
        // plain strings with a prefix.
        const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
        if (p == 'e' || p == 'b' || p == 'x' || p == 'n') {
          auto end = quoted(k, '\'', p == 'e', nullptr);
          if (!end) return Refused("the query has a string that does not end");
          out.push_back({Kind::String, s.substr(i, *end - i)});
          i = *end;
          continue;
        }
      }
      out.push_back({Kind::Word, std::move(word)});
      i = k;
      continue;
    }
    if (std::isdigit(c) || (c == '.' && std::isdigit(at(i + 1)))) {
      size_t k = i;
      while (k < n && (std::isdigit(at(k)) || at(k) == '_')) ++k;
      if (at(k) == '.' && at(k + 1) != '.') {
        ++k;
        while (k < n && (std::isdigit(at(k)) || at(k) == '_')) ++k;
      }
      if ((at(k) == 'e' || at(k) == 'E') &&
          (std::isdigit(at(k + 1)) || ((at(k + 1) == '+' || at(k + 1) == '-') && std::isdigit(at(k + 2))))) {
        k += 2;
        while (k < n && std::isdigit(at(k))) ++k;
      }
      out.push_back({Kind::Number, s.substr(i, k - i)});
      i = k;
      continue;
    }
    if (c == '$') {
      // $$...$$ and $tag$...$tag$ quote; $1 and $name are parameters.
      size_t k = i + 1;
      if (IdentStart(at(k)) || at(k) == '$') {
        while (k < n && DollarTagCont(at(k))) ++k;
        if (at(k) == '$') {
          const std::string delim = s.substr(i, k + 1 - i);
          size_t end = s.find(delim, k + 1);
          if (end == std::string::npos) return Refused("the query has a dollar-quoted string that does not end");
          out.push_back({Kind::String, s.substr(i, end + delim.size() - i)});
          i = end + delim.size();
          continue;
        }
      }
      k = i + 1;
      while (k < n && IdentCont(at(k)) && at(k) != '$') ++k;
      out.push_back({Kind::Param, s.substr(i, k - i)});
      i = k;
      continue;
    }
    if (c == '?') {
      out.push_back({Kind::Param, "?"});
      ++i;
      continue;
    }
    out.push_back({Kind::Punct, std::string(1, static_cast<char>(c))});
    ++i;
  }
  return out;
}

bool IsPunct(const Token& t, char c) { return t.kind == Kind::Punct && t.text.size() == 1 && t.text[0] == c; }
bool IsName(const Token& t) { return t.kind == Kind::Word || t.kind == Kind::Quoted; }
// The upper-case form of an unquoted word, else "".
std::string Keyword(const std::vector<Token>& t, size_t i) {
  return i < t.size() && t[i].kind == Kind::Word ? Upper(t[i].text) : std::string();
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// "s" followed by decimal digits: the form of every session's schema.
bool SessionSchemaForm(const std::string& lower) {
  return lower.size() > 1 && lower[0] == 's' &&
         std::all_of(lower.begin() + 1, lower.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// ---- statement kinds ----

struct Kind_ {
  std::string head;
  std::vector<duckdb_statement_type> expected;
};

const std::set<std::string>& ReadOnlyPragmas() {
  static const std::set<std::string> names = {
      "collations", "database_list", "database_size", "functions", "metadata_info", "platform", "show",
      "show_databases", "show_tables", "show_tables_expanded", "storage_info", "table_info", "user_agent", "version"};
  return names;
}

const char* const kOwnSchemaOnly = "a render session works only in its own schema";
const char* const kSharedConfig = "it changes the database that the render sessions of the same runs share";

Error NotAllowed(const std::string& what, const std::string& why) {
  return Refused(what + " is not allowed in a render session's queries: " + why);
}

// The kind of the statement in t[begin, end), from its first words.
Result<Kind_> Classify(const std::vector<Token>& t, size_t begin, size_t end, const SessionScope& scope) {
  size_t i = begin;
  while (i < end && IsPunct(t[i], '(')) ++i;
  if (i >= end) return Refused("a statement could not be read");
  const std::string w = Keyword(t, i);
  const std::string w1 = i + 1 < end ? Keyword(t, i + 1) : std::string();
  const std::string own = Quote(scope.schema);
  auto kind = [&](std::string head, std::vector<duckdb_statement_type> expected) -> Result<Kind_> {
    return Kind_{std::move(head), std::move(expected)};
  };
  static const std::set<std::string> kSelect = {"SELECT", "FROM",    "VALUES",      "TABLE",       "SHOW",
                                                "DESCRIBE", "DESC",  "SUMMARIZE",   "PIVOT",       "UNPIVOT",
                                                "PIVOT_WIDER", "PIVOT_LONGER"};
  if (kSelect.count(w) || (w.empty() && i > begin)) return kind(w.empty() ? "(" : w, {DUCKDB_STATEMENT_TYPE_SELECT});
  if (w == "WITH") {
    return kind(w, {DUCKDB_STATEMENT_TYPE_SELECT, DUCKDB_STATEMENT_TYPE_INSERT, DUCKDB_STATEMENT_TYPE_UPDATE,
                    DUCKDB_STATEMENT_TYPE_DELETE});
  }
  if (w == "INSERT") return kind(w, {DUCKDB_STATEMENT_TYPE_INSERT});
  if (w == "UPDATE") {
    if (w1 == "EXTENSIONS") return NotAllowed("UPDATE EXTENSIONS", kSharedConfig);
    return kind(w, {DUCKDB_STATEMENT_TYPE_UPDATE});
  }
  if (w == "DELETE" || w == "TRUNCATE") return kind(w, {DUCKDB_STATEMENT_TYPE_DELETE});
  // The C interface has no statement type of its own for MERGE INTO.
  if (w == "MERGE") return kind(w, {DUCKDB_STATEMENT_TYPE_INVALID});
  if (w == "EXPLAIN") {
    size_t k = i + 1;
    if (Keyword(t, k) == "ANALYZE" || Keyword(t, k) == "ANALYSE") ++k;
    if (k < end && IsPunct(t[k], '(')) {
      const std::string inner = Keyword(t, k + 1);
      if (!inner.empty() && !kSelect.count(inner) && inner != "WITH") {
        int depth = 0;
        for (; k < end; ++k) {
          if (IsPunct(t[k], '(')) ++depth;
          if (IsPunct(t[k], ')') && --depth == 0) {
            ++k;
            break;
          }
        }
      }
    }
    // What EXPLAIN ANALYZE runs must pass on its own.
    auto inner = Classify(t, k, end, scope);
    if (!inner.ok()) return inner.error();
    return kind(w, {DUCKDB_STATEMENT_TYPE_EXPLAIN});
  }
  if (w == "CREATE" || w == "DROP" || w == "ALTER" || w == "COMMENT") {
    size_t k = i + 1;
    if (w == "COMMENT") {
      if (Keyword(t, k) != "ON") return Refused("a COMMENT statement could not be read");
      ++k;
    }
    static const std::set<std::string> kSkip = {"OR", "REPLACE", "TEMP", "TEMPORARY", "PERSISTENT", "UNIQUE",
                                                "RECURSIVE"};
    while (k < end && kSkip.count(Keyword(t, k))) ++k;
    const std::string what = Keyword(t, k);
    if (what == "SCHEMA" || what == "DATABASE") return NotAllowed(w + " " + what, kOwnSchemaOnly);
    if (what == "SECRET") return NotAllowed(w + " SECRET", kSharedConfig);
    static const std::set<std::string> kObjects = {"TABLE", "VIEW", "MACRO", "FUNCTION", "SEQUENCE", "INDEX",
                                                   "TYPE",  "COLUMN"};
    const bool allowed = kObjects.count(what) &&
                         (w != "ALTER" || what == "TABLE" || what == "VIEW" || what == "SEQUENCE") &&
                         (what != "COLUMN" || w == "COMMENT");
    if (!allowed) return NotAllowed(w + " " + (what.empty() ? std::string("of this kind") : what), kOwnSchemaOnly);
    if (w == "CREATE") return kind(w + " " + what, {DUCKDB_STATEMENT_TYPE_CREATE, DUCKDB_STATEMENT_TYPE_CREATE_FUNC});
    if (w == "DROP") return kind(w + " " + what, {DUCKDB_STATEMENT_TYPE_DROP});
    return kind(w + " " + what, {DUCKDB_STATEMENT_TYPE_ALTER});
  }
  if (w == "COPY") {
    if (w1 == "FROM" && Keyword(t, i + 2) == "DATABASE") return NotAllowed("COPY FROM DATABASE", kOwnSchemaOnly);
    return kind(w, {DUCKDB_STATEMENT_TYPE_COPY});
  }
  static const std::set<std::string> kTransaction = {"BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT"};
  if (kTransaction.count(w)) return kind(w, {DUCKDB_STATEMENT_TYPE_TRANSACTION});
  if (w == "ANALYZE" || w == "ANALYSE") return kind(w, {DUCKDB_STATEMENT_TYPE_ANALYZE});
  if (w == "VACUUM") return kind(w, {DUCKDB_STATEMENT_TYPE_VACUUM});
  if (w == "CALL") return kind(w, {DUCKDB_STATEMENT_TYPE_CALL});
  if (w == "PRAGMA") {
    const std::string name = i + 1 < end && IsName(t[i + 1]) ? Lower(t[i + 1].text) : std::string();
    bool assigns = false;
    for (size_t k = i + 1; k < end; ++k) assigns = assigns || IsPunct(t[k], '=');
    if (!assigns && ReadOnlyPragmas().count(name)) return kind(w, {DUCKDB_STATEMENT_TYPE_SELECT});
    return NotAllowed("PRAGMA" + (name.empty() ? std::string() : " " + name), kSharedConfig);
  }
  if (w == "ATTACH" || w == "DETACH") return NotAllowed(w, kOwnSchemaOnly);
  if (w == "USE") return NotAllowed(w, std::string(kOwnSchemaOnly) + ", " + own);
  if (w == "EXPORT" || w == "IMPORT") return NotAllowed(w + " DATABASE", kOwnSchemaOnly);
  if (w == "SET" || w == "RESET" || w == "LOAD" || w == "INSTALL" || w == "CHECKPOINT") {
    return NotAllowed(w, kSharedConfig);
  }
  if (w == "FORCE") return NotAllowed("FORCE " + w1, kSharedConfig);
  if (w == "PREPARE" || w == "EXECUTE" || w == "DEALLOCATE") {
    return NotAllowed(w, "run the statement itself instead");
  }
  const std::string shown = t[i].kind == Kind::Word ? Upper(t[i].text) : t[i].text;
  return Refused("statements that begin with " + shown + " are not allowed in a render session's queries");
}

// The functions that read tables or run SQL named in text (which no check
// of the statement sees), or that act on the whole instance.
const std::set<std::string>& RefusedFunctions() {
  static const std::set<std::string> names = {
      "query", "query_table", "json_execute_serialized_sql", "checkpoint", "force_checkpoint", "enable_logging",
      "disable_logging", "truncate_duckdb_logs", "arrow_scan", "arrow_scan_dumb"};
  return names;
}

// Refuses qualified names outside the session and calls of the refused
// functions in t[begin, end).
Error CheckNames(const std::vector<Token>& t, size_t begin, size_t end, const SessionScope& scope) {
  const std::string own_schema = Lower(scope.schema), own_catalog = Lower(scope.catalog);
  static const std::set<std::string> kReadOnly = {"system", "information_schema", "pg_catalog", "temp"};
  for (size_t i = begin; i < end; ++i) {
    if (!IsName(t[i])) continue;
    if (i + 1 < end && IsPunct(t[i + 1], '(') && t[i].kind == Kind::Word &&
        RefusedFunctions().count(Lower(t[i].text))) {
      return NotAllowed("the function " + Lower(t[i].text) + "()",
                        "it reads tables or runs SQL given as text, or acts on the whole shared database");
    }
    // The first part of a qualified name.
    if (i > begin && IsPunct(t[i - 1], '.')) continue;
    if (!(i + 2 < end && IsPunct(t[i + 1], '.') && (IsName(t[i + 2]) || IsPunct(t[i + 2], '*')))) continue;
    std::vector<std::string> parts;
    std::string written;
    for (size_t k = i; k < end; k += 2) {
      parts.push_back(IsName(t[k]) ? Lower(t[k].text) : t[k].text);
      written += (written.empty() ? "" : ".") + (IsName(t[k]) ? t[k].text : t[k].text);
      if (!(k + 2 < end && IsPunct(t[k + 1], '.') && (IsName(t[k + 2]) || IsPunct(t[k + 2], '*')))) break;
    }
    const std::string& first = parts[0];
    if (first == own_schema || kReadOnly.count(first)) continue;
    const std::string hint = "; a render session's queries can use only the session's own schema " +
                             Quote(scope.schema) + " (unqualified names, or " + scope.schema + ".name)";
    if (first == own_catalog) {
      if (parts.size() >= 2 && parts[1] == own_schema) continue;
      return Refused(written + " names " + (parts.size() >= 3 ? "the schema " + Quote(parts[1]) : "the shared schema \"main\"") +
                     " of the database " + Quote(scope.catalog) + hint);
    }
    if (SessionSchemaForm(first)) return Refused(written + " names the schema " + Quote(first) + " of another render session" + hint);
    if (scope.known_names.count(first) || first == "main" || first == "memory") {
      return Refused(written + " names " + Quote(first) + ", which is not this session's schema" + hint);
    }
  }
  return nullptr;
}

const char* TypeName(duckdb_statement_type t) {
  switch (t) {
    case DUCKDB_STATEMENT_TYPE_SELECT: return "SELECT";
    case DUCKDB_STATEMENT_TYPE_INSERT: return "INSERT";
    case DUCKDB_STATEMENT_TYPE_UPDATE: return "UPDATE";
    case DUCKDB_STATEMENT_TYPE_EXPLAIN: return "EXPLAIN";
    case DUCKDB_STATEMENT_TYPE_DELETE: return "DELETE";
    case DUCKDB_STATEMENT_TYPE_PREPARE: return "PREPARE";
    case DUCKDB_STATEMENT_TYPE_CREATE: return "CREATE";
    case DUCKDB_STATEMENT_TYPE_EXECUTE: return "EXECUTE";
    case DUCKDB_STATEMENT_TYPE_ALTER: return "ALTER";
    case DUCKDB_STATEMENT_TYPE_TRANSACTION: return "transaction";
    case DUCKDB_STATEMENT_TYPE_COPY: return "COPY";
    case DUCKDB_STATEMENT_TYPE_ANALYZE: return "ANALYZE";
    case DUCKDB_STATEMENT_TYPE_VARIABLE_SET: return "SET VARIABLE";
    case DUCKDB_STATEMENT_TYPE_CREATE_FUNC: return "CREATE FUNCTION";
    case DUCKDB_STATEMENT_TYPE_DROP: return "DROP";
    case DUCKDB_STATEMENT_TYPE_EXPORT: return "EXPORT";
    case DUCKDB_STATEMENT_TYPE_PRAGMA: return "PRAGMA";
    case DUCKDB_STATEMENT_TYPE_VACUUM: return "VACUUM";
    case DUCKDB_STATEMENT_TYPE_CALL: return "CALL";
    case DUCKDB_STATEMENT_TYPE_SET: return "SET";
    case DUCKDB_STATEMENT_TYPE_LOAD: return "LOAD";
    case DUCKDB_STATEMENT_TYPE_ATTACH: return "ATTACH";
    case DUCKDB_STATEMENT_TYPE_DETACH: return "DETACH";
    default: return "unknown";
  }
}

std::string Ordinal(size_t index, size_t count) {
  return count > 1 ? "statement " + std::to_string(index + 1) + ": " : std::string();
}

}  // namespace

Result<std::vector<CheckedStatement>> CheckSessionSQL(const std::string& sql, const SessionScope& scope) {
  auto tokens = Tokenize(sql);
  if (!tokens.ok()) return errors::New(kRefused + errors::TextOf(tokens.error()));
  const auto& t = *tokens;
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t start = 0;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || IsPunct(t[i], ';')) {
      if (i > start) ranges.emplace_back(start, i);
      start = i + 1;
    }
  }
  std::vector<CheckedStatement> out;
  for (size_t k = 0; k < ranges.size(); ++k) {
    auto [b, e] = ranges[k];
    auto kind = Classify(t, b, e, scope);
    if (!kind.ok()) return errors::New(kRefused + Ordinal(k, ranges.size()) + errors::TextOf(kind.error()));
    if (Error err = CheckNames(t, b, e, scope)) {
      return errors::New(kRefused + Ordinal(k, ranges.size()) + errors::TextOf(err));
    }
    out.push_back({kind->head, kind->expected});
  }
  return out;
}

Error CheckPreparedStatementType(const CheckedStatement& checked, duckdb_statement_type type, size_t index,
                                 size_t count) {
  if (std::find(checked.expected.begin(), checked.expected.end(), type) != checked.expected.end()) return nullptr;
  return errors::New(kRefused + Ordinal(index, count) + "the statement begins with " + checked.head + " but DuckDB reads it as a " +
                 TypeName(type) + " statement; it could not be checked");
}

Error CheckStatementCount(size_t checked_count, size_t duckdb_count) {
  if (checked_count == duckdb_count) return nullptr;
  return errors::New(kRefused + std::string("the query holds ") + std::to_string(duckdb_count) + " statement(s) for DuckDB but " +
                 std::to_string(checked_count) + " for the check; it could not be checked");
}

}  // namespace lumetra::query
