#pragma once

#include <string>
#include <string_view>

#include "parquet/table_writer.h"
#include "quarv-engine/util/quote/quote.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::tools {

// `text` in double quotes with backslash escapes, as messages quote texts.
inline std::string Quote(std::string_view text) { return util::QuoteText(text); }

// Whether `text` is well-formed UTF-8.
inline bool ValidUTF8(std::string_view text) { return util::IsValidUTF8(text); }

// DuckDB takes the path of read_parquet as a glob pattern: its pattern
// characters are bracketed so that the path names exactly one file, and the
// whole is an SQL string literal.
inline std::string LiteralPathPattern(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return corlith::parquet::sql_string_literal(out);
}

}  // namespace lumetra::tools
