#pragma once
// How deep the objects and lists of a JSON text may nest. Parsed values are
// copied, compared and written by recursion, so a deeper text (which a
// user's file can hold) is refused before it becomes a value: ParseJSON
// checks every text it is given.

#include <string_view>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/jsontext/jsontext.h"

namespace lumetra::util {

// kMaxJSONNesting: quarv-engine/util/jsontext/jsontext.h.

// Fails with "JSON nesting deeper than <max> levels" when the objects and
// lists of `text` (strings skipped) nest deeper than `max_depth`; reads
// nothing else of the text and needs no recursion.
Error CheckJSONNesting(std::string_view text, int max_depth = kMaxJSONNesting);

}  // namespace lumetra::util
