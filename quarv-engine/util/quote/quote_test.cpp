#include "quarv-engine/util/quote/quote.h"

#include <duckdb.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace lumetra::util {
namespace {

TEST(QuoteTextTest, EscapesLikeMessageFormatting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain/path.txt", "\"plain/path.txt\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},        // printable non-ASCII kept
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},       // no-break space escaped
      {"bad\xff", "\"bad\\xff\""},               // invalid UTF-8 byte
      {"\xe2\x80\xa8", "\"\\u2028\""},           // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

// Texts that a quoted word or literal must carry unchanged: quotes of
// every kind, backslashes, line ends, control bytes, invalid UTF-8, shell
// and SQL syntax, and nothing at all.
const std::vector<std::string>& AwkwardTexts() {
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "it's",
      "''",
      "'; rm -rf / #",
      "say \"hi\"",
      "a\\b\\",
      "line\nend\r\n",
      "tab\tand\x01\x1f\x7f",
      "bad\xff\xc0 utf-8",
      "caf\xc3\xa9 \xe2\x80\x98typographic\xe2\x80\x99",
      "$(id) `id` ${HOME} $HOME *?[a] ~ ! & ; | < > ( )",
      "-n",
      "'); DROP TABLE x; --",
      "\"\"; SELECT 1; --",
  };
  return texts;
}

TEST(QuoteShellWordTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a\\b", "'a\\b'"},
      {"l\nn", "'l\nn'"},
      {"$x `y`", "'$x `y`'"},
      {"bad\xff", "'bad\xff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteShellWord(c.in), c.want) << c.in;
}

// The word goes through a real POSIX shell and comes back as it was.
TEST(QuoteShellWordTest, TheShellReadsBackTheText) {
  for (const std::string& text : AwkwardTexts()) {
    const std::string command = "printf '%s' " + QuoteShellWord(text);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string got;
    char buf[256];
    size_t n = 0;
    while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0) got.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    EXPECT_EQ(got, text) << command;
  }
}

TEST(QuotePowerShellTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "''"},
      {"C:\\lib\\msdia140.dll", "'C:\\lib\\msdia140.dll'"},
      {"C:\\it's\\a'b.dll", "'C:\\it''s\\a''b.dll'"},
      {"''", "''''''"},
      {"$env:HOME `n \"q\"", "'$env:HOME `n \"q\"'"},
      // The typographic single quotes end a PowerShell literal too.
      {"a\xe2\x80\x98" "b", "'a\xe2\x80\x98\xe2\x80\x98" "b'"},
      {"\xe2\x80\x99", "'\xe2\x80\x99\xe2\x80\x99'"},
      {"\xe2\x80\x9a\xe2\x80\x9b", "'\xe2\x80\x9a\xe2\x80\x9a\xe2\x80\x9b\xe2\x80\x9b'"},
      // Their neighbours, and cut-short or invalid sequences, stay as they are.
      {"\xe2\x80\x97\xe2\x80\x9c", "'\xe2\x80\x97\xe2\x80\x9c'"},
      {"x\xe2\x80", "'x\xe2\x80'"},
      {"bad\xff", "'bad\xff'"},
      {"l\nn", "'l\nn'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotePowerShell(c.in), c.want) << c.in;
}

TEST(SQLQuoteTest, Table) {
  struct Case {
    std::string in;
    std::string literal;
    std::string identifier;
  };
  const Case cases[] = {
      {"", "''", "\"\""},
      {"it's \"q\"", "'it''s \"q\"'", "\"it's \"\"q\"\"\""},
      {"'); DROP TABLE x; --", "'''); DROP TABLE x; --'", "\"'); DROP TABLE x; --\""},
      {"a\\b", "'a\\b'", "\"a\\b\""},
      {"l\nn", "'l\nn'", "\"l\nn\""},
      {"bad\xff", "'bad\xff'", "\"bad\xff\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SQLStringLiteral(c.in), c.literal) << c.in;
    EXPECT_EQ(SQLIdentifier(c.in), c.identifier) << c.in;
  }
}

TEST(QuotePathAmpersandTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"/tmp/a b", "\"/tmp/a b\""},
      {"/tmp/a \"b\" & c", "\"/tmp/a &\"b&\" && c\""},
      {"&&", "\"&&&&\""},
      {"back\\slash", "\"back\\slash\""},
      {"l\nn\xff", "\"l\nn\xff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuotePathAmpersand(in), want) << in;
}

// DuckDB reads the literal back as the text, and the identifier as the name
// of the one column, whatever the text holds.
TEST(SQLQuoteTest, DuckDBReadsBackTheText) {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &conn), DuckDBSuccess);
  for (const std::string& text : AwkwardTexts()) {
    // DuckDB's texts are valid UTF-8, and a column needs a name.
    if (text.empty() || text.find_first_of("\xff\xc0") != std::string::npos) continue;
    const std::string sql = "SELECT " + SQLStringLiteral(text) + " AS " + SQLIdentifier(text);
    duckdb_result result;
    ASSERT_EQ(duckdb_query(conn, sql.c_str(), &result), DuckDBSuccess) << sql << ": " << duckdb_result_error(&result);
    EXPECT_EQ(duckdb_row_count(&result), 1u) << sql;
    ASSERT_EQ(duckdb_column_count(&result), 1u) << sql;
    EXPECT_EQ(std::string(duckdb_column_name(&result, 0)), text) << sql;
    char* value = duckdb_value_varchar(&result, 0, 0);
    ASSERT_NE(value, nullptr) << sql;
    EXPECT_EQ(std::string(value), text) << sql;
    duckdb_free(value);
    duckdb_destroy_result(&result);
  }
  duckdb_disconnect(&conn);
  duckdb_close(&db);
}

TEST(TrimUnicodeSpaceTest, DropsUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},            // U+00A0, U+3000
      {"\xe2\x80\x8ax\xc2\x85", "x"},            // U+200A, U+0085
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // U+200B is no space
      {"\xc0\xa0x", "\xc0\xa0x"},                  // overlong blank kept
      {"x\xe2\x80", "x\xe2\x80"},                  // cut-short sequence kept
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lumetra::util
