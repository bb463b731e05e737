#pragma once
// Glob matching of "/"-separated paths.
//
//   *        any run of characters within one segment (".." included)
//   ?        one character
//   [abc]    one character of a class; ranges a-z; [^...] or [!...] negates;
//            "\" escapes the next character
//   {a,b}    one of the comma-separated alternatives (may nest)
//   **       as a whole segment: any number of segments, none included
//
// A malformed pattern (an unclosed class or brace, an empty class, a
// trailing "\") fails with "syntax error in pattern".

#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

// The error of a malformed pattern.
const Error& ErrBadPattern();

// Checks the pattern's syntax; null when it is well formed.
Error ValidateGlob(std::string_view pattern);

// Whether `name` matches `pattern`; ErrBadPattern() for a malformed pattern.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace lumetra::util
