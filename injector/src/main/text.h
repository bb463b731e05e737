#pragma once
// Text helpers of the injector: Unicode white space in UTF-8 text and the
// strict signed 32-bit decimal reading used for pids and status lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "injector/src/main/error.h"

namespace lumetra::injector {

// Length of the white-space character (Unicode White_Space, UTF-8) that
// begins at `at`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t at);

// `s` without the white space around it.
std::string trim_white_space(std::string_view s);

// The pieces of `s` between white-space characters; empty pieces (from
// neighbouring or surrounding white space) are kept.
std::vector<std::string_view> split_at_white_space(std::string_view s);

// A signed 32-bit decimal: an optional sign, then digits only, no overflow.
// The first problem met from left to right decides the error (kind
// "invalid data"): "cannot parse integer from empty string", "invalid digit
// found in string", "number too large to fit in target type", "number too
// small to fit in target type".
Result<std::int32_t> parse_i32(std::string_view text);

// A JVM's text as it may reach a terminal, on one line: every control
// character but the tab (line feed, escape, bell, carriage return, delete,
// the C1 controls) and every mark that turns the direction of the text
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) is written
// as "\xNN", byte by byte; all else is kept. `s` is UTF-8.
std::string printable_text(std::string_view s);

// The value of `key` in a JVM's properties text (the lines "key=value" of
// the attach commands "properties" and "agentProperties", with the
// escapes of a stored properties file undone: "\\uXXXX" past ASCII
// becomes "?"), the last one given; absent when no line has the key.
std::optional<std::string> property_value(std::string_view properties, std::string_view key);

}  // namespace lumetra::injector
