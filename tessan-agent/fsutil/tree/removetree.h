#pragma once
// Removal of a directory tree through the descriptor of the directory that
// holds it, never by path text.

#include <string>
#include <vector>

namespace lumetra::fsutil {

// The names in the directory open on `fd`, sorted; "." and ".." left out.
// On failure `*err` is set to the errno and `*call` (when given) to the call
// that failed, "open" or "readdirent"; what was read by then is returned.
std::vector<std::string> SortedNamesAt(int fd, int* err, const char** call = nullptr);

// Removes the entry `name` in the directory open on `parent` (a descriptor
// of any kind that *at calls take, O_PATH included) and, for a directory,
// everything below it. Every directory is opened relative to its parent
// without following a link, so a directory swapped for a link during the
// removal is removed as the link it now is, never entered. Entries gone
// meanwhile count as removed. 0, or the errno of the first failure (the
// removal stops there).
int RemoveTreeAt(int parent, const std::string& name);

}  // namespace lumetra::fsutil
