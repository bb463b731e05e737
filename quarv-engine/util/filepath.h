#pragma once
// Lexical path helpers on "/"-separated paths (no file-system access).

#include <initializer_list>
#include <string>
#include <string_view>

namespace lumetra::util {

// The shortest lexically equivalent path: repeated "/" and "." elements
// removed, "name/.." folded away, ".." at the root dropped, no trailing "/".
// An empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Everything but the last element, cleaned ("." for a bare name).
std::string DirPath(std::string_view path);

// The last element after removing trailing "/"; "." for "" and "/" for "/".
std::string BasePath(std::string_view path);

bool IsAbsPath(std::string_view path);

// Every "\" replaced by "/".
std::string ToSlash(std::string_view path);

// The path made absolute against the working directory, then cleaned; an
// empty result when the working directory cannot be read.
std::string AbsPath(std::string_view path, bool* ok = nullptr);

// The lexical path of `target` relative to `base` (both cleaned first);
// false when none exists (one absolute and the other relative, or `base`
// climbs above the starting point of a relative `target`).
bool RelPath(std::string_view base, std::string_view target, std::string* out);

}  // namespace lumetra::util
