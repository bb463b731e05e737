#pragma once

// The reduction of the raw paths a capture names to entries of its
// executable path pool.

#include <string>

#include "analysis/db/executable_path.h"
#include "analysis/db/executable_path_pool_storage.h"
#include "core/types/build_id.h"

namespace corlith::jubrelformat::pass_two {

/// Reduces a raw path of a mapping, a maps listing, a thread description or a
/// kernel module list to one entry of the capture's path pool. Trailing
/// control bytes go; "//anon" and "/memfd:..." give the built-in "<anon>",
/// "[kernel.kallsyms]_text" the built-in "<kernel>"; a directory (a path
/// ending in '/') gives null, and so does the empty path unless
/// `allow_empty` (then "<none>"). Android app paths "/data/.../X/X" and
/// "/data/.../X/<pre-initialized>" fold to "X". `path` is consumed: it is
/// empty afterwards. `build_id` may be null.
[[nodiscard]] const analysis::executable_path_t* intern_executable_path(analysis::db::write::executable_path_pool_t& pool,
                                                                        std::string& path, const build_id_t* build_id,
                                                                        bool allow_empty);

/// The same for a path the caller no longer needs.
[[nodiscard]] inline const analysis::executable_path_t* intern_executable_path(
    analysis::db::write::executable_path_pool_t& pool, std::string&& path, const build_id_t* build_id,
    bool allow_empty) {
    std::string owned = std::move(path);
    return intern_executable_path(pool, owned, build_id, allow_empty);
}

/// The base name of an entry: its text from its base-name offset on.
[[nodiscard]] std::string_view executable_base_name(const analysis::executable_path_t& path) noexcept;

}  // namespace corlith::jubrelformat::pass_two
