#pragma once
// Small text utilities.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarv-engine/util/quote/quote.h"

namespace lumetra::util {

// QuoteText (a text inside an error message), QuoteShellWord,
// QuotePowerShell, SQLStringLiteral and SQLIdentifier come from
// util/quote/quote.h, a library of its own so that the version parser, the
// analyser and the Windows helper, which cannot link this one, quote in the
// same way.

// Splits a workload's command line into arguments with shell-like quoting:
// blanks, tabs and line ends separate arguments; '...' keeps everything
// literally; "..." honours \" \$ \\ \` and drops \<newline>, keeping other
// backslashes; outside quotes a backslash escapes the next character
// (\<newline> is dropped). Two quotes alone give an empty argument. An
// unclosed quote keeps its quote character in the argument. Never fails.
std::vector<std::string> WorkloadStringToSlice(std::string_view command_line);

// A list literal of the embedded SQL database: ['a', 'it''s']; [] for none.
std::string SQLStringListLiteral(const std::vector<std::string>& items);

// Replaces every occurrence of each "old" text by its "new" text, trying the
// pairs in order at each position.
class Replacer {
 public:
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
  std::string Replace(std::string_view s) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Turns "-" into "_": configuration keys into environment-variable names
// (log-level -> LOG_LEVEL after upper-casing and the prefix).
const Replacer& EnvKeyReplacer();

// A byte count in binary units: "1023 B", "1.5 KiB", "15 KiB", "16 EiB".
std::string FormatBytesIEC(uint64_t bytes);

// URL-safe Base64 of RFC 4648 without padding (tokens in URLs and headers).
std::string Base64URLEncode(std::string_view bytes);

// "none" for no entries; otherwise each entry in back quotes, separated by
// ", " (for names listed inside error messages).
std::string DisplayErrorStringSlice(const std::vector<std::string>& items);

}  // namespace lumetra::util
