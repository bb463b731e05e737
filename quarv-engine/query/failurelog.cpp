#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "quarv-engine/message/message.h"
#include "quarv-engine/query/query.h"

namespace lumetra::query {

namespace {

// DuckDB's names of its error kinds ("Parser", "Out of Memory"), from
// DuckDB itself; an error's text begins with one and " Error: ".
const std::vector<std::string>& DuckDBErrorKinds() {
  static const std::vector<std::string> kinds = [] {
    std::set<std::string> names;
    for (int t = 0; t < 256; ++t) {
      const std::string name = duckdb::Exception::ExceptionTypeToString(static_cast<duckdb::ExceptionType>(t));
      if (!name.empty() && name != "Unknown") names.insert(name);
    }
    return std::vector<std::string>(names.begin(), names.end());
  }();
  return kinds;
}

// The kind of DuckDB's error that `text` (or a part of it after ": ")
// begins with, or "".
std::string KindIn(const std::string& text) {
  std::string best;
  size_t at = std::string::npos;
  for (const std::string& kind : DuckDBErrorKinds()) {
    const std::string head = kind + " Error: ";
    for (size_t p = text.find(head); p != std::string::npos; p = text.find(head, p + 1)) {
      if (p != 0 && text.compare(p - 2, 2, ": ") != 0 && text[p - 1] != '\n') continue;
      if (p < at || (p == at && kind.size() > best.size())) {
        at = p;
        best = kind + " Error";
      }
      break;
    }
  }
  return best;
}

// The decimal digits of `text` from `at` on.
std::string Digits(const std::string& text, size_t at) {
  size_t e = at;
  while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
  return text.substr(at, e - at);
}

// Where DuckDB's echo of the statement ("LINE 3: <text>" and a line with a
// caret below it) points: "line 3, column 8", or "" when there is none.
std::string Position(const std::string& text) {
  const size_t p = text.find("LINE ");
  if (p == std::string::npos) return "";
  const std::string line = Digits(text, p + 5);
  if (line.empty() || text.compare(p + 5 + line.size(), 2, ": ") != 0) return "";
  const size_t echo = p + 7 + line.size(), end = text.find('\n', echo);
  std::string out = "line " + line;
  if (end == std::string::npos) return out;
  size_t caret = end + 1;
  while (caret < text.size() && text[caret] == ' ') ++caret;
  // The echo starts with "..." when DuckDB shows only a window of a long
  // line; the caret's column then is not the text's.
  const size_t prefix = 7 + line.size();
  if (caret < text.size() && text[caret] == '^' && text.compare(echo, 3, "...") != 0 && caret - end - 1 >= prefix) {
    out += ", column " + std::to_string(caret - end - 1 - prefix + 1);
  }
  return out;
}

void Walk(const Error& err, std::vector<std::string>& codes, std::vector<std::string>& texts, int depth) {
  if (!err || depth > 64) return;
  if (auto m = message::IsMessage(err)) {
    if (std::find(codes.begin(), codes.end(), m->Code()) == codes.end()) codes.push_back(m->Code());
  }
  texts.push_back(err->Text());
  for (const Error& c : err->Causes()) Walk(c, codes, texts, depth + 1);
}

}  // namespace

std::string QueryFailureLogText(const Error& err) {
  if (!err) return "";
  std::vector<std::string> codes, texts;
  Walk(err, codes, texts, 0);
  std::string kind, where, statement;
  for (const std::string& t : texts) {
    if (kind.empty()) kind = KindIn(t);
    if (kind.empty() && t.find("session query refused: ") != std::string::npos) kind = "refused by the session check";
    if (where.empty()) where = Position(t);
    if (statement.empty()) {
      static const std::string kLead = "session query refused: statement ";
      if (size_t p = t.find(kLead); p != std::string::npos) {
        const std::string digits = Digits(t, p + kLead.size());
        if (!digits.empty()) statement = "statement " + digits;
      }
    }
  }
  std::string out = kind.empty() ? std::string("query failed") : kind;
  if (!statement.empty()) out += " in " + statement;
  if (!where.empty()) out += " at " + where;
  for (size_t i = 0; i < codes.size(); ++i) out += (i == 0 ? " (" : ", ") + codes[i];
  if (!codes.empty()) out += ")";
  return out + "; the query's text is not logged";
}

}  // namespace lumetra::query
