#pragma once
// Path remapping for globbed transfers and path tests.
//
// All comparisons work on paths in slash form (every "\" turned into "/")
// and cleaned lexically, whatever the host system.

#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/filename/filename.h"

namespace lumetra::util {

// The destination of one concrete source path `remote_path` that matched the
// source template `remote_base`, placed by the destination template
// `local_path`. Templates may use "*" (and "**" segments); the destination
// template must end with the same wildcard-containing rest as the source
// template, only the prefixes may differ. Results that would leave the
// destination (".." in the matched part, a relative template that turns
// absolute or climbs out of its base) are refused with the
// engine.path_remap.* messages.
Result<std::string> RemapGlobbedPath(std::string_view local_path, std::string_view remote_path,
                                     std::string_view remote_base);

// Splits a slash-form path at its first segment that contains "*": the
// segments before it and the segments from it on, both joined by "/" ("/"
// alone as prefix when the wildcard follows the root). Without a wildcard
// segment: the whole path as prefix, an empty rest, false.
bool SplitAtFirstWildcardSegment(std::string_view path, std::string* prefix, std::string* rest);

// "/x" or a drive path "C:/x" (also "C:\x"); "C:" and "C:x" are not.
bool IsAbsolutePath(std::string_view path);

// True when a "/"-separated segment is exactly "..".
bool ContainsParentPathSegment(std::string_view path);

// True when `child` lies strictly below `parent`, compared lexically after
// cleaning (no file-system access). A path is not its own child; a relative
// and an absolute path give false. For paths on disk, resolve both first
// (CanonicalPath) so that a link cannot lead out.
bool IsChildPath(std::string_view parent, std::string_view child);

// True when the relative path, cleaned, leads out of the folder it is taken
// from: "..", "../x", "a/../../x".
bool LeavesBase(std::string_view relative);

// IsPlainName, a single file-name segment, is in util/filename (below the
// analyser's floor too).

// The path made absolute and cleaned, then with symbolic links resolved;
// falls back to the absolute path (or the input) when that fails.
std::string CanonicalPath(std::string_view path);

// Whether the path matches one of the glob patterns (see glob.h), tried in
// order after both are put in slash form and cleaned. A malformed pattern
// reached before a match stops the search with the matcher's error.
Result<bool> MatchesAny(std::string_view path, const std::vector<std::string>& patterns);

}  // namespace lumetra::util
